// The ZEL remote-call stubs against a zelsim on loopback: the exact request
// bytes the service receives, and how each kind of reply is unpacked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "remote/zelrpc.h"
#include "tests/harness.h"
#include "vines/vns_internal.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const char kService[] = "ZEL Service@Sales@Acme";

// The nonce the release requests below carry.
const LSNonce kNonce = {{0x01, 0x02, 0x03, 0x04, 0x05, 0xAB}, 0x11223344, 0x55667788};

// Points the VINES client at an endpoint under kService and looks its port up.
void Connect(const th::TempDir &dir, const std::string &endpoint, IPCPORT port) {
    th::Client c;
    c.directory = {{kService, endpoint}};
    dir.Write("client", c.Text());
    ASSERT_EQ(setenv("VINES_CLIENT", dir.File("client").c_str(), 1), 0);
    VnsResetClientForTests();
    char found[STNAME_SIZE];
    ASSERT_EQ(VnsGetRpcPort(kService, port, found), 0);
}

// A zelsim with the given options, and its port.
struct Service {
    explicit Service(const std::vector<std::string> &args = {}) : zs(args) {}
    th::Zelsim zs;
    th::TempDir dir;
    IPCPORT port{};
};

#define CONNECT(svc) ASSERT_NO_FATAL_FAILURE(Connect((svc).dir, (svc).zs.Endpoint(), (svc).port))

// The request header as the service receives it.
Bytes Header(uint8_t procedure) {
    return {0x00, 0x00,                 // message type 0
            0x00, 0x00,                 // 0
            0x00, 0x00,     0x00, 0x00, // 0
            0x00, 0x01,                 // header value 1
            0x00, procedure};           // procedure number
}

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A string as a service sends it, for crafting replies.
Bytes Str(const std::string &s) {
    Bytes b = {static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
    std::copy(s.begin(), s.end(), std::back_inserter(b));
    if (s.size() % 2)
        b.push_back(0);
    return b;
}

// A status reply whose strings are longer than the record keeps.
const std::string kLongName(70, 'N');     // even: no pad
const std::string kLongLocation(65, 'L'); // odd: a pad byte
Bytes LongStatusReply() {
    Bytes r = {0x00, 0x02, 0x00, 0x00};
    r = Cat(r, Str(kLongName));
    r = Cat(r, {0x12, 0x34}); // svccat
    r = Cat(r, Str(kLongLocation));
    r = Cat(r, {0x56, 0x78});             // numactses
    r = Cat(r, {0x9A, 0xBC, 0xDE, 0xF0}); // numtotses
    r = Cat(r, {0x0B, 0xAD, 0xF0, 0x0D}); // uptime
    r = Cat(r, {0xCA, 0xFE});             // statflgs
    return r;
}

Svcstats Sentinel() {
    Svcstats s;
    std::memset(&s, 0x5A, sizeof s);
    return s;
}

TEST(Remote, ReleaseRequestBytes) {
    const struct {
        int32_t ip;
        Bytes address;
    } cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},          // 0.0.0.0
        {0x0A010203, {0x0A, 0x01, 0x02, 0x03}}, // 10.1.2.3, first octet first
    };
    for (const auto &c : cases) {
        Service svc;
        CONNECT(svc);
        EXPECT_EQ(ZELReleaseIPAddress(svc.port, &kNonce, c.ip), 0);
        Bytes want = Cat(Header(11), {0x01, 0x02, 0x03, 0x04, 0x05, 0xAB, // server, as held
                                      0x11, 0x22, 0x33, 0x44,             // stamp
                                      0x55, 0x66, 0x77, 0x88});           // date
        want = Cat(want, c.address);
        ASSERT_EQ(want.size(), 30u);
        auto calls = svc.zs.Calls(11);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(th::Hex(calls[0].bytes), th::Hex(want));
    }
}

