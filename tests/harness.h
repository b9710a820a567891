// Test equipment for the process-level tests: scratch folders, running a
// program with a bounded wait, a zelsim on loopback, client files and stub
// stack commands.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// Skips the test, saying why, unless it runs as root: files of other users
// cannot be made otherwise.
#define TH_NEED_ROOT()                                                                             \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "not root: files of other users cannot be made here";                  \
    } while (0)

namespace th {

// A scratch folder, removed with everything in it at the end of the scope.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string path;
    std::string File(const std::string &name) const; // path + "/" + name
    void Write(const std::string &name, const std::string &bytes) const;
    std::string Read(const std::string &name) const; // "" when missing
    bool Exists(const std::string &name) const;
};

struct RunResult {
    int status = -1;        // exit status, or 128 + signal number
    std::string out, err;   // standard output and standard error, byte for byte
    bool timed_out = false; // killed after the bound
};

// Runs argv[0] (a path) with exactly the environment env ("NAME=value"
// entries) in the folder cwd, standard input from /dev/null. The child is
// killed when it runs longer than timeout_ms.
RunResult Run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &cwd, int timeout_ms = 20000);

// Run with one resource limit of the child lowered: the soft limit of
// resource (RLIMIT_FSIZE, RLIMIT_NOFILE, ...) becomes limit, the hard limit
// stays, so valgrind can still take its own descriptors. The child starts
// with the standard streams alone open, and with SIGXFSZ ignored, so that a
// write past the file-size limit fails with EFBIG instead of killing it.
RunResult RunLimited(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     const std::string &cwd, int resource, unsigned long limit,
                     int timeout_ms = 20000);

// How a standard stream of a child is set up by RunWith.
enum class Stream {
    Usual,  // standard input /dev/null; output and error pipes read into RunResult
    Closed, // the descriptor is not open
    Broken, // a pipe whose reading end is closed already: every write to it fails
};

struct RunOptions {
    int timeout_ms = 20000;
    int resource = -1; // as RunLimited, when not negative
    unsigned long limit = 0;
    Stream streams[3] = {Stream::Usual, Stream::Usual, Stream::Usual};
    // Entries of LD_PRELOAD for the child (a fault-injecting library).
    std::string preload;
    // Runs in the child just before it runs argv[0] (a namespace of its own).
    std::function<void()> before_exec;
};

RunResult RunWith(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &cwd, const RunOptions &opt);

// The environment for a run of tavol: PATH with stubdir first (when given),
// VINES_CLIENT=clientfile, and the extra entries; an extra entry replaces
// an earlier one of the same name.
std::vector<std::string> Env(const std::string &clientfile, const std::string &stubdir = "",
                             const std::vector<std::string> &extra = {});

// One datagram as zelsim logged it.
struct Datagram {
    std::string kind; // "call", "search" or "other"
    int num = 0;      // procedure number of a call, category of a search
    std::vector<uint8_t> bytes;
};

// A zelsim on 127.0.0.1 and an ephemeral port, with the given extra
// arguments. It logs into a file of its own; Stop (or the destructor) ends it
// with SIGTERM and waits for it, bounded.
class Zelsim {
  public:
    explicit Zelsim(const std::vector<std::string> &args = {});
    ~Zelsim();
    Zelsim(const Zelsim &) = delete;
    Zelsim &operator=(const Zelsim &) = delete;

    uint16_t Port() const { return port_; }
    std::string Endpoint() const; // "127.0.0.1:PORT"
    void Stop();
    // Every datagram received so far; stops zelsim first so that none is
    // still in flight.
    std::vector<Datagram> Log();
    std::vector<Datagram> Calls(int procedure); // the calls of one procedure

  private:
    int pid_ = -1;
    uint16_t port_ = 0;
    TempDir dir_;
};

// Builds the text of a client file for the emulated VINES client.
struct Client {
    std::string user = "Alice Smith@Sales@Acme";
    std::string server = "0102030405AB"; // 12 hex digits
    uint32_t stamp = 0x11223344;
    uint32_t date = 0x55667788;
    bool logged_in = true;
    int unit_ms = 10;
    int search_wait_ms = 50;
    std::vector<std::pair<std::string, std::string>> directory;    // name, endpoint
    std::vector<std::pair<std::string, std::string>> profile;      // keyword, text (verbatim)
    std::vector<std::pair<std::string, std::string>> neighbourhood; // "368 2", endpoint
    std::string Text() const;
};

