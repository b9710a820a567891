// Test equipment for the process-level tests; see harness.h.
#include "tests/harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace th {

namespace {

// Uses the monotonic clock, so a change of the wall time cannot stretch or shorten a deadline. 5 s
// and 250000000 ns give 5250.
long long NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Callback for nftw. remove() takes files and empty directories alike, and a nonzero result ends
// the walk.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// The pointers borrow the strings of v, so v must outlive the result and stay unchanged. The
// closing null is what the exec calls take as the end of the list.
std::vector<char *> CStrings(const std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (const auto &s : v)
        out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for pid to end, at most bound_ms; then kills its process group.
int WaitBounded(int pid, int bound_ms, bool *killed)
{
    long long deadline = NowMs() + bound_ms;
    int status = 0;
    for (;;) {
        // WNOHANG keeps the wait from blocking, so the deadline below is checked about every 2 ms.
        int r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0)
            return -1;
        if (NowMs() >= deadline) {
            // The negative pid reaches the whole group, children of the program included. The
            // second kill covers a process that does not lead a group of that number.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; it reaps the process and fills in
            // the status decoded below.
            waitpid(pid, &status, 0);
            if (killed)
                *killed = true;
            break;
        }
        timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Same convention as the shell: death by SIGKILL (9) gives 137, which keeps signals apart from
    // small exit codes.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Takes two digits at a time: "0aff" gives 10 and 255. A single digit left at the end is dropped,
// and std::stoi throws on a pair that does not start as a number.
std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavol-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS removes symbolic links themselves and does not walk into their targets.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::File(const std::string &name) const
{
    return path + "/" + name;
}

void TempDir::Write(const std::string &name, const std::string &bytes) const
{
    std::ofstream f(File(name), std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f)
        throw std::runtime_error("cannot write " + File(name));
}

std::string TempDir::Read(const std::string &name) const
{
    return ReadFile(File(name));
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
// gone.
bool TempDir::Exists(const std::string &name) const
{
    struct stat st{};
    return lstat(File(name).c_str(), &st) == 0;
}

// Starts argv in its own process group, collects standard output and error through two pipes until
// both end or time runs out, then reaps it. The environment is env plus the preload entry, with
// nothing inherited. Failures in the child before the program runs show as status 125 (limits),
// 126 (chdir) or 127 (exec).
RunResult RunWith(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &cwd, const RunOptions &opt)
{
    RunResult res;
    int outp[2], errp[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2 makes on
    // 1 and 2 do not carry the flag.
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // A broken stream is a pipe that nobody will ever read.
    if (opt.streams[1] == Stream::Broken) {
        // Closed before the fork, so that no process holds the read end and a write meets a broken
        // pipe at once. The -1 makes poll and the cleanup pass over it.
        close(outp[0]);
        outp[0] = -1;
    }
    if (opt.streams[2] == Stream::Broken) {
        close(errp[0]);
        errp[0] = -1;
    }
    std::vector<std::string> fullenv = env;
    if (!opt.preload.empty())
        fullenv.push_back("LD_PRELOAD=" + opt.preload);
    auto args = CStrings(argv);
    auto envp = CStrings(fullenv);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Parent and child both call setpgid, so the group exists before the parent can signal it,
        // whichever of them runs first.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        if (devnull > 2)
            close(devnull);
        // Done after the dup2 calls, which would otherwise open the descriptors again. A closed
        // stream is absent in the program, unlike a broken one, which is open but has no reader.
        for (int fd = 0; fd < 3; fd++)
            if (opt.streams[fd] == Stream::Closed)
                close(fd);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (opt.resource >= 0) {
            // The limit counts from the three standard streams alone.
            if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
                _exit(125);
            // Going over a file size limit then makes the write fail with EFBIG instead of killing
            // the program. An ignored signal stays ignored across exec.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit r{};
            if (getrlimit(opt.resource, &r) != 0 || opt.limit > r.rlim_max)
                _exit(125);
            // Only the soft limit changes; a request above the hard limit has already ended with
            // 125.
            r.rlim_cur = opt.limit;
            if (setrlimit(opt.resource, &r) != 0)
                _exit(125);
        }
        // Runs last before the exec, so it sees the final streams, directory and limits.
        if (opt.before_exec)
            opt.before_exec();
        // execve does not search PATH, so argv[0] must be a path. A relative one counts from cwd,
        // because chdir has already happened.
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and the stdio buffers copied from the test process, whose
        // pending output would otherwise appear twice.
        _exit(127);
    }
    const int timeout_ms = opt.timeout_ms;
    setpgid(pid, pid);
    // While the parent holds a write end, the pipe never reports its end and the loop below would
    // run until the deadline.
    close(outp[1]);
    close(errp[1]);

    long long deadline = NowMs() + timeout_ms;
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string *sinks[2] = {&res.out, &res.err};
    // Counts the read ends still open: 2 as a rule, 1 with one broken stream, 0 with both, in
    // which case the loop is skipped.
    int open_fds = (outp[0] >= 0) + (errp[0] >= 0);
    while (open_fds > 0) {
        long long left = deadline - NowMs();
        if (left <= 0) {
            // Kills the group, as a descendant may be what still holds a pipe open. Output
            // gathered so far stays in the result.
            kill(-pid, SIGKILL);
            res.timed_out = true;
            break;
        }
        int r = poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        // On a poll timeout r is 0, and the next round finds no time left and does the killing.
        if (r <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            // Any event leads to a read, not just POLLIN: a hangup without data has to reach the
            // read that returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    long long left = deadline - NowMs();
    // A program may close its streams before it exits, so it gets at least a second: 200 ms left
    // becomes 1000, 4000 stays 4000. If this wait has to kill, it sets timed_out too.
    res.status = WaitBounded(pid, left > 1000 ? static_cast<int>(left) : 1000, &res.timed_out);
    return res;
}

RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &cwd, int timeout_ms)
{
    RunOptions opt;
    opt.timeout_ms = timeout_ms;
    return RunWith(argv, env, cwd, opt);
}

RunResult RunLimited(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     const std::string &cwd, int resource, unsigned long limit, int timeout_ms)
{
    RunOptions opt;
    opt.timeout_ms = timeout_ms;
    opt.resource = resource;
    opt.limit = limit;
    return RunWith(argv, env, cwd, opt);
}

std::vector<std::string> Env(const std::string &clientfile, const std::string &stubdir,
                             const std::vector<std::string> &extra)
{
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    // The stubs go first, so a lookup in PATH finds them ahead of the real commands.
    if (!stubdir.empty())
        path = stubdir + ":" + path;
    std::vector<std::string> env = {"PATH=" + path, "VINES_CLIENT=" + clientfile, "LC_ALL=C"};
    // Sanitizer settings of the test build reach the program under test.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(name))
            env.push_back(std::string(name) + "=" + v);
    // A later entry takes the place of an earlier one of the same name, so
    // that a test can override any default.
    for (const auto &e : extra) {
        // The name keeps its equals sign, so "PATH=/x" yields "PATH=" and cannot match an entry
        // such as "PATHEXT=".
        std::string name = e.substr(0, e.find('=') + 1);
        bool replaced = false;
        for (auto &have : env)
            if (!replaced && have.rfind(name, 0) == 0) {
                have = e;
                replaced = true;
            }
        if (!replaced)
            env.push_back(e);
    }
    return env;
}

// Starts the server on port 0, which lets the system pick a free port, and returns once the server
// has announced it. It gets ten seconds for that; otherwise the constructor throws.
Zelsim::Zelsim(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {ZELSIM_BIN, "--port", "0", "--log", dir_.File("log")};
    argv.insert(argv.end(), args.begin(), args.end());
    int outp[2];
    if (pipe2(outp, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    auto cargs = CStrings(argv);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        // A test that dies without stopping its zelsim must not leave it behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    pid_ = pid;
    close(outp[1]);
    // The first line tells the port: "listening ADDR PORT".
    std::string line;
    long long deadline = NowMs() + 10000;
    // A pipe may deliver the line in pieces, so reading goes on until a newline, the end of the
    // stream or the deadline.
    while (line.find('\n') == std::string::npos) {
        long long left = deadline - NowMs();
        pollfd p{outp[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[256];
        ssize_t n = read(outp[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(outp[0]);
    size_t sp = line.find_last_of(' ');
    if (line.rfind("listening ", 0) != 0 || sp == std::string::npos) {
        // The destructor does not run for an object whose constructor throws, so the child has to
        // be ended here.
        Stop();
        throw std::runtime_error("zelsim did not start: " + line);
    }
    port_ = static_cast<uint16_t>(std::stoi(line.substr(sp + 1)));
}

Zelsim::~Zelsim()
{
    Stop();
}

std::string Zelsim::Endpoint() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

// Can be called repeatedly: the first call resets pid_, and later ones return at once. The guard
// also matters because kill with 0 or -1 would signal far more than one process. SIGTERM comes
// first, and WaitBounded kills after five seconds.
void Zelsim::Stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    WaitBounded(pid_, 5000, nullptr);
    pid_ = -1;
}

// Stops the server before reading, so nothing is added to the log meanwhile. After this call the
// endpoint no longer answers.
std::vector<Datagram> Zelsim::Log()
{
    Stop();
    std::vector<Datagram> out;
    std::ifstream f(dir_.File("log"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        Datagram d;
        size_t len = 0;
        std::string hex;
        // A line holds kind, number, length and hex digits, parted by blanks. With no digits hex
        // stays empty and so does bytes.
        s >> d.kind >> d.num >> len >> hex;
        d.bytes = FromHex(hex);
        out.push_back(d);
    }
    return out;
}

// Goes through Log, so it ends the server as well; ask only when the traffic is over.
std::vector<Datagram> Zelsim::Calls(int procedure)
{
    std::vector<Datagram> out;
    for (auto &d : Log())
        if (d.kind == "call" && d.num == procedure)
            out.push_back(d);
    return out;
}

std::string Client::Text() const
{
    std::ostringstream s;
    s << "[client]\nunit = " << unit_ms << "\nsearch-wait = " << search_wait_ms << "\n";
    if (logged_in) {
        char num[64];
        s << "[login]\nuser = " << user << "\nserver = " << server << "\n";
        // Both numbers are padded to eight digits, so 0x1f is written as 0x0000001f.
        std::snprintf(num, sizeof num, "stamp = 0x%08x\ndate = 0x%08x\n", stamp, date);
        s << num;
    }
    s << "[directory]\n";
    for (const auto &[name, ep] : directory)
        s << name << " = " << ep << "\n";
    // Depends on the profile alone: the section is written under the user's name even when
    // logged_in is false.
    if (!profile.empty()) {
        s << "[profile " << user << "]\n";
        for (const auto &[kw, text] : profile)
            s << kw << " = '" << text << "'\n";
    }
    s << "[neighbourhood]\n";
    for (const auto &[where, ep] : neighbourhood)
        s << where << " = " << ep << "\n";
    return s.str();
}

// Each call first appends its line to "calls" and then takes the line count as its step, so steps
// start at 1 and run across both command names. With fail-at 2 and fail-status 3, the first call
// exits 0 and the second exits 3, still having printed its output line.
static const char kStubScript[] = R"SH(#!/bin/sh
# Stand-in for a PC/TCP configuration command: records its call and fails
# when it is the stack command chosen by the test.
d=$(dirname "$0")
name=$(basename "$0")
echo "$name $*" >> "$d/calls"
{ readlink /proc/$$/fd/2 || echo closed; } >> "$d/stderr"
sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >> "$d/sigign" 2>/dev/null
# The mask sed starts with is the one this shell hands its commands (bash
# blocks SIGCHLD for itself while it waits for one).
sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status >> "$d/sigblk" 2>/dev/null
n=$(wc -l < "$d/calls")
echo "$name output"
if [ -f "$d/fail-at" ] && [ "$(cat "$d/fail-at")" -eq "$n" ]; then
    # The shell that runs the command dies of the signal; where it has
    # handed its process over to the command, the command does.
    if [ -f "$d/fail-signal" ]; then
        if [ "$(readlink /proc/$PPID/exe)" = "$(readlink -f /bin/sh)" ]; then
            kill -"$(cat "$d/fail-signal")" $PPID
        else
            kill -"$(cat "$d/fail-signal")" $$
        fi
    fi
    exit "$(cat "$d/fail-status")"
fi
exit 0
)SH";

// Both names get the same script, which tells them apart by its own file name. The files need the
// execute bit, which Write does not set.
StubBin::StubBin()
{
    for (const char *name : {"ifconfig", "ipconfig"}) {
        dir.Write(name, kStubScript);
        chmod(dir.File(name).c_str(), 0755);
    }
}

// A newline at the end adds no empty line, while blank lines inside are kept: "a\n\nb\n" gives
// three entries and empty text none.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

// Entries are in call order, each the command name and its arguments. Before the first call the
// file is missing, reads as empty and gives an empty list.
std::vector<std::string> StubBin::Calls() const
{
    return Lines(dir.Read("calls"));
}

// The masks in a file of the stubs, one a line in hexadecimal.
static std::vector<unsigned long long> Masks(const std::string &text)
{
    // Bit n-1 stands for signal n: "0000000000001000" is 0x1000, bit 12, which is signal 13,
    // SIGPIPE.
    std::vector<unsigned long long> out;
    for (const std::string &line : Lines(text))
        out.push_back(std::stoull(line, nullptr, 16));
    return out;
}

// The stub appends one mask a call, so an index here matches the same index in Calls().
std::vector<unsigned long long> StubBin::IgnoredSignals() const
{
    return Masks(dir.Read("sigign"));
}

std::vector<unsigned long long> StubBin::BlockedSignals() const
{
    return Masks(dir.Read("sigblk"));
}

// step counts from 1 over both stubs together. Calling it again overwrites the earlier choice.
void StubBin::FailAt(int step, int status) const
{
    dir.Write("fail-at", std::to_string(step) + "\n");
    dir.Write("fail-status", std::to_string(status) + "\n");
}

// The status is 0 so that the failure comes from the signal: a stub that outlives it still exits
// with success.
void StubBin::KillShellAt(int step, int signal) const
{
    FailAt(step, 0);
    dir.Write("fail-signal", std::to_string(signal) + "\n");
}

// One entry a call: what descriptor 2 pointed to, or "closed" if the stub had none.
std::vector<std::string> StubBin::StandardErrors() const
{
    return Lines(dir.Read("stderr"));
}

// A file that cannot be opened gives an empty string and no exception, so callers cannot tell it
// from an empty file.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Read once, on first use; later calls share the same string.
const std::string &ExampleIni()
{
    static const std::string ini = ReadFile(TAVOL_SOURCE_DIR "/examples/PCTCP.INI");
    return ini;
}

const std::string &ExampleIniRewritten()
{
    static const std::string ini = [] {
        std::string s = ExampleIni();
        const std::pair<const char *, const char *> lines[] = {
            {"IP-address = 10.20.3.17\r\n", "IP-address = 0.0.0.0\r\n"},
            {"router = 10.20.0.1\r\n", "router = 0.0.0.0\r\n"},
            {"bserver = SALES-SRV1\r\n", "bserver = \r\n"},
        };
        for (const auto &[from, to] : lines) {
            size_t at = s.find(from);
            if (at != std::string::npos)
                s.replace(at, std::strlen(from), to);
        }
        return s;
    }();
    return ini;
}

const std::string kBanner = "Halvex Addressing. Client version 1.20\n"
                            "Copyright (c) Halvex Addressing. All rights reserved.\n\n";

// The ending is the system's ENOENT text in the C locale, which Env selects through LC_ALL.
std::string NoClientFile(const std::string &path)
{
    return "vines: no client file " + path + ": No such file or directory\n";
}

// Writes the client file anew on each run, so changes to client count from the next call.
// extra_env comes after the PCTCP entry, so a test can point PCTCP elsewhere.
RunResult Rig::Tavol(const std::vector<std::string> &args, const std::vector<std::string> &extra_env)
{
    dir.Write("client.ini", client.Text());
    std::vector<std::string> argv = {TAVOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> extra = {"PCTCP=" + dir.File("PCTCP.INI")};
    extra.insert(extra.end(), extra_env.begin(), extra_env.end());
    return Run(argv, Env(dir.File("client.ini"), stubs.Path(), extra), dir.path);
}

// Puts the high half first and keeps leading zeros, so 10 becomes "0a" and FromHex can read the
// result back.
std::string Hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The members are built before this body runs, so the server is already listening and its port is
// known.
Stage::Stage()
{
    client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
}

// PCTCP is added after the extra entries, so the pctcp argument wins over a PCTCP in extra, the
// reverse of Rig::Tavol.
std::vector<std::string> Stage::Environment(const std::string &pctcp, const std::vector<std::string> &extra)
{
    dir.Write("client.ini", client.Text());
    std::vector<std::string> env = extra;
    env.push_back("PCTCP=" + pctcp);
    return Env(dir.File("client.ini"), stubs.Path(), env);
}

RunResult Stage::Run(const std::string &pctcp, const std::vector<std::string> &extra,
                     const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunWith(argv, Environment(pctcp, extra), dir.path, opt);
}

// Counts through Calls, which stops the server, so it belongs after the last run that needs it.
size_t Stage::Releases()
{
    return zs.Calls(11).size();
}

// Returns null on success, or else the name of the step that failed, with errno still set. The
// order matters: once unshared, the process changes only its own copy of the mount tree, and
// making that private keeps later mounts from spreading back.
const char *PrivateMounts()
{
    if (unshare(CLONE_NEWNS) == -1)
        return "unshare";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        return "mount --make-rprivate /";
    return nullptr;
}

// Nothing is put between msg and "Aborting...", so msg has to bring its own line end: code 5 with
// "x\n" gives "ERROR(5): x\nAborting...\n\n".
std::string Error(int code, const std::string &msg)
{
    return "ERROR(" + std::to_string(code) + "): " + msg + "Aborting...\n\n";
}

// The set sorts the names, so comparisons do not depend on directory order. A folder that cannot
// be opened throws.
std::set<std::string> Names(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename());
    return names;
}

// On failure all fields are zero; an st_mode of 0 marks a missing entry, since real ones carry
// type bits. A symbolic link is described itself, not its target.
struct stat LStat(const std::string &path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0)
        st = {};
    return st;
}

void MakeFolder(const std::string &path, uid_t uid, gid_t gid, mode_t mode)
{
    // chmod comes last for two reasons: the umask trims the mode given to mkdir, and chown may
    // clear the set-id bits. A folder that already exists is an error.
    if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make the folder " + path);
}

void MakeFile(const std::string &path, const std::string &text, uid_t uid, gid_t gid, mode_t mode)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing here flushes the data, so the test below also catches a write that fails only then.
    f.close();
    if (!f || chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make the file " + path);
}

namespace {

// Appends one line for each entry under root/below: relative path, type, permissions, owner, group
// and content. A root-owned file "a" of mode 0644 holding "hi" gives "a 100000 644 0 0 6869", the
// type and permissions being octal.
void SnapshotOf(const std::string &root, const std::string &below, std::string *out)
{
    const std::string dir = below.empty() ? root : root + "/" + below;
    std::error_code ec;
    std::set<std::string> names;
    // With ec a directory that cannot be read becomes a line of the snapshot instead of an
    // exception. The names are collected first, so they come out sorted and the directory is
    // closed before the recursion.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.insert(e.path().filename());
    if (ec) {
        *out += below + " unreadable\n";
        return;
    }
    for (const std::string &name : names) {
        const std::string rel = below.empty() ? name : below + "/" + name;
        const std::string path = root + "/" + rel;
        const struct stat st = LStat(path);
        char head[96];
        std::snprintf(head, sizeof head, " %o %o %u %u ", static_cast<unsigned>(st.st_mode & S_IFMT),
                      static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_gid));
        *out += rel + head;
        if (S_ISREG(st.st_mode)) {
            const std::string bytes = ReadFile(path);
            *out += Hex(std::vector<uint8_t>(bytes.begin(), bytes.end())) + "\n";
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink adds no terminating null, so the string is built from the returned length.
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            *out += (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
        } else if (S_ISDIR(st.st_mode)) {
            *out += "\n";
            // A directory's own line comes before its contents. Links to directories do not get
            // here, as LStat reports them as links, so the walk cannot loop through them.
            SnapshotOf(root, rel, out);
        } else {
            *out += "\n";
        }
    }
}

} // namespace

// Two snapshots are equal when names, types, modes, owners and contents are. Times are left out,
// and so are the mode and owner of the folder itself.
std::string Snapshot(const std::string &folder)
{
    std::string out;
    SnapshotOf(folder, "", &out);
    return out;
}

} // namespace th
