// The emulated VINES client: its client file, StreetTalk names, profile
// entries, the port encoding, the string packers, and remote calls and
// service searches against small UDP peers on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "vines/textcopy.h"
#include "vines/vns_internal.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The login and the profile header in kGoodClient repeat this name word for word; change one and
// the profile lookups through kUser stop matching.
const char kUser[] = "Alice Smith@Sales@Acme";

// Mixes the forms the reader must accept: both comment signs, decimal and hex numbers, blank
// lines, a quoted value with a trailing blank and an unquoted one with blanks around it. Other
// tests reuse its values: the login supplies the group Sales and the organization Acme, and port
// 5000 shows up as the bytes 0x13 0x88.
const char kGoodClient[] = "; the demo client\n"
                           "[client]\n"
                           "unit = 10\n"
                           "search-wait = 0x32\n"
                           "\n"
                           "[login]\n"
                           "user = Alice Smith@Sales@Acme\n"
                           "server = 0102030405ab\n"
                           "stamp = 0x11223344\n"
                           "date = 1432778632\n"
                           "# StreetTalk\n"
                           "[directory]\n"
                           "ZEL Service@Sales@Acme = 127.0.0.1:5000\n"
                           "ZEL Six@Sales@Acme = [::1]:5001\n"
                           "[profile Alice Smith@Sales@Acme]\n"
                           "!SETZEL = '/P:FTP22E /H:2 '\n"
                           "plain =    two words   \n"
                           "[neighbourhood]\n"
                           "368 0 = 127.0.0.1:5002\n";

// Each test gets its own client file, read afresh.
class Vines : public testing::Test {
  protected:
    // The file keeps one name within the test's folder, so a later call in the same test replaces
    // the earlier text. The reset in UseFile is what makes that new text count.
    void UseClient(const std::string &text)
    {
        dir.Write("client.ini", text);
        UseFile(dir.File("client.ini"));
    }
    // The path goes into the environment before the reset, so that the next operation finds the
    // new file and not what was remembered of the old one. A failing ASSERT leaves just this
    // helper; the test itself runs on.
    void UseFile(const std::string &path)
    {
        ASSERT_EQ(setenv("VINES_CLIENT", path.c_str(), 1), 0);
        VnsResetClientForTests();
    }
    // The environment variable, the remembered client file and vnsPackError belong to the process,
    // not to the fixture. Left as they are, they would leak into whichever test runs next.
    void TearDown() override
    {
        unsetenv("VINES_CLIENT");
        VnsResetClientForTests();
        VnsInitPackError();
    }
    th::TempDir dir;
};

// Goes from text to the 16-byte port by way of VnsEndpoint. The result comes back through a
// parameter because ASSERT_TRUE can stand only in a function returning void. After a failure the
// caller continues with a port that was not filled.
void PortOf(const std::string &endpoint, IPCPORT port)
{
    VnsEndpoint ep;
    ASSERT_TRUE(VnsParseEndpoint(endpoint.c_str(), &ep)) << endpoint;
    ASSERT_TRUE(VnsEncodePort(ep, port)) << endpoint;
}

// An array parameter is really a pointer, and comparing two of those would compare addresses. The
// copy lets EXPECT_EQ compare all 16 bytes and print them when they differ.
Bytes PortBytes(const IPCPORT port)
{
    return Bytes(port, port + 16);
}

// ---------------------------------------------------------------- client file

TEST_F(Vines, GoodClientFileGivesLoginDirectoryAndProfile)
{
    UseClient(kGoodClient);
    // The file is read, and complained about, on the first operation after the reset, so the
    // capture has to begin before VnsGetNonce and not after it.
    testing::internal::CaptureStderr();
    LSNonce n{};
    ASSERT_EQ(VnsGetNonce(&n), VNS_OK);
    // Twelve hex digits in the file become six bytes, in the order they are written.
    EXPECT_EQ(Bytes(n.server, n.server + 6), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0xAB}));
    EXPECT_EQ(n.stamp, 0x11223344u);
    EXPECT_EQ(n.date, 1432778632u);
    char name[STNAME_SIZE];
    ASSERT_EQ(VnsGetUserName(name), VNS_OK);
    EXPECT_STREQ(name, kUser);

    char entry[PROFILE_ENTRY_SIZE], group[STNAME_SIZE];
    ASSERT_EQ(VnsGetStProfileEntry(kUser, "!SETZEL", entry, group), VNS_OK);
    EXPECT_STREQ(entry, "/P:FTP22E /H:2 "); // quotes kept the blank
    // The group is the middle part of the user's name: "Alice Smith@Sales@Acme" gives "Sales".
    EXPECT_STREQ(group, "Sales");
    ASSERT_EQ(VnsGetStProfileEntry(kUser, "plain", entry, group), VNS_OK);
    EXPECT_STREQ(entry, "two words"); // unquoted values are trimmed
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Vines, CrLfAndCaseOfSectionsAndKeysDoNotMatter)
{
    // A tab may part "profile" from the name as a blank does.
    UseClient("[LOGIN]\r\nUser = Bob@Ops@Acme\r\nSTAMP = 7\r\n[Profile bob@ops@acme]\r\n"
              "Key = v\r\n[profile\tCarol@Ops@Acme]\r\nKey = w\r\n");
    LSNonce n{};
    ASSERT_EQ(VnsGetNonce(&n), VNS_OK);
    EXPECT_EQ(n.stamp, 7u);
    char name[STNAME_SIZE];
    ASSERT_EQ(VnsGetUserName(name), VNS_OK);
    EXPECT_STREQ(name, "Bob@Ops@Acme"); // no CR left behind
    char entry[PROFILE_ENTRY_SIZE], group[STNAME_SIZE];
    // User and keyword are both spelled in another case than in the file, so one lookup covers the
    // section name and the key.
    ASSERT_EQ(VnsGetStProfileEntry("BOB@OPS@ACME", "KEY", entry, group), VNS_OK);
    EXPECT_STREQ(entry, "v");
    EXPECT_STREQ(group, "ops"); // as the file spells it
    ASSERT_EQ(VnsGetStProfileEntry("Carol@Ops@Acme", "Key", entry, group), VNS_OK);
    EXPECT_STREQ(entry, "w");
}

