// Service resolution against zelsim on loopback: the nearest-service search,
// the StreetTalk lookup of a named service and the default stack type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "program/runstate.h"
#include "program/zel_func.h"
#include "tests/harness.h"
#include "vines/vns_internal.h"

namespace {

// Runs the nearest-service search, the name lookup and the protocol query against zelsim and
// compares what they print and leave in the global run state with fixed expectations. A test first
// writes a client file through UseClient, which also logs in, because the search key is built from
// the nonce that login delivers. Search or ValidateService then settles the port in SvcPort, and
// FindTheProtocol queries the service behind it. Paths that end the process run as death tests,
// whose child output is matched as a whole.
const char kLooking[] = "\nLooking for a Halvex Service %d hops away.";
// Printed when the default call fails and also when it succeeds with an empty name; in both cases
// ProtocolName ends up as FTP21E.
const char kNoDefault[] = "No default protocol found, assuming FTP 2.1 or greater (Ethernet)\n";

// Has no newline at the end because the search prints its progress dots right behind this text.
std::string Looking(int hops)
{
    // The fixed text takes 41 characters and a 32-bit int at most 11, so the result and its
    // terminator fit.
    char line[64];
    std::snprintf(line, sizeof line, kLooking, hops);
    return line;
}

// The message runs straight into "Aborting..." with no blank between, so 163 gives "ERROR(163):
// ... close by.Aborting...".
std::string Report(int code, const std::string &msg)
{
    return "ERROR(" + std::to_string(code) + "): " + msg + "Aborting...\n\n";
}

// The whole of a death test's output as an anchored regular expression.
std::string Exactly(const std::string &s)
{
    // A death test accepts a match anywhere in the output, so without both anchors extra text
    // before or after would go unnoticed.
    std::string r = "^";
    for (char c : s) {
        // Unescaped, the parentheses of "ERROR(163)" would form a group and the dots would match
        // any character. strchr also finds the terminator, so a NUL inside s would get a backslash
        // too.
        if (std::strchr(".[]()*+?{}|^$\\", c))
            r += '\\';
        r += c;
    }
    return r + "$";
}

// Standard output joins standard error, which the death test matches.
void StdoutToStderr()
{
    // Text still buffered for the old standard output must leave first; flushed after the switch
    // it would land in the matched output.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

class ResolveTest : public testing::Test {
  protected:
    void SetUp() override { Reset(); }
    void TearDown() override
    {
        Reset();
        unsetenv("VINES_CLIENT");
        VnsResetClientForTests();
    }
    static void Reset()
    {
        ServiceName[0] = SvcServer[0] = OServiceName[0] = ProtocolName[0] = '\0';
        // 15 is the value the expected "15 hops away" lines rely on when a case sets no hop count
        // of its own.
        HopCount = 15;
        UsePort = DebugMode = QuietMode = 0;
        std::memset(SvcPort, 0, sizeof SvcPort);
        std::memset(&MyNonce, 0, sizeof MyNonce);
    }

    // Puts the client file in place and logs in with it.
    void UseClient(const th::Client &c)
    {
        dir.Write("client", c.Text());
        setenv("VINES_CLIENT", dir.File("client").c_str(), 1);
        VnsResetClientForTests();
        // The nonce feeds Key, so the client must be in place before any search. A failed ASSERT
        // returns from this helper only; the calling test carries on.
        ASSERT_EQ(VnsGetNonce(&MyNonce), 0);
    }

    // A client whose only neighbour of category 368 is z, hops away.
    void Neighbour(const th::Zelsim &z, int hops)
    {
        th::Client c;
        // The entry's key is the category and the distance in one string, "368 2" for a service
        // two hops away.
        c.neighbourhood.push_back({"368 " + std::to_string(hops), z.Endpoint()});
        UseClient(c);
    }

    // The search key: "1", then the nonce's 14 bytes as the PC holds them.
    std::vector<uint8_t> Key() const
    {
        std::vector<uint8_t> k = {'1'};
        std::copy(MyNonce.server, MyNonce.server + 6, std::back_inserter(k));
        // Shifting from the low byte up gives little-endian order on any host: 0x01020304 is
        // stored as 04 03 02 01. With '1' and the six server bytes the key is 15 bytes long.
        for (uint32_t v : {MyNonce.stamp, MyNonce.date})
            for (int b = 0; b < 4; ++b)
                k.push_back(static_cast<uint8_t>(v >> (8 * b)));
        return k;
    }

    void Search()
    {
        std::vector<uint8_t> key = Key();
        // ServiceName is input and output at once: the old name goes out with the status call, and
        // the name found replaces it.
        FindNearestZELService(ServiceName, static_cast<int16_t>(key.size()), key.data());
    }

    th::TempDir dir;
};

struct FoundCase {
    int hopCount;
    int radius;
    const char *dots;
};

TEST_F(ResolveTest, SearchTakesTheFirstAnswer)
{
    // One dot stands for each radius that brought no answer, so a service at radius 2 gives two
    // dots, for 0 and 1. The last row shows that the hop count itself is still searched.
    const FoundCase cases[] = {{15, 0, ""}, {15, 2, ".."}, {0, 0, ""}, {2, 2, ".."}};
    for (const FoundCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "HopCount " << c.hopCount << ", radius " << c.radius);
        th::Zelsim z({"--name", "Near ZEL@Sales@Acme", "--server", "SRV2"});
        // Must precede Neighbour: Reset clears MyNonce, which Neighbour's login fills and Key
        // reads afterwards.
        Reset();
        Neighbour(z, c.radius);
        HopCount = static_cast<int16_t>(c.hopCount);
        DebugMode = 1;
        // A fall-back search hands over the failed service's name.
        CopyText(ServiceName, "Old@Sales@Acme");
        testing::internal::CaptureStdout();
        Search();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  Looking(c.hopCount) + c.dots + "\nUsing Near ZEL@Sales@Acme on Server SRV2\n");
        EXPECT_STREQ(ServiceName, "Near ZEL@Sales@Acme");
        EXPECT_STREQ(SvcServer, "SRV2");
        EXPECT_EQ(UsePort, 1);

        std::vector<th::Datagram> log = z.Log();
        std::vector<th::Datagram> status;
        bool keySent = false;
        for (const th::Datagram &d : log) {
            // Looks for the key anywhere in the datagram, so the test does not depend on the
            // layout around it.
            if (d.kind == "search" && d.num == 368 && th::Hex(d.bytes).find(th::Hex(Key())) != std::string::npos)
                keySent = true;
            if (d.kind == "call" && d.num == 253)
                status.push_back(d);
        }
        EXPECT_TRUE(keySent);
        ASSERT_EQ(status.size(), 1u);
        // The name goes out as a 16-bit count and its characters.
        const std::string old = "Old@Sales@Acme";
        // The count is high byte first: "Old@Sales@Acme" has 14 characters and goes out as 00 0E.
        // A fixed zero high byte holds for names under 256 characters.
        std::vector<uint8_t> name = {0, static_cast<uint8_t>(old.size())};
        std::copy(old.begin(), old.end(), std::back_inserter(name));
        // Skips the first 12 bytes of the logged call; everything behind them must be the name and
        // nothing more.
        EXPECT_EQ(th::Hex(std::vector<uint8_t>(status[0].bytes.begin() + 12, status[0].bytes.end())),
                  th::Hex(name));
    }
}

