// zelsim: a stand-in for the ZEL service on one UDP socket, for tests and
// demonstrations. It answers the status, default-protocol and release calls
// and the service search, and logs every datagram it receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Binds one UDP socket and serves it from a single-threaded poll loop until a signal or the
// request limit ends it. main parses the options once, and after that they are only read. Each
// datagram goes through Receive, LogDatagram and Answer, and Answer takes its reply from CallReply
// or SearchReply and passes it to Send. LogDatagram and Answer sort datagrams by the same tests of
// length and first word, so a change to one belongs in the other. The signal handler shares
// Stopping and WakeFd with main, and WakeFd has to be set before the handler is installed.
typedef std::vector<uint8_t> Bytes;

enum {
    PROC_RELEASE = 11,
    PROC_DEFPROTOCOL = 34,
    PROC_STATUS = 253,
    TYPE_SEARCH = 0x0010,
    TYPE_SEARCH_REPLY = 0x0011,
    ZEL_CATEGORY = 368,
};

// How one procedure is answered.
struct Mode {
    // type and code count only for FAIL. SILENT holds back the junk replies as well as the real
    // one.
    enum { OK, FAIL, SILENT } kind = OK;
    uint16_t type = 2; // 1 or 3 when failing
    uint16_t code = 0;
};

struct Options {
    std::string bind = "127.0.0.1";
    // Port 0 lets the system pick a free port; main prints the one it got.
    uint16_t port = 0;
    std::string log;
    std::string name = "ZEL Service@Sales@Acme";
    std::string server = "SERVER1";
    std::string protocol = "FTP22E";
    Mode release, status, defprotocol;
    std::vector<uint16_t> junk;
    // Silences calls only: a service search is still answered unless nosearch is set.
    bool silent = false;
    bool nosearch = false;
    // Counts datagrams received, whether answered or not. With 0 the loop ends before the first
    // one is read.
    long maxrequests = -1; // -1: no limit
    // Whole reply datagrams by procedure number. An entry wins over the procedure's Mode and may
    // name a procedure that has none.
    std::map<uint16_t, Bytes> replyhex;
};

const char kUsage[] =
    "usage: zelsim [--bind ADDR] [--port N] [--log FILE] [--name NAME] [--server NAME]\n"
    "              [--protocol TEXT] [--release MODE] [--status MODE] [--default MODE]\n"
    "              [--junk TYPES] [--silent] [--no-search] [--max-requests N]\n"
    "              [--reply-hex PROC:HEX] [--help]\n"
    "MODE is ok, fail1:CODE, fail3:CODE or silent; TYPES is a comma list of reply types.\n";

// Set by the signal handler; the byte in the self-pipe wakes the poll loop.
volatile sig_atomic_t Stopping = 0;
int WakeFd = -1;

void OnSignal(int) {
    // Set before the byte is written, so that a loop woken by the pipe finds the flag already up
    // and goes on to drain the socket.
    Stopping = 1;
    // The write may change errno while the interrupted code is about to test it, as the loop does
    // after poll.
    int saved = errno;
    char c = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    if (write(WakeFd, &c, 1) < 0) {
    }
    errno = saved;
}

