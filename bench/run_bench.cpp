// A whole successful run of tavol (a named service, FTP22E, the example
// PCTCP.INI, a zelsim on loopback) beside cp copying the same file to a
// fresh one, both as whole processes, interleaved pair by pair
// (bench/pairs.h); with both sides under eatmydata and as they are. The
// start of tavol alone (the usage text) beside cp tells how much of a run
// is the start of the process.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/pairs.h"
#include "tests/harness.h"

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
    dir.Write("PCTCP.INI", ini.str());
    const bench::Config conf(dir.path);
    const std::string copy = dir.File("copy.INI");
    const std::vector<std::string> base = {"PATH=/usr/bin:/bin", "LC_ALL=C", "VINES_CLIENT=" + dir.File("client.ini"),
                                           "PCTCP=" + conf.ini};
    const std::vector<std::string> eat = bench::EatMyData();
    const char *pairs = std::getenv("BENCH_PAIRS");
    const int n = pairs != nullptr && std::atoi(pairs) > 0 ? 5 * std::atoi(pairs) : 101;

    auto tavol = [&](const std::vector<std::string> &args, bool eatmydata) {
        return bench::Side{[&] { conf.Restore(); },
                           [&, args, eatmydata] {
                               std::vector<std::string> argv = {TAVOL_BIN};
                               argv.insert(argv.end(), args.begin(), args.end());
                               return bench::Spawn(argv, eatmydata ? bench::With(base, eat) : base);
                           }};
    };
    auto cp = [&](bool eatmydata) {
        return bench::Side{[&] {
                               conf.Restore();
                               unlink(copy.c_str());
                           },
                           [&, eatmydata] {
                               return bench::Spawn({"/bin/cp", conf.ini, copy}, eatmydata ? bench::With(base, eat) : base);
                           }};
    };
    auto row = [&](const std::string &name, const bench::Side &a, const bench::Side &b, int statusA) {
        bench::PairsRow(name, n, a, b, statusA);
    };
    if (eat.empty()) {
        std::printf("eatmydata | - | not installed: the rows without the disk's flush are left out\n");
    } else {
        row("whole run, named service, FTP22E / cp, both under eatmydata", tavol({"/S:Svc", "/P:FTP22E"}, true),
            cp(true), 0);
        row("tavol /? (the start of the process) / cp, both under eatmydata", tavol({"/?"}, true), cp(true), 1);
    }
    row("whole run, named service, FTP22E, with its fsync / cp", tavol({"/S:Svc", "/P:FTP22E"}, false), cp(false), 0);
    conf.Restore();
    return 0;
}
