// The one way text enters a fixed buffer in TAVOL.
#pragma once

#include <cstddef>
#include <cstring>

// Copies at most srclen bytes of src (less if a NUL comes first) into dst,
// cutting the text to size - 1 characters, and always terminates dst.
// Returns the number of characters stored. A null src stores an empty text.
// dst and src may not overlap.
inline size_t CopyText(char *dst, size_t size, const char *src, size_t srclen = static_cast<size_t>(-1))
{
    if (size == 0)
        return 0;
    size_t n = 0;
    if (src != nullptr) {
        size_t room = size - 1;
        if (srclen < room)
            room = srclen;
        // Byte by byte: src may be a buffer shorter than room that ends in a NUL.
        while (n < room && src[n] != '\0')
            n++;
        std::memcpy(dst, src, n);
    }
    dst[n] = '\0';
    return n;
}

template <size_t N>
inline size_t CopyText(char (&dst)[N], const char *src, size_t srclen = static_cast<size_t>(-1))
{
    return CopyText(dst, N, src, srclen);
}