// Prints errno as it stands, so nothing that may change it can come between the failed call and
// this one.
[[noreturn]] void Die(const char *what) {
    std::fprintf(stderr, "zelsim: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void BadArg(const std::string &opt, const std::string &val) {
    std::fprintf(stderr, "zelsim: bad value for %s: '%s'\n%s", opt.c_str(), val.c_str(), kUsage);
    std::exit(2);
}

bool ParseNum(const std::string &s, unsigned long max, unsigned long *out) {
    // strtoul would take blanks and signs, so only digits pass. Ten digits can exceed a 32-bit
    // long, but strtoul then returns ULONG_MAX, which is above every max the callers give.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (v > max)
        return false;
    *out = v;
    return true;
}

// An empty string is valid and gives no bytes, so "--reply-hex 34:" answers procedure 34 with an
// empty datagram.
bool ParseHex(const std::string &s, Bytes *out) {
    if (s.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        std::string pair = s.substr(i, 2);
        // Checked first because strtoul stops quietly at a bad digit: "1g" would come out as 1.
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        out->push_back(static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
    }
    return true;
}

bool ParseMode(const std::string &s, Mode *m) {
    unsigned long code = 0;
    if (s == "ok") {
        m->kind = Mode::OK;
    } else if (s == "silent") {
        m->kind = Mode::SILENT;
    } else if ((s.rfind("fail1:", 0) == 0 || s.rfind("fail3:", 0) == 0) &&
               ParseNum(s.substr(6), 0xFFFF, &code)) {
        m->kind = Mode::FAIL;
        // The digit after "fail" is the reply type: "fail3:5" gives type 3 and code 5.
        m->type = static_cast<uint16_t>(s[4] - '0');
        m->code = static_cast<uint16_t>(code);
    } else {
        return false;
    }
    return true;
}

Options ParseArgs(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (opt == "--silent") {
            o.silent = true;
            continue;
        }
        if (opt == "--no-search") {
            o.nosearch = true;
            continue;
        }
        // The options without a value are dealt with above, so whatever gets here needs one. An
        // unknown option in last place is reported here, elsewhere by the final else.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zelsim: unknown option or missing value: %s\n%s", opt.c_str(),
                         kUsage);
            std::exit(2);
        }
        std::string val = argv[++i];
        unsigned long n = 0;
        if (opt == "--bind") {
            o.bind = val;
        } else if (opt == "--port") {
            if (!ParseNum(val, 0xFFFF, &n))
                BadArg(opt, val);
            o.port = static_cast<uint16_t>(n);
        } else if (opt == "--log") {
            o.log = val;
        } else if (opt == "--name") {
            o.name = val;
        } else if (opt == "--server") {
            o.server = val;
        } else if (opt == "--protocol") {
            o.protocol = val;
        } else if (opt == "--release" || opt == "--status" || opt == "--default") {
            Mode *m = opt == "--release"  ? &o.release
                      : opt == "--status" ? &o.status
                                          : &o.defprotocol;
            if (!ParseMode(val, m))
                BadArg(opt, val);
        } else if (opt == "--junk") {
            // A later --junk replaces the list, while --reply-hex adds up, one entry per
            // procedure.
            o.junk.clear();
            size_t start = 0;
            for (;;) {
                size_t comma = val.find(',', start);
                // For "1,2" the comma is at 1, giving "1"; start becomes 2, and the rest, "2",
                // ends the loop. An empty item, as in "1,,2", fails in ParseNum.
                std::string item = val.substr(start, comma == std::string::npos ? std::string::npos
                                                                                : comma - start);
                if (!ParseNum(item, 0xFFFF, &n))
                    BadArg(opt, val);
                o.junk.push_back(static_cast<uint16_t>(n));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (opt == "--max-requests") {
            // The limit still fits where long has 32 bits.
            if (!ParseNum(val, 0x7FFFFFFF, &n))
                BadArg(opt, val);
            o.maxrequests = static_cast<long>(n);
        } else if (opt == "--reply-hex") {
            size_t colon = val.find(':');
            Bytes bytes;
            if (colon == std::string::npos || !ParseNum(val.substr(0, colon), 0xFFFF, &n) ||
                !ParseHex(val.substr(colon + 1), &bytes))
                BadArg(opt, val);
            o.replyhex[static_cast<uint16_t>(n)] = bytes;
        } else {
            std::fprintf(stderr, "zelsim: unknown option: %s\n%s", opt.c_str(), kUsage);
            std::exit(2);
        }
    }
    return o;
}

void Put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// High half first: 86400 is 0x00015180 and goes out as 00 01 51 80.
void Put32(Bytes &b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v >> 16));
    Put16(b, static_cast<uint16_t>(v));
}

