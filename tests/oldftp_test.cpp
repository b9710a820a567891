// PC/TCP 2.0x deconfiguration against stub ifconfig and ipconfig commands
// that record their arguments; the real commands are never on the path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "program/oldftp.h"
#include "program/runstate.h"
#include "tests/harness.h"

namespace {

const std::vector<std::string> kCommands = {
    "ifconfig ifcust0 127.0.0.1",
    "ipconfig $ipcust gw 127.0.0.1",
    "ifconfig ifcust0 subnet clear",
    "ipconfig $ipcust ds clear",
};

// Runs with path as PATH and dir as the working folder; both are put back.
struct Surroundings {
    Surroundings(const std::string &path, const std::string &dir)
    {
        const char *p = std::getenv("PATH");
        oldPath = p != nullptr ? p : "";
        char here[4096];
        oldDir = getcwd(here, sizeof here) != nullptr ? here : "/";
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(chdir(dir.c_str()), 0);
        DebugMode = 0;
        QuietMode = 0;
    }
    ~Surroundings()
    {
        setenv("PATH", oldPath.c_str(), 1);
        EXPECT_EQ(chdir(oldDir.c_str()), 0);
        DebugMode = 0;
    }
    std::string oldPath, oldDir;
};

std::string StubFirst(const th::StubBin &stub)
{
    return stub.Path() + ":/usr/bin:/bin";
}

TEST(OldFtp, ConvertIPToText)
{
    const struct {
        int32_t ip;
        const char *text;
    } cases[] = {
        {0, "0.0.0.0"},
        {0x0A010203, "10.1.2.3"},
        {-1, "255.255.255.255"},
        {static_cast<int32_t>(0x80000001u), "128.0.0.1"},
        {0x00FF0010, "0.255.0.16"},
    };
    for (const auto &c : cases) {
        char out[20];
        std::memset(out, '#', sizeof out);
        ConvertIPToText(c.ip, out);
        EXPECT_EQ(std::string(out), c.text);
        EXPECT_EQ(out[16], '#');
    }
}

// Outside debug mode the four commands run in order with $ipcust handed over
// as it is written, and their output is thrown away without a file NUL.
TEST(OldFtp, RunsTheFourCommandsQuietly)
{
    th::StubBin stub;
    th::TempDir work;
    {
        Surroundings s(StubFirst(stub), work.path);
        testing::internal::CaptureStdout();
        EXPECT_EQ(DeConfigOldFtp(1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_EQ(stub.Calls(), kCommands);
    EXPECT_FALSE(work.Exists("NUL"));
}

// In debug mode each command line is shown before it runs, and its own
// output follows it.
TEST(OldFtp, DebugShowsEachCommandBeforeItsOutput)
{
    th::StubBin stub;
    th::TempDir work;
    std::string shown;
    {
        Surroundings s(StubFirst(stub), work.path);
        DebugMode = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(DeConfigOldFtp(1), 0);
        shown = testing::internal::GetCapturedStdout();
    }
    std::string expected;
    for (const std::string &c : kCommands)
        expected += c + "\n" + c.substr(0, c.find(' ')) + " output\n";
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(stub.Calls(), kCommands);
}

// A word of the command line reaches the command as one literal argument.
TEST(OldFtp, MySystemHandsWordsOverLiterally)
{
    th::StubBin stub;
    th::TempDir work;
    int16_t st;
    {
        Surroundings s(StubFirst(stub), work.path);
        char line[255] = "ifconfig it's $HOME `x` a;b";
        st = MySystem(line, sizeof line);
    }
    EXPECT_EQ(st, 0);
    EXPECT_EQ(stub.Calls(), std::vector<std::string>{"ifconfig it's $HOME `x` a;b"});
}

// A failed command ends the run with code 12 and the message of its step;
// the later commands do not run.
TEST(OldFtp, FailedCommandStops)
{
    const struct {
        int step;
        int status;
        const char *message;
    } cases[] = {
        {1, 1, "ifconfig failed while deassigning IP address."},
        {2, 255, "ifconfig failed while deassigning default gateway."},
        {3, 2, "ifconfig failed while assigning subnet mask."},
        {4, 1, "ipconfig failed while assigning domain name server."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        th::StubBin stub;
        th::TempDir work;
        stub.FailAt(c.step, c.status);
        EXPECT_EXIT(
            {
                setenv("VINES_CLIENT", work.File("no-client").c_str(), 1);
                Surroundings s(StubFirst(stub), work.path);
                dup2(STDERR_FILENO, STDOUT_FILENO);
                DeConfigOldFtp(1);
                std::exit(0);
            },
            testing::ExitedWithCode(12),
            testing::Eq(std::string("ERROR(12): ") + c.message + "Aborting...\n\n" +
                        th::NoClientFile(work.File("no-client"))));
        std::vector<std::string> ran(kCommands.begin(), kCommands.begin() + c.step);
        EXPECT_EQ(stub.Calls(), ran);
    }
}

// A command that is not there is a failure, not a success (the shell's
// complaint goes to standard error, so only the exit is looked at).
TEST(OldFtp, MissingCommandFails)
{
    th::TempDir empty;
    EXPECT_EXIT(
        {
            setenv("VINES_CLIENT", empty.File("no-client").c_str(), 1);
            Surroundings s(empty.path, empty.path);
            QuietMode = 1;
            DeConfigOldFtp(1);
            std::exit(0);
        },
        testing::ExitedWithCode(12), "");
}

} // namespace
