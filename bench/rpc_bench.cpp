// The round trip of one remote call (the release, through the stub and the
// VINES layer) beside a bare UDP round trip of the same datagram to the same
// zelsim on loopback. The two go in pairs, call by call, each pair in the
// other order from the last, so that a slow stretch of the machine weighs on
// both sides of a pair; the figure is the median of the pairs' ratios.
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/zelrpc.h"
#include "tests/harness.h"

namespace {

double NowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The q-th quantile (0 to 1) of the values, nearest rank.
double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

const int kWarmUp = 200;
const int kPairs = 4000;

} // namespace

int main()
{
    th::Zelsim zs;
    th::TempDir dir;
    th::Client client;
    client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    dir.Write("client.ini", client.Text());
    setenv("VINES_CLIENT", dir.File("client.ini").c_str(), 1);

    IPCPORT port;
    char found[STNAME_SIZE];
    LSNonce nonce{};
    if (VnsGetNonce(&nonce) != 0 || VnsGetRpcPort("Svc@Sales@Acme", port, found) != 0) {
        std::fprintf(stderr, "rpc_bench: no port for the zelsim\n");
        return 1;
    }

    // The same 30-byte request, from one connected socket, without the layer.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(zs.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("rpc_bench: socket");
        return 1;
    }
    unsigned char request[30] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 11};
    static unsigned char reply[65536];

    auto timeCall = [&]() -> double {
        double t0 = NowUs();
        uint16_t st = ZELReleaseIPAddress(port, &nonce, 0);
        double t = NowUs() - t0;
        if (st != 0) {
            std::fprintf(stderr, "rpc_bench: release failed with %u\n", st);
            std::exit(1);
        }
        return t;
    };
    auto timeBare = [&]() -> double {
        double t0 = NowUs();
        if (send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request) ||
            recv(fd, reply, sizeof reply, 0) < 4) {
            std::perror("rpc_bench: bare round trip");
            std::exit(1);
        }
        return NowUs() - t0;
    };

    std::vector<double> call, bare, ratio;
    for (int i = 0; i < kWarmUp + kPairs; i++) {
        double c, b;
        if (i % 2 == 0) {
            c = timeCall();
            b = timeBare();
        } else {
            b = timeBare();
            c = timeCall();
        }
        if (i < kWarmUp)
            continue;
        call.push_back(c);
        bare.push_back(b);
        ratio.push_back(c / b);
    }
    close(fd);

    std::printf("remote call round trip (release, median of %d interleaved) | %.1f | us\n", kPairs,
                Quantile(call, 0.5));
    std::printf("bare UDP round trip (same datagram, median of %d interleaved) | %.1f | us\n",
                kPairs, Quantile(bare, 0.5));
    std::printf("remote call / bare UDP (median of %d pair ratios) | %.2f | x\n", kPairs,
                Quantile(ratio, 0.5));
    std::printf("remote call / bare UDP, pair ratios 25th-75th percentile | %.2f-%.2f | x\n",
                Quantile(ratio, 0.25), Quantile(ratio, 0.75));
    std::printf("remote call / bare UDP, pair ratios 10th-90th percentile | %.2f-%.2f | x\n",
                Quantile(ratio, 0.10), Quantile(ratio, 0.90));
    return 0;
}