// Count, characters, and a pad byte when the count is odd. Sent uncut, so
// that clients can be tried with names longer than they keep.
void PutString(Bytes &b, const std::string &s) {
    // The count leaves out the pad: "SERVER1" takes 10 bytes, namely 00 07, seven characters and a
    // zero.
    Put16(b, static_cast<uint16_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    if (s.size() % 2 != 0)
        b.push_back(0);
}

// Does not check the length; the caller must know that at + 1 is inside the datagram.
uint16_t Get16(const Bytes &b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Four bytes for a result (type 2), six for a failure, whose code is at offset 4.
Bytes Header(uint16_t type, uint16_t code) {
    Bytes b;
    Put16(b, type);
    Put16(b, 0);
    if (type != 2)
        Put16(b, code);
    return b;
}

// The reply to one call, or false for no reply.
bool CallReply(const Options &o, uint16_t proc, Bytes *out) {
    // Looked up before the modes, so a canned reply is sent even for a procedure set to fail or
    // stay silent.
    auto hex = o.replyhex.find(proc);
    if (hex != o.replyhex.end()) {
        *out = hex->second;
        return true;
    }
    const Mode *m = proc == PROC_RELEASE       ? &o.release
                    : proc == PROC_STATUS      ? &o.status
                    : proc == PROC_DEFPROTOCOL ? &o.defprotocol
                                               : nullptr;
    // Any other procedure gets a type 3 failure with code 1.
    if (m == nullptr) {
        *out = Header(3, 1);
        return true;
    }
    if (m->kind == Mode::SILENT)
        return false;
    if (m->kind == Mode::FAIL) {
        *out = Header(m->type, m->code);
        return true;
    }
    *out = Header(2, 0);
    // The order of the puts is the layout of the reply. With the default names it is 52 bytes: 4
    // of header, 24 of name, 2, 10 of server, then 12 of numbers. A release reply is the bare
    // header.
    if (proc == PROC_STATUS) {
        PutString(*out, o.name);
        Put16(*out, ZEL_CATEGORY);
        PutString(*out, o.server);
        Put16(*out, 3);     // numactses
        Put32(*out, 1234);  // numtotses
        Put32(*out, 86400); // uptime
        Put16(*out, 1);     // statflgs
    } else if (proc == PROC_DEFPROTOCOL) {
        PutString(*out, o.protocol);
    }
    return true;
}

// Our own address as the search reply gives it: family, then the bytes.
Bytes SearchReply(const Bytes &req, const sockaddr_storage &self) {
    Bytes b;
    Put16(b, TYPE_SEARCH_REPLY);
    // Copied from the request, which must have at least 18 bytes; Answer checks that.
    Put16(b, Get16(req, 16)); // request id
    if (self.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&self);
        b.push_back(6);
        b.push_back(0);
        Put16(b, ntohs(a->sin6_port));
        const auto *p = reinterpret_cast<const uint8_t *>(&a->sin6_addr);
        b.insert(b.end(), p, p + 16);
    } else {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&self);
        b.push_back(4);
        b.push_back(0);
        // ntohs and Put16 together keep the port high byte first on any host. The address is in
        // network order already and is copied as it is.
        Put16(b, ntohs(a->sin_port));
        const auto *p = reinterpret_cast<const uint8_t *>(&a->sin_addr);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

void LogDatagram(FILE *log, const Bytes &d) {
    const char *kind = "other";
    unsigned num = 0;
    // num is the procedure for a call, the category for a search, and 0 for anything else,
    // including a call or search too short to hold its fields.
    if (d.size() >= 12 && Get16(d, 0) == 0) {
        kind = "call";
        num = Get16(d, 10);
    } else if (d.size() >= 18 && Get16(d, 0) == TYPE_SEARCH) {
        kind = "search";
        num = Get16(d, 2);
    }
    if (log == nullptr)
        return;
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (uint8_t c : d) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // Flushed line by line, and before Answer runs, so a client that has its reply can already
    // find the request in the log.
    if (std::fprintf(log, "%s %u %zu %s\n", kind, num, d.size(), hex.c_str()) < 0 ||
        std::fflush(log) != 0)
        Die("writing the log");
}

void Send(int sock, const Bytes &b, const sockaddr_storage &to, socklen_t tolen) {
    // A client that went away is no reason to stop serving the others.
    if (sendto(sock, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), tolen) < 0)
        std::fprintf(stderr, "zelsim: sendto: %s\n", std::strerror(errno));
}

void Answer(const Options &o, int sock, const sockaddr_storage &self, const Bytes &d,
            const sockaddr_storage &from, socklen_t fromlen) {
    Bytes reply;
    if (d.size() >= 12 && Get16(d, 0) == 0) {
        if (o.silent || !CallReply(o, Get16(d, 10), &reply))
            return;
        // Each junk datagram is six bytes, type 7 giving 00 07 EE EE EE EE, and is sent ahead of
        // the real reply.
        for (uint16_t type : o.junk) {
            Bytes junk;
            Put16(junk, type);
            Put32(junk, 0xEEEEEEEE);
            Send(sock, junk, from, fromlen);
        }
        Send(sock, reply, from, fromlen);
    } else if (d.size() >= 18 && Get16(d, 0) == TYPE_SEARCH) {
        // A search for another category is logged but gets no reply.
        if (!o.nosearch && Get16(d, 2) == ZEL_CATEGORY)
            Send(sock, SearchReply(d, self), from, fromlen);
    }
}

// Takes one datagram off the socket; false when none is queued.
bool Receive(int sock, int flags, Bytes *d, sockaddr_storage *from, socklen_t *fromlen) {
    // Grown again each time, since the previous datagram cut it to its own size. No UDP payload is
    // longer than this, so none is truncated.
    d->resize(65536);
    *fromlen = sizeof *from;
    ssize_t n =
        recvfrom(sock, d->data(), d->size(), flags, reinterpret_cast<sockaddr *>(from), fromlen);
    if (n < 0) {
        // Refusals come back from earlier replies to clients that are gone.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
            return false;
        Die("recvfrom");
    }
    // An empty datagram is valid: it is logged as "other" with length 0 and counts as handled.
    d->resize(static_cast<size_t>(n));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Options o = ParseArgs(argc, argv);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // No name lookup: a host name is refused here. The text of the address decides between IPv4
    // and IPv6.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *ai = nullptr;
    std::string port = std::to_string(o.port);
    if (getaddrinfo(o.bind.c_str(), port.c_str(), &hints, &ai) != 0 || ai == nullptr) {
        std::fprintf(stderr, "zelsim: not a numeric address: %s\n", o.bind.c_str());
        return 2;
    }
    int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0)
        Die("socket");
    if (bind(sock, ai->ai_addr, ai->ai_addrlen) < 0)
        Die("bind");
    freeaddrinfo(ai);

    sockaddr_storage self{};
    socklen_t selflen = sizeof self;
    // With port 0 only the bound socket knows the real port, which the search reply and the
    // "listening" line both need.
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&self), &selflen) < 0)
        Die("getsockname");

    FILE *log = nullptr;
    if (!o.log.empty() && (log = std::fopen(o.log.c_str(), "a")) == nullptr)
        Die(o.log.c_str());

    // A signal between the loop's test of Stopping and poll would otherwise go unseen until the
    // next datagram; the byte left in the pipe makes poll return at once.
    int wake[2];
    if (pipe(wake) < 0)
        Die("pipe");
    for (int fd : wake) {
        // Non-blocking, so that the handler cannot hang on a full pipe.
        if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
            Die("fcntl");
    }
    WakeFd = wake[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) < 0 || sigaction(SIGINT, &sa, nullptr) < 0)
        Die("sigaction");

    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&self), selflen, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        Die("getnameinfo");
    std::printf("listening %s %s\n", host, serv);
    // stdout is buffered when it is a pipe, and whoever started the program may be waiting for
    // this line to learn the port. By now the socket is bound and the signals are handled.
    if (std::fflush(stdout) != 0)
        Die("stdout");

    long handled = 0;
    Bytes d;
    sockaddr_storage from{};
    socklen_t fromlen = 0;
    while (!Stopping && (o.maxrequests < 0 || handled < o.maxrequests)) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Die("poll");
        }
        // Tested before the socket, so a datagram that is ready along with the stop is left for
        // the drain below.
        if (Stopping || (fds[1].revents & POLLIN))
            break;
        // poll may report a datagram that the kernel then drops, for a bad checksum say; a
        // blocking read would then hang, deaf to the pipe.
        if ((fds[0].revents & POLLIN) && Receive(sock, MSG_DONTWAIT, &d, &from, &fromlen)) {
            LogDatagram(log, d);
            Answer(o, sock, self, d, from, fromlen);
            handled++;
        }
    }
    // On a stop signal, what is queued is still logged, so that a test sees
    // every datagram the client sent; it is no longer answered.
    if (Stopping) {
        // Ends when the queue is empty. A run that stops at --max-requests does not come here and
        // leaves its queue unread.
        while (Receive(sock, MSG_DONTWAIT, &d, &from, &fromlen))
            LogDatagram(log, d);
    }
    // Buffered output can still fail at the close, and the exit status must show an incomplete
    // log.
    if (log != nullptr && std::fclose(log) != 0)
        Die("closing the log");
    close(sock);
    return 0;
}