TEST_F(Vines, NoFileOrNoLoginMeansNobodyIsLoggedIn)
{
    // Three ways to have no login: nothing at all, another section alone, and a [login] that holds
    // a stamp but no user. The last shows that it is the user entry that makes a login.
    for (const char *text : {"", "[client]\nunit = 5\n", "[login]\nstamp = 1\n"}) {
        SCOPED_TRACE(text);
        UseClient(text);
        testing::internal::CaptureStderr();
        LSNonce n{};
        // The marker shows that a failed call leaves the caller's buffer as it was.
        char name[STNAME_SIZE] = "untouched";
        EXPECT_EQ(VnsGetNonce(&n), VNSE_NOLOGIN);
        EXPECT_EQ(VnsGetUserName(name), VNSE_NOLOGIN);
        EXPECT_STREQ(name, "untouched");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // A missing file, or one in a missing folder, is an empty one, not a
    // broken one; the reason is told once, however many operations follow.
    for (const std::string &missing : {dir.File("missing.ini"), dir.File("no-folder/client.ini")}) {
        SCOPED_TRACE(missing);
        UseFile(missing);
        testing::internal::CaptureStderr();
        LSNonce n{};
        EXPECT_EQ(VnsGetNonce(&n), VNSE_NOLOGIN);
        IPCPORT port;
        char found[STNAME_SIZE];
        // VNSE_NONAME and not VNSE_NOLOGIN: a missing file acts as an empty directory, which can
        // be searched and just does not hold the name.
        EXPECT_EQ(VnsGetRpcPort("ZEL Service@Sales@Acme", port, found), VNSE_NONAME);
        EXPECT_EQ(VnsGetNonce(&n), VNSE_NOLOGIN);
        // The capture spans three operations, so an exact match with one message also proves that
        // the second and third stayed quiet.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), th::NoClientFile(missing));
    }
}

// A file that is there but cannot be read is a broken one, told apart from
// a missing one: the directory is unusable too.
TEST_F(Vines, UnreadableFileIsAFaultNotAMissingOne)
{
    // "plain" is an ordinary file used below as if it were a folder, which makes the system refuse
    // the path "plain/client.ini" with a different error from that of a missing file.
    dir.Write("plain", "");
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
    // The reasons are the system's own error texts, which the message passes on word for word.
    const struct {
        std::string path;
        const char *reason;
    } cases[] = {
        {dir.File("folder"), "Is a directory"},
        {dir.File("plain/client.ini"), "Not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        UseFile(c.path);
        testing::internal::CaptureStderr();
        LSNonce n{};
        EXPECT_EQ(VnsGetNonce(&n), VNSE_NOLOGIN);
        IPCPORT port;
        char found[STNAME_SIZE];
        // The same lookup gives VNSE_NONAME when the file is missing. Here the directory cannot be
        // known, so the call may not claim that the name is absent.
        EXPECT_EQ(VnsGetRpcPort("ZEL Service@Sales@Acme", port, found), VNSE_NOLOGIN);
        // The line number is 0 because the fault lies with the file as a whole and not with one of
        // its lines.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "vines: " + c.path + ":0: cannot read: " + c.reason + "\n");
    }
}

TEST_F(Vines, MalformedFileIsReportedOnceAndFailsEverything)
{
    // One character more than the 63 that a name or keyword may have.
    const std::string longName(64, 'n');
    // `line` counts within `text` alone, from 1. Several cases sit just past a limit: 0x100000000
    // is the first number that needs more than 32 bits, and a server of 10 or 14 hex digits misses
    // the required 12 on either side. The IPv6 endpoint is well formed, but it has no 4 zero bytes
    // in a row to leave out, so it could not be packed into a port.
    struct Case {
        std::string text;
        int line;
        const char *what;
    } cases[] = {
        {"[login]\nuser = A@B@C\nthis is no entry\n", 3, "not a section header, comment or key = value"},
        {"[login\n", 1, "not a section header, comment or key = value"},
        {"[directory]\n[dirs]\n", 2, "unknown section"},
        {"[client]\nunits = 10\n", 2, "unknown key"},
        {"[login]\npassword = x\n", 2, "unknown key"},
        {"user = A@B@C\n", 1, "key outside a section"},
        {"[login]\n = A@B@C\n", 2, "empty key"},
        {"[client]\nunit = ten\n", 2, "bad number"},
        {"[client]\nunit = 0\n", 2, "bad number"},
        {"[login]\nstamp = 0x100000000\n", 2, "bad number"},
        {"[login]\nstamp = -1\n", 2, "bad number"},
        {"[login]\nserver = 0102030405\n", 2, "bad hex"},
        {"[login]\nserver = 0102030405XY\n", 2, "bad hex"},
        {"[login]\nserver = 0102030405abcd\n", 2, "bad hex"},
        {"[directory]\nA@B@C = 127.0.0.1\n", 2, "bad endpoint"},
        {"[directory]\nA@B@C = 127.0.0.1:0\n", 2, "bad endpoint"},
        {"[directory]\nA@B@C = [2001:db8:1:2:3:4:5:6]:80\n", 2, "bad endpoint"}, // no zero run
        {"[neighbourhood]\n368 = 127.0.0.1:5000\n", 2, "bad number"},
        {"[neighbourhood]\n368 -1 = 127.0.0.1:5000\n", 2, "bad number"},
        {"[login]\nuser = " + longName + "\n", 2, "name longer than 63 characters"},
        {"[directory]\n" + longName + " = 127.0.0.1:1\n", 2, "name longer than 63 characters"},
        {"[profile " + longName + "]\n", 1, "name longer than 63 characters"},
        {"[profile A@B@C]\n" + longName + " = x\n", 2, "keyword longer than 63 characters"},
        {"[login]\nuser = Alice Smith\n", 2, "user is not a full StreetTalk name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The extra first line moves everything down by one, which is why the expected message
        // uses c.line + 1. It also shows that comment lines are counted.
        UseClient("; header comment\n" + c.text);
        const std::string path = dir.File("client.ini");
        testing::internal::CaptureStderr();
        LSNonce n{};
        EXPECT_EQ(VnsGetNonce(&n), VNSE_NOLOGIN);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "vines: " + path + ":" + std::to_string(c.line + 1) + ": " + c.what + "\n");

        // Read once: nothing more is said, and nothing works.
        testing::internal::CaptureStderr();
        // "A@B@C" is already a full name, which VnsFormatStName accepts even without a login.
        // VNSE_NOLOGIN can therefore come only from the broken file.
        char name[STNAME_SIZE] = "A@B@C", entry[PROFILE_ENTRY_SIZE], group[STNAME_SIZE];
        IPCPORT port = {};
        EXPECT_EQ(VnsGetUserName(name), VNSE_NOLOGIN);
        EXPECT_EQ(VnsFormatStName(name), VNSE_NOLOGIN);
        EXPECT_EQ(VnsGetRpcPort("A@B@C", port, name), VNSE_NOLOGIN);
        EXPECT_EQ(VnsGetStProfileEntry("A@B@C", "x", entry, group), VNSE_NOLOGIN);
        EXPECT_EQ(VnsFindSvc(368, port, 15, 4, 41100, 70000, 0, nullptr, 0, nullptr, 0, nullptr,
                             0, nullptr),
                  VNSE_NOLOGIN);
        // A port that decodes is needed here; with the zeroed one the call could fail with
        // VNSE_BADPORT and prove nothing about the client file.
        PortOf("127.0.0.1:9", port);
        // Twelve bytes are a request header with no arguments. The buffer is from the heap because
        // the call may replace the pointer; it comes back null on failure, so there is nothing
        // left to free here.
        unsigned char *buf = static_cast<unsigned char *>(std::calloc(12, 1));
        EXPECT_EQ(_CallRemote(port, 11, &buf, 12, 75, 1, 0), VNSE_NOLOGIN);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// Length is handled in two ways: a comment or a profile value may be too long and does no harm,
// while a name that was cut could match the wrong entry and is refused.
TEST_F(Vines, OverlongLinesAreCutOrRefusedSafely)
{
    const std::string huge(5000, 'x');
    // The overlong comment comes first on purpose. If its tail were taken for a line of its own,
    // it would be reported as no entry and the login behind it would be lost.
    UseClient("; " + huge + "\n[login]\nuser = " + std::string(kUser) + "\n[profile " + kUser +
              "]\n!SETZEL = '" + huge + "'\n");
    char entry[PROFILE_ENTRY_SIZE], group[STNAME_SIZE];
    ASSERT_EQ(VnsGetStProfileEntry(kUser, "!SETZEL", entry, group), VNS_OK);
    // Of the 5000 characters 254 are kept, and the opening quote is not among them although the
    // closing one lies far beyond the cut.
    EXPECT_EQ(std::string(entry), std::string(254, 'x'));

    UseClient("[directory]\n" + huge + " = 127.0.0.1:5000\n");
    testing::internal::CaptureStderr();
    LSNonce n{};
    EXPECT_EQ(VnsGetNonce(&n), VNSE_NOLOGIN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vines: " + dir.File("client.ini") + ":2: name longer than 63 characters\n");
}

TEST_F(Vines, ExampleClientFileReadsCleanly)
{
    // The path is built from the source folder so that the test does not depend on where it is
    // started.
    UseFile(std::string(TAVOL_SOURCE_DIR) + "/examples/client.ini");
    testing::internal::CaptureStderr();
    char name[STNAME_SIZE], found[STNAME_SIZE];
    EXPECT_EQ(VnsGetUserName(name), VNS_OK);
    IPCPORT port;
    // The example file has to keep an entry of this name, or the test fails although the file is
    // well formed.
    EXPECT_EQ(VnsGetRpcPort("ZEL Service@Sales@Acme", port, found), VNS_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ------------------------------------------------------------------ StreetTalk

TEST_F(Vines, FormatStNameCompletesAndRefusesNames)
{
    UseClient(kGoodClient);
    // The longest parts allowed: 31 characters for the item and 15 each for group and
    // organization. With the two @ signs that makes 31 + 1 + 15 + 1 + 15 = 63.
    const std::string i31(31, 'i'), g15(15, 'g'), o15(15, 'o');
    // Missing parts are filled from the login, Alice Smith@Sales@Acme: "ZEL" gains both group and
    // organization, "ZEL@Mktg" just the organization. An empty part is an error and is not filled
    // in, so "ZEL@" does not become "ZEL@Sales@Acme". The last three cases make one part a single
    // character too long while the whole name is still short enough.
    struct Case {
        std::string in;
        uint16_t status;
        std::string out; // when status is 0
    } cases[] = {
        {"ZEL", VNS_OK, "ZEL@Sales@Acme"},               // item only
        {"ZEL@Mktg", VNS_OK, "ZEL@Mktg@Acme"},           // item@group
        {"zel svc@mktg@ORG", VNS_OK, "zel svc@mktg@ORG"}, // full, case kept
        {i31 + "@" + g15 + "@" + o15, VNS_OK, i31 + "@" + g15 + "@" + o15}, // 63 chars
        {"", VNSE_BADNAME, ""},
        {"@Sales", VNSE_BADNAME, ""},
        {"ZEL@", VNSE_BADNAME, ""},
        {"ZEL@@Acme", VNSE_BADNAME, ""},
        {"a@b@c@d", VNSE_BADNAME, ""},
        {i31 + "i", VNSE_BADNAME, ""},
        {"ZEL@" + g15 + "g", VNSE_BADNAME, ""},
        {"ZEL@G@" + o15 + "o", VNSE_BADNAME, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char name[STNAME_SIZE];
        CopyText(name, c.in.c_str());
        EXPECT_EQ(VnsFormatStName(name), c.status);
        // The name is edited in place, so a refusal must leave it exactly as it was passed in.
        EXPECT_EQ(std::string(name), c.status == VNS_OK ? c.out : c.in);
    }
    // No byte of the array is zero. The call has to stop at the array's end and refuse the name
    // instead of searching for a terminator beyond it.
    char unterminated[STNAME_SIZE];
    std::memset(unterminated, 'a', sizeof unterminated);
    EXPECT_EQ(VnsFormatStName(unterminated), VNSE_BADNAME);

    // Short names need the login's group and organization; full ones do not.
    UseClient("[client]\n");
    char name[STNAME_SIZE] = "ZEL";
    EXPECT_EQ(VnsFormatStName(name), VNSE_NOLOGIN);
    CopyText(name, "ZEL@Sales@Acme");
    EXPECT_EQ(VnsFormatStName(name), VNS_OK);
}

TEST_F(Vines, DirectoryLookupIgnoresCase)
{
    UseClient(kGoodClient);
    IPCPORT port;
    char found[STNAME_SIZE];
    ASSERT_EQ(VnsGetRpcPort("zel SERVICE@sales@ACME", port, found), VNS_OK);
    // The caller gets the spelling of the client file, not the one it asked with.
    EXPECT_STREQ(found, "ZEL Service@Sales@Acme");
    // Family 4, a zero, the port with its high byte first (5000 = 0x1388), the four address bytes,
    // then zeros up to 16.
    const Bytes v4 = {4, 0, 0x13, 0x88, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(PortBytes(port), v4);

    std::memset(found, 'z', sizeof found);
    EXPECT_EQ(VnsGetRpcPort("Nobody@Sales@Acme", port, found), VNSE_NONAME);
    // 22 characters and 60 blanks make 82, more than a name in the file can have. The answer is
    // the ordinary "no such name", and nothing may be cut to fit before the comparison.
    std::string tooLong = std::string(kUser) + std::string(60, ' ');
    EXPECT_EQ(VnsGetRpcPort(tooLong.c_str(), port, found), VNSE_NONAME);
}

TEST_F(Vines, ProfileEntriesBelongToOneUserAndKeyword)
{
    UseClient(kGoodClient);
    char entry[PROFILE_ENTRY_SIZE], group[STNAME_SIZE];
    EXPECT_EQ(VnsGetStProfileEntry(kUser, "!setzel", entry, group), VNS_OK);
    EXPECT_STREQ(entry, "/P:FTP22E /H:2 ");
    EXPECT_EQ(VnsGetStProfileEntry("Bob@Sales@Acme", "!SETZEL", entry, group), VNSE_NOENTRY);
    // One character short of the real keyword: a matching beginning is not enough.
    EXPECT_EQ(VnsGetStProfileEntry(kUser, "!SETZE", entry, group), VNSE_NOENTRY);
}

// ------------------------------------------------------------- port encoding

TEST(VinesPort, EndpointsRoundTripThroughPorts)
{
    // Byte 0 is the family, 4 or 6, and bytes 2 and 3 are the port, high byte first. An IPv6
    // address has 16 bytes but only 12 places are left, so 4 zero bytes in a row are dropped and
    // byte 1 records the offset where they belong. For fe80::1:2:3:4 that is offset 2, right
    // behind FE 80.
    struct Case {
        const char *text;
        Bytes port;
    } cases[] = {
        {"127.0.0.1:5000", {4, 0, 0x13, 0x88, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        // ::1 loses its first 4 zero bytes.
        {"[::1]:5001", {6, 0, 0x13, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // fe80:0:0:0:1:2:3:4 loses the 4 zero bytes at offset 2.
        {"[fe80::1:2:3:4]:65535",
         {6, 2, 0xFF, 0xFF, 0xFE, 0x80, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        VnsEndpoint ep, back;
        ASSERT_TRUE(VnsParseEndpoint(c.text, &ep));
        IPCPORT port;
        ASSERT_TRUE(VnsEncodePort(ep, port));
        EXPECT_EQ(PortBytes(port), c.port);
        // Decoding must put the dropped zeros back at the recorded offset, so the full address is
        // compared and not just the packed form.
        ASSERT_TRUE(VnsDecodePort(port, &back));
        EXPECT_EQ(back.family, ep.family);
        EXPECT_EQ(back.port, ep.port);
        // An IPv4 endpoint uses the first 4 bytes of addr; the others carry no meaning and are
        // left out of the comparison.
        EXPECT_EQ(std::memcmp(back.addr, ep.addr, ep.family == AF_INET ? 4 : 16), 0);
    }
    // An IPv6 address needs its brackets: "::1:80" could be read as an address without a port as
    // well as ::1 with port 80. Host names are not looked up, so "localhost:80" is refused too.
    for (const char *bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:5x",
                            "[::1]5000", "[::1]:", "localhost:80", "::1:80", ""}) {
        VnsEndpoint ep;
        EXPECT_FALSE(VnsParseEndpoint(bad, &ep)) << bad;
    }
    // In the last case 4 zeros put back at offset 13 would reach 17 bytes in an address of 16; 12
    // is the highest offset that fits.
    const Bytes undecodable[] = {
        Bytes(16, 0),                                        // no endpoint at all
        {5, 0, 0x13, 0x88, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, // unknown family
        {4, 0, 0, 0, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},       // port 0
        {6, 13, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},  // run past the end
    };
    for (const Bytes &b : undecodable) {
        VnsEndpoint ep;
        EXPECT_FALSE(VnsDecodePort(b.data(), &ep)) << th::Hex(b);
    }
}

// ---------------------------------------------------------------- packers

TEST(VinesPack, PStringWritesCountCharactersAndPad)
{
    // The wire form is a 2-byte count, high byte first, the characters, and a zero byte if needed
    // to make the total even. "ABC" takes 2 + 3 + 1 = 6. With max 4, "ABCDE" keeps 3 characters
    // and also takes 6. Flags 1 and 2 write the string; 0 and 3 write nothing but still return the
    // size it would need.
    struct Case {
        const char *s;
        uint16_t flag, max;
        Bytes wire; // what lands in place; empty when nothing is written
        uint16_t size;
    } cases[] = {
        {"", 1, 64, {0, 0}, 2},
        {"AB", 1, 64, {0, 2, 'A', 'B'}, 4},
        {"ABC", 2, 64, {0, 3, 'A', 'B', 'C', 0}, 6},
        {"ABCDE", 1, 4, {0, 3, 'A', 'B', 'C', 0}, 6}, // cut to max - 1
        {"ABCDE", 1, 5, {0, 4, 'A', 'B', 'C', 'D'}, 6},
        {"ABC", 0, 64, {}, 6}, // size only
        {"ABC", 3, 64, {}, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.s);
        // The filler is a value that the packed strings here never contain, so a byte written past
        // the end shows up.
        Bytes place(16, 0xEE);
        EXPECT_EQ(_PString(c.s, place.data(), c.flag, c.max), c.size);
        // Extended with the same filler to 16 bytes, the expectation covers the untouched rest of
        // the buffer as well as the string.
        Bytes expect = c.wire;
        expect.resize(16, 0xEE);
        EXPECT_EQ(place, expect);
    }
    // Once an error is recorded the packer writes nothing and returns 0, so a run of packing calls
    // can be checked once at its end.
    vnsPackError = 1;
    Bytes place(8, 0xEE);
    EXPECT_EQ(_PString("AB", place.data(), 1, 64), 0);
    EXPECT_EQ(place, Bytes(8, 0xEE));
    // These tests have no fixture to clear the error for them; left set, it would turn the next
    // packing test's calls into no-ops.
    VnsInitPackError();
    EXPECT_EQ(vnsPackError, 0);
}

TEST(VinesPack, UStringReadsWholeStringsOnly)
{
    // `avail` is how many bytes may be read and `size` how many were used, with 0 for a string
    // that is not all there. With max 3, "ABC" is cut to "AB" plus its terminator, yet 6 is
    // returned so that the next field is found. The count 0xFFFF would need 2 + 65535 + 1 = 65538
    // bytes, which 16 bits cannot hold.
    struct Case {
        Bytes wire;
        size_t avail;
        uint16_t max;
        uint16_t size;
        const char *text;
    } cases[] = {
        {{0, 2, 'A', 'B'}, 4, 64, 4, "AB"},
        {{0, 3, 'A', 'B', 'C', 0}, 6, 64, 6, "ABC"},
        {{0, 3, 'A', 'B', 'C', 0}, 6, 3, 6, "AB"},    // cut, but read on behind it all
        {{0, 3, 'A', 'B', 'C', 0}, 5, 64, 0, ""},     // pad byte missing
        {{0, 2, 'A', 'B'}, 3, 64, 0, ""},             // characters missing
        {{0}, 1, 64, 0, ""},                          // no room for the count
        {{0, 0}, 2, 64, 2, ""},
        {{0xFF, 0xFF}, 70000, 64, 0, ""},             // size beyond a 16-bit result
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(th::Hex(c.wire) + " avail " + std::to_string(c.avail));
        Bytes place = c.wire;
        // For the 70000 case the bytes really exist, so the refusal is due to the size and not to
        // missing data, and a faulty read would still stay within the vector.
        place.resize(std::max<size_t>(c.avail, place.size()), 'z');
        char dst[64];
        // With no zero byte in the buffer beforehand, the comparison with "" shows that a failed
        // read still leaves an empty, terminated string.
        std::memset(dst, '?', sizeof dst);
        EXPECT_EQ(_UString(dst, place.data(), 1, c.max, c.avail), c.size);
        EXPECT_STREQ(dst, c.text);
    }
    vnsPackError = 1;
    const unsigned char ab[] = {0, 2, 'A', 'B'};
    char dst[8] = "keep";
    EXPECT_EQ(_UString(dst, ab, 1, 8, 4), 0);
    // This differs from a failed read, which empties the buffer: with an error already recorded,
    // the target is not touched at all.
    EXPECT_STREQ(dst, "keep");
    VnsInitPackError();
}

// ----------------------------------------------------------- UDP peers

// A datagram a peer sends: to the sender of request number `to` (-1: of the
// request just in), from the peer's own socket or, as some other sender
// would, from a socket of its own.
struct Out {
    // Must stay usable for implicit conversion: the tests write answers as plain lists of Bytes,
    // as in std::vector<Out>{wrongId, wrongType}.
    Out(Bytes d, int t = -1, bool s = false) : data(std::move(d)), to(t), stranger(s) {}
    Bytes data;
    int to;
    bool stranger;
};

// A UDP socket on loopback (on a port of its choice, or the one given) that,
// in its own thread, waits (bounded) for each of `requests` datagrams in
// turn, keeps it with its sender and sends what answer() makes for it.
class Peer {
  public:
    using Answer = std::function<std::vector<Out>(const Bytes &request, size_t index)>;
    // Without an answer function no thread is started: the socket is bound and collects datagrams
    // that nobody takes out, which is what Pending looks at. The thread starts last, when socket,
    // port and endpoint are set. Since the socket is bound by then, a datagram sent before the
    // thread runs waits in the queue.
    explicit Peer(Answer answer, int family = AF_INET, size_t requests = 1, uint16_t port = 0)
    {
        fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage sa{};
        socklen_t len;
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&sa);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in->sin_port = htons(port);
            len = sizeof *in;
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&sa);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            in6->sin6_port = htons(port);
            len = sizeof *in6;
        }
        // Port 0 makes the system choose a free port, and getsockname overwrites sa with the one
        // it chose. The && order keeps bind away from a socket that could not be opened.
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), len) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0;
        port_ = PortOf(sa);
        endpoint_ = (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port_);
        if (ok_ && answer)
            thread_ = std::thread([this, answer, requests] { Serve(answer, requests); });
    }
    ~Peer()
    {
        // The thread still uses fd_, so it has to end before the descriptor is closed.
        Join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ok() const { return ok_; }
    uint16_t Port() const { return port_; }
    const std::string &Endpoint() const { return endpoint_; }
    // Request number i and the port it came from, once all are in (empty
    // and 0 when it never came).
    Bytes Request(size_t i = 0)
    {
        // Serve fills requests_ without a lock; the join is what makes reading it here sound. It
        // also means that the call blocks until the expected number of datagrams has come or the
        // wait for the next one has run out.
        Join();
        return i < requests_.size() ? requests_[i] : Bytes();
    }
    uint16_t SenderPort(size_t i)
    {
        Join();
        return i < senders_.size() ? PortOf(senders_[i]) : 0;
    }
    // Whether a datagram is waiting, without waiting for one.
    bool Pending() const
    {
        // One byte is enough, since a longer datagram is simply cut and MSG_PEEK leaves it in the
        // queue. An empty datagram yields 0, hence the test for >= 0.
        unsigned char b;
        return recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }

  private:
    static uint16_t PortOf(const sockaddr_storage &sa)
    {
        return ntohs(sa.ss_family == AF_INET
                         ? reinterpret_cast<const sockaddr_in *>(&sa)->sin_port
                         : reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_port);
    }
    void Join()
    {
        // False for a peer that never had a thread and after the first join, so the accessors and
        // the destructor may all call this.
        if (thread_.joinable())
            thread_.join();
    }
    void Serve(const Answer &answer, size_t requests)
    {
        // Larger than the payload of any UDP datagram, so a request is never cut short unnoticed.
        std::vector<unsigned char> in(65536);
        for (size_t i = 0; i < requests; i++) {
            pollfd p{fd_, POLLIN, 0};
            // Five seconds without a datagram end the thread, not just this round. A test whose
            // request never comes then sees an empty Request instead of hanging in the join.
            if (poll(&p, 1, 5000) != 1)
                return;
            sockaddr_storage from{};
            socklen_t fromlen = sizeof from;
            ssize_t n = recvfrom(fd_, in.data(), in.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fromlen);
            if (n < 0)
                return;
            // Request and sender are stored before answer() runs, so the two vectors share their
            // numbering and an Out may already name the current request.
            requests_.emplace_back(in.begin(), in.begin() + n);
            senders_.push_back(from);
            for (const Out &out : answer(requests_.back(), i)) {
                // at() throws for a request number that has not come yet, and an exception leaving
                // this thread would end the whole test program; `to` may name just the current
                // request or an earlier one.
                const sockaddr_storage &to = out.to < 0 ? from : senders_.at(static_cast<size_t>(out.to));
                // A new socket is given a port of its own when it first sends, so the datagram
                // comes from the right host but the wrong port.
                int fd = out.stranger ? socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0) : fd_;
                // fromlen belongs to the current sender but fits earlier ones too, since a peer's
                // socket has a single address family.
                sendto(fd, out.data.data(), out.data.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to), fromlen);
                if (fd != fd_ && fd >= 0)
                    close(fd);
            }
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::string endpoint_;
    std::vector<Bytes> requests_;
    std::vector<sockaddr_storage> senders_;
    std::thread thread_;
};

// The same answers to every request.
Peer::Answer Reply(std::vector<Bytes> replies)
{
    // The lambda keeps its own copy because it runs in the peer's thread, long after the argument
    // is gone. An empty list makes a peer that takes in its request and stays silent.
    return [replies](const Bytes &, size_t) { return std::vector<Out>(replies.begin(), replies.end()); };
}

// A loopback port that nobody listens on.
std::string ClosedEndpoint()
{
    Peer p(nullptr);
    return p.Endpoint(); // closed when p goes
}

// Leaves 12 bytes in front for the header that _CallRemote fills in. They start as 0xEE, so a
// header byte the call forgot to set would fail the comparison of the whole request. The length
// passed along with the buffer is 12 plus the size of the arguments.
unsigned char *Request(const Bytes &args)
{
    auto *buf = static_cast<unsigned char *>(std::malloc(12 + args.size()));
    std::memset(buf, 0xEE, 12);
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!args.empty())
        std::memcpy(buf + 12, args.data(), args.size());
    return buf;
}

// One remote call with a 2-byte argument; a reply handed out goes to *reply.
uint16_t Call(const std::string &endpoint, Bytes *reply, uint16_t timeout = 500)
{
    IPCPORT port;
    VnsEndpoint ep;
    if (!VnsParseEndpoint(endpoint.c_str(), &ep) || !VnsEncodePort(ep, port))
        return VNSE_BADPORT;
    // 12 header bytes and 2 argument bytes make the 14 passed below.
    unsigned char *buf = Request({1, 2});
    uint16_t st = _CallRemote(port, 11, &buf, 14, timeout, 1, 0);
    // The length is looked up by the pointer that was handed out, so it has to be read before the
    // free. After a failure buf is null and *reply keeps whatever an earlier call put there.
    if (buf != nullptr)
        reply->assign(buf, buf + VnsReplyLength(buf));
    std::free(buf);
    return st;
}

// ----------------------------------------------------------- _CallRemote

TEST_F(Vines, CallRemoteSendsHeaderAndHandsOutTheReply)
{
    UseClient("[client]\nunit = 10\n");
    // Type 2 is success. Bytes 2 and 3 are neither zero nor checked, and the reply is handed out
    // whole with its first four bytes, not just the results behind them.
    const Bytes reply = {0, 2, 0xAA, 0xBB, 1, 2, 3};
    Peer peer(Reply({reply}));
    ASSERT_TRUE(peer.Ok());
    IPCPORT port;
    PortOf(peer.Endpoint(), port);
    unsigned char *buf = Request({0xDE, 0xAD, 0xBE, 0xEF});
    ASSERT_EQ(_CallRemote(port, 253, &buf, 16, 500, 1, 0), VNS_OK);
    const Bytes request = {
        0, 0,       // type: request
        0, 0,       // zero
        0, 0, 0, 0, // zero
        0, 1,       // header value
        0, 253,     // procedure
        0xDE, 0xAD, 0xBE, 0xEF, // arguments as packed
    };
    EXPECT_EQ(peer.Request(), request);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(VnsReplyLength(buf), reply.size());
    EXPECT_EQ(Bytes(buf, buf + reply.size()), reply);
    unsigned char other[8];
    // An address that no call handed out has no known length, and the answer is 0.
    EXPECT_EQ(VnsReplyLength(other), 0u);
    std::free(buf);
}

TEST_F(Vines, CallRemoteReachesIpv6Loopback)
{
    UseClient("[client]\n");
    Peer peer(Reply({{0, 2, 0, 0}}), AF_INET6);
    // A machine without IPv6 fails in bind, which says nothing about the client, so the test is
    // skipped and not failed.
    if (!peer.Ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    IPCPORT port;
    PortOf(peer.Endpoint(), port);
    unsigned char *buf = Request({});
    ASSERT_EQ(_CallRemote(port, 34, &buf, 12, 500, 1, 0), VNS_OK);
    EXPECT_EQ(peer.Request().size(), 12u);
    EXPECT_EQ(VnsReplyLength(buf), 4u);
    std::free(buf);
}

TEST_F(Vines, CallRemoteSkipsOtherTypesAndReturnsFailureCodes)
{
    UseClient("[client]\n");
    // A request type, an unknown type and a datagram too short to hold a type: the call must pass
    // over all three and go on waiting.
    const Bytes skipped[] = {{0, 0, 0xEE, 0xEE, 0xEE, 0xEE}, {0, 4, 0xEE, 0xEE, 0xEE, 0xEE}, {7}};
    // Types 1 and 3 are failures that carry a 16-bit code at offset 4, high byte first: 0x12 0x34
    // gives 0x1234, and bytes behind the code are ignored. A code of 0 would look like success to
    // the caller and becomes VNSE_NOCODE. Five bytes end in the middle of the code, hence
    // VNSE_SHORTREPLY.
    struct Case {
        Bytes last;
        uint16_t status;
    } cases[] = {
        {{0, 2, 0, 0, 9}, VNS_OK},
        {{0, 1, 0, 0, 0x12, 0x34}, 0x1234},
        {{0, 3, 0xFF, 0xFF, 0, 7, 0xAA}, 7},
        {{0, 1, 0, 0, 0, 0}, VNSE_NOCODE},
        {{0, 3, 0, 0, 0}, VNSE_SHORTREPLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(th::Hex(c.last));
        // The datagrams to be skipped go out first, so a call that stopped at one of them would
        // never reach the deciding reply.
        std::vector<Bytes> replies(std::begin(skipped), std::end(skipped));
        replies.push_back(c.last);
        Peer peer(Reply(replies));
        ASSERT_TRUE(peer.Ok());
        IPCPORT port;
        PortOf(peer.Endpoint(), port);
        unsigned char *buf = Request({1, 2});
        EXPECT_EQ(_CallRemote(port, 11, &buf, 14, 500, 1, 0), c.status);
        if (c.status == VNS_OK) {
            ASSERT_EQ(VnsReplyLength(buf), c.last.size());
            EXPECT_EQ(Bytes(buf, buf + c.last.size()), c.last);
        } else {
            EXPECT_EQ(buf, nullptr);
        }
        std::free(buf);
    }
}

// A reply from any other sender than the port's endpoint is not the reply,
// on a new socket as on the kept one.
TEST_F(Vines, CallRemoteTakesRepliesOnlyFromTheEndpoint)
{
    UseClient("[client]\n");
    Peer peer(
        [](const Bytes &, size_t) {
            // The stranger's datagram comes first and reports success. A call that took it would
            // return VNS_OK, while the endpoint's own reply gives 0x4242.
            return std::vector<Out>{{{0, 2, 0, 0, 0x99}, -1, true}, {{0, 1, 0, 0, 0x42, 0x42}}};
        },
        AF_INET, 2);
    ASSERT_TRUE(peer.Ok());
    for (int call = 0; call < 2; call++) {
        SCOPED_TRACE(call);
        Bytes got;
        EXPECT_EQ(Call(peer.Endpoint(), &got), 0x4242);
    }
    // Equal source ports show that the second call really used the kept socket, so both situations
    // were tested.
    EXPECT_EQ(peer.SenderPort(0), peer.SenderPort(1));
}

TEST_F(Vines, CallRemoteFailsWithoutAReply)
{
    UseClient("[client]\nunit = 10\n");
    IPCPORT port;
    {
        Peer silent(Reply({}));
        ASSERT_TRUE(silent.Ok());
        PortOf(silent.Endpoint(), port);
        unsigned char *buf = Request({});
        // Three units of 10 ms make the call give up after about 30 ms.
        EXPECT_EQ(_CallRemote(port, 11, &buf, 12, 3, 1, 0), VNSE_TIMEOUT);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(silent.Request().size(), 12u);
    }
    // Refused at once: waiting out 6000 units of 10 ms would overrun the
    // test's own time limit.
    PortOf(ClosedEndpoint(), port);
    unsigned char *buf = Request({});
    EXPECT_EQ(_CallRemote(port, 11, &buf, 12, 6000, 1, 0), VNSE_REFUSED);
    EXPECT_EQ(buf, nullptr);

    // A port of zeros names no endpoint, so the call fails before there is anywhere to send to;
    // the buffer is given up all the same.
    IPCPORT none = {};
    buf = Request({});
    EXPECT_EQ(_CallRemote(none, 11, &buf, 12, 3, 1, 0), VNSE_BADPORT);
    EXPECT_EQ(buf, nullptr);
}

// The calls keep one socket: the same for the same endpoint, a new one
// connected to a new endpoint.
TEST_F(Vines, CallRemoteKeepsOneSocketPerEndpoint)
{
    UseClient("[client]\n");
    const Bytes fromA = {0, 2, 0, 0, 0xA}, fromB = {0, 2, 0, 0, 0xB};
    // Peer a expects two requests, so its thread would wait for the second one; peer b takes the
    // single call in between endpoints.
    Peer a(Reply({fromA}), AF_INET, 2);
    Peer b(Reply({fromB}));
    ASSERT_TRUE(a.Ok() && b.Ok());
    Bytes got;
    for (int call = 0; call < 2; call++) {
        EXPECT_EQ(Call(a.Endpoint(), &got), VNS_OK);
        EXPECT_EQ(got, fromA);
    }
    EXPECT_EQ(Call(b.Endpoint(), &got), VNS_OK);
    EXPECT_EQ(got, fromB);
    EXPECT_EQ(b.Request().size(), 14u);
    // SenderPort waits for a's thread to end. After that nothing removes datagrams from a's
    // socket, and the look at Pending below can be relied on.
    EXPECT_EQ(a.SenderPort(0), a.SenderPort(1));
    EXPECT_FALSE(a.Pending()); // the call to b did not go to a
}

// The header holds no request number: after a time-out the socket goes, so
// that the late answer to that call, coming in just before the next call's,
// goes nowhere.
TEST_F(Vines, CallRemoteTakesNoLateReplyAfterATimeOut)
{
    UseClient("[client]\nunit = 10\n");
    const Bytes late = {0, 2, 0, 0, 0x1A, 0x7E}, answer = {0, 2, 0, 0, 0xA2};
    Peer peer(
        [&](const Bytes &, size_t i) {
            // The first request gets no answer. On the second, the late reply goes to the first
            // sender before the proper one goes out, so a call still using the old socket would
            // read the wrong reply first.
            return i == 0 ? std::vector<Out>{} : std::vector<Out>{{late, 0}, {answer}};
        },
        AF_INET, 2);
    ASSERT_TRUE(peer.Ok());
    Bytes got;
    EXPECT_EQ(Call(peer.Endpoint(), &got, 3), VNSE_TIMEOUT);
    EXPECT_EQ(Call(peer.Endpoint(), &got), VNS_OK);
    EXPECT_EQ(got, answer);
    EXPECT_NE(peer.SenderPort(0), peer.SenderPort(1));
}

// A service that sends a second datagram for one request: once it waits on
// the kept socket, the next call does not take it for its reply.
TEST_F(Vines, CallRemoteTakesNoSecondAnswerToAnEarlierCall)
{
    UseClient("[client]\n");
    const Bytes first = {0, 2, 0, 0, 1}, next = {0, 2, 0, 0, 2};
    const Bytes extras[] = {first, {0, 1, 0, 0, 0x42, 0x42}}; // a duplicate, a failure
    for (const Bytes &extra : extras) {
        SCOPED_TRACE(th::Hex(extra));
        Peer peer(
            [&](const Bytes &, size_t i) {
                // Both datagrams answer request 0. The first ends the call, and the extra one is
                // left over for the kept socket.
                return i == 0 ? std::vector<Out>{{first}, {extra}} : std::vector<Out>{{next}};
            },
            AF_INET, 2);
        ASSERT_TRUE(peer.Ok());
        Bytes got;
        ASSERT_EQ(Call(peer.Endpoint(), &got), VNS_OK);
        EXPECT_EQ(got, first);
        // Waits until the extra datagram has arrived. Without this the next call could start
        // before it, and the test would pass without having tried anything.
        pollfd p{VnsRemoteSocketForTests(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(Call(peer.Endpoint(), &got), VNS_OK);
        EXPECT_EQ(got, next);
    }
}

// An endpoint that stops listening refuses the next call on the kept socket
// at once: waiting out 6000 units of 10 ms would overrun the test's own time
// limit.
TEST_F(Vines, CallRemoteOnTheKeptSocketIsRefusedAtOnce)
{
    UseClient("[client]\nunit = 10\n");
    std::string endpoint;
    Bytes got;
    {
        Peer peer(Reply({{0, 2, 0, 0}}));
        ASSERT_TRUE(peer.Ok());
        endpoint = peer.Endpoint();
        ASSERT_EQ(Call(endpoint, &got), VNS_OK);
        peer.Request();
    }
    // The socket outlives the peer it was connected to, and the client has not yet noticed that
    // the other end is gone.
    ASSERT_GE(VnsRemoteSocketForTests(), 0);
    EXPECT_EQ(Call(endpoint, &got, 6000), VNSE_REFUSED);
}

// A refusal of an earlier datagram that still waits on the kept socket does
// not fail a call to the endpoint, which listens again.
TEST_F(Vines, CallRemoteIsNotFailedByAnEarlierRefusal)
{
    UseClient("[client]\n");
    std::string endpoint;
    uint16_t port = 0;
    Bytes got;
    {
        Peer peer(Reply({{0, 2, 0, 0}}));
        ASSERT_TRUE(peer.Ok());
        endpoint = peer.Endpoint();
        port = peer.Port();
        ASSERT_EQ(Call(endpoint, &got), VNS_OK);
        peer.Request();
    }
    // A datagram to the closed port brings its refusal back to the socket.
    const int fd = VnsRemoteSocketForTests();
    ASSERT_GE(fd, 0);
    // send() names no target, so this works because the kept socket is connected to the endpoint.
    ASSERT_EQ(send(fd, "x", 1, 0), 1);
    // With no events asked for, poll still reports POLLERR, and it does so without clearing the
    // error. The refusal is therefore still waiting when the next call begins.
    pollfd p{fd, 0, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_NE(p.revents & POLLERR, 0);

    const Bytes answer = {0, 2, 0, 0, 7};
    // Bound to the same port as before, so the endpoint is unchanged and the client has no reason
    // to open a new socket.
    Peer again(Reply({answer}), AF_INET, 1, port);
    ASSERT_TRUE(again.Ok()) << "port " << port << " taken meanwhile";
    EXPECT_EQ(Call(endpoint, &got), VNS_OK);
    EXPECT_EQ(got, answer);
}

// ------------------------------------------------------------- VnsFindSvc

Bytes Answer(const Bytes &request, uint8_t family, uint16_t port, const Bytes &addr)
{
    // An answer is the type 0x0011, the request's id repeated from its offsets 16 and 17, the
    // family, a zero, the port with its high byte first, and the address at its full length. at()
    // makes a request too short to hold an id fail loudly.
    Bytes a = {0x00, 0x11, request.at(16), request.at(17), family, 0,
               static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    std::copy(addr.begin(), addr.end(), std::back_inserter(a));
    return a;
}

const Bytes kLoop4 = {127, 0, 0, 1};
const Bytes kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Varies just the radius and the first of the four key blocks; the other numbers are fixed so that
// the expected request bytes can be written out.
uint16_t Search(IPCPORT port, int16_t hops, const Bytes &key)
{
    return VnsFindSvc(368, port, hops, 4, 41100, 70000, static_cast<uint16_t>(key.size()),
                      key.data(), 0, nullptr, 0, nullptr, 0, nullptr);
}

TEST_F(Vines, FindSvcSendsTheSearchAndTakesTheFirstValidAnswer)
{
    // Four answers that must be passed over come before the good one: one bit off in the id, the
    // wrong type, an address of 3 bytes where 4 are due, and an IPv6 address without the zeros a
    // port has to drop. Each has its own port number, so a failure shows which one was taken.
    Peer near([](const Bytes &req, size_t) {
        Bytes wrongId = Answer(req, 4, 1111, kLoop4);
        wrongId[3] ^= 1;
        Bytes wrongType = Answer(req, 4, 2222, kLoop4);
        wrongType[1] = 0x12;
        Bytes cut = Answer(req, 4, 3333, {127, 0, 0});
        Bytes noRun = Answer(req, 6, 4444, {0x20, 1, 0xd, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6});
        return std::vector<Out>{wrongId, wrongType, cut, noRun, Answer(req, 6, 5002, kLoop6)};
    });
    Peer far(nullptr);
    ASSERT_TRUE(near.Ok() && far.Ok());
    // With a radius of 2 the entry at distance 2 is asked and the one at 3 is not. The entry for
    // 369 is at distance 0, so only its category keeps it out.
    UseClient("[client]\nsearch-wait = 5000\n[neighbourhood]\n368 2 = " + near.Endpoint() +
              "\n368 3 = " + far.Endpoint() + "\n369 0 = " + far.Endpoint() + "\n");
    Bytes key = {'1', 1, 2, 3, 4, 5, 0xAB, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    IPCPORT port = {};
    ASSERT_EQ(Search(port, 2, key), VNS_OK);
    // Port 5002 is 0x138A, and ::1 drops its 4 zero bytes at offset 0, as in the port tests.
    EXPECT_EQ(PortBytes(port), (Bytes{6, 0, 0x13, 0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

    Bytes req = near.Request();
    // 18 header bytes, a 2-byte length with 15 key bytes, and three empty blocks of 2 bytes each:
    // 18 + 17 + 6 = 41. This must be an ASSERT because the id bytes are read from req just below.
    ASSERT_EQ(req.size(), 41u);
    // The id cannot be known beforehand, so it is copied from the request itself; the other bytes
    // are written out.
    Bytes expect = {
        0x00, 0x10,             // search request
        0x01, 0x70,             // category 368
        0x00, 0x02,             // radius
        0x00, 0x04,             // constant
        0x00, 0x00, 0xA0, 0x8C, // 41100
        0x00, 0x01, 0x11, 0x70, // 70000
        req[16], req[17],       // request id
        0x00, 0x0F,             // first block: 15 bytes
    };
    expect.insert(expect.end(), key.begin(), key.end());
    expect.insert(expect.end(), {0, 0, 0, 0, 0, 0}); // three empty blocks
    EXPECT_EQ(th::Hex(req), th::Hex(expect));
    // Too far away, or of another category: never asked.
    EXPECT_FALSE(far.Pending());
}

TEST_F(Vines, FindSvcGivesUpWhenNobodyCanAnswer)
{
    // A search that waited out 60 s instead of giving up at once would
    // overrun the test's own time limit.
    IPCPORT port = {};
    Peer silent(Reply({}));
    ASSERT_TRUE(silent.Ok());
    // Both entries at distance 1 refuse, and the silent peer is at distance 5. It must stay
    // outside the radius of the first three searches, or the last of them would wait for it.
    UseClient("[client]\nsearch-wait = 60000\n[neighbourhood]\n368 1 = " + ClosedEndpoint() +
              "\n368 1 = " + ClosedEndpoint() + "\n368 5 = " + silent.Endpoint() + "\n");
    EXPECT_EQ(Search(port, 0, {}), VNSE_NOSVC);  // nobody within the radius
    EXPECT_EQ(Search(port, -1, {}), VNSE_NOSVC); // a negative radius reaches none
    EXPECT_EQ(Search(port, 1, {}), VNSE_NOSVC);  // all refused
    // A failed search leaves the caller's port as it was.
    EXPECT_EQ(PortBytes(port), Bytes(16, 0));

    // The wait is cut to 20 ms because this time somebody is asked and does not answer, so the
    // search has to run to its end.
    UseClient("[client]\nsearch-wait = 20\n[neighbourhood]\n368 5 = " + silent.Endpoint() + "\n");
    EXPECT_EQ(Search(port, 5, {}), VNSE_NOSVC); // no answer in time
    // The peer keeps a single request, and the earlier searches did not reach it, so this is the
    // one with radius 5.
    EXPECT_EQ(silent.Request().size(), 26u); // 18 + four empty blocks
}

} // namespace
