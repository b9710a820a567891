// PC/TCP 2.0x: deconfiguration through the stack's own ifconfig and ipconfig
// commands, and the dotted-decimal form of an address.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program/common.h"
#include "program/exitstatus.h"
#include "program/runstate.h"

extern char **environ;

namespace {

// Room for one command line, as the stack's command interpreter takes it.
constexpr size_t kCommandSize = 255;

// The interface and the gateway go to the loopback address.
#define OLDFTP_LOOPBACK "127.0.0.1"

struct OldFtpStep {
    const char *command;
    const char *failure;
};

const OldFtpStep kOldFtpSteps[] = {
    {"ifconfig ifcust0 " OLDFTP_LOOPBACK, "ifconfig failed while deassigning IP address."},
    {"ipconfig $ipcust gw " OLDFTP_LOOPBACK, "ifconfig failed while deassigning default gateway."},
    {"ifconfig ifcust0 subnet clear", "ifconfig failed while assigning subnet mask."},
    {"ipconfig $ipcust ds clear", "ipconfig failed while assigning domain name server."},
};

// Bytes that /bin/sh takes literally in a word; any other word is quoted.
bool IsShellPlain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("._-/:=,+@%", c) != nullptr;
}

struct ShellLine {
    char text[4 * kCommandSize + 32];
    size_t len = 0;
    bool cut = false;
};

void Append(ShellLine *sh, const char *s, size_t n)
{
    if (sh->len + n >= sizeof sh->text) {
        sh->cut = true;
        return;
    }
    std::memcpy(sh->text + sh->len, s, n);
    sh->len += n;
    sh->text[sh->len] = '\0';
}

// The command interpreter of the stack takes a line of words separated by
// blanks and expands nothing in them; /bin/sh would expand $ipcust and more.
// So every word with a byte outside the plain set goes in single quotes.
void ToShell(const char *sys, size_t syslen, ShellLine *sh)
{
    sh->text[0] = '\0';
    size_t i = 0;
    while (i < syslen) {
        if (sys[i] == ' ') {
            Append(sh, " ", 1);
            i++;
            continue;
        }
        size_t end = i;
        bool plain = true;
        while (end < syslen && sys[end] != ' ') {
            plain = plain && IsShellPlain(static_cast<unsigned char>(sys[end]));
            end++;
        }
        if (plain) {
            Append(sh, sys + i, end - i);
        } else {
            Append(sh, "'", 1);
            for (size_t k = i; k < end; k++) {
                if (sys[k] == '\'')
                    Append(sh, "'\\''", 4);
                else
                    Append(sh, sys + k, 1);
            }
            Append(sh, "'", 1);
        }
        i = end;
    }
}

// The PATH of the stack commands: the run's own without empty or relative
// entries, so that no command is taken from whatever folder the run happens
// to be in. A PATH left with no entry is the system's standard one. False
// when the run has no PATH: the shell then looks where it always does.
bool CommandPath(std::string *out)
{
    const char *path = std::getenv("PATH");
    if (path == nullptr)
        return false;
    out->clear();
    for (const char *p = path;;) {
        const char *end = std::strchr(p, ':');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n > 0 && p[0] == '/') {
            if (!out->empty())
                *out += ':';
            out->append(p, n);
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
    if (out->empty()) {
        char standard[256];
        const size_t n = confstr(_CS_PATH, standard, sizeof standard);
        *out = n > 0 && n <= sizeof standard ? standard : "/bin:/usr/bin";
    }
    return true;
}

// The environment of the stack commands: the run's own, with that PATH.
struct CommandEnvironment {
    std::string path;
    std::vector<char *> entries;
};

void MakeCommandEnv(CommandEnvironment &env)
{
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "PATH=", 5) != 0)
            env.entries.push_back(*e);
    if (CommandPath(&env.path)) {
        env.path.insert(0, "PATH=");
        env.entries.push_back(env.path.data());
    }
    env.entries.push_back(nullptr);
}

// Whether the shell will find name (n bytes) as a program it may run in a
// folder of path.
bool OnPath(const std::string &path, const char *name, size_t n)
{
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find(':', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string file = path.substr(at, end - at) + "/" + std::string(name, n);
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// Runs one line through /bin/sh, as system() does: the shell and the
// command start with every signal at its default action and none blocked,
// whatever this run ignores or holds for itself, while this run ignores
// interrupts from the terminal until the command ends.
int RunCommand(const char *line)
{
    std::fflush(stdout);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    struct sigaction ignore{}, intr{}, quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &intr);
    sigaction(SIGQUIT, &ignore, &quit);
    char sh[] = "sh", dashc[] = "-c";
    char *argv[] = {sh, dashc, const_cast<char *>(line), nullptr};
    CommandEnvironment env;
    MakeCommandEnv(env);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, env.entries.data()) == 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    sigaction(SIGINT, &intr, nullptr);
    sigaction(SIGQUIT, &quit, nullptr);
    posix_spawnattr_destroy(&attr);
    return status;
}

} // namespace

int16_t MySystem(char *sys, size_t size)
{
    size_t syslen = strnlen(sys, size);
    ShellLine sh;
    ToShell(sys, syslen, &sh);
    if (DebugMode)
        std::printf("%.*s\n", static_cast<int>(syslen), sys);
    // The echo must be out before the command writes its own lines. When
    // nobody reads standard output any more, the command's output goes where
    // it goes outside debug mode: a closed pipe must not make it fail.
    bool shown = DebugMode != 0 && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!shown)
        Append(&sh, " >/dev/null", 11);
    if (sh.cut)
        return -1; // a command that does not fit is not run half
    int rc = RunCommand(sh.text);
    if (rc == -1)
        return -1;
    if (WIFEXITED(rc))
        return static_cast<int16_t>(WEXITSTATUS(rc));
    if (WIFSIGNALED(rc))
        return static_cast<int16_t>(128 + WTERMSIG(rc));
    return -1;
}

int16_t CheckOldFtp(int16_t)
{
    std::string path;
    if (!CommandPath(&path))
        return 0;
    // The report is the one of the first command that would fail for want of
    // its program; none has run.
    for (const OldFtpStep &step : kOldFtpSteps)
        if (!OnPath(path, step.command, std::strcspn(step.command, " ")))
            Adios(step.failure, 12, EXIT_STACK);
    return 0;
}

int16_t DeConfigOldFtp(int16_t)
{
    for (const OldFtpStep &step : kOldFtpSteps) {
        char command[kCommandSize];
        CopyText(command, step.command);
        if (MySystem(command, sizeof command) != 0)
            AdiosR(step.failure, 12, EXIT_STACK);
    }
    return 0;
}

void ConvertIPToText(int32_t IP, char *out)
{
    uint32_t a = static_cast<uint32_t>(IP);
    std::snprintf(out, 16, "%u.%u.%u.%u", (a >> 24) & 0xFFu, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
}
