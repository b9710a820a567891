// The VINES client services that TAVOL calls: login identity, StreetTalk,
// profile entries, the service search and remote calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote/zelrec.h"

// Remote-call port: opaque to the program; a search or a StreetTalk lookup
// fills it and every remote call is addressed to it.
typedef unsigned char IPCPORT[16];

// Widths of StreetTalk names and profile entries, terminator included.
enum {
    STNAME_SIZE = 64,
    PROFILE_ENTRY_SIZE = 255,
};

// Status codes of the client services. 0 is success.
enum : uint16_t {
    VNS_OK = 0,
    VNSE_NOMEM = 104,      // memory ran out during a remote call
    VNSE_NOSVC = 163,      // nobody answered a service search
    VNSE_NOLOGIN = 901,    // nobody is logged in (also: client file missing or malformed)
    VNSE_BADNAME = 902,    // not a well-formed StreetTalk name
    VNSE_NONAME = 903,     // StreetTalk holds no such name
    VNSE_NOENTRY = 904,    // the profile holds no such entry
    VNSE_TIMEOUT = 905,    // no reply within the time-out
    VNSE_REFUSED = 906,    // the port's endpoint refused the datagram
    VNSE_NETERR = 907,     // the datagram could not be sent or received
    VNSE_BADPORT = 908,    // the port encodes no endpoint
    VNSE_SHORTREPLY = 909, // the reply ends before the result it must hold
    VNSE_NOCODE = 910,     // a failure reply carried the code 0
    VNSE_BADARG = 911,     // an argument the service cannot take
};

uint16_t VnsGetNonce(LSNonce *nonce);
uint16_t VnsGetUserName(char *name /* STNAME_SIZE */);
uint16_t VnsFormatStName(char *name /* STNAME_SIZE, rewritten in place */);
uint16_t VnsGetRpcPort(const char *name, IPCPORT port, char *found /* STNAME_SIZE */);
uint16_t VnsGetStProfileEntry(const char *user, const char *keyword,
                              char *entry /* PROFILE_ENTRY_SIZE */, char *group /* STNAME_SIZE */);
uint16_t VnsFindSvc(uint16_t category, IPCPORT port, int16_t hops, uint16_t constant,
                    uint32_t num1, uint32_t num2,
                    uint16_t len1, const void *data1, uint16_t len2, const void *data2,
                    uint16_t len3, const void *data3, uint16_t len4, const void *data4);

// Error word of the marshalling layer.
extern uint16_t vnsPackError;
void VnsInitPackError();

// String encoding on the wire: 16-bit count, the characters, a pad byte when
// the count is odd. _PString writes at most max - 1 characters (when flag is
// 1 or 2) and returns the bytes the string takes. _UString reads one string
// from place, of which avail bytes remain in the message; it stores at most
// max - 1 characters and a NUL, and returns the bytes the whole string takes
// as sent, or 0 when it does not fit in avail (dst is then left empty).
uint16_t _PString(const char *s, unsigned char *place, uint16_t flag, uint16_t max);
uint16_t _UString(char *dst, const unsigned char *place, uint16_t flag, uint16_t max, size_t avail);

// One remote call. *buf holds a heap request of len bytes whose arguments
// start at offset 12; the header is written here and the request is freed on
// every path. Returns 0 with *buf set to a new heap block holding the reply
// (the caller frees it), the code of a failure reply, or a status above; on
// a nonzero result *buf is null.
uint16_t _CallRemote(const IPCPORT port, uint16_t procedure, unsigned char **buf, uint16_t len,
                     uint16_t timeout, uint16_t header, uint16_t reserved);

// Length of the reply block that the last successful _CallRemote handed out;
// 0 for any other pointer.
size_t VnsReplyLength(const unsigned char *reply);
