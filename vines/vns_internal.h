// Inside the emulated VINES client: what it read from its client file, the
// remote-call port encoding and the UDP helpers shared by the remote call and
// the service search. The program above vines/ never includes this; the tests,
// fuzzers and benchmarks do, to reset the client and reach the port encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "vines/asciitext.h"
#include "vines/byteorder.h"
#include "vines/vns.h"

// Where a port points: an address family (AF_INET or AF_INET6), the address
// in network order (4 or 16 bytes used) and the UDP port.
struct VnsEndpoint {
    int family;
    unsigned char addr[16];
    uint16_t port;
};

// Parses "a.b.c.d:port" or "[v6]:port"; port 0 is refused.
bool VnsParseEndpoint(const char *text, VnsEndpoint *ep);
// False when the endpoint has no encoding (port 0, or an IPv6 address
// without a run of 4 zero bytes); port is then left alone.
bool VnsEncodePort(const VnsEndpoint &ep, IPCPORT port);
// False when the port encodes no endpoint (all zero or not our encoding).
bool VnsDecodePort(const IPCPORT port, VnsEndpoint *ep);
socklen_t VnsSockaddr(const VnsEndpoint &ep, sockaddr_storage *sa);

// One directory line, one profile line, one neighbourhood line.
struct VnsDirEntry {
    char name[STNAME_SIZE];
    IPCPORT port;
};
struct VnsProfileLine {
    char user[STNAME_SIZE];
    char keyword[STNAME_SIZE];
    char text[PROFILE_ENTRY_SIZE];
};
struct VnsNeighbour {
    uint16_t category;
    int16_t hops;
    IPCPORT port;
};

// What the client file said. With no file at all it is the defaults and
// nobody logged in; a malformed file leaves usable false.
struct VnsClient {
    bool usable;
    bool loggedIn;
    int unitMs;
    int searchWaitMs;
    char user[STNAME_SIZE];
    LSNonce nonce;
    std::vector<VnsDirEntry> directory;
    std::vector<VnsProfileLine> profile;
    std::vector<VnsNeighbour> neighbourhood;
};

// Reads the client file on the first call and keeps it for the process.
const VnsClient &VnsClientFile();
// Forgets the client file so that the next use reads it again.
void VnsForgetClientFileForTests();

// True for a well-formed item@group@organization.
bool VnsIsFullStName(const char *name);


// A socket that closes itself.
struct VnsSocket {
    int fd = -1;
    VnsSocket() = default;
    VnsSocket(const VnsSocket &) = delete;
    VnsSocket &operator=(const VnsSocket &) = delete;
    ~VnsSocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Opens a UDP socket connected to the endpoint; on failure returns false
// with errno set.
bool VnsConnectUdp(const VnsEndpoint &ep, VnsSocket *s);

// Microseconds on CLOCK_MONOTONIC; a point ms milliseconds from now on it,
// and the whole milliseconds left until it (0 once it has passed), fit for
// poll().
int64_t VnsNowUs();
int64_t VnsDeadline(int64_t ms);
int VnsMsLeft(int64_t deadline);

// The remote calls keep one socket for the process (callremote.cpp). Closes
// it; the next call opens a new one.
void VnsDropRemoteSocket();
// Its descriptor, -1 when there is none.
int VnsRemoteSocketForTests();

// A fresh start for a test: the client file read again on its next use, and
// no kept socket. The two files keep their state apart, so the seam is here,
// not in either of them.
inline void VnsResetClientForTests()
{
    VnsForgetClientFileForTests();
    VnsDropRemoteSocket();
}
