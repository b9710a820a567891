// The whole PCTCP.INI rewrite (ftpnewstack) on any file contents. Only the
// way through that succeeds runs in this process: every failure ends it
// through AdiosR, so the setup is made such that no step can fail.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program/common.h"
#include "program/tavol.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string Folder;
std::string IniPath;

bool ReadAll(const char *path, std::string *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    out->clear();
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out->append(chunk, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

void WriteAll(const char *path, const uint8_t *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd != -1);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    FUZZ_CHECK(close(fd) == 0);
}

void RemoveFolder() {
    unlink(IniPath.c_str());
    if (filenamebak[0] != '\0')
        unlink(filenamebak);
    rmdir(Folder.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/pctcp_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    Folder = tmpl;
    IniPath = Folder + "/PCTCP.INI";
    // The name is well short of the file-name room and does not end in "bak".
    if (setenv("PCTCP", IniPath.c_str(), 1) != 0)
        std::abort();
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The run state the rewrite reads: no trace, an all-zero lease.
    DebugMode = 0;
    QuietMode = 0;
    std::memset(&OurIPConfig, 0, sizeof OurIPConfig);

    // The backup of the last run goes first, so that keeping the previous
    // file cannot fail.
    std::string bak = IniPath.substr(0, IniPath.size() - 3) + "bak";
    FUZZ_CHECK(unlink(bak.c_str()) == 0 || errno == ENOENT);
    WriteAll(IniPath.c_str(), data, size);

    FUZZ_CHECK(ftpnewstack(1) == 0);

    FUZZ_CHECK(bak == filenamebak);
    FUZZ_CHECK(IniPath == filename);
    std::string kept;
    FUZZ_CHECK(ReadAll(filenamebak, &kept));
    FUZZ_CHECK(kept.size() == size && (size == 0 || std::memcmp(kept.data(), data, size) == 0));

    std::string written;
    FUZZ_CHECK(ReadAll(filename, &written));
    // Every line goes out with the CR LF of a DOS text file, and nothing is
    // added to a file that had no line at all.
    FUZZ_CHECK(size != 0 || written.empty());
    FUZZ_CHECK(size == 0 ||
               (written.size() >= 2 && written.compare(written.size() - 2, 2, "\r\n") == 0));
    return 0;
}
