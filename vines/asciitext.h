// Case in names is ASCII case only: the bytes of the PC's code page above
// 0x7F stay as they are, and the locale plays no part.
#pragma once

inline char AsciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool SameTextIgnoringCase(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (AsciiUpper(*a) != AsciiUpper(*b))
            return false;
    return *a == *b;
}
