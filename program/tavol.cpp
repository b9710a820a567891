// TAVOL: gives the PC's leased IP address back to the ZEL service and then
// deconfigures the PC's TCP/IP stack.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/common.h"
#include "program/exitstatus.h"
#include "program/oldftp.h"
#include "program/otherstacks.h"
#include "program/pctcp.h"
#include "program/runstate.h"
#include "program/switches.h"
#include "program/zel_func.h"
#include "vines/asciitext.h"
#include "remote/zelrpc.h"

// One deconfiguration handler per stack type, parallel to protocols, and
// the check that runs before the release: whatever it refuses ends the run
// with the lease and the stack as they were. A type with no check has
// nothing that could refuse it.
struct FUNC {
    int16_t (*check)(int16_t Mode);
    int16_t (*func)(int16_t Mode);
};

FUNC StackConfig[PROT_LAST] = {
    {CheckOldFtp, DeConfigOldFtp}, // PROT_FTP20I
    {CheckOldFtp, DeConfigOldFtp}, // PROT_FTP20E
    {CheckNewFtp, ftpnewstack},    // PROT_FTP21I
    {CheckNewFtp, ftpnewstack},    // PROT_FTP21E
    {CheckNewFtp, ftpnewstack},    // PROT_FTP22I
    {CheckNewFtp, ftpnewstack},    // PROT_FTP22E
    {nullptr, netmoldstack},       // PROT_CHAM30
    {nullptr, netmnewstack},       // PROT_CHAM31
    {nullptr, bmwstack},           // PROT_BMW
};

// The search key: "1" and the login nonce exactly as the PC holds it, the
// two numbers least significant byte first.
static void BuildSearchKey(unsigned char key[15])
{
    key[0] = '1';
    std::memcpy(key + 1, MyNonce.server, 6);
    for (int b = 0; b < 4; b++) {
        key[7 + b] = static_cast<unsigned char>(MyNonce.stamp >> (8 * b));
        key[11 + b] = static_cast<unsigned char>(MyNonce.date >> (8 * b));
    }
}

static void SearchNearest()
{
    unsigned char key[15];
    BuildSearchKey(key);
    FindNearestZELService(ServiceName, 15, key);
}

// Everything the deconfiguration could refuse is asked before the release,
// so that a refusal never leaves the address given back while the stack
// still uses it. It prints nothing: the trace comes with the work.
void CheckDeConfigurePC()
{
    for (int i = 0; i < PROT_LAST; i++)
        if (SameTextIgnoringCase(protocols[i], ProtocolName) && StackConfig[i].check != nullptr)
            (void)StackConfig[i].check(1);
}

void DeConfigurePC()
{
    for (int i = 0; i < PROT_LAST; i++) {
        if (!SameTextIgnoringCase(protocols[i], ProtocolName))
            continue;
        if (DebugMode)
            std::printf("Deconfiguring use with %s (%d).\n", protocols[i], i);
        (void)StackConfig[i].func(1);
    }
}

int main(int argc, char **argv)
{
    GuardStandardStreams();
    Credits();
    std::memset(&OurIPConfig, 0, sizeof OurIPConfig);
    ApplySwitches(argc, argv);

    uint16_t st = VnsGetNonce(&MyNonce);
    if (st != 0)
        Adios("Cannot verify nonce. make sure you are logged in.", static_cast<int16_t>(st), EXIT_NOT_RELEASED);
    st = VnsGetUserName(UserName);
    if (st != 0)
        Adios("Cannot verify username. Make sure you are logged in.", static_cast<int16_t>(st), EXIT_NOT_RELEASED);

    if (ServiceName[0] == '\0' || ProtocolName[0] == '\0') {
        GetZELEnvironment();
        GetServiceFromProfile();
        if (ServiceName[0] == '\0')
            SearchNearest();
    }
    ValidateService(ServiceName);
    if (ProtocolName[0] == '\0')
        FindTheProtocol(ProtocolName);
    CheckDeConfigurePC();
    if (DebugMode)
        std::printf("\nContacting %s to release IP.", ServiceName);

    for (;;) {
        st = ZELReleaseIPAddress(SvcPort, &MyNonce, OurIPConfig.IP);
        if (st == 0)
            break;
        if (NoAlt || UsePort)
            AdiosR("Could not release IP address. See your admin.", static_cast<int16_t>(st), EXIT_NOT_RELEASED);
        if (AlternateService[0] != '\0') {
            if (DebugMode)
                std::printf("\nPrimary service is down. Using %s as alternate.", AlternateService);
            std::memset(SvcPort, 0, sizeof SvcPort);
            ValidateService(AlternateService);
            CopyText(ServiceName, AlternateService);
            AlternateService[0] = '\0';
        } else {
            SearchNearest();
        }
    }

    if (SwitchQ == 0)
        std::printf("IP Address released from %s.\n\n", ServiceName);
    DeConfigurePC();
    return EXIT_RELEASED;
}
