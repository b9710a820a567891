// Settings strings from the environment variable "ZEL" and the profile entry
// "!SETZEL": what each string leaves in the run state and the trace it prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "program/runstate.h"
#include "program/zel_func.h"
#include "tests/harness.h"
#include "vines/vns_internal.h"

namespace {

// The part of the run state that a settings string can change.
struct Settings {
    // Held as strings so that rows compare by content, whatever the size of the buffers in the run
    // state.
    std::string svc, alt, proto, rule;
    int hop;
    int noalt;
};

// 15 doubles as "no hop count given": /H replaces it, but leaves any other count alone.
const Settings kFresh = {"", "", "", "", 15, 0};

// Sets these six fields and nothing else; the modes and UserName keep their values, so Reset
// clears those itself.
void Apply(const Settings &s)
{
    CopyText(ServiceName, s.svc.c_str());
    CopyText(AlternateService, s.alt.c_str());
    CopyText(ProtocolName, s.proto.c_str());
    CopyText(RuleName, s.rule.c_str());
    HopCount = static_cast<int16_t>(s.hop);
    NoAlt = static_cast<int16_t>(s.noalt);
}

// Compares all six fields, so each row also proves that the settings its string does not mention
// stayed as they were. The row's name goes into every message because the loops set no scoped
// trace.
void ExpectState(const Settings &want, const std::string &where)
{
    EXPECT_EQ(std::string(ServiceName), want.svc) << where;
    EXPECT_EQ(std::string(AlternateService), want.alt) << where;
    EXPECT_EQ(std::string(ProtocolName), want.proto) << where;
    EXPECT_EQ(std::string(RuleName), want.rule) << where;
    EXPECT_EQ(HopCount, want.hop) << where;
    EXPECT_EQ(NoAlt, want.noalt) << where;
}

class SettingsTest : public testing::Test {
  protected:
    void SetUp() override { Reset(); }
    void TearDown() override
    {
        // The run state and the environment outlive a test, so both are cleared for the next one.
        Reset();
        unsetenv("ZEL");
        unsetenv("VINES_CLIENT");
        VnsResetClientForTests();
    }
    static void Reset()
    {
        Apply(kFresh);
        DebugMode = 0;
        QuietMode = 0;
        UserName[0] = '\0';
    }
};

std::string Rep(char c, size_t n)
{
    return std::string(n, c);
}

// The format must contain "%s"; without it find returns npos and replace throws.
std::string Msg(const char *format, const std::string &value)
{
    std::string s(format);
    return s.replace(s.find("%s"), 2, value);
}

// These helpers take the value as it is stored, after any cut: "/P:FTP22EXTRA" is traced as
// FTP22EX. There is none for /N, which sets NoAlt without a trace.
std::string Svc(const std::string &v) { return Msg("ZEL Service %s found in user's profile.\n", v); }
std::string Alt(const std::string &v) { return Msg("Alternate ZEL Service %s found in user's profile.\n", v); }
std::string Prot(const std::string &v) { return Msg("ZEL Protocol %s found in user's profile.\n", v); }
std::string Rule(const std::string &v) { return Msg("ZEL Rule %s found in user's profile.\n", v); }
// Takes the parsed number as text, so "/H:abc" is expected as "0".
std::string Hop(const std::string &v) { return Msg("ZEL HopCount %s found in user's profile.\n", v); }

// The row gives the state before and after because many switches act only on a field that is still
// unset.
struct ParseCase {
    const char *what;
    std::string text;
    Settings before;
    Settings after;
    std::string trace; // in debug mode
};

TEST_F(SettingsTest, ParseStringTable)
{
    const std::string a100 = Rep('a', 100);
    // Service, protocol and rule are filled only while empty, so the first /P wins; /A always
    // overwrites, so the last one wins. A leading name runs to a blank, or to the closing quote
    // and its tail, and a slash does not end it. Behind a switch letter one character is dropped
    // as separator, whatever it is, which is why "/PFTP20E" gives TP20E. The kept lengths are 63
    // for service and alternate, 15 for a rule, 7 for a protocol and 3 for a hop count, so 12345
    // becomes 123.
    const ParseCase cases[] = {
        {"empty string gives an empty name", "", kFresh, kFresh, Svc("")},
        {"switches only keep the service", "/P:FTP22E", {"Pre", "", "", "", 15, 0},
         {"Pre", "", "FTP22E", "", 15, 0}, Prot("FTP22E")},
        {"quoted name with blanks", "\"My Service@Org@Co\" /P:FTP22E", kFresh,
         {"My Service@Org@Co", "", "FTP22E", "", 15, 0}, Svc("My Service@Org@Co") + Prot("FTP22E")},
        {"every switch, lower case letters", "Svc@O@C /p:ftp21i /a:Alt@O@C /n /r:Rule1 /h:4", kFresh,
         {"Svc@O@C", "Alt@O@C", "ftp21i", "Rule1", 4, 1},
         Svc("Svc@O@C") + Prot("ftp21i") + Alt("Alt@O@C") + Rule("Rule1") + Hop("4")},
        {"any separator", "/P=FTP20E", kFresh, {"", "", "FTP20E", "", 15, 0}, Prot("FTP20E")},
        {"no separator loses the first character", "/PFTP20E", kFresh, {"", "", "TP20E", "", 15, 0},
         Prot("TP20E")},
        {"unclosed quote swallows the switches", "\"Open Quote /P:FTP22E /N", kFresh,
         {"Open Quote /P:FTP22E /N", "", "", "", 15, 0}, Svc("Open Quote /P:FTP22E /N")},
        {"quote inside a name is dropped", "Na\"me /P:X", kFresh, {"Name", "", "X", "", 15, 0},
         Svc("Name") + Prot("X")},
        {"quoted part joins its tail", "\"Quoted\"Tail /N", kFresh, {"QuotedTail", "", "", "", 15, 1},
         Svc("QuotedTail")},
        {"slash inside the name", "Name/P:FTP22E", kFresh, {"Name/P:FTP22E", "", "", "", 15, 0},
         Svc("Name/P:FTP22E")},
        {"leading blank gives an empty name", " /P:FTP22E", kFresh, {"", "", "FTP22E", "", 15, 0},
         Svc("") + Prot("FTP22E")},
        {"tab is part of the name", "Svc\tName /P:x", kFresh, {"Svc\tName", "", "x", "", 15, 0},
         Svc("Svc\tName") + Prot("x")},
        {"first /P and last /A win", "/P:FIRST /P:SECOND /A:one /A:two", kFresh,
         {"", "two", "FIRST", "", 15, 0}, Prot("FIRST") + Alt("one") + Alt("two")},
        {"hop count without digits", "/H:abc", kFresh, {"", "", "", "", 0, 0}, Hop("0")},
        {"negative hop count", "/H:-5", kFresh, {"", "", "", "", -5, 0}, Hop("-5")},
        {"hop count already given", "/H:7", {"", "", "", "", 5, 0}, {"", "", "", "", 5, 0}, ""},
        {"slash inside a rule value", "/R:a/b/P:FTP22E", kFresh, {"", "", "", "a/b/P:FTP22E", 15, 0},
         Rule("a/b/P:FTP22E")},
        {"unknown letter skips to the next slash", "/X:foo/P:bar /Y /N", kFresh,
         {"", "", "bar", "", 15, 1}, Prot("bar")},
        {"empty /A empties the alternate", "/A:", {"", "Old", "", "", 15, 0}, kFresh, Alt("")},
        {"value letters at the very end", "/R:x /P", kFresh, {"", "", "", "x", 15, 0},
         Rule("x") + Prot("")},
        {"separator at the very end", "/N /H:", kFresh, {"", "", "", "", 0, 1}, Hop("0")},
        {"alternate letter at the very end", "/A", {"", "Old", "", "", 15, 0}, kFresh, Alt("")},
        {"lone slash", "/", kFresh, kFresh, ""},
        {"set fields stay", "Other /P:FTP22E /R:R1 /H:9", {"Svc", "", "FTP20I", "R0", 3, 0},
         {"Svc", "", "FTP20I", "R0", 3, 0}, ""},
        // Values longer than their room are cut; the scan goes on behind them.
        {"long /P", "/P:FTP22EXTRA /N", kFresh, {"", "", "FTP22EX", "", 15, 1}, Prot("FTP22EX")},
        {"long /H", "/H:12345 /N", kFresh, {"", "", "", "", 123, 1}, Hop("123")},
        {"long /R", "/R:ABCDEFGHIJKLMNOPQRSTUVWXYZ /N", kFresh,
         {"", "", "", "ABCDEFGHIJKLMNO", 15, 1}, Rule("ABCDEFGHIJKLMNO")},
        {"long /A", "/A:" + a100 + " /P:FTP22E", kFresh, {"", Rep('a', 63), "FTP22E", "", 15, 0},
         Alt(Rep('a', 63)) + Prot("FTP22E")},
        {"long quoted name", '"' + Rep('q', 70) + " q\" /N", kFresh, {Rep('q', 63), "", "", "", 15, 1},
         Svc(Rep('q', 63))},
        // The leading name is looked for only below position 255.
        {"name stops at 255 on a slash", Rep('x', 255) + "/P:FTP22E", kFresh,
         {Rep('x', 63), "", "FTP22E", "", 15, 0}, Svc(Rep('x', 63)) + Prot("FTP22E")},
        {"slash at 254 stays in the name", Rep('x', 254) + "/P:FTP22E", kFresh,
         {Rep('x', 63), "", "", "", 15, 0}, Svc(Rep('x', 63))},
        {"thousands of characters", "/P:" + Rep('p', 5000) + " /H:2", kFresh,
         {"", "", Rep('p', 7), "", 2, 0}, Prot(Rep('p', 7)) + Hop("2")},
        {"past the 16-bit range", "/A:" + Rep('z', 40000) + " /N /P:FTP22E", kFresh,
         {"", Rep('z', 63), "FTP22E", "", 15, 1}, Alt(Rep('z', 63)) + Prot("FTP22E")},
    };
    for (const ParseCase &c : cases) {
        // Overwrites all six fields, so nothing carries over from the row before.
        Apply(c.before);
        DebugMode = 1;
        // An exact-sized block, so that a read past the terminator is caught
        // by the address sanitizer.
        std::unique_ptr<char[]> exact(new char[c.text.size() + 1]);
        // The extra byte is the terminator, the last one the parser may read.
        std::memcpy(exact.get(), c.text.c_str(), c.text.size() + 1);
        testing::internal::CaptureStdout();
        ParseString(exact.get());
        std::string out = testing::internal::GetCapturedStdout();
        // The trace is compared as a whole, so its order must follow the switches in the string.
        EXPECT_EQ(out, c.trace) << c.what;
        ExpectState(c.after, c.what);
    }
}

TEST_F(SettingsTest, TraceOnlyInDebugMode)
{
    QuietMode = 1;
    DebugMode = 0;
    testing::internal::CaptureStdout();
    // Names every setting, to show that they all take effect although nothing is printed.
    ParseString("Svc@O@C /P:FTP22E /A:Alt /R:R /H:3 /N");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ExpectState({"Svc@O@C", "Alt", "FTP22E", "R", 3, 1}, "silent");

    // Quiet mode does not silence the trace.
    Reset();
    // Reset has just cleared both modes, so quiet mode must be set again beside debug mode.
    QuietMode = 1;
    DebugMode = 1;
    testing::internal::CaptureStdout();
    ParseString("/P:FTP22E");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Prot("FTP22E"));
}

