// USvcstats: a service's status record out of a status reply.
#include "remote/zelrpc.h"

uint16_t USvcstats(Svcstats *pv, const unsigned char *buf, uint16_t flag, size_t avail) {
    if (vnsPackError)
        return 0;
    // Unpack into a local so that a cut record leaves *pv as it was.
    Svcstats rec{};
    const unsigned char *p = buf;
    size_t left = avail;
    uint16_t n = _UString(rec.svcname, p, flag, sizeof rec.svcname, left);
    if (n == 0)
        return 0;
    p += n;
    left -= n;
    if (left < 2)
        return 0;
    rec.svccat = GetU16(p);
    p += 2;
    left -= 2;
    n = _UString(rec.location, p, flag, sizeof rec.location, left);
    if (n == 0)
        return 0;
    p += n;
    left -= n;
    // numactses, numtotses, uptime, statflgs
    if (left < 12)
        return 0;
    rec.numactses = GetU16(p);
    rec.numtotses = GetU32(p + 2);
    rec.uptime = GetU32(p + 6);
    rec.statflgs = GetU16(p + 10);
    p += 12;
    *pv = rec;
    return static_cast<uint16_t>(p - buf);
}
