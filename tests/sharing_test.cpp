// A run as root on a machine that others share: folders they can write,
// links they plant, folders they swap under the run, a second run at the
// same moment, a hang-up or an interrupt halfway through, a volume that keeps
// no modes. Each case is built as its attacker (or its bad luck) would build
// it, with throw-away user ids; the files left are compared byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

using th::kBanner;

const std::string &kIni = th::ExampleIni();
const std::string &kIniRewritten = th::ExampleIniRewritten();
const std::string kReleased = "IP Address released from Svc@Sales@Acme.\n\n";
const char kRename[] = "Cannot rename the PCTCP.INI file.";

// Owners that are neither root nor anyone of this machine.
constexpr uid_t kAttacker = 61001;
constexpr uid_t kVictim = 61002;
constexpr uid_t kStranger = 61003;

using th::Error;
using th::MakeFile;
using th::MakeFolder;
using th::Names;
using th::Stage;

struct stat Stat(const std::string &path)
{
    return th::LStat(path);
}

// In a folder that a user other than the run's and root can write, the
// configuration must be a file of its own with one name: a link or a second
// name there would let that user choose what a root run copies into his
// folder, with which mode. Nothing is changed; the file a link leads to is
// not read into the folder.
TEST(SharedFolder, LinksAndSecondNamesAreRefused)
{
    TH_NEED_ROOT();
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
        mode_t mode; // of the folder
        const char *target; // what PCTCP.INI leads to
        bool hard;          // a second name, not a symbolic link
        int code;
    } cases[] = {
        {"a link to a file in the victim's closed home, in the attacker's folder", kAttacker, kAttacker, 0755,
         "home/notes.ini", false, ELOOP},
        {"the same link in a world-writable sticky folder", 0, 0, 01777, "home/notes.ini", false, ELOOP},
        {"the same link in a folder the attacker's group can write", 0, kAttacker, 0775, "home/notes.ini", false,
         ELOOP},
        {"a link to a set-user-id program", kAttacker, kAttacker, 0755, "bin/tool", false, ELOOP},
        {"a second name of the victim's file", kAttacker, kAttacker, 0755, "home/notes.ini", true, EMLINK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        th::TempDir t;
        MakeFolder(t.File("home"), kVictim, kVictim, 0700);
        MakeFile(t.File("home/notes.ini"), kIni, kVictim, kVictim, 0644);
        MakeFolder(t.File("bin"), 0, 0, 0755);
        MakeFile(t.File("bin/tool"), kIni, 0, 0, 04755);
        MakeFolder(t.File("f"), c.uid, c.gid, c.mode);
        const std::string ini = t.File("f/PCTCP.INI");
        if (c.hard) {
            ASSERT_EQ(link(t.File(c.target).c_str(), ini.c_str()), 0);
        } else {
            ASSERT_EQ(symlink(t.File(c.target).c_str(), ini.c_str()), 0);
            ASSERT_EQ(lchown(ini.c_str(), kAttacker, kAttacker), 0);
        }
        const struct stat before = Stat(ini);

        auto r = st.Run(ini);
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.out, kBanner + Error(c.code, kRename));
        EXPECT_EQ(Names(t.File("f")), std::set<std::string>{"PCTCP.INI"});
        EXPECT_EQ(Stat(ini).st_ino, before.st_ino);
        EXPECT_EQ(Stat(ini).st_mode, before.st_mode);
        EXPECT_EQ(th::ReadFile(t.File(c.target)), kIni);
        EXPECT_EQ(Stat(t.File("home/notes.ini")).st_mode & 07777, 0644u);
        EXPECT_EQ(Stat(t.File("bin/tool")).st_mode & 07777, 04755u);
        EXPECT_EQ(st.Releases(), 0u); // refused before the release
    }
}

