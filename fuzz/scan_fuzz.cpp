// The line scanners of the PCTCP.INI rewrite on any line of up to 254
// characters, with destinations of 100 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "program/scan.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t kMaxLine = 254;
constexpr size_t kDestSize = 100;

bool IsWhite(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A destination in a heap block of exactly its size, filled with a byte that
// is no terminator, so a missing NUL or a write past the end shows.
std::unique_ptr<char[]> Dest() {
    std::unique_ptr<char[]> d(new char[kDestSize]);
    std::memset(d.get(), 'x', kDestSize);
    return d;
}

bool Terminated(const char *buf, size_t width) {
    return std::memchr(buf, '\0', width) != nullptr;
}

// The line is the input up to its first NUL, cut to 254 characters.
std::unique_ptr<char[]> Line(const uint8_t *data, size_t size, size_t *len) {
    size_t n = size < kMaxLine ? size : kMaxLine;
    const void *nul = n > 0 ? std::memchr(data, '\0', n) : nullptr;
    if (nul != nullptr)
        n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - data);
    std::unique_ptr<char[]> line(new char[n + 1]);
    if (n > 0)
        std::memcpy(line.get(), data, n);
    line[n] = '\0';
    *len = n;
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t len;
    std::unique_ptr<char[]> line = Line(data, size, &len);
    char *buf = line.get();

    StripTrailingCRLF(buf);
    size_t stripped = std::strlen(buf);
    FUZZ_CHECK(stripped <= len);
    FUZZ_CHECK(stripped == 0 || (buf[stripped - 1] != '\r' && buf[stripped - 1] != '\n'));

    int16_t ptr = 0;
    SkipBlanks(buf, &ptr);
    FUZZ_CHECK(ptr >= 0 && static_cast<size_t>(ptr) <= stripped);
    FUZZ_CHECK(buf[ptr] != ' ' && buf[ptr] != '\t');
    const int16_t start = ptr;

    // A header: the name is taken from the "[" on, whatever the line holds.
    {
        std::unique_ptr<char[]> name = Dest();
        int16_t p = start;
        GetSecName(buf, &p, name.get(), kDestSize);
        FUZZ_CHECK(p >= start && static_cast<size_t>(p) <= stripped);
        FUZZ_CHECK(buf[p] == ']' || buf[p] == '\0');
        FUZZ_CHECK(Terminated(name.get(), kDestSize));
        size_t n = std::strlen(name.get());
        // Words are joined by one blank and never begin with one; only a name
        // cut to the destination may end in the blank before a word.
        FUZZ_CHECK(n == 0 || name[0] != ' ');
        FUZZ_CHECK(n == 0 || name[n - 1] != ' ' || n == kDestSize - 1);
        FUZZ_CHECK(std::strstr(name.get(), "  ") == nullptr);
    }

    // A key line: the key, then its value, then the value trimmed.
    std::unique_ptr<char[]> tok = Dest();
    int16_t p = start;
    GetToken(buf, &p, tok.get(), kDestSize);
    FUZZ_CHECK(p >= start && static_cast<size_t>(p) <= stripped);
    FUZZ_CHECK(buf[p] == '\0' || buf[p] == '=' || IsWhite(buf[p]));
    FUZZ_CHECK(Terminated(tok.get(), kDestSize));
    FUZZ_CHECK(std::strlen(tok.get()) <= static_cast<size_t>(p - start));

    std::unique_ptr<char[]> value = Dest();
    GetValue(buf, &p, value.get(), kDestSize);
    // The value runs to the end of the line.
    FUZZ_CHECK(static_cast<size_t>(p) == stripped);
    FUZZ_CHECK(Terminated(value.get(), kDestSize));

    size_t before = std::strlen(value.get());
    int16_t n = trim(value.get());
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) == std::strlen(value.get()));
    FUZZ_CHECK(static_cast<size_t>(n) <= before);
    FUZZ_CHECK(n == 0 || (value[0] != ' ' && value[n - 1] != ' '));
    return 0;
}
