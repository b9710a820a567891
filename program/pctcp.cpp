// PC/TCP 2.1x and 2.2x: PCTCP.INI is kept under its backup name and written
// anew, line by line, with the address and the router at 0.0.0.0 and no VINES
// server; known keys a section lacks are added at its end.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "program/common.h"
#include "program/replace.h"
#include "program/tavol.h"

// Rows of one section share its text, so a section is compared once.
static const char kGeneral[] = "pctcp general";
static const char kKernel[] = "pctcp kernel";
static const char kAddresses[] = "pctcp addresses";
static const char kLpr[] = "pctcp lpr";
static const char kFirstInterface[] = "pctcp ifcust 0";
static const char kIbanyan[] = "pctcp ibanyan";

NEWFTP inifile[LAST_LBL] = {
    {kGeneral, "host-name", nullptr, 0},
    {kGeneral, "domain", nullptr, 0},
    {kGeneral, "user", nullptr, 0},
    {kKernel, "interface", nullptr, 0},
    {kAddresses, "domain-name-server", nullptr, 0},
    {kAddresses, "domain-name-server", nullptr, 0},
    {kAddresses, "domain-name-server", nullptr, 0},
    {kLpr, "server", nullptr, 0},
    {kLpr, "printer", nullptr, 0},
    {kFirstInterface, "IP-address", nullptr, 0},
    {kFirstInterface, "subnet-mask", nullptr, 0},
    {kFirstInterface, "router", nullptr, 0},
    {kIbanyan, "bserver", nullptr, 0},
    {kGeneral, "office", nullptr, 0},
    {kGeneral, "office-phone", nullptr, 0},
};

namespace {

// A piece of a line: up to 254 characters, as the stack's own tools read it.
constexpr size_t kLineSize = 255;
// A key, a section name or a value comes from one piece, so buffers of a
// piece's size never have to cut one.
constexpr size_t kNameSize = kLineSize;
// The longest text that is one piece together with its line end.
constexpr size_t kWholeText = kLineSize - 2;

// The old file is read and the new one written in blocks of this size.
constexpr size_t kBlock = PCTCP_BLOCK_SIZE;
// Entries of one writev.
#ifdef IOV_MAX
constexpr int kParts = IOV_MAX;
#else
constexpr int kParts = 16;
#endif
// Unchanged bytes of the old file shorter than this are copied to the text
// buffer; longer runs are written from the read block where they stand.
constexpr size_t kShortRun = 256;

// The value texts of inifile; bound once per rewrite, they live to the end.
char ValueText[LAST_LBL][kNameSize];
// "pctcp " and the interface value: the section the interface rows move to.
char InterfaceSection[sizeof "pctcp " + kNameSize];

enum SourceKind {
    SRC_TEXT,            // a text field of the record
    SRC_EMPTY,           // an empty text
    SRC_ADDRESS,         // an address in dotted decimal, 0.0.0.0 included
    SRC_ADDRESS_IF_SET,  // an address; when it is 0 no line is added
};

struct RowSource {
    SourceKind kind;
    const char *text;
    size_t textsize;
    const int32_t *address;
};

const RowSource kRowSources[LAST_LBL] = {
    {SRC_TEXT, OurIPConfig.HostName, sizeof OurIPConfig.HostName, nullptr},
    {SRC_TEXT, OurIPConfig.DefDomain, sizeof OurIPConfig.DefDomain, nullptr},
    {SRC_TEXT, OurIPConfig.UserName, sizeof OurIPConfig.UserName, nullptr},
    {SRC_EMPTY, nullptr, 0, nullptr}, // the interface value, read from the file
    {SRC_ADDRESS_IF_SET, nullptr, 0, &OurIPConfig.DNSServer1},
    {SRC_ADDRESS_IF_SET, nullptr, 0, &OurIPConfig.DNSServer2},
    {SRC_ADDRESS_IF_SET, nullptr, 0, &OurIPConfig.DNSServer3},
    {SRC_ADDRESS_IF_SET, nullptr, 0, &OurIPConfig.LPRServer},
    {SRC_EMPTY, nullptr, 0, nullptr}, // the record has no printer
    {SRC_ADDRESS, nullptr, 0, &OurIPConfig.IP},
    {SRC_ADDRESS, nullptr, 0, &OurIPConfig.SubnetMask},
    {SRC_ADDRESS, nullptr, 0, &OurIPConfig.DefGate},
    {SRC_TEXT, OurIPConfig.VinesServer, sizeof OurIPConfig.VinesServer, nullptr},
    {SRC_TEXT, OurIPConfig.Office, sizeof OurIPConfig.Office, nullptr},
    {SRC_TEXT, OurIPConfig.TelNumber, sizeof OurIPConfig.TelNumber, nullptr},
};

// Exit codes beyond those of the file steps: the variable names no file
// that can be kept safely, the new file could not be written out, the
// backup could not be read through.
constexpr int16_t kBadNameCode = 15;
constexpr int16_t kWriteCode = 13;
constexpr int16_t kReadCode = 14;
const char *const kBadName = "The PCTCP variable does not name a usable PCTCP.INI file.";
const char *const kRename = "Cannot rename the PCTCP.INI file.";
const char *const kWriteFailed = "Could not write the new PCTCP.INI file.";
const char *const kReadFailed = "Could not read the PCTCP.BAK file.";

// The report and exit code of each step of the replacement that can fail;
// the messages name the stack's files whatever PCTCP names.
struct StepReport {
    const char *msg;
    int16_t code;
};
const StepReport kStepReports[] = {
    {nullptr, 0},                                      // REPLACE_DONE
    {kRename, 10},                                     // REPLACE_FILE
    {"Cannot remove the PCTCP.BAK file.", 9},          // REPLACE_BACKUP_NAME
    {kRename, 10},                                     // REPLACE_RENAME
    {kWriteFailed, kWriteCode},                        // REPLACE_KEPT_FLUSH
    {"Could not open the PCPTP.INI file.", 7},         // REPLACE_OPEN_OLD
    {"Could not open PCTCP.INI for output.", 6},       // REPLACE_CREATE
    {kWriteFailed, kWriteCode},                        // REPLACE_WRITE
    {kWriteFailed, kWriteCode},                        // REPLACE_FINAL_FLUSH
};
static_assert(sizeof kStepReports / sizeof kStepReports[0] == REPLACE_FINAL_FLUSH + 1, "a report for each step");

// The backup, read a block at a time. Pieces are read from it as MS-DOS
// reads a text file: CR LF comes in as LF and counts as one character, a
// lone CR stays.
struct TextIn {
    int fd;
    size_t pos, len;
    size_t nul;  // the first NUL from some place at or before pos, or len;
                 // searched for again once pos is past it
    bool failed; // a read error, not the end of the file
    int error;   // its error number
    unsigned char *buf; // kBlock bytes
};

// The new file: a list of parts for one writev, in their order. A part is
// text of the new file's own in buf, or a run of old lines that come out
// unchanged, written from the read block where they stand. The run being
// scanned (run to runEnd) joins the list when anything else is written.
struct TextOut {
    int fd;
    size_t len; // bytes of buf in use
    int count;  // entries of parts in use
    const char *run, *runEnd;
    iovec *parts; // kParts entries
    char *buf;    // kBlock bytes
};

// The blocks are apart from the records, so that they start as zeros and
// take no room in the program file.
unsigned char ReadBlock[kBlock];
char TextBlock[kBlock];
iovec TextParts[kParts];
TextIn Backup = {-1, 0, 0, 0, false, 0, ReadBlock};
TextOut NewText = {-1, 0, 0, nullptr, nullptr, TextParts, TextBlock};
// The configuration kept under the backup name and the new file made beside
// it; the replacement owns both descriptors.
Replacement Files;

// Every line is compared with the table, so this stays inline here.
inline bool SameName(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y) {
            x = x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x | 0x20) : x;
            y = y >= 'A' && y <= 'Z' ? static_cast<unsigned char>(y | 0x20) : y;
            if (x != y)
                return false;
        }
        if (x == '\0')
            return true;
    }
}

