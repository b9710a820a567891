// The settings string (ParseString) on any NUL-terminated text, with and
// without the debug trace.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "program/runstate.h"
#include "program/zel_func.h"
#include "fuzz/fuzz_check.h"

namespace {

// What ParseString may write.
struct Settings {
    char service[SERVICE_SIZE];
    char alternate[SERVICE_SIZE];
    char protocol[PROTOCOL_SIZE];
    char rule[RULE_SIZE];
    int16_t hops;
    int16_t noalt;
};

void Reset() {
    std::memset(ServiceName, 0, sizeof ServiceName);
    std::memset(AlternateService, 0, sizeof AlternateService);
    std::memset(ProtocolName, 0, sizeof ProtocolName);
    std::memset(RuleName, 0, sizeof RuleName);
    HopCount = 15;
    NoAlt = 0;
}

bool Terminated(const char *buf, size_t width) {
    return std::memchr(buf, '\0', width) != nullptr;
}

Settings Parse(const char *text, int16_t debug) {
    Reset();
    DebugMode = debug;
    ParseString(text);
    DebugMode = 0;

    FUZZ_CHECK(Terminated(ServiceName, sizeof ServiceName));
    FUZZ_CHECK(Terminated(AlternateService, sizeof AlternateService));
    FUZZ_CHECK(Terminated(ProtocolName, sizeof ProtocolName));
    FUZZ_CHECK(Terminated(RuleName, sizeof RuleName));
    // The rooms of the values: 7 for /P, 3 digits for /H; no double quote
    // is ever part of the leading name.
    FUZZ_CHECK(std::strlen(ProtocolName) <= 7);
    FUZZ_CHECK(HopCount >= -99 && HopCount <= 999);
    FUZZ_CHECK(std::strchr(ServiceName, '"') == nullptr);
    FUZZ_CHECK(NoAlt == 0 || NoAlt == 1);

    Settings s{};
    std::memcpy(s.service, ServiceName, sizeof s.service);
    std::memcpy(s.alternate, AlternateService, sizeof s.alternate);
    std::memcpy(s.protocol, ProtocolName, sizeof s.protocol);
    std::memcpy(s.rule, RuleName, sizeof s.rule);
    s.hops = HopCount;
    s.noalt = NoAlt;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The debug trace is wanted for what it reads, not for what it says.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A block of the text's own length, so a read past the NUL is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    Settings quiet = Parse(text.data(), 0);
    Settings traced = Parse(text.data(), 1);
    // The trace only reports: both runs leave the same settings.
    FUZZ_CHECK(std::memcmp(&quiet, &traced, sizeof quiet) == 0);
    return 0;
}
