// The PAM logout hook. pam_exec runs it at every step of the session line it
// stands on; at close_session it runs "tavol /Q" as the session's user (that
// user's uid, gid and groups, their home as the folder, an environment made
// from the settings alone), bounded in time, and writes the outcome to the
// system log. It prints nothing into the session and never fails the PAM
// stack: its status is 0 unless it is misused (2). docs/logout.md.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program/pam_logout/settings.h"

extern char **environ;

namespace {

using pamlogout::Settings;

const char kIdent[] = "tavol-pam-logout";
const size_t kMaxUserName = 255;
const size_t kMaxReason = 300; // of tavol's first line on standard error
const int kMisused = 2;

long long NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Pause(int ms)
{
    timespec t{0, static_cast<long>(ms) * 1000000L};
    nanosleep(&t, nullptr);
}

// A text that goes into a log line: one line, no control characters, bounded.
std::string Shown(const std::string &text, size_t max)
{
    std::string out;
    for (char c : text) {
        if (out.size() == max) {
            out += "...";
            break;
        }
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    return out;
}

void Log(int priority, const std::string &message)
{
    syslog(priority, "%s", message.c_str());
}

// pam_exec puts its own PAM_* entries after the PAM environment, which a
// module or the user's own files may have filled: its entry is the last.
const char *PamItem(const char *name)
{
    const size_t len = std::strlen(name);
    const char *found = nullptr;
    for (char **e = environ; e != nullptr && *e != nullptr; e++)
        if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=')
            found = *e + len + 1;
    return found;
}

// The application that runs the PAM stack may have closed 0 to 2 and may
// have left descriptors open without close-on-exec: none of them reaches
// tavol, and no file of ours becomes a standard stream.
void TidyDescriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            std::exit(0);
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; fd++)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The signals whose handling the PAM application may have changed and that
// tavol must find as a fresh process would.
const int kResetSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD,
                            SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ};

// What tavol's exit status means at logout, as tavol(1) says under EXIT
// STATUS, and how loudly to log it.
struct Outcome {
    int priority;
    const char *words;
};

Outcome ExitStatusWords(int status)
{
    switch (status) {
    case 0:
        return {LOG_INFO, "released and deconfigured"};
    case 1:
        return {LOG_NOTICE, "the IP address was not given back: nobody is logged in to VINES, "
                            "or the release failed; nothing changed"};
    case 8:
        return {LOG_NOTICE,
                "the IP address was not given back: no ZEL service answered; nothing changed"};
    case 4:
        return {LOG_WARNING, "the IP address was not given back: the service name is not a valid "
                             "StreetTalk name; mend ZEL or !SETZEL"};
    case 11:
        return {LOG_WARNING, "the IP address was not given back: StreetTalk knows no port for the "
                             "service name; mend ZEL or !SETZEL"};
    case 6:
    case 7:
    case 13:
    case 14:
        return {LOG_WARNING, "released, but PCTCP.INI was not rewritten; the configuration is "
                             "whole under PCTCP.BAK: look at both before the stack starts again"};
    case 9:
    case 10:
        return {LOG_WARNING, "released, but PCTCP.INI was not rewritten; PCTCP.INI, if there is "
                             "one, is as it was: look at it and PCTCP.BAK"};
    case 15:
        return {LOG_WARNING,
                "released, but PCTCP names no file that can be kept safely; nothing touched: "
                "mend PCTCP"};
    case 12:
        return {LOG_WARNING, "released, but the stack was not deconfigured: a PC/TCP 2.0x command "
                             "failed or the stack type is not implemented; deconfigure it by hand"};
    default:
        return {LOG_WARNING, "a status that tavol does not give"};
    }
}

// Why the child did not get as far as running tavol, sent back through a
// pipe that closes on exec.
enum Step { STEP_INITGROUPS = 1, STEP_SETGID, STEP_SETUID, STEP_VERIFY, STEP_HOME, STEP_EXEC };
struct Failure {
    int step;
    int err;
};

