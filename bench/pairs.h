// Whole processes timed side by side: each pair runs the two sides one
// after the other (the order alternates from pair to pair), and the figure
// is the median of the pairs' ratios, so that a slow moment of the machine
// weighs on both sides of a pair alike. Each side's output goes to a fresh
// file, and the disk is flushed (untimed) before every timed run, so that
// neither side pays for what the other left behind.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Child {
    double seconds = 0;
    long maxrssKiB = 0;
    int status = -1; // exit status, or 128 + signal
};

inline double Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One process: argv[0] is a path, env the whole environment, standard
// output to the file out (created fresh) or /dev/null. Timed from the fork
// to the reaping; the child's peak memory from its rusage.
inline Child Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &out = "/dev/null", const std::string &cwd = "")
{
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    Child c;
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        if (fd < 0 || null < 0 || dup2(fd, 1) < 0 || dup2(null, 0) < 0)
            _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return c;
    c.seconds = Now() - start;
    c.maxrssKiB = ru.ru_maxrss;
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

// A side of a pair: prepare (untimed: remove its last output, put its input
// back) and then run one process.
struct Side {
    std::function<void()> prepare;
    std::function<Child()> run;
};

struct Summary {
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
    double medianA = 0, medianB = 0; // seconds of each side
    int pairs = 0;
    bool ok = false;
};

inline double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    double pos = q * static_cast<double>(v.size() - 1);
    size_t i = static_cast<size_t>(pos);
    double frac = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] + frac * (v[i + 1] - v[i]) : v[i];
}

// Runs n pairs of a against b; a failed run (a status other than the
// expected one) ends the measurement.
inline Summary Pairs(int n, const Side &a, const Side &b, int statusA = 0, int statusB = 0)
{
    Summary s;
    std::vector<double> ratios, ta, tb;
    for (int i = 0; i < n; i++) {
        Child ca, cb;
        for (int k = 0; k < 2; k++) {
            bool aNow = (k == 0) == (i % 2 == 0);
            const Side &side = aNow ? a : b;
            side.prepare();
            sync();
            Child c = side.run();
            (aNow ? ca : cb) = c;
        }
        if (ca.status != statusA || cb.status != statusB) {
            std::fprintf(stderr, "a run ended with %d / %d (expected %d / %d)\n", ca.status, cb.status, statusA,
                         statusB);
            return s;
        }
        ratios.push_back(ca.seconds / cb.seconds);
        ta.push_back(ca.seconds);
        tb.push_back(cb.seconds);
    }
    s.median = Quantile(ratios, 0.5);
    s.q1 = Quantile(ratios, 0.25);
    s.q3 = Quantile(ratios, 0.75);
    s.min = Quantile(ratios, 0);
    s.max = Quantile(ratios, 1);
    s.medianA = Quantile(ta, 0.5);
    s.medianB = Quantile(tb, 0.5);
    s.pairs = n;
    s.ok = true;
    return s;
}

// A table row: "measure | median | x (spread, sides' medians)".
inline void RatioRow(const std::string &name, const Summary &s)
{
    std::printf("%s | %.2f | x (IQR %.2f-%.2f, range %.2f-%.2f, %d pairs; %.1f ms vs %.1f ms)\n", name.c_str(),
                s.median, s.q1, s.q3, s.min, s.max, s.pairs, s.medianA * 1e3, s.medianB * 1e3);
    std::fflush(stdout);
}

// Measures n pairs of a and b and prints their row; a run that ends with
// another status than its side's stops the bench, since its times would
// measure something else.
inline void PairsRow(const std::string &name, int n, const Side &a, const Side &b, int statusA = 0,
                     int statusB = 0)
{
    Summary s = Pairs(n, a, b, statusA, statusB);
    if (!s.ok) {
        std::fprintf(stderr, "%s: a run ended wrongly; stopped\n", name.c_str());
        std::exit(1);
    }
    RatioRow(name, s);
}

inline void Row(const std::string &name, double value, const std::string &unit)
{
    std::printf("%s | %.2f | %s\n", name.c_str(), value, unit.c_str());
    std::fflush(stdout);
}

// A configuration in a folder of its own: PCTCP.INI, which a run of tavol
// keeps as PCTCP.bak. Restore puts it back under its name and drops the new
// file, without copying a byte, so that every run starts from the same file
// and writes a fresh one.
struct Config {
    std::string dir, ini, bak;
    explicit Config(const std::string &d) : dir(d), ini(d + "/PCTCP.INI"), bak(d + "/PCTCP.bak") {}
    void Restore() const
    {
        if (access(bak.c_str(), F_OK) == 0) {
            unlink(ini.c_str());
            rename(bak.c_str(), ini.c_str());
        }
    }
};

// The environment entries that run a process under eatmydata (its library
// preloaded, as the eatmydata command does, without the command's own shell
// start in the timing); empty when the library is not installed.
inline std::vector<std::string> EatMyData()
{
    // Looked for in a child of its own: loaded here, it could take this
    // process's sync too.
    pid_t pid = fork();
    if (pid == 0)
        _exit(dlopen("libeatmydata.so", RTLD_LAZY) != nullptr ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return {"LD_PRELOAD=libeatmydata.so"};
}

inline std::vector<std::string> With(std::vector<std::string> env, const std::vector<std::string> &extra)
{
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

} // namespace bench
