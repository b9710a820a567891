// The PAM logout hook. pam_exec runs it at every step of the session line it
// stands on; at close_session it runs "tavol /Q" as the session's user (that
// user's uid, gid and groups, their home as the folder, an environment made
// from the settings alone), bounded in time, and writes the outcome to the
// system log. Nothing tavol starts outlives the run. It prints nothing into
// the session and never fails the PAM stack: its status is 0 unless it is
// misused (2). docs/logout.md.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <map>
#include <string>
#include <vector>

#include "program/exitstatus.h"
#include "program/pam_logout/safepath.h"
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
// have left descriptors open without close-on-exec, at any number whatever
// its limits are now: none of them reaches tavol, and no file of ours
// becomes a standard stream. False, with *why, when they cannot be found.
bool TidyDescriptors(std::string *why)
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            std::exit(0);
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return true;
    // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: the open ones are
    // listed instead.
    const int rangeErr = errno;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        *why = std::string("close_range: ") + std::strerror(rangeErr) +
               ", /proc/self/fd: " + std::strerror(errno);
        return false;
    }
    std::vector<int> inherited;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd > 2 && fd != dirfd(d))
            inherited.push_back(static_cast<int>(fd));
    }
    closedir(d);
    for (int fd : inherited)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
}

// What tavol's exit status means at logout, as the table of exit statuses
// says, and how loudly to log it.
struct Outcome {
    int priority;
    std::string words;
};

// The backup's name as tavol makes it: without PCTCP PCTCP.BAK, else the
// last part of PCTCP with its last three characters made "bak".
std::string BackupName(const std::string &pctcp)
{
    if (pctcp.empty())
        return "PCTCP.BAK";
    std::string name = pctcp.substr(pctcp.rfind('/') + 1);
    if (name.size() >= 3)
        name.replace(name.size() - 3, 3, "bak");
    return name;
}

Outcome ExitStatusWords(int status, const std::string &bak)
{
    const ExitStatusRow *row = ExitStatusRowOf(status);
    if (row == nullptr)
        return {LOG_WARNING, "a status that tavol does not give"};
    std::string words = row->words;
    for (size_t at; (at = words.find(kBackupInWords)) != std::string::npos;)
        words.replace(at, std::strlen(kBackupInWords), bak);
    switch (row->action) {
    case SCRIPT_DONE:
        return {LOG_INFO, words};
    case SCRIPT_NOT_GIVEN_BACK:
        return {LOG_NOTICE, words};
    case SCRIPT_MEND_SETTINGS:
    case SCRIPT_LOOK_AT_PCTCP:
    case SCRIPT_STACK_LEFT:
        break;
    }
    return {LOG_WARNING, words};
}

// Why the child did not get as far as running tavol, sent back through a
// pipe that closes on exec.
enum Step {
    STEP_SESSION = 1,
    STEP_INITGROUPS,
    STEP_SETGID,
    STEP_SETUID,
    STEP_VERIFY,
    STEP_HOME,
    STEP_EXEC
};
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
    // A session of its own: no controlling terminal of the session that
    // closes, and a process group that the hook can stop as a whole.
    if (setsid() == -1)
        ChildFails(reportfd, STEP_SESSION, errno);
    // Handlers go at the exec, but ignored signals and the mask stay: the
    // PAM application and the hook may have changed any of them. SIGKILL,
    // SIGSTOP and the C library's own cannot be changed and are left.
    for (int sig = 1; sig < NSIG; sig++)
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

// What tavol left running (what it started, re-parented to the hook)
// when its time was up.
enum Left {
    LEFT_NOTHING, // nothing, or it all ended within the time
    LEFT_STOPPED, // stopped
    LEFT_RUNNING, // some of it was still there when the hook gave up
};

struct Run {
    bool failed = false; // the child never ran tavol
    Failure failure{};
    bool overran = false; // stopped at the time bound
    bool reaped = false;
    int status = 0;    // from waitpid
    std::string first; // tavol's first line on standard error
    Left left = LEFT_NOTHING;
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

// Waits for every child of the hook that has ended, tavol's status kept,
// and puts the others' pids on *ended; false once no child is left.
bool ReapEnded(pid_t tavol, Run *run, std::vector<pid_t> *ended)
{
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r == 0)
            return true;
        if (r == -1 && errno == EINTR)
            continue;
        if (r == -1)
            return false;
        if (r == tavol) {
            run->status = status;
            run->reaped = true;
        } else {
            ended->push_back(r);
        }
    }
}

struct Child {
    pid_t pid;
    pid_t group;
};