// Once the backup holds the previous configuration, a half-written new file
// must not stand where the stack looks for its configuration. Only the file
// this run created is removed.
[[noreturn]] void StopRewrite(const char *msg, int err, int16_t code)
{
    Backup.fd = -1; // the replacement's own, closed by it
    NewText.fd = -1;
    NewText.len = 0;
    NewText.count = 0;
    NewText.run = NewText.runEnd = nullptr;
    ReplaceAbort(&Files, msg, err, code);
}

void WriteAll(int fd, const char *s, size_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, s, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            StopRewrite(kWriteFailed, done < 0 ? errno : EIO, kWriteCode);
        s += done;
        n -= static_cast<size_t>(done);
    }
}

void FlushText();

// Joins a part to the list; the caller has made room for one more entry.
void AddPart(const char *p, size_t n)
{
    iovec *last = NewText.count > 0 ? &NewText.parts[NewText.count - 1] : nullptr;
    if (last != nullptr && static_cast<const char *>(last->iov_base) + last->iov_len == p) {
        last->iov_len += n;
        return;
    }
    NewText.parts[NewText.count++] = {const_cast<char *>(p), n};
}

// Copies text into the buffer as the next part.
void CopyPart(const char *s, size_t n)
{
    if (n == 0)
        return;
    if (n > kBlock - NewText.len || NewText.count == kParts)
        FlushText();
    if (n > kBlock) {
        WriteAll(NewText.fd, s, n);
        return;
    }
    char *to = NewText.buf + NewText.len;
    std::memcpy(to, s, n);
    NewText.len += n;
    AddPart(to, n);
}

// The scanned run joins the list, so that what follows comes after it.
void EndRun()
{
    const char *from = NewText.run;
    size_t n = static_cast<size_t>(NewText.runEnd - from);
    NewText.run = NewText.runEnd;
    if (n == 0)
        return;
    if (n < kShortRun) {
        CopyPart(from, n);
        return;
    }
    if (NewText.count == kParts)
        FlushText();
    AddPart(from, n);
}

void FlushText()
{
    EndRun();
    iovec *part = NewText.parts;
    int left = NewText.count;
    while (left > 0) {
        ssize_t done = writev(NewText.fd, part, left);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            StopRewrite(kWriteFailed, done < 0 ? errno : EIO, kWriteCode);
        size_t n = static_cast<size_t>(done);
        for (; left > 0 && n >= part->iov_len; part++, left--)
            n -= part->iov_len;
        if (left > 0) {
            part->iov_base = static_cast<char *>(part->iov_base) + n;
            part->iov_len -= n;
        }
    }
    NewText.count = 0;
    NewText.len = 0;
}

// Text for the new file goes after the scanned run, so that it keeps its
// order with the copied lines; any other file is written to directly.
void PutBytes(int out, const char *s, size_t n)
{
    if (out != NewText.fd) {
        WriteAll(out, s, n);
        return;
    }
    EndRun();
    CopyPart(s, n);
}

