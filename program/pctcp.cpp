// PC/TCP 2.1x and 2.2x: PCTCP.INI is kept under its backup name and written
// anew, line by line, with the address and the router at 0.0.0.0 and no VINES
// server; known keys a section lacks are added at its end.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "program/common.h"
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
const char *const kWriteFailed = "Could not write the new PCTCP.INI file.";
const char *const kReadFailed = "Could not read the PCTCP.BAK file.";

// The backup as MS-DOS reads a text file: CR LF comes in as LF and counts as
// one character, a lone CR stays. Own buffer, so the file is read in blocks.
struct TextIn {
    FILE *file;
    size_t pos, len;
    bool failed; // a read error, not the end of the file
    int error;   // its error number
    unsigned char buf[1 << 16];
};

// The new file, written through a block buffer of its own: one stdio call
// per block rather than per line.
struct TextOut {
    FILE *file;
    size_t len;
    char buf[1 << 16];
};

TextIn Backup;
TextOut NewText;
// The new file is written under this name and takes the configuration's
// name only when whole: a run cut short must leave no partial file there,
// or the next run would take it for the configuration and drop the backup.
char NewName[FILENAME_SIZE];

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

int16_t ErrorNumber(int err)
{
    return static_cast<int16_t>(err != 0 ? err : EIO);
}

// Once the backup holds the previous configuration, a half-written new file
// must not stand where the stack looks for its configuration.
[[noreturn]] void StopRewrite(const char *msg, int err, int16_t code)
{
    if (Backup.file != nullptr)
        std::fclose(Backup.file);
    Backup.file = nullptr;
    if (NewText.file != nullptr)
        std::fclose(NewText.file);
    NewText.file = nullptr;
    NewText.len = 0;
    unlink(NewName);
    AdiosR(msg, ErrorNumber(err), code);
}

void FlushText()
{
    if (NewText.len > 0 && std::fwrite(NewText.buf, 1, NewText.len, NewText.file) != NewText.len)
        StopRewrite(kWriteFailed, errno, kWriteCode);
    NewText.len = 0;
}

// Text for the new file goes through its buffer, so that it keeps its order
// with the copied lines; any other file is written to directly.
void PutBytes(FILE *out, const char *s, size_t n)
{
    if (out == NewText.file && n > sizeof NewText.buf - NewText.len)
        FlushText();
    if (out != NewText.file || n > sizeof NewText.buf) {
        if (std::fwrite(s, 1, n, out) != n)
            StopRewrite(kWriteFailed, errno, kWriteCode);
        return;
    }
    std::memcpy(NewText.buf + NewText.len, s, n);
    NewText.len += n;
}

void PutText(FILE *out, const char *s)
{
    PutBytes(out, s, std::strlen(s));
}

// Writes a line of the old file with the CR LF of a DOS text file. The line
// buffer has room for the two bytes after the line.
void PutLine(char *line)
{
    size_t n = std::strlen(line);
    line[n] = '\r';
    line[n + 1] = '\n';
    PutBytes(NewText.file, line, n + 2);
}

bool Fill(TextIn *in)
{
    in->pos = 0;
    in->len = std::fread(in->buf, 1, sizeof in->buf, in->file);
    if (in->len == 0 && std::ferror(in->file)) {
        in->failed = true;
        in->error = errno;
    }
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

// Rows whose section is secname, one bit per row. Every section of the
// table starts with "pctcp ", so a header without it is settled at once;
// neighbouring rows of one section share its text and one comparison.
uint32_t RowsOf(const char *secname)
{
    static const char kPrefix[] = "pctcp ";
    const size_t prefix = sizeof kPrefix - 1;
    char head[sizeof kPrefix];
    CopyText(head, secname, prefix);
    if (!SameName(head, kPrefix))
        return 0;
    uint32_t rows = 0;
    bool match = false;
    for (int row = 0; row < LAST_LBL; row++) {
        if (row == 0 || inifile[row].Section != inifile[row - 1].Section)
            match = SameName(inifile[row].Section + prefix, secname + prefix);
        if (match)
            rows |= 1u << row;
    }
    return rows;
}

int FindRow(uint32_t rows, const char *tokname)
{
    for (int row = 0; row < LAST_LBL; row++)
        if ((rows & (1u << row)) != 0 && SameName(inifile[row].Heading, tokname))
            return row;
    return -1;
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
        CopyText(NewName, "PCTCP.$$$");
        return;
    }
    size_t len = std::strlen(env);
    if (len >= FILENAME_SIZE)
        AdiosR(kBadName, ENAMETOOLONG, kBadNameCode);
    const char *base = std::strrchr(env, '/');
    base = base != nullptr ? base + 1 : env;
    if (std::strlen(base) < 3 || SameName(env + len - 3, "bak") || SameName(env + len - 3, "$$$"))
        AdiosR(kBadName, EINVAL, kBadNameCode);
    CopyText(filename, env);
    CopyText(filenamebak, env);
    std::memcpy(filenamebak + len - 3, "bak", 3);
    CopyText(NewName, env);
    std::memcpy(NewName + len - 3, "$$$", 3);
    if (DebugMode)
        std::printf("\nUpdating file %s", filename);
}