// The hook's children that have not ended, from /proc: tavol, and what
// tavol started once the process that started it has ended.
std::vector<Child> LivingChildren()
{
    std::vector<Child> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    const long me = getpid();
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0)
            continue;
        const std::string path = std::string("/proc/") + e->d_name + "/stat";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // "PID (NAME) STATE PPID PGRP ...", where NAME may hold blanks and
        // parentheses of its own.
        const char *name = std::strrchr(buf, ')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (name == nullptr || std::sscanf(name + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 ||
            ppid != me || state == 'Z' || state == 'X')
            continue;
        found.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(pgrp)});
    }
    closedir(proc);
    return found;
}

// Once the time is up: tavol's process group while tavol is there, and
// every process re-parented to the hook, are sent SIGTERM, and a second
// later SIGKILL; one re-parented in between gets the signal of the moment.
// It waits a second more for them all to end. What tavol left is all that
// is not tavol's group, or all of it once tavol ended within the time.
void StopTheRest(pid_t tavol, Run *run)
{
    const bool tavolEnded = run->reaped;
    const long long start = NowMs();
    std::map<pid_t, int> sent; // the last signal sent to each child but tavol
    int groupSent = 0;
    bool stoppedLeft = false;
    for (;;) {
        std::vector<pid_t> ended;
        const bool children = ReapEnded(tavol, run, &ended);
        for (pid_t p : ended)
            sent.erase(p);
        if (!children) {
            run->left = stoppedLeft ? LEFT_STOPPED : LEFT_NOTHING;
            return;
        }
        const long long now = NowMs();
        const std::vector<Child> living = LivingChildren();
        if (now - start >= 2000) {
            // A child is left; without /proc to list them, it is not tavol
            // once tavol has been waited for.
            bool others = run->reaped;
            for (const Child &c : living)
                others = others || c.pid != tavol;
            run->left = others ? LEFT_RUNNING : stoppedLeft ? LEFT_STOPPED : LEFT_NOTHING;
            return;
        }
        const int sig = now - start >= 1000 ? SIGKILL : SIGTERM;
        if (!run->reaped && groupSent != sig) {
            // Not waited for yet, tavol keeps its pid and its group's. The
            // pid itself, too, in case its session is not made yet.
            kill(-tavol, sig);
            kill(tavol, sig);
            groupSent = sig;
        }
        for (const Child &c : living) {
            const bool tavolsGroup = !tavolEnded && c.group == tavol;
            if (c.pid == tavol || (tavolsGroup && groupSent == sig) || sent[c.pid] == sig)
                continue;
            kill(c.pid, sig);
            sent[c.pid] = sig;
            stoppedLeft = stoppedLeft || !tavolsGroup;
        }
        Pause(20);
    }
}

