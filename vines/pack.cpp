// The string packers of the remote-call layer and their shared error word.
#include <cstring>

#include "vines/textcopy.h"
#include "vines/vns_internal.h"

uint16_t vnsPackError = 0;

void VnsInitPackError()
{
    vnsPackError = 0;
}

namespace {

// Longest count whose whole string (count, characters, pad) still has a
// size that the 16-bit result can hold.
const size_t MAX_COUNT = 65532;

size_t WireSize(size_t n)
{
    return 2 + n + (n & 1);
}

} // namespace

uint16_t _PString(const char *s, unsigned char *place, uint16_t flag, uint16_t max)
{
    if (vnsPackError)
        return 0;
    size_t n = 0;
    if (s != nullptr && max > 0) {
        size_t room = max - 1u;
        if (room > MAX_COUNT)
            room = MAX_COUNT;
        n = strnlen(s, room);
    }
    if ((flag == 1 || flag == 2) && place != nullptr) {
        PutU16(place, static_cast<uint16_t>(n));
        if (n > 0)
            std::memcpy(place + 2, s, n);
        if (n & 1)
            place[2 + n] = 0;
    }
    return static_cast<uint16_t>(WireSize(n));
}

uint16_t _UString(char *dst, const unsigned char *place, uint16_t /*flag*/, uint16_t max,
                  size_t avail)
{
    if (vnsPackError)
        return 0;
    size_t n = avail >= 2 && place != nullptr ? GetU16(place) : 0;
    size_t whole = WireSize(n);
    if (avail < 2 || place == nullptr || whole > avail || whole > 0xFFFF) {
        // Cut short: nothing of it may be read.
        if (dst != nullptr && max > 0)
            dst[0] = '\0';
        return 0;
    }
    if (dst != nullptr && max > 0)
        CopyText(dst, max, reinterpret_cast<const char *>(place + 2), n);
    return static_cast<uint16_t>(whole);
}
