// The settings file of the PAM logout hook on any contents.
//
// Input: the text of the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "program/pam_logout/settings.h"

namespace {

bool Clean(const std::string &s)
{
    for (char c : s)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

// Every % of a path for one user is %h, %u or %%.
bool GoodPercentForms(const std::string &s)
{
    for (size_t i = 0; i < s.size(); i++)
        if (s[i] == '%') {
            if (i + 1 == s.size() || (s[i + 1] != 'h' && s[i + 1] != 'u' && s[i + 1] != '%'))
                return false;
            i++;
        }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    pamlogout::Settings s;
    unsigned line = 0;
    const char *what = nullptr;
    const bool ok = pamlogout::ParseSettings(text, &s, &line, &what);

    size_t lines = 0;
    for (size_t at = 0; at < text.size(); lines++) {
        size_t nl = text.find('\n', at);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    if (!ok) {
        FUZZ_CHECK(what != nullptr && *what != '\0');
        FUZZ_CHECK(line >= 1 && line <= lines);
        return 0;
    }
    FUZZ_CHECK(!s.tavol.empty() && s.tavol[0] == '/');
    FUZZ_CHECK(s.timeout >= 1 && s.timeout <= pamlogout::kMaxTimeout);
    FUZZ_CHECK(!s.path.empty());
    for (const std::string *v : {&s.tavol, &s.path, &s.zel, &s.pctcp, &s.vinesClient}) {
        FUZZ_CHECK(v->size() <= pamlogout::kMaxLineLength);
        FUZZ_CHECK(Clean(*v));
        FUZZ_CHECK(v->empty() || (v->front() != ' ' && v->front() != '\t'));
        FUZZ_CHECK(v->empty() || (v->back() != ' ' && v->back() != '\t'));
    }
    FUZZ_CHECK(GoodPercentForms(s.pctcp) && GoodPercentForms(s.vinesClient));
    // Every folder of PATH is absolute: none is looked for from the home.
    for (size_t at = 0;;) {
        FUZZ_CHECK(at < s.path.size() && s.path[at] == '/');
        const size_t colon = s.path.find(':', at);
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    for (const std::string &name : s.services)
        FUZZ_CHECK(!name.empty() && name.find_first_of(" \t") == std::string::npos && Clean(name));

    // The expansion of a path keeps the text between the % forms: with
    // an empty home and user, only %% is left, as one %.
    std::string bare;
    for (size_t i = 0; i < s.pctcp.size(); i++) {
        if (s.pctcp[i] == '%') {
            if (s.pctcp[++i] == '%')
                bare += '%';
            continue;
        }
        bare += s.pctcp[i];
    }
    FUZZ_CHECK(pamlogout::ExpandForUser(s.pctcp, "", "") == bare);
    return 0;
}