void PutText(int out, const char *s)
{
    PutBytes(out, s, std::strlen(s));
}

// A line's text is copied as this many bytes, or four times as many, where
// both buffers hold them: copies of a fixed size take fewer steps than one
// of any size.
constexpr size_t kShortLine = 64;
static_assert(4 * kShortLine > kWholeText + 1, "four short copies take a piece");

// Copies the n bytes of a line's text at s, which has readable bytes, to
// the text buffer at to.
void CopyLine(char *to, const char *s, size_t n, size_t readable)
{
    if (n <= 4 * kShortLine && readable >= 4 * kShortLine &&
        static_cast<size_t>(NewText.buf + kBlock - to) >= 4 * kShortLine) {
        if (n <= kShortLine)
            std::memcpy(to, s, kShortLine);
        else
            std::memcpy(to, s, 4 * kShortLine);
        return;
    }
    std::memcpy(to, s, n);
}

// Writes the text of a line of the old file, at s with readable bytes from
// there, with the CR LF of a DOS text file.
void PutLineText(const char *s, size_t n, size_t readable)
{
    EndRun();
    if (n + 2 > kBlock - NewText.len || NewText.count == kParts)
        FlushText();
    char *to = NewText.buf + NewText.len;
    CopyLine(to, s, n, readable);
    to[n] = '\r';
    to[n + 1] = '\n';
    NewText.len += n + 2;
    AddPart(to, n + 2);
}

// The rest of a key line written anew, in a buffer of a fixed size.
constexpr size_t kRestSize = 16;

// A key line written anew: its key as the file spells it (in a buffer of a
// piece's size) and the rest, in one part. Most often the run before it is
// short, the key too, and both blocks have room: then the run and the line
// go in one part, in copies of fixed sizes.
void PutKeyLine(const char *key, size_t keylen, const char (&rest)[kRestSize], size_t restlen)
{
    static_assert(kShortLine <= kNameSize, "a short key is copied from its buffer whole");
    const char *from = NewText.run;
    const size_t run = static_cast<size_t>(NewText.runEnd - from);
    if (keylen <= kShortLine && kBlock - NewText.len >= 2 * kShortRun && NewText.count < kParts &&
        (run == 0 || (run < kShortRun && static_cast<size_t>(reinterpret_cast<const char *>(Backup.buf) +
                                                             Backup.len - from) >= kShortRun))) {
        char *to = NewText.buf + NewText.len;
        if (run > 0)
            std::memcpy(to, from, kShortRun);
        std::memcpy(to + run, key, kShortLine);
        std::memcpy(to + run + keylen, rest, kRestSize);
        const size_t n = run + keylen + restlen;
        NewText.run = NewText.runEnd;
        NewText.len += n;
        AddPart(to, n);
        return;
    }
    EndRun();
    const size_t n = keylen + restlen;
    if (n > kBlock - NewText.len || NewText.count == kParts)
        FlushText();
    char *to = NewText.buf + NewText.len;
    std::memcpy(to, key, keylen);
    std::memcpy(to + keylen, rest, restlen);
    NewText.len += n;
    AddPart(to, n);
}

void PutLine(const char *line)
{
    const size_t n = std::strlen(line);
    PutLineText(line, n, n);
}

size_t FindNul(const TextIn *in, size_t from)
{
    const void *nul = std::memchr(in->buf + from, '\0', in->len - from);
    return nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - in->buf) : in->len;
}

// The next block. What the new file takes from the block before it is
// written first.
bool Fill(TextIn *in)
{
    FlushText();
    NewText.run = NewText.runEnd = nullptr;
    in->pos = 0;
    ssize_t got;
    do
        got = read(in->fd, in->buf, kBlock);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        in->failed = true;
        in->error = errno;
        got = 0;
    }
    in->len = static_cast<size_t>(got);
    in->nul = FindNul(in, 0);
    return in->len > 0;
}

// Reads the next piece of at most size - 1 characters; it ends after its LF.
// Returns the number of characters, 0 at the end of the file or on an error.
size_t ReadPiece(TextIn *in, char *line, size_t size)
{
    size_t n = 0;
    while (n + 1 < size && !in->failed) {
        if (in->pos == in->len && !Fill(in))
            break;
        size_t span = in->len - in->pos;
        if (span > size - 1 - n)
            span = size - 1 - n;
        const unsigned char *src = in->buf + in->pos;
        const void *lf = std::memchr(src, '\n', span);
        size_t k = lf != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - src) : span;
        const void *cr = std::memchr(src, '\r', k);
        if (cr != nullptr)
            k = static_cast<size_t>(static_cast<const unsigned char *>(cr) - src);
        std::memcpy(line + n, src, k);
        n += k;
        in->pos += k;
        if (k == span)
            continue;
        in->pos++;
        if (src[k] == '\n') {
            line[n++] = '\n';
            break;
        }
        if (in->pos == in->len && !Fill(in)) {
            line[n++] = '\r';
            break;
        }
        if (in->buf[in->pos] == '\n') {
            in->pos++;
            line[n++] = '\n';
            break;
        }
        line[n++] = '\r';
    }
    line[n] = '\0';
    return in->failed ? 0 : n;
}

