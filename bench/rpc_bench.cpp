// The round trip of one remote call (the release, through the stub and the
// VINES layer) beside a bare UDP round trip of the same datagram to the same
// zelsim on loopback.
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

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const int kRounds = 2000;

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

    std::vector<double> call;
    for (int i = 0; i < kRounds; i++) {
        double t0 = NowUs();
        uint16_t st = ZELReleaseIPAddress(port, &nonce, 0);
        call.push_back(NowUs() - t0);
        if (st != 0) {
            std::fprintf(stderr, "rpc_bench: release failed with %u\n", st);
            return 1;
        }
    }

    // The same 30-byte request, from one connected socket, without the layer.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(zs.Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::perror("rpc_bench: socket");
        return 1;
    }
    unsigned char request[30] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 11};
    unsigned char reply[65536];
    std::vector<double> bare;
    for (int i = 0; i < kRounds; i++) {
        double t0 = NowUs();
        if (send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request) ||
            recv(fd, reply, sizeof reply, 0) < 4) {
            std::perror("rpc_bench: bare round trip");
            return 1;
        }
        bare.push_back(NowUs() - t0);
    }
    close(fd);

    double c = Median(call), b = Median(bare);
    std::printf("remote call round trip (release, median of %d) | %.1f | us\n", kRounds, c);
    std::printf("bare UDP round trip (same datagram, median of %d) | %.1f | us\n", kRounds, b);
    std::printf("remote call / bare UDP | %.2f | x\n", c / b);
    return 0;
}