// The lines of text, without their LFs.
std::vector<std::string> Lines(const std::string &text);

// A folder with stub ifconfig and ipconfig scripts: each appends its name
// and arguments as one line to the file "calls" in the folder (and what its
// descriptor 2, ignored and blocked signals are to files of their own), prints
// "<name> output" on standard output, and exits with 0, or fails as set by
// FailAt or KillShellAt when it is the step-th stack command of the run.
struct StubBin {
    StubBin();
    TempDir dir;
    std::string Path() const { return dir.path; }
    std::vector<std::string> Calls() const; // "ifconfig ifcust0 127.0.0.1", ... in call order
    void FailAt(int step, int status) const;
    // The step-th command exits with 0, but the shell that runs it is
    // killed by the signal.
    void KillShellAt(int step, int signal) const;
    // What descriptor 2 of each command led to: "/dev/null", "pipe:[...]",
    // or "closed".
    std::vector<std::string> StandardErrors() const;
    // The ignored-signal mask (bit n-1 for signal n) each command started with.
    std::vector<unsigned long long> IgnoredSignals() const;
    // The blocked-signal mask (bit n-1 for signal n) each command hands on
    // to the commands it runs.
    std::vector<unsigned long long> BlockedSignals() const;
};

std::string Hex(const std::vector<uint8_t> &bytes);

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string &path);

// examples/PCTCP.INI, and the same file as a release rewrites it: the
// address and the router 0.0.0.0, the VINES server empty.
const std::string &ExampleIni();
const std::string &ExampleIniRewritten();

// The banner that every run of tavol prints first.
extern const std::string kBanner;

// What the emulated VINES client says on standard error, once, when its
// client file does not exist.
std::string NoClientFile(const std::string &path);

// A scratch folder with a client file, stub stack commands, and PCTCP
// pointing at PCTCP.INI in it: the usual stage of a whole run.
struct Rig {
    TempDir dir;
    StubBin stubs;
    Client client;

    // Writes the client file, then runs tavol with args in the folder.
    RunResult Tavol(const std::vector<std::string> &args,
                    const std::vector<std::string> &extra_env = {});
};

// A whole run of tavol against a zelsim on loopback that StreetTalk knows as
// "Svc@Sales@Acme": the rig, the zelsim, and the options of the run.
struct Stage : Rig {
    Zelsim zs;
    RunOptions opt;
    std::string program = TAVOL_BIN; // the tavol that Run runs

    Stage();
    // The environment of a run with PCTCP=pctcp and the extra entries; writes
    // the client file.
    std::vector<std::string> Environment(const std::string &pctcp, const std::vector<std::string> &extra = {});
    // tavol with args, PCTCP naming pctcp, in the rig's folder.
    RunResult Run(const std::string &pctcp, const std::vector<std::string> &extra = {},
                  const std::vector<std::string> &args = {"/S:Svc", "/P:FTP22E"});
    // The release calls the service received (zelsim is stopped first).
    size_t Releases();
};

// In a child before it runs its program: a mount namespace of its own, whose
// mounts nobody outside sees, so that it may bind files over others. Returns
// null, or the step that failed (errno tells why).
const char *PrivateMounts();

// An error report as tavol prints it: "ERROR(code): msg" and "Aborting...".
std::string Error(int code, const std::string &msg);

// The names in a folder (not . and ..).
std::set<std::string> Names(const std::string &folder);

// lstat of path; all zero when there is nothing.
struct stat LStat(const std::string &path);

// A folder or a file made with an owner and a mode (chown needs root).
void MakeFolder(const std::string &path, uid_t uid, gid_t gid, mode_t mode);
void MakeFile(const std::string &path, const std::string &text, uid_t uid, gid_t gid, mode_t mode);

// Everything under a folder, one line an entry in name order: its path
// below the folder, type, mode, owner, group, and its bytes or link target;
// folders that cannot be read are listed as such. Two equal snapshots mean
// nothing under the folder changed.
std::string Snapshot(const std::string &folder);

} // namespace th
