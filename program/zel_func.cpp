// Service location: the settings strings of the environment variable "ZEL"
// and the profile entry "!SETZEL", the nearest-service search, the StreetTalk
// lookup of a named service and the default stack type.
#include "program/zel_func.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/common.h"
#include "program/exitstatus.h"
#include "vines/asciitext.h"
#include "program/runstate.h"
#include "remote/zelrpc.h"

namespace {

// Rooms of the settings string's work buffers, terminator included.
enum {
    RESULT_SIZE = 80,
    TEMPSVC_SIZE = 64,
    TEMPPROTOCOL_SIZE = 8,
    TEMPHOP_SIZE = 4,
    TEMPRANGE_SIZE = 20,
    NAME_SCAN_LIMIT = 255, // the leading name is never looked for beyond this
};

// The service's default stack name may come back with up to 31 characters.
enum { DEFPROTOCOL_SIZE = 32 };

// Steps from a switch letter over the letter and its separator onto the
// first character of the value. A letter or separator at the very end of the
// string leaves the position on the NUL, so the value is empty.
void SkipToValue(const char *buf, size_t &i)
{
    ++i;
    if (buf[i] != '\0')
        ++i;
}

// Collects a value up to the next blank or the end of the string into dst,
// cutting it to the room of dst; the scan still moves over the whole value so
// that the next switch is found where the value really ends.
void CollectValue(const char *buf, size_t &i, char *dst, size_t size)
{
    size_t j = 0;
    while (buf[i] != '\0' && buf[i] != ' ') {
        if (j + 1 < size)
            dst[j++] = buf[i];
        ++i;
    }
    dst[j] = '\0';
}

// The hop count of a settings string, read like atoi: leading white space,
// an optional sign, the leading digits; 0 when there are none. The value has
// at most three characters, so it always fits.
int16_t HopValue(const char *text)
{
    return static_cast<int16_t>(std::strtol(text, nullptr, 10));
}

} // namespace

void GetZELEnvironment()
{
    const char *value = std::getenv("ZEL");
    if (value == nullptr)
        return;
    char result[RESULT_SIZE];
    CopyText(result, value);
    ParseString(result);
}

void GetServiceFromProfile()
{
    // Only the profile may name an alternate service.
    AlternateService[0] = '\0';

    // Cleared first: a lookup that succeeds without writing text parses as
    // an empty entry, never as stack garbage.
    char buf[PROFILE_ENTRY_SIZE] = {};
    char defgrp[STNAME_SIZE] = {};
    if (VnsGetStProfileEntry(UserName, "!SETZEL", buf, defgrp) != VNS_OK)
        return;
    buf[PROFILE_ENTRY_SIZE - 1] = '\0';
    ParseString(buf);
}

