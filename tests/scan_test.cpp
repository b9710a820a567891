// The line scanners of the PCTCP.INI rewrite: one table, each row a call on
// one line with the text and cursor (or result) it must leave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "program/scan.h"

namespace {

enum ScanOp { SKIP, TOKEN, VALUE, SECNAME, STRIP, TRIM };

struct ScanCase {
    ScanOp op;
    std::string line;
    std::string out; // destination, or the line after STRIP and TRIM
    int number;      // cursor afterwards; TRIM: its result
    size_t size = 100; // destination size as the caller declares it
};

// A blank is a space; tab, VT, FF and CR are the other white space.
const ScanCase kCases[] = {
    {SKIP, "  \t;x", "", 3},
    {SKIP, "", "", 0},
    {SKIP, "\v x", "", 0}, // only blanks and tabs are skipped
    {TOKEN, "IP-address=10.1.2.3", "IP-address", 10},
    {TOKEN, "host-name\t= pc1", "host-name", 9},
    {TOKEN, "=x", "", 0},
    {TOKEN, "a\vb", "a", 1},
    {TOKEN, "h\xE9te=1", "h\xE9te", 4},       // 0x80 and up are letters
    {TOKEN, "key\xA0x y", "key\xA0x", 5},     // 0xA0 is no blank either
    {TOKEN, "abcdefghij=1", "abcd", 10, 5},   // cut to the destination, cursor past the key
    {VALUE, "IP-address=10.1.2.3", "10.1.2.3", 19},
    {VALUE, "interface =   ifcust 0  ; main", "ifcust 0  ; main", 30},
    {VALUE, "interface = \tifcust 0", "\tifcust 0", 21},
    {VALUE, "interface", "", 9},
    {VALUE, "k=\xFF\xFE", "\xFF\xFE", 4},
    {VALUE, "k=0123456789", "012", 12, 4},
    {SECNAME, "[ pctcp\t  general ]", "pctcp general", 18},
    {SECNAME, "[pctcp ifcust 0] ; interface 0", "pctcp ifcust 0", 15},
    {SECNAME, "[pctcp lpr", "pctcp lpr", 10},
    {SECNAME, "[]", "", 1},
    {SECNAME, "[caf\xE9 \xE0]", "caf\xE9 \xE0", 7},
    {SECNAME, "[pctcp\vgeneral\f]", "pctcp general", 15}, // VT, FF and CR act as blanks
    {SECNAME, "[\v\r]", "", 3},
    {SECNAME, "[pctcp\r", "pctcp", 7},
    {SECNAME, "[abc defgh]", "abc d", 10, 6},
    {STRIP, "abc\n", "abc", 0},
    {STRIP, "abc\r\n", "abc", 0},
    {STRIP, "abc\r\r\n", "abc", 0},
    {STRIP, "\n", "", 0},
    {STRIP, "abc", "abc", 0},
    {STRIP, "", "", 0},
    {STRIP, "a\rb \n", "a\rb ", 0},
    {TRIM, "  ifcust 0  ", "ifcust 0", 8},
    {TRIM, "   ", "", 0},
    {TRIM, "\tx ", "\tx", 2},
    {TRIM, "", "", 0},
    {TRIM, "x", "x", 1},
};

TEST(Scan, Table)
{
    for (const ScanCase &c : kCases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " line \"" << c.line << "\"");
        char line[300];
        std::memset(line, 0, sizeof line);
        std::memcpy(line, c.line.c_str(), c.line.size() + 1);
        // The destination is larger than declared: what lies past the
        // declared size must stay untouched.
        char dest[120];
        std::memset(dest, '#', sizeof dest);
        int16_t ptr = 0;
        switch (c.op) {
        case SKIP:
            SkipBlanks(line, &ptr);
            break;
        case TOKEN:
            GetToken(line, &ptr, dest, c.size);
            break;
        case VALUE:
            GetToken(line, &ptr, dest, c.size);
            GetValue(line, &ptr, dest, c.size);
            break;
        case SECNAME:
            GetSecName(line, &ptr, dest, c.size);
            break;
        case STRIP:
            StripTrailingCRLF(line);
            break;
        case TRIM:
            ptr = trim(line);
            break;
        }
        EXPECT_EQ(ptr, c.number);
        if (c.op == STRIP || c.op == TRIM) {
            EXPECT_EQ(std::string(line), c.out);
        } else if (c.op != SKIP) {
            EXPECT_EQ(std::string(dest), c.out);
            for (size_t i = c.size; i < sizeof dest; i++)
                ASSERT_EQ(dest[i], '#') << "written past the destination at " << i;
        }
    }
}

// A line longer than the cursor can index still ends every scan.
TEST(Scan, LineLongerThanTheCursor)
{
    std::string line = "[" + std::string(40000, 'a');
    char name[100];
    int16_t ptr = 0;
    GetSecName(line.c_str(), &ptr, name, sizeof name);
    EXPECT_EQ(ptr, INT16_MAX);
    EXPECT_EQ(std::string(name), std::string(99, 'a'));

    ptr = 0;
    GetValue(line.c_str(), &ptr, name, sizeof name);
    EXPECT_EQ(ptr, INT16_MAX);
    EXPECT_EQ(std::string(name), "");
}

} // namespace
