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
    if (_status == 0) {
        // The result is the reply type itself; whatever follows the header
        // is not ours to judge, but a reply shorter than its header is.
        if (VnsReplyLength(_buf) < 4)
            _status = VNSE_SHORTREPLY;
        std::free(_buf);
    }
    return _status ? _status : vnsPackError;
}
