// Replies to the three remote calls, and the reply unpackers, on any bytes.
//
// Input: the first byte chooses the call (SvcStatus, ZELGetDefaultProtocol,
// ZELReleaseIPAddress) and the room of the direct _UString; the rest is the
// reply. A peer on a loopback UDP socket answers each request with the rest
// of the input, split at every "NEXT" into up to 8 datagrams, then with a
// failure reply of a code no status has, so that a reply the call passes
// over does not cost it its whole time-out. The one-byte input 0xFF gets no
// answer at all: the call times out.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote/zelrpc.h"
#include "vines/vns_internal.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t kMaxDatagrams = 8;
// Failure reply, code 0x7A7A.
const unsigned char kLastWord[] = {0x00, 0x01, 0x00, 0x00, 0x7A, 0x7A};
// The room of the default stack name, as its caller must give it.
constexpr size_t kProtocolSize = 32;
constexpr unsigned char kUntouched = 0xA5;

std::string Folder;
std::string ClientPath;
IPCPORT PeerPort;
int PeerFd = -1;

std::mutex Lock;
std::vector<std::string> Replies; // what the peer answers, under Lock
std::atomic<bool> BadRequest{false};

// The peer: one request in, the current replies out to whoever sent it.
// Each wait is bounded; the thread lives as long as the fuzzer.
void Peer() {
    std::vector<unsigned char> in(65536);
    for (;;) {
        pollfd p{PeerFd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        sockaddr_storage from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(PeerFd, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from),
                             &fromlen);
        if (n < 0)
            continue;
        // A request is the 12-byte header of type 0 with one of the three
        // procedures, then its arguments.
        uint16_t proc = n >= 12 ? GetU16(in.data() + 10) : 0;
        if (n < 12 || GetU16(in.data()) != 0 ||
            (proc != ZEL_PROC_RELEASE && proc != ZEL_PROC_DEFPROTOCOL &&
             proc != ZEL_PROC_SVCSTATUS))
            BadRequest = true;
        std::vector<std::string> out;
        {
            std::lock_guard<std::mutex> g(Lock);
            out = Replies;
        }
        for (const std::string &r : out)
            (void)sendto(PeerFd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from),
                         fromlen);
    }
}

void RemoveFolder() {
    unlink(ClientPath.c_str());
    rmdir(Folder.c_str());
}

bool Terminated(const char *buf, size_t width) {
    return std::memchr(buf, '\0', width) != nullptr;
}

bool AllUntouched(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != kUntouched)
            return false;
    return true;
}

// Silent: no datagram at all, so the call waits out its time-out.
void SetReplies(const unsigned char *rest, size_t size, bool silent) {
    std::vector<std::string> r;
    if (!silent) {
        std::string all(reinterpret_cast<const char *>(rest), size);
        size_t at = 0;
        while (r.size() + 1 < kMaxDatagrams) {
            size_t mark = all.find("NEXT", at);
            if (mark == std::string::npos)
                break;
            r.push_back(all.substr(at, mark - at));
            at = mark + 4;
        }
        r.push_back(all.substr(at));
        r.emplace_back(reinterpret_cast<const char *>(kLastWord), sizeof kLastWord);
    }
    std::lock_guard<std::mutex> g(Lock);
    Replies = r;
}

void CallSvcStatus() {
    Svcstats rec;
    std::memset(&rec, kUntouched, sizeof rec);
    uint16_t st = SvcStatus(PeerPort, "ZEL@Halvex@Corp", &rec);
    if (st == 0) {
        FUZZ_CHECK(Terminated(rec.svcname, sizeof rec.svcname));
        FUZZ_CHECK(Terminated(rec.location, sizeof rec.location));
    } else {
        FUZZ_CHECK(AllUntouched(&rec, sizeof rec));
    }
}

void CallDefaultProtocol() {
    // A heap block of exactly the room the caller must give.
    std::vector<char> protocol(kProtocolSize, static_cast<char>(kUntouched));
    uint16_t st = ZELGetDefaultProtocol(PeerPort, protocol.data());
    if (st == 0)
        FUZZ_CHECK(Terminated(protocol.data(), protocol.size()));
    else
        FUZZ_CHECK(AllUntouched(protocol.data(), protocol.size()));
}

void CallRelease() {
    LSNonce nonce{{1, 2, 3, 4, 5, 6}, 7, 8};
    (void)ZELReleaseIPAddress(PeerPort, &nonce, 0);
}

// The unpackers straight on the reply bytes, in a block of their own length.
void Unpack(unsigned char room, const unsigned char *rest, size_t size) {
    std::vector<unsigned char> msg(rest, rest + size);
    const unsigned char *place = msg.empty() ? nullptr : msg.data();

    VnsInitPackError();
    Svcstats rec;
    std::memset(&rec, kUntouched, sizeof rec);
    uint16_t used = USvcstats(&rec, place, 1, msg.size());
    FUZZ_CHECK(used <= msg.size());
    if (used != 0) {
        FUZZ_CHECK(Terminated(rec.svcname, sizeof rec.svcname));
        FUZZ_CHECK(Terminated(rec.location, sizeof rec.location));
    } else {
        FUZZ_CHECK(AllUntouched(&rec, sizeof rec));
    }

    std::vector<char> dst(room, static_cast<char>(kUntouched));
    used = _UString(dst.data(), place, 1, room, msg.size());
    FUZZ_CHECK(used <= msg.size());
    FUZZ_CHECK(used % 2 == 0);
    FUZZ_CHECK(Terminated(dst.data(), dst.size()));
    if (used == 0)
        FUZZ_CHECK(dst[0] == '\0');
    else
        FUZZ_CHECK(std::strlen(dst.data()) <= static_cast<size_t>(used - 2));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/reply_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    Folder = tmpl;
    ClientPath = Folder + "/client.ini";
    std::atexit(RemoveFolder);
    // A time-out unit of 1 ms: a call that gets no reply ends after 75 ms.
    const char text[] = "[client]\nunit = 1\n";
    FILE *f = std::fopen(ClientPath.c_str(), "w");
    if (f == nullptr || std::fputs(text, f) == EOF || std::fclose(f) != 0)
        std::abort();
    if (setenv("VINES_CLIENT", ClientPath.c_str(), 1) != 0)
        std::abort();
    VnsResetClientForTests();

    PeerFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (PeerFd == -1)
        std::abort();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(PeerFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(PeerFd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        std::abort();
    VnsEndpoint ep{};
    ep.family = AF_INET;
    std::memcpy(ep.addr, &sa.sin_addr, 4);
    ep.port = ntohs(sa.sin_port);
    if (!VnsEncodePort(ep, PeerPort))
        std::abort();
    std::thread(Peer).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const unsigned char *rest = data + 1;
    size_t restsize = size - 1;

    // Time-outs are slow: only the one input 0xFF asks for one.
    SetReplies(rest, restsize, size == 1 && data[0] == 0xFF);
    switch (data[0] % 3) {
    case 0:
        CallSvcStatus();
        break;
    case 1:
        CallDefaultProtocol();
        break;
    default:
        CallRelease();
        break;
    }
    FUZZ_CHECK(!BadRequest);

    Unpack(static_cast<unsigned char>(data[0] / 3 % 64 + 1), rest, restsize);
    return 0;
}