[[noreturn]] void ChildFails(int fd, int step, int err)
{
    Failure f{step, err};
    ssize_t n = write(fd, &f, sizeof f);
    (void)n; // nothing more can be done: the parent then sees the exit alone
    _exit(127);
}

struct User {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::string home;
};

// Runs in the child: leaves root for the user, checked step by step and
// verified, enters the home folder and runs tavol.
[[noreturn]] void BecomeUserAndRun(const User &u, const std::string &tavol, char **argv,
                                   char **envp, int nullfd, int errfd, int reportfd)
{
    setpgid(0, 0);
    for (int sig : kResetSignals)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(nullfd, 0) == -1 || dup2(nullfd, 1) == -1 || dup2(errfd, 2) == -1)
        ChildFails(reportfd, STEP_EXEC, errno);

    if (geteuid() == 0) {
        // Groups first and the user id last: each step needs root.
        if (initgroups(u.name.c_str(), u.gid) == -1)
            ChildFails(reportfd, STEP_INITGROUPS, errno);
        if (setgid(u.gid) == -1)
            ChildFails(reportfd, STEP_SETGID, errno);
        if (setuid(u.uid) == -1)
            ChildFails(reportfd, STEP_SETUID, errno);
    }
    // Every id is the user's, and root cannot be taken back.
    if (getuid() != u.uid || geteuid() != u.uid || getgid() != u.gid || getegid() != u.gid ||
        setuid(0) != -1)
        ChildFails(reportfd, STEP_VERIFY, 0);
    if (chdir(u.home.c_str()) == -1)
        ChildFails(reportfd, STEP_HOME, errno);
    execve(tavol.c_str(), argv, envp);
    ChildFails(reportfd, STEP_EXEC, errno);
}

struct Run {
    bool failed = false; // the child never ran tavol
    Failure failure{};
    bool overran = false; // stopped at the time bound
    bool reaped = false;
    int status = 0;    // from waitpid
    std::string first; // tavol's first line on standard error
};

// Reads what is there; false at the end of the stream.
bool Drain(int fd, std::string *into, size_t keep)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false;
        if (into->size() < keep)
            into->append(buf, std::min(static_cast<size_t>(n), keep - into->size()));
    }
}

bool WaitFor(pid_t pid, int *status, long long untilMs)
{
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if ((r == -1 && errno != EINTR) || NowMs() >= untilMs)
            return false;
        Pause(10);
    }
}