// In a folder only root can write, a link is followed as before; the new
// file takes the permission bits of the file it is made from, never a
// set-user-id, set-group-id or sticky bit.
TEST(SharedFolder, OwnFolderFollowsLinksButCopiesNoSetIdBit)
{
    TH_NEED_ROOT();
    const struct {
        const char *name;
        bool link;
        mode_t mode;  // of the configuration, or of the file the link leads to
        mode_t after; // of the new PCTCP.INI
    } cases[] = {
        {"a link to a set-user-id program", true, 04755, 0755},
        {"a set-user-id and set-group-id configuration", false, 06755, 0755},
        {"a sticky configuration", false, 01644, 0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        th::TempDir t;
        MakeFolder(t.File("bin"), 0, 0, 0755);
        MakeFolder(t.File("f"), 0, 0, 0755);
        const std::string ini = t.File("f/PCTCP.INI");
        if (c.link) {
            MakeFile(t.File("bin/tool"), kIni, 0, 0, c.mode);
            ASSERT_EQ(symlink(t.File("bin/tool").c_str(), ini.c_str()), 0);
        } else {
            MakeFile(ini, kIni, 0, 0, c.mode);
        }
        auto r = st.Run(ini);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + kReleased);
        EXPECT_TRUE(S_ISREG(Stat(ini).st_mode));
        EXPECT_EQ(Stat(ini).st_mode & 07777, c.after);
        EXPECT_EQ(th::ReadFile(ini), kIniRewritten);
        EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.bak")), kIni);
        if (c.link) {
            EXPECT_EQ(Stat(t.File("bin/tool")).st_mode & 07777, c.mode);
            EXPECT_EQ(th::ReadFile(t.File("bin/tool")), kIni);
        }
    }
}

