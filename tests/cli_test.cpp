// The command line, the usage text, the banner and the error exits, as the
// user and the calling script see them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "program/common.h"
#include "program/switches.h"
#include "tests/harness.h"

namespace {

using th::kBanner;

const std::string kUsage =
    "USAGE: TAVOL [/S:Service] [/Q] [/D]\n\n"
    "   /S: Specify the StreetTalk name of the ZEL service.  If the service\n"
    "       contains spaces you must enclose the name within double quotes.\n"
    "   /P: Specify the protocol name this PC is using. Supported protocols are:\n"
    "        FTP20I  FTP's 2.0x ibanyan software.\n"
    "        FTP20E  FTP's 2.0x ebanyan software.\n"
    "        FTP21I  FTP's 2.1x ibanyan software.\n"
    "        FTP21E  FTP's 2.1x ebanyan software.\n"
    "        FTP22I  FTP's 2.2x ibanyan software.\n"
    "        FTP22E  FTP's 2.2x ebanyan software.\n"
    "        BMW     Beam And Whiteside\n"
    "   /H: Specify the Hop Count.\n"
    "   /Q   Quiet mode. No output from this software.\n"
    "   /D   Debug mode. Debug information will be displayed.\n"
    "   /?   Display usage.\n\n";

using th::Rig;

std::string Complaint(const std::string &what)
{
    return what + ".\nAborting...\n\n";
}

TEST(CommandLine, BadArgumentsAndUsage)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string out;
    } cases[] = {
        {{"/?"}, "", kBanner + kBanner + kUsage},
        {{"/?", "/Q"}, "", kBanner + kUsage},
        {{"name"}, Complaint("Not a legal parameter : name"), kBanner + kBanner + kUsage},
        // Right to left: the switch to the right of the bad one has acted.
        {{"/X", "/Q"}, Complaint("Not a legal option : X"), kBanner + kUsage},
        {{"/Q", "/X"}, Complaint("Not a legal option : X"), kBanner + kBanner + kUsage},
        // The letter is written as typed; the rightmost bad argument is reported.
        {{"/y", "/z"}, Complaint("Not a legal option : z"), kBanner + kBanner + kUsage},
        {{"/S:a", "-S:b"}, Complaint("Not a legal parameter : -S:b"), kBanner + kBanner + kUsage},
        // A lone slash has the letter with code 0.
        {{"/"}, Complaint(std::string("Not a legal option : ") + '\0'),
         kBanner + kBanner + kUsage},
    };
    for (const auto &c : cases) {
        Rig rig;
        auto r = rig.Tavol(c.args);
        std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_TRUE(rig.stubs.Calls().empty()) << shown;
    }
}

