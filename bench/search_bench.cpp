// A whole nearest-service search that finds nothing, with the default
// HopCount (16 radii) and the client settings unit 10 ms, search-wait
// 50 ms, each beside a yardstick, the two sides interleaved pair by pair
// (bench/pairs.h): with no endpoint at all and with endpoints that refuse,
// beside a child that only starts and exits (what the search adds to a
// process); with one endpoint that stays silent, beside a child that sleeps
// the 16 waits the search owes it (what the search adds to its waits); and
// the whole tavol run that fails its search beside `tavol /?` (what the
// search adds to a run).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/pairs.h"
#include "program/runstate.h"
#include "program/zel_func.h"
#include "tests/harness.h"
#include "vines/vns_internal.h"

namespace {

int Pairs(int fallback)
{
    const char *n = std::getenv("BENCH_PAIRS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}

// A loopback UDP port with nobody behind it: bound once, then let go.
std::string ClosedEndpoint()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        std::perror("closed endpoint");
        std::exit(1);
    }
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// Runs body in a child process with standard output on /dev/null and
// times it to its end; body ends the child itself.
bench::Child InChild(const std::function<void()> &body)
{
    bench::Child c;
    const double start = bench::Now();
    pid_t pid = fork();
    if (pid < 0)
        return c;
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0)
            _exit(126);
        body();
        _exit(125);
    }
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid)
        return c;
    c.seconds = bench::Now() - start;
    c.maxrssKiB = ru.ru_maxrss;
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

// One whole search, which ends through the exit of a search that finds
// nothing (status 8).
bench::Side Search(const std::string &clientfile)
{
    return {[] {}, [clientfile] {
                return InChild([&] {
                    setenv("VINES_CLIENT", clientfile.c_str(), 1);
                    VnsResetClientForTests();
                    if (VnsGetNonce(&MyNonce) != 0)
                        _exit(99);
                    unsigned char key[15] = {'1'};
                    FindNearestZELService(ServiceName, sizeof key, key);
                    _exit(98); // an answer: not the case measured
                });
            }};
}

// A child that sleeps ms milliseconds, then exits with status 8 too.
bench::Side Sleeping(long ms)
{
    return {[] {}, [ms] {
                return InChild([&] {
                    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
                    while (nanosleep(&ts, &ts) != 0) {
                    }
                    _exit(8);
                });
            }};
}

void Compare(const char *name, const th::Client &client, const bench::Side &yardstick, int pairs)
{
    th::TempDir dir;
    dir.Write("client", client.Text());
    bench::PairsRow(name, pairs, Search(dir.File("client")), yardstick, 8, 8);
}

// The whole program, from its start to the exit of the failed search,
// beside its start alone.
void CompareProgram(const th::Client &client, int pairs)
{
    th::TempDir dir;
    dir.Write("client", client.Text());
    const std::vector<std::string> env = th::Env(dir.File("client"));
    const bench::Side run{[] {}, [&] { return bench::Spawn({TAVOL_BIN}, env, "/dev/null", dir.path); }};
    const bench::Side usage{[] {}, [&] { return bench::Spawn({TAVOL_BIN, "/?"}, env, "/dev/null", dir.path); }};
    bench::PairsRow("tavol run, no service / tavol /?", pairs, run, usage, 8, 1);
}

} // namespace

int main()
{
    const int pairs = Pairs(21);
    th::Client base; // unit 10 ms, search-wait 50 ms
    HopCount = 15;
    const bench::Side exits{[] {}, [] { return InChild([] { _exit(8); }); }};

    Compare("search, no endpoint / a child that exits", base, exits, pairs);

    th::Client refusing = base;
    for (int hops : {0, 5, 10, 15})
        refusing.neighbourhood.push_back({"368 " + std::to_string(hops), ClosedEndpoint()});
    Compare("search, 4 refusing endpoints / a child that exits", refusing, exits, pairs);

    // The silent endpoint is asked at every radius, and each costs the wait.
    th::Zelsim silent({"--no-search"});
    th::Client quiet = base;
    quiet.neighbourhood.push_back({"368 0", silent.Endpoint()});
    Compare("search, 1 silent endpoint / a sleep of its 16 waits", quiet,
            Sleeping(static_cast<long>(HopCount + 1) * quiet.search_wait_ms), 5);

    CompareProgram(base, pairs);
    return 0;
}
