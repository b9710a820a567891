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
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
