// Whole runs of tavol against zelsim processes on loopback: the release with
// its fall-backs, the deconfiguration, and what each service received.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using th::kBanner;

const std::string &kIni = th::ExampleIni();
const std::string &kIniRewritten = th::ExampleIniRewritten();

// The release request for the harness's default login and the address 0.
const std::vector<uint8_t> kRelease = {
    0x00, 0x00,                         // message type 0
    0x00, 0x00,                         //
    0x00, 0x00, 0x00, 0x00,             //
    0x00, 0x01,                         // header value 1
    0x00, 0x0b,                         // procedure 11
    0x01, 0x02, 0x03, 0x04, 0x05, 0xab, // server
    0x11, 0x22, 0x33, 0x44,             // stamp, most significant byte first
    0x55, 0x66, 0x77, 0x88,             // date, most significant byte first
    0x00, 0x00, 0x00, 0x00,             // the address 0.0.0.0
};

// A search request at radius hops, less its request id (bytes 16-17).
std::vector<uint8_t> SearchRequest(int hops)
{
    return {
        0x00, 0x10,                   // search request
        0x01, 0x70,                   // category 368
        0x00, static_cast<uint8_t>(hops),
        0x00, 0x04,                   // the constant 4
        0x00, 0x00, 0xa0, 0x8c,       // 41100
        0x00, 0x01, 0x11, 0x70,       // 70000
        0x00, 0x0f,                   // first block: 15 bytes
        '1',                          // the search key: "1",
        0x01, 0x02, 0x03, 0x04, 0x05, 0xab, // server,
        0x44, 0x33, 0x22, 0x11,       // stamp, least significant byte first,
        0x88, 0x77, 0x66, 0x55,       // date, least significant byte first
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // three empty blocks
    };
}

std::vector<uint8_t> WithoutId(std::vector<uint8_t> search)
{
    if (search.size() >= 18)
        search.erase(search.begin() + 16, search.begin() + 18);
    return search;
}

// The stage of a whole run, with the example PCTCP.INI in place.
struct Rig : th::Rig {
    Rig() { dir.Write("PCTCP.INI", kIni); }

    std::string Updating() const
    {
        return "\nUpdating file " + dir.File("PCTCP.INI") +
               "Reading section: pctcp general\nReading section: pctcp kernel\n"
               "Reading section: pctcp addresses\nReading section: pctcp ifcust 0\n"
               "Reading section: pctcp lpr\nReading section: pctcp ibanyan\n";
    }
};

// The road of a typical run: the profile names the stack type, the search
// finds the service one hop away, the release succeeds, PCTCP.INI is
// rewritten and the previous file stays as its backup.
TEST(Release, TypicalRun)
{
    th::Zelsim zs({"--name", "ZEL Service@Sales@Acme", "--server", "SALES-SRV1"});
    Rig rig;
    rig.client.profile = {{"!SETZEL", "/P:FTP22E"}};
    rig.client.neighbourhood = {{"368 1", zs.Endpoint()}};
    auto r = rig.Tavol({"/D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + "ZEL Protocol FTP22E found in user's profile.\n"
                               "\nLooking for a Halvex Service 15 hops away."
                               "."
                               "\nUsing ZEL Service@Sales@Acme on Server SALES-SRV1\n"
                               "\nContacting ZEL Service@Sales@Acme to release IP."
                               "IP Address released from ZEL Service@Sales@Acme.\n\n"
                               "Deconfiguring use with FTP22E (5).\n" +
                               rig.Updating());
    EXPECT_EQ(rig.dir.Read("PCTCP.INI"), kIniRewritten);
    EXPECT_EQ(rig.dir.Read("PCTCP.bak"), kIni);

    auto log = zs.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, "search");
    EXPECT_EQ(th::Hex(WithoutId(log[0].bytes)), th::Hex(SearchRequest(1)));
    // The status call carries the still empty service name: two zero bytes.
    EXPECT_EQ(th::Hex(log[1].bytes), "00000000000000000001" "00fd" "0000");
    EXPECT_EQ(th::Hex(log[2].bytes), th::Hex(kRelease));
}

