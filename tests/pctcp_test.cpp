// The PCTCP.INI rewrite: fixture pairs compared byte for byte, the file names
// the variable PCTCP can give, and every failure exit with what is left of
// the configuration file and its backup afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program/blockio.h"
#include "program/pctcp.h"
#include "program/runstate.h"
#include "tests/harness.h"
#include "tests/pctcp_model.h"

namespace {

std::string Fixture(const std::string &name)
{
    std::string path = std::string(TAVOL_FIXTURES) + "/pctcp/" + name;
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << path;
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The run state a rewrite reads, set for one in-process run and put back.
struct RewriteState {
    explicit RewriteState(const char *pctcp, int16_t debug = 0)
    {
        if (pctcp != nullptr)
            setenv("PCTCP", pctcp, 1);
        else
            unsetenv("PCTCP");
        DebugMode = debug;
        QuietMode = 0;
        std::memset(&OurIPConfig, 0, sizeof OurIPConfig);
    }
    ~RewriteState()
    {
        unsetenv("PCTCP");
        DebugMode = 0;
    }
};

struct InDir {
    explicit InDir(const std::string &dir)
    {
        char here[4096];
        old = getcwd(here, sizeof here) != nullptr ? here : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDir() { EXPECT_EQ(chdir(old.c_str()), 0); }
    std::string old;
};

const char *const kPairs[] = {
    "full",          // every section with all its keys
    "case_blanks",   // key and header in other case, indentation, comments
    "completion",    // missing keys added before the next header
    "last_incomplete",
    "ifcust1_before", // the interface key moves the address rows
    "ifcust1_after",
    "iface_comment",  // an interface value that names no section
    "duplicate",      // a section twice; repeated keys
    "no_section",     // lines before the first header, [] and [ ]
    "pieces",         // 253, 254 and 300 characters
    "lf_only",
    "no_final_eol",
    "lone_cr",
    "empty",
};

// Each pair in one process: a rewrite must start from a clean table.
TEST(PcTcp, FixturePairs)
{
    for (const char *name : kPairs) {
        SCOPED_TRACE(name);
        th::TempDir d;
        std::string in = Fixture(std::string(name) + ".ini");
        d.Write("PCTCP.INI", in);
        {
            RewriteState s(d.File("PCTCP.INI").c_str());
            EXPECT_EQ(ftpnewstack(1), 0);
        }
        EXPECT_TRUE(d.Exists("PCTCP.INI"));
        EXPECT_EQ(d.Read("PCTCP.INI"), Fixture(std::string(name) + ".expected"));
        EXPECT_EQ(d.Read("PCTCP.bak"), in);
    }
}

// The new file that one rewrite makes of in.
std::string RewriteOf(const std::string &in)
{
    th::TempDir d;
    d.Write("PCTCP.INI", in);
    {
        RewriteState s(d.File("PCTCP.INI").c_str());
        ftpnewstack(1);
    }
    EXPECT_TRUE(d.Read("PCTCP.bak") == in);
    return d.Read("PCTCP.INI");
}

// A CR LF split over two blocks of the reader is still one line end: the
// CR is placed at the last byte of the first block.
TEST(PcTcp, LineEndAcrossReadBlocks)
{
    size_t first = (PCTCP_BLOCK_SIZE + 1) % 100; // then lines of 100, CR at 98
    first += first < 3 ? 100 : 0;
    std::string in = ";" + std::string(first - 3, 'f') + "\r\n";
    while (in.size() < PCTCP_BLOCK_SIZE + 100000)
        in += ";" + std::string(97, 'a') + "\r\n";
    ASSERT_EQ(in[PCTCP_BLOCK_SIZE - 1], '\r');
    ASSERT_EQ(in[PCTCP_BLOCK_SIZE], '\n');
    EXPECT_TRUE(RewriteOf(in) == in);
}

// What straddles the end of the reader's first block: each text is put so
// that it starts `before` bytes ahead of the end, after a filler of whole
// lines, and the new file must be what the line-by-line model makes of the
// same bytes.
TEST(PcTcp, AcrossBlockBoundary)
{
    const std::string comments = "; a comment line\r\n";
    const std::string iface = "[pctcp ifcust 0]\r\nIP-address = 10.0.0.1\r\nsubnet-mask = 255.0.0.0\r\n";
    const std::string lfOnly = "key = value\n";
    const struct {
        const char *name;
        const std::string &filler;
        std::string text;
        size_t before;
    } cases[] = {
        {"CR the last byte, LF the first of the next", comments, "; x\r\n[pctcp ifcust 0]\r\nrouter = 1\r\n", 4},
        {"a lone CR the last byte", comments, "; x\ry\r\n", 4},
        {"a lone CR the last byte of the file's first block, then a header", iface, "IP-address\r[x]\r\n", 11},
        {"CR CR LF over the boundary", comments, "a\r\r\nb\r\n", 2},
        {"CR CR LF after the boundary", comments, "ab\r\r\n", 2},
        {"a header over the boundary", iface, "[pctcp ibanyan]\r\nbserver = X\r\n[x]\r\n", 7},
        {"an address line over the boundary", iface, "router = 10.1.0.1\r\n[pctcp general]\r\n[x]\r\n", 9},
        {"an address line whose CR is the last byte", iface, "router = 1\r\n[x]\r\n", 11},
        {"a line longer than a piece over the boundary", comments, std::string(600, 'k') + "\r\n", 300},
        // Its first piece takes the last 253 bytes and one more from the next block.
        {"a line longer than a piece that starts 253 bytes before the boundary", comments,
         "\r\n" + std::string(300, 'k') + "\r\n", 255},
        {"a line of 253 characters ending at the boundary", comments, std::string(253, 'a') + "\r\n[x]\r\n", 255},
        {"a line of 254 characters ending at the boundary", comments, std::string(254, 'a') + "\r\n[x]\r\n", 256},
        {"a 254th character CR before an LF over the boundary", comments, std::string(253, 'a') + "\r\r\n", 254},
        {"a NUL just before the boundary", iface, std::string("ro\0uter = 1\r\n[x]\r\n", 18), 3},
        {"a NUL the first byte of the next block", comments, std::string("ab\0c\r\n", 7), 2},
        {"lines with LF alone over the boundary", lfOnly, "k2 = v\n[pctcp general]\nuser = u\n[x]\n", 3},
        {"an LF alone the first byte of the next block", comments, "; y\n; z\r\n", 3},
        {"the last line without an end, in the next block", comments, "; tail", 2},
        {"a lone CR the last byte of the file, in the next block", comments, "; t\r", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in;
        while (in.size() < PCTCP_BLOCK_SIZE)
            in += c.filler;
        in.resize(PCTCP_BLOCK_SIZE - c.before);
        in += c.text;
        EXPECT_TRUE(RewriteOf(in) == model::Rewrite(in));
    }
}

// The last lines of a short file, where the block ends with the file: each
// must come out as the line-by-line model makes it.
TEST(PcTcp, EndOfAShortFile)
{
    const struct {
        const char *name;
        std::string in;
    } cases[] = {
        // One character more than a piece holds with its line end: the LF
        // is a piece of its own, an empty line.
        {"a last line of 254 characters with LF alone", "[x]\nk = v\n" + std::string(254, 'p') + "\n"},
        // A piece of its own, which comes out as an empty line.
        {"a lone CR after the last line end", "[x]\r\nk = v\r\n\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RewriteOf(c.in), model::Rewrite(c.in));
    }
}

// Lines that come out as they stand are taken in stretches; each kind of
// line that ends one, at every place in a stretch (so also either side of
// each place where the stretch is checked), must come out as the
// line-by-line model makes it. Each place is in a section of its own, its
// plain lines ending as the case says.
TEST(PcTcp, StretchesOfPlainLines)
{
    const struct {
        const char *name;
        std::string line;
        const char *eol; // of the plain lines around it
    } cases[] = {
        {"253 characters", std::string(253, 'p') + "\r\n", "\r\n"},
        {"254 characters", std::string(254, 'p') + "\r\n", "\r\n"},
        {"253 characters, LF alone", std::string(253, 'p') + "\n", "\n"},
        {"254 characters, LF alone", std::string(254, 'p') + "\n", "\n"},
        {"254 characters, LF alone, among CR LF", std::string(254, 'p') + "\n", "\r\n"},
        {"LF alone among CR LF", "k = v\n", "\r\n"},
        {"CR LF among LF alone", "k = v\r\n", "\n"},
        {"an empty line with LF alone", "\n", "\r\n"},
        {"CR CR LF", "k = v\r\r\n", "\r\n"},
        {"CR CR LF among LF alone", "k = v\r\r\n", "\n"},
        {"a CR alone and CR LF", "\r\r\n", "\r\n"},
        {"a NUL", std::string("k\0 = v\r\n", 9), "\r\n"},
        {"a NUL among LF alone", std::string("k\0 = v\n", 8), "\n"},
        {"a lone CR inside", "k = v\rw\r\n", "\r\n"},
        {"a header of the interface section", "[pctcp ifcust 0]\r\nrouter = 2\r\n[x]\r\n", "\r\n"},
        {"a header of the interface section among LF alone", "[pctcp ifcust 0]\nrouter = 2\n[x]\n", "\n"},
        {"a bracket inside a value", "k = [v]\r\nIP-address = 1\r\n", "\r\n"},
        {"an indented header", " \t[PCTCP  ibanyan]\r\nbserver=1\r\n[x]\r\n", "\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t eol = std::strlen(c.eol);
        std::string in;
        for (size_t at = eol; at < 300; at++) {
            // at bytes of plain lines after the header, then the line
            in += "[pctcp other " + std::to_string(at) + "]" + c.eol;
            for (size_t left = at, n; left > 0; left -= n) {
                n = left > 40 ? 20 + left % 13 : left;
                in += std::string(n - eol, 'c') + c.eol;
            }
            in += c.line;
            for (int i = 0; i < 8; i++)
                in += "key-" + std::to_string(i) + " = " + std::string(i * 3, 'v') + c.eol;
        }
        EXPECT_TRUE(RewriteOf(in) == model::Rewrite(in));
    }
}

// A header that comes again after the interface key has moved the address
// rows has the rows it has then: the interface section gains them, the
// first interface's section loses them. The kernel section a second time,
// all its keys written already, still moves them with its interface key.
// The interface's section is found whatever the case of either name. Each
// new file is the one the line-by-line model makes.
TEST(PcTcp, SectionAgainAfterTheInterfaceMoved)
{
    const struct {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"the interface sections again",
         "[pctcp ifcust 0]\r\nrouter = 1\r\n"
         "[pctcp ifcust 1]\r\nIP-address = 10.0.0.1\r\n"
         "[pctcp kernel]\r\ninterface = ifcust 1\r\n"
         "[pctcp ifcust 1]\r\nIP-address = 10.0.0.2\r\n"
         "[pctcp ifcust 0]\r\nIP-address = 10.0.0.3\r\n[x]\r\n",
         "[pctcp ifcust 0]\r\nrouter = 0.0.0.0\r\nIP-address = 0.0.0.0\r\nsubnet-mask = 0.0.0.0\r\n"
         "[pctcp ifcust 1]\r\nIP-address = 10.0.0.1\r\n"
         "[pctcp kernel]\r\ninterface = ifcust 1\r\n"
         "[pctcp ifcust 1]\r\nIP-address = 0.0.0.0\r\n"
         "[pctcp ifcust 0]\r\nIP-address = 10.0.0.3\r\n[x]\r\n"},
        {"the kernel section again",
         "[pctcp kernel]\r\ninterface = ifcust 0\r\n[pctcp kernel]\r\ninterface = ifcust 2\r\n"
         "[pctcp ifcust 2]\r\nrouter = 1\r\n[pctcp ifcust 0]\r\nrouter = 1\r\n[x]\r\n",
         "[pctcp kernel]\r\ninterface = ifcust 0\r\n[pctcp kernel]\r\ninterface = ifcust 2\r\n"
         "[pctcp ifcust 2]\r\nrouter = 0.0.0.0\r\nIP-address = 0.0.0.0\r\nsubnet-mask = 0.0.0.0\r\n"
         "[pctcp ifcust 0]\r\nrouter = 1\r\n[x]\r\n"},
        {"the interface named in capitals, its section in small letters",
         "[pctcp kernel]\r\ninterface = ifcust Z\r\n"
         "[PCTCP IFCUST z]\r\nIP-address = 10.0.0.1\r\nrouter = 10.0.0.2\r\n[x]\r\n",
         "[pctcp kernel]\r\ninterface = ifcust Z\r\n"
         "[PCTCP IFCUST z]\r\nIP-address = 0.0.0.0\r\nrouter = 0.0.0.0\r\n"
         "subnet-mask = 0.0.0.0\r\n[x]\r\n"},
        {"the interface named in small letters, its section in capitals",
         "[pctcp kernel]\r\ninterface = ifcust z\r\n"
         "[PCTCP IFCUST Z]\r\nIP-address = 10.0.0.1\r\nrouter = 10.0.0.2\r\n[x]\r\n",
         "[pctcp kernel]\r\ninterface = ifcust z\r\n"
         "[PCTCP IFCUST Z]\r\nIP-address = 0.0.0.0\r\nrouter = 0.0.0.0\r\n"
         "subnet-mask = 0.0.0.0\r\n[x]\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model::Rewrite(c.in), c.out);
        EXPECT_EQ(RewriteOf(c.in), c.out);
    }
}

TEST(PcTcp, DebugTraceAndEarlierBackup)
{
    th::TempDir d;
    const std::string in = "[pctcp general]\r\nuser = a\r\n[PCTCP  IfCust 0]\r\nrouter = 1.2.3.4\r\n";
    d.Write("PCTCP.INI", in);
    d.Write("PCTCP.bak", "an earlier backup");
    std::string out;
    {
        RewriteState s(d.File("PCTCP.INI").c_str(), 1);
        testing::internal::CaptureStdout();
        ftpnewstack(1);
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out, "\nUpdating file " + d.File("PCTCP.INI") +
                       "Reading section: pctcp general\nReading section: PCTCP IfCust 0\n");
    EXPECT_EQ(d.Read("PCTCP.bak"), in);
    EXPECT_EQ(d.Read("PCTCP.INI"), "[pctcp general]\r\nuser = a\r\nhost-name = \r\ndomain = \r\n"
                                   "office = \r\noffice-phone = \r\n[PCTCP  IfCust 0]\r\nrouter = 0.0.0.0\r\n");
}

// Unset or empty, the variable leaves the names of the current folder.
TEST(PcTcp, DefaultNames)
{
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(value == nullptr ? "unset" : "empty");
        th::TempDir d;
        d.Write("PCTCP.INI", "[x]\n");
        {
            InDir in(d.path);
            RewriteState s(value, 1);
            testing::internal::CaptureStdout();
            ftpnewstack(1);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reading section: x\n");
        }
        EXPECT_EQ(d.Read("PCTCP.BAK"), "[x]\n");
        EXPECT_EQ(d.Read("PCTCP.INI"), "[x]\r\n");
    }
}

// 127 characters is the longest name that is taken.
TEST(PcTcp, LongestName)
{
    th::TempDir d;
    std::string path = d.path + "/";
    path += std::string(127 - path.size() - 4, 'n') + ".INI";
    ASSERT_EQ(path.size(), 127u);
    std::ofstream(path, std::ios::binary) << "[x]";
    {
        RewriteState s(path.c_str());
        ftpnewstack(1);
    }
    std::string bak = path.substr(0, 124) + "bak";
    EXPECT_EQ(access(bak.c_str(), F_OK), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

class StartsWith : public testing::MatcherInterface<const std::string &> {
  public:
    explicit StartsWith(std::string prefix) : prefix_(std::move(prefix)) {}
    bool MatchAndExplain(const std::string &s, testing::MatchResultListener *) const override
    {
        return s.compare(0, prefix_.size(), prefix_) == 0;
    }
    void DescribeTo(std::ostream *os) const override { *os << "starts with \"" << prefix_ << "\""; }

  private:
    std::string prefix_;
};

// The report of an error exit.
const auto Report = th::Error;

// Runs the rewrite in a death-test child, its report on standard error.
// With exact false the report only has to come first: with the descriptors
// used up, the release call that follows complains on standard error too.
// The release call of an error exit finds no client file and says so after
// the report; a run that succeeds makes no call there.
const char kNoClient[] = "/nonexistent/tavol-client";

void ExpectExit(const char *pctcp, const std::string &cwd, int code, const std::string &report, bool exact = true,
                const std::function<void()> &prepare = [] {})
{
    auto run = [&] {
        setenv("VINES_CLIENT", kNoClient, 1);
        RewriteState s(pctcp);
        EXPECT_EQ(chdir(cwd.c_str()), 0);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        prepare();
        ftpnewstack(1);
        std::exit(0);
    };
    if (exact)
        EXPECT_EXIT(run(), testing::ExitedWithCode(code),
                    testing::Eq(code == 0 ? report : report + th::NoClientFile(kNoClient)));
    else
        EXPECT_EXIT(run(), testing::ExitedWithCode(code), testing::MakeMatcher(new StartsWith(report)));
}

const char *const kRename = "Cannot rename the PCTCP.INI file.";
const char *const kRemove = "Cannot remove the PCTCP.BAK file.";
const char *const kBadName = "The PCTCP variable does not name a usable PCTCP.INI file.";
const char *const kWrite = "Could not write the new PCTCP.INI file.";
const std::string kIni = "[pctcp ifcust 0]\r\nIP-address = 10.1.2.3\r\n";

// Names that cannot be kept safely are refused before any file is touched.
TEST(PcTcp, RefusedNames)
{
    const struct {
        const char *file; // null: a name of 128 characters with its folder
        int status;
    } cases[] = {
        {nullptr, ENAMETOOLONG}, // would have to be cut into another name
        {"ab", EINVAL},          // no three characters to make the backup name of
        {"pctcp.bak", EINVAL},   // its backup name would be itself
        {"PCTCP.BAK", EINVAL},
        {"x.Bak", EINVAL},
    };
    for (const auto &c : cases) {
        th::TempDir d;
        std::string file = c.file != nullptr ? c.file : std::string(128 - d.path.size() - 1, 'p');
        SCOPED_TRACE(file);
        d.Write(file, kIni);
        ExpectExit(d.File(file).c_str(), d.path, 15, Report(c.status, kBadName));
        EXPECT_EQ(d.Read(file), kIni);
        size_t entries = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(d.path))
            entries++;
        EXPECT_EQ(entries, 1u);
    }
}

// Three characters is the shortest last part of a name that is taken; the
// backup's last part is then "bak" alone.
TEST(PcTcp, ShortestName)
{
    th::TempDir d;
    d.Write("abc", kIni);
    ExpectExit(d.File("abc").c_str(), d.path, 0, "");
    EXPECT_EQ(d.Read("bak"), kIni);
    EXPECT_EQ(d.Read("abc"), model::Rewrite(kIni));
}

// The only copy of a configuration is never deleted: with no configuration
// file the backup that an interrupted run left stays.
TEST(PcTcp, NoConfigurationKeepsTheBackup)
{
    th::TempDir d;
    d.Write("PCTCP.BAK", kIni);
    ExpectExit(nullptr, d.path, 10, Report(ENOENT, kRename));
    EXPECT_EQ(d.Read("PCTCP.BAK"), kIni);
    EXPECT_FALSE(d.Exists("PCTCP.INI"));
}

TEST(PcTcp, ConfigurationNotAFile)
{
    th::TempDir d;
    ASSERT_EQ(mkdir(d.File("PCTCP.INI").c_str(), 0755), 0);
    d.Write("PCTCP.bak", kIni);
    ExpectExit(d.File("PCTCP.INI").c_str(), d.path, 10, Report(EISDIR, kRename));
    EXPECT_EQ(d.Read("PCTCP.bak"), kIni);

    d.Write("file", kIni);
    ExpectExit(d.File("file/PCTCP.INI").c_str(), d.path, 10, Report(ENOTDIR, kRename));
    EXPECT_EQ(d.Read("file"), kIni);
}

TEST(PcTcp, BackupCannotBeRemoved)
{
    th::TempDir d;
    d.Write("PCTCP.INI", kIni);
    ASSERT_EQ(mkdir(d.File("PCTCP.bak").c_str(), 0755), 0);
    d.Write("PCTCP.bak/keep", "x");
    ExpectExit(d.File("PCTCP.INI").c_str(), d.path, 9, Report(EISDIR, kRemove));
    EXPECT_EQ(d.Read("PCTCP.INI"), kIni);
    EXPECT_EQ(d.Read("PCTCP.bak/keep"), "x");

    // A configuration name that leads to the backup: the backup is the
    // configuration.
    th::TempDir e;
    e.Write("PCTCP.bak", kIni);
    ASSERT_EQ(symlink("PCTCP.bak", e.File("PCTCP.INI").c_str()), 0);
    ExpectExit(e.File("PCTCP.INI").c_str(), e.path, 9, Report(EINVAL, kRemove));
    EXPECT_EQ(e.Read("PCTCP.bak"), kIni);
    EXPECT_EQ(e.Read("PCTCP.INI"), kIni);
}

// A file-size limit makes the writes fail, at the last flush or in the
// middle; the half-written file goes and the backup stays.
TEST(PcTcp, WriteFailure)
{
    std::string big;
    while (big.size() < 200000)
        big += "; a comment line that is copied as it is\r\n";
    const struct {
        std::string in;
        rlim_t limit;
    } cases[] = {
        {Fixture("full.ini"), 64},
        {big, 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        th::TempDir d;
        d.Write("PCTCP.INI", c.in);
        // The death test's standard error is a file under the same limit, so
        // what the release call of the exit says after the report may be cut.
        ExpectExit(d.File("PCTCP.INI").c_str(), d.path, 13, Report(EFBIG, kWrite), false, [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit r = {c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &r);
        });
        EXPECT_EQ(d.Read("PCTCP.bak"), c.in);
        EXPECT_FALSE(d.Exists("PCTCP.INI"));
    }
}

// A backup that opens but cannot be read through: a link to a file whose
// reads fail.
TEST(PcTcp, ReadFailure)
{
    struct stat st;
    if (stat("/proc/self/mem", &st) != 0)
        GTEST_SKIP() << "no /proc";
    th::TempDir d;
    ASSERT_EQ(symlink("/proc/self/mem", d.File("PCTCP.INI").c_str()), 0);
    ExpectExit(d.File("PCTCP.INI").c_str(), d.path, 14, Report(EIO, "Could not read the PCTCP.BAK file."));
    EXPECT_FALSE(d.Exists("PCTCP.INI"));
    char target[64] = {};
    EXPECT_GT(readlink(d.File("PCTCP.bak").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/proc/self/mem");
}

} // namespace