struct MissCase {
    int hopCount;
    int radius; // of the only service; -1: none anywhere
    int dots;
    int quiet;
};

TEST_F(ResolveTest, SearchWithoutAnswerEndsTheRun)
{
    const MissCase cases[] = {
        {15, -1, 16, 0}, // every radius 0..15 tried
        {0, 1, 1, 0},    // radius 0 only
        {-1, 0, 0, 0},   // no radius at all
        {3, -1, 4, 1},   // quiet: the trace stays, the report goes
    };
    for (const MissCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "HopCount " << c.hopCount << ", radius " << c.radius);
        th::Zelsim z;
        if (c.radius >= 0)
            Neighbour(z, c.radius);
        else
            UseClient(th::Client{});
        HopCount = static_cast<int16_t>(c.hopCount);
        DebugMode = 1;
        QuietMode = static_cast<int16_t>(c.quiet);
        // The report follows the last dot directly, as the trace line is not ended first.
        std::string out = Looking(c.hopCount) + std::string(static_cast<size_t>(c.dots), '.');
        if (!c.quiet)
            out += Report(163, "Cannot find a Halvex Service close by.");
        // The redirection and the search run in the child process, so the parent keeps its
        // standard output and its run state, and the next case needs no Reset.
        EXPECT_EXIT((StdoutToStderr(), Search()), testing::ExitedWithCode(8), Exactly(out));
    }
}

TEST_F(ResolveTest, WidestHopCountStillEnds)
{
    UseClient(th::Client{});
    // A 16-bit radius stepped past 32767 turns negative and would never exceed this limit.
    // DebugMode is off here, so only the report is expected.
    HopCount = INT16_MAX;
    // The alarm bounds a search that would wrap its radius round.
    EXPECT_EXIT((alarm(10), StdoutToStderr(), Search()), testing::ExitedWithCode(8),
                Exactly(Report(163, "Cannot find a Halvex Service close by.")));
}

