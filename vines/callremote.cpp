// One remote call: a request datagram to the port's endpoint and the wait for
// its reply, on one UDP socket that the calls keep for the process.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vines/vns_internal.h"

namespace {

// Header of every request.
enum { HEADER_SIZE = 12 };
// Reply types.
enum { REPLY_FAILED = 1, REPLY_RESULT = 2, REPLY_FAILED_TOO = 3 };
// A failure reply ends with its 16-bit code at offset 4.
enum { FAILURE_SIZE = 6 };

// Receive block: a whole UDP datagram fits. One for the process, so that a
// call allocates no more than the reply it hands out.
unsigned char Received[65536];

// The reply block handed out last, so that a stub can learn its length.
const unsigned char *LastReply = nullptr;
size_t LastReplyLength = 0;

// The socket of the remote calls: connected to the endpoint of the last
// call, and kept only while every call on it ended on its reply. The header
// carries no request number, so a reply that comes late could not be told
// from the next call's. waitUs is the receive time-out last set on it.
struct RemoteSocket {
    VnsSocket s;
    VnsEndpoint ep{};
    int64_t waitUs = 0;
};
RemoteSocket Remote;

uint16_t SocketStatus(int err)
{
    if (err == ECONNREFUSED)
        return VNSE_REFUSED;
    if (err == ENOMEM)
        return VNSE_NOMEM;
    return VNSE_NETERR;
}

// A heap block that frees itself unless it is handed on.
struct HeapBlock {
    unsigned char *p;
    explicit HeapBlock(unsigned char *q) : p(q) {}
    HeapBlock(const HeapBlock &) = delete;
    HeapBlock &operator=(const HeapBlock &) = delete;
    ~HeapBlock() { std::free(p); }
    unsigned char *Release()
    {
        unsigned char *q = p;
        p = nullptr;
        return q;
    }
};

bool SameEndpoint(const VnsEndpoint &a, const VnsEndpoint &b)
{
    return a.family == b.family && a.port == b.port &&
           std::memcmp(a.addr, b.addr, a.family == AF_INET ? 4 : 16) == 0;
}

// Makes Remote a socket connected to ep: the kept one when it points there
// and holds nothing, else a new one. Anything waiting on the kept socket is
// not for the coming call: a datagram is one a call did not take (a second
// answer, a duplicate), an error came from an earlier datagram; either would
// be taken for the coming call's reply. One peek finds both, and a new socket
// leaves with its port whatever of the old exchange is still on its way.
bool SocketFor(const VnsEndpoint &ep)
{
    if (Remote.s.fd >= 0 && SameEndpoint(Remote.ep, ep)) {
        unsigned char b;
        if (recv(Remote.s.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == -1 &&
            (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
    }
    VnsDropRemoteSocket();
    if (!VnsConnectUdp(ep, &Remote.s))
        return false;
    Remote.ep = ep;
    return true;
}

// Receives one datagram into Received, waiting at most leftUs (not at all
// when that is 0 or less). The time-out stays set on the socket, so calls
// that wait as long as the last one do not set it again.
ssize_t Receive(int64_t leftUs)
{
    const int fd = Remote.s.fd;
    if (leftUs <= 0)
        return recv(fd, Received, sizeof Received, MSG_DONTWAIT);
    if (leftUs != Remote.waitUs) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(leftUs / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(leftUs % 1000000);
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == -1)
            return -1;
        Remote.waitUs = leftUs;
    }
    return recv(fd, Received, sizeof Received, 0);
}

// Waits up to waitUs for a reply of type 1, 2 or 3. answered is set when such
// a reply, whole, ends the call: nothing more of this call is then to come.
uint16_t WaitReply(int64_t waitUs, unsigned char **buf, bool *answered)
{
    const int64_t deadline = VnsNowUs() + waitUs;
    // The first wait is the whole time-out, the same from one call to the
    // next; only a skipped datagram or a signal makes a shorter one.
    int64_t leftUs = waitUs;
    for (;;) {
        ssize_t got = Receive(leftUs);
        if (got == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return SocketStatus(errno);
        if (got >= 2) {
            size_t n = static_cast<size_t>(got);
            uint16_t type = GetU16(Received);
            if (type == REPLY_FAILED || type == REPLY_FAILED_TOO) {
                if (n < FAILURE_SIZE)
                    return VNSE_SHORTREPLY;
                *answered = true;
                uint16_t code = GetU16(Received + 4);
                return code != 0 ? code : static_cast<uint16_t>(VNSE_NOCODE);
            }
            if (type == REPLY_RESULT) {
                *answered = true;
                // A block of the reply's own size.
                auto *reply = static_cast<unsigned char *>(std::malloc(n));
                if (reply == nullptr)
                    return VNSE_NOMEM;
                std::memcpy(reply, Received, n);
                *buf = reply;
                LastReply = reply;
                LastReplyLength = n;
                return VNS_OK;
            }
        }
        // The wait ran out, a signal came, or a datagram to skip: the
        // deadline stays. Past it, what is already there is still looked at.
        const bool ranOut = got == -1 && errno != EINTR;
        leftUs = deadline - VnsNowUs();
        if (ranOut && leftUs <= 0)
            return VNSE_TIMEOUT;
    }
}

} // namespace

void VnsDropRemoteSocket()
{
    if (Remote.s.fd >= 0)
        close(Remote.s.fd);
    Remote.s.fd = -1;
    Remote.waitUs = 0;
}

int VnsRemoteSocketForTests()
{
    return Remote.s.fd;
}

uint16_t _CallRemote(const IPCPORT port, uint16_t procedure, unsigned char **buf, uint16_t len,
                     uint16_t timeout, uint16_t header, uint16_t /*reserved*/)
{
    if (buf == nullptr)
        return VNSE_BADARG;
    // From here on the request is ours and goes on every path.
    HeapBlock request(*buf);
    *buf = nullptr;
    // The caller may have freed the last reply, and its address be reused.
    LastReply = nullptr;
    LastReplyLength = 0;

    const VnsClient &c = VnsClientFile();
    if (!c.usable)
        return VNSE_NOLOGIN;
    if (request.p == nullptr || len < HEADER_SIZE)
        return VNSE_BADARG;
    VnsEndpoint ep{};
    if (!VnsDecodePort(port, &ep))
        return VNSE_BADPORT;

    unsigned char *h = request.p;
    PutU16(h + 0, 0); // request
    PutU16(h + 2, 0);
    PutU32(h + 4, 0);
    PutU16(h + 8, header);
    PutU16(h + 10, procedure);

    if (!SocketFor(ep))
        return SocketStatus(errno);
    ssize_t sent;
    do
        sent = send(Remote.s.fd, request.p, len, 0);
    while (sent == -1 && errno == EINTR);
    const int sendErr = errno;
    std::free(request.Release());
    if (sent == -1 || static_cast<size_t>(sent) != len) {
        VnsDropRemoteSocket();
        return sent == -1 ? SocketStatus(sendErr) : static_cast<uint16_t>(VNSE_NETERR);
    }
    // The wait starts once the request has gone.
    bool answered = false;
    uint16_t st = WaitReply(static_cast<int64_t>(timeout) * c.unitMs * 1000, buf, &answered);
    if (!answered)
        VnsDropRemoteSocket();
    return st;
}

size_t VnsReplyLength(const unsigned char *reply)
{
    return reply != nullptr && reply == LastReply ? LastReplyLength : 0;
}
