// The command-line switches (ApplySwitches) and the service-name cleaner
// (StripQuotes) on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program/switches.h"
#include "vines/asciitext.h"
#include "program/runstate.h"
#include "fuzz/fuzz_check.h"

namespace {

// A few arguments are enough to mix every switch with every other.
constexpr size_t kMaxArgs = 8;

bool Terminated(const char *buf, size_t width) {
    return std::memchr(buf, '\0', width) != nullptr;
}

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// StripQuotes leaves no double quote and no trailing blank or tab, and never
// makes a text longer.
void CheckStripped(const char *s, size_t before) {
    size_t n = std::strlen(s);
    FUZZ_CHECK(n <= before);
    FUZZ_CHECK(std::strchr(s, '"') == nullptr);
    FUZZ_CHECK(n == 0 || !IsBlankOrTab(s[n - 1]));
}

// Only switches ApplySwitches takes without ending the process: anything
// else, and /?, goes through Usage, which exits. The filter is the harness's,
// not the program's.
bool Applicable(const std::string &arg) {
    return arg.size() >= 2 && arg[0] == '/' && std::strchr("SPHQDsphqd", arg[1]) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The cleaner alone, on the whole input as one text in a buffer of its
    // own length, so a read or write past its end is caught.
    {
        std::vector<char> text(data, data + size);
        text.push_back('\0');
        size_t before = std::strlen(text.data());
        StripQuotes(text.data());
        CheckStripped(text.data(), before);
    }

    // Arguments are separated by newlines; an argument ends at a NUL, as it
    // would in a real argument list.
    std::vector<std::string> args;
    args.emplace_back("tavol");
    size_t at = 0;
    while (at <= size && args.size() <= kMaxArgs) {
        const uint8_t *nl =
            at < size ? static_cast<const uint8_t *>(std::memchr(data + at, '\n', size - at))
                      : nullptr;
        size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : size;
        std::string arg(reinterpret_cast<const char *>(data + at), end - at);
        arg = arg.c_str();
        if (Applicable(arg))
            args.push_back(arg);
        at = end + 1;
    }
    // Each argument in a heap block of its own length.
    std::vector<std::vector<char>> blocks;
    std::vector<char *> argv;
    for (const std::string &a : args) {
        blocks.emplace_back(a.begin(), a.end());
        blocks.back().push_back('\0');
    }
    for (std::vector<char> &b : blocks)
        argv.push_back(b.data());
    argv.push_back(nullptr);

    ServiceName[0] = '\0';
    ProtocolName[0] = '\0';
    HopCount = 15;
    QuietMode = 0;
    SwitchQ = 0;
    DebugMode = 0;

    ApplySwitches(static_cast<int>(args.size()), argv.data());

    FUZZ_CHECK(Terminated(ServiceName, sizeof ServiceName));
    FUZZ_CHECK(Terminated(ProtocolName, sizeof ProtocolName));
    CheckStripped(ServiceName, sizeof ServiceName - 1);

    // The first /P of the list is the one that stays, cut to the buffer.
    for (size_t k = 1; k < args.size(); k++) {
        if (AsciiUpper(args[k][1]) != 'P')
            continue;
        std::string value = args[k].size() > 2 ? args[k].substr(3) : "";
        FUZZ_CHECK(value.compare(0, sizeof ProtocolName - 1, ProtocolName) == 0);
        break;
    }
    FUZZ_CHECK(QuietMode == SwitchQ);
    return 0;
}
