// The module common: console output and the error exits, the stack handlers
// and the helpers they use.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vines/asciitext.h"

// Console and exits. GuardStandardStreams comes before anything else a run
// does: descriptors 0 to 2 open, SIGPIPE and SIGXFSZ ignored.
void GuardStandardStreams();
void Credits();
[[noreturn]] void Adios(const char *msg, int16_t st, int16_t ECode);
[[noreturn]] void AdiosR(const char *msg, int16_t st, int16_t ECode);
void StripQuotes(char *s);

// The command line.
[[noreturn]] void Usage();
void ApplySwitches(int argc, char **argv);


// Line scanning helpers for PCTCP.INI. Destinations are bounded by their
// size argument; the sizes are those of the rewrite's buffers.
void SkipBlanks(const char *buf, int16_t *ptr);
void GetToken(const char *buf, int16_t *ptr, char *tok, size_t toksize);
void GetValue(const char *buf, int16_t *ptr, char *tok, size_t toksize);
void GetSecName(const char *buf, int16_t *ptr, char *secname, size_t secsize);
void StripTrailingCRLF(char *inbuf);
int16_t trim(char *msg);

// PC/TCP 2.0x: the stack's own commands. The check, before the release,
// refuses (ends the run) when a command cannot be found.
int16_t CheckOldFtp(int16_t Mode);
int16_t DeConfigOldFtp(int16_t Mode);
int16_t MySystem(char *sys, size_t size);
void ConvertIPToText(int32_t IP, char *out /* at least 16 bytes */);

// PC/TCP 2.1x and 2.2x: the PCTCP.INI rewrite.
enum labels {
    HOST_LBL = 0,
    DOMAIN_LBL,
    USER_LBL,
    IFACE_LBL,
    DNS_LBL1,
    DNS_LBL2,
    DNS_LBL3,
    LPRSERV_LBL,
    PRINTER_LBL,
    IP_LBL,
    SUBNET_LBL,
    ROUTER_LBL,
    BSERVER_LBL,
    OFFICE_LBL,
    PHONE_LBL,
    LAST_LBL
};

struct NEWFTP {
    const char *Section;
    const char *Heading;
    char *Value;
    int16_t Flag;
};

extern NEWFTP inifile[LAST_LBL];

// The rewrite reads the old file in blocks of PCTCP_BLOCK_SIZE bytes, and
// each line in pieces as MS-DOS tools read a text file: at most
// PCTCP_LINE_SIZE - 1 characters and a NUL.
enum { PCTCP_BLOCK_SIZE = 1 << 20, PCTCP_LINE_SIZE = 255 };

// The new file as the rewrite writes it (program/blockio.h).
struct PartWriter;

// The check, before the release, refuses (ends the run) when the file
// cannot be replaced, changing nothing; ftpnewstack then rewrites it.
int16_t CheckNewFtp(int16_t Mode);
int16_t ftpnewstack(int16_t Mode);
void MapConfigIntoFields();
void CheckCompletionofSection(PartWriter *Out, const char *secname);

// Stack types that are known but not implemented.
int16_t netmoldstack(int16_t Mode);
int16_t netmnewstack(int16_t Mode);
int16_t bmwstack(int16_t Mode);