struct EnvCase {
    const char *what;
    // A null pointer stands for an unset variable, which differs from an empty string: parsing an
    // empty string counts as giving an empty name.
    const char *value; // nullptr: the variable is not set
    Settings before;
    Settings after;
};

TEST_F(SettingsTest, EnvironmentTable)
{
    // The first 79 characters are all 'n', so no switch is seen and the name is then cut to 63.
    const std::string longName = Rep('n', 100) + " /P:FTP22E";
    // "/P:FTP22E " takes 10 of the 79 characters and 69 'x' fill the rest, so /H:3 is never
    // reached and the hop count stays 15.
    const std::string huge = "/P:FTP22E " + Rep('x', 3000) + " /H:3";
    // 3 + 74 characters put "/N" at positions 78 and 79, the last ones read. No blank stands
    // before it, so it belongs to the rule value and NoAlt stays 0; the /P behind it is lost.
    const std::string cutRule = "/R:" + Rep('r', 74) + "/N /P:FTP22E";
    const EnvCase cases[] = {
        {"no variable", nullptr, {"Cmd", "", "", "", 15, 0}, {"Cmd", "", "", "", 15, 0}},
        {"name and switches", "Env@O@C /P:FTP22E /H:3 /N", kFresh, {"Env@O@C", "", "FTP22E", "", 3, 1}},
        {"command-line hop count 15 is replaced", "/H:3", {"", "", "", "", 15, 0}, {"", "", "", "", 3, 0}},
        {"command-line hop count 5 stays", "/H:3", {"", "", "", "", 5, 0}, {"", "", "", "", 5, 0}},
        // Only the first 79 characters are read: the switch behind is lost.
        {"value over 79 characters", longName.c_str(), kFresh, {Rep('n', 63), "", "", "", 15, 0}},
        {"value of thousands", huge.c_str(), kFresh, {"", "", "FTP22E", "", 15, 0}},
        {"cut inside a value", cutRule.c_str(), kFresh,
         {"", "", "", Rep('r', 15), 15, 0}},
    };
    for (const EnvCase &c : cases) {
        Apply(c.before);
        // A row without a value has to remove the variable, or it would see one left by an earlier
        // row or by the caller's environment.
        if (c.value)
            setenv("ZEL", c.value, 1);
        else
            unsetenv("ZEL");
        GetZELEnvironment();
        ExpectState(c.after, c.what);
    }
}

