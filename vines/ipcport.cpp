// Remote-call ports: the 16-byte encoding of a UDP endpoint, and the endpoint
// text of the client file.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vines/vns_internal.h"

namespace {

// Byte 0 of a port: which family the rest encodes.
enum { TAG_IPV4 = 4, TAG_IPV6 = 6 };

// Digits alone are taken, with no sign or blanks. At most five of them keep v at or below 99999,
// so the sum cannot overflow before the range test.
bool ParsePortNumber(const char *text, uint16_t *port)
{
    if (*text == '\0' || std::strlen(text) > 5)
        return false;
    unsigned long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (v == 0 || v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Lowest offset of 4 zero bytes in a row, or -1.
int ZeroRun(const unsigned char *a)
{
    // Stops at 12 because the test reads up to a[i + 3], and 15 is the last byte of the address.
    for (int i = 0; i <= 12; ++i)
        if (a[i] == 0 && a[i + 1] == 0 && a[i + 2] == 0 && a[i + 3] == 0)
            return i;
    return -1;
}

bool AllZero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

// Takes "host:port" for IPv4 and "[host]:port" for IPv6. The host must be a numeric address, since
// inet_pton looks up no names. *ep is left alone on failure.
bool VnsParseEndpoint(const char *text, VnsEndpoint *ep)
{
    std::string s(text);
    std::string host, port;
    int family;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        // The bracket must be followed directly by ':'; the size test keeps the index inside the
        // text.
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
        family = AF_INET6;
    } else {
        // An IPv6 address without brackets is split at its last colon, and inet_pton then refuses
        // the rest as IPv4.
        size_t colon = s.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        family = AF_INET;
    }
    VnsEndpoint e{};
    e.family = family;
    if (inet_pton(family, host.c_str(), e.addr) != 1 || !ParsePortNumber(port.c_str(), &e.port))
        return false;
    *ep = e;
    return true;
}

// Layout: family tag at 0, offset of the omitted zeros at 1, port at 2, address from 4.
// VnsDecodePort must stay the exact reverse.
bool VnsEncodePort(const VnsEndpoint &ep, IPCPORT port)
{
    if (ep.port == 0)
        return false;
    // Built in a zeroed local block, so unused bytes are 0, as VnsDecodePort demands for IPv4, and
    // the caller's port is untouched on failure.
    unsigned char p[16] = {};
    PutU16(p + 2, ep.port);
    if (ep.family == AF_INET) {
        p[0] = TAG_IPV4;
        std::memcpy(p + 4, ep.addr, 4);
    } else if (ep.family == AF_INET6) {
        // 16 address bytes and the port do not fit; leave out 4 zero bytes
        // and note where they were.
        int run = ZeroRun(ep.addr);
        if (run < 0)
            return false;
        p[0] = TAG_IPV6;
        p[1] = static_cast<unsigned char>(run);
        // With run = 8, address bytes 0 to 7 go to p[4] to p[11], bytes 8 to 11 are left out, and
        // bytes 12 to 15 go to p[12] to p[15].
        std::memcpy(p + 4, ep.addr, static_cast<size_t>(run));
        std::memcpy(p + 4 + run, ep.addr + run + 4, static_cast<size_t>(12 - run));
    } else {
        return false;
    }
    std::memcpy(port, p, 16);
    return true;
}

bool VnsDecodePort(const IPCPORT port, VnsEndpoint *ep)
{
    if (port == nullptr)
        return false;
    VnsEndpoint e{};
    e.port = GetU16(port + 2);
    if (e.port == 0)
        return false;
    if (port[0] == TAG_IPV4) {
        // IPv4 has a single valid encoding: any stray byte in the unused places makes the port
        // invalid.
        if (port[1] != 0 || !AllZero(port + 8, 8))
            return false;
        e.family = AF_INET;
        std::memcpy(e.addr, port + 4, 4);
    } else if (port[0] == TAG_IPV6) {
        int run = port[1];
        // A larger offset would make 12 - run negative and turn it into a huge copy length.
        if (run > 12)
            return false;
        e.family = AF_INET6;
        std::memcpy(e.addr, port + 4, static_cast<size_t>(run));
        // The four bytes skipped at run keep the zeros that e was initialized with.
        std::memcpy(e.addr + run + 4, port + 4 + run, static_cast<size_t>(12 - run));
    } else {
        return false;
    }
    *ep = e;
    return true;
}

// Returns the size that belongs to the family, for use with connect. Any family other than AF_INET
// is laid out as IPv6, so ep must come from a successful parse or decode.
socklen_t VnsSockaddr(const VnsEndpoint &ep, sockaddr_storage *sa)
{
    std::memset(sa, 0, sizeof *sa);
    if (ep.family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(sa);
        in->sin_family = AF_INET;
        in->sin_port = htons(ep.port);
        std::memcpy(&in->sin_addr, ep.addr, 4);
        return sizeof *in;
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(ep.port);
    std::memcpy(&in6->sin6_addr, ep.addr, 16);
    return sizeof *in6;
}
