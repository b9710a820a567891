// A plain model of the PCTCP.INI rewrite for an all-zero lease, the oracle
// that the tests and the fuzz target hold the program to: the old file is
// read one piece at a time as MS-DOS reads a text file, each piece taken
// apart and written with CR LF, one after the other, as the program did
// before it streamed whole blocks. It shares nothing with the program but
// the scanners that take a header or a key line apart.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "program/scan.h"

// The model's own branches are no guide for a fuzzer: only the program's
// are counted.
#if defined(__clang__)
#define MODEL_UNCOUNTED __attribute__((no_sanitize("coverage")))
#else
#define MODEL_UNCOUNTED
#endif

namespace model {

struct Row {
    std::string section;
    const char *heading;
    const char *value; // as a lease of all zeros gives it
    bool written;      // written, or never to be added
};

// Rows as the key table holds them, in its order.
inline void Table(Row rows[15])
{
    const Row init[15] = {
        {"pctcp general", "host-name", "", false},
        {"pctcp general", "domain", "", false},
        {"pctcp general", "user", "", false},
        {"pctcp kernel", "interface", "", false},
        {"pctcp addresses", "domain-name-server", "", true},
        {"pctcp addresses", "domain-name-server", "", true},
        {"pctcp addresses", "domain-name-server", "", true},
        {"pctcp lpr", "server", "", true},
        {"pctcp lpr", "printer", "", false},
        {"pctcp ifcust 0", "IP-address", "0.0.0.0", false},
        {"pctcp ifcust 0", "subnet-mask", "0.0.0.0", false},
        {"pctcp ifcust 0", "router", "0.0.0.0", false},
        {"pctcp ibanyan", "bserver", "", false},
        {"pctcp general", "office", "", false},
        {"pctcp general", "office-phone", "", false},
    };
    for (int i = 0; i < 15; i++)
        rows[i] = init[i];
}

MODEL_UNCOUNTED inline bool Same(const std::string &a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// The new file, grown by doubling.
struct Text {
    std::string &bytes;
    size_t len = 0;
    MODEL_UNCOUNTED void Add(const char *s, size_t n)
    {
        if (len + n > bytes.size())
            bytes.resize(2 * (len + n));
        std::memcpy(&bytes[len], s, n);
        len += n;
    }
    MODEL_UNCOUNTED void Add(const char *s) { Add(s, std::strlen(s)); }
};

// The new file made from the bytes of the old one, into *text (its room is
// used again); trace, when given, receives the debug trace's section lines.
MODEL_UNCOUNTED inline void RewriteInto(const std::string &in, std::string *text, std::string *trace = nullptr)
{
    Row rows[15];
    Table(rows);
    std::string iface; // the interface value, once read
    Text out{*text};
    out.bytes.resize(out.bytes.capacity()); // the room it has already
    char secname[256] = "";
    bool known = false; // some row is in the section
    const char *p = in.data(), *end = p + in.size();
    while (p < end) {
        // A piece: at most 254 characters, CR LF read as one LF, ending
        // after its LF.
        char line[257];
        size_t n = 0;
        while (n < 254 && p < end) {
            char ch = *p++;
            if (ch == '\r' && p < end && *p == '\n') {
                p++;
                ch = '\n';
            }
            line[n++] = ch;
            if (ch == '\n')
                break;
        }
        line[n] = '\0';
        // Its text ends at a NUL; CRs and LFs at its end are dropped.
        n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
            n--;
        line[n] = '\0';
        int16_t ptr = 0;
        while (line[ptr] == ' ' || line[ptr] == '\t')
            ptr++;
        const char *written = nullptr; // the line, unless it is written anew
        char tok[256];
        char c = line[ptr];
        if (c == '[') {
            for (Row &r : rows)
                if (secname[0] != '\0' && !r.written && Same(r.section, secname)) {
                    out.Add(r.heading);
                    out.Add(" = ");
                    out.Add(&r == &rows[3] ? iface.c_str() : r.value);
                    out.Add("\r\n");
                    r.written = true;
                }
            GetSecName(line, &ptr, secname, sizeof secname);
            if (trace != nullptr)
                *trace += std::string("Reading section: ") + secname + "\n";
            known = false;
            for (Row &r : rows)
                known = known || Same(r.section, secname);
        } else if (c != '\0' && c != ';' && known) {
            GetToken(line, &ptr, tok, sizeof tok);
            for (int k = 0; k < 15; k++) {
                Row &r = rows[k];
                if (!Same(r.section, secname) || !Same(tok, r.heading))
                    continue;
                if (k == 3) {
                    char value[256];
                    GetValue(line, &ptr, value, sizeof value);
                    trim(value);
                    iface = value;
                    for (int m = 9; m <= 11; m++)
                        rows[m].section = "pctcp " + iface;
                    for (Row &other : rows)
                        known = known || Same(other.section, secname);
                }
                if (k == 9 || k == 11)
                    written = " = 0.0.0.0\r\n";
                else if (k == 12)
                    written = " = \r\n";
                r.written = true;
                break;
            }
        }
        if (written != nullptr) {
            out.Add(tok);
            out.Add(written);
        } else {
            out.Add(line, n);
            out.Add("\r\n", 2);
        }
    }
    out.bytes.resize(out.len);
}

inline std::string Rewrite(const std::string &in, std::string *trace = nullptr)
{
    std::string out;
    RewriteInto(in, &out, trace);
    return out;
}

} // namespace model
