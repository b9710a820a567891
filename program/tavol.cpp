// TAVOL: gives the PC's leased IP address back to the ZEL service and then
// deconfigures the PC's TCP/IP stack.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/common.h"
#include "program/tavol.h"
#include "program/zel_func.h"
#include "remote/zelrpc.h"

// One deconfiguration handler per stack type, parallel to protocols.
struct FUNC {
    int16_t (*func)(int16_t Mode);
};

FUNC StackConfig[PROT_LAST] = {
    {DeConfigOldFtp}, // PROT_FTP20I
    {DeConfigOldFtp}, // PROT_FTP20E
    {ftpnewstack},    // PROT_FTP21I
    {ftpnewstack},    // PROT_FTP21E
    {ftpnewstack},    // PROT_FTP22I
    {ftpnewstack},    // PROT_FTP22E
    {netmoldstack},   // PROT_CHAM30
    {netmnewstack},   // PROT_CHAM31
    {bmwstack},       // PROT_BMW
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
        Adios("Cannot verify nonce. make sure you are logged in.", static_cast<int16_t>(st), 1);
    st = VnsGetUserName(UserName);
    if (st != 0)
        Adios("Cannot verify username. Make sure you are logged in.", static_cast<int16_t>(st), 1);

    if (ServiceName[0] == '\0' || ProtocolName[0] == '\0') {
        GetZELEnvironment();
        GetServiceFromProfile();
        if (ServiceName[0] == '\0')
            SearchNearest();
    }
    ValidateService(ServiceName);
    if (ProtocolName[0] == '\0')
        FindTheProtocol(ProtocolName);
    if (DebugMode)
        std::printf("\nContacting %s to release IP.", ServiceName);

    for (;;) {
        st = ZELReleaseIPAddress(SvcPort, &MyNonce, OurIPConfig.IP);
        if (st == 0)
            break;
        if (NoAlt || UsePort)
            AdiosR("Could not release IP address. See your admin.", static_cast<int16_t>(st), 1);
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
    return 0;
}
