// The logout examples: the ~/.bash_logout line, run by a login shell as it
// ends, and the systemd user unit, verified by systemd-analyze and its stop
// command run as the service manager would.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

const std::string kExamples = TAVOL_SOURCE_DIR "/examples/";
const std::string &kIni = th::ExampleIni();
const std::string &kIniRewritten = th::ExampleIniRewritten();

std::string NotReleased(int status)
{
    return "tavol: exit status " + std::to_string(status) + ": the IP address was not given back\n";
}
std::string NotRewritten(int status)
{
    return "tavol: exit status " + std::to_string(status) +
           ": PCTCP.INI was not rewritten; look at it and PCTCP.BAK\n";
}

// A folder whose only entry is "tavol", the program under test.
struct TavolOnPath {
    TavolOnPath() { EXPECT_EQ(symlink(TAVOL_BIN, dir.File("tavol").c_str()), 0); }
    th::TempDir dir;
};

// The example file as ~/.bash_logout of a login shell that runs "exit":
// bash reads the file then, as at the end of a session.
TEST(Logout, BashLogoutLine)
{
    struct Case {
        const char *name;
        std::string setzel; // the profile's settings string
        bool logged_in;
        bool ini; // a PCTCP.INI in place
        bool tavol_on_path;
        std::string pctcp; // PCTCP, a name in the folder
        int fail_command;  // the PC/TCP 2.0x command that fails; 0: none
        std::string err;   // what the line says
        bool rewritten;
        bool no_client = false; // no client file: its reason comes first
    } cases[] = {
        {"released and deconfigured: silent", "/P:FTP22E /H:1", true, true, true, "PCTCP.INI", 0,
         "", true},
        {"nobody logged in", "/P:FTP22E /H:1", false, true, true, "PCTCP.INI", 0, NotReleased(1),
         false},
        {"no service in reach", "/P:FTP22E /H:0", true, true, true, "PCTCP.INI", 0, NotReleased(8),
         false},
        {"no PCTCP.INI after the release", "/P:FTP22E /H:1", true, false, true, "PCTCP.INI", 0,
         NotRewritten(10), false},
        {"PCTCP names the backup", "/P:FTP22E /H:1", true, true, true, "PCTCP.bak", 0,
         NotRewritten(15), false},
        {"a PC/TCP 2.0x command fails", "/P:FTP20E /H:1", true, true, true, "PCTCP.INI", 2,
         "tavol: exit status 12: the stack was not deconfigured\n", false},
        {"tavol not installed: nothing at all", "/P:FTP22E /H:1", true, true, false, "PCTCP.INI", 0,
         "", false},
        // The client's reason reaches the terminal before the line's.
        {"no client file", "", true, true, true, "PCTCP.INI", 0, NotReleased(1), false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Zelsim zs({"--name", "ZEL Service@Sales@Acme"});
        th::Rig rig;
        TavolOnPath tavol;
        th::TempDir empty;
        rig.client.logged_in = c.logged_in;
        rig.client.profile = {{"!SETZEL", c.setzel}};
        rig.client.neighbourhood = {{"368 1", zs.Endpoint()}};
        if (!c.no_client)
            rig.dir.Write("client.ini", rig.client.Text());
        const std::string err =
            c.no_client ? th::NoClientFile(rig.dir.File("client.ini")) + c.err : c.err;
        rig.dir.Write(".bash_logout", th::ReadFile(kExamples + "bash_logout"));
        if (c.ini)
            rig.dir.Write("PCTCP.INI", kIni);
        if (c.fail_command)
            rig.stubs.FailAt(c.fail_command, 3);
        const std::string path = c.tavol_on_path
                                     ? tavol.dir.path + ":" + rig.stubs.Path() + ":/usr/bin:/bin"
                                     : empty.path;
        auto r = th::Run(
            {"/bin/bash", "--login", "--noprofile", "-c", "exit"},
            th::Env(rig.dir.File("client.ini"), "",
                    {"PATH=" + path, "HOME=" + rig.dir.path, "PCTCP=" + rig.dir.File(c.pctcp)}),
            rig.dir.path);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        if (c.ini) {
            EXPECT_EQ(rig.dir.Read("PCTCP.INI"), c.rewritten ? kIniRewritten : kIni);
        }
        if (!c.tavol_on_path) {
            EXPECT_TRUE(zs.Log().empty());
        }
    }
}

// The value of the first "key=" line of a unit file.
std::string UnitValue(const std::string &unit, const std::string &key)
{
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

std::string WithTavolUnderTest(std::string unit)
{
    const std::string installed = "/usr/bin/tavol";
    for (size_t at; (at = unit.find(installed)) != std::string::npos;)
        unit.replace(at, installed.size(), TAVOL_BIN);
    return unit;
}

// systemd-analyze verifies the unit as a user unit; a broken copy shows
// that the check can fail here at all.
TEST(Logout, SystemdUserUnitVerifies)
{
    std::string analyze;
    for (const char *p : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"})
        if (access(p, X_OK) == 0)
            analyze = p;
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed: the systemd user unit is not verified";

    th::TempDir dir;
    // The unit as installed, but naming the program under test; its
    // Documentation= line is checked with man, which finds the page here.
    const std::string unit = WithTavolUnderTest(th::ReadFile(kExamples + "tavol-logout.service"));
    dir.Write("tavol-logout.service", unit);
    std::string broken = unit;
    broken.replace(broken.find("Type=oneshot"), 12, "Type=oneshut");
    dir.Write("broken.service", broken);
    ASSERT_EQ(mkdir(dir.File("man").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("man/man1").c_str(), 0755), 0);
    dir.Write("man/man1/tavol.1", th::ReadFile(TAVOL_SOURCE_DIR "/docs/tavol.1"));
    ASSERT_EQ(mkdir(dir.File("runtime").c_str(), 0700), 0);
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + dir.path,
                                          "XDG_RUNTIME_DIR=" + dir.File("runtime"),
                                          "MANPATH=" + dir.File("man")};

    auto r = th::Run({analyze, "--user", "verify", dir.File("tavol-logout.service")}, env, dir.path,
                     60000);
    if (r.err.find("Failed to initialize manager") != std::string::npos)
        GTEST_SKIP() << "systemd-analyze cannot start a user manager here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    auto bad =
        th::Run({analyze, "--user", "verify", dir.File("broken.service")}, env, dir.path, 60000);
    EXPECT_NE(bad.err.find("oneshut"), std::string::npos) << bad.err;
}

// The unit's stop command, run as the user's service manager runs it: in the
// home folder, with none of the session's variables. It releases the address
// and rewrites PCTCP.INI there, silently.
TEST(Logout, SystemdUnitStopCommandReleases)
{
    const std::string unit = th::ReadFile(kExamples + "tavol-logout.service");
    const std::string stop = UnitValue(unit, "ExecStop");
    ASSERT_EQ(stop.rfind("/usr/bin/tavol ", 0), 0u) << stop;
    std::vector<std::string> argv;
    std::istringstream words(WithTavolUnderTest(stop));
    for (std::string w; words >> w;)
        argv.push_back(w);

    th::Zelsim zs({"--name", "ZEL Service@Sales@Acme"});
    th::Rig rig;
    rig.client.profile = {{"!SETZEL", "/P:FTP22E /H:1"}};
    rig.client.neighbourhood = {{"368 1", zs.Endpoint()}};
    rig.dir.Write("client.ini", rig.client.Text());
    rig.dir.Write("PCTCP.INI", kIni);
    auto r = th::Run(argv, th::Env(rig.dir.File("client.ini"), "", {"HOME=" + rig.dir.path}),
                     rig.dir.path);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, th::kBanner);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rig.dir.Read("PCTCP.INI"), kIniRewritten);
    EXPECT_EQ(zs.Calls(11).size(), 1u);
}

} // namespace
