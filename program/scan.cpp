// Line scanning helpers of the PCTCP.INI rewrite; see scan.h.
#include "program/scan.h"

#include <cstdint>
#include <cstring>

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

// What each character is to the scanners, one bit per kind, so that a scan
// asks one table whether a character ends its item. Space, tab, LF, VT, FF
// and CR are white space; bytes 0x80 and up are letters of the code page,
// so the C classification functions are not used.
enum : unsigned char { kWhite = 1, kEquals = 2, kBracket = 4, kNul = 8 };
constexpr struct CharKinds {
    unsigned char of[256];
    constexpr CharKinds() : of()
    {
        of[0] = kNul;
        for (int c = 0x09; c <= 0x0D; c++)
            of[c] = kWhite;
        of[static_cast<unsigned char>(' ')] = kWhite;
        of[static_cast<unsigned char>('=')] = kEquals;
        of[static_cast<unsigned char>(']')] = kBracket;
    }
} kKinds;

bool IsWhite(unsigned char c)
{
    return (kKinds.of[c] & kWhite) != 0;
}

// Where the item from i on ends: at the first character of one of the
// kinds in stop, or where the cursor ends.
int16_t EndOf(const char *buf, int16_t i, unsigned char stop)
{
    while (i < kCursorEnd && (kKinds.of[static_cast<unsigned char>(buf[i])] & stop) == 0)
        i++;
    return i;
}

// Copies the item from i on to dst after its *n characters, up to the first
// character of one of the kinds in stop, or where the cursor ends, while
// room is left; the cursor moves over the whole item regardless, so an
// overlong item is cut, not left half read. Returns where the item ends.
// Each character is stored without a branch: once the room is full it goes
// to the destination's last byte, which the terminating NUL takes at the end.
int16_t CopyItem(const char *buf, int16_t i, unsigned char stop, char *dst, size_t size, size_t *n)
{
    if (size == 0)
        return EndOf(buf, i, stop);
    const size_t last = size - 1;
    size_t k = *n;
    for (; i < kCursorEnd; i++) {
        const unsigned char c = static_cast<unsigned char>(buf[i]);
        if ((kKinds.of[c] & stop) != 0)
            break;
        dst[k] = static_cast<char>(c);
        k += k < last;
    }
    *n = k;
    return i;
}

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
    size_t n = 0;
    int16_t end = CopyItem(buf, *ptr, kNul | kWhite | kEquals, tok, toksize, &n);
    End(tok, toksize, n);
    *ptr = end;
}

void GetValue(const char *buf, int16_t *ptr, char *tok, size_t toksize)
{
    int16_t i = EndOf(buf, *ptr, kNul | kEquals);
    if (At(buf, i) == '=') {
        i++;
        // Only spaces: a tab after "=" belongs to the value.
        while (At(buf, i) == ' ')
            i++;
    }
    size_t n = 0;
    int16_t end = CopyItem(buf, i, kNul, tok, toksize, &n);
    End(tok, toksize, n);
    *ptr = end;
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
        i = SkipWhite(buf, CopyItem(buf, i, kNul | kWhite | kBracket, secname, secsize, &n));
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
