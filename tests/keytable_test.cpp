// The key table's look-ups held to a plain walk over inifile: the rows of a
// section and the row of a key, found by length and first character, are
// the ones a look at every row finds, before and after the interface rows
// move, and a key line passed over as unable to change anything cannot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "program/keytable.h"
#include "program/runstate.h"

namespace {

uint32_t RowsByWalk(const char *secname)
{
    uint32_t rows = 0;
    for (int row = 0; row < LAST_LBL; row++)
        if (SameName(inifile[row].Section, secname))
            rows |= 1u << row;
    return rows;
}

int RowByWalk(uint32_t rows, const char *key)
{
    for (int row = 0; row < LAST_LBL; row++)
        if ((rows >> row & 1) != 0 && SameName(inifile[row].Heading, key))
            return row;
    return -1;
}

std::string Upper(std::string s)
{
    for (char &c : s)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    return s;
}

// Every section and key of the table, in its case and in capitals, and
// names that are not there or differ by a character or a length.
void ExpectLookUpsAgree(const KeyTable &t)
{
    std::vector<std::string> sections = {"", "pctcp", "pctcp ifcust", "pctcp ifcust 00", "x", std::string(300, 'p')};
    std::vector<std::string> keys = {"", "i", "IP-addres", "IP-addresss", "routers", "office-phon", std::string(254, 'k')};
    for (const NEWFTP &row : inifile) {
        sections.insert(sections.end(), {row.Section, Upper(row.Section)});
        keys.insert(keys.end(), {row.Heading, Upper(row.Heading)});
    }
    for (const std::string &s : sections) {
        SCOPED_TRACE(s);
        const uint32_t rows = RowsOf(&t, s.c_str(), s.size());
        EXPECT_EQ(rows, RowsByWalk(s.c_str()));
        for (const std::string &k : keys) {
            SCOPED_TRACE(k);
            EXPECT_EQ(FindRow(&t, rows, k.c_str(), k.size()), RowByWalk(rows, k.c_str()));
        }
    }
}

TEST(KeyTable, LookUpsAgreeWithTheRows)
{
    std::memset(&OurIPConfig, 0, sizeof OurIPConfig);
    MapConfigIntoFields();
    KeyTable t;
    BuildKeyTable(&t);
    ExpectLookUpsAgree(t);
    // The interface rows move to another name, then to the same in capitals
    // (no move), then back.
    for (const char *value : {"ifcust 1", "IFCUST 1", "ifcust 0", "kernel"}) {
        SCOPED_TRACE(value);
        const unsigned before = t.version;
        const bool other = !SameName((std::string("pctcp ") + value).c_str(), inifile[IP_LBL].Section);
        MoveInterface(&t, value, std::strlen(value));
        EXPECT_EQ(t.version, before + (other ? 1 : 0));
        EXPECT_TRUE(SameName(inifile[IP_LBL].Section, (std::string("pctcp ") + value).c_str()));
        ExpectLookUpsAgree(t);
    }
    // A new rewrite starts from the first interface again.
    BuildKeyTable(&t);
    EXPECT_STREQ(inifile[IP_LBL].Section, "pctcp ifcust 0");
    ExpectLookUpsAgree(t);
}

unsigned char Lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// A key line is passed over only when no row its key can match changes
// anything: none of them is unwritten, a line written anew or the interface.
TEST(KeyTable, PassedOverOnlyWhenNothingCanChange)
{
    std::memset(&OurIPConfig, 0, sizeof OurIPConfig);
    MapConfigIntoFields();
    KeyTable t;
    BuildKeyTable(&t);
    for (int written = 0; written <= LAST_LBL; written++) {
        for (const NEWFTP &section : inifile) {
            const uint32_t rows = RowsOf(&t, section.Section, std::strlen(section.Section));
            for (int c = 1; c < 256; c++) {
                bool can = false;
                for (int row = 0; row < LAST_LBL; row++)
                    can = can || ((rows >> row & 1) != 0 &&
                                  Lower(static_cast<unsigned char>(inifile[row].Heading[0])) ==
                                      Lower(static_cast<unsigned char>(c)) &&
                                  (inifile[row].Flag == 0 || t.line[row] != LINE_KEPT));
                EXPECT_TRUE(!can || MayChange(&t, rows, static_cast<unsigned char>(c))) << section.Section << " " << c;
            }
        }
        // One more row written, and found so.
        if (written < LAST_LBL)
            inifile[written].Flag = 1;
        Unwritten(&t, (1u << LAST_LBL) - 1);
    }
}

} // namespace