TEST(CommandLine, NobodyLoggedIn)
{
    Rig rig;
    rig.client.logged_in = false;
    auto r = rig.Tavol({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "ERROR(901): Cannot verify nonce. make sure you are logged in."
                               "Aborting...\n\n");
    EXPECT_EQ(r.err, "");

    // Quiet mode keeps the first banner and silences the report; /Quiet is /Q.
    r = rig.Tavol({"/Quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner);
}

// A missing client file is an empty one: the same standard output and
// status as a file with nobody logged in, with or without /Q and /D; the
// client says once on standard error that there is no file.
TEST(CommandLine, MissingClientFileMeansNobodyLoggedIn)
{
    Rig rig;
    rig.dir.Write("empty-client.ini", "");
    const std::string missing = rig.dir.File("no-such-client.ini");
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"/Q"}, {"/D"}, {"/Q", "/D"}}) {
        std::vector<std::string> argv = {TAVOL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no switch");
        auto r = th::Run(argv, th::Env(missing), rig.dir.path);
        auto empty = th::Run(argv, th::Env(rig.dir.File("empty-client.ini")), rig.dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.status, empty.status);
        EXPECT_EQ(r.out, empty.out);
        EXPECT_EQ(r.err, th::NoClientFile(missing));
        EXPECT_EQ(empty.err, "");
        if (args.empty()) {
            EXPECT_EQ(r.out, kBanner + "ERROR(901): Cannot verify nonce. make sure you are logged in."
                                       "Aborting...\n\n");
        }
    }
}

// The hop count reaches the search: /D shows the radius and one dot per
// radius searched without an answer.
TEST(CommandLine, HopCountValues)
{
    struct Case {
        std::string arg;
        std::string shown;
        int dots;
    } cases[] = {
        {"/H:abc", "0", 1},   {"/H:-1", "-1", 0},  {"/h=2", "2", 3},     {"/H", "0", 1},
        {"/H: 3x", "3", 4},   {"/H:", "0", 1},     {"/H:+1", "1", 2},
        {"/H:99999999999999999999", "32767", -1}, {"/H:-99999999999", "-32768", 0},
    };
    for (const auto &c : cases) {
        Rig rig;
        // Only the profile names the stack type; nothing names a service.
        rig.client.profile = {{"!SETZEL", "/P:FTP22E"}};
        auto r = rig.Tavol({c.arg, "/D"});
        EXPECT_EQ(r.status, 8) << c.arg;
        std::string head = kBanner + "ZEL Protocol FTP22E found in user's profile.\n"
                                     "\nLooking for a Halvex Service " + c.shown + " hops away.";
        ASSERT_EQ(r.out.substr(0, head.size()), head) << c.arg;
        std::string tail = "ERROR(163): Cannot find a Halvex Service close by.Aborting...\n\n";
        ASSERT_GE(r.out.size(), head.size() + tail.size()) << c.arg;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << c.arg;
        if (c.dots >= 0) {
            EXPECT_EQ(r.out.size() - head.size() - tail.size(), static_cast<size_t>(c.dots))
                << c.arg;
        }
    }
}

TEST(CommandLine, ServiceAndProtocolSwitches)
{
    th::Zelsim zs({"--name", "First@Sales@Acme"});
    Rig rig;
    rig.client.directory = {{"First@Sales@Acme", zs.Endpoint()}};
    // The profile would name another stack type and an alternate; /S and /P
    // both given mean it is not read.
    rig.client.profile = {{"!SETZEL", "Other /P:BMW /A:Other"}};

    // The leftmost of equal switches decides; the value keeps its case; a
    // stack type that is not in the table deconfigures nothing.
    auto r = rig.Tavol({"/s:First", "/S:Second", "/P:none", "/P:BMW", "/D"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kBanner + "\nContacting First@Sales@Acme to release IP."
                               "IP Address released from First@Sales@Acme.\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(zs.Calls(11).size(), 1u);
}

TEST(CommandLine, QuotedServiceName)
{
    th::Zelsim zs;
    Rig rig;
    rig.client.directory = {{"ZEL Service@Sales@Acme", zs.Endpoint()}};
    auto r = rig.Tavol({"/S:  \"ZEL Service\"  ", "/P:none"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "IP Address released from ZEL Service@Sales@Acme.\n\n");
}

// Overlong values are cut to their buffers: a cut service name is no valid
// StreetTalk name, a cut stack type name matches no stack type.
TEST(CommandLine, OverlongValuesAreCut)
{
    th::Zelsim zs;
    Rig rig;
    rig.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    auto r = rig.Tavol({"/S:" + std::string(5000, 'S'), "/P:FTP22E"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, kBanner + "ERROR(902): Service name cannot be found.Aborting...\n\n");

    r = rig.Tavol({"/S:Svc", "/P:FTP22E" + std::string(5000, 'X'), "/H:" + std::string(5000, '7')});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "IP Address released from Svc@Sales@Acme.\n\n");
    EXPECT_FALSE(rig.dir.Exists("PCTCP.BAK"));
}

// /Q silences the error reports and the success line, never the exit status
// or the release call that AdiosR makes.
TEST(CommandLine, QuietModeAndAdiosR)
{
    th::Zelsim zs;
    Rig rig;
    rig.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    auto r = rig.Tavol({"/S:Svc", "/P:bmw"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, kBanner + "IP Address released from Svc@Sales@Acme.\n\n"
                               "ERROR(12): Bean & Whiteside has not been implemented...\n"
                               "Aborting...\n\n");
    EXPECT_EQ(zs.Calls(11).size(), 2u);

    th::Zelsim quiet;
    rig.client.directory = {{"Svc@Sales@Acme", quiet.Endpoint()}};
    r = rig.Tavol({"/S:Svc", "/P:BMW", "/Q"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(quiet.Calls(11).size(), 2u);
}

TEST(StripQuotes, Table)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"name", "name"},
        {"  \"ZEL Service\"  ", "ZEL Service"},
        {"\t\"a b\"\t", "a b"},
        {"  plain  ", "plain"},
        {"cut\"here", "cut"},
        {"\"open only", "open only"},
        {"\"\"", ""},
        {"", ""},
        {"   ", ""},
        {"\"trailing blanks inside  \"", "trailing blanks inside"},
    };
    for (const auto &c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        StripQuotes(buf);
        EXPECT_STREQ(buf, c.out) << "[" << c.in << "]";
    }
}

} // namespace