// The length of each row's section, and the rows whose section or key has
// each length, so that a name is compared only with the rows of its length.
// The interface rows' section length changes when they move. A key comes
// from a piece; a section name may be "pctcp " and a piece.
size_t SectionSize[LAST_LBL];
constexpr uint32_t kInterfaceRows = 1u << IP_LBL | 1u << SUBNET_LBL | 1u << ROUTER_LBL;
uint32_t SectionsOfSize[sizeof InterfaceSection];
uint32_t KeysOfSize[kLineSize];
// The rows whose key starts with each character, either case of a letter.
uint32_t KeysStarting[256];
// The rows whose line, when it is read, changes more than its own flag:
// the interface key moves the address rows, and these lines are written
// anew.
constexpr uint32_t kChanging = 1u << IFACE_LBL | 1u << IP_LBL | 1u << ROUTER_LBL | 1u << BSERVER_LBL;

// Rows whose section is secname (len characters), one bit per row.
// Neighbouring rows of one section share its text and one comparison.
uint32_t RowsOf(const char *secname, size_t len)
{
    if (len >= sizeof SectionsOfSize / sizeof SectionsOfSize[0])
        return 0;
    uint32_t rows = 0;
    const char *last = nullptr;
    bool match = false;
    for (uint32_t left = SectionsOfSize[len]; left != 0; left &= left - 1) {
        const int row = std::countr_zero(left);
        if (inifile[row].Section != last) {
            last = inifile[row].Section;
            match = SameName(last, secname);
        }
        if (match)
            rows |= 1u << row;
    }
    return rows;
}

