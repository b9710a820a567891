// tavol run as the session's user; see runas.h.
#include "program/pam_logout/runas.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

namespace pamlogout {

namespace {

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

[[noreturn]] void ChildFails(int fd, int step, int err)
{
    Failure f{step, err};
    ssize_t n = write(fd, &f, sizeof f);
    (void)n; // nothing more can be done: the parent then sees the exit alone
    _exit(127);
}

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

} // namespace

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

} // namespace pamlogout
