// What can refuse the rewrite is asked before the release: a refusal leaves
// the lease given out and PCTCP.INI as it was, so the two still agree. Each
// case is built as another account on the machine would build it, with
// throw-away user ids; every folder is compared byte for byte, and the
// service must have received no release at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

using th::Error;
using th::kBanner;
using th::MakeFile;
using th::MakeFolder;

const std::string &kIni = th::ExampleIni();
const std::string &kIniRewritten = th::ExampleIniRewritten();
const std::string kReleased = "IP Address released from Svc@Sales@Acme.\n\n";
const char kRename[] = "Cannot rename the PCTCP.INI file.";
const char kOpenOld[] = "Could not open the PCPTP.INI file.";
const std::string kVictimsText = "; the victim's own\r\n" + kIni;
const std::string kRivalsText = "; the rival's\r\n";

constexpr uid_t kAttacker = 61011;
constexpr uid_t kVictim = 61012;

// A whole run as root or as another user, with the fault shim's open log.
struct Stage : th::Stage {
    th::TempDir logdir;
    uid_t as = 0; // 0: the test's own user

    Stage()
    {
        // Another user must reach the client file, the stub commands and
        // the log.
        chmod(dir.path.c_str(), 0755);
        chmod(stubs.Path().c_str(), 0755);
        chmod(logdir.path.c_str(), 0777);
    }

