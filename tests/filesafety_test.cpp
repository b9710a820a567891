// The rewrite of PCTCP.INI as a run at logout does it on a real system: as
// root, in a folder others may write to, with standard streams closed or
// nobody reading them, and a crash possible at any moment. The configuration
// must end whole under PCTCP.INI or its backup, nothing outside the folder
// may be written, and nothing in it that the run did not create may go.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

using th::kBanner;
using th::Stream;

const std::string &kIni = th::ExampleIni();
const std::string &kIniRewritten = th::ExampleIniRewritten();

const std::string kReleased = "IP Address released from Svc@Sales@Acme.\n\n";

using th::Error;

// A whole run against a zelsim, with the example PCTCP.INI in the folder.
struct Stage : th::Stage {
    std::string pctcp = "PCTCP.INI"; // relative to the folder

    Stage() { dir.Write("PCTCP.INI", kIni); }

    th::RunResult Run(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
    {
        return th::Stage::Run(dir.File(pctcp), extra, args);
    }

    // The names in the folder, the client file left out.
    std::set<std::string> Names() const
    {
        std::set<std::string> names = th::Names(dir.path);
        names.erase("client.ini");
        return names;
    }

    bool IsLink(const std::string &name) const
    {
        struct stat st{};
        return lstat(dir.File(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    std::string Link(const std::string &name) const
    {
        char target[4096] = {};
        ssize_t n = readlink(dir.File(name).c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    }
};

// Nothing that stands in the folder is taken for the new file, deleted or
// written through, whatever its name: the new file is made under a name no
// file has. The old fixed name PCTCP.$$$ is where these used to go wrong.
TEST(FileSafety, NothingInTheFolderIsTakenForTheNewFile)
{
    const struct {
        const char *name;
        std::string pctcp;                             // the configuration's name
        std::vector<std::pair<std::string, std::string>> files; // put there first
        std::vector<std::pair<std::string, std::string>> links; // name -> target
        bool folder;                                   // a folder named PCTCP.$$$
        std::vector<std::pair<std::string, std::string>> after; // name -> contents
        std::vector<std::pair<std::string, std::string>> links_after;
        std::set<std::string> names;
    } cases[] = {
        {"a link at PCTCP.$$$ to a file outside", "PCTCP.INI", {}, {{"PCTCP.$$$", "../victim"}}, false,
         {{"PCTCP.INI", kIniRewritten}, {"PCTCP.bak", kIni}},
         {{"PCTCP.$$$", "../victim"}},
         {"PCTCP.INI", "PCTCP.bak", "PCTCP.$$$"}},
        {"a file left at PCTCP.$$$", "PCTCP.INI", {{"PCTCP.$$$", "half a file"}}, {}, false,
         {{"PCTCP.INI", kIniRewritten}, {"PCTCP.bak", kIni}, {"PCTCP.$$$", "half a file"}},
         {},
         {"PCTCP.INI", "PCTCP.bak", "PCTCP.$$$"}},
        {"a folder at PCTCP.$$$", "PCTCP.INI", {}, {}, true,
         {{"PCTCP.INI", kIniRewritten}, {"PCTCP.bak", kIni}},
         {},
         {"PCTCP.INI", "PCTCP.bak", "PCTCP.$$$"}},
        // The configuration is a link to PCTCP.$$$: that file is the only copy.
        {"the configuration a link to PCTCP.$$$", "PCTCP.INI", {{"PCTCP.$$$", kIni}},
         {{"PCTCP.INI", "PCTCP.$$$"}}, false,
         {{"PCTCP.INI", kIniRewritten}, {"PCTCP.bak", kIni}, {"PCTCP.$$$", kIni}},
         {{"PCTCP.bak", "PCTCP.$$$"}},
         {"PCTCP.INI", "PCTCP.bak", "PCTCP.$$$"}},
        {"NET.$$$ beside NET.CFG", "NET.CFG", {{"NET.CFG", kIni}, {"NET.$$$", "not ours"}}, {}, false,
         {{"NET.CFG", kIniRewritten}, {"NET.bak", kIni}, {"NET.$$$", "not ours"}, {"PCTCP.INI", kIni}},
         {},
         {"NET.CFG", "NET.bak", "NET.$$$", "PCTCP.INI"}},
        // No name of the new file can be the configuration's own.
        {"a configuration named x.$$$", "x.$$$", {{"x.$$$", kIni}}, {}, false,
         {{"x.$$$", kIniRewritten}, {"x.bak", kIni}, {"PCTCP.INI", kIni}},
         {},
         {"x.$$$", "x.bak", "PCTCP.INI"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::TempDir outside;
        outside.Write("victim", "a file outside the folder");
        Stage st;
        // The folder is a sub-folder, so that ../victim lies outside it.
        th::TempDir &d = st.dir;
        for (const auto &[name, text] : c.files)
            d.Write(name, text);
        if (c.folder) {
            ASSERT_EQ(mkdir(d.File("PCTCP.$$$").c_str(), 0755), 0);
        }
        for (const auto &[name, target] : c.links) {
            unlink(d.File(name).c_str());
            std::string to = target == "../victim" ? outside.File("victim") : target;
            ASSERT_EQ(symlink(to.c_str(), d.File(name).c_str()), 0);
        }
        st.pctcp = c.pctcp;
        auto r = st.Run({"/S:Svc", "/P:FTP22E"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + kReleased);
        EXPECT_EQ(outside.Read("victim"), "a file outside the folder");
        for (const auto &[name, text] : c.after) {
            EXPECT_EQ(d.Read(name), text) << name;
        }
        EXPECT_FALSE(st.IsLink(c.pctcp)) << "the new file is a file of its own";
        for (const auto &[name, target] : c.links_after) {
            std::string to = target == "../victim" ? outside.File("victim") : target;
            EXPECT_EQ(st.Link(name), to) << name;
        }
        if (c.folder) {
            struct stat s{};
            EXPECT_TRUE(stat(d.File("PCTCP.$$$").c_str(), &s) == 0 && S_ISDIR(s.st_mode));
        }
        EXPECT_EQ(st.Names(), c.names);
        EXPECT_EQ(st.Releases(), 1u);
    }
}

// The attack on the old fixed name: a link planted at PCTCP.$$$ over and
// over while runs rewrite the file beside it. The file it names must never
// be written, and the configuration must never become a link.
TEST(FileSafety, LinkPlantedDuringTheRun)
{
    th::TempDir outside;
    outside.Write("victim", "a file outside the folder");
    Stage st;
    std::atomic<bool> stop{false};
    const std::string planted = st.dir.File("PCTCP.$$$");
    const std::string victim = outside.File("victim");
    std::thread attacker([&] {
        for (long i = 0; i < 50000000 && !stop; i++) {
            if (symlink(victim.c_str(), planted.c_str()) != 0 && errno == EEXIST)
                std::this_thread::yield();
        }
    });
    for (int run = 0; run < 10; run++) {
        SCOPED_TRACE(run);
        auto r = st.Run({"/S:Svc", "/P:FTP22E"});
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(st.IsLink("PCTCP.INI"));
        // Each run rewrites the last one's result, which is its own fixed point.
        EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIniRewritten);
    }
    stop = true;
    attacker.join();
    EXPECT_EQ(outside.Read("victim"), "a file outside the folder");
    EXPECT_EQ(st.Names(), (std::set<std::string>{"PCTCP.INI", "PCTCP.bak", "PCTCP.$$$"}));
}

// The new configuration is no more open to others than the old one: it gets
// its mode (whatever the umask) and, where the run may give them, its owner
// and group. The backup is the old file itself and keeps them too.
TEST(FileSafety, NewFileKeepsModeAndOwner)
{
    const bool root = geteuid() == 0;
    const uid_t uid = root ? 1234 : geteuid();
    const gid_t gid = root ? 1234 : getegid();
    for (mode_t mode : {0600, 0640, 0666, 0400}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        Stage st;
        ASSERT_EQ(chmod(st.dir.File("PCTCP.INI").c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(chown(st.dir.File("PCTCP.INI").c_str(), uid, gid), 0);
        }
        auto r = st.Run({"/S:Svc", "/P:FTP21I"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIniRewritten);
        for (const char *name : {"PCTCP.INI", "PCTCP.bak"}) {
            struct stat s{};
            ASSERT_EQ(stat(st.dir.File(name).c_str(), &s), 0);
            EXPECT_EQ(s.st_mode & 07777, mode) << name;
            EXPECT_EQ(s.st_uid, uid) << name;
            EXPECT_EQ(s.st_gid, gid) << name;
        }
    }
}

// The new file's owner or mode cannot be given. A run that may not give the
// file away (fchown says EPERM, as it does to anyone but root) keeps it as
// its own, with the old mode; any other failure ends the run before the
// new file is written, and the file it made goes.
TEST(FileSafety, OwnerOrModeThatCannotBeGiven)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give the configuration another owner";
    const std::string kNoOutput = "Could not open PCTCP.INI for output.";
    const struct {
        const char *name;
        std::string knob;
        mode_t mode;
        int status;
        std::string report; // after the success line
    } cases[] = {
        {"fchown says EPERM", "TAVOL_SHIM_FAIL_FCHOWN=" + std::to_string(EPERM), 0600, 0, ""},
        {"fchown fails otherwise", "TAVOL_SHIM_FAIL_FCHOWN=" + std::to_string(EIO), 0600, 6, Error(EIO, kNoOutput)},
        {"fchmod fails", "TAVOL_SHIM_FAIL_FCHMOD=" + std::to_string(EIO), 0640, 6, Error(EIO, kNoOutput)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        ASSERT_EQ(chmod(st.dir.File("PCTCP.INI").c_str(), c.mode), 0);
        ASSERT_EQ(chown(st.dir.File("PCTCP.INI").c_str(), 1234, 1234), 0);
        st.opt.preload = FAULT_SHIM;
        auto r = st.Run({"/S:Svc", "/P:FTP22E"}, {c.knob});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + kReleased + c.report);
        struct stat s{};
        ASSERT_EQ(stat(st.dir.File("PCTCP.bak").c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 07777, c.mode);
        EXPECT_EQ(s.st_uid, 1234u);
        EXPECT_EQ(s.st_gid, 1234u);
        EXPECT_EQ(st.dir.Read("PCTCP.bak"), kIni);
        if (c.status == 0) {
            EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIniRewritten);
            ASSERT_EQ(stat(st.dir.File("PCTCP.INI").c_str(), &s), 0);
            EXPECT_EQ(s.st_mode & 07777, c.mode);
            EXPECT_EQ(s.st_uid, geteuid());
            EXPECT_EQ(s.st_gid, getegid());
            EXPECT_EQ(st.Names(), (std::set<std::string>{"PCTCP.INI", "PCTCP.bak"}));
            EXPECT_EQ(st.Releases(), 1u);
        } else {
            EXPECT_EQ(st.Names(), (std::set<std::string>{"PCTCP.bak"}));
            EXPECT_EQ(st.Releases(), 2u);
        }
    }
}

// The clock and the process id the fresh names are drawn from, fixed by the
// fault shim, so that every run draws the same names in the same order.
const std::vector<std::string> kFixedDraw = {"TAVOL_SHIM_REALTIME=1700000000.123456789", "TAVOL_SHIM_PID=4242"};

// The names of the new file that a run with the fixed draw tries, in order,
// in a folder where the first ones are taken: learnt from runs in a folder
// of their own, where each name a run took is planted for the next run.
std::vector<std::string> DrawnNames(size_t count)
{
    th::TempDir logdir;
    Stage learn;
    learn.opt.preload = FAULT_SHIM;
    std::vector<std::string> env = kFixedDraw;
    env.push_back("TAVOL_SHIM_CREATE_LOG=" + logdir.File("creates"));
    std::vector<std::string> names;
    for (size_t run = 0; run < count && names.size() < count; run++) {
        unlink(logdir.File("creates").c_str());
        EXPECT_EQ(learn.Run({"/S:Svc", "/P:FTP22E"}, env).status, 0);
        for (const std::string &path : th::Lines(logdir.Read("creates"))) {
            const std::string name = path.substr(path.find_last_of('/') + 1);
            if (name.rfind("PCTCP.INI.", 0) == 0 && std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
                learn.dir.Write(name, "taken");
            }
        }
    }
    return names;
}

// Whatever stands at a name the draw gives is passed over: it is not
// opened, written or truncated, and the run goes on under the next name.
TEST(FileSafety, DrawnNameTakenAlready)
{
    const std::vector<std::string> drawn = DrawnNames(4);
    // Only a run that passes over a taken name draws the next one.
    ASSERT_EQ(drawn.size(), 4u) << "names drawn when the earlier ones were taken: " << testing::PrintToString(drawn);
    enum Kind { File, Link, Folder };
    const struct {
        const char *name;
        Kind kind;
        size_t taken; // the first names the kind stands at
    } cases[] = {
        {"a file at the first name", File, 1},
        {"a link to a file outside at the first name", Link, 1},
        {"a folder at the first name", Folder, 1},
        {"files at the first three names", File, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::TempDir outside, logdir;
        outside.Write("victim", "a file outside the folder");
        Stage st;
        std::set<std::string> names = {"PCTCP.INI", "PCTCP.bak"};
        for (size_t i = 0; i < c.taken; i++) {
            const std::string at = st.dir.File(drawn[i]);
            if (c.kind == File)
                st.dir.Write(drawn[i], "not ours");
            else if (c.kind == Link)
                ASSERT_EQ(symlink(outside.File("victim").c_str(), at.c_str()), 0);
            else
                ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
            names.insert(drawn[i]);
        }
        st.opt.preload = FAULT_SHIM;
        std::vector<std::string> env = kFixedDraw;
        env.push_back("TAVOL_SHIM_CREATE_LOG=" + logdir.File("creates"));
        auto r = st.Run({"/S:Svc", "/P:FTP22E"}, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + kReleased);
        EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIniRewritten);
        EXPECT_FALSE(st.IsLink("PCTCP.INI"));
        EXPECT_EQ(st.dir.Read("PCTCP.bak"), kIni);
        EXPECT_EQ(outside.Read("victim"), "a file outside the folder");
        for (size_t i = 0; i < c.taken; i++) {
            struct stat s{};
            ASSERT_EQ(lstat(st.dir.File(drawn[i]).c_str(), &s), 0) << drawn[i];
            if (c.kind == File) {
                EXPECT_EQ(st.dir.Read(drawn[i]), "not ours") << drawn[i];
            } else if (c.kind == Link) {
                EXPECT_EQ(st.Link(drawn[i]), outside.File("victim")) << drawn[i];
            } else {
                EXPECT_TRUE(S_ISDIR(s.st_mode)) << drawn[i];
            }
        }
        EXPECT_EQ(st.Names(), names);
        // Each taken name was tried and passed over; the next one was made.
        std::vector<std::string> tried;
        for (const std::string &path : th::Lines(logdir.Read("creates"))) {
            const std::string name = path.substr(path.find_last_of('/') + 1);
            if (name.rfind("PCTCP.INI.", 0) == 0)
                tried.push_back(name);
        }
        EXPECT_EQ(tried, std::vector<std::string>(drawn.begin(), drawn.begin() + c.taken + 1));
        EXPECT_EQ(st.Releases(), 1u);
    }
}

// What the fault shim saw: one "fsync PATH" or "rename FROM TO" a line.
std::vector<std::string> ShimLog(const th::TempDir &d)
{
    return th::Lines(d.Read("shim.log"));
}

// The new file is on the disk before it takes the configuration's name, and
// the folder is flushed after each rename: at no moment can a crash leave
// the configuration anywhere but whole under one of the two names.
TEST(FileSafety, FlushedBeforeTheRenameAndTheFolderAfter)
{
    th::TempDir logdir;
    Stage st;
    st.opt.preload = FAULT_SHIM;
    auto r = st.Run({"/S:Svc", "/P:FTP22E"}, {"TAVOL_SHIM_LOG=" + logdir.File("shim.log")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIniRewritten);
    const std::string d = st.dir.path;
    auto log = ShimLog(logdir);
    ASSERT_EQ(log.size(), 5u) << testing::PrintToString(log);
    EXPECT_EQ(log[0], "rename " + d + "/PCTCP.INI " + d + "/PCTCP.bak");
    EXPECT_EQ(log[1], "fsync " + d);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log[2], m, std::regex("fsync (" + d + "/PCTCP\\.INI\\.[A-Za-z0-9]{6})")))
        << log[2];
    EXPECT_EQ(log[3], "rename " + m[1].str() + " " + d + "/PCTCP.INI");
    EXPECT_EQ(log[4], "fsync " + d);
    EXPECT_EQ(st.Names(), (std::set<std::string>{"PCTCP.INI", "PCTCP.bak"}));
}

// A flush that fails is a write that fails: exit 13, the backup whole, and
// the service asked once more. Only the file the run made is removed.
TEST(FileSafety, FailedFlush)
{
    const struct {
        const char *name;
        int nth; // which fsync fails
        const char *ini; // what PCTCP.INI holds afterwards, null: nothing
    } cases[] = {
        {"the folder after the configuration took the backup name", 1, nullptr},
        {"the new file", 2, nullptr},
        // The new file is whole and in place; only its name may not be on disk.
        {"the folder after the new file took its name", 3, "rewritten"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        st.opt.preload = FAULT_SHIM;
        auto r = st.Run({"/S:Svc", "/P:FTP22E"}, {"TAVOL_SHIM_FAIL_FSYNC=" + std::to_string(c.nth)});
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(r.out, kBanner + kReleased + Error(EIO, "Could not write the new PCTCP.INI file."));
        EXPECT_EQ(st.dir.Read("PCTCP.bak"), kIni);
        if (c.ini == nullptr) {
            EXPECT_FALSE(st.dir.Exists("PCTCP.INI"));
            EXPECT_EQ(st.Names(), (std::set<std::string>{"PCTCP.bak"}));
        } else {
            EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIniRewritten);
            EXPECT_EQ(st.Names(), (std::set<std::string>{"PCTCP.INI", "PCTCP.bak"}));
        }
        EXPECT_EQ(st.Releases(), 2u);
    }
}

// With standard streams closed, no file of the run may take their place:
// the console text must not land in the new configuration.
TEST(FileSafety, ClosedStandardStreams)
{
    const struct {
        const char *name;
        Stream in, out, err;
        std::string want_out;
    } cases[] = {
        {"input and output closed", Stream::Closed, Stream::Closed, Stream::Usual, ""},
        {"all three closed", Stream::Closed, Stream::Closed, Stream::Closed, ""},
        {"input and error closed", Stream::Closed, Stream::Usual, Stream::Closed,
         kBanner + "\nContacting Svc@Sales@Acme to release IP." + kReleased},
    };
    // Sections enough for a trace longer than any console buffer, so that
    // the trace is written out while the new file is open.
    std::string extra, extra_trace;
    for (int i = 0; i < 300; i++) {
        extra += "[other " + std::to_string(i) + "]\r\nkey = value\r\n";
        extra_trace += "Reading section: other " + std::to_string(i) + "\n";
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        st.dir.Write("PCTCP.INI", kIni + extra);
        st.opt.streams[0] = c.in;
        st.opt.streams[1] = c.out;
        st.opt.streams[2] = c.err;
        auto r = st.Run({"/S:Svc", "/P:FTP22E", "/D"});
        EXPECT_EQ(r.status, 0);
        std::string trace = "Deconfiguring use with FTP22E (5).\n\nUpdating file " + st.dir.File("PCTCP.INI") +
                            "Reading section: pctcp general\nReading section: pctcp kernel\n"
                            "Reading section: pctcp addresses\nReading section: pctcp ifcust 0\n"
                            "Reading section: pctcp lpr\nReading section: pctcp ibanyan\n" + extra_trace;
        EXPECT_EQ(r.out, c.want_out.empty() ? "" : c.want_out + trace);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIniRewritten + extra);
        EXPECT_EQ(st.dir.Read("PCTCP.bak"), kIni + extra);
        EXPECT_EQ(st.Releases(), 1u);
    }
}

// Nobody reads standard output or error (a pipe closed at its far end, as
// after "| head"): the run still does all its work and ends as it would.
TEST(FileSafety, NobodyReadsTheConsole)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        int fail_at; // a stack command that fails, 0: none
        int status;
        size_t commands, releases;
        bool rewritten;
    } cases[] = {
        {"every 2.0x command runs", {"/P:FTP20I", "/D"}, 0, 0, 4, 1, false},
        {"a failing command still ends in its exit", {"/P:FTP20E"}, 2, 12, 2, 2, false},
        {"the rewrite is done", {"/P:FTP22E", "/D"}, 0, 0, 0, 1, true},
        {"the second release of an error exit is sent", {"/P:CHAM30"}, 0, 12, 0, 2, false},
        {"a bad argument", {"/X"}, 0, 1, 0, 0, false},
    };
    for (Stream err : {Stream::Usual, Stream::Broken}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (err == Stream::Broken ? ", error too" : ""));
            Stage st;
            st.opt.streams[1] = Stream::Broken;
            st.opt.streams[2] = err;
            if (c.fail_at > 0)
                st.stubs.FailAt(c.fail_at, 1);
            std::vector<std::string> args = {"/S:Svc"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto r = st.Run(args);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(st.stubs.Calls().size(), c.commands);
            EXPECT_EQ(st.dir.Read("PCTCP.INI"), c.rewritten ? kIniRewritten : kIni);
            EXPECT_EQ(st.dir.Read("PCTCP.bak"), c.rewritten ? kIni : "");
            EXPECT_EQ(st.Releases(), c.releases);
            if (err == Stream::Usual && c.status != 1) {
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

// The stack commands start with the default signal actions: the signals
// the run ignores for itself are not ignored in the shell or its children.
TEST(FileSafety, CommandsStartWithDefaultSignals)
{
    Stage st;
    st.opt.streams[1] = Stream::Broken;
    auto r = st.Run({"/S:Svc", "/P:FTP20I"});
    EXPECT_EQ(r.status, 0);
    auto masks = st.stubs.IgnoredSignals();
    ASSERT_EQ(masks.size(), 4u);
    for (unsigned long long mask : masks) {
        EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << std::hex << mask;
        EXPECT_EQ(mask & (1ull << (SIGXFSZ - 1)), 0u) << std::hex << mask;
    }
}

// Nor with the signals blocked that the run was started with blocked. dash
// empties its mask when it starts and would hide a mask handed on: /bin/sh
// is bash here, which keeps it, bound over /bin/sh in a mount namespace of
// the run's own.
TEST(FileSafety, CommandsStartWithNoSignalBlocked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: no mount namespace can be made for a run";
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no /bin/bash: no shell that keeps the signal mask";
    Stage st;
    st.opt.before_exec = [] {
        auto fail = [](const char *what) {
            std::fprintf(stderr, "no namespace: %s: %s\n", what, std::strerror(errno));
            _exit(124);
        };
        if (const char *what = th::PrivateMounts())
            fail(what);
        if (mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr) == -1)
            fail("mount --bind /bin/bash /bin/sh");
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        sigprocmask(SIG_BLOCK, &held, nullptr);
    };
    auto r = st.Run({"/S:Svc", "/P:FTP20I"});
    if (r.status == 124 && r.err.rfind("no namespace: ", 0) == 0)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBanner + kReleased);
    EXPECT_EQ(st.stubs.BlockedSignals(), std::vector<unsigned long long>(4, 0));
}

// With standard error closed, nothing the run opens takes its place: the
// stack commands start with descriptor 2 open on the null device.
TEST(FileSafety, CommandsStartWithStandardErrorOpen)
{
    Stage st;
    st.opt.streams[2] = Stream::Closed;
    auto r = st.Run({"/S:Svc", "/P:FTP20I"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + kReleased);
    EXPECT_EQ(st.stubs.Calls().size(), 4u);
    EXPECT_EQ(st.stubs.StandardErrors(), std::vector<std::string>(4, "/dev/null"));
}

} // namespace
