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

static const char *const UsageText[] = {
    "USAGE: TAVOL [/S:Service] [/Q] [/D]\n\n",
    "   /S: Specify the StreetTalk name of the ZEL service.  If the service\n",
    "       contains spaces you must enclose the name within double quotes.\n",
    "   /P: Specify the protocol name this PC is using. Supported protocols are:\n",
    "        FTP20I  FTP's 2.0x ibanyan software.\n",
    "        FTP20E  FTP's 2.0x ebanyan software.\n",
    "        FTP21I  FTP's 2.1x ibanyan software.\n",
    "        FTP21E  FTP's 2.1x ebanyan software.\n",
    "        FTP22I  FTP's 2.2x ibanyan software.\n",
    "        FTP22E  FTP's 2.2x ebanyan software.\n",
    "        BMW     Beam And Whiteside\n",
    "   /H: Specify the Hop Count.\n",
    "   /Q   Quiet mode. No output from this software.\n",
    "   /D   Debug mode. Debug information will be displayed.\n",
    "   /?   Display usage.\n\n",
};

[[noreturn]] static void Usage()
{
    Credits();
    for (const char *line : UsageText)
        std::fputs(line, stdout);
    std::exit(1);
}

static char UpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

static bool SameNameIgnoringCase(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (UpperAscii(*a) != UpperAscii(*b))
            return false;
    return *a == *b;
}

// A decimal hop count: leading white space, an optional sign, the leading
// digits; no digits give 0. Values beyond 16 bits stop at the nearest bound.
static int16_t HopValue(const char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = (*s++ == '-');
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        if (v <= 32768)
            v = v * 10 + (*s - '0');
    if (negative)
        v = -v;
    if (v > 32767)
        v = 32767;
    if (v < -32768)
        v = -32768;
    return static_cast<int16_t>(v);
}

// The value of a value switch starts at its fourth character; a switch of
// two characters has an empty value.
static const char *SwitchValue(const char *arg)
{
    return arg[2] == '\0' ? "" : arg + 3;
}

static void ApplySwitches(int argc, char **argv)
{
    for (int k = argc - 1; k >= 1; k--) {
        const char *arg = argv[k];
        if (arg[0] != '/') {
            std::fprintf(stderr, "Not a legal parameter : %s.\nAborting...\n\n", arg);
            Usage();
        }
        switch (UpperAscii(arg[1])) {
        case 'S':
            CopyText(ServiceName, SwitchValue(arg));
            StripQuotes(ServiceName);
            break;
        case 'P':
            CopyText(ProtocolName, SwitchValue(arg));
            break;
        case 'H':
            HopCount = HopValue(SwitchValue(arg));
            break;
        case 'Q':
            QuietMode = 1;
            // "No output from this software": the success line goes too.
            SwitchQ = 1;
            break;
        case 'D':
            DebugMode = 1;
            break;
        case '?':
            Usage();
        default:
            std::fprintf(stderr, "Not a legal option : %c.\nAborting...\n\n", arg[1]);
            Usage();
        }
    }
}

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
        if (!SameNameIgnoringCase(protocols[i], ProtocolName))
            continue;
        if (DebugMode)
            std::printf("Deconfiguring use with %s (%d).\n", protocols[i], i);
        (void)StackConfig[i].func(1);
    }
}

int main(int argc, char **argv)
{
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