TEST(Remote, DefaultProtocolRequestAndReply) {
    Service svc;
    CONNECT(svc);
    char protocol[32] = "x";
    EXPECT_EQ(ZELGetDefaultProtocol(svc.port, protocol), 0);
    EXPECT_STREQ(protocol, "FTP22E");
    auto calls = svc.zs.Calls(34);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(th::Hex(calls[0].bytes), th::Hex(Header(34))); // the bare header
}

TEST(Remote, StatusRequestCarriesTheNameAndFillsTheRecord) {
    const struct {
        std::string name;
        uint8_t count; // characters sent
        bool pad;
        size_t length; // of the whole request
    } cases[] = {
        {"", 0, false, 14},
        {"AB", 2, false, 16},
        {"ABC", 3, true, 18},
        {std::string(63, 'n'), 63, true, 78},
        {std::string(64, 'n'), 63, true, 78},  // cut to 63
        {std::string(200, 'n'), 63, true, 78}, // cut to 63
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.size());
        Service svc;
        CONNECT(svc);
        Svcstats st = Sentinel();
        EXPECT_EQ(SvcStatus(svc.port, c.name.c_str(), &st), 0);
        EXPECT_STREQ(st.svcname, "ZEL Service@Sales@Acme");
        EXPECT_EQ(st.svccat, 368);
        EXPECT_STREQ(st.location, "SERVER1");
        Bytes want = Cat(Header(253), {0x00, c.count}); // count
        want.insert(want.end(), c.name.begin(), c.name.begin() + c.count);
        if (c.pad)
            want.push_back(0x00);
        EXPECT_EQ(want.size(), c.length);
        auto calls = svc.zs.Calls(253);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(th::Hex(calls[0].bytes), th::Hex(want));
    }
}

TEST(Remote, SkippedReplyTypesDoNotEndTheWait) {
    Service svc({"--junk", "0,4,7,65535"});
    CONNECT(svc);
    EXPECT_EQ(ZELReleaseIPAddress(svc.port, &kNonce, 0), 0);
    Svcstats st = Sentinel();
    EXPECT_EQ(SvcStatus(svc.port, "", &st), 0);
    EXPECT_STREQ(st.svcname, "ZEL Service@Sales@Acme");
    char protocol[32] = "";
    EXPECT_EQ(ZELGetDefaultProtocol(svc.port, protocol), 0);
    EXPECT_STREQ(protocol, "FTP22E");
}