TEST(Release, QuietTypicalRunPrintsOnlyTheFirstBanner)
{
    th::Zelsim zs;
    Rig rig;
    rig.client.profile = {{"!SETZEL", "/P:ftp21i"}};
    rig.client.neighbourhood = {{"368 0", zs.Endpoint()}};
    auto r = rig.Tavol({"/Q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(rig.dir.Read("PCTCP.INI"), kIniRewritten);
    EXPECT_EQ(rig.dir.Read("PCTCP.bak"), kIni);
}

// /S and /P both given: no settings string is read (its /A and /N stay
// unused), and a failed release is followed by a search and one more attempt.
TEST(Release, BothSwitchesThenSearchAfterFailure)
{
    th::Zelsim first({"--release", "fail3:77"});
    th::Zelsim nearest({"--name", "Near@Sales@Acme", "--server", "SRV2"});
    th::Zelsim alternate;
    Rig rig;
    rig.client.directory = {{"First@Sales@Acme", first.Endpoint()},
                            {"Alt@Sales@Acme", alternate.Endpoint()}};
    rig.client.profile = {{"!SETZEL", "/A:Alt /N"}};
    rig.client.neighbourhood = {{"368 2", nearest.Endpoint()}};
    auto r = rig.Tavol({"/S:First", "/P:none", "/D"}, {"ZEL=/A:Alt /N"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "\nContacting First@Sales@Acme to release IP."
                               "\nLooking for a Halvex Service 15 hops away..."
                               "\nUsing Near@Sales@Acme on Server SRV2\n"
                               "IP Address released from Near@Sales@Acme.\n\n");
    auto firstlog = first.Log();
    ASSERT_EQ(firstlog.size(), 1u);
    EXPECT_EQ(th::Hex(firstlog[0].bytes), th::Hex(kRelease));
    auto near = nearest.Calls(11);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(th::Hex(near[0].bytes), th::Hex(kRelease));
    EXPECT_TRUE(alternate.Log().empty());
    EXPECT_EQ(rig.dir.Read("PCTCP.INI"), kIni);
}

TEST(Release, NoAltEndsAtTheFirstFailure)
{
    th::Zelsim first({"--release", "fail1:77"});
    th::Zelsim nearest;
    Rig rig;
    rig.client.directory = {{"First@Sales@Acme", first.Endpoint()}};
    rig.client.profile = {{"!SETZEL", "/N /P:FTP22E"}};
    rig.client.neighbourhood = {{"368 0", nearest.Endpoint()}};
    auto r = rig.Tavol({"/S:First"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "ERROR(77): Could not release IP address. See your admin."
                               "Aborting...\n\n");
    // The attempt, then the one that AdiosR makes; no search.
    auto calls = first.Calls(11);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(th::Hex(calls[1].bytes), th::Hex(kRelease));
    EXPECT_TRUE(nearest.Log().empty());
    EXPECT_EQ(rig.dir.Read("PCTCP.INI"), kIni);
    EXPECT_FALSE(rig.dir.Exists("PCTCP.bak"));
}

TEST(Release, AlternateTakesOver)
{
    th::Zelsim first({"--release", "fail3:9"});
    th::Zelsim alternate;
    Rig rig;
    rig.client.directory = {{"First@Sales@Acme", first.Endpoint()},
                            {"Alt@Sales@Acme", alternate.Endpoint()}};
    rig.client.profile = {{"!SETZEL", "/A:Alt /P:FTP21E"}};
    auto r = rig.Tavol({"/S:First", "/D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "Alternate ZEL Service Alt found in user's profile.\n"
                               "ZEL Protocol FTP21E found in user's profile.\n"
                               "\nContacting First@Sales@Acme to release IP."
                               "\nPrimary service is down. Using Alt as alternate."
                               "IP Address released from Alt@Sales@Acme.\n\n"
                               "Deconfiguring use with FTP21E (3).\n" +
                               rig.Updating());
    EXPECT_EQ(first.Calls(11).size(), 1u);
    EXPECT_EQ(alternate.Calls(11).size(), 1u);
    EXPECT_EQ(rig.dir.Read("PCTCP.INI"), kIniRewritten);
}

// An alternate that StreetTalk does not know, or that is no StreetTalk
// name, ends the run before any release reaches it.
TEST(Release, BadAlternateEndsTheRun)
{
    struct Case {
        std::string alt;
        int status;
        std::string report;
    } cases[] = {
        {"Ghost", 11, "ERROR(903): Cannot find this service's port.Aborting...\n\n"},
        {"a@b@c@d", 4, "ERROR(902): Service name cannot be found.Aborting...\n\n"},
    };
    for (const auto &c : cases) {
        th::Zelsim first({"--release", "fail3:9"});
        Rig rig;
        rig.client.directory = {{"First@Sales@Acme", first.Endpoint()}};
        rig.client.profile = {{"!SETZEL", "/A:" + c.alt + " /P:FTP22E"}};
        auto r = rig.Tavol({"/S:First"});
        EXPECT_EQ(r.status, c.status) << c.alt;
        EXPECT_EQ(r.out, kBanner + c.report) << c.alt;
        EXPECT_EQ(first.Calls(11).size(), 1u) << c.alt;
        EXPECT_EQ(rig.dir.Read("PCTCP.INI"), kIni) << c.alt;
    }
}

// A service found by the search is tried once: its failure ends the run.
TEST(Release, FoundServiceFailsOnce)
{
    th::Zelsim zs({"--release", "fail3:300"});
    Rig rig;
    rig.client.profile = {{"!SETZEL", "/P:FTP22E"}};
    rig.client.neighbourhood = {{"368 0", zs.Endpoint()}};
    auto r = rig.Tavol({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "ERROR(300): Could not release IP address. See your admin."
                               "Aborting...\n\n");
    auto log = zs.Log();
    ASSERT_EQ(log.size(), 4u); // search, status, release, the release of AdiosR
    EXPECT_EQ(log[0].kind, "search");
    EXPECT_EQ(th::Hex(log[2].bytes), th::Hex(kRelease));
    EXPECT_EQ(th::Hex(log[3].bytes), th::Hex(kRelease));
}

TEST(Release, SearchAnsweredButStatusFails)
{
    th::Zelsim zs({"--status", "fail3:5"});
    Rig rig;
    rig.client.profile = {{"!SETZEL", "/P:none"}};
    rig.client.neighbourhood = {{"368 0", zs.Endpoint()}};
    auto r = rig.Tavol({"/D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "ZEL Protocol none found in user's profile.\n"
                               "\nLooking for a Halvex Service 15 hops away."
                               "\nCannot get service name. Err=5\n"
                               "\nContacting  to release IP."
                               "IP Address released from .\n\n");
    EXPECT_EQ(zs.Calls(11).size(), 1u);
}

// The stack type is asked of the service when no source names it.
TEST(Release, DefaultProtocolFromTheService)
{
    th::Zelsim zs({"--protocol", "FTP21I"});
    Rig rig;
    rig.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    auto r = rig.Tavol({"/S:Svc", "/D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "Default protocol found is 'FTP21I'.\n"
                               "\nContacting Svc@Sales@Acme to release IP."
                               "IP Address released from Svc@Sales@Acme.\n\n"
                               "Deconfiguring use with FTP21I (2).\n" +
                               rig.Updating());
    auto log = zs.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(th::Hex(log[0].bytes), "000000000000000000010022"); // the bare header, procedure 34
    EXPECT_EQ(th::Hex(log[1].bytes), th::Hex(kRelease));
}

// The stack table: names match without regard to case, whole names only.
TEST(Release, StackDispatch)
{
    struct Case {
        std::string protocol;
        int status;
        std::string after;    // output after the success line
        bool rewritten;
    } cases[] = {
        {"ftp21e", 0, "Deconfiguring use with FTP21E (3).\n", true},
        {"Ftp22i", 0, "Deconfiguring use with FTP22I (4).\n", true},
        {"FTP21", 0, "", false},
        {"FTP21EX", 0, "", false},
        {"CHAM30", 12, "Deconfiguring use with CHAM30 (6).\n"
                       "ERROR(12): NetManage Chameleon 3.1x has not been implemented...\n"
                       "Aborting...\n\n", false},
        {"cham31", 12, "Deconfiguring use with CHAM31 (7).\n"
                       "ERROR(12): NetManage Chameleon 3.0x has not been implemented...\n"
                       "Aborting...\n\n", false},
        {"BMW", 12, "Deconfiguring use with BMW (8).\n"
                    "ERROR(12): Bean & Whiteside has not been implemented...\n"
                    "Aborting...\n\n", false},
    };
    for (const auto &c : cases) {
        th::Zelsim zs;
        Rig rig;
        rig.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
        auto r = rig.Tavol({"/S:Svc", "/P:" + c.protocol, "/D"});
        EXPECT_EQ(r.status, c.status) << c.protocol;
        std::string expected = kBanner + "\nContacting Svc@Sales@Acme to release IP."
                                         "IP Address released from Svc@Sales@Acme.\n\n" +
                               c.after + (c.rewritten ? rig.Updating() : "");
        EXPECT_EQ(r.out, expected) << c.protocol;
        EXPECT_EQ(rig.dir.Read("PCTCP.INI"), c.rewritten ? kIniRewritten : kIni) << c.protocol;
        EXPECT_EQ(zs.Calls(11).size(), c.status == 12 ? 2u : 1u) << c.protocol;
        EXPECT_TRUE(rig.stubs.Calls().empty()) << c.protocol;
    }
}

const std::vector<std::string> kOldFtpCommands = {
    "ifconfig ifcust0 127.0.0.1",
    "ipconfig $ipcust gw 127.0.0.1",
    "ifconfig ifcust0 subnet clear",
    "ipconfig $ipcust ds clear",
};

// PC/TCP 2.0x: four commands, the first failure ends the run.
TEST(Release, OldFtpCommands)
{
    th::Zelsim zs;
    Rig rig;
    rig.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    auto r = rig.Tavol({"/S:Svc", "/P:FTP20E"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "IP Address released from Svc@Sales@Acme.\n\n");
    EXPECT_EQ(rig.stubs.Calls(), kOldFtpCommands);
    EXPECT_FALSE(rig.dir.Exists("NUL"));

    // In debug mode each command line shows before it runs, with its output.
    Rig debug;
    debug.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    r = debug.Tavol({"/S:Svc", "/P:ftp20i", "/D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "\nContacting Svc@Sales@Acme to release IP."
                               "IP Address released from Svc@Sales@Acme.\n\n"
                               "Deconfiguring use with FTP20I (0).\n"
                               "ifconfig ifcust0 127.0.0.1\nifconfig output\n"
                               "ipconfig $ipcust gw 127.0.0.1\nipconfig output\n"
                               "ifconfig ifcust0 subnet clear\nifconfig output\n"
                               "ipconfig $ipcust ds clear\nipconfig output\n");
    EXPECT_EQ(debug.stubs.Calls(), kOldFtpCommands);
}

// A command fails when it exits with another status than 0, or when the
// shell that runs it is killed by a signal.
TEST(Release, OldFtpCommandFails)
{
    const char *messages[] = {
        "ifconfig failed while deassigning IP address.",
        "ifconfig failed while deassigning default gateway.",
        "ifconfig failed while assigning subnet mask.",
        "ipconfig failed while assigning domain name server.",
    };
    for (bool killed : {false, true}) {
        for (int step = 1; step <= 4; step++) {
            SCOPED_TRACE(testing::Message() << "step " << step << (killed ? ", its shell killed" : ""));
            th::Zelsim zs;
            Rig rig;
            rig.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
            if (killed)
                rig.stubs.KillShellAt(step, SIGKILL);
            else
                rig.stubs.FailAt(step, 3);
            auto r = rig.Tavol({"/S:Svc", "/P:FTP20I"});
            EXPECT_EQ(r.status, 12);
            EXPECT_EQ(r.out, kBanner + "IP Address released from Svc@Sales@Acme.\n\n" + "ERROR(12): " +
                                 messages[step - 1] + "Aborting...\n\n");
            std::vector<std::string> ran(kOldFtpCommands.begin(), kOldFtpCommands.begin() + step);
            EXPECT_EQ(rig.stubs.Calls(), ran);
            EXPECT_EQ(zs.Calls(11).size(), 2u);
        }
    }
}

// ZEL and the profile both name a service: ZEL's is released; the profile
// gives only what ZEL leaves unset, here the stack type.
TEST(Release, ZelBeforeTheProfile)
{
    th::Zelsim env, profile;
    Rig rig;
    rig.client.directory = {{"Env@Sales@Acme", env.Endpoint()}, {"Prof@Sales@Acme", profile.Endpoint()}};
    rig.client.profile = {{"!SETZEL", "Prof /P:FTP22E"}};
    auto r = rig.Tavol({}, {"ZEL=Env"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "IP Address released from Env@Sales@Acme.\n\n");
    EXPECT_EQ(env.Calls(11).size(), 1u);
    EXPECT_TRUE(profile.Log().empty());
    EXPECT_EQ(rig.dir.Read("PCTCP.INI"), kIniRewritten);
}

} // namespace
