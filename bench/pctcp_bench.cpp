// The PCTCP.INI rewrite on a large file beside a plain copy of the same file
// with cat: wall time and peak memory of each, in a child process apiece.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program/common.h"
#include "program/tavol.h"
#include "tests/harness.h"

namespace {

struct Measure {
    double seconds = 0;
    long maxrssKiB = 0;
    bool ok = false;
};

// One block of a realistic configuration: every known section, comments,
// blank lines and sections the rewrite only copies.
std::string Block(int n)
{
    char b[1024];
    std::snprintf(b, sizeof b,
                  "; block %d\r\n[pctcp general]\r\nhost-name = pc%d\r\ndomain = acme.example\r\nuser = alice\r\n\r\n"
                  "[pctcp kernel]\r\ninterface = ifcust 0\r\n  window = 4096\r\n"
                  "[pctcp addresses]\r\ndomain-name-server = 10.0.0.53\r\n"
                  "[pctcp ifcust 0]\r\nIP-address = 10.1.%d.%d\r\nsubnet-mask = 255.255.0.0\r\nrouter = 10.1.0.1\r\n"
                  "[pctcp ibanyan]\r\nbserver = SALES-SRV1\r\n"
                  "[pctcp lpr]\r\nserver = 10.0.0.7\r\nprinter = lp0\r\n"
                  "[pctcp other %d]\r\nsome-key = a value that is copied as it stands ; with a comment\r\n"
                  "\tanother-key=1\r\n",
                  n, n, (n >> 8) & 255, n & 255, n);
    return b;
}

bool Generate(const std::string &path, size_t bytes)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    size_t written = 0;
    for (int n = 0; written < bytes; n++) {
        std::string b = Block(n);
        if (std::fwrite(b.data(), 1, b.size(), f) != b.size())
            break;
        written += b.size();
    }
    return std::fclose(f) == 0 && written >= bytes;
}

// Runs body in a child and measures it from fork to reaping.
template <typename F> Measure InChild(F body)
{
    Measure m;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.maxrssKiB = ru.ru_maxrss;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

Measure Rewrite(const std::string &ini)
{
    return InChild([&] {
        setenv("PCTCP", ini.c_str(), 1);
        setenv("VINES_CLIENT", "/nonexistent/tavol-client", 1);
        DebugMode = 0;
        QuietMode = 1;
        ftpnewstack(1);
    });
}

Measure Cat(const std::string &in, const std::string &out)
{
    return InChild([&] {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(1);
        execlp("cat", "cat", in.c_str(), static_cast<char *>(nullptr));
        _exit(1);
    });
}

// A copy through user space in 64 KiB blocks: what reading and writing the
// file costs without looking at it (cat may copy inside the kernel).
Measure BlockCopy(const std::string &in, const std::string &out)
{
    return InChild([&] {
        int from = open(in.c_str(), O_RDONLY);
        int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (from < 0 || to < 0)
            _exit(1);
        static char buf[1 << 16];
        for (ssize_t n; (n = read(from, buf, sizeof buf)) > 0;)
            if (write(to, buf, static_cast<size_t>(n)) != n)
                _exit(1);
    });
}

// Best of a few runs: the figure least disturbed by the rest of the machine.
template <typename F> Measure Best(int runs, F run)
{
    Measure best;
    for (int i = 0; i < runs; i++) {
        Measure m = run();
        if (!m.ok)
            return m;
        if (!best.ok || m.seconds < best.seconds)
            best = m;
    }
    return best;
}

void Row(const char *name, double value, const char *unit)
{
    std::printf("%s | %.3f | %s\n", name, value, unit);
}

} // namespace

int main()
{
    th::TempDir d;
    const std::string big = d.File("PCTCP.INI");
    const std::string small = d.File("small.INI");
    const size_t bigBytes = 100u << 20, smallBytes = 10u << 20;
    if (!Generate(big, bigBytes) || !Generate(small, smallBytes)) {
        std::fprintf(stderr, "cannot write the test files in %s\n", d.path.c_str());
        return 1;
    }
    Cat(big, d.File("copy")); // the page cache is warm for both

    Measure cat = Best(3, [&] { return Cat(big, d.File("copy")); });
    Measure copy = Best(3, [&] { return BlockCopy(big, d.File("copy")); });
    Measure rewrite = Best(3, [&] { return Rewrite(big); });
    Measure rewriteSmall = Best(3, [&] { return Rewrite(small); });
    if (!cat.ok || !copy.ok || !rewrite.ok || !rewriteSmall.ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    Row("cat 100 MB", cat.seconds, "s");
    Row("read/write copy 100 MB", copy.seconds, "s");
    Row("pctcp rewrite 100 MB", rewrite.seconds, "s");
    Row("pctcp rewrite / cat", rewrite.seconds / cat.seconds, "x");
    Row("pctcp rewrite / read/write copy", rewrite.seconds / copy.seconds, "x");
    Row("pctcp rewrite throughput", 100.0 / rewrite.seconds, "MB/s");
    Row("cat peak memory", static_cast<double>(cat.maxrssKiB), "KiB");
    Row("pctcp rewrite peak memory 100 MB", static_cast<double>(rewrite.maxrssKiB), "KiB");
    Row("pctcp rewrite peak memory 10 MB", static_cast<double>(rewriteSmall.maxrssKiB), "KiB");
    return 0;
}
