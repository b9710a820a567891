// The client file of the emulated resident client: read once, on first use,
// and kept for the life of the process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "vines/textcopy.h"
#include "vines/vns_internal.h"

namespace {

const char DEFAULT_CLIENT_FILE[] = "/etc/vines/client.ini";

// The single copy of the settings. The setters below write straight into it while lines are
// parsed, so a reading that fails halfway must reset it as a whole.
VnsClient Client;
// Set before the reading starts, so a reading that fails is not tried again on the next call.
bool ClientRead = false;

enum Section { SEC_NONE, SEC_CLIENT, SEC_LOGIN, SEC_DIRECTORY, SEC_PROFILE, SEC_NEIGHBOURHOOD };

struct SectionName {
    const char *name;
    Section section;
};
// Headers that consist of one fixed word. SEC_PROFILE is absent because its header also carries a
// user name, which ParseHeader takes apart itself.
const SectionName Sections[] = {
    {"client", SEC_CLIENT},
    {"login", SEC_LOGIN},
    {"directory", SEC_DIRECTORY},
    {"neighbourhood", SEC_NEIGHBOURHOOD},
};

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    // Text made up of blanks has no first character to keep; without this test substr would be
    // called with npos and throw.
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Gives 0 to 15, or -1 for any other character. ParseNumber also uses it for decimal text and does
// its own check against the base.
int HexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// 32-bit unsigned, decimal or 0x hex, nothing else on the value.
bool ParseNumber(const std::string &s, uint32_t *out)
{
    uint64_t v = 0;
    size_t i = 0;
    unsigned base = 10;
    // A bare "0x" fails the size test, is read as decimal and is then refused at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= s.size())
        return false;
    for (; i < s.size(); ++i) {
        int d = HexDigit(s[i]);
        // The second test refuses hex letters in decimal text: 'a' gives 10, which is not below
        // base 10.
        if (d < 0 || static_cast<unsigned>(d) >= base)
            return false;
        v = v * base + static_cast<unsigned>(d);
        // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // cannot overflow 64 bits. 4294967295 passes; 4294967296 is refused at its last digit.
        if (v > 0xFFFFFFFFu)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Both bounds are inclusive. A number outside them has already been stored in *out, so the result
// counts only when this returns true.
bool ParseRange(const std::string &s, uint32_t lo, uint32_t hi, uint32_t *out)
{
    return ParseNumber(s, out) && *out >= lo && *out <= hi;
}

// One malformed line ends the reading; the first fault is the one reported.
struct Reader {
    const char *file;
    unsigned line;
    // Points at a string literal passed to Fail, so nobody frees it; null until a line is refused.
    const char *fault;
};

// Always returns false, so a parser can record the fault and give up in one return statement.
bool Fail(Reader &r, const char *what)
{
    r.fault = what;
    return false;
}

// The keys of [client] and [login]: each sets one field.
using FixedKey = bool (*)(Reader &r, const std::string &value);

bool SetUnit(Reader &r, const std::string &v)
{
    uint32_t n;
    if (!ParseRange(v, 1, 60000, &n))
        return Fail(r, "bad number");
    // The upper bound of 60000 keeps the cast to int exact.
    Client.unitMs = static_cast<int>(n);
    return true;
}

bool SetSearchWait(Reader &r, const std::string &v)
{
    uint32_t n;
    if (!ParseRange(v, 1, 60000, &n))
        return Fail(r, "bad number");
    Client.searchWaitMs = static_cast<int>(n);
    return true;
}

// The length comparison refuses a value with a NUL inside: the name check works on c_str() and
// would judge just the part before the NUL.
bool SetUser(Reader &r, const std::string &v)
{
    if (v.size() >= STNAME_SIZE)
        return Fail(r, "name longer than 63 characters");
    // The user's group and organization complete short names, so the user
    // must be named in full.
    if (!VnsIsFullStName(v.c_str()) || std::strlen(v.c_str()) != v.size())
        return Fail(r, "user is not a full StreetTalk name");
    CopyText(Client.user, v.c_str(), v.size());
    // A valid user line is what makes the client logged in; server, stamp and date fill the nonce
    // but do not log anyone in.
    Client.loggedIn = true;
    return true;
}

// Takes exactly 12 hex digits without separators, high digit first: a value starting with "0a1B"
// gives the bytes 0x0a and 0x1b.
bool SetServer(Reader &r, const std::string &v)
{
    if (v.size() != 12)
        return Fail(r, "bad hex");
    unsigned char b[6];
    for (size_t i = 0; i < 6; ++i) {
        int hi = HexDigit(v[2 * i]), lo = HexDigit(v[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return Fail(r, "bad hex");
        b[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    std::memcpy(Client.nonce.server, b, 6);
    return true;
}

bool SetStamp(Reader &r, const std::string &v)
{
    if (!ParseNumber(v, &Client.nonce.stamp))
        return Fail(r, "bad number");
    return true;
}

bool SetDate(Reader &r, const std::string &v)
{
    if (!ParseNumber(v, &Client.nonce.date))
        return Fail(r, "bad number");
    return true;
}

struct FixedKeyRow {
    Section section;
    const char *key;
    FixedKey set;
};
const FixedKeyRow FixedKeys[] = {
    {SEC_CLIENT, "unit", SetUnit},     {SEC_CLIENT, "search-wait", SetSearchWait},
    {SEC_LOGIN, "user", SetUser},      {SEC_LOGIN, "server", SetServer},
    {SEC_LOGIN, "stamp", SetStamp},    {SEC_LOGIN, "date", SetDate},
};

// Encodes the port while the file is being read, so an endpoint that a port cannot hold is
// reported with its line number instead of surfacing in a later lookup.
bool ParsePort(Reader &r, const std::string &v, IPCPORT port)
{
    VnsEndpoint ep;
    if (!VnsParseEndpoint(v.c_str(), &ep) || !VnsEncodePort(ep, port))
        return Fail(r, "bad endpoint");
    return true;
}

bool TakeName(Reader &r, const std::string &s, char (&dst)[STNAME_SIZE])
{
    if (s.size() >= STNAME_SIZE)
        return Fail(r, "name longer than 63 characters");
    CopyText(dst, s.c_str(), s.size());
    return true;
}

// Changes *sec only when the header is accepted; the entries that follow belong to that section
// until the next header.
bool ParseHeader(Reader &r, const std::string &inside, Section *sec, std::string *profileUser)
{
    for (const SectionName &s : Sections) {
        if (SameTextIgnoringCase(inside.c_str(), s.name)) {
            *sec = s.section;
            return true;
        }
    }
    // "profile NAME": the profile of one user.
    if (inside.size() > 7 && (inside[7] == ' ' || inside[7] == '\t') &&
        SameTextIgnoringCase(inside.substr(0, 7).c_str(), "profile")) {
        // The caller has trimmed the header, so the blank at index 7 is followed by at least one
        // other character and the user name is not empty.
        std::string user = Trim(inside.substr(8));
        if (user.size() >= STNAME_SIZE)
            return Fail(r, "name longer than 63 characters");
        *sec = SEC_PROFILE;
        *profileUser = user;
        return true;
    }
    return Fail(r, "unknown section");
}

// Fixed keys overwrite their field, so the last of several equal keys holds. The other sections
// append, so repeated entries stay in file order, and the lookups in vns.cpp take the first match.
bool ParseEntry(Reader &r, Section sec, const std::string &profileUser, const std::string &key,
                const std::string &value)
{
    switch (sec) {
    case SEC_NONE:
        return Fail(r, "key outside a section");
    case SEC_CLIENT:
    case SEC_LOGIN:
        for (const FixedKeyRow &k : FixedKeys)
            if (k.section == sec && SameTextIgnoringCase(key.c_str(), k.key))
                return k.set(r, value);
        return Fail(r, "unknown key");
    case SEC_DIRECTORY: {
        VnsDirEntry d{};
        if (!TakeName(r, key, d.name) || !ParsePort(r, value, d.port))
            return false;
        Client.directory.push_back(d);
        return true;
    }
    case SEC_PROFILE: {
        VnsProfileLine p{};
        CopyText(p.user, profileUser.c_str(), profileUser.size());
        // The keyword is refused when too long, because a cut keyword could match a different
        // lookup; the text below is merely cut.
        if (key.size() >= STNAME_SIZE)
            return Fail(r, "keyword longer than 63 characters");
        CopyText(p.keyword, key.c_str(), key.size());
        CopyText(p.text, value.c_str(), value.size()); // cut to 254
        Client.profile.push_back(p);
        return true;
    }
    case SEC_NEIGHBOURHOOD: {
        // "category hops"
        size_t gap = key.find_first_of(" \t");
        uint32_t cat, hops;
        // The key "12 3" gives category 12 and hops 3. The bounds match the 16-bit fields, so the
        // casts below lose nothing. A third word stays in the hops text and is refused as a bad
        // number.
        if (gap == std::string::npos || !ParseRange(key.substr(0, gap), 0, 65535, &cat) ||
            !ParseRange(Trim(key.substr(gap)), 0, 32767, &hops))
            return Fail(r, "bad number");
        VnsNeighbour n{};
        n.category = static_cast<uint16_t>(cat);
        n.hops = static_cast<int16_t>(hops);
        if (!ParsePort(r, value, n.port))
            return false;
        Client.neighbourhood.push_back(n);
        return true;
    }
    }
    return false;
}

bool ParseLine(Reader &r, std::string raw, Section *sec, std::string *profileUser)
{
    // Lets a file with CR LF line ends read the same as one with LF; ReadClientFile splits at the
    // LF alone.
    if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    std::string line = Trim(raw);
    // A comment mark counts only as the first character after blanks; later in a line it is part
    // of the key or value.
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return true;
    if (line[0] == '[') {
        // This also refuses a lone "[", so the size - 2 below cannot wrap around.
        if (line.back() != ']')
            return Fail(r, "not a section header, comment or key = value");
        return ParseHeader(r, Trim(line.substr(1, line.size() - 2)), sec, profileUser);
    }
    // Splits at the first '=', so a value may contain more of them but a key cannot.
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return Fail(r, "not a section header, comment or key = value");
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (key.empty())
        return Fail(r, "empty key");
    // Quotes keep leading and trailing blanks.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
    return ParseEntry(r, *sec, *profileUser, key, value);
}

// Reads the whole file. False with errno set when it cannot be read.
bool Slurp(const char *path, std::string *text)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            // close may change errno, and the caller reports from it.
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        text->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

void Report(const char *file, unsigned line, const char *what)
{
    std::fprintf(stderr, "vines: %s:%u: %s\n", file, line, what);
}

void ReadClientFile()
{
    // The defaults go in before the file is opened, so they hold for a missing file and for keys
    // the file leaves out.
    Client = VnsClient{};
    Client.usable = true;
    Client.unitMs = 10;
    Client.searchWaitMs = 50;

    const char *file = std::getenv("VINES_CLIENT");
    if (file == nullptr)
        file = DEFAULT_CLIENT_FILE;
    std::string text;
    if (!Slurp(file, &text)) {
        // No file: nobody is logged in and nothing is known, and the reason
        // is told so that a machine without a client file can be told from
        // one where nobody is logged in. A file that is there but cannot be
        // read is a fault worth telling.
        if (errno == ENOENT) {
            // The client stays usable here: VnsGetNonce reports no login, while VnsGetRpcPort
            // simply finds no name.
            std::fprintf(stderr, "vines: no client file %s: %s\n", file, std::strerror(ENOENT));
        } else {
            std::string what = std::string("cannot read: ") + std::strerror(errno);
            Report(file, 0, what.c_str());
            Client = VnsClient{};
        }
        return;
    }

    Reader r{file, 0, nullptr};
    Section sec = SEC_NONE;
    std::string profileUser;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        ++r.line;
        if (!ParseLine(r, text.substr(at, end - at), &sec, &profileUser)) {
            Report(file, r.line, r.fault);
            Client = VnsClient{}; // unusable: every operation fails
            return;
        }
        // Steps over the newline. When the last line has none, at ends up one past the size and
        // the loop stops.
        at = end + 1;
    }
}

} // namespace

// Callers get a reference to the shared object, not a copy, and must test usable before relying on
// the rest. A failed reading is reported on stderr once, here, and later calls just see the
// unusable client.
const VnsClient &VnsClientFile()
{
    if (!ClientRead) {
        ClientRead = true;
        try {
            ReadClientFile();
        } catch (const std::bad_alloc &) {
            // Memory may run out between two lines, so the entries stored so far are dropped.
            Client = VnsClient{};
            std::fputs("vines: out of memory reading the client file\n", stderr);
        }
    }
    return Client;
}

// Changes the object behind references already handed out; the next VnsClientFile call reads the
// file again.
void VnsForgetClientFileForTests()
{
    Client = VnsClient{};
    ClientRead = false;
}
