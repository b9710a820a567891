// Client stubs of the ZEL service's remote procedures and their packers.
#pragma once

#include <cstdint>

#include "remote/zelrec.h"
#include "vines/vns.h"

// Procedure numbers of the ZEL service.
enum {
    ZEL_PROC_RELEASE = 11,
    ZEL_PROC_DEFPROTOCOL = 34,
    ZEL_PROC_SVCSTATUS = 253,
};

// Stubs: 0 on success, else the failing call's status (Part of vns.h's list,
// or the service's own code from a failure reply).
uint16_t ZELReleaseIPAddress(const IPCPORT _servport, const LSNonce *Nonce, int32_t IP);
uint16_t SvcStatus(const IPCPORT _servport, const char *svcname, Svcstats *svcstat);
uint16_t ZELGetDefaultProtocol(const IPCPORT _servport, char *Protocol);

// Packers write a record into a message at buf and return the bytes it takes.
uint16_t PLSNonce(const LSNonce *pv, unsigned char *buf, uint16_t flag);
uint16_t PSessionHandle(const void *pv, unsigned char *buf, uint16_t flag, uint16_t size);
// Unpacker: reads a status record from buf; the caller has checked that the
// whole record lies within the reply.
uint16_t USvcstats(Svcstats *pv, const unsigned char *buf, uint16_t flag);
