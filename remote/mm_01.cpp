// PSessionHandle: a fixed byte array, sent as held.
#include <cstring>

#include "remote/zelrpc.h"

uint16_t PSessionHandle(const void *pv, unsigned char *buf, uint16_t flag, uint16_t size) {
    if (vnsPackError)
        return 0;
    // Bits 0 and 1 ask for the bytes; otherwise only the size is wanted.
    if (flag & 3)
        std::memcpy(buf, pv, size);
    return size;
}