// Every way a call can fail leaves the caller's record and buffer as they were.
TEST(Remote, FailedCallsReturnTheirStatusAndTouchNothing) {
    const struct {
        std::vector<std::string> args;
        uint16_t want;
        uint16_t release; // the release reads no field: a type-2 reply of any size is success
    } cases[] = {
        {{"--release", "fail1:77", "--status", "fail1:77", "--default", "fail1:77"}, 77, 77},
        {{"--release", "fail3:4242", "--status", "fail3:4242", "--default", "fail3:4242"}, 4242, 4242},
        {{"--release", "fail1:65535", "--status", "fail3:65535", "--default", "fail1:65535"},
         65535, 65535},
        // type 2 but shorter than the header
        {{"--reply-hex", "11:0002", "--reply-hex", "253:000200", "--reply-hex", "34:0002"},
         VNSE_SHORTREPLY, 0},
        // header only: no record, no string
        {{"--reply-hex", "11:000200", "--reply-hex", "253:00020000", "--reply-hex", "34:00020000"},
         VNSE_SHORTREPLY, 0},
        // a string count that claims more than the reply holds
        {{"--reply-hex", "11:0002", "--reply-hex", "253:0002000000054142", "--reply-hex",
          "34:00020000000341"},
         VNSE_SHORTREPLY, 0},
        // a failure reply without its code
        {{"--reply-hex", "11:000100", "--reply-hex", "253:0003", "--reply-hex", "34:00010000"},
         VNSE_SHORTREPLY, VNSE_SHORTREPLY},
        {{"--release", "silent", "--status", "silent", "--default", "silent"}, VNSE_TIMEOUT, VNSE_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Service svc(c.args);
        CONNECT(svc);
        EXPECT_EQ(ZELReleaseIPAddress(svc.port, &kNonce, 0), c.release);
        Svcstats st = Sentinel();
        const Svcstats before = st;
        EXPECT_EQ(SvcStatus(svc.port, "", &st), c.want);
        EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
        char protocol[32] = "untouched";
        EXPECT_EQ(ZELGetDefaultProtocol(svc.port, protocol), c.want);
        EXPECT_STREQ(protocol, "untouched");
    }
}

// A record cut anywhere, each in a block of exactly its length so that a
// read past the end shows under the address sanitizer.
TEST(Remote, StatusRecordCutAnywhereIsNotUnpacked) {
    Bytes reply = LongStatusReply();
    const size_t full = reply.size() - 4;
    VnsInitPackError();
    for (size_t avail = 0; avail <= full; avail++) {
        SCOPED_TRACE(avail);
        std::unique_ptr<unsigned char[]> cut(new unsigned char[avail]);
        std::memcpy(cut.get(), reply.data() + 4, avail);
        Svcstats st = Sentinel();
        const Svcstats before = st;
        uint16_t n = USvcstats(&st, cut.get(), 1, avail);
        if (avail < full) {
            ASSERT_EQ(n, 0);
            ASSERT_EQ(std::memcmp(&st, &before, sizeof st), 0);
        } else {
            EXPECT_EQ(n, static_cast<uint16_t>(full));
            EXPECT_EQ(st.statflgs, 0xCAFE);
        }
    }
}

TEST(Remote, LongStringsInRepliesAreCutAndTheFieldsBehindStillRead) {
    Bytes status = LongStatusReply();
    status.push_back(0x99); // trailing bytes are ignored
    Bytes protocol = Cat({0x00, 0x02, 0x00, 0x00}, Str(std::string(33, 'P')));
    protocol = Cat(protocol, {0x41, 0x42});
    Service svc({"--reply-hex", "253:" + th::Hex(status), "--reply-hex", "34:" + th::Hex(protocol),
                 "--reply-hex", "11:00020000deadbeef"});
    CONNECT(svc);
    Svcstats st = Sentinel();
    ASSERT_EQ(SvcStatus(svc.port, "", &st), 0);
    EXPECT_EQ(std::string(st.svcname), std::string(63, 'N'));
    EXPECT_EQ(st.svccat, 0x1234);
    EXPECT_EQ(std::string(st.location), std::string(63, 'L'));
    EXPECT_EQ(st.numactses, 0x5678);
    EXPECT_EQ(st.numtotses, 0x9ABCDEF0u);
    EXPECT_EQ(st.uptime, 0x0BADF00Du);
    EXPECT_EQ(st.statflgs, 0xCAFE);
    char name[40];
    std::memset(name, 0x5A, sizeof name);
    ASSERT_EQ(ZELGetDefaultProtocol(svc.port, name), 0);
    EXPECT_EQ(std::string(name), std::string(31, 'P'));
    EXPECT_EQ(name[32], 0x5A); // nothing written past the 32 bytes
    // A release reply of type 2 is success whatever follows the header.
    EXPECT_EQ(ZELReleaseIPAddress(svc.port, &kNonce, 0), 0);
}

TEST(Remote, EmptyDefaultProtocolIsAnEmptyName) {
    Service svc({"--protocol", ""});
    CONNECT(svc);
    char protocol[32] = "untouched";
    EXPECT_EQ(ZELGetDefaultProtocol(svc.port, protocol), 0);
    EXPECT_STREQ(protocol, "");
}

TEST(Remote, StoppedServiceRefuses) {
    Service svc;
    CONNECT(svc);
    svc.zs.Stop();
    EXPECT_EQ(ZELReleaseIPAddress(svc.port, &kNonce, 0), VNSE_REFUSED);
    Svcstats st = Sentinel();
    const Svcstats before = st;
    EXPECT_EQ(SvcStatus(svc.port, "", &st), VNSE_REFUSED);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
}

// The packers alone: the flag bits, the pack-error word and the record's
// bounds, without a service.
TEST(Remote, PackersHonourFlagAndPackError) {
    unsigned char buf[14];
    // Bits 0 and 1 of the flag ask for the bytes; the size comes back either way.
    const struct {
        uint16_t flag;
        bool writes;
    } flags[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}, {8, false}};
    vnsPackError = 0;
    for (const auto &f : flags) {
        SCOPED_TRACE(f.flag);
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(PLSNonce(&kNonce, buf, f.flag), 14);
        EXPECT_EQ(buf[0], f.writes ? 0x01 : 0xEE);  // server
        EXPECT_EQ(buf[13], f.writes ? 0x88 : 0xEE); // date, last byte
    }
    std::memset(buf, 0xEE, sizeof buf);
    vnsPackError = 1;
    EXPECT_EQ(PLSNonce(&kNonce, buf, 1), 0);
    EXPECT_EQ(PSessionHandle(kNonce.server, buf, 1, 6), 0);
    Bytes rec = LongStatusReply();
    Svcstats st = Sentinel();
    const Svcstats before = st;
    EXPECT_EQ(USvcstats(&st, rec.data() + 4, 1, rec.size() - 4), 0);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
    VnsInitPackError();
    EXPECT_EQ(vnsPackError, 0);
    EXPECT_EQ(USvcstats(&st, rec.data() + 4, 1, rec.size() - 4),
              static_cast<uint16_t>(rec.size() - 4));
    EXPECT_STREQ(st.location, std::string(63, 'L').c_str());
}

