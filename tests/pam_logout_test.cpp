// The PAM logout hook: its settings file read in the process, and the hook
// driven through PAM itself. pamtester opens and closes sessions of a
// throw-away user under a PAM service file of the test's own, whose session
// line is the example profile's; the hook's system log is read from a socket
// of the test's own, which stands at /dev/log in a private /dev of the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <glob.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program/exitstatus.h"
#include "program/pam_logout/settings.h"
#include "tests/harness.h"

namespace {

using pamlogout::Settings;

const std::string kExamples = TAVOL_SOURCE_DIR "/examples/";

// ---- the settings file, in the process ----

Settings Parsed(const std::string &text)
{
    Settings s;
    unsigned line = 0;
    const char *what = "";
    EXPECT_TRUE(pamlogout::ParseSettings(text, &s, &line, &what)) << line << ": " << what;
    return s;
}

TEST(PamLogoutSettings, ReadsEveryKeyAsWritten)
{
    const std::string longest = "ZEL = " + std::string(1023 - 6, 'z'); // the longest line
    Settings s = Parsed("# a comment\n"
                        "\n"
                        "  TAVOL = /opt/tavol/bin/tavol  \r\n"
                        "TIMEOUT=300\n"
                        "ZEL = \"ZEL Service@Sales@Acme\" /P:FTP22E ; # $(touch /x) `id`\n"
                        "PCTCP\t=\t%h/net/PCTCP.INI\n"
                        "VINES_CLIENT = /srv/%u/client %% ini\n"
                        "PATH = /opt/stack/bin:/usr/bin\n"
                        "SERVICES = \tlogin  sshd\tsu\t\n"
                        "\t# an indented comment");
    EXPECT_EQ(s.tavol, "/opt/tavol/bin/tavol");
    EXPECT_EQ(s.timeout, 300);
    // Quotes, ; and # inside a value, and shell syntax: all kept as text.
    EXPECT_EQ(s.zel, "\"ZEL Service@Sales@Acme\" /P:FTP22E ; # $(touch /x) `id`");
    EXPECT_EQ(s.pctcp, "%h/net/PCTCP.INI");
    EXPECT_EQ(s.vinesClient, "/srv/%u/client %% ini");
    EXPECT_EQ(s.path, "/opt/stack/bin:/usr/bin");
    EXPECT_EQ(s.services, (std::vector<std::string>{"login", "sshd", "su"}));
    EXPECT_EQ(Parsed(longest).zel, std::string(1023 - 6, 'z'));

    // A later line wins; an empty value is the default.
    s = Parsed("TIMEOUT = 20\nTIMEOUT = 30\nTAVOL = /x\nTAVOL =\nZEL = a\nZEL =\nPATH = /p\nPATH=\n"
               "SERVICES = login\nSERVICES =\n");
    EXPECT_EQ(s.timeout, 30);
    EXPECT_EQ(s.tavol, "/usr/bin/tavol");
    EXPECT_EQ(s.zel, "");
    EXPECT_EQ(s.path, "/usr/local/bin:/usr/bin:/bin");
    EXPECT_TRUE(s.services.empty());
}

TEST(PamLogoutSettings, FirstFaultStopsWithItsLine)
{
    const struct {
        std::string text;
        unsigned line;
        const char *what;
    } cases[] = {
        {"ZELL = x\n", 1, "unknown key"},
        {"zel = x\n", 1, "unknown key"}, // keys are exact
        {"export ZEL=x\n", 1, "unknown key"},
        {" = x\n", 1, "unknown key"},
        {"# ok\nZEL = a\njust words\n", 3, "not a comment or KEY = value"},
        {"TAVOL = tavol\n", 1, "TAVOL is not an absolute path"},
        {"TIMEOUT = 0\n", 1, "TIMEOUT is not a number of seconds from 1 to 300"},
        {"TIMEOUT = 301\n", 1, "TIMEOUT is not a number of seconds from 1 to 300"},
        {"TIMEOUT = 15s\n", 1, "TIMEOUT is not a number of seconds from 1 to 300"},
        {"TIMEOUT = -1\n", 1, "TIMEOUT is not a number of seconds from 1 to 300"},
        {"TIMEOUT = 99999999999999999999\n", 1, "TIMEOUT is not a number of seconds from 1 to 300"},
        // A folder that is not absolute is looked for from the user's home.
        {"PATH = /usr/bin::/bin\n", 1, "PATH holds a folder that is not an absolute path"},
        {"PATH = /usr/bin:\n", 1, "PATH holds a folder that is not an absolute path"},
        {"PATH = :/usr/bin\n", 1, "PATH holds a folder that is not an absolute path"},
        {"PATH = /usr/bin:bin\n", 1, "PATH holds a folder that is not an absolute path"},
        {"PCTCP = %H/PCTCP.INI\n", 1, "unknown % form (only %h, %u and %%)"},
        {"VINES_CLIENT = /etc/vines/%\n", 1, "unknown % form (only %h, %u and %%)"},
        {"ZEL = a\x01" "b\n", 1, "control character"},
        {"ZEL = a\x7f\n", 1, "control character"},
        {std::string("ZEL = a\0b\n", 10), 1, "control character"},
        {"ZEL = a\rb\n", 1, "control character"},
        {"ZEL = " + std::string(1024 - 6, 'z') + "\n", 1, "line longer than 1023 characters"},
        {"ZEL = a\nTAVOL = /t\nNOPE\nZELL = b\n", 3, "not a comment or KEY = value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Settings s;
        unsigned line = 0;
        const char *what = nullptr;
        EXPECT_FALSE(pamlogout::ParseSettings(c.text, &s, &line, &what));
        EXPECT_EQ(line, c.line);
        EXPECT_STREQ(what, c.what);
    }
}

TEST(PamLogoutSettings, PathsForOneUser)
{
    const struct {
        const char *value, *expanded;
    } cases[] = {
        {"%h/PCTCP.INI", "/home/al/PCTCP.INI"},
        {"/net/%u/%u.ini", "/net/al/al.ini"},
        {"100%%", "100%"},
        {"%%h", "%h"},
        {"plain", "plain"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pamlogout::ExpandForUser(c.value, "al", "/home/al"), c.expanded) << c.value;

    Settings s;
    EXPECT_TRUE(pamlogout::WantsService(s, "sshd"));
    s.services = {"login", "sshd"};
    EXPECT_TRUE(pamlogout::WantsService(s, "sshd"));
    EXPECT_FALSE(pamlogout::WantsService(s, "su"));
    EXPECT_FALSE(pamlogout::WantsService(s, ""));
}

// The example settings file is all comments, so it holds the defaults; with
// its settings lines taken in, it still reads, and the defaults it shows are
// the program's.
TEST(PamLogoutSettings, ExampleFileShowsTheDefaults)
{
    const std::string text = th::ReadFile(kExamples + "pam-logout.conf");
    ASSERT_FALSE(text.empty());
    Settings s = Parsed(text);
    Settings defaults;
    EXPECT_EQ(s.tavol, defaults.tavol);
    EXPECT_EQ(s.timeout, defaults.timeout);
    EXPECT_EQ(s.path, defaults.path);
    EXPECT_EQ(s.zel, "");

    std::string taken;
    int lines = 0;
    for (const std::string &line : th::Lines(text))
        if (line.size() > 1 && line[0] == '#' && line[1] >= 'A' && line[1] <= 'Z' &&
            line.find(" = ") != std::string::npos) {
            taken += line.substr(1) + "\n";
            lines++;
        }
    EXPECT_EQ(lines, 7) << taken;
    s = Parsed(taken);
    EXPECT_EQ(s.tavol, defaults.tavol);
    EXPECT_EQ(s.timeout, defaults.timeout);
    EXPECT_EQ(s.path, defaults.path);
    EXPECT_EQ(s.pctcp, "%h/pctcp/PCTCP.INI");
}

// Loading refuses a file that others than root could change, itself or by
// replacing it in a folder or a link on the way as written; it needs root to
// make root's files.
TEST(PamLogoutSettings, LoadRefusesWhatOthersCanChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: root's settings files cannot be made here";
    th::TempDir dir;
    const std::string good = "ZEL = /P:FTP22E\n";
    std::string full; // 65536 bytes of comment lines
    while (full.size() < 65536)
        full += "# " + std::string(61, '-') + "\n";
    const uid_t other = 65534;
    const gid_t users = 100;
    auto file = [&](const std::string &name, const std::string &text, mode_t mode,
                    uid_t owner = 0) {
        dir.Write(name, text);
        EXPECT_EQ(chmod(dir.File(name).c_str(), mode), 0);
        EXPECT_EQ(chown(dir.File(name).c_str(), owner, 0), 0);
        return dir.File(name);
    };
    auto folder = [&](const std::string &name, mode_t mode, uid_t owner = 0, gid_t group = 0) {
        EXPECT_EQ(mkdir(dir.File(name).c_str(), 0755), 0);
        EXPECT_EQ(chmod(dir.File(name).c_str(), mode), 0);
        EXPECT_EQ(chown(dir.File(name).c_str(), owner, group), 0);
        return dir.File(name);
    };
    auto link = [&](const std::string &name, const std::string &to, uid_t owner = 0) {
        EXPECT_EQ(symlink(to.c_str(), dir.File(name).c_str()), 0);
        EXPECT_EQ(lchown(dir.File(name).c_str(), owner, 0), 0);
        return dir.File(name);
    };
    const std::string open = folder("open", 0777);
    const std::string sticky = folder("sticky", 01777);
    const std::string others = folder("others", 0755, other);
    const std::string group = folder("group", 0775, 0, users);
    const std::string goodFile = file("good.conf", good, 0644);
    const struct {
        std::string path;
        pamlogout::LoadResult result;
        std::string fault;
    } cases[] = {
        {goodFile, pamlogout::LOAD_READ, ""},
        {file("private.conf", good, 0600), pamlogout::LOAD_READ, ""},
        {file("group.conf", good, 0664), pamlogout::LOAD_REFUSED, ": writable by others than root"},
        {file("world.conf", good, 0646), pamlogout::LOAD_REFUSED, ": writable by others than root"},
        {file("theirs.conf", good, 0644, other), pamlogout::LOAD_REFUSED, ": not owned by root"},
        {file("open/s.conf", good, 0644), pamlogout::LOAD_REFUSED,
         ": " + open + " is writable by others than root"},
        {file("group/s.conf", good, 0644), pamlogout::LOAD_REFUSED,
         ": " + group + " is writable by others than root"},
        {file("sticky/s.conf", good, 0644), pamlogout::LOAD_READ, ""},
        {file("others/s.conf", good, 0644), pamlogout::LOAD_REFUSED,
         ": " + others + " is not owned by root"},
        {file("full.conf", full, 0644), pamlogout::LOAD_READ, ""},
        {file("long.conf", full + "#", 0644), pamlogout::LOAD_REFUSED, ": longer than 65536 bytes"},
        {file("fault.conf", "# x\n\nZELL = y\n", 0644), pamlogout::LOAD_REFUSED, ":3: unknown key"},
        {dir.File("missing.conf"), pamlogout::LOAD_REFUSED, ": No such file or directory"},
        {dir.File("missing/s.conf"), pamlogout::LOAD_REFUSED, ": No such file or directory"},
        {folder("a-folder", 0755), pamlogout::LOAD_REFUSED, ": not a regular file"},
        {dir.File("good.conf/s.conf"), pamlogout::LOAD_REFUSED,
         ": " + goodFile + " is not a folder"},
        // Links are followed where only root can change them, absolute or
        // relative, and the folders on their way are judged.
        {link("link.conf", goodFile), pamlogout::LOAD_READ, ""},
        {link("relative.conf", "sticky/../good.conf"), pamlogout::LOAD_READ, ""},
        {link("sticky/root's.conf", goodFile), pamlogout::LOAD_READ, ""},
        {link("link-open.conf", open + "/s.conf"), pamlogout::LOAD_REFUSED,
         ": " + open + " is writable by others than root"},
        // A link in a folder of another user, to a file root keeps safely.
        {link("others/link.conf", goodFile), pamlogout::LOAD_REFUSED,
         ": " + others + " is not owned by root"},
        {link("sticky/theirs.conf", goodFile, other), pamlogout::LOAD_REFUSED,
         ": " + sticky + "/theirs.conf is a link others than root can change"},
        // The path as written: a folder of another user on it counts, even
        // when ".." leaves it again.
        {others + "/../good.conf", pamlogout::LOAD_REFUSED,
         ": " + others + " is not owned by root"},
        {link("loop.conf", "loop.conf"), pamlogout::LOAD_REFUSED,
         ": Too many levels of symbolic links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Settings s;
        std::string fault;
        EXPECT_EQ(pamlogout::LoadSettings(c.path, &s, &fault), c.result);
        EXPECT_EQ(fault, c.result == pamlogout::LOAD_READ ? "" : c.path + c.fault);
        if (c.result == pamlogout::LOAD_READ && c.path.find("full") == std::string::npos) {
            EXPECT_EQ(s.zel, "/P:FTP22E");
        }
    }

    ASSERT_EQ(mkfifo(dir.File("fifo.conf").c_str(), 0644), 0);
    Settings s;
    std::string fault;
    EXPECT_EQ(pamlogout::LoadSettings(dir.File("fifo.conf"), &s, &fault), pamlogout::LOAD_REFUSED);
    EXPECT_EQ(fault, dir.File("fifo.conf") + ": not a regular file");

    // Without a settings file the defaults hold, but only for the default
    // file: a file named on the session line must be there.
    struct stat st{};
    if (lstat(pamlogout::kDefaultSettingsFile, &st) == -1 && errno == ENOENT) {
        Settings d;
        EXPECT_EQ(pamlogout::LoadSettings(pamlogout::kDefaultSettingsFile, &d, &fault),
                  pamlogout::LOAD_MISSING);
        EXPECT_EQ(d.tavol, "/usr/bin/tavol");
    }
}

// ---- the hook through PAM ----

std::string Tool(const std::vector<std::string> &candidates)
{
    for (const std::string &p : candidates)
        if (access(p.c_str(), X_OK) == 0)
            return p;
    return "";
}

// pam_exec.so in one of the folders of PAM modules.
bool HavePamExec()
{
    bool found = false;
    for (const char *pattern : {"/usr/lib/*/security/pam_exec.so", "/lib/*/security/pam_exec.so",
                                "/usr/lib/security/pam_exec.so", "/lib/security/pam_exec.so"}) {
        glob_t g{};
        found = found || glob(pattern, 0, nullptr, &g) == 0;
        globfree(&g);
    }
    return found;
}

const std::vector<std::string> kAdminEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

// useradd and its kin give up at once while another one holds the lock of
// the account files (a test beside this one): they are tried again, a
// bounded number of times.
th::RunResult Admin(const std::vector<std::string> &argv)
{
    th::RunResult r;
    for (int i = 0; i < 50; i++) {
        r = th::Run(argv, kAdminEnv, "/", 20000);
        if (r.status == 0 || r.err.find("lock") == std::string::npos)
            break;
        usleep(100000);
    }
    return r;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void RemoveTree(const std::string &path)
{
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The processes of a user that have not ended, from /proc.
std::vector<std::string> ProcessesOf(uid_t uid)
{
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string status = th::ReadFile(std::string("/proc/") + e->d_name + "/status");
        std::string name, state, uids;
        for (const std::string &line : th::Lines(status)) {
            if (line.rfind("Name:", 0) == 0)
                name = line;
            if (line.rfind("State:", 0) == 0)
                state = line;
            if (line.rfind("Uid:", 0) == 0)
                uids = line;
        }
        std::istringstream words(uids);
        std::string label;
        unsigned long real = 0;
        if (words >> label >> real && real == uid && state.find("zombie") == std::string::npos)
            found.push_back(e->d_name + (" " + name));
    }
    closedir(proc);
    return found;
}

// The stage: a throw-away user in a group of its own and one more group,
// with a home in a scratch folder; a PAM service file whose session line is
// the example profile's; a socket for the system log. Torn down whatever
// happened.
class PamLogout : public testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "not root: no throw-away user, PAM service file or /dev/log can be made";
        pamtester = Tool({"/usr/bin/pamtester"});
        if (pamtester.empty())
            GTEST_SKIP() << "pamtester is not installed (tools/deps installs it): PAM is not driven";
        if (!HavePamExec())
            GTEST_SKIP() << "pam_exec.so is not installed: PAM is not driven";
        for (const char *tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/groupadd",
                                 "/usr/sbin/groupdel"})
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is missing: no throw-away user can be made";

        const std::string pid = std::to_string(getpid());
        user = "tvltest" + pid;
        group = "tvlgrp" + pid;
        ghost = "tvlghost" + pid;
        service = "tavol-test-" + pid;
        ASSERT_EQ(chmod(stage.path.c_str(), 0755), 0);
        home = stage.File("home");

        // The log socket first: a run that cannot be set up is a skip.
        logfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(logfd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock = stage.File("log");
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        ASSERT_EQ(bind(logfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        auto probe = WithLog({"/bin/true"}, kAdminEnv);
        if (probe.run.status != 0)
            GTEST_SKIP() << "no private /dev can be made for a run here: " << probe.run.err;

        th::RunResult r = Admin({"/usr/sbin/groupadd", group});
        ASSERT_EQ(r.status, 0) << r.err;
        madeGroup = true;
        r = Admin({"/usr/sbin/useradd", "-M", "-U", "-G", group, "-d", home, "-s",
                   "/usr/sbin/nologin", user});
        ASSERT_EQ(r.status, 0) << r.err;
        madeUser = true;
        const passwd *pw = getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        const struct group *g = getgrnam(group.c_str());
        ASSERT_NE(g, nullptr);
        extraGid = g->gr_gid;
        ASSERT_EQ(getpwnam(ghost.c_str()), nullptr);

        // The profile ships disabled; its session line, made required so
        // that any status but 0 fails pamtester, and with pam_exec's stdout
        // option so that anything the hook printed would reach pamtester.
        const std::string profile = th::ReadFile(kExamples + "tavol-pam-logout");
        ASSERT_NE(profile.find("\nDefault: no\n"), std::string::npos) << profile;
        std::vector<std::string> lines = th::Lines(profile);
        std::string session;
        for (size_t i = 0; i + 1 < lines.size(); i++)
            if (lines[i] == "Session:")
                session = lines[i + 1];
        ASSERT_EQ(session, "\toptional\tpam_exec.so quiet /usr/libexec/tavol/pam-logout");
        session.replace(session.find("optional"), 8, "required");
        session.replace(session.find("quiet"), 5, "quiet stdout");
        session.replace(session.find("/usr/libexec/tavol/pam-logout"), 29, TAVOL_PAM_LOGOUT_BIN);
        sessionLine = session;
        serviceFile = "/etc/pam.d/" + service;
        WriteService(stage.File("settings.conf"));
        madeService = true;

        // The programs the user runs live in the stage, which the user can
        // reach whatever the build folder's permissions.
        ASSERT_EQ(mkdir(stage.File("bin").c_str(), 0755), 0);
        stage.Write("bin/tavol", th::ReadFile(TAVOL_BIN));
        ASSERT_EQ(chmod(stage.File("bin/tavol").c_str(), 0755), 0);
        stage.Write("bin/recorder", kRecorder);
        ASSERT_EQ(chmod(stage.File("bin/recorder").c_str(), 0755), 0);
        stage.Write("bin/sleeper", kSleeper);
        ASSERT_EQ(chmod(stage.File("bin/sleeper").c_str(), 0755), 0);
        stage.Write("bin/inherited", kInherited);
        ASSERT_EQ(chmod(stage.File("bin/inherited").c_str(), 0755), 0);
        // Another user's: a copy of the recorder, and a folder with one.
        ASSERT_EQ(mkdir(stage.File("theirs").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(stage.File("sticky").c_str(), 0755), 0);
        ASSERT_EQ(chmod(stage.File("sticky").c_str(), 01777), 0);
        for (const char *name : {"theirs/recorder", "bin/their-recorder"}) {
            stage.Write(name, kRecorder);
            ASSERT_EQ(chmod(stage.File(name).c_str(), 0755), 0);
        }
        for (const char *name : {"theirs", "bin/their-recorder"})
            ASSERT_EQ(chown(stage.File(name).c_str(), kOther, kOther), 0);
    }

    void TearDown() override
    {
        if (madeService)
            unlink(serviceFile.c_str());
        if (madeUser)
            Admin({"/usr/sbin/userdel", "-f", user});
        if (madeGroup)
            Admin({"/usr/sbin/groupdel", group});
        if (logfd >= 0)
            close(logfd);
    }

    // The service file, its session line naming this settings file.
    void WriteService(const std::string &settings)
    {
        std::ofstream(serviceFile) << "# the PAM logout test's own; removed when it ends\n"
                                      "auth\trequired\tpam_permit.so\n"
                                      "account\trequired\tpam_permit.so\n"
                                      "session"
                                   << sessionLine << " " << settings << "\n";
    }

    struct Logged {
        th::RunResult run;
        std::vector<std::string> log; // "<PRIORITY>kIdent: MESSAGE"
    };

    // Runs argv with a /dev of its own: a tmpfs with the usual devices bound
    // in from the real one and the test's socket as /dev/log. Nothing of
    // this machine's /dev changes, and a system logger, if there is one,
    // stays as it is.
    // Also, when given, runs in the child just before argv[0], in the new /dev.
    Logged WithLog(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::function<void()> &also = {}, const std::string &preload = "")
    {
        Logged got;
        ReadLog(); // anything left over
        const std::string old = stage.File("olddev"), sock = stage.File("log");
        mkdir(old.c_str(), 0755);
        th::RunOptions opt;
        opt.timeout_ms = 30000;
        opt.before_exec = [&] {
            auto fail = [](const char *what) {
                std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
                _exit(124);
            };
            if (const char *what = th::PrivateMounts())
                fail(what);
            if (mount("/dev", old.c_str(), nullptr, MS_BIND, nullptr) == -1)
                fail("mount --bind /dev");
            if (mount("tavol-test-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") == -1)
                fail("mount tmpfs /dev");
            for (const char *name : {"null", "zero", "full", "random", "urandom", "tty", "log"}) {
                const std::string from = std::string(name) == "log" ? sock : old + "/" + name;
                const std::string to = std::string("/dev/") + name;
                if (access(from.c_str(), F_OK) != 0)
                    continue;
                int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd == -1)
                    fail(to.c_str());
                close(fd);
                if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == -1)
                    fail(to.c_str());
            }
            umount2(old.c_str(), MNT_DETACH);
            if (also)
                also();
        };
        opt.preload = preload;
        got.run = th::RunWith(argv, env, "/", opt);
        got.log = ReadLog();
        return got;
    }

    Logged Pam(const std::string &name, const std::vector<std::string> &ops)
    {
        std::vector<std::string> argv = {pamtester, service, name};
        argv.insert(argv.end(), ops.begin(), ops.end());
        return WithLog(argv, kAdminEnv);
    }

    // Every datagram waiting on the socket, without its time stamp and pid.
    std::vector<std::string> ReadLog()
    {
        std::vector<std::string> lines;
        char buf[8192];
        for (;;) {
            ssize_t n = recv(logfd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            // "<PRIORITY>Mmm dd hh:mm:ss kIdent[PID]: MESSAGE"
            const std::string d(buf, static_cast<size_t>(n));
            const size_t gt = d.find('>'), colon = d.find("]: ");
            const size_t bracket = colon == std::string::npos ? colon : d.rfind('[', colon);
            const size_t blank = bracket == std::string::npos ? bracket : d.rfind(' ', bracket);
            if (d.empty() || d[0] != '<' || blank == std::string::npos || blank < gt)
                lines.push_back("unparsed: " + d);
            else
                lines.push_back(d.substr(0, gt + 1) + d.substr(blank + 1, bracket - blank - 1) +
                                ": " + d.substr(colon + 3));
        }
        return lines;
    }

    // The user's home as a session leaves it: PCTCP.INI in a folder of its
    // own, everything the user's.
    void FreshHome(bool ini = true)
    {
        RemoveTree(home);
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home + "/net").c_str(), 0755), 0);
        if (ini) {
            std::ofstream(home + "/net/PCTCP.INI", std::ios::binary) << th::ExampleIni();
            ASSERT_EQ(chown((home + "/net/PCTCP.INI").c_str(), uid, gid), 0);
        }
        ASSERT_EQ(chown((home + "/net").c_str(), uid, gid), 0);
        ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    }

    void WriteSettings(const std::string &text, mode_t mode = 0644)
    {
        stage.Write("settings.conf", text);
        ASSERT_EQ(chmod(stage.File("settings.conf").c_str(), mode), 0);
    }

    // What pamtester prints when the session steps succeed, and nothing
    // else: the hook says nothing into the session.
    static std::string Said(const std::vector<std::string> &ops)
    {
        std::string out;
        for (const std::string &op : ops)
            out += op == "open_session" ? "pamtester: successfully opened a session\n"
                                        : "pamtester: session has successfully been closed.\n";
        return out;
    }

    std::string Line(int priority, const std::string &message) const
    {
        // The hook logs with the facility auth (4). Appended piece by piece:
        // g++ 12 at -O3 warns (-Wrestrict) on a literal + std::string here.
        std::string line(1, '<');
        line += std::to_string(4 * 8 + priority);
        line += ">tavol-pam-logout: ";
        line += message;
        return line;
    }

    static constexpr int kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6;
    static constexpr uid_t kOther = 65534; // another user, who must not run code as everyone

    static constexpr const char *kRecorder =
        "#!/bin/sh\n"
        "# Stands in for tavol: records who runs it, where, and with what.\n"
        "grep -E '^(Uid|Gid|Groups):' /proc/$$/status > \"$HOME/ran\"\n"
        "pwd -P >> \"$HOME/ran\"\n"
        "tr '\\0' '\\n' < /proc/$$/environ > \"$HOME/environ\"\n"
        "printf '%s\\n' \"$@\" > \"$HOME/args\"\n"
        "ls -l /proc/$$/fd | sed -n 's/.* \\([0-9][0-9]*\\) -> /\\1 /p' > \"$HOME/fds\"\n"
        "grep -E '^Sig(Blk|Ign):' /proc/$$/status > \"$HOME/signals\"\n"
        "set -- $(cut -d')' -f2 /proc/$$/stat)\n"
        "echo $$ $3 $4 $5 > \"$HOME/session\"\n"
        "echo 'on standard output'\n"
        "echo 'the first line on standard error' >&2; echo 'a second one' >&2\n";
    // Not a shell script: dash empties the signal mask it starts with.
    static constexpr const char *kInherited =
        "#!/usr/bin/awk -f\n"
        "# Stands in for tavol: records the signals and descriptors it started with.\n"
        "BEGIN {\n"
        "    out = ENVIRON[\"HOME\"] \"/signals\"\n"
        "    while ((getline line < \"/proc/self/status\") > 0)\n"
        "        if (line ~ /^Sig(Blk|Ign):/)\n"
        "            print line > out\n"
        "    close(\"/proc/self/status\")\n"
        "    close(out)\n"
        "    system(\"ls -l /proc/$PPID/fd | sed -n 's/.* \\\\([0-9][0-9]*\\\\) -> /\\\\1 /p'"
        " > \\\"$HOME/fds\\\"\")\n"
        "}\n";
    static constexpr const char *kSleeper = "#!/bin/sh\n"
                                            "echo 'waiting for the service' >&2\n"
                                            "sleep 30\n"
                                            "echo late > \"$HOME/late\"\n";

    th::TempDir stage;
    std::string pamtester, user, group, ghost, service, serviceFile, sessionLine, home;
    uid_t uid = 0;
    gid_t gid = 0, extraGid = 0;
    int logfd = -1;
    bool madeUser = false, madeGroup = false, madeService = false;
};

// Open and close release the address as the user and leave one log line;
// open alone, or a service the settings leave out, does nothing at all.
TEST_F(PamLogout, SessionsThroughPam)
{
    const std::string released = "tavol exit status 0: released and deconfigured";
    const struct {
        const char *name;
        std::vector<std::string> ops;
        std::string zel;
        std::string extra; // more settings lines
        bool ini;          // a PCTCP.INI in place
        int releases;      // calls of procedure 11 at the zelsim
        bool rewritten;
        std::vector<std::pair<int, std::string>> log;
    } cases[] = {
        {"open and close", {"open_session", "close_session"}, "/P:FTP22E /H:1", "", true, 1, true,
         {{kInfo, released}}},
        {"open alone", {"open_session"}, "/P:FTP22E /H:1", "", true, 0, false, {}},
        {"another service", {"open_session", "close_session"}, "/P:FTP22E /H:1",
         "SERVICES = login sshd\n", true, 0, false, {}},
        {"this service named", {"open_session", "close_session"}, "/P:FTP22E /H:1",
         "SERVICES = login " + service + "\n", true, 1, true, {{kInfo, released}}},
        // Nobody but root could make it: it holds no command.
        {"a PATH folder not there", {"open_session", "close_session"}, "/P:FTP22E /H:1",
         "PATH = /usr/bin:/bin:" + stage.File("none/bin") + "\n", true, 1, true,
         {{kInfo, released}}},
        {"ZEL reaches tavol: no service within 0 hops",
         {"open_session", "close_session"},
         "/P:FTP22E /H:0",
         "",
         true,
         0,
         false,
         {{kNotice, "tavol exit status 8: the IP address was not given back: no ZEL service "
                    "answered; nothing changed"}}},
        // The exit after the release gives the address back once more. The
        // backup is named as tavol names it: from PCTCP when it is set.
        {"no PCTCP.INI after the release",
         {"open_session", "close_session"},
         "/P:FTP22E /H:1",
         "",
         false,
         2,
         false,
         {{kWarning, "tavol exit status 10: PCTCP.INI was not rewritten; PCTCP.INI, if there is "
                     "one, is as it was, and the IP address was given back only if there is none: "
                     "look at it and PCTCP.bak"}}},
        {"no PCTCP.INI in the home, and no PCTCP",
         {"open_session", "close_session"},
         "/P:FTP22E /H:1",
         "PCTCP =\n",
         false,
         2,
         false,
         {{kWarning, "tavol exit status 10: PCTCP.INI was not rewritten; PCTCP.INI, if there is "
                     "one, is as it was, and the IP address was given back only if there is none: "
                     "look at it and PCTCP.BAK"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Zelsim zs({"--name", "ZEL Service@Sales@Acme"});
        th::Client client;
        client.neighbourhood = {{"368 1", zs.Endpoint()}};
        stage.Write("client.ini", client.Text());
        FreshHome(c.ini);
        WriteSettings("TAVOL = " + stage.File("bin/tavol") + "\nZEL = " + c.zel +
                      "\nPCTCP = %h/net/PCTCP.INI\nVINES_CLIENT = " + stage.File("client.ini") +
                      "\n" + c.extra);

        Logged got = Pam(user, c.ops);
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_EQ(got.run.out, Said(c.ops));
        EXPECT_EQ(got.run.err, "");
        std::vector<std::string> want;
        for (const auto &[priority, words] : c.log)
            want.push_back(Line(priority, "user " + user + ": " + words));
        EXPECT_EQ(got.log, want);
        EXPECT_EQ(zs.Calls(11).size(), static_cast<size_t>(c.releases));
        if (c.releases == 0) {
            EXPECT_TRUE(zs.Log().empty());
        }

        const std::string ini = home + "/net/PCTCP.INI", bak = home + "/net/PCTCP.bak";
        struct stat st{};
        if (c.rewritten) {
            // The new file is the user's: tavol made it as the user.
            EXPECT_EQ(th::ReadFile(ini), th::ExampleIniRewritten());
            ASSERT_EQ(stat(ini.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_gid, gid);
            EXPECT_EQ(th::ReadFile(bak), th::ExampleIni());
        } else if (c.ini) {
            EXPECT_EQ(th::ReadFile(ini), th::ExampleIni());
            EXPECT_NE(stat(bak.c_str(), &st), 0);
        }
    }
}

// Every status tavol gives is logged in the words of the table of exit
// statuses, the backup named as tavol names it, as loudly as it calls for;
// a status tavol does not give is said to be one.
TEST_F(PamLogout, EveryExitStatusInItsWords)
{
    const std::vector<std::string> ops = {"open_session", "close_session"};
    std::vector<std::pair<int, std::string>> want; // status, the line's priority and words
    for (const ExitStatusRow &row : kExitStatuses) {
        std::string words = row.words;
        if (const size_t at = words.find(kBackupInWords); at != std::string::npos)
            words.replace(at, std::strlen(kBackupInWords), "PCTCP.bak");
        const int priority = row.action == SCRIPT_DONE            ? kInfo
                             : row.action == SCRIPT_NOT_GIVEN_BACK ? kNotice
                                                                   : kWarning;
        want.push_back({row.status, Line(priority, "user " + user + ": tavol exit status " +
                                                       std::to_string(row.status) + ": " + words)});
    }
    want.push_back({3, Line(kWarning, "user " + user + ": tavol exit status 3: a status that tavol does not give")});
    for (const auto &[status, line] : want) {
        SCOPED_TRACE(status);
        FreshHome();
        stage.Write("bin/stand-in", "#!/bin/sh\nexit " + std::to_string(status) + "\n");
        ASSERT_EQ(chmod(stage.File("bin/stand-in").c_str(), 0755), 0);
        WriteSettings("TAVOL = " + stage.File("bin/stand-in") + "\nPCTCP = %h/net/PCTCP.INI\n");
        Logged got = Pam(user, ops);
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_EQ(got.log, std::vector<std::string>{line});
    }
}

// tavol runs as the user alone: every uid and gid the user's, the user's
// groups, the home as the folder, an environment of the settings, /Q, and
// no descriptor of the PAM application; its first line on standard error
// goes into the log line, its standard output nowhere.
TEST_F(PamLogout, RunsTavolAsTheUserInACleanEnvironment)
{
    FreshHome();
    WriteSettings("TAVOL = " + stage.File("bin/recorder") +
                  "\nZEL = \"ZEL Service@Sales@Acme\" /P:FTP22E\nPCTCP = %h/net/PCTCP.INI\n"
                  "VINES_CLIENT = /srv/vines/%u.ini\n");
    const std::vector<std::string> ops = {"open_session", "close_session"};
    Logged got = Pam(user, ops);
    EXPECT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, Said(ops));
    EXPECT_EQ(got.log, std::vector<std::string>{Line(
                           kInfo, "user " + user + ": tavol exit status 0: released and "
                                                   "deconfigured; the first line on standard error")});

    const std::vector<std::string> ran = th::Lines(th::ReadFile(home + "/ran"));
    ASSERT_EQ(ran.size(), 4u) << th::ReadFile(home + "/ran");
    const std::string u = std::to_string(uid), g = std::to_string(gid);
    EXPECT_EQ(ran[0], "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(ran[1], "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
    std::istringstream groups(ran[2].substr(ran[2].find(':') + 1));
    std::set<std::string> have;
    for (std::string w; groups >> w;)
        have.insert(w);
    EXPECT_EQ(have, (std::set<std::string>{g, std::to_string(extraGid)}));
    EXPECT_EQ(ran[3], home);

    const std::vector<std::string> env = th::Lines(th::ReadFile(home + "/environ"));
    EXPECT_EQ(std::set<std::string>(env.begin(), env.end()),
              (std::set<std::string>{"HOME=" + home, "USER=" + user, "LOGNAME=" + user,
                                     "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "ZEL=\"ZEL Service@Sales@Acme\" /P:FTP22E",
                                     "PCTCP=" + home + "/net/PCTCP.INI",
                                     "VINES_CLIENT=/srv/vines/" + user + ".ini"}));
    EXPECT_EQ(env.size(), 7u);
    EXPECT_EQ(th::ReadFile(home + "/args"), "/Q\n");
    // Standard input and output the null device, standard error the hook's
    // pipe, and nothing else but the script the shell reads.
    std::map<int, std::string> fds;
    for (const std::string &line : th::Lines(th::ReadFile(home + "/fds")))
        fds[std::stoi(line)] = line.substr(line.find(' ') + 1);
    ASSERT_GE(fds.size(), 3u) << th::ReadFile(home + "/fds");
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[1], "/dev/null");
    EXPECT_EQ(fds[2].rfind("pipe:", 0), 0u) << fds[2];
    for (const auto &[fd, what] : fds)
        if (fd > 2) {
            EXPECT_EQ(what, stage.File("bin/recorder")) << fd;
        }
    // Signals as a fresh process has them (the hook itself ignores
    // SIGPIPE); a session of its own, without a terminal.
    EXPECT_EQ(th::ReadFile(home + "/signals"), "SigBlk:\t0000000000000000\n"
                                               "SigIgn:\t0000000000000000\n");
    std::istringstream session(th::ReadFile(home + "/session"));
    long pid = 0, pgrp = 0, sid = 0, tty = -1;
    ASSERT_TRUE(session >> pid >> pgrp >> sid >> tty) << th::ReadFile(home + "/session");
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(tty, 0);
}

// Run by hand, the hook may inherit anything: descriptors without
// close-on-exec (one above the soft limit of descriptors), blocked and
// ignored signals. None of it reaches tavol, with close_range and, on a
// kernel without it, through the entries of /proc/self/fd.
TEST_F(PamLogout, NothingOfTheCallerReachesTavol)
{
    WriteSettings("TAVOL = " + stage.File("bin/inherited") + "\n");
    stage.Write("secret", "root's alone\n");
    ASSERT_EQ(chmod(stage.File("secret").c_str(), 0600), 0);
    const std::string secret = stage.File("secret");
    auto inherit = [&secret] {
        int fd = open(secret.c_str(), O_RDONLY);
        struct rlimit r{};
        if (fd == -1 || dup2(fd, 9) != 9 || dup2(fd, 100) != 100 ||
            getrlimit(RLIMIT_NOFILE, &r) != 0)
            _exit(125);
        r.rlim_cur = 64;
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        if (setrlimit(RLIMIT_NOFILE, &r) != 0 || sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0 ||
            signal(SIGHUP, SIG_IGN) == SIG_ERR || signal(SIGWINCH, SIG_IGN) == SIG_ERR)
            _exit(125);
    };
    const struct {
        const char *name;
        std::vector<std::string> env;
    } cases[] = {
        {"close_range", {}},
        {"no close_range", {"TAVOL_SHIM_NO_CLOSE_RANGE=1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FreshHome();
        std::vector<std::string> env = {"PAM_TYPE=close_session", "PAM_USER=" + user};
        env.insert(env.end(), c.env.begin(), c.env.end());
        Logged got =
            WithLog({TAVOL_PAM_LOGOUT_BIN, stage.File("settings.conf")}, env, inherit, FAULT_SHIM);
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_EQ(got.log, std::vector<std::string>{Line(
                               kInfo, "user " + user + ": tavol exit status 0: released and "
                                                       "deconfigured")});
        const std::string listed = th::ReadFile(home + "/fds");
        ASSERT_NE(listed, "");
        for (const std::string &line : th::Lines(listed))
            if (std::stoi(line) > 2) {
                EXPECT_EQ(line.substr(line.find(' ') + 1), stage.File("bin/inherited")) << line;
            }
        EXPECT_EQ(th::ReadFile(home + "/signals"), "SigBlk:\t0000000000000000\n"
                                                   "SigIgn:\t0000000000000000\n");
    }
}

// Nothing tavol starts outlives the close: what it leaves running, in its
// group or in a session of its own, comes to the hook, which stops it when
// tavol's time is up, SIGTERM first and SIGKILL a second later, and says so;
// what ends within the time is let be.
TEST_F(PamLogout, NothingTavolStartedOutlivesTheSession)
{
    const std::string who = "user " + user + ": ";
    const std::string released = who + "tavol exit status 0: released and deconfigured";
    const std::string stopped = "; what it left running was stopped after 1 s";
    const struct {
        const char *name;
        std::string script; // the stand-in for tavol
        int timeout;
        int priority;
        std::string message;
        bool late; // the stand-in's child wrote $HOME/late
    } cases[] = {
        {"a child in its group", "sleep 30 &\n", 1, kInfo, released + stopped, false},
        {"a daemon after setsid, with a child of its own",
         "setsid -f sh -c 'sleep 30 & sleep 30'\n", 1, kInfo, released + stopped, false},
        {"a daemon that ignores SIGTERM", "setsid -f sh -c \"trap '' TERM; sleep 30\"\n", 1, kInfo,
         released + stopped, false},
        {"an overrun after leaving a daemon",
         "setsid -f sleep 30\necho 'waiting for the service' >&2\nsleep 30\n", 1, kErr,
         who + "tavol ran longer than 1 s and was stopped, and so was what it left running; "
               "waiting for the service",
         false},
        {"an overrun that ignores SIGTERM", "trap '' TERM\nsleep 30\n", 1, kErr,
         who + "tavol ran longer than 1 s and was stopped", false},
        // tavol ends on SIGTERM; the child in its group that ignores it ends
        // on SIGKILL all the same.
        {"an overrun with a child in its group that ignores SIGTERM",
         "sh -c \"trap '' TERM; sleep 30\" &\nsleep 30\n", 1, kErr,
         who + "tavol ran longer than 1 s and was stopped", false},
        {"a child that ends within the time", "{ sleep 1; echo late > \"$HOME/late\"; } &\n", 10,
         kInfo, released, true},
    };
    const std::vector<std::string> ops = {"open_session", "close_session"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FreshHome();
        stage.Write("bin/stand-in", "#!/bin/sh\n" + c.script);
        ASSERT_EQ(chmod(stage.File("bin/stand-in").c_str(), 0755), 0);
        WriteSettings("TAVOL = " + stage.File("bin/stand-in") +
                      "\nTIMEOUT = " + std::to_string(c.timeout) + "\n");
        Logged got = Pam(user, ops);
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_FALSE(got.run.timed_out);
        EXPECT_EQ(got.run.out, Said(ops));
        EXPECT_EQ(got.log, std::vector<std::string>{Line(c.priority, c.message)});
        // Looked for at once: the hook has waited for all of it.
        const std::vector<std::string> left = ProcessesOf(uid);
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_EQ(access((home + "/late").c_str(), F_OK) == 0, c.late);
    }
}

// Every case where tavol cannot or must not run leaves one log line, and the
// PAM stack goes on (status 0, nothing said).
TEST_F(PamLogout, EachFailureLeavesOneLogLineAndStatus0)
{
    th::Zelsim zs({"--name", "ZEL Service@Sales@Acme"});
    th::Client client;
    client.neighbourhood = {{"368 1", zs.Endpoint()}};
    stage.Write("client.ini", client.Text());
    const std::string tavol = "TAVOL = " + stage.File("bin/tavol") + "\n";
    const std::string recorder = "TAVOL = " + stage.File("bin/recorder") + "\n";
    const std::string settings = stage.File("settings.conf");
    const std::string who = "user " + user + ": ";
    const struct {
        const char *name;
        std::string settings;
        std::string pamUser; // empty: the throw-away user
        // 1: no home; 2: settings writable by all; 3: no settings file; 4: the
        // session line names a link in the user's home to the settings file.
        int prepare;
        int priority;
        std::string message;
    } cases[] = {
        {"unknown user", recorder, ghost, 0, kErr,
         "user " + ghost + ": unknown to the system; tavol not run"},
        {"missing home", recorder, "", 1, kErr,
         who + "home " + home + ": No such file or directory; tavol not run"},
        {"tavol not installed", "TAVOL = " + stage.File("none/tavol") + "\n", "", 0, kErr,
         who + "tavol is not installed (" + stage.File("none/tavol") +
             ": No such file or directory); tavol not run"},
        {"no client file", tavol + "ZEL = /P:FTP22E /H:1\nVINES_CLIENT = %h/%u.ini\n", "", 0,
         kNotice,
         who + "tavol exit status 1: the IP address was not given back: nobody is logged in to "
               "VINES, or the release failed; nothing changed; vines: no client file " +
             home + "/" + user + ".ini: No such file or directory"},
        {"root's session", recorder, "root", 0, kErr,
         "user root: uid 0, and tavol is never run as root; tavol not run"},
        {"settings others can write", recorder, "", 2, kErr,
         who + "settings " + settings + ": writable by others than root; tavol not run"},
        {"settings file missing", recorder, "", 3, kErr,
         who + "settings " + settings + ": No such file or directory; tavol not run"},
        {"settings with a fault", recorder + "ZEL = /P:FTP22E\nZELL = /H:2\n", "", 0, kErr,
         who + "settings " + settings + ":3: unknown key; tavol not run"},
        {"tavol overruns", "TAVOL = " + stage.File("bin/sleeper") + "\nTIMEOUT = 1\n", "", 0, kErr,
         who + "tavol ran longer than 1 s and was stopped; waiting for the service"},
        // Nothing that another user can change is run as everyone.
        {"TAVOL another user owns", "TAVOL = " + stage.File("bin/their-recorder") + "\n", "", 0,
         kErr,
         who + "TAVOL " + stage.File("bin/their-recorder") + ": not owned by root; tavol not run"},
        {"TAVOL in another user's folder", "TAVOL = " + stage.File("theirs/recorder") + "\n", "", 0,
         kErr,
         who + "TAVOL " + stage.File("theirs/recorder") + ": " + stage.File("theirs") +
             " is not owned by root; tavol not run"},
        {"a PATH folder another user owns",
         recorder + "PATH = /usr/bin:" + stage.File("theirs") + "\n", "", 0, kErr,
         who + "PATH " + stage.File("theirs") + ": not owned by root; tavol not run"},
        {"a sticky PATH folder others can write",
         recorder + "PATH = /usr/bin:" + stage.File("sticky") + "\n", "", 0, kErr,
         who + "PATH " + stage.File("sticky") + ": writable by others than root; tavol not run"},
        {"a PATH folder not there, that others could make",
         recorder + "PATH = /usr/bin:" + stage.File("sticky/bin") + "\n", "", 0, kErr,
         who + "PATH " + stage.File("sticky/bin") + ": " + stage.File("sticky") +
             " is writable by others than root; tavol not run"},
        {"settings through a link in the user's home", recorder, "", 4, kErr,
         who + "settings " + home + "/pam-logout.conf: " + home +
             " is not owned by root; tavol not run"},
    };
    const std::vector<std::string> ops = {"open_session", "close_session"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FreshHome();
        WriteSettings(c.settings, c.prepare == 2 ? 0666 : 0644);
        if (c.prepare == 1)
            RemoveTree(home);
        if (c.prepare == 3)
            unlink(settings.c_str());
        if (c.prepare == 4) {
            ASSERT_EQ(symlink(settings.c_str(), (home + "/pam-logout.conf").c_str()), 0);
            WriteService(home + "/pam-logout.conf");
        }
        Logged got = Pam(c.pamUser.empty() ? user : c.pamUser, ops);
        if (c.prepare == 4)
            WriteService(settings);
        EXPECT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_FALSE(got.run.timed_out);
        EXPECT_EQ(got.run.out, Said(ops));
        EXPECT_EQ(got.log, std::vector<std::string>{Line(c.priority, c.message)});
        // Nothing ran that should not have: no record, nothing late, no
        // process of the user left (the overrun's sleep went with it).
        EXPECT_FALSE(access((home + "/ran").c_str(), F_OK) == 0);
        EXPECT_FALSE(access((home + "/late").c_str(), F_OK) == 0);
        std::vector<std::string> left = ProcessesOf(uid);
        for (int i = 0; i < 100 && !left.empty(); i++) {
            usleep(50000);
            left = ProcessesOf(uid);
        }
        EXPECT_TRUE(left.empty()) << left.front();
        if (c.prepare != 1) {
            EXPECT_EQ(th::ReadFile(home + "/net/PCTCP.INI"), th::ExampleIni());
        }
    }
    EXPECT_TRUE(zs.Calls(11).empty());
}

// Run by hand or by pam_exec at another step: status 2 with a word on
// standard error when misused, and in the log too when pam_exec ran it;
// nothing at all at the other steps. pam_exec's own PAM_USER is the last
// one of the environment.
TEST_F(PamLogout, OtherStepsAndMisuse)
{
    FreshHome();
    WriteSettings("TAVOL = " + stage.File("bin/recorder") + "\n");
    const std::string hook = TAVOL_PAM_LOGOUT_BIN, settings = stage.File("settings.conf");
    const std::string usage =
        "usage: pam-logout [SETTINGS-FILE]\npam_exec runs it on a session line: session optional "
        "pam_exec.so quiet /usr/libexec/tavol/pam-logout (see /usr/share/doc/tavol/examples/)\n";
    const std::string close = "PAM_TYPE=close_session", me = "PAM_USER=" + user;
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err;
        std::vector<std::string> log;
        bool ran;
    } cases[] = {
        {"by hand", {settings}, {me}, 2,
         "tavol-pam-logout: PAM_TYPE is not set: not run by pam_exec\n" + usage, {}, false},
        {"by hand, two arguments", {settings, settings}, {me}, 2,
         "tavol-pam-logout: more than one argument\n" + usage, {}, false},
        {"two arguments", {settings, settings}, {close, me}, 2,
         "tavol-pam-logout: more than one argument\n" + usage,
         {Line(kErr, "misused: more than one argument; tavol not run")}, false},
        {"a relative settings file", {"settings.conf"}, {close, me}, 2,
         "tavol-pam-logout: the settings file is not named by an absolute path\n" + usage,
         {Line(kErr, "misused: the settings file is not named by an absolute path; tavol not "
                     "run")},
         false},
        {"open_session", {settings}, {"PAM_TYPE=open_session", me}, 0, "", {}, false},
        {"auth", {settings}, {"PAM_TYPE=auth", me}, 0, "", {}, false},
        {"account", {settings}, {"PAM_TYPE=account", me}, 0, "", {}, false},
        {"password", {settings}, {"PAM_TYPE=password", me}, 0, "", {}, false},
        {"no PAM_USER", {settings}, {close}, 0, "", {Line(kErr, "PAM_USER is not set; tavol not run")},
         false},
        {"PAM_USER too long", {settings}, {close, "PAM_USER=" + std::string(256, 'u')}, 0, "",
         {Line(kErr, "PAM_USER is longer than 255 characters; tavol not run")}, false},
        {"PAM_USER with a line end", {settings}, {close, "PAM_USER=a\nb"}, 0, "",
         {Line(kErr, "user a?b: unknown to the system; tavol not run")}, false},
        {"pam_exec's PAM_USER is the last",
         {settings},
         {"PAM_USER=root", "PAM_TYPE=open_session", close, me},
         0,
         "",
         {Line(kInfo, "user " + user + ": tavol exit status 0: released and deconfigured; the "
                                       "first line on standard error")},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(home + "/ran");
        std::vector<std::string> argv = {hook};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Logged got = WithLog(argv, c.env);
        EXPECT_EQ(got.run.status, c.status);
        EXPECT_EQ(got.run.out, "");
        EXPECT_EQ(got.run.err, c.err);
        EXPECT_EQ(got.log, c.log);
        EXPECT_EQ(access((home + "/ran").c_str(), F_OK) == 0, c.ran);
    }
}

} // namespace