// Whether a and b hold the same n bytes; a text of 8 to 16 bytes, as most
// keys and headers are, as two overlapping words.
bool SameBytes(const char *a, const char *b, size_t n)
{
    if (n < 8 || n > 16)
        return std::memcmp(a, b, n) == 0;
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The first of these rows whose key is tokname: only the rows in the set are
// looked at, in the table's order.
int FindRow(uint32_t rows, const char *tokname, size_t toklen)
{
    if (toklen >= kLineSize)
        return -1;
    for (rows &= KeysOfSize[toklen]; rows != 0; rows &= rows - 1) {
        int row = std::countr_zero(rows);
        if (SameBytes(inifile[row].Heading, tokname, toklen) || SameName(inifile[row].Heading, tokname))
            return row;
    }
    return -1;
}

// The rows found written so far in this rewrite: a flag, once set, is never
// cleared, so a row found written need not be looked at again.
uint32_t FoundWritten;

// Whether one of these rows is not written yet: a section whose rows are
// all written has nothing to complete.
bool Unwritten(uint32_t rows)
{
    for (uint32_t left = rows & ~FoundWritten; left != 0; left &= left - 1) {
        const int row = std::countr_zero(left);
        if (inifile[row].Flag == 0)
            return true;
        FoundWritten |= 1u << row;
    }
    return false;
}

// Headers come again and again: the names and rows of the headers seen
// last, by the text from their "[" to the end of the line, so that one seen
// before is not scanned again. Only the interface rows of a name change,
// when they move to another name: each move is counted, and a header seen
// before the last one has them looked up again. Two texts share each set;
// a new one takes the place of the one used less lately. The hashes of the
// texts are kept apart from them, so that a lookup reads a few lines of
// memory: the hashes, and for a hash that matches the entry's numbers,
// text and name, which lie together.
struct SeenHeader {
    size_t len;     // of the text
    size_t namelen;
    uint32_t rows;
    unsigned moves; // of the interface rows, when rows was found
    char data[kLineSize + kNameSize]; // the text, then the name and its NUL
};
unsigned InterfaceMoves;
constexpr size_t kSets = 64;
struct SeenSet {
    uint64_t hash[2]; // of each way's text, odd; 0: unused
    int recent;       // the way used last
};
SeenSet Seen[kSets];
SeenHeader SeenText[kSets][2];

void ForgetHeaders()
{
    for (SeenSet &set : Seen)
        set.hash[0] = set.hash[1] = 0;
}

// The hash of a header's text, from its first and its last eight bytes (a
// shorter one byte by byte) mixed by multiplying, so that texts that differ
// in a letter or a digit anywhere in them seldom share one; it is odd.
uint64_t HashOf(const char *text, size_t len)
{
    uint64_t h = len;
    if (len >= 8) {
        uint64_t first, last;
        std::memcpy(&first, text, sizeof first);
        std::memcpy(&last, text + len - sizeof last, sizeof last);
        h = (h ^ first) * 0x9E3779B97F4A7C15u;
        h = (h ^ last) * 0xC2B2AE3D27D4EB4Fu;
    } else {
        for (size_t i = 0; i < len; i++)
            h = (h ^ static_cast<unsigned char>(text[i])) * 0x9E3779B97F4A7C15u;
    }
    return h | 1;
}

// The file names, from the variable PCTCP. No value is ever cut: a cut name
// would be another file. A value whose backup name could be the file itself,
// or would not lie beside it, is refused.
void ChooseFileNames()
{
    const char *env = std::getenv("PCTCP");
    if (env == nullptr || env[0] == '\0') {
        CopyText(filename, "PCTCP.INI");
        CopyText(filenamebak, "PCTCP.BAK");
        return;
    }
    size_t len = std::strlen(env);
    if (len >= FILENAME_SIZE)
        AdiosR(kBadName, ENAMETOOLONG, kBadNameCode);
    const char *base = std::strrchr(env, '/');
    base = base != nullptr ? base + 1 : env;
    if (std::strlen(base) < 3 || SameName(env + len - 3, "bak"))
        AdiosR(kBadName, EINVAL, kBadNameCode);
    CopyText(filename, env);
    CopyText(filenamebak, env);
    std::memcpy(filenamebak + len - 3, "bak", 3);
    if (DebugMode)
        std::printf("\nUpdating file %s", filename);
}

// A key line of n characters, followed by white space or a NUL, ptr on
// its key: a known row is marked written, and some rows' lines are written
// anew. Returns whether the line goes out as it stands.
bool KeyLine(const char *line, size_t n, int16_t ptr, const char *secname, uint32_t *rows)
{
    // A key can match only rows whose key starts with its first character;
    // when none of those can still change anything, whatever row it
    // matches, the line goes out as it stands and nothing else changes, so
    // it need not be read. A section without known keys has none.
    const uint32_t mayChange = kChanging | ~FoundWritten;
    if ((*rows & KeysStarting[static_cast<unsigned char>(line[ptr])] & mayChange) == 0)
        return true;
    char tokname[kNameSize];
    int16_t key = ptr;
    GetToken(line, &ptr, tokname, sizeof tokname);
    const size_t toklen = static_cast<size_t>(ptr - key); // never cut: the buffer holds a piece
    int row = FindRow(*rows, tokname, toklen);
    if (row < 0)
        return true;
    if (row == IFACE_LBL) {
        // The line holds no NUL and at most a piece: it is copied whole, and
        // its value runs to the end of the copy.
        char piece[kLineSize];
        const size_t whole = std::min(n, sizeof piece - 1);
        std::memcpy(piece, line, whole);
        piece[whole] = '\0';
        char *value = inifile[IFACE_LBL].Value;
        GetValue(piece, &ptr, value, kNameSize);
        // "pctcp " and the value, which the buffer holds whole
        const size_t len = 6 + static_cast<size_t>(trim(value));
        static_assert(6 + kNameSize <= sizeof InterfaceSection, "the section name holds any value");
        char moved[sizeof InterfaceSection];
        std::memcpy(moved, "pctcp ", 6);
        std::memcpy(moved + 6, value, len - 6 + 1);
        // Another name may give names other rows, this section's too; the
        // same name in another case gives every name the rows it had.
        const bool other = !SameName(moved, inifile[IP_LBL].Section);
        if (other)
            InterfaceMoves++;
        if (std::strcmp(moved, InterfaceSection) != 0)
            std::memcpy(InterfaceSection, moved, len + 1);
        SectionsOfSize[SectionSize[IP_LBL]] &= ~kInterfaceRows;
        SectionsOfSize[len] |= kInterfaceRows;
        for (int moving : {IP_LBL, SUBNET_LBL, ROUTER_LBL}) {
            inifile[moving].Section = InterfaceSection;
            SectionSize[moving] = len;
        }
        if (other)
            *rows = RowsOf(secname, std::strlen(secname));
    }
    inifile[row].Flag = 1;
    static const char kNoAddress[kRestSize] = " = 0.0.0.0\r\n", kNoServer[kRestSize] = " = \r\n";
    if (row == IP_LBL || row == ROUTER_LBL) {
        PutKeyLine(tokname, toklen, kNoAddress, std::strlen(kNoAddress));
        return false;
    }
    if (row == BSERVER_LBL) {
        PutKeyLine(tokname, toklen, kNoServer, std::strlen(kNoServer));
        return false;
    }
    return true;
}

// A header, ptr on its "[": it ends the section before it, whose missing
// keys go out first (a section without known rows, or whose rows are all
// written, has none), and starts its own. It goes out as it stands. Returns
// the length of the new name.
size_t Header(const char *line, int16_t ptr, char *secname, uint32_t *rows)
{
    if (secname[0] != '\0' && Unwritten(*rows))
        CheckCompletionofSection(NewText.fd, secname);
    GetSecName(line, &ptr, secname, kNameSize);
    if (DebugMode)
        std::printf("Reading section: %s\n", secname);
    const size_t namelen = std::strlen(secname);
    *rows = RowsOf(secname, namelen);
    return namelen;
}

// The same for a header in the read block: text, len characters from its
// "[" on, without a NUL. A header seen before takes its name and rows from
// then; any other is copied to inbuf and scanned.
void HeaderInBlock(const char *text, size_t len, char *inbuf, char *secname, uint32_t *rows)
{
    const uint64_t hash = HashOf(text, len);
    const size_t at = (hash >> 40) % kSets;
    SeenSet &set = Seen[at];
    int way = 0;
    while (way < 2 && (set.hash[way] != hash || SeenText[at][way].len != len ||
                       !SameBytes(SeenText[at][way].data, text, len)))
        way++;
    if (way == 2) {
        set.recent ^= 1;
        SeenHeader &seen = SeenText[at][set.recent];
        std::memcpy(inbuf, text, len);
        inbuf[len] = '\0';
        const size_t namelen = Header(inbuf, 0, secname, rows);
        set.hash[set.recent] = hash;
        std::memcpy(seen.data, text, len);
        seen.len = len;
        std::memcpy(seen.data + len, secname, namelen + 1); // a name is shorter than its text
        seen.namelen = namelen;
        seen.rows = *rows;
        seen.moves = InterfaceMoves;
        return;
    }
    set.recent = way;
    SeenHeader &seen = SeenText[at][way];
    const char *name = seen.data + len;
    if (seen.moves != InterfaceMoves) {
        const bool moved = SectionSize[IP_LBL] == seen.namelen && SameName(inifile[IP_LBL].Section, name);
        seen.rows = (seen.rows & ~kInterfaceRows) | (moved ? kInterfaceRows : 0);
        seen.moves = InterfaceMoves;
    }
    if (secname[0] != '\0' && Unwritten(*rows))
        CheckCompletionofSection(NewText.fd, secname);
    std::memcpy(secname, name, seen.namelen + 1);
    if (DebugMode)
        std::printf("Reading section: %s\n", secname);
    *rows = seen.rows;
}

// One piece as the scanners read it, ptr on its first character after the
// indentation. Returns whether the piece goes out as it stands; if not,
// what takes its place has been written.
bool TakePiece(const char *inbuf, int16_t ptr, char *secname, uint32_t *rows)
{
    char c = inbuf[ptr];
    if (c == '\0' || c == ';')
        return true;
    if (c != '[')
        return KeyLine(inbuf, std::strlen(inbuf), ptr, secname, rows);
    Header(inbuf, ptr, secname, rows);
    return true;
}

// Whether a key line of a section with these rows can no longer change
// anything: all its rows are written, and none is one whose line moves the
// address rows or is written anew.
bool Settled(uint32_t rows)
{
    return (rows & kChanging) == 0 && !Unwritten(rows);
}

// A stretch of a block is checked a chunk at a time. When each chunk holds
// an LF, no two LFs are more than 2 * kChunk - 1 bytes apart, and every
// line that ends in CR LF is one piece.
constexpr size_t kChunk = 128;
static_assert(2 * kChunk - 1 <= kWholeText + 2, "a line between two chunks must be one piece");

// 0xFF for each byte of a chunk that is before the stretch's end: a
// stretch shorter than a chunk is checked as a whole chunk (or half of
// one), its bytes past the end passed over.
constexpr struct Valid {
    unsigned char at[2 * kChunk];
    constexpr Valid() : at()
    {
        for (size_t i = 0; i < kChunk; i++)
            at[i] = 0xFF;
    }
} kValid;

// Where the whole lines in b from pos up to stop end: after the last LF
// before stop, or pos. Only a line's length is looked back over: a line
// longer than a piece does not end a stretch.
size_t LinesBefore(const char *b, size_t pos, size_t stop)
{
    size_t low = stop - pos > 2 * kChunk ? stop - 2 * kChunk : pos;
    for (size_t at = stop; at > low; at--)
        if (b[at - 1] == '\n')
            return at;
    return pos;
}

// Checks the kBytes at c (a chunk, or half of one), with the two bytes
// before them: whether an LF in them (where valid, when given, is 0xFF)
// lacks a CR before it or has CR CR before it, and whether they hold an LF.
// Masks of 0xFF or 0 in lanes of bytes, a fixed number of bytes, so that the
// compiler takes a lane's worth in one step; the lanes are folded into one
// word at the end.
template <bool kMasked, size_t kBytes = kChunk>
bool ChunkPasses(const unsigned char *c, const unsigned char *valid, bool *lf)
{
    constexpr size_t kLanes = 16;
    static_assert(kBytes % kLanes == 0 && kBytes <= kChunk, "whole lanes within a chunk");
    unsigned char bad[kLanes] = {}, eols[kLanes] = {};
    for (size_t k = 0; k < kBytes; k += kLanes)
        for (size_t j = 0; j < kLanes; j++) {
            const unsigned char *at = c + k + j;
            unsigned char eol = at[0] == '\n' ? 0xFF : 0, cr1 = at[-1] == '\r' ? 0xFF : 0;
            unsigned char cr2 = at[-2] == '\r' ? 0xFF : 0;
            unsigned char wrong = static_cast<unsigned char>(eol & ~(cr1 & ~cr2));
            bad[j] |= kMasked ? static_cast<unsigned char>(wrong & valid[k + j]) : wrong;
            eols[j] |= eol;
        }
    uint64_t wrong[2], ends[2];
    std::memcpy(wrong, bad, sizeof wrong);
    std::memcpy(ends, eols, sizeof ends);
    *lf = (ends[0] | ends[1]) != 0;
    return (wrong[0] | wrong[1]) == 0;
}

// Of the whole lines from pos to end (end just after an LF) in the read
// block of len bytes, the first ones that are one piece and end in CR LF
// without another CR before it: where they end. pos is at least 2 and just
// after an LF, so that each LF's two bytes before it can be looked at as
// they are. Every LF is checked, a whole chunk at a time, without finding
// one line after another. What is left after the whole chunks of a longer
// stretch is checked as the chunk that ends at its end, going back over
// bytes already checked; it needs no LF of its own, since its lines end
// within kChunk - 1 bytes after the last whole chunk. A chunk that does not
// pass, or that the block does not hold whole, ends the stretch at the last
// line before it.
size_t PlainLines(const char *b, size_t pos, size_t end, size_t len)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(b);
    bool lf = false;
    if (end - pos <= kChunk / 2 && len - pos >= kChunk / 2)
        return ChunkPasses<true, kChunk / 2>(u + pos, kValid.at + kChunk - (end - pos), &lf) ? end : pos;
    if (end - pos <= kChunk) {
        if (len - pos < kChunk)
            return pos;
        return ChunkPasses<true>(u + pos, kValid.at + kChunk - (end - pos), &lf) ? end : pos;
    }
    size_t chunk = pos;
    for (; end - chunk >= kChunk; chunk += kChunk)
        if (!ChunkPasses<false>(u + chunk, nullptr, &lf) || !lf)
            return LinesBefore(b, pos, chunk);
    if (chunk == end)
        return end;
    return ChunkPasses<false>(u + end - kChunk, nullptr, &lf) ? end : LinesBefore(b, pos, end - kChunk);
}

