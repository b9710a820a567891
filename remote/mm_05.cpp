// PLSNonce: the login nonce in its 14-byte wire form.
#include "remote/zelrpc.h"

uint16_t PLSNonce(const LSNonce *pv, unsigned char *buf, uint16_t flag) {
    if (vnsPackError)
        return 0;
    PSessionHandle(pv->server, buf, flag, sizeof pv->server);
    if (flag & 3) {
        PutU32(buf + 6, pv->stamp);
        PutU32(buf + 10, pv->date);
    }
    return 14;
}