// Forks, lets the child become the user and run tavol, and waits for it at
// most timeout seconds; then it stops the child's process group (tavol and
// any stack command it started): SIGTERM, a second later SIGKILL.
Run RunTavol(const User &u, const Settings &s, std::string *why)
{
    Run run;
    std::vector<std::string> env = {"HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name,
                                    "PATH=" + s.path};
    if (!s.zel.empty())
        env.push_back("ZEL=" + s.zel);
    if (!s.pctcp.empty())
        env.push_back("PCTCP=" + pamlogout::ExpandForUser(s.pctcp, u.name, u.home));
    if (!s.vinesClient.empty())
        env.push_back("VINES_CLIENT=" + pamlogout::ExpandForUser(s.vinesClient, u.name, u.home));
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = s.tavol, arg1 = "/Q";
    char *argv[] = {arg0.data(), arg1.data(), nullptr};

    int report[2], err[2];
    int nullfd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullfd == -1) {
        *why = std::string("/dev/null: ") + std::strerror(errno);
        run.failed = true;
        return run;
    }
    if (pipe(report) == -1 || pipe(err) == -1) {
        *why = std::string("pipe: ") + std::strerror(errno);
        close(nullfd);
        run.failed = true;
        return run;
    }
    for (int fd : {report[0], report[1], err[0], err[1]})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    fcntl(report[0], F_SETFL, O_NONBLOCK);

    pid_t pid = fork();
    if (pid == 0)
        BecomeUserAndRun(u, s.tavol, argv, envp.data(), nullfd, err[1], report[1]);
    int forkErr = errno;
    close(nullfd);
    close(report[1]);
    close(err[1]);
    if (pid == -1) {
        *why = std::string("fork: ") + std::strerror(forkErr);
        close(report[0]);
        close(err[0]);
        run.failed = true;
        return run;
    }
    setpgid(pid, pid); // the child does it too; whichever comes first

    std::string reported, stderrText;
    pollfd fds[2] = {{report[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&reported, &stderrText};
    const size_t keeps[2] = {sizeof(Failure), 4096};
    const long long deadline = NowMs() + static_cast<long long>(s.timeout) * 1000;
    for (;;) {
        pid_t r = waitpid(pid, &run.status, WNOHANG);
        if (r == pid) {
            run.reaped = true;
            break;
        }
        long long left = deadline - NowMs();
        if ((r == -1 && errno != EINTR) || left <= 0)
            break;
        // The exit is looked for every 10 ms; the pipes wake the wait at once.
        poll(fds, 2, static_cast<int>(left < 10 ? left : 10));
        for (int i = 0; i < 2; i++)
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !Drain(fds[i].fd, sinks[i], keeps[i])) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
    }
    if (!run.reaped) {
        run.overran = true;
        kill(-pid, SIGTERM);
        if (!WaitFor(pid, &run.status, NowMs() + 1000)) {
            kill(-pid, SIGKILL);
            run.reaped = WaitFor(pid, &run.status, NowMs() + 1000);
        } else {
            run.reaped = true;
        }
    }
    for (int i = 0; i < 2; i++)
        if (fds[i].fd >= 0) {
            Drain(fds[i].fd, sinks[i], keeps[i]);
            close(fds[i].fd);
        }
    if (reported.size() == sizeof(Failure)) {
        run.failed = true;
        std::memcpy(&run.failure, reported.data(), sizeof(Failure));
    }
    size_t eol = stderrText.find('\n');
    run.first = stderrText.substr(0, eol);
    if (!run.first.empty() && run.first.back() == '\r')
        run.first.pop_back();
    return run;
}

// Misuse is told on standard error, for someone who ran the hook by hand,
// and, when pam_exec ran it (whose standard error goes nowhere), in the log.
int Misused(const char *why, bool byPam)
{
    std::fprintf(stderr,
                 "%s: %s\nusage: pam-logout [SETTINGS-FILE]\n"
                 "pam_exec runs it on a session line: session optional pam_exec.so quiet "
                 "/usr/libexec/tavol/pam-logout (see /usr/share/doc/tavol/examples/)\n",
                 kIdent, why);
    if (byPam)
        Log(LOG_ERR, std::string("misused: ") + why + "; tavol not run");
    return kMisused;
}

} // namespace