// zelsim itself, since the tests judge the program by its log: each kind of
// datagram is logged as sent, and only searches for category 368 and calls
// are answered. Loopback keeps the order, so the first reply to arrive shows
// that the datagrams before the search got none.
TEST(Zelsim, LogsEveryDatagramAndAnswersSearchesAndCalls) {
    th::Zelsim zs;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { close(*f); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(zs.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);

    const Bytes search = {0x00, 0x10,             // search
                          0x01, 0x70,             // category 368
                          0x00, 0x02,             // hops
                          0x00, 0x04,             // constant
                          0x00, 0x00, 0xA0, 0x8C, // 41100
                          0x00, 0x01, 0x11, 0x70, // 70000
                          0xBE, 0xEF,             // request id
                          0x00, 0x01, 0x31,       // block "1"
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes other = search;
    other[2] = 0x00; // category 99: not ours
    other[3] = 0x63;
    other[16] = 0x12; // and a request id of its own
    const struct {
        Bytes bytes;
        const char *kind;
        int num;
    } sent[] = {
        {{}, "other", 0},
        {{0x00, 0x00, 0x01}, "other", 0},
        {Bytes(search.begin(), search.begin() + 17), "other", 0}, // too short for a search
        {other, "search", 99},
        {search, "search", 368},
        {Header(77), "call", 77},
    };
    for (const auto &d : sent)
        ASSERT_EQ(send(fd, d.bytes.data(), d.bytes.size(), 0),
                  static_cast<ssize_t>(d.bytes.size()));

    const Bytes searchReply = {0x00,
                               0x11, // search reply
                               0xBE,
                               0xEF, // the request id
                               0x04,
                               0x00, // IPv4
                               static_cast<uint8_t>(zs.Port() >> 8),
                               static_cast<uint8_t>(zs.Port()),
                               0x7F,
                               0x00,
                               0x00,
                               0x01};                             // 127.0.0.1
    const Bytes callReply = {0x00, 0x03, 0x00, 0x00, 0x00, 0x01}; // type 3, code 1
    for (const Bytes &want : {searchReply, callReply}) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        unsigned char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GE(n, 0);
        EXPECT_EQ(th::Hex(Bytes(buf, buf + n)), th::Hex(want));
    }

    auto log = zs.Log();
    ASSERT_EQ(log.size(), std::size(sent));
    for (size_t i = 0; i < log.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].kind, sent[i].kind);
        EXPECT_EQ(log[i].num, sent[i].num);
        EXPECT_EQ(th::Hex(log[i].bytes), th::Hex(sent[i].bytes));
    }
}

} // namespace
