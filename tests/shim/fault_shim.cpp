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
