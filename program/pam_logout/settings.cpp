// The settings file of the PAM logout hook; see settings.h and docs/logout.md.
#include "program/pam_logout/settings.h"

#include "program/pam_logout/safepath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pamlogout {

namespace {

// Only blanks and tabs go, at both ends; those inside stay.
std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    // A string of blanks alone has no first character to start from, and substr from npos would
    // throw.
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Each key sets one field; an empty value gives the field its default. A
// setter returns what is wrong with the value, or null.
using Setter = const char *(*)(const std::string &value, Settings *s);

const char *SetTavol(const std::string &v, Settings *s)
{
    if (v.empty()) {
        // The default comes from a fresh Settings, so it is written in the header alone, and an
        // empty value also undoes an earlier TAVOL line.
        s->tavol = Settings{}.tavol;
        return nullptr;
    }
    // The hook runs it after leaving root, with a PATH of the settings: a
    // name to be searched for would depend on that.
    if (v[0] != '/')
        return "TAVOL is not an absolute path";
    s->tavol = v;
    return nullptr;
}

const char *SetTimeout(const std::string &v, Settings *s)
{
    if (v.empty()) {
        s->timeout = Settings{}.timeout;
        return nullptr;
    }
    int n = 0;
    for (char c : v) {
        // The bound is tested before the next digit is added, so n never passes 300 * 10 + 9 =
        // 3009 and cannot overflow. With "99999", n is 999 when the fourth digit comes, and the
        // value is refused there. Leading zeros pass: "015" is 15.
        if (c < '0' || c > '9' || n > kMaxTimeout)
            return "TIMEOUT is not a number of seconds from 1 to 300";
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > kMaxTimeout)
        return "TIMEOUT is not a number of seconds from 1 to 300";
    s->timeout = n;
    return nullptr;
}

const char *SetPath(const std::string &v, Settings *s)
{
    if (v.empty()) {
        s->path = Settings{}.path;
        return nullptr;
    }
    // An empty or relative folder would be looked for from the user's home,
    // which the user can change.
    for (size_t at = 0;;) {
        // Each round starts at the first character of a folder. "/bin:" is refused because at is
        // then 5, the size; "/a::/b" because the second colon stands where a slash must.
        if (at == v.size() || v[at] != '/')
            return "PATH holds a folder that is not an absolute path";
        size_t colon = v.find(':', at);
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    s->path = v;
    return nullptr;
}

const char *SetZel(const std::string &v, Settings *s)
{
    // Taken as written: RunTavol hands it on without expanding it, so a % means nothing here.
    s->zel = v;
    return nullptr;
}

// A path for one user: %h, %u and %% only, so that a mistyped % form
// shows at once rather than as a strange file name.
const char *CheckPercentForms(const std::string &v)
{
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] != '%')
            continue;
        if (i + 1 == v.size() || (v[i + 1] != 'h' && v[i + 1] != 'u' && v[i + 1] != '%'))
            return "unknown % form (only %h, %u and %%)";
        // Skips the second character of the form, so that in "%%x" the second % is not taken for
        // the start of a form of its own.
        i++;
    }
    return nullptr;
}

const char *SetPctcp(const std::string &v, Settings *s)
{
    if (const char *bad = CheckPercentForms(v))
        return bad;
    s->pctcp = v;
    return nullptr;
}

const char *SetVinesClient(const std::string &v, Settings *s)
{
    if (const char *bad = CheckPercentForms(v))
        return bad;
    s->vinesClient = v;
    return nullptr;
}

