// PC/TCP 2.1x and 2.2x: PCTCP.INI is kept under its backup name and written
// anew, line by line, with the address and the router at 0.0.0.0 and no VINES
// server; known keys a section lacks are added at its end.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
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
const char *const kRename = "Cannot rename the PCTCP.INI file.";
const char *const kWriteFailed = "Could not write the new PCTCP.INI file.";
const char *const kReadFailed = "Could not read the PCTCP.BAK file.";

// The backup as MS-DOS reads a text file: CR LF comes in as LF and counts as
// one character, a lone CR stays. Own buffer, so the file is read in blocks.
struct TextIn {
    int fd;
    size_t pos, len;
    bool failed; // a read error, not the end of the file
    int error;   // its error number
    unsigned char buf[1 << 16];
};

// The new file, written through a block buffer of its own.
struct TextOut {
    int fd;
    size_t len;
    char buf[1 << 16];
};

TextIn Backup = {-1, 0, 0, false, 0, {}};
TextOut NewText = {-1, 0, {}};
// The folder of the configuration, held open so that it can be flushed
// after the renames.
int Folder = -1;
// The new file is made under a fresh name in the configuration's folder and
// takes the configuration's name only when it is whole and on the disk. Set
// while that name is the file this run created, so that a failure removes
// it and nothing else.
char NewName[FILENAME_SIZE + 8];
bool NewNameOurs = false;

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

void CloseFile(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Once the backup holds the previous configuration, a half-written new file
// must not stand where the stack looks for its configuration. Only the file
// this run created is removed.
[[noreturn]] void StopRewrite(const char *msg, int err, int16_t code)
{
    CloseFile(&Backup.fd);
    CloseFile(&NewText.fd);
    NewText.len = 0;
    if (NewNameOurs)
        unlink(NewName);
    NewNameOurs = false;
    AdiosR(msg, ErrorNumber(err), code);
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

void FlushText()
{
    WriteAll(NewText.fd, NewText.buf, NewText.len);
    NewText.len = 0;
}

// Text for the new file goes through its buffer, so that it keeps its order
// with the copied lines; any other file is written to directly.
void PutBytes(int out, const char *s, size_t n)
{
    if (out == NewText.fd && n > sizeof NewText.buf - NewText.len)
        FlushText();
    if (out != NewText.fd || n > sizeof NewText.buf) {
        WriteAll(out, s, n);
        return;
    }
    std::memcpy(NewText.buf + NewText.len, s, n);
    NewText.len += n;
}

void PutText(int out, const char *s)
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
    PutBytes(NewText.fd, line, n + 2);
}

bool Fill(TextIn *in)
{
    in->pos = 0;
    ssize_t got;
    do
        got = read(in->fd, in->buf, sizeof in->buf);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        in->failed = true;
        in->error = errno;
        got = 0;
    }
    in->len = static_cast<size_t>(got);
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

// The folder of the configuration (its backup and the new file lie in it
// too) is opened before anything is changed: a folder that cannot be opened
// cannot be flushed, so the rewrite could not promise its result.
void OpenFolder()
{
    char folder[FILENAME_SIZE];
    CopyText(folder, filename);
    char *slash = std::strrchr(folder, '/');
    if (slash == nullptr)
        CopyText(folder, ".");
    else
        slash[slash == folder ? 1 : 0] = '\0';
    Folder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Folder < 0)
        AdiosR(kRename, ErrorNumber(errno), 10);
}

// Makes the names of the folder durable. A file system that offers no flush
// of a folder says EINVAL; nothing more can be done there.
bool FlushFolder()
{
    return fsync(Folder) == 0 || errno == EINVAL;
}