int main(int argc, char **argv)
{
    TidyDescriptors();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL); // an ignored SIGCHLD would leave no status to wait for
    openlog(kIdent, LOG_PID, LOG_AUTH);

    const char *type = PamItem("PAM_TYPE");
    if (argc > 2)
        return Misused("more than one argument", type != nullptr);
    std::string settingsFile = argc == 2 ? argv[1] : pamlogout::kDefaultSettingsFile;
    if (settingsFile.empty() || settingsFile[0] != '/')
        return Misused("the settings file is not named by an absolute path", type != nullptr);
    if (type == nullptr)
        return Misused("PAM_TYPE is not set: not run by pam_exec", false);
    if (std::strcmp(type, "close_session") != 0)
        return 0;

    const char *pamUser = PamItem("PAM_USER");
    if (pamUser == nullptr || *pamUser == '\0') {
        Log(LOG_ERR, "PAM_USER is not set; tavol not run");
        return 0;
    }
    if (std::strlen(pamUser) > kMaxUserName) {
        Log(LOG_ERR, "PAM_USER is longer than 255 characters; tavol not run");
        return 0;
    }
    const std::string who = "user " + Shown(pamUser, kMaxUserName) + ": ";

    Settings s;
    std::string fault;
    if (pamlogout::LoadSettings(settingsFile, &s, &fault) == pamlogout::LOAD_REFUSED) {
        Log(LOG_ERR, who + "settings " + Shown(fault, 1024) + "; tavol not run");
        return 0;
    }
    const char *service = PamItem("PAM_SERVICE");
    if (!pamlogout::WantsService(s, service == nullptr ? "" : service))
        return 0;

    const passwd *pw = getpwnam(pamUser);
    if (pw == nullptr) {
        Log(LOG_ERR, who + "unknown to the system; tavol not run");
        return 0;
    }
    const User u{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir ? pw->pw_dir : ""};
    if (u.uid == 0) {
        Log(LOG_ERR, who + "uid 0, and tavol is never run as root; tavol not run");
        return 0;
    }
    if (geteuid() != 0 &&
        (getuid() != u.uid || geteuid() != u.uid || getgid() != u.gid || getegid() != u.gid)) {
        Log(LOG_ERR, who + "the hook runs as uid " + std::to_string(geteuid()) +
                         ", not as root, and cannot become the user; tavol not run");
        return 0;
    }
    // Only a home that is not there is told here; one that root may not
    // look into (a network home) is for the user to enter.
    if (u.home.empty()) {
        Log(LOG_ERR, who + "no home folder; tavol not run");
        return 0;
    }
    struct stat st{};
    int missing = 0;
    if (stat(u.home.c_str(), &st) == -1) {
        if (errno == ENOENT || errno == ENOTDIR)
            missing = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        missing = ENOTDIR;
    }
    if (missing != 0) {
        Log(LOG_ERR, who + "home " + Shown(u.home, 1024) + ": " + std::strerror(missing) +
                         "; tavol not run");
        return 0;
    }
    if (stat(s.tavol.c_str(), &st) == -1) {
        Log(LOG_ERR, who + "tavol is not installed (" + Shown(s.tavol, 1024) + ": " +
                         std::strerror(errno) + "); tavol not run");
        return 0;
    }

    std::string why;
    Run run = RunTavol(u, s, &why);
    const std::string said = run.first.empty() ? "" : "; " + Shown(run.first, kMaxReason);
    if (run.failed && !why.empty()) {
        Log(LOG_ERR, who + "cannot start tavol: " + why + "; tavol not run");
    } else if (run.overran) {
        Log(LOG_ERR, who + "tavol ran longer than " + std::to_string(s.timeout) +
                         " s and was stopped" + said);
    } else if (run.failed) {
        const int e = run.failure.err;
        const std::string reason = std::strerror(e);
        switch (run.failure.step) {
        case STEP_INITGROUPS:
            Log(LOG_ERR,
                who + "cannot take the user's groups (initgroups: " + reason + "); tavol not run");
            break;
        case STEP_SETGID:
            Log(LOG_ERR,
                who + "cannot take the user's group (setgid: " + reason + "); tavol not run");
            break;
        case STEP_SETUID:
            Log(LOG_ERR, who + "cannot become the user (setuid: " + reason + "); tavol not run");
            break;
        case STEP_VERIFY:
            Log(LOG_ERR, who + "the ids of root were not all given up; tavol not run");
            break;
        case STEP_HOME:
            Log(LOG_ERR, who + "cannot enter home " + Shown(u.home, 1024) + ": " + reason +
                             "; tavol not run");
            break;
        default:
            if (e == ENOENT)
                Log(LOG_ERR, who + "tavol is not installed (" + Shown(s.tavol, 1024) + ": " +
                                 reason + "); tavol not run");
            else
                Log(LOG_ERR,
                    who + "cannot run " + Shown(s.tavol, 1024) + ": " + reason + "; tavol not run");
            break;
        }
    } else if (!run.reaped) {
        Log(LOG_ERR, who + "tavol could not be waited for" + said);
    } else if (WIFSIGNALED(run.status)) {
        Log(LOG_WARNING, who + "tavol was killed by signal " +
                             std::to_string(WTERMSIG(run.status)) +
                             "; the configuration is whole under PCTCP.INI or PCTCP.BAK" + said);
    } else {
        const int status = WEXITSTATUS(run.status);
        const Outcome o = ExitStatusWords(status);
        Log(o.priority,
            who + "tavol exit status " + std::to_string(status) + ": " + o.words + said);
    }
    closelog();
    return 0;
}