const char *SetServices(const std::string &v, Settings *s)
{
    // A later SERVICES line replaces the list instead of adding to it, and an empty value leaves
    // it empty, which WantsService takes as every service.
    s->services.clear();
    size_t at = 0;
    while ((at = v.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = v.find_first_of(" \t", at);
        if (end == std::string::npos)
            end = v.size();
        s->services.push_back(v.substr(at, end - at));
        at = end;
    }
    return nullptr;
}

struct KeyRow {
    const char *key;
    Setter set;
};
// ParseLine accepts exactly the keys listed here, so a new setting needs a setter and a row.
const KeyRow kKeys[] = {
    {"TAVOL", SetTavol},       {"TIMEOUT", SetTimeout}, {"PATH", SetPath},
    {"ZEL", SetZel},           {"PCTCP", SetPctcp},     {"VINES_CLIENT", SetVinesClient},
    {"SERVICES", SetServices},
};

const char *ParseLine(std::string raw, Settings *s)
{
    // One carriage return at the end is dropped first, so CRLF files pass; the control character
    // check below would refuse it.
    if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    // Length and characters are judged before blanks are trimmed and comments recognised, so
    // comment lines are bound by them too.
    if (raw.size() > kMaxLineLength)
        return "line longer than 1023 characters";
    // Values become environment entries of tavol and parts of log lines.
    for (char c : raw)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return "control character";
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#')
        return nullptr;
    // The first "=" splits the line, so a value may hold more of them: "ZEL = a=b" gives the value
    // "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return "not a comment or KEY = value";
    std::string key = Trim(line.substr(0, eq));
    // Keys must match in case as well. A key given twice is no fault: its setter runs again and
    // the last value holds.
    for (const KeyRow &k : kKeys)
        if (key == k.key)
            return k.set(Trim(line.substr(eq + 1)), s);
    return "unknown key";
}

} // namespace

bool ParseSettings(const std::string &text, Settings *s, unsigned *line, const char **what)
{
    size_t at = 0;
    unsigned n = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        ++n;
        if (const char *bad = ParseLine(text.substr(at, end - at), s)) {
            *line = n;
            *what = bad;
            return false;
        }
        // Steps over the newline. After a last line without one, at is size + 1 and the loop ends;
        // a final newline adds no empty line to the count.
        at = end + 1;
    }
    return true;
}

LoadResult LoadSettings(const std::string &path, Settings *s, std::string *fault)
{
    int fd = -1;
    std::string why;
    // JudgePath opens the file before it checks the kind, so O_NONBLOCK keeps a FIFO at that path
    // from blocking the hook, and O_NOCTTY keeps a terminal from becoming its controlling one.
    switch (JudgePath(path, LEADS_TO_FILE, O_RDONLY | O_NONBLOCK | O_NOCTTY, &fd, &why)) {
    case PATH_SAFE:
        break;
    case PATH_MISSING:
        if (path == kDefaultSettingsFile)
            return LOAD_MISSING;
        // A missing file that was named explicitly is refused like an unsafe one, with the
        // system's reason in why.
        [[fallthrough]];
    case PATH_UNSAFE:
        *fault = path + ": " + why;
        return LOAD_REFUSED;
    }
    const char *bad = nullptr;
    std::string text;
    char chunk[4096];
    // The size is tested before each chunk is added, so text never grows past the bound, even if
    // the file grows while it is read; exactly 65536 bytes still pass.
    while (bad == nullptr) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            bad = std::strerror(errno);
        else if (n == 0)
            break;
        else if (text.size() + static_cast<size_t>(n) > kMaxSettingsBytes)
            bad = "longer than 65536 bytes";
        else
            text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (bad != nullptr) {
        *fault = path + ": " + bad;
        return LOAD_REFUSED;
    }
    unsigned line = 0;
    const char *what = nullptr;
    // Lines are applied to *s as they are parsed, so after a refusal here it may hold a mix of
    // defaults and settings.
    if (!ParseSettings(text, s, &line, &what)) {
        *fault = path + ":" + std::to_string(line) + ": " + what;
        return LOAD_REFUSED;
    }
    return LOAD_READ;
}

// Goes over value once and does not look again at what it puts in, so a % in the home folder or
// user name stays as it is. For user ann with home /home/ann, "%h/%u%%" becomes "/home/ann/ann%".
std::string ExpandForUser(const std::string &value, const std::string &user,
                          const std::string &home)
{
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        if (value[i] != '%' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char c = value[++i];
        if (c == 'h')
            out += home;
        else if (c == 'u')
            out += user;
        else
            out += c;
    }
    return out;
}

bool WantsService(const Settings &s, const std::string &service)
{
    if (s.services.empty())
        return true;
    // The name must match whole and in case; there are no patterns.
    for (const std::string &name : s.services)
        if (name == service)
            return true;
    return false;
}

} // namespace pamlogout