    th::RunResult Run(const std::string &pctcp, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> env = extra;
        env.push_back("TAVOL_SHIM_LOG_OPENS=1");
        env.push_back("TAVOL_SHIM_LOG=" + logdir.File("log"));
        opt.preload = FAULT_SHIM;
        program = TAVOL_BIN;
        const uid_t uid = as;
        opt.before_exec = nullptr;
        if (uid != 0) {
            // The build may lie in a folder only root can enter: the other
            // user runs copies from the stage.
            std::filesystem::copy_file(TAVOL_BIN, dir.File("tavol"), std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(FAULT_SHIM, dir.File("shim.so"),
                                       std::filesystem::copy_options::overwrite_existing);
            program = dir.File("tavol");
            opt.preload = dir.File("shim.so");
        }
        if (uid != 0)
            opt.before_exec = [uid] {
                if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                    _exit(126);
            };
        Environment(pctcp); // the client file, readable by the other user
        chmod(dir.File("client.ini").c_str(), 0644);
        return th::Stage::Run(pctcp, env);
    }

    // What the run opened other than as a path: "HOW TYPE PATH" lines.
    std::vector<std::string> Opened() const
    {
        std::vector<std::string> opened;
        for (const std::string &line : th::Lines(logdir.Read("log"))) {
            if (line.rfind("opened ", 0) != 0)
                continue;
            const size_t type = line.rfind(' '), how = line.rfind(' ', type - 1);
            if (line.compare(how + 1, type - how - 1, "path") != 0)
                opened.push_back(line.substr(how + 1) + " " + line.substr(7, how - 7));
        }
        return opened;
    }
};

// Nothing but regular files, folders and the run's own descriptors was ever
// opened for reading or writing.
testing::AssertionResult OpenedNoDevice(const std::vector<std::string> &opened)
{
    for (const std::string &o : opened) {
        const std::string type = o.substr(o.find(' ') + 1, o.find(' ', o.find(' ') + 1) - o.find(' ') - 1);
        if (type != "file" && type != "folder" && type != "socket" && type != "char")
            return testing::AssertionFailure() << "opened " << o;
        // The character devices a run may open are /dev/null's.
        if (type == "char" && o.find(" /dev/null") == std::string::npos)
            return testing::AssertionFailure() << "opened " << o;
    }
    return testing::AssertionSuccess();
}

// Every refusal: the status and report it has always had, but no release
// (neither the run's nor the error exit's second), nothing changed in any
// folder, and no FIFO or device opened.
TEST(BeforeRelease, OtherUsersLinksAndNamesAreRefused)
{
    TH_NEED_ROOT();
    // Under t: home/attacker (the attacker's, 0755), home/victim (0700 or
    // 0755, with the victim's PCTCP.INI, an older PCTCP.bak and notes.ini,
    // 0644), etc (root's 0755 configuration folder) and tmp (1777).
    const struct {
        const char *name;
        mode_t victim_home;
        std::function<void(const th::TempDir &)> plant;
        const char *pctcp; // below t
        uid_t as;          // the run's user (0: root)
        int status, code;
        const char *message;
    } cases[] = {
        {"a link of the attacker's leads into the victim's closed home", 0700,
         [](const th::TempDir &t) {
             MakeFolder(t.File("home/attacker/x"), kAttacker, kAttacker, 0755);
             ASSERT_EQ(symlink(t.File("home/victim").c_str(), t.File("home/attacker/x/sub").c_str()), 0);
             ASSERT_EQ(lchown(t.File("home/attacker/x/sub").c_str(), kAttacker, kAttacker), 0);
         },
         "home/attacker/x/sub/PCTCP.INI", 0, 10, ELOOP, kRename},
        {"the same link into an open home", 0755,
         [](const th::TempDir &t) {
             MakeFolder(t.File("home/attacker/x"), kAttacker, kAttacker, 0755);
             ASSERT_EQ(symlink(t.File("home/victim").c_str(), t.File("home/attacker/x/sub").c_str()), 0);
         },
         "home/attacker/x/sub/PCTCP.INI", 0, 10, ELOOP, kRename},
        {"root's link leads to the attacker's link to the victim's file", 0700,
         [](const th::TempDir &t) {
             ASSERT_EQ(symlink(t.File("home/attacker/PCTCP.INI").c_str(), t.File("etc/PCTCP.INI").c_str()), 0);
             ASSERT_EQ(symlink(t.File("home/victim/notes.ini").c_str(), t.File("home/attacker/PCTCP.INI").c_str()),
                       0);
         },
         "etc/PCTCP.INI", 0, 10, ELOOP, kRename},
        {"root's link leads to the attacker's second name of the victim's file", 0700,
         [](const th::TempDir &t) {
             ASSERT_EQ(symlink(t.File("home/attacker/PCTCP.INI").c_str(), t.File("etc/PCTCP.INI").c_str()), 0);
             ASSERT_EQ(link(t.File("home/victim/notes.ini").c_str(), t.File("home/attacker/PCTCP.INI").c_str()), 0);
         },
         "etc/PCTCP.INI", 0, 10, EMLINK, kRename},
        {"root's link leads to a FIFO of the attacker's", 0700,
         [](const th::TempDir &t) {
             ASSERT_EQ(symlink(t.File("home/attacker/PCTCP.INI").c_str(), t.File("etc/PCTCP.INI").c_str()), 0);
             ASSERT_EQ(mkfifo(t.File("home/attacker/PCTCP.INI").c_str(), 0644), 0);
         },
         "etc/PCTCP.INI", 0, 10, EINVAL, kRename},
        {"root's link leads to a device node", 0700,
         [](const th::TempDir &t) {
             ASSERT_EQ(symlink(t.File("home/attacker/PCTCP.INI").c_str(), t.File("etc/PCTCP.INI").c_str()), 0);
             ASSERT_EQ(mknod(t.File("home/attacker/PCTCP.INI").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
         },
         "etc/PCTCP.INI", 0, 10, EINVAL, kRename},
        {"more than 40 links, all in root's folder", 0700,
         [](const th::TempDir &t) {
             // l0 leads to l1 and so on to l41, the file (g++ 12 -O3 warns
             // on a literal + string here, so the names are appended to).
             for (int i = 0; i <= 40; i++) {
                 std::string from = "etc/l", to = "l";
                 from += std::to_string(i);
                 to += std::to_string(i + 1);
                 ASSERT_EQ(symlink(to.c_str(), t.File(from).c_str()), 0);
             }
             t.Write("etc/l41", kIni);
             ASSERT_EQ(symlink("l0", t.File("etc/PCTCP.INI").c_str()), 0);
         },
         "etc/PCTCP.INI", 0, 10, ELOOP, kRename},
        {"a second name of the configuration in a folder the attacker's group can write", 0700,
         [](const th::TempDir &t) {
             MakeFolder(t.File("group"), 0, kAttacker, 0775);
             MakeFile(t.File("group/PCTCP.INI"), kIni, 0, 0, 0644);
             ASSERT_EQ(link(t.File("group/PCTCP.INI").c_str(), t.File("home/attacker/pin").c_str()), 0);
         },
         "group/PCTCP.INI", 0, 10, EMLINK, kRename},
        {"the victim's run, the backup name squatted by the attacker in a sticky folder", 0700,
         [](const th::TempDir &t) {
             MakeFile(t.File("tmp/PCTCP.INI"), kVictimsText, kVictim, kVictim, 0644);
             ASSERT_EQ(symlink("/etc/passwd", t.File("tmp/PCTCP.bak").c_str()), 0);
             ASSERT_EQ(lchown(t.File("tmp/PCTCP.bak").c_str(), kAttacker, kAttacker), 0);
         },
         "tmp/PCTCP.INI", kVictim, 10, EPERM, kRename},
        {"the victim's run, a file of the attacker's at the backup name in a sticky folder", 0700,
         [](const th::TempDir &t) {
             MakeFile(t.File("tmp/PCTCP.INI"), kVictimsText, kVictim, kVictim, 0644);
             MakeFile(t.File("tmp/PCTCP.bak"), kRivalsText, kAttacker, kAttacker, 0644);
         },
         "tmp/PCTCP.INI", kVictim, 10, EPERM, kRename},
        {"the attacker's run cannot enter the victim's home", 0700, [](const th::TempDir &) {},
         "home/victim/PCTCP.INI", kAttacker, 10, EACCES, kRename},
        {"the victim's run, a folder it may not write", 0700,
         [](const th::TempDir &t) { MakeFile(t.File("etc/PCTCP.INI"), kIni, kVictim, kVictim, 0644); },
         "etc/PCTCP.INI", kVictim, 10, EACCES, kRename},
        {"the victim's run, a configuration it may not read", 0700,
         [](const th::TempDir &t) { MakeFile(t.File("home/victim/PCTCP.INI"), kIni, 0, 0, 0600); },
         "home/victim/PCTCP.INI", kVictim, 7, EACCES, kOpenOld},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        th::TempDir t;
        ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
        MakeFolder(t.File("home"), 0, 0, 0755);
        MakeFolder(t.File("home/attacker"), kAttacker, kAttacker, 0755);
        MakeFolder(t.File("home/victim"), kVictim, kVictim, c.victim_home);
        MakeFile(t.File("home/victim/PCTCP.INI"), kVictimsText, kVictim, kVictim, 0600);
        MakeFile(t.File("home/victim/PCTCP.bak"), "; the victim's older backup\r\n", kVictim, kVictim, 0600);
        MakeFile(t.File("home/victim/notes.ini"), kVictimsText, kVictim, kVictim, 0644);
        MakeFolder(t.File("etc"), 0, 0, 0755);
        MakeFolder(t.File("tmp"), 0, 0, 01777);
        c.plant(t);
        const std::string before = th::Snapshot(t.path);

        st.as = c.as;
        auto r = st.Run(t.File(c.pctcp));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + Error(c.code, c.message));
        EXPECT_EQ(th::Snapshot(t.path), before);
        EXPECT_TRUE(OpenedNoDevice(st.Opened()));
        EXPECT_TRUE(st.zs.Log().empty()); // no datagram at all
    }
}

// Not a refusal: a configuration that is not there (or a link that leads
// nowhere) is released and reported as it always was, with the error exit's
// second release.
TEST(BeforeRelease, NoConfigurationIsReleasedAndReported)
{
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a link to nothing" : "no file");
        Stage st;
        th::TempDir t;
        if (dangling) {
            ASSERT_EQ(symlink(t.File("gone/PCTCP.INI").c_str(), t.File("PCTCP.INI").c_str()), 0);
        }
        auto r = st.Run(t.File("PCTCP.INI"));
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.out, kBanner + kReleased + Error(ENOENT, kRename));
        EXPECT_EQ(st.Releases(), 2u);
    }
}