// The configuration takes the backup name. An earlier backup is deleted only
// when a configuration file is there to take its place: after an interrupted
// rewrite that backup is the only copy.
void KeepPrevious()
{
    struct stat cur;
    if (stat(filename, &cur) != 0)
        AdiosR(kRename, ErrorNumber(errno), 10);
    if (!S_ISREG(cur.st_mode))
        AdiosR(kRename, S_ISDIR(cur.st_mode) ? EISDIR : EINVAL, 10);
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
        AdiosR(kRename, ErrorNumber(errno), 10);
    // The configuration must be under the backup name on the disk before a
    // new file can take its own name.
    if (!FlushFolder())
        AdiosR(kWriteFailed, ErrorNumber(errno), kWriteCode);
}

// The backup is what the new file is made from. It must be a regular file:
// a device or a pipe put in its place would be read without end, or block.
void OpenBackup(struct stat *st)
{
    Backup.fd = open(filenamebak, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Backup.fd < 0)
        AdiosR("Could not open the PCPTP.INI file.", ErrorNumber(errno), 7);
    int err = 0;
    if (fstat(Backup.fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->st_mode))
        err = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    if (err != 0) {
        CloseFile(&Backup.fd);
        AdiosR("Could not open the PCPTP.INI file.", ErrorNumber(err), 7);
    }
    Backup.pos = Backup.len = 0;
    Backup.failed = false;
    Backup.error = 0;
}

// Six letters and digits for a fresh name; they need not be secret, since
// the name is taken only when no file of that name exists.
void FreshSuffix(uint64_t *state, char *out)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    for (int i = 0; i < 6; i++, z /= 62)
        out[i] = kChars[z % 62];
    out[6] = '\0';
}

// The new file: the configuration's name and a fresh suffix, in its folder,
// created exclusively (never through a link, never over a file that is
// there), with the mode of the configuration and its owner and group where
// the run may give them. It is private until then.
void CreateNewFile(const struct stat &old)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                     (static_cast<uint64_t>(getpid()) << 40);
    size_t len = CopyText(NewName, filename);
    NewName[len++] = '.';
    int err = EEXIST;
    for (int tries = 0; tries < 100 && err == EEXIST; tries++) {
        FreshSuffix(&state, NewName + len);
        NewText.fd = open(NewName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        err = NewText.fd < 0 ? errno : 0;
    }
    NewText.len = 0;
    if (NewText.fd < 0) {
        CloseFile(&Backup.fd);
        AdiosR("Could not open PCTCP.INI for output.", ErrorNumber(err), 6);
    }
    NewNameOurs = true;
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(NewText.fd, old.st_uid, old.st_gid) != 0 &&
        errno != EPERM)
        StopRewrite("Could not open PCTCP.INI for output.", errno, 6);
    if (fchmod(NewText.fd, old.st_mode & 07777) != 0)
        StopRewrite("Could not open PCTCP.INI for output.", errno, 6);
}

// The new file goes to the disk before it takes the configuration's name,
// and the folder after, so that a crash leaves the configuration whole
// under one of the two names.
void FinishNewFile()
{
    FlushText();
    if (fsync(NewText.fd) != 0)
        StopRewrite(kWriteFailed, errno, kWriteCode);
    int fd = NewText.fd;
    NewText.fd = -1; // closed here, whatever close says
    if (close(fd) != 0 || std::rename(NewName, filename) != 0)
        StopRewrite(kWriteFailed, errno, kWriteCode);
    NewNameOurs = false;
    // Both files are whole now; only their names may not be on the disk yet.
    if (!FlushFolder())
        AdiosR(kWriteFailed, ErrorNumber(errno), kWriteCode);
    CloseFile(&Folder);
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
        PutText(NewText.fd, tokname);
        PutText(NewText.fd, " = 0.0.0.0\r\n");
    } else if (row == BSERVER_LBL) {
        PutText(NewText.fd, tokname);
        PutText(NewText.fd, " = \r\n");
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

    ChooseFileNames();
    OpenFolder();
    KeepPrevious();
    struct stat old;
    OpenBackup(&old);
    CreateNewFile(old);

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
                CheckCompletionofSection(NewText.fd, secname);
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
    CloseFile(&Backup.fd);
    FinishNewFile();
    return 0;
}