// The configuration takes the backup name. An earlier backup is deleted only
// when a configuration file is there to take its place: after an interrupted
// rewrite that backup is the only copy.
void KeepPrevious()
{
    struct stat cur;
    if (stat(filename, &cur) != 0)
        AdiosR("Cannot rename the PCTCP.INI file.", ErrorNumber(errno), 10);
    if (!S_ISREG(cur.st_mode))
        AdiosR("Cannot rename the PCTCP.INI file.", S_ISDIR(cur.st_mode) ? EISDIR : EINVAL, 10);
    struct stat bak;
    if (lstat(filenamebak, &bak) == 0) {
        // A configuration name that leads to the backup itself: deleting it
        // would delete the configuration.
        struct stat target;
        if (!S_ISLNK(bak.st_mode) && stat(filenamebak, &target) == 0 && target.st_dev == cur.st_dev &&
            target.st_ino == cur.st_ino)
            AdiosR("Cannot remove the PCTCP.BAK file.", EINVAL, 9);
        if (unlink(filenamebak) != 0)
            AdiosR("Cannot remove the PCTCP.BAK file.", ErrorNumber(errno), 9);
    }
    if (std::rename(filename, filenamebak) != 0)
        AdiosR("Cannot rename the PCTCP.INI file.", ErrorNumber(errno), 10);
}

void KeyLine(char *inbuf, int16_t ptr, const char *secname, uint32_t *rows)
{
    if (*rows == 0) { // a section without known keys: nothing to look up
        PutLine(inbuf);
        return;
    }
    char tokname[kNameSize];
    GetToken(inbuf, &ptr, tokname, sizeof tokname);
    int row = FindRow(*rows, tokname);
    if (row < 0) {
        PutLine(inbuf);
        return;
    }
    if (row == IFACE_LBL) {
        char *value = inifile[IFACE_LBL].Value;
        GetValue(inbuf, &ptr, value, kNameSize);
        trim(value);
        std::snprintf(InterfaceSection, sizeof InterfaceSection, "pctcp %s", value);
        inifile[IP_LBL].Section = InterfaceSection;
        inifile[SUBNET_LBL].Section = InterfaceSection;
        inifile[ROUTER_LBL].Section = InterfaceSection;
        *rows = RowsOf(secname);
    }
    if (row == IP_LBL || row == ROUTER_LBL) {
        PutText(NewText.file, tokname);
        PutText(NewText.file, " = 0.0.0.0\r\n");
    } else if (row == BSERVER_LBL) {
        PutText(NewText.file, tokname);
        PutText(NewText.file, " = \r\n");
    } else {
        PutLine(inbuf);
    }
    inifile[row].Flag = 1;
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

void CheckCompletionofSection(FILE *Out, const char *secname)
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

    ChooseFileNames();
    KeepPrevious();

    Backup.file = std::fopen(filenamebak, "r");
    if (Backup.file == nullptr)
        AdiosR("Could not open the PCPTP.INI file.", ErrorNumber(errno), 7);
    Backup.pos = Backup.len = 0;
    Backup.failed = false;
    Backup.error = 0;
    std::setvbuf(Backup.file, nullptr, _IONBF, 0); // read in blocks of its own buffer
    unlink(NewName); // left by a run cut short; a link there must not be followed
    NewText.file = std::fopen(NewName, "w");
    NewText.len = 0;
    if (NewText.file == nullptr)
        AdiosR("Could not open PCTCP.INI for output.", ErrorNumber(errno), 6);
    std::setvbuf(NewText.file, nullptr, _IONBF, 0); // blocks of its own buffer

    MapConfigIntoFields();

    char inbuf[kLineSize + 2]; // a piece, then the CR LF it is written with
    uint32_t rows = 0;
    while (ReadPiece(&Backup, inbuf, kLineSize) > 0) {
        StripTrailingCRLF(inbuf);
        int16_t ptr = 0;
        SkipBlanks(inbuf, &ptr);
        char c = inbuf[ptr];
        if (c == '\0' || c == ';') {
            PutLine(inbuf);
        } else if (c == '[') {
            if (secname[0] != '\0')
                CheckCompletionofSection(NewText.file, secname);
            GetSecName(inbuf, &ptr, secname, sizeof secname);
            if (DebugMode)
                std::printf("Reading section: %s\n", secname);
            rows = RowsOf(secname);
            PutLine(inbuf);
        } else {
            KeyLine(inbuf, ptr, secname, &rows);
        }
    }
    if (Backup.failed)
        StopRewrite(kReadFailed, Backup.error, kReadCode);

    std::fclose(Backup.file);
    Backup.file = nullptr;
    FlushText();
    if (std::fflush(NewText.file) != 0)
        StopRewrite(kWriteFailed, errno, kWriteCode);
    FILE *done = NewText.file;
    NewText.file = nullptr; // closed below, whatever fclose says
    if (std::fclose(done) != 0 || std::rename(NewName, filename) != 0)
        StopRewrite(kWriteFailed, errno, kWriteCode);
    return 0;
}
