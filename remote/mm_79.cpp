// ZELGetDefaultProtocol: asks the service for its default stack type name.
#include <cstdlib>

#include "remote/zelrpc.h"
#include "vines/textcopy.h"

// The name as unpacked: 31 characters and the NUL.
enum { DEFPROTOCOL_SIZE = 32 };

uint16_t ZELGetDefaultProtocol(const IPCPORT _servport, char *Protocol) {
    VnsInitPackError();
    // The request is the bare header.
    auto *_buf = static_cast<unsigned char *>(std::malloc(12));
    if (_buf == nullptr)
        return VNSE_NOMEM;
    unsigned char *_bp = _buf + 12;
    uint16_t _status = _CallRemote(_servport, ZEL_PROC_DEFPROTOCOL, &_buf,
                                   static_cast<uint16_t>(_bp - _buf), ZEL_TIMEOUT, ZEL_HEADER, 0);
    if (_status == 0) {
        size_t len = VnsReplyLength(_buf);
        char name[DEFPROTOCOL_SIZE];
        if (len >= 4 && _UString(name, _buf + 4, 1, DEFPROTOCOL_SIZE, len - 4) != 0)
            CopyText(Protocol, DEFPROTOCOL_SIZE, name);
        else if (vnsPackError == 0)
            _status = VNSE_SHORTREPLY;
        std::free(_buf);
    }
    return _status ? _status : vnsPackError;
}