void ParseString(const char *buf)
{
    // Positions are unsigned and wide so that any NUL-terminated text is
    // scanned safely, whatever its length.
    size_t i = 0;
    int16_t InQuote = 0;

    if (buf[0] != '/') {
        char TempSvc[TEMPSVC_SIZE];
        size_t j = 0;
        if (buf[0] == '"') {
            InQuote = 1;
            i = 1;
        }
        while (buf[i] != '\0' && i < NAME_SCAN_LIMIT && (buf[i] != ' ' || InQuote)) {
            if (buf[i] == '"')
                InQuote = 0;
            else if (j + 1 < sizeof TempSvc)
                TempSvc[j++] = buf[i];
            ++i;
        }
        TempSvc[j] = '\0';
        if (ServiceName[0] == '\0') {
            CopyText(ServiceName, TempSvc);
            if (DebugMode)
                std::printf("ZEL Service %s found in user's profile.\n", TempSvc);
        }
    }

    while (buf[i] != '\0') {
        while (buf[i] != '\0' && buf[i] != '/')
            ++i;
        if (buf[i] == '\0')
            break;
        ++i;
        switch (AsciiUpper(buf[i])) {
        case 'A':
            SkipToValue(buf, i);
            CollectValue(buf, i, AlternateService, sizeof AlternateService);
            if (DebugMode)
                std::printf("Alternate ZEL Service %s found in user's profile.\n", AlternateService);
            break;
        case 'H': {
            char TempHop[TEMPHOP_SIZE];
            SkipToValue(buf, i);
            CollectValue(buf, i, TempHop, sizeof TempHop);
            if (HopCount == 15) {
                HopCount = HopValue(TempHop);
                if (DebugMode)
                    std::printf("ZEL HopCount %d found in user's profile.\n", HopCount);
            }
            break;
        }
        case 'N':
            NoAlt = 1;
            break;
        case 'P': {
            char TempProtocol[TEMPPROTOCOL_SIZE];
            SkipToValue(buf, i);
            CollectValue(buf, i, TempProtocol, sizeof TempProtocol);
            if (ProtocolName[0] == '\0') {
                CopyText(ProtocolName, TempProtocol);
                if (DebugMode)
                    std::printf("ZEL Protocol %s found in user's profile.\n", TempProtocol);
            }
            break;
        }
        case 'R': {
            // Cut to what RuleName holds, so the trace shows what is kept.
            char TempRange[TEMPRANGE_SIZE];
            SkipToValue(buf, i);
            CollectValue(buf, i, TempRange, sizeof RuleName);
            if (RuleName[0] == '\0') {
                CopyText(RuleName, TempRange);
                if (DebugMode)
                    std::printf("ZEL Rule %s found in user's profile.\n", TempRange);
            }
            break;
        }
        default:
            break;
        }
    }
}

void FindNearestZELService(char *name, int16_t buflen, const void *buf)
{
    if (DebugMode)
        std::printf("\nLooking for a Halvex Service %d hops away.", HopCount);

    // The radius is counted in int so that a HopCount of 32767 cannot wrap
    // it round and search for ever.
    for (int hops = 0; hops <= HopCount; ++hops) {
        uint16_t found = VnsFindSvc(0x170, SvcPort, static_cast<int16_t>(hops), 4, 41100, 70000,
                                    static_cast<uint16_t>(buflen), buf, 0, nullptr, 0, nullptr, 0,
                                    nullptr);
        if (found == VNS_OK) {
            UsePort = 1;
            Svcstats svcstat{};
            int16_t st = static_cast<int16_t>(SvcStatus(SvcPort, name, &svcstat));
            if (st == 0) {
                CopyText(name, SERVICE_SIZE, svcstat.svcname, sizeof svcstat.svcname);
                CopyText(SvcServer, svcstat.location, sizeof svcstat.location);
                if (DebugMode)
                    std::printf("\nUsing %s on Server %s\n", name, SvcServer);
            } else if (DebugMode) {
                std::printf("\nCannot get service name. Err=%d\n", st);
            }
            return;
        }
        if (DebugMode)
            std::printf(".");
    }
    Adios("Cannot find a Halvex Service close by.", 163, EXIT_NO_SERVICE);
}

void ValidateService(char *svc)
{
    if (UsePort)
        return;
    int16_t st = static_cast<int16_t>(VnsFormatStName(svc));
    if (st != 0)
        Adios("Service name cannot be found.", st, EXIT_BAD_SERVICE);
    st = static_cast<int16_t>(VnsGetRpcPort(svc, SvcPort, OServiceName));
    if (st != 0)
        Adios("Cannot find this service's port.", st, EXIT_NO_PORT);
}

void FindTheProtocol(char *protocol)
{
    char def[DEFPROTOCOL_SIZE] = {};
    uint16_t st = ZELGetDefaultProtocol(SvcPort, def);
    def[DEFPROTOCOL_SIZE - 1] = '\0';
    if (st == 0) {
        if (DebugMode)
            std::printf("Default protocol found is '%s'.\n", def);
        // A name too long for the buffer is cut; like any name that is not a
        // stack type it then matches nothing, so no stack is touched on a guess.
        CopyText(protocol, PROTOCOL_SIZE, def);
    }
    if (protocol[0] == '\0') {
        if (DebugMode)
            std::printf("No default protocol found, assuming FTP 2.1 or greater (Ethernet)\n");
        CopyText(protocol, PROTOCOL_SIZE, protocols[PROT_FTP21E]);
    }
}