TEST_F(ResolveTest, FailedStatusCallKeepsTheFoundPort)
{
    // The status is printed as a signed 16-bit number, which turns 65535 into -1.
    const struct {
        const char *mode;
        const char *err;
    } cases[] = {{"fail1:77", "77"}, {"fail3:65535", "-1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        th::Zelsim z({"--status", c.mode, "--protocol", "FTP20I"});
        Reset();
        Neighbour(z, 1);
        DebugMode = 1;
        testing::internal::CaptureStdout();
        Search();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  Looking(15) + ".\nCannot get service name. Err=" + c.err + "\n");
        EXPECT_STREQ(ServiceName, "");
        EXPECT_STREQ(SvcServer, "");
        EXPECT_EQ(UsePort, 1);

        // No lookup follows, and the found port is the one used next.
        IPCPORT found;
        std::memcpy(found, SvcPort, sizeof found);
        // ServiceName is empty here; looking it up would overwrite the port or end the run, so
        // UsePort has to stop this call early.
        ValidateService(ServiceName);
        EXPECT_EQ(std::memcmp(found, SvcPort, sizeof found), 0);
        EXPECT_STREQ(ServiceName, "");
        DebugMode = 0;
        FindTheProtocol(ProtocolName);
        // The name can only come from the service the search found, which shows that SvcPort still
        // leads there.
        EXPECT_STREQ(ProtocolName, "FTP20I");
    }
}

TEST_F(ResolveTest, ValidateServiceLooksTheNameUp)
{
    th::Zelsim z({"--protocol", "FTP22I"});
    th::Client c;
    c.directory.push_back({"ZEL One@Sales@Acme", z.Endpoint()});
    UseClient(c);
    // A short name is completed from the user's group and organization.
    CopyText(ServiceName, "zel one");
    ValidateService(ServiceName);
    // Completion keeps the letters as typed, while OServiceName takes the directory's spelling.
    // The lookup itself ignores case.
    EXPECT_STREQ(ServiceName, "zel one@Sales@Acme");
    EXPECT_STREQ(OServiceName, "ZEL One@Sales@Acme");
    FindTheProtocol(ProtocolName);
    EXPECT_STREQ(ProtocolName, "FTP22I");
    EXPECT_EQ(z.Calls(34).size(), 1u);
}

TEST_F(ResolveTest, ValidateServiceFailuresEndTheRun)
{
    th::Client c;
    // With one valid entry present, the first case fails for its name and not for an empty
    // directory. "a@b@c@d" has four parts where a full name has three.
    c.directory.push_back({"ZEL One@Sales@Acme", "127.0.0.1:9"});
    UseClient(c);
    const struct {
        const char *name;
        int status;
        std::string out;
    } cases[] = {
        {"Nobody@Sales@Acme", 11, Report(VNSE_NONAME, "Cannot find this service's port.")},
        {"a@b@c@d", 4, Report(VNSE_BADNAME, "Service name cannot be found.")},
    };
    for (const auto &k : cases) {
        CopyText(ServiceName, k.name);
        EXPECT_EXIT((StdoutToStderr(), ValidateService(ServiceName)), testing::ExitedWithCode(k.status),
                    Exactly(k.out))
            << k.name;
    }
}

TEST_F(ResolveTest, ValidateServiceAfterASearchDoesNothing)
{
    UseClient(th::Client{}); // an empty directory: any lookup would fail
    UsePort = 1;
    // A recognizable fill makes any write to the port show up in the loop below.
    std::memset(SvcPort, 0xA5, sizeof SvcPort);
    ValidateService(ServiceName);
    EXPECT_STREQ(ServiceName, "");
    for (unsigned char b : SvcPort)
        EXPECT_EQ(b, 0xA5);
}

struct ProtocolCase {
    std::vector<std::string> zelsim;
    std::string want;
    std::string trace;
};

TEST_F(ResolveTest, DefaultProtocol)
{
    const std::string n25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    // Two limits are tested: ProtocolName keeps 19 characters, the trace 31. The 25-character name
    // is therefore traced whole but stored cut, and the 40-character one is cut in both.
    const std::string n40 = n25 + "Z0123456789abcd";
    const ProtocolCase cases[] = {
        {{"--protocol", "FTP22I"}, "FTP22I", "Default protocol found is 'FTP22I'.\n"},
        {{"--protocol", ""}, "FTP21E", "Default protocol found is ''.\n" + std::string(kNoDefault)},
        {{"--default", "fail3:55"}, "FTP21E", kNoDefault},
        // Too long for ProtocolName: cut, so it names no stack type.
        {{"--protocol", n25}, n25.substr(0, 19), "Default protocol found is '" + n25 + "'.\n"},
        {{"--protocol", n40}, n40.substr(0, 19), "Default protocol found is '" + n40.substr(0, 31) + "'.\n"},
    };
    for (const ProtocolCase &c : cases) {
        SCOPED_TRACE(c.want);
        th::Zelsim z(c.zelsim);
        th::Client client;
        client.directory.push_back({"ZEL One@Sales@Acme", z.Endpoint()});
        Reset();
        UseClient(client);
        CopyText(ServiceName, "ZEL One@Sales@Acme");
        ValidateService(ServiceName);
        // Switched on only after ValidateService, so that the captured trace belongs to
        // FindTheProtocol alone.
        DebugMode = 1;
        testing::internal::CaptureStdout();
        FindTheProtocol(ProtocolName);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
        EXPECT_EQ(std::string(ProtocolName), c.want);
        EXPECT_EQ(z.Calls(34).size(), 1u);
    }
}

} // namespace
