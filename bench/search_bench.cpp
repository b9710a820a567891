// Time of a whole nearest-service search that finds nothing, with the
// default HopCount (16 radii) and the client settings unit 10 ms,
// search-wait 50 ms: with no endpoint at all, with endpoints that refuse,
// and, for comparison, with one that stays silent and so costs the wait.
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "program/tavol.h"
#include "program/zel_func.h"
#include "tests/harness.h"
#include "vines/vns_internal.h"

namespace {

double NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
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

// Runs one whole search in a child process, which ends through the exit of
// a search that finds nothing; returns its wall time, or -1 on a wrong end.
double TimeOneSearch(const std::string &clientfile)
{
    double start = NowMs();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        setenv("VINES_CLIENT", clientfile.c_str(), 1);
        VnsResetClientForTests();
        if (VnsGetNonce(&MyNonce) != 0)
            _exit(99);
        unsigned char key[15] = {'1'};
        FindNearestZELService(ServiceName, sizeof key, key);
        _exit(98); // an answer: not the case measured
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double took = NowMs() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 8 ? took : -1;
}

void Measure(const char *name, const th::Client &client, int rounds)
{
    th::TempDir dir;
    dir.Write("client", client.Text());
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        double ms = TimeOneSearch(dir.File("client"));
        if (ms < 0) {
            std::printf("%s | failed | -\n", name);
            return;
        }
        t.push_back(ms);
    }
    std::sort(t.begin(), t.end());
    std::printf("%s median | %.2f | ms\n", name, t[t.size() / 2]);
    std::printf("%s max | %.2f | ms\n", name, t.back());
}

// The whole program, from start to the exit of the failed search.
void MeasureProgram(const th::Client &client, int rounds)
{
    th::TempDir dir;
    dir.Write("client", client.Text());
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        double start = NowMs();
        th::RunResult r = th::Run({TAVOL_BIN}, th::Env(dir.File("client")), dir.path, 10000);
        if (r.status != 8) {
            std::printf("tavol run, no service | failed | -\n");
            return;
        }
        t.push_back(NowMs() - start);
    }
    std::sort(t.begin(), t.end());
    std::printf("tavol run, no service median | %.2f | ms\n", t[t.size() / 2]);
}

} // namespace

int main()
{
    const int rounds = 20;
    th::Client base; // unit 10 ms, search-wait 50 ms
    HopCount = 15;

    Measure("search, no endpoint", base, rounds);

    th::Client refusing = base;
    for (int hops : {0, 5, 10, 15})
        refusing.neighbourhood.push_back({"368 " + std::to_string(hops), ClosedEndpoint()});
    Measure("search, 4 refusing endpoints", refusing, rounds);

    th::Zelsim silent({"--no-search"});
    th::Client quiet = base;
    quiet.neighbourhood.push_back({"368 0", silent.Endpoint()});
    Measure("search, 1 silent endpoint (waits)", quiet, 3);

    MeasureProgram(base, rounds);
    return 0;
}