// The owner of the folder above the configuration's swaps it, over and over,
// with a link to a victim's folder. A run that meets the link refuses it
// before the release; any other works in the attacker's folder alone: each
// folder ends with its own text, rewritten or not, never the other's, nothing
// of its own lost, and no file of the run left in it.
TEST(SharedFolder, SwappedFolderNeverMixesTwoFolders)
{
    TH_NEED_ROOT();
    Stage st;
    th::TempDir t;
    const std::string victimIni = kIni + "; the victim's\r\n", victimRewritten = kIniRewritten + "; the victim's\r\n";
    const std::string ownIni = kIni + "; the attacker's\r\n", ownRewritten = kIniRewritten + "; the attacker's\r\n";
    MakeFolder(t.File("victim"), kVictim, kVictim, 0755);
    MakeFile(t.File("victim/PCTCP.INI"), victimIni, kVictim, kVictim, 0600);
    MakeFolder(t.File("above"), kAttacker, kAttacker, 0755);
    MakeFolder(t.File("above/cfg"), kAttacker, kAttacker, 0755);
    MakeFile(t.File("above/cfg/PCTCP.INI"), ownIni, kAttacker, kAttacker, 0644);
    ASSERT_EQ(symlink(t.File("victim").c_str(), t.File("above/swap").c_str()), 0);

    const std::string cfg = t.File("above/cfg"), swap = t.File("above/swap");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::mutex still; // held while the test looks at the folders
    std::thread attacker([&] {
        for (long i = 0; i < 200000000 && !stop; i++) {
            std::lock_guard<std::mutex> hold(still);
            if (renameat2(AT_FDCWD, cfg.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0)
                swaps++;
        }
    });
    // Each folder holds its own text, or the rewrite of it, under both names.
    auto check = [](const std::string &folder, const std::string &text, const std::string &rewritten, uid_t uid,
                    mode_t mode) {
        std::set<std::string> names = Names(folder);
        EXPECT_TRUE(names == std::set<std::string>{"PCTCP.INI"} ||
                    names == (std::set<std::string>{"PCTCP.INI", "PCTCP.bak"}))
            << testing::PrintToString(names);
        const std::string ini = th::ReadFile(folder + "/PCTCP.INI");
        EXPECT_TRUE(ini == text || ini == rewritten) << folder;
        if (names.count("PCTCP.bak") != 0) {
            EXPECT_EQ(ini, rewritten);
            const std::string bak = th::ReadFile(folder + "/PCTCP.bak");
            EXPECT_TRUE(bak == text || bak == rewritten) << folder;
        }
        EXPECT_EQ(Stat(folder + "/PCTCP.INI").st_uid, uid);
        EXPECT_EQ(Stat(folder + "/PCTCP.INI").st_mode & 07777, mode);
    };
    size_t done = 0;
    for (int run = 0; run < 40; run++) {
        SCOPED_TRACE(run);
        auto r = st.Run(t.File("above/cfg/PCTCP.INI"));
        if (r.status == 0) {
            EXPECT_EQ(r.out, kBanner + kReleased);
            done++;
        } else {
            EXPECT_EQ(r.status, 10);
            EXPECT_EQ(r.out, kBanner + Error(ELOOP, kRename));
        }
        std::lock_guard<std::mutex> hold(still);
        EXPECT_EQ(th::ReadFile(t.File("victim/PCTCP.INI")), victimIni);
        check(t.File("victim"), victimIni, victimRewritten, kVictim, 0600);
        // The attacker's folder, under whichever of its names it is now.
        const std::string own = std::filesystem::is_symlink(cfg) ? swap : cfg;
        check(own, ownIni, ownRewritten, kAttacker, 0644);
    }
    stop = true;
    attacker.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(st.Releases(), done); // none for a run that refused
}

// A rival who can write the folder puts a FIFO where the backup is, right
// after the configuration took that name, or where the configuration is
// before the run looks at it. It is never opened but as a path, in any
// folder: after the rename the run stops with the backup name's new holder
// left alone, before it the run refuses before the release.
TEST(SharedFolder, FifoPutInPlaceIsNeverOpened)
{
    TH_NEED_ROOT();
    const struct {
        const char *name;
        bool shared;
        const char *knob;
        const char *fifo; // where the FIFO stands afterwards
        bool released;
    } cases[] = {
        {"after the rename, in the attacker's folder", true, "TAVOL_SHIM_FIFO_AFTER_RENAME=1", "PCTCP.bak", true},
        {"before the look, in the attacker's folder", true, "TAVOL_SHIM_FIFO_AT_OPEN=PCTCP.INI", "PCTCP.INI", false},
        {"after the rename, in root's folder", false, "TAVOL_SHIM_FIFO_AFTER_RENAME=1", "PCTCP.bak", true},
        {"before the look, in root's folder", false, "TAVOL_SHIM_FIFO_AT_OPEN=PCTCP.INI", "PCTCP.INI", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        th::TempDir t, logdir;
        const uid_t uid = c.shared ? kAttacker : 0;
        MakeFolder(t.File("f"), uid, uid, 0755);
        MakeFile(t.File("f/PCTCP.INI"), kIni, uid, uid, 0644);
        st.opt.preload = FAULT_SHIM;
        st.opt.timeout_ms = 10000;
        auto r = st.Run(t.File("f/PCTCP.INI"), {c.knob, "TAVOL_SHIM_LOG_OPENS=1", "TAVOL_SHIM_LOG=" + logdir.File("log")});
        EXPECT_FALSE(r.timed_out);
        if (c.released) {
            EXPECT_EQ(r.status, 7);
            EXPECT_EQ(r.out, kBanner + kReleased + Error(EINVAL, "Could not open the PCPTP.INI file."));
        } else {
            EXPECT_EQ(r.status, 10);
            EXPECT_EQ(r.out, kBanner + Error(EINVAL, kRename));
        }
        EXPECT_EQ(Names(t.File("f")), std::set<std::string>{c.fifo});
        EXPECT_TRUE(S_ISFIFO(Stat(t.File("f/") + c.fifo).st_mode));
        std::vector<std::string> opens;
        for (const std::string &line : th::Lines(logdir.Read("log")))
            if (line.rfind("open " + t.File("f/") + c.fifo + " ", 0) == 0)
                opens.push_back(line.substr(line.rfind(' ') + 1));
        EXPECT_TRUE(opens.empty() || opens == std::vector<std::string>{"path"}) << testing::PrintToString(opens);
        EXPECT_EQ(st.Releases(), c.released ? 2u : 0u);
    }
}

// A run started apart from the harness, so that it can be signalled while it
// works; its console goes to the null device.
struct Started {
    pid_t pid = -1;
    Started(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd)
    {
        std::vector<char *> a, e;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (const auto &s : env)
            e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
    }
    // Whether the process ignores sig, waited for up to 10 s.
    bool Ignores(int sig) const
    {
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        for (int i = 0; i < 100000; i++) {
            for (const std::string &line : th::Lines(th::ReadFile(status)))
                if (line.rfind("SigIgn:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0)
                    return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }
    // The exit status, or 128 + the signal; -1 after 20 s (then killed).
    int Wait()
    {
        for (int i = 0; i < 20000; i++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
};

// n runs of argv started at once, and their statuses once all have ended.
std::vector<Started> StartMany(int n, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                               const std::string &cwd)
{
    std::vector<Started> runs;
    for (int i = 0; i < n; i++)
        runs.emplace_back(argv, env, cwd);
    return runs;
}

std::vector<int> WaitAll(std::vector<Started> &runs)
{
    std::vector<int> statuses;
    for (auto &run : runs)
        statuses.push_back(run.Wait());
    return statuses;
}

// Two sessions that end together: several runs at once on one configuration,
// round after round. After every round the configuration is whole under its
// name, and nothing but it and its backup is in the folder.
TEST(TwoRuns, ManyAtOnceLoseNothing)
{
#ifdef TAVOL_SANITIZED
    const int rounds = 60;
#else
    const int rounds = 200;
#endif
    constexpr int kRuns = 6;
    Stage st;
    th::TempDir t;
    const std::string folder = t.File("f");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const auto env = st.Environment(folder + "/PCTCP.INI");
    const std::vector<std::string> argv = {TAVOL_BIN, "/S:Svc", "/P:FTP22E", "/Q"};
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        std::filesystem::remove(folder + "/PCTCP.bak");
        t.Write("f/PCTCP.INI", kIni);
        std::vector<Started> runs = StartMany(kRuns, argv, env, st.dir.path);
        EXPECT_EQ(WaitAll(runs), std::vector<int>(kRuns, 0));
        EXPECT_EQ(Names(folder), (std::set<std::string>{"PCTCP.INI", "PCTCP.bak"}));
        EXPECT_EQ(th::ReadFile(folder + "/PCTCP.INI"), kIniRewritten);
        const std::string bak = th::ReadFile(folder + "/PCTCP.bak");
        EXPECT_TRUE(bak == kIni || bak == kIniRewritten);
        if (testing::Test::HasFailure())
            break;
    }
}

// Holds a lock on folder as a user of no account (anyone who can read the
// folder can take one) until Let.
struct LockHolder {
    pid_t pid = -1;
    LockHolder(const std::string &folder, int op)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (setgid(kStranger) != 0 || setuid(kStranger) != 0)
                _exit(1);
            int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0 || flock(fd, op) != 0)
                _exit(1);
            if (write(ready[1], "x", 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char x = 0;
        if (read(ready[0], &x, 1) != 1)
            Let();
        close(ready[0]);
    }
    ~LockHolder() { Let(); }
    bool Holds() const { return pid > 0; }
    void Let()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// A lock on the folder held by another user's process holds the run only so
// long: then it stops before the release, changing nothing. A file system
// that keeps no locks is used without one.
TEST(TwoRuns, LockHeldElsewhereStopsTheRunUntouched)
{
    TH_NEED_ROOT();
    const struct {
        const char *name;
        int op;                  // the other process's lock; 0: none
        std::string knob;        // of the fault shim
        bool done;
    } cases[] = {
        {"an exclusive lock", LOCK_EX, "", false},
        {"a shared lock, as a reader may take", LOCK_SH, "", false},
        {"a file system without locks (ENOLCK)", 0, "TAVOL_SHIM_FAIL_FLOCK=" + std::to_string(ENOLCK), true},
        {"a file system without locks (EOPNOTSUPP)", 0, "TAVOL_SHIM_FAIL_FLOCK=" + std::to_string(EOPNOTSUPP),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        th::TempDir t;
        ASSERT_EQ(chmod(t.path.c_str(), 0755), 0); // the other user reaches the folder
        MakeFolder(t.File("f"), 0, 0, 0755);
        MakeFile(t.File("f/PCTCP.INI"), kIni, 0, 0, 0644);
        std::optional<LockHolder> holder;
        if (c.op != 0) {
            holder.emplace(t.File("f"), c.op);
            ASSERT_TRUE(holder->Holds()) << "the other user's process took no lock";
        }
        if (!c.knob.empty())
            st.opt.preload = FAULT_SHIM;
        auto r = st.Run(t.File("f/PCTCP.INI"), c.knob.empty() ? std::vector<std::string>{} : std::vector{c.knob});
        holder.reset();
        EXPECT_FALSE(r.timed_out);
        if (c.done) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, kBanner + kReleased);
            EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.INI")), kIniRewritten);
            EXPECT_EQ(st.Releases(), 1u);
        } else {
            EXPECT_EQ(r.status, 10);
            EXPECT_EQ(r.out, kBanner + Error(EWOULDBLOCK, kRename));
            EXPECT_EQ(Names(t.File("f")), std::set<std::string>{"PCTCP.INI"});
            EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.INI")), kIni);
            EXPECT_EQ(st.Releases(), 0u); // the lease stays with the configuration
        }
    }
}

// Many runs at once on a large configuration, while another user's process
// holds the folder's lock: the first ones wait past the bound and stop, the
// later ones get the lock when it is let go and take turns. A run that stops
// has sent no release; every run that ends well sent one; the configuration
// is whole, rewritten or not.
TEST(TwoRuns, BeyondTheLockBoundNothingIsReleased)
{
    TH_NEED_ROOT();
    constexpr int kRuns = 8;
    Stage st;
    th::TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0755), 0);
    MakeFolder(t.File("f"), 0, 0, 0755);
    std::string tail;
    while (tail.size() < (8u << 20))
        tail += "; a comment line that is copied as it is, to make the file large\r\n";
    const std::string before = kIni + tail, after = kIniRewritten + tail;
    MakeFile(t.File("f/PCTCP.INI"), before, 0, 0, 0644);
    const auto env = st.Environment(t.File("f/PCTCP.INI"));
    const std::vector<std::string> argv = {TAVOL_BIN, "/S:Svc", "/P:FTP22E", "/Q"};
    LockHolder holder(t.File("f"), LOCK_EX);
    ASSERT_TRUE(holder.Holds());
    // These all wait for the whole bound with the lock held.
    std::vector<Started> first = StartMany(kRuns, argv, env, st.dir.path);
    EXPECT_EQ(WaitAll(first), std::vector<int>(kRuns, 10));
    EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.INI")), before);
    // These are waiting when the lock is let go.
    std::vector<Started> later = StartMany(kRuns, argv, env, st.dir.path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    holder.Let();
    size_t done = 0;
    for (const int status : WaitAll(later)) {
        EXPECT_TRUE(status == 0 || status == 10) << status;
        done += status == 0;
    }
    EXPECT_EQ(st.Releases(), done);
    const std::set<std::string> names = Names(t.File("f"));
    if (done == 0) {
        EXPECT_EQ(names, std::set<std::string>{"PCTCP.INI"});
        EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.INI")), before);
    } else {
        EXPECT_EQ(names, (std::set<std::string>{"PCTCP.INI", "PCTCP.bak"}));
        EXPECT_TRUE(th::ReadFile(t.File("f/PCTCP.INI")) == after);
        const std::string bak = th::ReadFile(t.File("f/PCTCP.bak"));
        EXPECT_TRUE(bak == before || bak == after);
    }
}

// A hang-up (the terminal of the session went away), an interrupt or a
// termination at any moment of a large rewrite: the old configuration stands
// untouched, or the rewrite is complete. A run killed outright (a crash) may
// leave its partial file, but the configuration is whole under one name.
TEST(Signals, AtAnyMomentOfARewrite)
{
    Stage st;
    th::TempDir t;
    const std::string folder = t.File("f");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string tail;
    while (tail.size() < (16u << 20))
        tail += "; a comment line that is copied as it is, to make the file large\r\n";
    const std::string before = kIni + tail, after = kIniRewritten + tail;
    const auto env = st.Environment(folder + "/PCTCP.INI");
    const std::vector<std::string> argv = {TAVOL_BIN, "/S:Svc", "/P:FTP22E"};
    auto fresh = [&] {
        for (const std::string &name : Names(folder))
            std::filesystem::remove(folder + "/" + name);
        t.Write("f/PCTCP.INI", before);
    };
    // How long one whole run takes here: the moments are spread over it.
    fresh();
    Started probe(argv, env, st.dir.path);
    ASSERT_TRUE(probe.Ignores(SIGHUP));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(probe.Wait(), 0);
    const auto whole = std::chrono::steady_clock::now() - start;
    constexpr int kMoments = 16;
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGKILL}) {
        for (int k = 0; k <= kMoments; k++) {
            SCOPED_TRACE(testing::Message() << strsignal(sig) << " at " << k << "/" << kMoments);
            fresh();
            Started run(argv, env, st.dir.path);
            // The moments count from when the run has set its signals up:
            // before that it is not yet the program.
            ASSERT_TRUE(run.Ignores(SIGHUP));
            std::this_thread::sleep_for(whole * k / kMoments);
            kill(run.pid, sig);
            const int status = run.Wait();
            const std::set<std::string> names = Names(folder);
            const bool untouched = names == std::set<std::string>{"PCTCP.INI"} &&
                                   th::ReadFile(folder + "/PCTCP.INI") == before;
            const bool complete = names == std::set<std::string>{"PCTCP.INI", "PCTCP.bak"} &&
                                  th::ReadFile(folder + "/PCTCP.INI") == after &&
                                  th::ReadFile(folder + "/PCTCP.bak") == before;
            if (sig == SIGHUP) {
                EXPECT_EQ(status, 0);
                EXPECT_TRUE(complete) << testing::PrintToString(names);
            } else if (sig != SIGKILL) {
                EXPECT_TRUE(status == 0 || status == 128 + sig) << status;
                EXPECT_TRUE(untouched || complete) << testing::PrintToString(names);
            } else {
                // Whole under one of the two names; at most the run's own
                // partial file beside it.
                const bool kept = names.count("PCTCP.bak") != 0 && names.count("PCTCP.INI") == 0 &&
                                  th::ReadFile(folder + "/PCTCP.bak") == before && names.size() <= 2;
                EXPECT_TRUE(untouched || complete || kept) << testing::PrintToString(names);
            }
            if (testing::Test::HasFailure())
                return;
        }
    }
}

// The PC/TCP 2.0x commands are looked for in the absolute folders of PATH
// only: an empty or relative entry would run an ifconfig from whatever
// folder the logout happens in, as root.
TEST(StackPath, NoCommandFromTheCurrentFolder)
{
    const std::vector<std::string> kCommands = {
        "ifconfig ifcust0 127.0.0.1",
        "ipconfig $ipcust gw 127.0.0.1",
        "ifconfig ifcust0 subnet clear",
        "ipconfig $ipcust ds clear",
    };
    Stage probe;
    const std::string stubs = probe.stubs.Path();
    const struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"the current folder first", ".:" + stubs + ":/usr/bin:/bin"},
        {"an empty entry first", ":" + stubs + ":/usr/bin:/bin"},
        {"an empty entry inside", "/nonexistent::" + stubs + ":/usr/bin:/bin"},
        {"an empty entry last, after a folder without them", "/nonexistent:"},
        {"a relative folder", "here/bin:" + stubs + ":/usr/bin:/bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        for (const char *folder : {"bin", "here", "here/bin"})
            ASSERT_EQ(mkdir(st.dir.File(folder).c_str(), 0755), 0);
        const std::string impostor = "#!/bin/sh\necho \"$0 $*\" >> '" + st.dir.File("impostor") + "'\n";
        for (const char *name : {"ifconfig", "ipconfig", "bin/ifconfig", "bin/ipconfig", "here/bin/ifconfig",
                                 "here/bin/ipconfig"}) {
            st.dir.Write(name, impostor);
            ASSERT_EQ(chmod(st.dir.File(name).c_str(), 0755), 0);
        }
        std::string path = c.path;
        if (path.find(stubs) != std::string::npos)
            path.replace(path.find(stubs), stubs.size(), st.stubs.Path());
        auto r = st.Run(st.dir.File("PCTCP.INI"), {"PATH=" + path}, {"/S:Svc", "/P:FTP20I"});
        EXPECT_FALSE(st.dir.Exists("impostor")) << st.dir.Read("impostor");
        if (c.path.find(stubs) != std::string::npos) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, kBanner + kReleased);
            EXPECT_EQ(st.stubs.Calls(), kCommands);
        } else {
            // No folder of PATH is left that holds the commands: refused
            // before the release.
            EXPECT_EQ(r.status, 12);
            EXPECT_EQ(r.out, kBanner + Error(12, "ifconfig failed while deassigning IP address."));
            EXPECT_EQ(st.Releases(), 0u);
            EXPECT_TRUE(st.stubs.Calls().empty());
        }
    }
}