// The LFs of the kWindow bytes at p, bit k for p[k]: the bytes are
// compared in one step, and each eight of the results folded into a byte
// of the answer by a multiplication (bit i of its top byte is the result
// of byte i). This needs words that hold their bytes lowest first.
constexpr size_t kWindow = 64;
uint64_t LfBits(const char *p)
{
    unsigned char is[kWindow];
    for (size_t k = 0; k < kWindow; k++)
        is[k] = p[k] == '\n';
    uint64_t bits = 0;
    for (size_t i = 0; i < kWindow / 8; i++) {
        uint64_t eight;
        std::memcpy(&eight, is + 8 * i, sizeof eight);
        bits |= (eight * 0x0102040810204080u >> 56) << (8 * i);
    }
    return bits;
}

// Writes the text of the line from pos to the LF at lf with CR LF at to;
// returns where the next one goes.
char *PutLfLine(char *to, const char *b, size_t pos, size_t lf, size_t len)
{
    const size_t n = lf - pos;
    CopyLine(to, b + pos, n, len - pos);
    to[n] = '\r';
    to[n + 1] = '\n';
    return to + n + 2;
}

// The first whole lines from pos to end (end just after an LF) in the read
// block of len bytes that end in LF alone and are one piece: their texts
// go out with CR LF, as one part. Returns where they end. end - pos is at
// most half the text buffer. The LFs are found a window at a time where
// the block holds one whole, else with memchr.
size_t PutLfLines(const char *b, size_t pos, size_t end, size_t len)
{
    EndRun();
    if (2 * (end - pos) > kBlock - NewText.len || NewText.count == kParts)
        FlushText();
    char *to = NewText.buf + NewText.len;
    char *const start = to;
    bool plain = true;
    if constexpr (std::endian::native == std::endian::little) {
        for (size_t window = pos; plain && pos < end && len - window >= kWindow; window += kWindow) {
            uint64_t lfs = LfBits(b + window);
            if (end - window < kWindow)
                lfs &= (uint64_t{1} << (end - window)) - 1;
            for (; lfs != 0; lfs &= lfs - 1) {
                const size_t lf = window + static_cast<size_t>(std::countr_zero(lfs));
                if (lf - pos > kWholeText || (lf > pos && b[lf - 1] == '\r')) {
                    plain = false;
                    break;
                }
                to = PutLfLine(to, b, pos, lf, len);
                pos = lf + 1;
            }
        }
    }
    while (plain && pos < end) {
        const size_t lf = static_cast<size_t>(static_cast<const char *>(std::memchr(b + pos, '\n', end - pos)) - b);
        if (lf - pos > kWholeText || (lf > pos && b[lf - 1] == '\r'))
            break;
        to = PutLfLine(to, b, pos, lf, len);
        pos = lf + 1;
    }
    if (to > start) {
        NewText.len += static_cast<size_t>(to - start);
        AddPart(start, static_cast<size_t>(to - start));
    }
    return pos;
}

