// The PCTCP.INI rewrite on large files beside plain copies of the same
// file: whole tavol runs (a named service, FTP22E, PCTCP pointing at the
// file) and the rewrite alone, each against cat, with both sides interleaved
// pair by pair (bench/pairs.h). With both sides under eatmydata the figures
// leave out the disk's flush, which cat does not pay; whole, the rewrite
// with its fsync is also set beside a durable copy (dd conv=fsync). Peak
// memory is the tavol process's at 10 MiB and 100 MiB.
//
//   pctcp_bench                 the table rows
//   pctcp_bench --against TAVOL this build's tavol beside another build's, on
//                               each large file, interleaved run by run; and
//                               the peak memory of both
//   pctcp_bench --rewrite       ftpnewstack alone on $PCTCP (a child of the bench)
//   pctcp_bench --copy IN OUT   a read/write copy in 1 MiB blocks
//   pctcp_bench --files DIR     only writes the files (DIR/crlf/PCTCP.INI, ...),
//                               to profile a run on them
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/pairs.h"
#include "program/pctcp.h"
#include "program/runstate.h"
#include "tests/harness.h"

namespace {

int Pairs()
{
    const char *n = std::getenv("BENCH_PAIRS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 21;
}

// What a generated file holds, counted as it is written.
struct Mix {
    size_t bytes = 0, lines = 0, headers = 0, knownKeys = 0, rewritten = 0;
};

struct Writer {
    FILE *f;
    Mix mix;
    void Line(const std::string &text)
    {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fputs("\r\n", f);
        mix.bytes += text.size() + 2;
        mix.lines++;
    }
};

struct Rng {
    uint64_t s = 0x9E3779B97F4A7C15u;
    uint32_t Below(uint32_t n)
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>((s >> 11) % n);
    }
};

struct Known {
    const char *header;
    std::vector<const char *> keys;
    std::vector<const char *> rewritten; // the keys whose line is written anew
    int weight;
};

// The sections of the key table, as a configuration of many interfaces and
// services holds them between many sections the rewrite only copies. The
// interface section and the VINES section come most often, as on a machine
// with several cards bound to the first interface.
const std::vector<Known> &KnownSections()
{
    static const std::vector<Known> k = {
        {"[pctcp general]", {"host-name", "domain", "user", "office", "office-phone", "time-zone"}, {}, 4},
        {"[pctcp kernel]", {"interface", "window", "tcp-connections", "udp-connections", "packets"}, {}, 2},
        {"[pctcp addresses]", {"domain-name-server", "time-server", "log-server", "default-server"}, {}, 3},
        {"[pctcp lpr]", {"server", "printer", "user-name"}, {}, 2},
        {"[pctcp ifcust 0]", {"IP-address", "subnet-mask", "router", "broadcast", "arp-timeout", "mtu"},
         {"IP-address", "router"}, 7},
        {"[pctcp ibanyan]", {"bserver", "vines-timeout", "retries"}, {"bserver"}, 6},
    };
    return k;
}

const char *const kOtherHeaders[] = {"[pctcp tn]", "[pctcp ftp]", "[pctcp smtp]", "[pctcp netbios]",
                                     "[pctcp ifcust 3]", "[pctcp serial 2]", "[driver ne2000]", "[pctcp vt]",
                                     "[pctcp   pop]", "[nfs mounts]"};
const char *const kOtherKeys[] = {"retries", "timeout", "port", "mode", "name", "server", "path", "log-level",
                                  "buffer-size", "term", "font", "keymap"};
const char *const kWords[] = {"ftp", "acme.example", "10.20.3.17", "on", "off", "vt220", "c:\\pctcp\\bin",
                              "4096", "binary", "auto", "ne2000", "0x300"};

std::string Value(Rng *r)
{
    std::string v = kWords[r->Below(12)];
    for (uint32_t n = 2 + r->Below(4); n > 0; n--) {
        v += ' ';
        v += kWords[r->Below(12)];
    }
    return v;
}

std::string KeyLine(Rng *r, const char *key)
{
    static const char *const kIndents[] = {"  ", "\t", "", "", "", ""};
    std::string line(kIndents[r->Below(6)]);
    line += key;
    line += r->Below(4) == 0 ? "=" : " = ";
    line += Value(r);
    return line;
}

// A realistic large configuration: lines of about 38 characters, 7.5 %
// headers, 7 % key lines of known sections, 1.3 % lines rewritten.
Mix Realistic(const std::string &path, size_t bytes)
{
    Writer w{std::fopen(path.c_str(), "w"), {}};
    if (w.f == nullptr)
        return {};
    Rng r;
    int weights = 0;
    for (const Known &k : KnownSections())
        weights += k.weight;
    while (w.mix.bytes < bytes) {
        const Known *known = nullptr;
        if (r.Below(100) < 9) {
            int pick = static_cast<int>(r.Below(static_cast<uint32_t>(weights)));
            for (const Known &k : KnownSections())
                if ((pick -= k.weight) < 0) {
                    known = &k;
                    break;
                }
        }
        w.Line(known != nullptr ? known->header : kOtherHeaders[r.Below(10)]);
        w.mix.headers++;
        for (uint32_t n = 6 + r.Below(14); n > 0; n--) {
            uint32_t kind = r.Below(20);
            if (kind == 0) {
                w.Line("");
            } else if (kind <= 2) {
                w.Line("; " + Value(&r) + " " + Value(&r));
            } else if (known != nullptr) {
                const char *key = known->keys[r.Below(static_cast<uint32_t>(known->keys.size()))];
                w.Line(KeyLine(&r, key));
                w.mix.knownKeys++;
                for (const char *k : known->rewritten)
                    w.mix.rewritten += std::strcmp(k, key) == 0;
            } else {
                w.Line(KeyLine(&r, kOtherKeys[r.Below(12)]));
            }
        }
    }
    return std::fclose(w.f) == 0 ? w.mix : Mix{};
}

// The dense file: one block after another holding every known section with
// its keys, comments, a blank line and one other section (30 % headers, 52 %
// key lines of known sections).
Mix Dense(const std::string &path, size_t bytes)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return {};
    Mix mix;
    for (int n = 0; mix.bytes < bytes; n++) {
        char b[1024];
        int len = std::snprintf(
            b, sizeof b,
            "; block %d\r\n[pctcp general]\r\nhost-name = pc%d\r\ndomain = acme.example\r\nuser = alice\r\n\r\n"
            "[pctcp kernel]\r\ninterface = ifcust 0\r\n  window = 4096\r\n"
            "[pctcp addresses]\r\ndomain-name-server = 10.0.0.53\r\n"
            "[pctcp ifcust 0]\r\nIP-address = 10.1.%d.%d\r\nsubnet-mask = 255.255.0.0\r\nrouter = 10.1.0.1\r\n"
            "[pctcp ibanyan]\r\nbserver = SALES-SRV1\r\n"
            "[pctcp lpr]\r\nserver = 10.0.0.7\r\nprinter = lp0\r\n"
            "[pctcp other %d]\r\nsome-key = a value that is copied as it stands ; with a comment\r\n"
            "\tanother-key=1\r\n",
            n, n, (n >> 8) & 255, n & 255, n);
        std::fwrite(b, 1, static_cast<size_t>(len), f);
        mix.bytes += static_cast<size_t>(len);
        mix.lines += 23;
        mix.headers += 7;
        mix.knownKeys += 12;
        mix.rewritten += 3;
    }
    return std::fclose(f) == 0 ? mix : Mix{};
}

