// ZELReleaseIPAddress: gives a leased address back to the ZEL service.
#include <cstdlib>

#include "remote/zelrpc.h"

uint16_t ZELReleaseIPAddress(const IPCPORT _servport, const LSNonce *Nonce, int32_t IP) {
    VnsInitPackError();
    // Header, the nonce and the address.
    auto *_buf = static_cast<unsigned char *>(std::malloc(12 + 14 + 4));
    if (_buf == nullptr)
        return VNSE_NOMEM;
    unsigned char *_bp = _buf + 12;
    _bp += PLSNonce(Nonce, _bp, 1);
    PutU32(_bp, static_cast<uint32_t>(IP));
    _bp += 4;
    uint16_t _status = _CallRemote(_servport, ZEL_PROC_RELEASE, &_buf,
                                   static_cast<uint16_t>(_bp - _buf), ZEL_TIMEOUT, ZEL_HEADER, 0);
    // The result is the reply type itself: the release reads no field of
    // its reply, so a type-2 reply is success whatever follows the type.
    if (_status == 0)
        std::free(_buf);
    return _status ? _status : vnsPackError;
}
