// Connected UDP sockets and the monotonic clock, shared by the remote call
// and the service search.
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>

#include "vines/vns_internal.h"

bool VnsConnectUdp(const VnsEndpoint &ep, VnsSocket *s)
{
    s->fd = socket(ep.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd == -1)
        return false;
    sockaddr_storage sa;
    socklen_t salen = VnsSockaddr(ep, &sa);
    // Connected, so the kernel drops datagrams from anyone else and an ICMP
    // port unreachable comes back to us as ECONNREFUSED.
    if (connect(s->fd, reinterpret_cast<sockaddr *>(&sa), salen) == -1) {
        int err = errno;
        close(s->fd);
        s->fd = -1;
        errno = err;
        return false;
    }
    return true;
}

int64_t VnsNowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t VnsDeadline(int64_t ms)
{
    return VnsNowUs() + ms * 1000;
}

int VnsMsLeft(int64_t deadline)
{
    int64_t left = deadline - VnsNowUs();
    if (left <= 0)
        return 0;
    // Round up, so that poll() never wakes before the deadline.
    int64_t ms = (left + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