// The same lines with LF alone.
Mix LfCopy(const std::string &from, const std::string &to, Mix mix)
{
    FILE *in = std::fopen(from.c_str(), "r");
    FILE *out = std::fopen(to.c_str(), "w");
    if (in == nullptr || out == nullptr)
        return {};
    int prev = EOF;
    for (int c; (c = std::getc(in)) != EOF; prev = c) {
        if (prev == '\r' && c != '\n')
            std::putc('\r', out);
        if (c != '\r')
            std::putc(c, out);
    }
    if (prev == '\r')
        std::putc('\r', out);
    std::fclose(in);
    mix.bytes -= mix.lines;
    return std::fclose(out) == 0 ? mix : Mix{};
}

void MixRow(const char *name, const Mix &m)
{
    double lines = static_cast<double>(m.lines);
    char unit[256];
    std::snprintf(unit, sizeof unit, "MiB (%.2f M lines of %.1f bytes; %.1f %% headers, %.1f %% known keys, "
                  "%.1f %% rewritten)",
                  lines / 1e6, static_cast<double>(m.bytes) / lines, 100.0 * static_cast<double>(m.headers) / lines,
                  100.0 * static_cast<double>(m.knownKeys) / lines, 100.0 * static_cast<double>(m.rewritten) / lines);
    bench::Row(name, static_cast<double>(m.bytes) / (1 << 20), unit);
}