// A client file whose profile for UserName holds the given "!SETZEL" entry.
struct ProfileClient {
    // A null entry still writes a profile, but under another key and with settings that would show
    // up in the state if they were applied by mistake.
    explicit ProfileClient(const std::string *entry)
    {
        th::Client c;
        if (entry)
            c.profile.push_back({"!SETZEL", *entry});
        else
            c.profile.push_back({"!OTHER", "Svc@O@C /P:FTP22E"});
        dir.Write("client", c.Text());
        setenv("VINES_CLIENT", dir.File("client").c_str(), 1);
        VnsResetClientForTests();
        // The profile is looked up for UserName, so it has to be the user the client file was
        // written for.
        CopyText(UserName, c.user.c_str());
    }
    // Holds the client file that VINES_CLIENT names, so the object must stay in scope until the
    // profile has been read.
    th::TempDir dir;
};

struct ProfileCase {
    const char *what;
    // A pointer, so that a missing entry and an empty one remain different cases.
    const std::string *entry; // nullptr: no "!SETZEL" entry
    Settings before;
    Settings after;
};

TEST_F(SettingsTest, ProfileTable)
{
    const std::string plain = "Prof@O@C /A:Alt@O@C /P:FTP21I";
    const std::string empty = "";
    // 254 characters; the last switch ends at the last character.
    std::string full = "/N /A:" + Rep('a', 200) + " /H:2 ";
    // Pads with 254 - 212 - 9 = 33 blanks, so that the 9 characters of "/P:FTP22E" end exactly at
    // 254. A loss of even the last character would show as FTP22 in the result.
    full += Rep(' ', 254 - full.size() - 9) + "/P:FTP22E";
    ASSERT_EQ(full.size(), 254u);
    // The old alternate goes in every row, even when the profile has no entry to replace it.
    // Service and NoAlt are not cleared: "Cmd" and 1 survive the second row.
    const ProfileCase cases[] = {
        {"entry applies, alternate replaced", &plain, {"", "EnvAlt", "", "", 15, 0},
         {"Prof@O@C", "Alt@O@C", "FTP21I", "", 15, 0}},
        {"no entry empties the alternate only", nullptr, {"Cmd", "EnvAlt", "", "", 15, 1},
         {"Cmd", "", "", "", 15, 1}},
        {"empty entry gives an empty name", &empty, {"", "EnvAlt", "", "", 15, 0}, kFresh},
        {"254-character entry", &full, kFresh, {"", Rep('a', 63), "FTP22E", "", 2, 1}},
    };
    for (const ProfileCase &c : cases) {
        // Built anew for each row, so each lookup reads a file holding just that row's entry.
        ProfileClient client(c.entry);
        Apply(c.before);
        GetServiceFromProfile();
        ExpectState(c.after, c.what);
    }
}

TEST_F(SettingsTest, EnvironmentAlternateNeedsTheProfile)
{
    ProfileClient client(nullptr);
    setenv("ZEL", "/A:EnvAlt@O@C", 1);
    DebugMode = 1;
    testing::internal::CaptureStdout();
    GetZELEnvironment();
    // Has to run after the environment is read, since the point is that it discards the alternate
    // taken from there.
    GetServiceFromProfile();
    // The single line shows that the environment's alternate was accepted first; emptying it
    // afterwards prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), Alt("EnvAlt@O@C"));
    EXPECT_STREQ(AlternateService, "");
}

} // namespace
