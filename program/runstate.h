// The run state of TAVOL: every program-wide variable, its width and initial
// value, and who writes and reads it. Nothing here survives a run; the
// definitions are in runstate.cpp.
#pragma once

#include <cstdint>

#include "remote/zelrec.h"
#include "vines/textcopy.h"
#include "vines/vns.h"

#define TAVOL_VERSION "1.20"

// Stack types; they index protocols and StackConfig alike.
enum {
    PROT_FTP20I = 0,
    PROT_FTP20E = 1,
    PROT_FTP21I = 2,
    PROT_FTP21E = 3,
    PROT_FTP22I = 4,
    PROT_FTP22E = 5,
    PROT_CHAM30 = 6,
    PROT_CHAM31 = 7,
    PROT_BMW = 8,
    PROT_LAST = 9
};

// Names of the stack types, in enumeration order, then a null entry.
extern const char *const protocols[PROT_LAST + 1];

// Widths of the text buffers, terminator included.
enum {
    SERVICE_SIZE = 64,
    PROTOCOL_SIZE = 20,
    RULE_SIZE = 16,
    FILENAME_SIZE = 128,
};

// Flags and numbers.
extern int16_t HopCount;   // 15 = default and "unset"; main (/H), ParseString -> the search
extern int16_t QuietMode;  // main (/Q) -> Credits, Adios, AdiosR
extern int16_t DebugMode;  // main (/D) -> every trace line, MySystem
extern int16_t UsePort;    // FindNearestZELService -> ValidateService, the release loop
extern int16_t NoAlt;      // ParseString (/N) -> the release loop
extern int16_t SwitchQ;    // gate of the success line; set by /Q (see docs/decisions.md)

// Names and buffers.
extern char ServiceName[SERVICE_SIZE];      // main (/S), ParseString, ValidateService, the search
extern char AlternateService[SERVICE_SIZE]; // ParseString (/A), GetServiceFromProfile, main
extern char ProtocolName[PROTOCOL_SIZE];    // main (/P), ParseString, FindTheProtocol -> DeConfigurePC
extern char RuleName[RULE_SIZE];            // ParseString (/R); read by nothing else
extern char UserName[STNAME_SIZE];          // main (VnsGetUserName) -> GetServiceFromProfile
extern char OServiceName[STNAME_SIZE];      // ValidateService (VnsGetRpcPort); read by nothing
extern char SvcServer[STNAME_SIZE];         // FindNearestZELService: the found service's server
extern char filename[FILENAME_SIZE];        // ftpnewstack: PCTCP.INI
extern char filenamebak[FILENAME_SIZE];     // ftpnewstack: its backup

// Records and ports.
extern LSNonce MyNonce;      // main (VnsGetNonce) -> search key, release calls
extern IPCPORT SvcPort;      // ValidateService, the search; cleared by main -> every remote call
extern ZELReturn OurIPConfig; // zeroed by main; its IP (0) goes out in every release
