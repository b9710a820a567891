// A whole successful run of tavol (a named service, FTP22E, a typical
// PCTCP.INI) beside cp copying the same file, both as whole processes.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

double NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const int kRounds = 200;

} // namespace

int main()
{
    std::ifstream f(TAVOL_SOURCE_DIR "/examples/PCTCP.INI", std::ios::binary);
    std::ostringstream ini;
    ini << f.rdbuf();

    th::Zelsim zs;
    th::TempDir dir;
    th::Client client;
    client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    dir.Write("client.ini", client.Text());
    auto env = th::Env(dir.File("client.ini"), "", {"PCTCP=" + dir.File("PCTCP.INI")});

    std::vector<double> run, copy;
    for (int i = 0; i < kRounds; i++) {
        dir.Write("PCTCP.INI", ini.str());
        double t0 = NowMs();
        auto r = th::Run({TAVOL_BIN, "/S:Svc", "/P:FTP22E"}, env, dir.path);
        run.push_back(NowMs() - t0);
        if (r.status != 0) {
            std::fprintf(stderr, "run_bench: tavol ended with %d: %s\n", r.status, r.out.c_str());
            return 1;
        }
        t0 = NowMs();
        r = th::Run({"/bin/cp", dir.File("PCTCP.bak"), dir.File("copy.INI")}, env, dir.path);
        copy.push_back(NowMs() - t0);
        if (r.status != 0) {
            std::fprintf(stderr, "run_bench: cp failed\n");
            return 1;
        }
    }
    double a = Median(run), b = Median(copy);
    std::printf("whole run, named service, FTP22E (median of %d) | %.2f | ms\n", kRounds, a);
    std::printf("cp of the same PCTCP.INI (median of %d) | %.2f | ms\n", kRounds, b);
    std::printf("whole run / cp | %.2f | x\n", a / b);
    return 0;
}
