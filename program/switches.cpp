// The command line: the switches, the usage text and the service-name
// cleaner.
#include "program/switches.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/common.h"
#include "program/exitstatus.h"
#include "vines/asciitext.h"
#include "program/runstate.h"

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

void Usage()
{
    Credits();
    for (const char *line : UsageText)
        std::fputs(line, stdout);
    std::exit(EXIT_NOT_RELEASED);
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

void ApplySwitches(int argc, char **argv)
{
    for (int k = argc - 1; k >= 1; k--) {
        const char *arg = argv[k];
        if (arg[0] != '/') {
            std::fprintf(stderr, "Not a legal parameter : %s.\nAborting...\n\n", arg);
            Usage();
        }
        switch (AsciiUpper(arg[1])) {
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

static bool IsBlankOrTab(char c)
{
    return c == ' ' || c == '\t';
}

void StripQuotes(char *s)
{
    const char *p = s;
    while (IsBlankOrTab(*p))
        p++;
    if (*p == '"')
        p++;
    size_t n = 0;
    while (p[n] != '\0' && p[n] != '"')
        n++;
    std::memmove(s, p, n);
    while (n > 0 && IsBlankOrTab(s[n - 1]))
        n--;
    s[n] = '\0';
}
