// Preloaded into a run of tavol by the file-safety tests: records every
// fsync and rename the run makes, in order, and makes the Nth fsync fail
// with EIO when asked. Settings come from the environment:
//   TAVOL_SHIM_LOG         file that receives one line per call:
//                          "fsync PATH" or "rename FROM TO"
//   TAVOL_SHIM_FAIL_FSYNC  N: the Nth fsync (counted from 1) fails
//   TAVOL_SHIM_REPLACE_AT_FSYNC  N: just before the Nth fsync, a rival's
//                          file ("; the rival's" and CR LF) is renamed over
//                          the name of the file it flushes
//   TAVOL_SHIM_FAIL_FLOCK  E: every flock fails with errno E
// The fresh name, the owner and mode of the new file, and the look at the
// backup (the block at the end of this file):
//   TAVOL_SHIM_REALTIME    S or S.N: clock_gettime(CLOCK_REALTIME) gives S
//                          seconds and N nanoseconds; other clocks run
//   TAVOL_SHIM_PID         N: getpid gives N
//   TAVOL_SHIM_CREATE_LOG  file that receives the path of every open made
//                          with O_CREAT (open, openat and their 64 and
//                          fortified forms), one a line; for openat from a
//                          folder's descriptor, the folder's path, "/" and
//                          the name. The shim's own log files are left out.
//   TAVOL_SHIM_FAIL_FCHOWN E: every fchown fails with errno E
//   TAVOL_SHIM_FAIL_FCHMOD E: every fchmod fails with errno E
//   TAVOL_SHIM_FAIL_STAT   E:NAME: a stat of a file whose last part is NAME
//                          that would succeed fails with errno E: by path
//                          (stat, lstat, fstatat, statx, relative to a
//                          folder's descriptor or not) or by a descriptor
//                          open on it (fstat, fstatat with AT_EMPTY_PATH).
//                          One that fails anyway fails as it does, so a
//                          name that is not there yet stays not there.
// Names relative to a folder's descriptor, and things put in the way (the
// block before the last):
//   renameat and unlinkat are logged as "rename FROM TO" and "unlink PATH",
//   FROM, TO and PATH made whole from the folder's descriptor.
//   TAVOL_SHIM_LOG_OPENS   1: every open and openat is logged as
//                          "open PATH HOW", HOW "path" (O_PATH), "read",
//                          "write" or "create"; a reopen through
//                          /proc/self/fd/N is logged with the file it names
//   TAVOL_SHIM_FIFO_AFTER_RENAME  N: once the Nth rename (counted from 1)
//                          is done, a FIFO takes the place of what it renamed
//   TAVOL_SHIM_FIFO_AT_OPEN  NAME: just before the first open of a file
//                          called NAME, a FIFO takes its place, as a rival
//                          in a shared folder could make it
//   TAVOL_SHIM_FILE_AFTER_RENAME  N:HOW: once the Nth rename is done, what it
//                          renamed is removed (HOW "gone") or moved aside to
//                          its name and ".aside" ("aside"), and a regular
//                          file of a rival's, "; the rival's" and CR LF, 0644,
//                          takes its place; with "link" it is moved aside and
//                          a symbolic link to the aside name takes its place
//   TAVOL_SHIM_FAIL_OPEN   E:HOW:NAME: an open of HOW (as logged: path, read,
//                          write, create) of a file whose last part is NAME
//                          (a "*" at its end: that begins so) fails with
//                          errno E, without being tried
// Each open that succeeds is also logged, with TAVOL_SHIM_LOG_OPENS, as
// "opened PATH HOW TYPE", TYPE what it opened: "file", "folder", "fifo",
// "char", "block", "socket", "link" (an O_PATH handle of a link) or "other".
// writev cut short (the block before the last): TAVOL_SHIM_WRITEV_MAX, TAVOL_SHIM_WRITEV_LOG.
// A kernel without close_range (the last block), for the PAM logout hook:
//   TAVOL_SHIM_NO_CLOSE_RANGE  1: every close_range fails with ENOSYS
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int FsyncCount = 0;

