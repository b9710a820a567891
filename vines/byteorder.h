// Integers on the wire go most significant byte first, in the remote calls
// and the service search alike.
#pragma once

#include <cstdint>

inline void PutU16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void PutU32(unsigned char *p, uint32_t v)
{
    PutU16(p, static_cast<uint16_t>(v >> 16));
    PutU16(p + 2, static_cast<uint16_t>(v));
}

inline uint16_t GetU16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t GetU32(const unsigned char *p)
{
    return static_cast<uint32_t>(GetU16(p)) << 16 | GetU16(p + 2);
}
