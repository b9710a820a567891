// Line scanning helpers of the PCTCP.INI rewrite. Each works on one
// NUL-terminated line from a cursor the caller keeps; none allocates, prints
// or fails.
#include <cstdint>
#include <cstring>

#include "program/common.h"

namespace {

// The cursor is 16 bits wide; a line longer than it can index reads as if it
// ended there, so every scan still ends.
constexpr int16_t kCursorEnd = INT16_MAX;

unsigned char At(const char *buf, int16_t i)
{
    return i >= kCursorEnd ? '\0' : static_cast<unsigned char>(buf[i]);
}

bool IsBlankOrTab(unsigned char c)
{
    return c == ' ' || c == '\t';
}

// Space, tab, LF, VT, FF and CR. Bytes 0x80 and up are letters of the code
// page, so the C classification functions are not used.
bool IsWhite(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Appends c to dst while room is left; the cursor of the caller moves on
// regardless, so an overlong item is cut, not left half read.
void Put(char *dst, size_t size, size_t *n, unsigned char c)
{
    if (*n + 1 < size)
        dst[(*n)++] = static_cast<char>(c);
}

void End(char *dst, size_t size, size_t n)
{
    if (size > 0)
        dst[n] = '\0';
}

} // namespace

// Each scanner moves a cursor of its own and hands it back at the end: the
// destination is a char array, which could alias the caller's cursor, so
// stepping that one would reload it at every character.

void SkipBlanks(const char *buf, int16_t *ptr)
{
    int16_t i = *ptr;
    while (IsBlankOrTab(At(buf, i)))
        i++;
    *ptr = i;
}

void GetToken(const char *buf, int16_t *ptr, char *tok, size_t toksize)
{
    int16_t i = *ptr;
    size_t n = 0;
    for (unsigned char c = At(buf, i); c != '\0' && !IsWhite(c) && c != '='; c = At(buf, ++i))
        Put(tok, toksize, &n, c);
    End(tok, toksize, n);
    *ptr = i;
}

void GetValue(const char *buf, int16_t *ptr, char *tok, size_t toksize)
{
    int16_t i = *ptr;
    while (At(buf, i) != '\0' && At(buf, i) != '=')
        i++;
    if (At(buf, i) == '=') {
        i++;
        // Only spaces: a tab after "=" belongs to the value.
        while (At(buf, i) == ' ')
            i++;
    }
    size_t n = 0;
    for (unsigned char c = At(buf, i); c != '\0'; c = At(buf, ++i))
        Put(tok, toksize, &n, c);
    End(tok, toksize, n);
    *ptr = i;
}

// Vertical tab, form feed and CR inside the brackets are taken as blanks:
// they end a word and are skipped like one, so the scan always moves on.
static int16_t SkipWhite(const char *buf, int16_t i)
{
    while (IsWhite(At(buf, i)))
        i++;
    return i;
}

void GetSecName(const char *buf, int16_t *ptr, char *secname, size_t secsize)
{
    int16_t i = *ptr;
    size_t n = 0;
    if (At(buf, i) != '\0')
        i++; // the "["
    i = SkipWhite(buf, i);
    for (;;) {
        for (unsigned char c = At(buf, i); c != '\0' && !IsWhite(c) && c != ']'; c = At(buf, ++i))
            Put(secname, secsize, &n, c);
        i = SkipWhite(buf, i);
        unsigned char c = At(buf, i);
        if (c == ']' || c == '\0')
            break;
        Put(secname, secsize, &n, ' ');
    }
    End(secname, secsize, n);
    *ptr = i;
}

void StripTrailingCRLF(char *inbuf)
{
    size_t n = std::strlen(inbuf);
    while (n > 0 && (inbuf[n - 1] == '\r' || inbuf[n - 1] == '\n'))
        n--;
    inbuf[n] = '\0';
}

int16_t trim(char *msg)
{
    size_t first = 0;
    while (msg[first] == ' ')
        first++;
    if (msg[first] == '\0') {
        msg[0] = '\0';
        return 0;
    }
    size_t last = first + std::strlen(msg + first);
    while (msg[last - 1] == ' ')
        last--;
    size_t n = last - first;
    std::memmove(msg, msg + first, n);
    msg[n] = '\0';
    return static_cast<int16_t>(n);
}
