// The two ends of the PCTCP.INI rewrite on their own: the block reader's
// pieces wherever its blocks end, and the part writer's list when it is
// full, when two buffers lie side by side, and when writev writes less than
// it was given (a whole run, with the fault shim cutting every writev short).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program/blockio.h"
#include "tests/harness.h"
#include "tests/pctcp_model.h"

namespace {

// The pieces of the text given as these blocks, read as the rewrite reads
// them: each block comes through a pipe only once the reader has taken the
// last, so that every read returns exactly one block.
std::vector<std::string> Pieces(const std::vector<std::string> &blocks)
{
    static char buf[kBlock];
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    size_t next = 0;
    auto feed = [&] {
        if (next < blocks.size()) {
            EXPECT_EQ(write(p[1], blocks[next].data(), blocks[next].size()),
                      static_cast<ssize_t>(blocks[next].size()));
            next++;
        }
        if (next == blocks.size() && p[1] >= 0) {
            close(p[1]);
            p[1] = -1;
        }
    };
    BlockReader in;
    BlockStart(&in, p[0], buf);
    std::vector<std::string> pieces;
    for (bool more = true; more && pieces.size() < 1000;) {
        Piece piece;
        PieceStart(&piece);
        while (!PieceRead(&in, &piece)) {
            feed();
            if (!BlockFill(&in)) {
                PieceAtEnd(&piece);
                more = false;
                break;
            }
        }
        if (piece.n > 0)
            pieces.emplace_back(piece.text, piece.n);
    }
    close(p[0]);
    return pieces;
}

// A piece is at most 254 characters; CR LF comes in as one LF and ends it,
// a lone CR stays, also at the end of the file.
TEST(BlockIo, PiecesDoNotDependOnWhereBlocksEnd)
{
    const std::string x300(300, 'x'), a253(253, 'a'), b254(254, 'b');
    const std::string text = "ab\r\ncd\re\r\r\n\n" + x300 + "\r\n" + a253 + "\r\n" + b254 + "\r\n" + "tail\r";
    const std::vector<std::string> want = {
        "ab\n",     "cd\re\r\n", "\n", std::string(254, 'x'), std::string(46, 'x') + "\n", a253 + "\n",
        b254,       "\n",        "tail\r",
    };
    EXPECT_EQ(Pieces({text}), want);
    for (size_t at = 1; at < text.size(); at++) {
        SCOPED_TRACE(at);
        EXPECT_EQ(Pieces({text.substr(0, at), text.substr(at)}), want);
    }
    // A block of one byte, a CR, between two others.
    const size_t cr = text.find("\r\n\n");
    EXPECT_EQ(Pieces({text.substr(0, cr), "\r", text.substr(cr + 1)}), want);
}

// A scratch file that a writer writes; its text read back.
struct Out {
    th::TempDir dir;
    int fd = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ~Out()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string Text() const { return dir.Read("out"); }
};

// Runs of the read block and text of the writer's own, one after the other,
// never side by side in memory: each is a part of its own, many times the
// entries of one writev. The list goes out whenever it is full, whether a
// run or a text finds it so.
TEST(BlockIo, FullPartList)
{
    static char text[kBlock];
    static iovec parts[kParts];
    std::string block;
    for (int i = 0; i < 3 * kParts; i++)
        block += std::string(299, static_cast<char>('a' + i % 26)) + "\n";
    for (bool textFirst : {false, true}) {
        SCOPED_TRACE(textFirst ? "a text first" : "a run first");
        Out out;
        ASSERT_GE(out.fd, 0);
        PartWriter w;
        PartsStart(&w, out.fd, text, parts);
        std::string want;
        if (textFirst) {
            PartsPut(&w, "<", 1, 1);
            want += "<";
        }
        for (int i = 0; i < 3 * kParts; i++) {
            const char *run = block.data() + 300 * i;
            PartsSkip(&w, run);
            PartsKeep(&w, run + 300);
            std::string mine = "#"; // piece by piece: g++ 12 -O3 warns on a literal + string here
            mine += std::to_string(i);
            mine += "\r\n";
            PartsPut(&w, mine.data(), mine.size(), mine.size());
            want += block.substr(300 * static_cast<size_t>(i), 300) + mine;
        }
        PartsFlush(&w);
        EXPECT_EQ(out.Text(), want);
    }
}

// Text that fills the text buffer to its end and a run that starts just
// after it in memory stay two parts: parts merge only within one buffer.
TEST(BlockIo, PartsMergeOnlyWithinOneBuffer)
{
    static char memory[kBlock + 1000];
    static iovec parts[kParts];
    const std::string fill(kBlock, 't'), run(300, 'r'); // a run long enough not to be copied
    std::memcpy(memory + kBlock, run.data(), run.size());
    Out out;
    ASSERT_GE(out.fd, 0);
    PartWriter w;
    PartsStart(&w, out.fd, memory, parts);
    PartsPut(&w, fill.data(), fill.size(), fill.size());
    PartsSkip(&w, memory + kBlock);
    PartsKeep(&w, memory + kBlock + run.size());
    PartsJoinRun(&w);
    EXPECT_EQ(w.count, 2);
    PartsFlush(&w);
    EXPECT_TRUE(out.Text() == fill + run);
}

// Every writev of a whole run writes fewer bytes than it was given, cut in
// the middle of an entry: the new file is still byte for byte what the
// line-by-line model makes. The file's parts are many more than one writev
// takes (a rewritten line and two long comments, again and again), so a
// full list goes out too.
TEST(BlockIo, WritevCutShort)
{
    std::string many = "[pctcp ifcust 0]\r\n";
    const std::string comment = "; " + std::string(146, 'c') + "\r\n"; // two make a run that is not copied
    while (many.size() < 500000)
        many += "IP-address = 10.0.0.1\r\n" + comment + comment;
    const struct {
        const char *name;
        std::string ini;
        int max; // bytes a writev writes at most
    } cases[] = {
        {"the example, 7 bytes a writev", th::ExampleIni(), 7},
        {"a file of many parts, 4093 bytes a writev", many, 4093},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        th::Zelsim zs;
        th::Rig rig;
        rig.client.directory = {{"Svc@Sales@Acme", zs.Endpoint()}};
        rig.dir.Write("PCTCP.INI", c.ini);
        rig.dir.Write("client.ini", rig.client.Text());
        th::TempDir logdir;
        th::RunOptions opt;
        opt.preload = FAULT_SHIM;
        auto r = th::RunWith({TAVOL_BIN, "/S:Svc", "/P:FTP22E"},
                             th::Env(rig.dir.File("client.ini"), rig.stubs.Path(),
                                     {"PCTCP=" + rig.dir.File("PCTCP.INI"),
                                      "TAVOL_SHIM_WRITEV_MAX=" + std::to_string(c.max),
                                      "TAVOL_SHIM_WRITEV_LOG=" + logdir.File("writev.log")}),
                             rig.dir.path, opt);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(rig.dir.Read("PCTCP.INI") == model::Rewrite(c.ini));
        EXPECT_TRUE(rig.dir.Read("PCTCP.bak") == c.ini);
        // The shim cut the writes short; for the file of many parts, one
        // writev was given a full list.
        size_t cut = 0, full = 0, wrote = 0;
        for (const std::string &line : th::Lines(logdir.Read("writev.log"))) {
            int entries = 0;
            size_t asked = 0;
            long done = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "writev %d %zu %ld", &entries, &asked, &done), 3) << line;
            EXPECT_LE(done, c.max);
            cut += static_cast<size_t>(done) < asked;
            full += entries == kParts;
            wrote += static_cast<size_t>(done);
        }
        EXPECT_GT(cut, 0u);
        EXPECT_EQ(wrote, model::Rewrite(c.ini).size());
        if (c.ini.size() > 100000) {
            EXPECT_GT(full, 0u);
        }
    }
}

} // namespace