void Log(const std::string &line)
{
    const char *path = std::getenv("TAVOL_SHIM_LOG");
    if (path == nullptr)
        return;
    // The library's own open, not the ones below that log.
    static auto real_open = reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"));
    int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

std::string PathOf(int fd)
{
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
}

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    static auto real = Next<int (*)(int)>("fsync");
    static auto real_rename = Next<int (*)(const char *, const char *)>("rename");
    static auto real_open = Next<int (*)(const char *, int, ...)>("open");
    const std::string path = PathOf(fd);
    Log("fsync " + path);
    ++FsyncCount;
    // A rival's file takes the name of the file being flushed, as one who
    // can write its folder could do at that moment.
    const char *replace = std::getenv("TAVOL_SHIM_REPLACE_AT_FSYNC");
    if (replace != nullptr && std::atoi(replace) == FsyncCount) {
        const std::string rival = path + ".rival";
        const int r = real_open(rival.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const char text[] = "; the rival's\r\n";
        if (r < 0 || write(r, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1) ||
            real_rename(rival.c_str(), path.c_str()) != 0)
            Log("shim: no rival's file at " + path);
        if (r >= 0)
            close(r);
    }
    const char *fail = std::getenv("TAVOL_SHIM_FAIL_FSYNC");
    if (fail != nullptr && std::atoi(fail) == FsyncCount) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

// A file system that keeps no locks, or a lock that cannot be had. The
// function's name is also that of fcntl's record of a lock.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
extern "C" int flock(int fd, int op)
{
    static auto real = Next<int (*)(int, int)>("flock");
    if (const char *fail = std::getenv("TAVOL_SHIM_FAIL_FLOCK")) {
        errno = std::atoi(fail);
        return -1;
    }
    return real(fd, op);
}
#pragma GCC diagnostic pop

extern "C" int rename(const char *from, const char *to)
{
    static auto real = Next<int (*)(const char *, const char *)>("rename");
    Log(std::string("rename ") + from + " " + to);
    return real(from, to);
}

// ---- Names relative to a folder's descriptor, and things put in the way.
// The opens below (in the next block) call BeforeOpen.
#include <sys/stat.h>

#include <cstdarg>

namespace {

int RenameCount = 0;
bool FifoPlaced = false;

std::string At(int dirfd, const char *name)
{
    if (name[0] == '/' || dirfd == AT_FDCWD)
        return name;
    return PathOf(dirfd) + "/" + name;
}

int EnvNumber(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : 0;
}

void PutFifo(const std::string &path)
{
    static auto real_unlink = Next<int (*)(const char *)>("unlink");
    real_unlink(path.c_str());
    mkfifo(path.c_str(), 0644);
}

const char *How(int flags)
{
    if (flags & O_PATH)
        return "path";
    if (flags & O_CREAT)
        return "create";
    return (flags & O_ACCMODE) == O_RDONLY ? "read" : "write";
}

// The errno TAVOL_SHIM_FAIL_OPEN gives an open of path, 0: none.
int OpenFault(std::string path, int flags)
{
    const char *v = std::getenv("TAVOL_SHIM_FAIL_OPEN");
    if (v == nullptr)
        return 0;
    const char *how = std::strchr(v, ':');
    const char *name = how != nullptr ? std::strchr(how + 1, ':') : nullptr;
    if (name == nullptr || std::string(how + 1, name) != How(flags))
        return 0;
    name++;
    if (path.rfind("/proc/self/fd/", 0) == 0)
        path = PathOf(std::atoi(path.c_str() + 14));
    const size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t n = std::strlen(name);
    const bool match = n > 0 && name[n - 1] == '*' ? last.compare(0, n - 1, name, n - 1) == 0 : last == name;
    return match ? std::atoi(v) : 0;
}

const char *TypeOf(int fd)
{
    struct stat st;
    static auto real = reinterpret_cast<int (*)(int, struct stat *)>(dlsym(RTLD_NEXT, "fstat"));
    if (real(fd, &st) != 0)
        return "?";
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "folder";
    case S_IFIFO: return "fifo";
    case S_IFCHR: return "char";
    case S_IFBLK: return "block";
    case S_IFSOCK: return "socket";
    case S_IFLNK: return "link";
    default: return "other";
    }
}

// Logs what an open that succeeded opened; the open's result is kept.
int AfterOpen(int fd, int dirfd, const char *name, int flags)
{
    if (fd < 0 || EnvNumber("TAVOL_SHIM_LOG_OPENS") != 1)
        return fd;
    const int err = errno;
    std::string path = At(dirfd, name);
    if (path.rfind("/proc/self/fd/", 0) == 0)
        path = PathOf(std::atoi(path.c_str() + 14));
    Log("opened " + path + " " + How(flags) + " " + TypeOf(fd));
    errno = err;
    return fd;
}

void BeforeOpen(int dirfd, const char *name, int flags)
{
    std::string path = At(dirfd, name);
    const char *fifo = std::getenv("TAVOL_SHIM_FIFO_AT_OPEN");
    if (fifo != nullptr && !FifoPlaced) {
        const char *slash = std::strrchr(name, '/');
        if (std::strcmp(slash != nullptr ? slash + 1 : name, fifo) == 0) {
            FifoPlaced = true;
            PutFifo(path);
        }
    }
    if (EnvNumber("TAVOL_SHIM_LOG_OPENS") != 1)
        return;
    if (path.rfind("/proc/self/fd/", 0) == 0)
        path = PathOf(std::atoi(path.c_str() + 14));
    Log("open " + path + " " + How(flags));
}

// What TAVOL_SHIM_FILE_AFTER_RENAME puts at path once the rename is done.
void PutRivalsFile(const std::string &path, const std::string &how)
{
    static auto real_rename = Next<int (*)(const char *, const char *)>("rename");
    static auto real_unlink = Next<int (*)(const char *)>("unlink");
    static auto real_open = Next<int (*)(const char *, int, ...)>("open");
    const std::string aside = path + ".aside";
    if (how == "gone")
        real_unlink(path.c_str());
    else
        real_rename(path.c_str(), aside.c_str());
    if (how == "link") {
        if (symlink(aside.c_str(), path.c_str()) != 0)
            Log("shim: no link at " + path);
        return;
    }
    const int fd = real_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const char text[] = "; the rival's\r\n";
    if (fd < 0 || write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
        Log("shim: no rival's file at " + path);
    if (fd >= 0) {
        fchmod(fd, 0644);
        close(fd);
    }
}

} // namespace

extern "C" int renameat(int olddirfd, const char *from, int newdirfd, const char *to)
{
    static auto real = Next<int (*)(int, const char *, int, const char *)>("renameat");
    Log("rename " + At(olddirfd, from) + " " + At(newdirfd, to));
    int rc = real(olddirfd, from, newdirfd, to);
    ++RenameCount;
    if (rc == 0 && EnvNumber("TAVOL_SHIM_FIFO_AFTER_RENAME") == RenameCount)
        PutFifo(At(newdirfd, to));
    const char *rival = std::getenv("TAVOL_SHIM_FILE_AFTER_RENAME");
    if (rc == 0 && rival != nullptr && std::atoi(rival) == RenameCount && std::strchr(rival, ':') != nullptr)
        PutRivalsFile(At(newdirfd, to), std::strchr(rival, ':') + 1);
    return rc;
}

extern "C" int unlinkat(int dirfd, const char *name, int flags)
{
    static auto real = Next<int (*)(int, const char *, int)>("unlinkat");
    Log("unlink " + At(dirfd, name));
    return real(dirfd, name, flags);
}


// ---- The fresh name, the owner and mode of the new file, the look at the
// backup. Self-contained: it shares nothing with the code above.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdarg>

namespace fresh {

template <typename F>
F Real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// An errno from a knob's value, 0 when the knob is not set.
int ErrnoOf(const char *knob)
{
    const char *v = std::getenv(knob);
    return v != nullptr ? std::atoi(v) : 0;
}

std::string Cwd()
{
    char here[4096];
    return getcwd(here, sizeof here) != nullptr ? here : ".";
}

// The path a name stands for, relative to the folder open on dirfd (or to
// the current folder).
std::string Joined(int dirfd, const char *name)
{
    if (name[0] == '/')
        return name;
    char link[64], target[4096];
    std::string base;
    if (dirfd == AT_FDCWD) {
        base = Cwd();
    } else {
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        base = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    return name[0] == '\0' ? base : base + "/" + name;
}

// The log is written with the real open, so that it is no create of its own.
void LogCreate(int dirfd, const char *name)
{
    const char *log = std::getenv("TAVOL_SHIM_CREATE_LOG");
    if (log == nullptr)
        return;
    std::string path = Joined(dirfd, name);
    const char *other = std::getenv("TAVOL_SHIM_LOG");
    if (path == log || (other != nullptr && path == other))
        return;
    static auto real = Real<int (*)(const char *, int, ...)>("open");
    int fd = real(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string line = path + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

bool Creates(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The errno a stat of path must fail with, 0: none.
int StatFault(const std::string &path)
{
    const char *v = std::getenv("TAVOL_SHIM_FAIL_STAT");
    if (v == nullptr)
        return 0;
    const char *name = std::strchr(v, ':');
    if (name == nullptr)
        return 0;
    name++;
    size_t slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last == name ? std::atoi(v) : 0;
}

// A stat call's result, failed when the knob names its file.
int Stat(int result, const std::string &path)
{
    if (result != 0)
        return result;
    if (int e = StatFault(path)) {
        errno = e;
        return -1;
    }
    return 0;
}

std::string OfDescriptor(int fd)
{
    return std::getenv("TAVOL_SHIM_FAIL_STAT") != nullptr ? Joined(fd, "") : "";
}

std::string OfPath(int dirfd, const char *path, int flags)
{
    if (std::getenv("TAVOL_SHIM_FAIL_STAT") == nullptr)
        return "";
    return path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0 ? Joined(dirfd, "") : Joined(dirfd, path);
}

} // namespace fresh

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts)
{
    static auto real = fresh::Real<int (*)(clockid_t, struct timespec *)>("clock_gettime");
    const char *fixed = std::getenv("TAVOL_SHIM_REALTIME");
    if (clock != CLOCK_REALTIME || fixed == nullptr)
        return real(clock, ts);
    char *rest = nullptr;
    ts->tv_sec = static_cast<time_t>(std::strtoll(fixed, &rest, 10));
    ts->tv_nsec = *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
    return 0;
}

extern "C" pid_t getpid()
{
    static auto real = fresh::Real<pid_t (*)()>("getpid");
    const char *fixed = std::getenv("TAVOL_SHIM_PID");
    return fixed != nullptr ? static_cast<pid_t>(std::atol(fixed)) : real();
}

// The mode argument is there only for a create.
#define FRESH_OPENAT(name)                                                                                   \
    extern "C" int name(int dirfd, const char *path, int flags, ...)                                         \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(int, const char *, int, ...)>(#name);                         \
        mode_t mode = 0;                                                                                     \
        if (fresh::Creates(flags)) {                                                                         \
            va_list ap;                                                                                      \
            va_start(ap, flags);                                                                             \
            mode = static_cast<mode_t>(va_arg(ap, int));                                                     \
            va_end(ap);                                                                                      \
            fresh::LogCreate(dirfd, path);                                                                   \
        }                                                                                                    \
        BeforeOpen(dirfd, path, flags);                                                                      \
        if (int e = OpenFault(At(dirfd, path), flags)) {                                                     \
            errno = e;                                                                                       \
            return -1;                                                                                       \
        }                                                                                                    \
        return AfterOpen(real(dirfd, path, flags, mode), dirfd, path, flags);                                \
    }
#define FRESH_OPEN(name)                                                                                     \
    extern "C" int name(const char *path, int flags, ...)                                                    \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(const char *, int, ...)>(#name);                              \
        mode_t mode = 0;                                                                                     \
        if (fresh::Creates(flags)) {                                                                         \
            va_list ap;                                                                                      \
            va_start(ap, flags);                                                                             \
            mode = static_cast<mode_t>(va_arg(ap, int));                                                     \
            va_end(ap);                                                                                      \
            fresh::LogCreate(AT_FDCWD, path);                                                                \
        }                                                                                                    \
        BeforeOpen(AT_FDCWD, path, flags);                                                                   \
        if (int e = OpenFault(path, flags)) {                                                                \
            errno = e;                                                                                       \
            return -1;                                                                                       \
        }                                                                                                    \
        return AfterOpen(real(path, flags, mode), AT_FDCWD, path, flags);                                    \
    }
// The fortified forms take no mode (the C library refuses a create through
// them), but what is asked is logged all the same.
#define FRESH_OPENAT_2(name)                                                                                 \
    extern "C" int name(int dirfd, const char *path, int flags)                                              \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(int, const char *, int)>(#name);                              \
        if (fresh::Creates(flags))                                                                           \
            fresh::LogCreate(dirfd, path);                                                                   \
        BeforeOpen(dirfd, path, flags);                                                                      \
        if (int e = OpenFault(At(dirfd, path), flags)) {                                                     \
            errno = e;                                                                                       \
            return -1;                                                                                       \
        }                                                                                                    \
        return AfterOpen(real(dirfd, path, flags), dirfd, path, flags);                                      \
    }
#define FRESH_OPEN_2(name)                                                                                   \
    extern "C" int name(const char *path, int flags)                                                         \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(const char *, int)>(#name);                                   \
        if (fresh::Creates(flags))                                                                           \
            fresh::LogCreate(AT_FDCWD, path);                                                                \
        BeforeOpen(AT_FDCWD, path, flags);                                                                   \
        if (int e = OpenFault(path, flags)) {                                                                \
            errno = e;                                                                                       \
            return -1;                                                                                       \
        }                                                                                                    \
        return AfterOpen(real(path, flags), AT_FDCWD, path, flags);                                          \
    }
FRESH_OPEN(open)
FRESH_OPEN(open64)
FRESH_OPENAT(openat)
FRESH_OPENAT(openat64)
FRESH_OPEN_2(__open_2)
FRESH_OPEN_2(__open64_2)
FRESH_OPENAT_2(__openat_2)
FRESH_OPENAT_2(__openat64_2)
#undef FRESH_OPEN
#undef FRESH_OPENAT
#undef FRESH_OPEN_2
#undef FRESH_OPENAT_2

extern "C" int fchown(int fd, uid_t uid, gid_t gid)
{
    static auto real = fresh::Real<int (*)(int, uid_t, gid_t)>("fchown");
    if (int e = fresh::ErrnoOf("TAVOL_SHIM_FAIL_FCHOWN")) {
        errno = e;
        return -1;
    }
    return real(fd, uid, gid);
}

extern "C" int fchmod(int fd, mode_t mode)
{
    static auto real = fresh::Real<int (*)(int, mode_t)>("fchmod");
    if (int e = fresh::ErrnoOf("TAVOL_SHIM_FAIL_FCHMOD")) {
        errno = e;
        return -1;
    }
    return real(fd, mode);
}

// The stat family, each form under every name it has. The forms with a
// version argument come from programs built against an older C library;
// where only their old versions exist, nothing calls them.
#define FRESH_FSTAT(name, type)                                                                              \
    extern "C" int name(int fd, struct type *st)                                                             \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(int, struct type *)>(#name);                                  \
        return fresh::Stat(real(fd, st), fresh::OfDescriptor(fd));                                           \
    }
#define FRESH_STAT(name, type)                                                                               \
    extern "C" int name(const char *path, struct type *st)                                                   \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(const char *, struct type *)>(#name);                         \
        return fresh::Stat(real(path, st), fresh::OfPath(AT_FDCWD, path, 0));                                \
    }
#define FRESH_FSTATAT(name, type)                                                                            \
    extern "C" int name(int dirfd, const char *path, struct type *st, int flags)                             \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(int, const char *, struct type *, int)>(#name);               \
        return fresh::Stat(real(dirfd, path, st, flags), fresh::OfPath(dirfd, path, flags));                 \
    }
#define FRESH_XFSTAT(name, type)                                                                             \
    extern "C" int name(int ver, int fd, struct type *st)                                                    \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(int, int, struct type *)>(#name);                             \
        if (real == nullptr) {                                                                               \
            errno = ENOSYS;                                                                                  \
            return -1;                                                                                       \
        }                                                                                                    \
        return fresh::Stat(real(ver, fd, st), fresh::OfDescriptor(fd));                                      \
    }
#define FRESH_XSTAT(name, type)                                                                              \
    extern "C" int name(int ver, const char *path, struct type *st)                                          \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(int, const char *, struct type *)>(#name);                    \
        if (real == nullptr) {                                                                               \
            errno = ENOSYS;                                                                                  \
            return -1;                                                                                       \
        }                                                                                                    \
        return fresh::Stat(real(ver, path, st), fresh::OfPath(AT_FDCWD, path, 0));                           \
    }
#define FRESH_XFSTATAT(name, type)                                                                           \
    extern "C" int name(int ver, int dirfd, const char *path, struct type *st, int flags)                    \
    {                                                                                                        \
        static auto real = fresh::Real<int (*)(int, int, const char *, struct type *, int)>(#name);          \
        if (real == nullptr) {                                                                               \
            errno = ENOSYS;                                                                                  \
            return -1;                                                                                       \
        }                                                                                                    \
        return fresh::Stat(real(ver, dirfd, path, st, flags), fresh::OfPath(dirfd, path, flags));            \
    }
FRESH_FSTAT(fstat, stat)
FRESH_FSTAT(fstat64, stat64)
FRESH_STAT(stat, stat)
FRESH_STAT(stat64, stat64)
FRESH_STAT(lstat, stat)
FRESH_STAT(lstat64, stat64)
FRESH_FSTATAT(fstatat, stat)
FRESH_FSTATAT(fstatat64, stat64)
FRESH_XFSTAT(__fxstat, stat)
FRESH_XFSTAT(__fxstat64, stat64)
FRESH_XSTAT(__xstat, stat)
FRESH_XSTAT(__xstat64, stat64)
FRESH_XSTAT(__lxstat, stat)
FRESH_XSTAT(__lxstat64, stat64)
FRESH_XFSTATAT(__fxstatat, stat)
FRESH_XFSTATAT(__fxstatat64, stat64)
#undef FRESH_FSTAT
#undef FRESH_STAT
#undef FRESH_FSTATAT
#undef FRESH_XFSTAT
#undef FRESH_XSTAT
#undef FRESH_XFSTATAT

extern "C" int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *st)
{
    static auto real = fresh::Real<int (*)(int, const char *, int, unsigned int, struct statx *)>("statx");
    return fresh::Stat(real(dirfd, path, flags, mask, st), fresh::OfPath(dirfd, path, flags));
}
// ---- End of the fresh name, owner and mode, and backup block.

// ---- writev cut short, for the part writer of the rewrite. Self-contained:
// it shares nothing with the code above.
//   TAVOL_SHIM_WRITEV_MAX  N: every writev writes at most its first N bytes,
//                          cutting an entry in the middle where N ends there
//   TAVOL_SHIM_WRITEV_LOG  file that receives one line per writev:
//                          "writev ENTRIES ASKED WROTE"
#include <sys/uio.h>

#include <vector>

namespace cut {

void Log(int entries, size_t asked, ssize_t wrote)
{
    const char *path = std::getenv("TAVOL_SHIM_WRITEV_LOG");
    if (path == nullptr)
        return;
    // The library's own open, not the ones above that log.
    static auto real_open = reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"));
    int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[96];
    int n = std::snprintf(line, sizeof line, "writev %d %zu %zd\n", entries, asked, wrote);
    ssize_t done = write(fd, line, static_cast<size_t>(n));
    (void)done;
    close(fd);
}

} // namespace cut

extern "C" ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
    static auto real = reinterpret_cast<ssize_t (*)(int, const struct iovec *, int)>(dlsym(RTLD_NEXT, "writev"));
    size_t asked = 0;
    for (int i = 0; i < iovcnt; i++)
        asked += iov[i].iov_len;
    const char *max = std::getenv("TAVOL_SHIM_WRITEV_MAX");
    ssize_t wrote;
    if (max == nullptr || iovcnt <= 0) {
        wrote = real(fd, iov, iovcnt);
    } else {
        // The entries up to the first N bytes, the last one cut there.
        size_t left = std::strtoul(max, nullptr, 10);
        std::vector<struct iovec> first;
        for (int i = 0; i < iovcnt && left > 0; i++) {
            struct iovec part = iov[i];
            if (part.iov_len > left)
                part.iov_len = left;
            left -= part.iov_len;
            first.push_back(part);
        }
        wrote = real(fd, first.data(), static_cast<int>(first.size()));
    }
    const int err = errno;
    cut::Log(iovcnt, asked, wrote);
    errno = err;
    return wrote;
}
// ---- End of the writev block.

// ---- A kernel without close_range.
extern "C" int close_range(unsigned int first, unsigned int last, int flags) noexcept
{
    if (std::getenv("TAVOL_SHIM_NO_CLOSE_RANGE") != nullptr) {
        errno = ENOSYS;
        return -1;
    }
    static auto real =
        reinterpret_cast<int (*)(unsigned int, unsigned int, int)>(dlsym(RTLD_NEXT, "close_range"));
    return real(first, last, flags);
}