// Takes the lines of the read block from pos on that are one piece each
// with their line end (at most 253 characters, no NUL, no CR before the line
// end), up to the first that is not. Only headers and the key lines of
// sections with known rows are taken apart (a key ends at the white space
// of the line end, so it is read in the block; a header is copied to inbuf
// first, since its name could run on). Lines that come out as they stand
// and end in CR LF stay where they are, in the run; with LF alone the text
// is written with CR LF.
void ScanBlock(TextIn *in, char *inbuf, char *secname, uint32_t *rows)
{
    const char *b = reinterpret_cast<const char *>(in->buf);
    size_t pos = in->pos;
    const size_t len = in->len;
    if (in->nul < pos)
        in->nul = FindNul(in, pos);
    const size_t nul = in->nul;
    EndRun();
    NewText.run = NewText.runEnd = b + pos;
    size_t bracket = 0; // the next "[" at or after pos, or len; found again once passed
    size_t retry = pos; // where the lines are checked in stretches again
    bool searched = false;
    bool settled = Settled(*rows); // until the next header
    bool lfAlone = false; // the last stretch's lines ended in LF alone
    while (pos < len) {
        // In a section without known rows, or whose key lines can no longer
        // change anything, every line before the next "[" that is one piece
        // comes out as it stands, or with CR LF for its LF: such stretches
        // go in one check, or one copy.
        if (settled && pos >= retry && pos >= 2) {
            if (!searched || bracket < pos) {
                const void *at = std::memchr(b + pos, '[', len - pos);
                bracket = at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - b) : len;
                searched = true;
            }
            size_t stop = std::min({bracket, nul, pos + kBlock / 2});
            size_t end = LinesBefore(b, pos, stop);
            if (end > pos) {
                // Lines of one kind come in long runs: the kind of the last
                // stretch is tried first.
                size_t plain = pos;
                for (int kinds = 0; kinds < 2 && plain == pos; kinds++) {
                    if (lfAlone) {
                        NewText.runEnd = b + pos;
                        plain = PutLfLines(b, pos, end, len);
                        NewText.run = NewText.runEnd = b + plain;
                    } else {
                        plain = PlainLines(b, pos, end, len);
                    }
                    if (plain == pos)
                        lfAlone = !lfAlone;
                }
                if (plain > pos) {
                    pos = plain;
                    continue;
                }
                retry = pos + 32 * kChunk; // lines of another kind: one at a time for a while
            }
        }
        const char *lf = static_cast<const char *>(std::memchr(b + pos, '\n', len - pos));
        if (lf == nullptr)
            break;
        size_t end = static_cast<size_t>(lf - b);
        size_t text = end > pos && b[end - 1] == '\r' ? end - 1 : end;
        if (text - pos > kWholeText || nul < text || (text > pos && b[text - 1] == '\r'))
            break;
        size_t first = pos;
        while (b[first] == ' ' || b[first] == '\t') // the line end stops it
            first++;
        char c = b[first];
        bool same = true;
        if (c == '[') {
            NewText.runEnd = b + pos;
            HeaderInBlock(b + first, text - first, inbuf, secname, rows);
            settled = Settled(*rows);
            retry = 0; // a new section: its lines may be plain again
        } else if (!settled && first < text && c != ';') {
            NewText.runEnd = b + pos;
            same = KeyLine(b + pos, text - pos, static_cast<int16_t>(first - pos), secname, rows);
        }
        if (!same || text == end) {
            NewText.runEnd = b + pos;
            if (same)
                PutLineText(b + pos, text - pos, len - pos);
            NewText.run = NewText.runEnd = b + end + 1;
        }
        pos = end + 1;
    }
    NewText.runEnd = b + pos;
    in->pos = pos;
}