int RewriteAlone()
{
    DebugMode = 0;
    QuietMode = 1;
    ftpnewstack(1);
    return 0;
}

int BlockCopy(const char *in, const char *out)
{
    int from = open(in, O_RDONLY);
    int to = open(out, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (from < 0 || to < 0)
        return 1;
    static char buf[1 << 20];
    for (ssize_t n; (n = read(from, buf, sizeof buf)) > 0;)
        if (write(to, buf, static_cast<size_t>(n)) != n)
            return 1;
    return close(to) == 0 ? 0 : 1;
}

std::string SelfPath()
{
    char path[4096] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--rewrite") == 0)
        return RewriteAlone();
    if (argc == 4 && std::strcmp(argv[1], "--copy") == 0)
        return BlockCopy(argv[2], argv[3]);

    // Another build's tavol, to compare this one with.
    const char *other = argc == 3 && std::strcmp(argv[1], "--against") == 0 ? argv[2] : nullptr;
    if (other != nullptr && access(other, X_OK) != 0) {
        std::fprintf(stderr, "pctcp_bench: %s is not a program\n", other);
        return 1;
    }

    th::TempDir scratch;
    struct Folder {
        std::string path;
        std::string File(const std::string &name) const { return path + "/" + name; }
        void Write(const std::string &name, const std::string &text) const
        {
            FILE *f = std::fopen(File(name).c_str(), "w");
            if (f != nullptr) {
                std::fwrite(text.data(), 1, text.size(), f);
                std::fclose(f);
            }
        }
    } d{argc == 3 && std::strcmp(argv[1], "--files") == 0 ? argv[2] : scratch.path};
    struct statvfs fs {};
    if (statvfs(d.path.c_str(), &fs) == 0 &&
        static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) < 1.5e9) {
        std::fprintf(stderr, "pctcp_bench: less than 1.5 GB free in %s\n", d.path.c_str());
        return 1;
    }
    const size_t big = 100u << 20, small = 10u << 20;
    for (const char *sub : {"crlf", "lf", "dense", "small"})
        mkdir(d.File(sub).c_str(), 0755);
    const bench::Config crlf(d.File("crlf")), lf(d.File("lf")), dense(d.File("dense")), little(d.File("small"));
    Mix mCrlf = Realistic(crlf.ini, big);
    Mix mLf = LfCopy(crlf.ini, lf.ini, mCrlf);
    Mix mDense = Dense(dense.ini, big);
    Mix mSmall = Realistic(little.ini, small);
    if (mCrlf.lines == 0 || mLf.lines == 0 || mDense.lines == 0 || mSmall.lines == 0) {
        std::fprintf(stderr, "pctcp_bench: cannot write the files in %s\n", d.path.c_str());
        return 1;
    }
    MixRow("file: realistic, CR LF", mCrlf);
    MixRow("file: the same, LF only", mLf);
    MixRow("file: dense, CR LF", mDense);
    if (d.path != scratch.path)
        return 0;

    th::Zelsim zs;
    th::Client client;
    client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
    d.Write("client.ini", client.Text());
    const std::vector<std::string> base = {"PATH=/usr/bin:/bin", "LC_ALL=C", "VINES_CLIENT=" + d.File("client.ini")};
    const std::vector<std::string> eat = bench::EatMyData();
    const std::string out = d.File("copy");
    const std::string self = SelfPath();
    const int n = Pairs();

    auto tavolOf = [&](const std::string &program, const bench::Config &c, bool eatmydata) {
        return bench::Side{[&c] { c.Restore(); },
                           [program, &c, &base, &eat, eatmydata] {
                               auto env = bench::With(base, {"PCTCP=" + c.ini});
                               return bench::Spawn({program, "/S:Svc", "/P:FTP22E"},
                                                   eatmydata ? bench::With(env, eat) : env);
                           }};
    };
    auto tavol = [&](const bench::Config &c, bool eatmydata) { return tavolOf(TAVOL_BIN, c, eatmydata); };
    auto rewrite = [&](const bench::Config &c) {
        return bench::Side{[&c] { c.Restore(); },
                           [&c, &base, &eat, &self] {
                               return bench::Spawn({self, "--rewrite"}, bench::With(bench::With(base, {"PCTCP=" + c.ini}), eat));
                           }};
    };
    auto fresh = [&](const bench::Config &c) {
        return [&c, &out] {
            c.Restore();
            unlink(out.c_str());
        };
    };
    auto cat = [&](const bench::Config &c, bool eatmydata) {
        return bench::Side{fresh(c), [&c, &out, &base, &eat, eatmydata] {
                               return bench::Spawn({"/bin/cat", c.ini}, eatmydata ? bench::With(base, eat) : base,
                                                   out);
                           }};
    };
    auto copy = [&](const bench::Config &c) {
        return bench::Side{fresh(c), [&c, &out, &base, &eat, &self] {
                               return bench::Spawn({self, "--copy", c.ini, out}, bench::With(base, eat));
                           }};
    };
    auto dd = [&](const bench::Config &c) {
        return bench::Side{fresh(c), [&c, &out, &base] {
                               return bench::Spawn(
                                   {"/bin/dd", "if=" + c.ini, "of=" + out, "bs=1M", "conv=fsync", "status=none"},
                                   base);
                           }};
    };

    // The page cache holds every input before the first timed run.
    for (const bench::Config *c : {&crlf, &lf, &dense, &little})
        bench::Spawn({"/bin/cat", c->ini}, base);

    auto row = [&](const std::string &name, const bench::Side &a, const bench::Side &b) {
        bench::PairsRow(name, n, a, b);
    };
    // Peak memory: the largest of three runs each.
    auto peakOf = [&](const std::string &program, const bench::Config &c) {
        long kib = 0;
        for (int i = 0; i < 3; i++) {
            c.Restore();
            bench::Child ch = tavolOf(program, c, true).run();
            if (ch.status != 0)
                std::exit(1);
            kib = std::max(kib, ch.maxrssKiB);
        }
        c.Restore();
        return static_cast<double>(kib) / 1024;
    };

    if (other != nullptr) {
        // Two builds on the same files, the order of the two alternating from
        // pair to pair; the figure is this build's time over the other's.
        const std::string them = other;
        std::printf("the other tavol | - | %s\n", other);
        if (eat.empty())
            std::printf("eatmydata | - | not installed: both sides pay the disk's flush\n");
        const bool e = !eat.empty();
        const struct {
            const char *name;
            const bench::Config &c;
        } files[] = {{"realistic CR LF", crlf}, {"realistic LF only", lf}, {"dense", dense}, {"realistic 10 MiB", little}};
        for (const auto &f : {files[0], files[1], files[2]})
            row(std::string(f.name) + ": this tavol / the other", tavolOf(TAVOL_BIN, f.c, e), tavolOf(them, f.c, e));
        for (const auto &f : files) {
            bench::Row(std::string("peak memory, ") + f.name + ": this tavol", peakOf(TAVOL_BIN, f.c), "MiB (ru_maxrss)");
            bench::Row(std::string("peak memory, ") + f.name + ": the other", peakOf(them, f.c), "MiB (ru_maxrss)");
        }
        return 0;
    }

    if (eat.empty()) {
        std::printf("eatmydata | - | not installed: the rows without the disk's flush are left out\n");
    } else {
        row("realistic CR LF: tavol / cat, both under eatmydata", tavol(crlf, true), cat(crlf, true));
        row("realistic CR LF: rewrite alone / cat, both under eatmydata", rewrite(crlf), cat(crlf, true));
        row("realistic CR LF: read/write copy, 1 MiB blocks / cat, both under eatmydata", copy(crlf), cat(crlf, true));
        row("realistic LF only: tavol / cat, both under eatmydata", tavol(lf, true), cat(lf, true));
        row("dense: tavol / cat, both under eatmydata", tavol(dense, true), cat(dense, true));
    }
    row("realistic CR LF: tavol with its fsync / cat", tavol(crlf, false), cat(crlf, false));
    row("realistic CR LF: tavol with its fsync / dd bs=1M conv=fsync", tavol(crlf, false), dd(crlf));
    row("realistic CR LF: dd bs=1M conv=fsync / cat", dd(crlf), cat(crlf, false));

    bench::Row("tavol peak memory, 10 MiB file", peakOf(TAVOL_BIN, little), "MiB (ru_maxrss)");
    bench::Row("tavol peak memory, 100 MiB file", peakOf(TAVOL_BIN, crlf), "MiB (ru_maxrss)");
    return 0;
}
