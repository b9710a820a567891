// The key table of the PCTCP.INI rewrite: inifile, and beside it in
// keytable.cpp what each row's value is and what a line of its key does;
// and KeyTable, built from them at the start of every rewrite, which finds
// a section's rows and a key's row without a look at every row. Moving the
// interface rows is the one change made to it while the rewrite runs.
//
// A row is one bit of a uint32_t in every set below, bit n for row n.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "program/plainline.h"

// The known keys, one row each, in the order they are looked at and added.
enum labels {
    HOST_LBL = 0,
    DOMAIN_LBL,
    USER_LBL,
    IFACE_LBL,
    DNS_LBL1,
    DNS_LBL2,
    DNS_LBL3,
    LPRSERV_LBL,
    PRINTER_LBL,
    IP_LBL,
    SUBNET_LBL,
    ROUTER_LBL,
    BSERVER_LBL,
    OFFICE_LBL,
    PHONE_LBL,
    LAST_LBL
};

struct NEWFTP {
    const char *Section;
    const char *Heading;
    char *Value;
    int16_t Flag;
};

extern NEWFTP inifile[LAST_LBL];

// Binds every row's value and presets its flag, at the start of a rewrite.
void MapConfigIntoFields();

static_assert(LAST_LBL <= 32, "a row is a bit of a word");

// Section names and keys compare ignoring the case of ASCII letters.
inline bool SameName(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y) {
            x = x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x | 0x20) : x;
            y = y >= 'A' && y <= 'Z' ? static_cast<unsigned char>(y | 0x20) : y;
            if (x != y)
                return false;
        }
        if (x == '\0')
            return true;
    }
}

// Whether a and b hold the same n bytes; a text of 8 to 16 bytes, as most
// keys and headers are, as two overlapping words.
inline bool SameBytes(const char *a, const char *b, size_t n)
{
    if (n < 8 || n > 16)
        return std::memcmp(a, b, n) == 0;
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// What a key line of a row does when it is read, beside marking its row
// written.
enum RowLine {
    LINE_KEPT,       // it goes out as it stands
    LINE_NO_ADDRESS, // it is written anew: its key as the file spells it, " = 0.0.0.0"
    LINE_EMPTIED,    // it is written anew: its key as the file spells it, " = "
    LINE_INTERFACE,  // it goes out as it stands; its value names the interface,
                     // whose section the rows on the interface move to
};

// "pctcp " and an interface value of a piece: the longest section name of a
// row, with its NUL.
constexpr size_t kSectionRoom = sizeof "pctcp " + kLineSize;

struct KeyTable {
    uint32_t sectionsOfSize[kSectionRoom]; // the rows whose section has each length
    uint32_t keysOfSize[kLineSize];        // the rows whose key has each length
    uint32_t keysStarting[256];            // the rows whose key starts with each character, either case
    size_t sectionSize[LAST_LBL];
    RowLine line[LAST_LBL]; // what a line of each row does
    uint32_t changing;     // rows whose line does more than mark its row (not LINE_KEPT)
    uint32_t onInterface;  // rows whose section is the interface's
    uint32_t foundWritten; // rows found written so far: a flag, once set, stays set
    unsigned version;      // counts the moves of the interface rows to another name:
                           // rows found before a move may be others now
};

// From inifile and the table beside it, at the start of a rewrite: the rows
// on the interface are back in the first interface's section.
void BuildKeyTable(KeyTable *t);

// The rows whose section is secname (len characters).
uint32_t RowsOf(const KeyTable *t, const char *secname, size_t len);

// Whether a key line that starts with first, in a section with these rows,
// can change anything: a key can match only rows whose key starts with its
// first character, and a row that is written already and whose line is
// kept changes nothing more.
inline bool MayChange(const KeyTable *t, uint32_t rows, unsigned char first)
{
    return (rows & t->keysStarting[first] & (t->changing | ~t->foundWritten)) != 0;
}

// The first of these rows whose key is key (len characters), in the table's
// order, or -1: only the rows whose key has its length are looked at.
inline int FindRow(const KeyTable *t, uint32_t rows, const char *key, size_t len)
{
    if (len >= kLineSize)
        return -1;
    for (rows &= t->keysOfSize[len]; rows != 0; rows &= rows - 1) {
        const int row = std::countr_zero(rows);
        if (SameBytes(inifile[row].Heading, key, len) || SameName(inifile[row].Heading, key))
            return row;
    }
    return -1;
}

// Whether one of these rows is not written yet: a section whose rows are all
// written has nothing to complete.
inline bool Unwritten(KeyTable *t, uint32_t rows)
{
    for (uint32_t left = rows & ~t->foundWritten; left != 0; left &= left - 1) {
        const int row = std::countr_zero(left);
        if (inifile[row].Flag == 0)
            return true;
        t->foundWritten |= 1u << row;
    }
    return false;
}

// Whether no key line of a section with these rows can change anything any
// more: all its rows are written, and no line of them does more than mark
// its row. Its lines then come out as they stand but for its headers.
inline bool Settled(KeyTable *t, uint32_t rows)
{
    return (rows & t->changing) == 0 && !Unwritten(t, rows);
}

// The interface value (len characters, trimmed) was read: the rows on the
// interface are in the section "pctcp " and the value from now on. A value
// that names another section counts as a move (version).
void MoveInterface(KeyTable *t, const char *value, size_t len);
