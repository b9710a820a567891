// Records exchanged with the ZEL service and kept in the run state.
#pragma once

#include <cstdint>

// Nonce of the current VINES login.
struct LSNonce {
    unsigned char server[6];
    uint32_t stamp;
    uint32_t date;
};

// Status record of a VINES service, as the status call returns it.
struct Svcstats {
    char svcname[64];
    uint16_t svccat;
    char location[64];
    uint16_t numactses;
    uint32_t numtotses;
    uint32_t uptime;
    uint16_t statflgs;
};

// IP configuration of one address lease.
struct ZELReturn {
    int32_t Rule;
    int32_t IP;
    int32_t DefGate;
    int32_t SubnetMask;
    char DefDomain[128];
    char VinesServer[16];
    int32_t DNSServer1;
    int32_t DNSServer2;
    int32_t DNSServer3;
    int32_t LPRServer;
    char HostName[128];
    char UserName[64];
    char Office[128];
    char TelNumber[20];
};