// A FAT volume keeps no modes and no owners: fchmod and fchown say so. The
// rewrite goes on when the new file, as the volume made it, is no more open
// than the old one.
TEST(NoModes, FatVolumeThroughFuse)
{
    TH_NEED_ROOT();
    if (access("/dev/fuse", R_OK | W_OK) != 0 || access("/usr/bin/fusefat", X_OK) != 0 ||
        access("/usr/sbin/mkfs.vfat", X_OK) != 0 || access("/usr/bin/fusermount", X_OK) != 0)
        GTEST_SKIP() << "no FUSE, fusefat or mkfs.vfat here: the fault shim's rows stand in for it";
    th::TempDir t;
    const std::string img = t.File("fat.img"), mnt = t.File("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    ASSERT_EQ(th::Run({"/usr/bin/truncate", "-s", "8M", img}, env, t.path).status, 0);
    ASSERT_EQ(th::Run({"/usr/sbin/mkfs.vfat", img}, env, t.path).status, 0);
    // fusefat leaves a daemon behind that keeps its console: none is given.
    if (Started({"/usr/bin/fusefat", "-o", "rw+", img, mnt}, env, t.path).Wait() != 0 ||
        Stat(mnt).st_dev == Stat(t.path).st_dev)
        GTEST_SKIP() << "fusefat cannot mount here";
    struct Unmount {
        std::string mnt;
        ~Unmount() { th::Run({"/usr/bin/fusermount", "-u", mnt}, {"PATH=/usr/bin:/bin"}, "/", 10000); }
    } unmount{mnt};
    {
        std::FILE *f = std::fopen((mnt + "/PCTCP.INI").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(kIni.data(), 1, kIni.size(), f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    const mode_t mode = Stat(mnt + "/PCTCP.INI").st_mode & 07777;
    Stage st;
    auto r = st.Run(mnt + "/PCTCP.INI");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + kReleased);
    EXPECT_EQ(Names(mnt), (std::set<std::string>{"PCTCP.INI", "PCTCP.bak"}));
    EXPECT_EQ(th::ReadFile(mnt + "/PCTCP.INI"), kIniRewritten);
    EXPECT_EQ(th::ReadFile(mnt + "/PCTCP.bak"), kIni);
    EXPECT_EQ(Stat(mnt + "/PCTCP.INI").st_mode & 07777, mode);
}

// The same refusals made by the fault shim, with the old file's mode and
// owner chosen: the rewrite goes on only when the new file is no more open.
TEST(NoModes, FileSystemThatSetsNoModeOrOwner)
{
    const bool root = geteuid() == 0;
    const struct {
        const char *name;
        mode_t mode;
        bool other_owner; // the old file is 1234:1234's (as root only)
        std::vector<std::string> knobs;
        int status;
        int code;     // of the report
        mode_t after; // of the new file
    } cases[] = {
        {"no fchmod: created private, narrower than 0644", 0644, false, {"TAVOL_SHIM_FAIL_FCHMOD=38"}, 0, 0, 0600},
        {"fchmod refused for a file that must not be writable", 0400, false, {"TAVOL_SHIM_FAIL_FCHMOD=1"}, 6, EPERM, 0},
        {"fchmod failing otherwise", 0644, false, {"TAVOL_SHIM_FAIL_FCHMOD=5"}, 6, EIO, 0},
        {"fchown refused: the run's own file, the mode kept", 0640, true, {"TAVOL_SHIM_FAIL_FCHOWN=1"}, 0, 0, 0640},
        {"neither", 0640, true, {"TAVOL_SHIM_FAIL_FCHOWN=95", "TAVOL_SHIM_FAIL_FCHMOD=95"}, 0, 0, 0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && !root)
            continue;
        Stage st;
        th::TempDir t;
        MakeFolder(t.File("f"), geteuid(), getegid(), 0755);
        const std::string ini = t.File("f/PCTCP.INI");
        MakeFile(ini, kIni, c.other_owner ? 1234 : geteuid(), c.other_owner ? 1234 : getegid(), c.mode);
        st.opt.preload = FAULT_SHIM;
        auto r = st.Run(ini, c.knobs);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.out, kBanner + kReleased);
            EXPECT_EQ(th::ReadFile(ini), kIniRewritten);
            EXPECT_EQ(Stat(ini).st_mode & 07777, c.after);
            EXPECT_EQ(Stat(ini).st_uid, geteuid());
            EXPECT_EQ(Names(t.File("f")), (std::set<std::string>{"PCTCP.INI", "PCTCP.bak"}));
        } else {
            EXPECT_EQ(r.out, kBanner + kReleased + Error(c.code, "Could not open PCTCP.INI for output."));
            EXPECT_EQ(Names(t.File("f")), std::set<std::string>{"PCTCP.bak"});
        }
        EXPECT_EQ(th::ReadFile(t.File("f/PCTCP.bak")), kIni);
    }
}

} // namespace
