// Preloaded into a run of tavol by the file-safety tests: records every
// fsync and rename the run makes, in order, and makes the Nth fsync fail
// with EIO when asked. Settings come from the environment:
//   TAVOL_SHIM_LOG         file that receives one line per call:
//                          "fsync PATH" or "rename FROM TO"
//   TAVOL_SHIM_FAIL_FSYNC  N: the Nth fsync (counted from 1) fails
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
    // The library's own open, not the one below that logs.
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
    Log("fsync " + PathOf(fd));
    const char *fail = std::getenv("TAVOL_SHIM_FAIL_FSYNC");
    if (fail != nullptr && std::atoi(fail) == ++FsyncCount) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int rename(const char *from, const char *to)
{
    static auto real = Next<int (*)(const char *, const char *)>("rename");
    Log(std::string("rename ") + from + " " + to);
    return real(from, to);
}

// ---- Names relative to a folder's descriptor, and things put in the way ----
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
//   TAVOL_SHIM_FAIL_FCHMOD, TAVOL_SHIM_FAIL_FCHOWN  E: every fchmod or fchown
//                          fails with the error number E, as on a file
//                          system that keeps no modes or owners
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

mode_t ModeOf(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace

extern "C" int renameat(int olddirfd, const char *from, int newdirfd, const char *to)
{
    static auto real = Next<int (*)(int, const char *, int, const char *)>("renameat");
    Log("rename " + At(olddirfd, from) + " " + At(newdirfd, to));
    int rc = real(olddirfd, from, newdirfd, to);
    if (rc == 0 && EnvNumber("TAVOL_SHIM_FIFO_AFTER_RENAME") == ++RenameCount)
        PutFifo(At(newdirfd, to));
    return rc;
}

extern "C" int unlinkat(int dirfd, const char *name, int flags)
{
    static auto real = Next<int (*)(int, const char *, int)>("unlinkat");
    Log("unlink " + At(dirfd, name));
    return real(dirfd, name, flags);
}

extern "C" int open(const char *name, int flags, ...)
{
    static auto real = Next<int (*)(const char *, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    BeforeOpen(AT_FDCWD, name, flags);
    return real(name, flags, mode);
}

extern "C" int openat(int dirfd, const char *name, int flags, ...)
{
    static auto real = Next<int (*)(int, const char *, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = ModeOf(flags, ap);
    va_end(ap);
    BeforeOpen(dirfd, name, flags);
    return real(dirfd, name, flags, mode);
}

extern "C" int fchmod(int fd, mode_t mode)
{
    static auto real = Next<int (*)(int, mode_t)>("fchmod");
    if (int e = EnvNumber("TAVOL_SHIM_FAIL_FCHMOD"); e != 0) {
        errno = e;
        return -1;
    }
    return real(fd, mode);
}

extern "C" int fchown(int fd, uid_t uid, gid_t gid)
{
    static auto real = Next<int (*)(int, uid_t, gid_t)>("fchown");
    if (int e = EnvNumber("TAVOL_SHIM_FAIL_FCHOWN"); e != 0) {
        errno = e;
        return -1;
    }
    return real(fd, uid, gid);
}
