// SvcStatus: asks a service for its status record.
#include <cstdlib>

#include "remote/zelrpc.h"

uint16_t SvcStatus(const IPCPORT _servport, const char *svcname, Svcstats *svcstat) {
    VnsInitPackError();
    // Header and the longest name string: count, 63 characters, pad byte.
    auto *_buf = static_cast<unsigned char *>(std::malloc(12 + 66));
    if (_buf == nullptr)
        return VNSE_NOMEM;
    unsigned char *_bp = _buf + 12;
    _bp += _PString(svcname, _bp, 1, STNAME_SIZE);
    uint16_t _status = _CallRemote(_servport, ZEL_PROC_SVCSTATUS, &_buf,
                                   static_cast<uint16_t>(_bp - _buf), ZEL_TIMEOUT, ZEL_HEADER, 0);
    if (_status == 0) {
        size_t len = VnsReplyLength(_buf);
        if (len < 4 || USvcstats(svcstat, _buf + 4, 1, len - 4) == 0) {
            if (vnsPackError == 0)
                _status = VNSE_SHORTREPLY;
        }
        std::free(_buf);
    }
    return _status ? _status : vnsPackError;
}
