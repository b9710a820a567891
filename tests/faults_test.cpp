// Whole runs of tavol with one fault injected each: files that cannot be
// written, removed or opened, services that refuse, stay silent or answer
// with junk or with replies of the wrong size. Each run must end with its own
// status and report, and the previous configuration must be whole under
// PCTCP.INI or its backup.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using th::kBanner;

const std::string &kIni = th::ExampleIni();
const std::string &kIniRewritten = th::ExampleIniRewritten();

std::string Released(const std::string &service)
{
    return "IP Address released from " + service + ".\n\n";
}

using th::Error;

// Byte for byte, without printing a file of 300 kB when it fails.
testing::AssertionResult Same(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << got.size() << " bytes, not the " << want.size()
                                       << " expected, or other bytes";
}

const char kReleaseFailed[] = "Could not release IP address. See your admin.";
const char kNoService[] = "Cannot find a Halvex Service close by.";

// The stage of a whole run with the example PCTCP.INI in place. A run may
// name another PCTCP (empty: the variable is not set), bound its time,
// lower one resource limit of tavol, or have the fault shim preloaded.
struct Stage : th::Rig {
    Stage() { dir.Write("PCTCP.INI", kIni); }

    std::string pctcp = "PCTCP.INI"; // relative to the folder
    int resource = -1;
    unsigned long limit = 0;
    int timeout_ms = 20000;
    bool killed_by_limit = false; // tavol starts with SIGXFSZ at its default action
    std::vector<std::string> shim; // the fault shim's settings; none: not preloaded