// The rest of a line that ScanBlock left, piece by piece as MS-DOS reads
// it, up to its LF, so that the block is not searched for the line's end
// again after each piece. False at the end of the file or on a read error.
bool PieceByPiece(char *inbuf, char *secname, uint32_t *rows)
{
    EndRun();
    for (;;) {
        size_t n = ReadPiece(&Backup, inbuf, kLineSize);
        if (n == 0)
            return false;
        bool ended = inbuf[n - 1] == '\n';
        StripTrailingCRLF(inbuf);
        int16_t ptr = 0;
        SkipBlanks(inbuf, &ptr);
        if (TakePiece(inbuf, ptr, secname, rows))
            PutLine(inbuf);
        if (ended)
            return true;
    }
}

// The new file from the backup: whole blocks scanned line by line, and
// every other line read piece by piece.
void Rewrite(char *secname)
{
    char inbuf[kLineSize + 2]; // a piece, then the CR LF it is written with
    uint32_t rows = 0;
    for (;;) {
        if (Backup.pos == Backup.len && !Fill(&Backup))
            break;
        ScanBlock(&Backup, inbuf, secname, &rows);
        if (Backup.pos < Backup.len && !PieceByPiece(inbuf, secname, &rows))
            break;
    }
    EndRun();
}

} // namespace

void MapConfigIntoFields()
{
    for (int row = 0; row < LAST_LBL; row++) {
        const RowSource &src = kRowSources[row];
        char *value = ValueText[row];
        std::memset(value, 0, kNameSize);
        inifile[row].Value = value;
        inifile[row].Flag = 0;
        switch (src.kind) {
        case SRC_TEXT:
            CopyText(value, kNameSize, src.text, src.textsize);
            break;
        case SRC_EMPTY:
            break;
        case SRC_ADDRESS:
            ConvertIPToText(*src.address, value);
            break;
        case SRC_ADDRESS_IF_SET:
            if (*src.address != 0)
                ConvertIPToText(*src.address, value);
            else
                inifile[row].Flag = 1;
            break;
        }
    }
}

void CheckCompletionofSection(int Out, const char *secname)
{
    for (NEWFTP &row : inifile) {
        if (row.Flag != 0 || !SameName(row.Section, secname))
            continue;
        PutText(Out, row.Heading);
        PutText(Out, " = ");
        PutText(Out, row.Value);
        PutText(Out, "\r\n");
        row.Flag = 1;
    }
}

int16_t ftpnewstack(int16_t)
{
    char secname[kNameSize] = "";
    // The interface rows start in the first interface's section every time.
    inifile[IP_LBL].Section = kFirstInterface;
    inifile[SUBNET_LBL].Section = kFirstInterface;
    inifile[ROUTER_LBL].Section = kFirstInterface;
    ForgetHeaders();
    std::memset(SectionsOfSize, 0, sizeof SectionsOfSize);
    std::memset(KeysOfSize, 0, sizeof KeysOfSize);
    std::memset(KeysStarting, 0, sizeof KeysStarting);
    for (int row = 0; row < LAST_LBL; row++) {
        SectionSize[row] = std::strlen(inifile[row].Section);
        SectionsOfSize[SectionSize[row]] |= 1u << row;
        const char *key = inifile[row].Heading;
        KeysOfSize[std::strlen(key)] |= 1u << row;
        const unsigned char first = static_cast<unsigned char>(key[0]);
        KeysStarting[first] |= 1u << row;
        if ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')
            KeysStarting[first ^ 0x20] |= 1u << row;
    }

    ChooseFileNames();
    int err = 0;
    ReplaceStep step = ReplaceBegin(&Files, filename, filenamebak, &err);
    if (step != REPLACE_DONE)
        StopRewrite(kStepReports[step].msg, err, kStepReports[step].code);
    Backup = {Files.old, 0, 0, 0, false, 0, ReadBlock};
    NewText = {Files.out, 0, 0, nullptr, nullptr, TextParts, TextBlock};

    MapConfigIntoFields();
    FoundWritten = 0;

    Rewrite(secname);
    if (Backup.failed)
        StopRewrite(kReadFailed, Backup.error, kReadCode);
    FlushText();
    Backup.fd = -1;
    NewText.fd = -1;
    step = ReplaceCommit(&Files, &err);
    if (step != REPLACE_DONE)
        StopRewrite(kStepReports[step].msg, err, kStepReports[step].code);
    return 0;
}