// Forks, lets the child become the user and run tavol, and waits at most
// timeout seconds for tavol and for what it left running (the hook is
// their subreaper); then it stops what is still there.
Run RunTavol(const User &u, const Settings &s, const std::string &pctcp, std::string *why)
{
    Run run;
    std::vector<std::string> env = {"HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name,
                                    "PATH=" + s.path};
    if (!s.zel.empty())
        env.push_back("ZEL=" + s.zel);
    if (!pctcp.empty())
        env.push_back("PCTCP=" + pctcp);
    if (!s.vinesClient.empty())
        env.push_back("VINES_CLIENT=" + pamlogout::ExpandForUser(s.vinesClient, u.name, u.home));
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = s.tavol, arg1 = "/Q";
    char *argv[] = {arg0.data(), arg1.data(), nullptr};

    // What tavol leaves behind, in its group or in a session of its own,
    // comes to the hook when its parent ends, and can be waited for.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1) {
        *why = std::string("prctl: ") + std::strerror(errno);
        run.failed = true;
        return run;
    }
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

    std::string reported, stderrText;
    pollfd fds[2] = {{report[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&reported, &stderrText};
    const size_t keeps[2] = {sizeof(Failure), 4096};
    const long long deadline = NowMs() + static_cast<long long>(s.timeout) * 1000;
    bool children = true;
    for (;;) {
        std::vector<pid_t> ended;
        children = ReapEnded(pid, &run, &ended);
        long long left = deadline - NowMs();
        if (!children || left <= 0)
            break;
        // The exits are looked for every 10 ms; the pipes wake the wait at once.
        poll(fds, 2, static_cast<int>(left < 10 ? left : 10));
        for (int i = 0; i < 2; i++)
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !Drain(fds[i].fd, sinks[i], keeps[i])) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
    }
    if (children) {
        run.overran = !run.reaped;
        StopTheRest(pid, &run);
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

// What a close_session run knows before tavol runs: who, with which
// settings, and the PCTCP it gets.
struct Plan {
    std::string who; // "user NAME: ", the start of every log line
    Settings settings;
    User user;
    std::string pctcp;
};

// How the hook was started. Misuse ends it with 2; a step of the session
// line other than close_session ends it quietly. Returns -1 to go on, with
// the settings file named.
int Invoked(int argc, char **argv, std::string *settingsFile)
{
    const char *type = PamItem("PAM_TYPE");
    if (argc > 2)
        return Misused("more than one argument", type != nullptr);
    *settingsFile = argc == 2 ? argv[1] : pamlogout::kDefaultSettingsFile;
    if (settingsFile->empty() || (*settingsFile)[0] != '/')
        return Misused("the settings file is not named by an absolute path", type != nullptr);
    if (type == nullptr)
        return Misused("PAM_TYPE is not set: not run by pam_exec", false);
    return std::strcmp(type, "close_session") == 0 ? -1 : 0;
}

// The session's user, and the settings that apply to the service. False
// (with its log line when something is wrong) when tavol is not to run.
bool ForWhomAndHow(const std::string &settingsFile, Plan *p)
{
    const char *pamUser = PamItem("PAM_USER");
    if (pamUser == nullptr || *pamUser == '\0') {
        Log(LOG_ERR, "PAM_USER is not set; tavol not run");
        return false;
    }
    if (std::strlen(pamUser) > kMaxUserName) {
        Log(LOG_ERR, "PAM_USER is longer than 255 characters; tavol not run");
        return false;
    }
    p->who = "user " + Shown(pamUser, kMaxUserName) + ": ";
    std::string fault;
    if (pamlogout::LoadSettings(settingsFile, &p->settings, &fault) == pamlogout::LOAD_REFUSED) {
        Log(LOG_ERR, p->who + "settings " + Shown(fault, 1024) + "; tavol not run");
        return false;
    }
    const char *service = PamItem("PAM_SERVICE");
    if (!pamlogout::WantsService(p->settings, service == nullptr ? "" : service))
        return false;
    const passwd *pw = getpwnam(pamUser);
    if (pw == nullptr) {
        Log(LOG_ERR, p->who + "unknown to the system; tavol not run");
        return false;
    }
    p->user = User{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir ? pw->pw_dir : ""};
    const Settings &s = p->settings;
    p->pctcp = s.pctcp.empty() ? "" : pamlogout::ExpandForUser(s.pctcp, p->user.name, p->user.home);
    return true;
}

// The user can be become, and has a home folder. Only a home that is not
// there is told here; one that root may not look into (a network home) is
// for the user to enter.
bool UserCanRun(const Plan &p)
{
    const User &u = p.user;
    if (u.uid == 0) {
        Log(LOG_ERR, p.who + "uid 0, and tavol is never run as root; tavol not run");
        return false;
    }
    if (geteuid() != 0 &&
        (getuid() != u.uid || geteuid() != u.uid || getgid() != u.gid || getegid() != u.gid)) {
        Log(LOG_ERR, p.who + "the hook runs as uid " + std::to_string(geteuid()) +
                         ", not as root, and cannot become the user; tavol not run");
        return false;
    }
    if (u.home.empty()) {
        Log(LOG_ERR, p.who + "no home folder; tavol not run");
        return false;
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
        Log(LOG_ERR, p.who + "home " + Shown(u.home, 1024) + ": " + std::strerror(missing) +
                         "; tavol not run");
        return false;
    }
    return true;
}

// The program and the folders its commands are found in: nothing that
// others than root can change is run as the user. A folder of PATH that is
// not there and that nobody but root can make holds no command.
bool OnlyRootCanChangeWhatRuns(const Plan &p)
{
    const Settings &s = p.settings;
    int fd = -1;
    std::string unsafe;
    switch (pamlogout::JudgePath(s.tavol, pamlogout::LEADS_TO_FILE, O_PATH, &fd, &unsafe)) {
    case pamlogout::PATH_SAFE:
        close(fd);
        break;
    case pamlogout::PATH_MISSING:
        Log(LOG_ERR, p.who + "tavol is not installed (" + Shown(s.tavol, 1024) + ": " + unsafe +
                         "); tavol not run");
        return false;
    case pamlogout::PATH_UNSAFE:
        Log(LOG_ERR,
            p.who + "TAVOL " + Shown(s.tavol, 1024) + ": " + Shown(unsafe, 1024) + "; tavol not run");
        return false;
    }
    for (size_t at = 0; at <= s.path.size();) {
        size_t colon = s.path.find(':', at);
        if (colon == std::string::npos)
            colon = s.path.size();
        const std::string folder = s.path.substr(at, colon - at);
        at = colon + 1;
        const pamlogout::PathCheck c =
            pamlogout::JudgePath(folder, pamlogout::LEADS_TO_FOLDER, O_PATH, &fd, &unsafe);
        if (c == pamlogout::PATH_SAFE)
            close(fd);
        if (c == pamlogout::PATH_UNSAFE) {
            Log(LOG_ERR, p.who + "PATH " + Shown(folder, 1024) + ": " + Shown(unsafe, 1024) +
                             "; tavol not run");
            return false;
        }
    }
    return true;
}

// Why the child did not get as far as running tavol, in words: the start
// of the line and the call that failed, then its reason.
struct StepWords {
    int step;
    const char *before, *after;
};
const StepWords kStepWords[] = {
    {STEP_SESSION, "cannot start a session of its own (setsid: ", ")"},
    {STEP_INITGROUPS, "cannot take the user's groups (initgroups: ", ")"},
    {STEP_SETGID, "cannot take the user's group (setgid: ", ")"},
    {STEP_SETUID, "cannot become the user (setuid: ", ")"},
};

std::string ChildFailed(const Plan &p, const Failure &f)
{
    const std::string reason = std::strerror(f.err);
    for (const StepWords &w : kStepWords)
        if (w.step == f.step)
            return w.before + reason + w.after;
    switch (f.step) {
    case STEP_VERIFY:
        return "the ids of root were not all given up";
    case STEP_HOME:
        return "cannot enter home " + Shown(p.user.home, 1024) + ": " + reason;
    default:
        if (f.err == ENOENT)
            return "tavol is not installed (" + Shown(p.settings.tavol, 1024) + ": " + reason + ")";
        return "cannot run " + Shown(p.settings.tavol, 1024) + ": " + reason;
    }
}

// The one log line of a run: how tavol ended, what it left running, and
// its first line on standard error.
void Describe(const Plan &p, const Run &run, const std::string &why)
{
    const std::string &who = p.who;
    const int timeout = p.settings.timeout;
    const std::string bak = Shown(BackupName(p.pctcp), 1024);
    const std::string said = run.first.empty() ? "" : "; " + Shown(run.first, kMaxReason);
    std::string left;
    if (run.left == LEFT_RUNNING)
        left = "; what it left running could not all be stopped";
    else if (run.left == LEFT_STOPPED && run.overran)
        left = ", and so was what it left running";
    else if (run.left == LEFT_STOPPED)
        left = "; what it left running was stopped after " + std::to_string(timeout) + " s";
    if (run.failed && !why.empty()) {
        Log(LOG_ERR, who + "cannot start tavol: " + why + "; tavol not run");
    } else if (run.overran) {
        Log(LOG_ERR, who + "tavol ran longer than " + std::to_string(timeout) + " s and was stopped" + left +
                         said);
    } else if (run.failed) {
        Log(LOG_ERR, who + ChildFailed(p, run.failure) + "; tavol not run");
    } else if (!run.reaped) {
        Log(LOG_ERR, who + "tavol could not be waited for" + left + said);
    } else if (WIFSIGNALED(run.status)) {
        Log(LOG_WARNING, who + "tavol was killed by signal " + std::to_string(WTERMSIG(run.status)) +
                             "; the configuration is whole under PCTCP.INI or " + bak + left + said);
    } else {
        const int status = WEXITSTATUS(run.status);
        const Outcome o = ExitStatusWords(status, bak);
        Log(o.priority, who + "tavol exit status " + std::to_string(status) + ": " + o.words + left + said);
    }
}

} // namespace

// Check, run, describe the outcome.
int main(int argc, char **argv)
{
    std::string untidy;
    const bool tidy = TidyDescriptors(&untidy);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL); // an ignored SIGCHLD would leave no status to wait for
    openlog(kIdent, LOG_PID, LOG_AUTH);

    std::string settingsFile;
    if (const int status = Invoked(argc, argv, &settingsFile); status != -1)
        return status;
    Plan p;
    if (!ForWhomAndHow(settingsFile, &p) || !UserCanRun(p) || !OnlyRootCanChangeWhatRuns(p)) {
        closelog();
        return 0;
    }
    if (!tidy) {
        Log(LOG_ERR, p.who + "cannot start tavol: " + untidy + "; tavol not run");
        closelog();
        return 0;
    }
    std::string why;
    const Run run = RunTavol(p.user, p.settings, p.pctcp, &why);
    Describe(p, run, why);
    closelog();
    return 0;
}