// The attacker exchanges what his names hold, over and over, while root's
// runs walk to them: a folder on the way with a FIFO, the configuration with
// a FIFO or a link to a device node. A run ends well, refuses before the
// release, or finds the backup gone after it; none ever opens a FIFO or a
// device, and each sent the releases its report says.
TEST(BeforeRelease, SwapsNeverOpenAFifoOrADevice)
{
    TH_NEED_ROOT();
    Stage st;
    th::TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    MakeFolder(t.File("etc"), 0, 0, 0755);
    MakeFolder(t.File("att"), kAttacker, kAttacker, 0755);
    MakeFolder(t.File("att/d"), kAttacker, kAttacker, 0755);
    MakeFile(t.File("att/d/PCTCP.INI"), kIni, kAttacker, kAttacker, 0644);
    ASSERT_EQ(mkfifo(t.File("att/d/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mknod(t.File("att/d/dev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(symlink(t.File("att/d/dev").c_str(), t.File("att/d/devlink").c_str()), 0);
    ASSERT_EQ(mkfifo(t.File("att/dfifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink(t.File("att/d/PCTCP.INI").c_str(), t.File("etc/PCTCP.INI").c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    auto exchange = [&](const std::vector<std::pair<std::string, std::string>> &pairs) {
        for (long i = 0; i < 100000000 && !stop; i++) {
            const auto &p = pairs[static_cast<size_t>(i) % pairs.size()];
            if (renameat2(AT_FDCWD, t.File(p.first).c_str(), AT_FDCWD, t.File(p.second).c_str(), RENAME_EXCHANGE) ==
                0)
                swaps++;
        }
    };
    std::thread inner(exchange, std::vector<std::pair<std::string, std::string>>{
                                    {"att/d/PCTCP.INI", "att/d/fifo"}, {"att/d/PCTCP.INI", "att/d/devlink"}});
    std::thread outer(exchange, std::vector<std::pair<std::string, std::string>>{{"att/d", "att/dfifo"}});
    size_t releases = 0;
    for (int run = 0; run < 30; run++) {
        SCOPED_TRACE(run);
        // The root folder's own link and the attacker's names, as they
        // were: a run that renamed the link gives it back.
        unlink(t.File("etc/PCTCP.bak").c_str());
        unlink(t.File("etc/PCTCP.INI").c_str());
        ASSERT_EQ(symlink(t.File("att/d/PCTCP.INI").c_str(), t.File("etc/PCTCP.INI").c_str()), 0);
        unlink(st.logdir.File("log").c_str());
        auto r = st.Run(t.File("etc/PCTCP.INI"));
        EXPECT_TRUE(OpenedNoDevice(st.Opened()));
        if (r.status == 0) {
            EXPECT_EQ(r.out, kBanner + kReleased);
            releases += 1;
        } else if (r.out.find(kReleased) != std::string::npos) {
            // The backup name no longer led to the file judged.
            EXPECT_EQ(r.status, 7) << r.out;
            releases += 2;
        } else {
            // Refused on the way: a FIFO where a folder or the file was.
            EXPECT_EQ(r.status, 10) << r.out;
            EXPECT_TRUE(r.out == kBanner + Error(ENOTDIR, kRename) || r.out == kBanner + Error(EINVAL, kRename) ||
                        r.out == kBanner + Error(ELOOP, kRename) || r.out == kBanner + Error(ENOENT, kRename))
                << r.out;
            releases += r.out == kBanner + Error(ENOENT, kRename) ? 2 : 0;
        }
    }
    stop = true;
    inner.join();
    outer.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(st.Releases(), releases);
}

// Right after the configuration took the backup name, a rival in a shared
// folder removes it or moves it aside and puts his own file there, or a link
// to it. His file is never read and never becomes PCTCP.INI, however its
// inode is numbered: the run holds the file it judged open, so that number
// cannot come back.
TEST(BeforeRelease, RivalsFileAtTheBackupNameIsNeverRead)
{
    TH_NEED_ROOT();
    const struct {
        const char *how;
        int code;
    } cases[] = {{"gone", EINVAL}, {"aside", EINVAL}, {"link", ELOOP}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        Stage st;
        th::TempDir t;
        MakeFolder(t.File("f"), kAttacker, kAttacker, 0755);
        MakeFile(t.File("f/PCTCP.INI"), kIni, kAttacker, kAttacker, 0644);
        auto r = st.Run(t.File("f/PCTCP.INI"), {std::string("TAVOL_SHIM_FILE_AFTER_RENAME=1:") + c.how});
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.out, kBanner + kReleased + Error(c.code, kOpenOld));
        std::set<std::string> names = {"PCTCP.bak"};
        if (std::string(c.how) != "gone")
            names.insert("PCTCP.bak.aside");
        EXPECT_EQ(th::Names(t.File("f")), names);
        if (std::string(c.how) == "link") {
            EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.bak")), kIni);
        } else {
            EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.bak")), kRivalsText);
            for (const std::string &o : st.Opened())
                EXPECT_EQ(o.find(t.File("f/PCTCP.bak")), std::string::npos) << o;
        }
        EXPECT_EQ(st.Releases(), 2u);
    }
}

// After a failure the run removes its own new file only: a rival who put his
// file under the new file's name just before its flush keeps it.
TEST(BeforeRelease, RollBackRemovesOnlyTheRunsOwnFile)
{
    TH_NEED_ROOT();
    Stage st;
    th::TempDir t;
    MakeFolder(t.File("f"), kAttacker, kAttacker, 0755);
    MakeFile(t.File("f/PCTCP.INI"), kIni, kAttacker, kAttacker, 0644);
    // The first flush is the folder's after the rename, the second the new
    // file's.
    auto r = st.Run(t.File("f/PCTCP.INI"), {"TAVOL_SHIM_REPLACE_AT_FSYNC=2", "TAVOL_SHIM_FAIL_FSYNC=2"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.out, kBanner + kReleased + Error(EIO, "Could not write the new PCTCP.INI file."));
    const std::set<std::string> names = th::Names(t.File("f"));
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_EQ(names.count("PCTCP.bak"), 1u);
    EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.bak")), kIni);
    for (const std::string &name : names)
        if (name != "PCTCP.bak") {
            EXPECT_EQ(name.rfind("PCTCP.INI.", 0), 0u) << name;
            EXPECT_EQ(th::ReadFile(t.File("f/" + name)), kRivalsText);
        }
}

} // namespace
