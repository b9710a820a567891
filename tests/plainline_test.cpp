// The plain-line rule, and the two stretches that apply it to many lines at
// once held to it line by line: on lines of every kind in a block, from
// every line of it, the stretch with CR LF takes only lines the rule calls
// plain and ending in CR LF, and the one for LF alone exactly the plain
// lines with LF alone up to the first other one. Each block is a buffer of
// its own size, so a read before or past it is a sanitizer's report.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "program/plainline.h"

namespace {

TEST(PlainLine, TheRule)
{
    const struct {
        std::string line; // up to and including its LF
        bool plain;
        size_t text; // where its text ends
    } cases[] = {
        {"k = v\r\n", true, 5},
        {"k = v\n", true, 5},
        {"\r\n", true, 0},
        {"\n", true, 0},
        {std::string(253, 'a') + "\r\n", true, 253},
        {std::string(253, 'a') + "\n", true, 253},
        {std::string(254, 'a') + "\r\n", false, 254}, // a piece of 254, then an empty one
        {std::string(254, 'a') + "\n", false, 254},
        {"k = v\r\r\n", false, 6},      // a CR before the CR LF stays in the text
        {"\r\r\n", false, 1},
        {"k = v\rw\r\n", true, 7},      // a lone CR inside is a character
        {std::string("k\0 = v\r\n", 8), false, 6}, // a NUL ends the text
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        const size_t lf = c.line.size() - 1;
        const size_t nul = c.line.find('\0') != std::string::npos ? c.line.find('\0') : c.line.size();
        size_t text = 0;
        EXPECT_EQ(PlainLine(c.line.data(), 0, lf, nul, &text), c.plain);
        EXPECT_EQ(text, c.text);
    }
}

// Lines of each kind that a stretch meets, plain or not.
std::string LineOfKind(uint32_t kind, uint32_t n)
{
    switch (kind % 10) {
    case 0:
        return std::string(n % 60, 'p') + "\r\n";
    case 1:
        return std::string(n % 60, 'q') + "\n";
    case 2:
        return std::string(120 + n % 140, 'l') + "\r\n"; // up to and past a piece
    case 3:
        return "k\r\r\n";
    case 4:
        return std::string("k\0v\r\n", 5);
    case 5:
        return "k = v\rw\r\n";
    case 6:
        return std::string(200 + n % 60, 'm') + "\n";
    default:
        return "key = value " + std::to_string(n) + "\r\n";
    }
}

struct Line {
    size_t pos, lf;
};

TEST(PlainLine, StretchesKeepTheRule)
{
    uint64_t seed = 0x9E3779B97F4A7C15u;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<uint32_t>(seed >> 11);
    };
    for (int round = 0; round < 200; round++) {
        // Long runs of one kind, as files have them, now and then another.
        std::string text;
        const uint32_t mostly = next() % 10;
        while (text.size() < 3000)
            text += LineOfKind(next() % 8 == 0 ? next() : mostly, next());
        std::vector<char> block(text.begin(), text.end()); // exactly its bytes
        const char *b = block.data();
        const size_t len = block.size();
        const size_t nul = text.find('\0') != std::string::npos ? text.find('\0') : len;
        std::vector<Line> lines;
        for (size_t pos = 0, lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1)
            lines.push_back({pos, lf});
        for (size_t first = 0; first < lines.size(); first++) {
            const size_t pos = lines[first].pos;
            for (size_t count : {size_t{1}, size_t{3}, size_t{40}, lines.size()}) {
                const size_t last = std::min(first + count, lines.size()) - 1;
                const size_t end = lines[last].lf + 1;
                SCOPED_TRACE(testing::Message() << "round " << round << ", lines " << first << " to " << last);
                // Where the rule stops each stretch.
                size_t crlf = pos, lfAlone = pos;
                bool short_ = true; // every line shorter than a chunk: each chunk holds an LF
                for (size_t i = first; i <= last; i++)
                    short_ = short_ && lines[i].lf - lines[i].pos < 127;
                for (size_t i = first; i <= last && crlf == lines[i].pos; i++) {
                    size_t t;
                    if (PlainLine(b, lines[i].pos, lines[i].lf, nul, &t) && t < lines[i].lf)
                        crlf = lines[i].lf + 1;
                }
                for (size_t i = first; i <= last && lfAlone == lines[i].pos; i++) {
                    size_t t;
                    if (PlainLine(b, lines[i].pos, lines[i].lf, nul, &t) && t == lines[i].lf)
                        lfAlone = lines[i].lf + 1;
                }
                // With CR LF: a line end, not past the first line the rule
                // refuses; for short lines with room after them, all of them.
                const size_t got = CrLfLines(b, len, pos, end, nul);
                EXPECT_LE(got, crlf);
                EXPECT_TRUE(got == pos || b[got - 1] == '\n');
                if (short_ && crlf == end && len - pos >= 128) {
                    EXPECT_EQ(got, end);
                }
                // With LF alone: exactly those, each handed on whole.
                size_t at = pos;
                bool whole = true;
                const size_t taken = LfAloneLines(b, len, pos, end, nul, [&](const char *line, size_t n) {
                    whole = whole && line == b + at && b[at + n] == '\n';
                    at += n + 1;
                    return true;
                });
                EXPECT_EQ(taken, lfAlone);
                EXPECT_EQ(at, lfAlone);
                EXPECT_TRUE(whole);
            }
        }
    }
}

// What a stretch needs of its caller is checked where it is needed: a place
// that is not a line's start, an end that is not after an LF, no two bytes
// before the first line, no whole chunk after it, a NUL in a line; and a
// line that put cannot take ends the lines with LF alone before it.
TEST(PlainLine, StretchesCheckWhatTheyNeed)
{
    const std::string crlf = "ab\r\ncd\r\nef\r\n", lf = "ab\ncd\nef\n";
    auto take = [](const std::string &s, size_t pos, size_t end, size_t nul, bool lfAlone, int room = 100) {
        std::vector<char> block(s.begin(), s.end());
        if (!lfAlone)
            return CrLfLines(block.data(), block.size(), pos, end, nul);
        return LfAloneLines(block.data(), block.size(), pos, end, nul, [&room](const char *, size_t) {
            return room-- > 0;
        });
    };
    EXPECT_EQ(take(crlf, 1, 12, 12, false), 1u);  // not a line's start
    EXPECT_EQ(take(lf, 1, 9, 9, true), 1u);
    EXPECT_EQ(take(crlf, 0, 11, 12, false), 0u);  // not after an LF
    EXPECT_EQ(take(lf, 0, 8, 9, true), 0u);
    EXPECT_EQ(take(crlf, 0, 12, 12, false), 4u);  // the first line by the rule, then too little after it
    EXPECT_EQ(take(crlf, 4, 12, 12, false), 4u);  // less than a chunk after the place
    EXPECT_EQ(take(lf, 0, 9, 9, true), 9u);
    EXPECT_EQ(take(crlf, 0, 12, 5, false), 4u);   // a NUL in the second line
    EXPECT_EQ(take(lf, 0, 9, 4, true), 3u);
    EXPECT_EQ(take(lf, 0, 9, 9, true, 2), 6u);    // put takes two lines
    EXPECT_EQ(take(crlf, 0, 14, 12, false), 4u);  // an end past the block
}

} // namespace
