// The service search: one request to every known search endpoint of the
// category within the radius, and the first valid answer wins.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "vines/vns_internal.h"

namespace {

enum { SEARCH_REQUEST = 0x0010, SEARCH_ANSWER = 0x0011 };
// Bytes before the variable part: a request has its four length-prefixed data blocks after 18
// bytes, an answer has the address after 8.
enum { REQUEST_FIXED = 18, ANSWER_FIXED = 8 };
// Largest payload of one UDP datagram.
const size_t MAX_DATAGRAM = 65507;

uint16_t NextRequestId()
{
    // Differs between runs, so a late answer to an earlier search of another
    // run is not mistaken for ours.
    static uint16_t id = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint16_t>(ts.tv_nsec ^ getpid());
    }();
    // The counter wraps from 65535 to 0, and both are ordinary ids.
    return ++id;
}

// An answer naming an endpoint that a port can hold, for our request.
bool TakeAnswer(const unsigned char *a, size_t n, uint16_t id, IPCPORT port)
{
    // The length test comes first because the others read up to byte 5. Layout of an answer: type
    // at 0, request id at 2, address family (4 or 6) at 4, a zero at 5, port at 6, address from 8.
    if (n < ANSWER_FIXED || GetU16(a) != SEARCH_ANSWER || GetU16(a + 2) != id || a[5] != 0)
        return false;
    VnsEndpoint ep{};
    // The length must match the family exactly: 12 bytes for IPv4, 24 for IPv6.
    if (a[4] == 4 && n == ANSWER_FIXED + 4) {
        ep.family = AF_INET;
        std::memcpy(ep.addr, a + ANSWER_FIXED, 4);
    } else if (a[4] == 6 && n == ANSWER_FIXED + 16) {
        ep.family = AF_INET6;
        std::memcpy(ep.addr, a + ANSWER_FIXED, 16);
    } else {
        return false;
    }
    ep.port = GetU16(a + 6);
    // Refuses port 0 and an IPv6 address without four zero bytes in a row; the caller's port is
    // written only on success.
    return VnsEncodePort(ep, port);
}

} // namespace

// Sends the same request to the matching endpoints, then waits for them together under one
// deadline. The port is filled only when VNS_OK is returned.
uint16_t VnsFindSvc(uint16_t category, IPCPORT port, int16_t hops, uint16_t constant, uint32_t num1,
                    uint32_t num2, uint16_t len1, const void *data1, uint16_t len2,
                    const void *data2, uint16_t len3, const void *data3, uint16_t len4,
                    const void *data4)
{
    const VnsClient &c = VnsClientFile();
    if (!c.usable)
        return VNSE_NOLOGIN;
    const uint16_t lens[4] = {len1, len2, len3, len4};
    const void *datas[4] = {data1, data2, data3, data4};
    size_t size = REQUEST_FIXED;
    for (int i = 0; i < 4; ++i) {
        if (lens[i] > 0 && datas[i] == nullptr)
            return VNSE_BADARG;
        // A block costs its 2-byte length even when empty: lengths 4, 0, 0, 0 give 18 + 6 + 2 + 2
        // + 2 = 30 bytes.
        size += 2 + lens[i];
    }
    // Four blocks of up to 65535 bytes can exceed one datagram, so the sum is checked before
    // anything is allocated.
    if (port == nullptr || size > MAX_DATAGRAM)
        return VNSE_BADARG;

    try {
        std::vector<const VnsNeighbour *> targets;
        // A negative radius matches nothing. The pointers lead into the client's own list, which
        // must not change during the search.
        for (const VnsNeighbour &nb : c.neighbourhood)
            if (nb.category == category && hops >= 0 && nb.hops <= hops)
                targets.push_back(&nb);
        if (targets.empty())
            return VNSE_NOSVC;

        uint16_t id = NextRequestId();
        std::vector<unsigned char> req(size);
        unsigned char *p = req.data();
        PutU16(p + 0, SEARCH_REQUEST);
        PutU16(p + 2, category);
        PutU16(p + 4, static_cast<uint16_t>(hops));
        PutU16(p + 6, constant);
        PutU32(p + 8, num1);
        PutU32(p + 12, num2);
        PutU16(p + 16, id);
        p += REQUEST_FIXED;
        for (int i = 0; i < 4; ++i) {
            PutU16(p, lens[i]);
            if (lens[i] > 0)
                std::memcpy(p + 2, datas[i], lens[i]);
            p += 2 + lens[i];
        }

        // One connected socket per endpoint; an endpoint that cannot be
        // reached or refuses drops out of the search.
        std::vector<VnsSocket> socks(targets.size());
        std::vector<pollfd> fds;
        // Taken before the first send, so the time spent sending counts against the wait.
        int64_t deadline = VnsDeadline(c.searchWaitMs);
        for (size_t i = 0; i < targets.size(); ++i) {
            VnsEndpoint ep;
            if (!VnsDecodePort(targets[i]->port, &ep) || !VnsConnectUdp(ep, &socks[i]))
                continue;
            ssize_t sent;
            do
                sent = send(socks[i].fd, req.data(), req.size(), 0);
            while (sent == -1 && errno == EINTR);
            // Sockets that failed to connect or send never enter fds and are not waited for.
            if (sent == static_cast<ssize_t>(req.size()))
                fds.push_back(pollfd{socks[i].fd, POLLIN, 0});
        }

        // Larger than any UDP payload, so an overlong answer is not cut down to a length that
        // would pass.
        std::vector<unsigned char> in(65536);
        while (!fds.empty()) {
            // The remaining time is worked out anew on each pass, so signals and invalid answers
            // do not prolong the search.
            int ready = poll(fds.data(), fds.size(), VnsMsLeft(deadline));
            if (ready == -1 && errno == EINTR)
                continue;
            if (ready <= 0)
                return VNSE_NOSVC;
            // The index is advanced in the body because erase moves the next entry into slot i.
            for (size_t i = 0; i < fds.size();) {
                if (fds[i].revents == 0) {
                    ++i;
                    continue;
                }
                fds[i].revents = 0;
                ssize_t got = recv(fds[i].fd, in.data(), in.size(), MSG_DONTWAIT);
                if (got >= 0 && TakeAnswer(in.data(), static_cast<size_t>(got), id, port))
                    return VNS_OK;
                if (got == -1 && errno != EINTR && errno != EAGAIN) {
                    // Refused (or broken): this endpoint will not answer.
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                // An invalid datagram or a passing error keeps the endpoint in the search; a valid
                // answer may still follow.
                ++i;
            }
        }
        // Reached before the deadline when no endpoint is left to wait for.
        return VNSE_NOSVC;
    } catch (const std::bad_alloc &) {
        return VNSE_NOMEM;
    }
}
