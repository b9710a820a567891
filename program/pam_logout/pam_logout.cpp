// The PAM logout hook. pam_exec runs it at every step of the session line it
// stands on; at close_session it runs "tavol /Q" as the session's user (that
// user's uid, gid and groups, their home as the folder, an environment made
// from the settings alone), bounded in time, and writes the outcome to the
// system log. Nothing tavol starts outlives the run. It prints nothing into
// the session and never fails the PAM stack: its status is 0 unless it is
// misused (2). This file is the hook's steps (what must hold before tavol
// runs, and the one log line after); the run itself is runas.h.
// docs/logout.md.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program/exitstatus.h"
#include "program/pam_logout/runas.h"
#include "program/pam_logout/safepath.h"
#include "program/pam_logout/settings.h"

extern char **environ;

namespace {

using namespace pamlogout;

const char kIdent[] = "tavol-pam-logout";
const size_t kMaxUserName = 255;
const size_t kMaxReason = 300; // of tavol's first line on standard error
const int kMisused = 2;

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