    th::RunResult Run(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
    {
        dir.Write("client.ini", client.Text());
        std::vector<std::string> argv = {TAVOL_BIN};
        if (killed_by_limit)
            argv.insert(argv.begin(), {"/usr/bin/env", "--default-signal=XFSZ"});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = extra;
        env.insert(env.end(), shim.begin(), shim.end());
        if (!pctcp.empty())
            env.push_back("PCTCP=" + dir.File(pctcp));
        env = th::Env(dir.File("client.ini"), stubs.Path(), env);
        th::RunOptions opt;
        opt.timeout_ms = timeout_ms;
        opt.resource = resource;
        opt.limit = limit;
        if (!shim.empty())
            opt.preload = FAULT_SHIM;
        return th::RunWith(argv, env, dir.path, opt);
    }

    // The debug trace of a rewrite of the example PCTCP.INI.
    std::string Updating() const
    {
        return "\nUpdating file " + dir.File("PCTCP.INI") +
               "Reading section: pctcp general\nReading section: pctcp kernel\n"
               "Reading section: pctcp addresses\nReading section: pctcp ifcust 0\n"
               "Reading section: pctcp lpr\nReading section: pctcp ibanyan\n";
    }

    std::string Link(const std::string &name) const
    {
        char target[256] = {};
        ssize_t n = readlink(dir.File(name).c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    }
};

// The new file is cut off by the file-size limit, at the last flush or in
// the middle, whether the run starts with SIGXFSZ ignored or at its default
// action (which would kill it). No part of a file stands under the
// configuration's name, the backup keeps every byte, and the next run leaves
// that backup alone.
TEST(Faults, FileSizeLimitWhileWriting)
{
    std::string big;
    while (big.size() < 300000)
        big += "; a comment line that is copied as it is\r\n";
    const struct {
        std::string ini;
        unsigned long limit; // reached at the last flush, or in the middle
        bool killed;
    } cases[] = {{kIni, 64, false}, {big, 100000, false}, {big, 100000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << (c.killed ? " killed" : ""));
        th::Zelsim zs;
        Stage st;
        st.dir.Write("PCTCP.INI", c.ini);
        st.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
        st.resource = RLIMIT_FSIZE;
        st.limit = c.limit;
        st.killed_by_limit = c.killed;
        auto r = st.Run({"/S:Svc", "/P:FTP22I"});
        // The run ignores the signal for itself: the write fails instead.
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(r.out, kBanner + Released("Svc@Sales@Acme") +
                             Error(EFBIG, "Could not write the new PCTCP.INI file."));
        EXPECT_FALSE(st.dir.Exists("PCTCP.INI"));
        EXPECT_TRUE(Same(st.dir.Read("PCTCP.bak"), c.ini));

        st.resource = -1;
        st.killed_by_limit = false;
        r = st.Run({"/S:Svc", "/P:FTP22I"});
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.out, kBanner + Released("Svc@Sales@Acme") +
                             Error(ENOENT, "Cannot rename the PCTCP.INI file."));
        EXPECT_TRUE(Same(st.dir.Read("PCTCP.bak"), c.ini));
        // Each run: the release, and the one AdiosR sends.
        EXPECT_EQ(zs.Calls(11).size(), 4u);
        // Nothing but the backup is left: the partial file was the run's own.
        size_t entries = 0;
        for (const auto &e : std::filesystem::directory_iterator(st.dir.path))
            entries += e.path().filename() != "client.ini";
        EXPECT_EQ(entries, 1u);
    }
}

// File names that cannot be used the way the rewrite needs them. Root is not
// stopped by permission bits, so each case builds its obstacle otherwise.
TEST(Faults, ConfigurationFilesThatCannotBeUsed)
{
    const struct {
        const char *name;
        std::function<void(Stage &)> setup;
        int status, code;
        const char *message;
        std::vector<std::string> whole; // each holds the previous configuration afterwards
        const char *absent;             // must not exist afterwards
        const char *backup_link;        // what PCTCP.bak links to afterwards
        size_t releases = 2;            // the release, and the one AdiosR sends; 0: refused before it
    } cases[] = {
        {"no configuration, no variable",
         [](Stage &st) {
             st.pctcp = "";
             unlink(st.dir.File("PCTCP.INI").c_str());
         },
         10, ENOENT, "Cannot rename the PCTCP.INI file.", {}, "PCTCP.BAK", nullptr},
        {"folder that is a file",
         [](Stage &st) {
             st.dir.Write("file", kIni);
             st.pctcp = "file/PCTCP.INI";
         },
         10, ENOTDIR, "Cannot rename the PCTCP.INI file.", {"file"}, nullptr, nullptr, 0},
        {"folder that does not exist", [](Stage &st) { st.pctcp = "gone/PCTCP.INI"; }, 10, ENOENT,
         "Cannot rename the PCTCP.INI file.", {"PCTCP.INI"}, "gone", nullptr},
        {"backup name taken by a folder",
         [](Stage &st) {
             ASSERT_EQ(mkdir(st.dir.File("PCTCP.bak").c_str(), 0755), 0);
             st.dir.Write("PCTCP.bak/keep", kIni);
         },
         9, EISDIR, "Cannot remove the PCTCP.BAK file.", {"PCTCP.INI", "PCTCP.bak/keep"}, nullptr,
         nullptr, 0},
        // The configuration is a link through the old backup, itself a link
        // to a folder: once renamed to the backup's name it leads to itself.
        {"backup that cannot be opened",
         [](Stage &st) {
             ASSERT_EQ(mkdir(st.dir.File("conf").c_str(), 0755), 0);
             st.dir.Write("conf/real", kIni);
             unlink(st.dir.File("PCTCP.INI").c_str());
             ASSERT_EQ(symlink("conf", st.dir.File("PCTCP.bak").c_str()), 0);
             ASSERT_EQ(symlink("PCTCP.bak/real", st.dir.File("PCTCP.INI").c_str()), 0);
         },
         7, ELOOP, "Could not open the PCPTP.INI file.", {"conf/real"}, "PCTCP.INI", "PCTCP.bak/real"},
        // The backup is there, but looking at it fails (the shim fails
        // every stat of it): it is never read.
        {"backup that cannot be looked at",
         [](Stage &st) { st.shim = {"TAVOL_SHIM_FAIL_STAT=" + std::to_string(EIO) + ":PCTCP.bak"}; },
         7, EIO, "Could not open the PCPTP.INI file.", {"PCTCP.bak"}, "PCTCP.INI", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Zelsim zs;
        Stage st;
        st.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
        c.setup(st);
        auto r = st.Run({"/S:Svc", "/P:FTP21I"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + (c.releases != 0 ? Released("Svc@Sales@Acme") : "") + Error(c.code, c.message));
        for (const auto &name : c.whole) {
            EXPECT_EQ(st.dir.Read(name), kIni) << name;
        }
        if (c.absent != nullptr) {
            EXPECT_FALSE(st.dir.Exists(c.absent));
        }
        if (c.backup_link != nullptr) {
            EXPECT_EQ(st.Link("PCTCP.bak"), c.backup_link);
        }
        EXPECT_EQ(zs.Calls(11).size(), c.releases);
    }
}

// The folder, the configuration or the new file cannot be opened (the fault
// shim fails that one open, as running out of descriptors would): the first
// two are refusals before the release, with nothing changed; after the
// rename the configuration is whole under the backup name and nothing stands
// under its own.
TEST(Faults, OpenFailures)
{
    const std::string emfile = std::to_string(EMFILE);
    const struct {
        const char *name;
        std::string knob;
        int status;
        const char *message;
        bool released;
    } cases[] = {
        {"the folder", emfile + ":read:.", 10, "Cannot rename the PCTCP.INI file.", false},
        {"the configuration", emfile + ":read:PCTCP.INI", 7, "Could not open the PCPTP.INI file.", false},
        {"the new file", emfile + ":create:PCTCP.INI.*", 6, "Could not open PCTCP.INI for output.", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Zelsim zs;
        Stage st;
        st.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
        st.shim = {"TAVOL_SHIM_FAIL_OPEN=" + c.knob};
        auto r = st.Run({"/S:Svc", "/P:FTP21I"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + (c.released ? Released("Svc@Sales@Acme") : "") + Error(EMFILE, c.message));
        EXPECT_EQ(st.dir.Read(c.released ? "PCTCP.bak" : "PCTCP.INI"), kIni);
        EXPECT_FALSE(st.dir.Exists(c.released ? "PCTCP.INI" : "PCTCP.bak"));
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(st.dir.path))
            names.push_back(e.path().filename());
        EXPECT_EQ(names.size(), 2u) << testing::PrintToString(names); // and client.ini
        EXPECT_EQ(zs.Calls(11).size(), c.released ? 2u : 0u);
    }
}

// A service whose port is closed refuses at once; the fall-back rules then
// apply as for any failed release.
TEST(Faults, ClosedPort)
{
    th::Zelsim live({"--name", "Near@Sales@Acme"});
    th::Zelsim gone;
    gone.Stop();
    const struct {
        const char *name;
        std::vector<std::string> args, env;
        bool named, near;
        int status;
        std::string out;
        bool rewritten;
    } cases[] = {
        // The default-protocol call is refused too: FTP21E is assumed.
        {"search finds another", {"/S:Gone"}, {}, true, true, 0, Released("Near@Sales@Acme"), true},
        {"no fall-back", {"/S:Gone"}, {"ZEL=/N /P:FTP22E"}, true, true, 1,
         Error(906, kReleaseFailed), false},
        {"search reaches only the closed port", {"/P:FTP22E"}, {}, false, false, 8,
         Error(163, kNoService), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        st.client.directory = {{"Gone@Sales@Acme", gone.Endpoint()}};
        st.client.neighbourhood = {{"368 0", gone.Endpoint()}};
        if (c.near)
            st.client.neighbourhood.push_back({"368 1", live.Endpoint()});
        auto r = st.Run(c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + c.out);
        EXPECT_EQ(st.dir.Read("PCTCP.INI"), c.rewritten ? kIniRewritten : kIni);
        EXPECT_EQ(st.dir.Read("PCTCP.bak"), c.rewritten ? kIni : "");
    }
    EXPECT_EQ(live.Calls(11).size(), 1u);
}

// A service that never answers a call: every wait is bounded, so the run
// ends well inside five seconds (docs/faults.md works out the bound).
TEST(Faults, SilentServiceEndsInTime)
{
    th::Zelsim silent({"--silent"});                       // answers searches only
    th::Zelsim deaf({"--silent", "--no-search"});          // answers nothing
    const struct {
        const char *name;
        std::vector<std::string> args, env;
        const th::Zelsim *near;
        int status;
        std::string out;
    } cases[] = {
        // Default protocol, release, then sixteen radii without an answer.
        {"named, search unanswered", {"/S:Svc"}, {}, &deaf, 8, Error(163, kNoService)},
        // Default protocol, release, and the release of AdiosR.
        {"named, no fall-back", {"/S:Svc"}, {"ZEL=/N"}, &deaf, 1, Error(905, kReleaseFailed)},
        // Status, default protocol, release, and the release of AdiosR.
        {"found by the search", {}, {}, &silent, 1, Error(905, kReleaseFailed)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage st;
        st.timeout_ms = 5000;
        st.client.directory = {{"Svc@Sales@Acme", silent.Endpoint()}};
        st.client.neighbourhood = {{"368 0", c.near->Endpoint()}};
        auto r = st.Run(c.args, c.env);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + c.out);
        EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIni);
        EXPECT_FALSE(st.dir.Exists("PCTCP.bak"));
    }
}

// Messages of other types before every reply are skipped.
TEST(Faults, JunkBeforeEachReply)
{
    th::Zelsim zs({"--junk", "0,4,7", "--protocol", "FTP21E"});
    Stage st;
    st.client.neighbourhood = {{"368 0", zs.Endpoint()}};
    auto r = st.Run({"/D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "\nLooking for a Halvex Service 15 hops away."
                               "\nUsing ZEL Service@Sales@Acme on Server SERVER1\n"
                               "Default protocol found is 'FTP21E'.\n"
                               "\nContacting ZEL Service@Sales@Acme to release IP." +
                         Released("ZEL Service@Sales@Acme") +
                         "Deconfiguring use with FTP21E (3).\n" + st.Updating());
    EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIniRewritten);
    EXPECT_EQ(st.dir.Read("PCTCP.bak"), kIni);
}

// A string in the wire form: count, characters, pad.
std::string WireString(const std::string &s)
{
    std::vector<uint8_t> b = {static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
    std::copy(s.begin(), s.end(), std::back_inserter(b));
    if (s.size() % 2 != 0)
        b.push_back(0);
    return th::Hex(b);
}

// A type-2 reply of exactly size bytes: the fields, then zeros.
std::string Reply(const std::string &fields, size_t size)
{
    std::string hex = "00020000" + fields;
    hex.resize(2 * size, '0');
    return hex;
}

std::string StatusFields(const std::string &name)
{
    return WireString(name) + "0170" + WireString("SRV") + "0003" "000004d2" "00015180" "0001";
}

// Replies cut short give status 909 and change nothing they were to fill;
// replies of 60000 bytes are read no further than their fields.
TEST(Faults, RepliesOfTheWrongSize)
{
    const std::string longName(300, 'N');
    const std::string longProtocol(1000, 'F');
    const std::string name63 = longName.substr(0, 63);
    const struct {
        const char *name;
        std::string reply; // PROC:HEX
        std::vector<std::string> args, env;
        int status;
        std::string out; // after the banner, before the trace of the rewrite
        bool rewritten;
    } cases[] = {
        // The release reads nothing of its reply but the type.
        {"release of the bare type", "11:0002", {"/S:Svc"}, {"ZEL=/N /P:FTP22E"}, 0,
         Released("Svc@Sales@Acme"), true},
        {"failure without its code", "11:0001000000", {"/S:Svc"}, {"ZEL=/N /P:FTP22E"}, 1,
         Error(909, kReleaseFailed), false},
        {"status cut in its record", "253:00020000" + WireString("Cut") + "0170", {"/P:FTP22E", "/D"},
         {}, 0,
         "\nLooking for a Halvex Service 15 hops away."
         "\nCannot get service name. Err=909\n"
         "\nContacting  to release IP." +
             Released("") + "Deconfiguring use with FTP22E (5).\n",
         true},
        {"default protocol cut in its string", "34:00020000" "0005" "4600", {"/S:Svc", "/D"}, {}, 0,
         "No default protocol found, assuming FTP 2.1 or greater (Ethernet)\n"
         "\nContacting Svc@Sales@Acme to release IP." +
             Released("Svc@Sales@Acme") + "Deconfiguring use with FTP21E (3).\n",
         true},
        {"release of 60000 bytes", "11:" + Reply("", 60000), {"/S:Svc", "/P:FTP22E"}, {}, 0,
         Released("Svc@Sales@Acme"), true},
        {"status of 60000 bytes", "253:" + Reply(StatusFields(longName), 60000), {"/P:FTP22E", "/D"},
         {}, 0,
         "\nLooking for a Halvex Service 15 hops away."
         "\nUsing " + name63 + " on Server SRV\n"
         "\nContacting " + name63 + " to release IP." +
             Released(name63) + "Deconfiguring use with FTP22E (5).\n",
         true},
        // Cut to 31 characters, and then to 19: no stack type has that name.
        {"default protocol of 60000 bytes", "34:" + Reply(WireString(longProtocol), 60000),
         {"/S:Svc", "/D"}, {}, 0,
         "Default protocol found is '" + longProtocol.substr(0, 31) + "'.\n"
         "\nContacting Svc@Sales@Acme to release IP." +
             Released("Svc@Sales@Acme"),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Zelsim zs({"--reply-hex", c.reply});
        Stage st;
        st.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
        st.client.neighbourhood = {{"368 0", zs.Endpoint()}};
        auto r = st.Run(c.args, c.env);
        bool debug = std::find(c.args.begin(), c.args.end(), "/D") != c.args.end();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + c.out + (c.rewritten && debug ? st.Updating() : ""));
        EXPECT_EQ(st.dir.Read("PCTCP.INI"), c.rewritten ? kIniRewritten : kIni);
        EXPECT_EQ(st.dir.Read("PCTCP.bak"), c.rewritten ? kIni : "");
    }
}

// The PC/TCP 2.0x handler leaves PCTCP.INI alone, whichever of its commands
// fails (the reports are checked with the release tests).
TEST(Faults, OldFtpLeavesPcTcpIniAlone)
{
    for (int step = 0; step <= 4; step++) { // 0: no command fails
        SCOPED_TRACE(step);
        th::Zelsim zs;
        Stage st;
        st.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
        if (step > 0)
            st.stubs.FailAt(step, 1);
        auto r = st.Run({"/S:Svc", "/P:FTP20E"});
        EXPECT_EQ(r.status, step > 0 ? 12 : 0);
        EXPECT_EQ(st.stubs.Calls().size(), step > 0 ? static_cast<size_t>(step) : 4u);
        EXPECT_EQ(st.dir.Read("PCTCP.INI"), kIni);
        EXPECT_FALSE(st.dir.Exists("PCTCP.bak"));
        EXPECT_EQ(zs.Calls(11).size(), step > 0 ? 2u : 1u);
    }
}

} // namespace
