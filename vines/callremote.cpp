// One remote call: a request datagram to the port's endpoint and the wait for
// its reply.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vines/vns_internal.h"

namespace {

// Header of every request.
enum { HEADER_SIZE = 12 };
// Reply types.
enum { REPLY_FAILED = 1, REPLY_RESULT = 2, REPLY_FAILED_TOO = 3 };
// A whole UDP datagram fits.
const size_t RECEIVE_SIZE = 65536;

// The reply block handed out last, so that a stub can learn its length.
const unsigned char *LastReply = nullptr;
size_t LastReplyLength = 0;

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

uint16_t WaitReply(const VnsSocket &s, int64_t deadline, unsigned char **buf)
{
    HeapBlock in(static_cast<unsigned char *>(std::malloc(RECEIVE_SIZE)));
    if (in.p == nullptr)
        return VNSE_NOMEM;
    for (;;) {
        pollfd pfd{s.fd, POLLIN, 0};
        int ready = poll(&pfd, 1, VnsMsLeft(deadline));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return SocketStatus(errno);
        if (ready == 0)
            return VNSE_TIMEOUT;
        ssize_t got = recv(s.fd, in.p, RECEIVE_SIZE, 0);
        if (got == -1) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return SocketStatus(errno);
        }
        size_t n = static_cast<size_t>(got);
        if (n < 2)
            continue;
        uint16_t type = GetU16(in.p);
        if (type == REPLY_FAILED || type == REPLY_FAILED_TOO) {
            if (n < 6)
                return VNSE_SHORTREPLY;
            uint16_t code = GetU16(in.p + 4);
            return code != 0 ? code : static_cast<uint16_t>(VNSE_NOCODE);
        }
        if (type != REPLY_RESULT)
            continue;
        // Hand out a block of the reply's own size.
        unsigned char *reply = static_cast<unsigned char *>(std::realloc(in.p, n));
        *buf = reply ? reply : in.p;
        in.Release();
        LastReply = *buf;
        LastReplyLength = n;
        return VNS_OK;
    }
}

} // namespace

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
    VnsEndpoint ep;
    if (!VnsDecodePort(port, &ep))
        return VNSE_BADPORT;

    unsigned char *h = request.p;
    PutU16(h + 0, 0); // request
    PutU16(h + 2, 0);
    PutU32(h + 4, 0);
    PutU16(h + 8, header);
    PutU16(h + 10, procedure);

    VnsSocket s;
    if (!VnsConnectUdp(ep, &s))
        return SocketStatus(errno);
    int64_t deadline = VnsDeadline(static_cast<int64_t>(timeout) * c.unitMs);
    ssize_t sent;
    do
        sent = send(s.fd, request.p, len, 0);
    while (sent == -1 && errno == EINTR);
    int sendErr = errno;
    std::free(request.Release());
    if (sent == -1)
        return SocketStatus(sendErr);
    if (static_cast<size_t>(sent) != len)
        return VNSE_NETERR;
    return WaitReply(s, deadline, buf);
}

size_t VnsReplyLength(const unsigned char *reply)
{
    return reply != nullptr && reply == LastReply ? LastReplyLength : 0;
}
