// Client stubs of the ZEL service's remote procedures and their packers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote/zelrec.h"
#include "vines/byteorder.h"
#include "vines/vns.h"

// Procedure numbers of the ZEL service.
enum {
    ZEL_PROC_RELEASE = 11,
    ZEL_PROC_DEFPROTOCOL = 34,
    ZEL_PROC_SVCSTATUS = 253,
};

// Every stub waits this long for its reply, in the client's time-out unit,
// and hands this value to the header.
enum {
    ZEL_TIMEOUT = 75,
    ZEL_HEADER = 1,
};

// Stubs: 0 on success, else the failing call's status (one of vines/vns.h,
// or the service's own code from a failure reply). A reply too short for the
// result gives VNSE_SHORTREPLY; a failed call leaves the caller's record or
// buffer as it was.
uint16_t ZELReleaseIPAddress(const IPCPORT _servport, const LSNonce *Nonce, int32_t IP);
uint16_t SvcStatus(const IPCPORT _servport, const char *svcname, Svcstats *svcstat);
// Protocol receives at most 31 characters and a NUL: it must hold 32 bytes.
uint16_t ZELGetDefaultProtocol(const IPCPORT _servport, char *Protocol);

// Packers write a record into a message at buf and return the bytes it takes.
uint16_t PLSNonce(const LSNonce *pv, unsigned char *buf, uint16_t flag);
uint16_t PSessionHandle(const void *pv, unsigned char *buf, uint16_t flag, uint16_t size);
// Unpacker: reads a status record from buf, of which avail bytes remain in
// the reply. Returns the bytes the record takes, or 0 (pv untouched) when the
// whole record does not lie within avail.
uint16_t USvcstats(Svcstats *pv, const unsigned char *buf, uint16_t flag, size_t avail);
