// Login identity, StreetTalk names and profile entries of the emulated
// resident client, all answered from its client file.
#include <cstring>

#include "vines/textcopy.h"
#include "vines/vns_internal.h"

namespace {

// Widest item, group and organization that StreetTalk takes.
const size_t PartLimit[3] = {31, 15, 15};

// The parts point into the text that was split and are not terminated: use len, and keep that text
// unchanged while they are in use.
struct StParts {
    int count;
    const char *at[3];
    size_t len[3];
};

// Splits a name of len characters at '@'. False for an empty name, an empty
// part, more than 3 parts or a part too long.
bool SplitStName(const char *name, size_t len, StParts *p)
{
    p->count = 0;
    size_t start = 0;
    // Runs one step past the last character, because the end of the text closes the last part just
    // as an '@' does. "item@group@org" closes parts at 4, 10 and 14, with lengths 4, 5 and 3.
    for (size_t i = 0; i <= len; ++i) {
        if (i < len && name[i] != '@')
            continue;
        // Must come before the length test, which would otherwise index PartLimit[3].
        if (p->count == 3)
            return false;
        size_t n = i - start;
        if (n == 0 || n > PartLimit[p->count])
            return false;
        p->at[p->count] = name + start;
        p->len[p->count] = n;
        ++p->count;
        start = i + 1;
    }
    return true;
}

} // namespace

// A name that passes has at most 31 + 1 + 15 + 1 + 15 = 63 characters, so it fits STNAME_SIZE with
// its terminator.
bool VnsIsFullStName(const char *name)
{
    StParts p;
    return SplitStName(name, std::strlen(name), &p) && p.count == 3;
}

uint16_t VnsGetNonce(LSNonce *nonce)
{
    const VnsClient &c = VnsClientFile();
    // The login is tested before the argument, so a null pointer without a login gives
    // VNSE_NOLOGIN.
    if (!c.usable || !c.loggedIn)
        return VNSE_NOLOGIN;
    if (nonce == nullptr)
        return VNSE_BADARG;
    *nonce = c.nonce;
    return VNS_OK;
}

uint16_t VnsGetUserName(char *name)
{
    const VnsClient &c = VnsClientFile();
    if (!c.usable || !c.loggedIn)
        return VNSE_NOLOGIN;
    if (name == nullptr)
        return VNSE_BADARG;
    CopyText(name, STNAME_SIZE, c.user);
    return VNS_OK;
}

// Completes a short name in place with the logged-in user's group and organization. On failure the
// caller's text is unchanged.
uint16_t VnsFormatStName(char *name)
{
    const VnsClient &c = VnsClientFile();
    if (!c.usable)
        return VNSE_NOLOGIN;
    if (name == nullptr)
        return VNSE_BADARG;
    // Never look past the 64-byte buffer for the terminator.
    size_t len = strnlen(name, STNAME_SIZE);
    StParts p;
    // A length of 64 means that no terminator was found in the buffer.
    if (len == STNAME_SIZE || !SplitStName(name, len, &p))
        return VNSE_BADNAME;
    StParts u{};
    // A name that already has three parts needs no login.
    if (p.count < 3) {
        if (!c.loggedIn)
            return VNSE_NOLOGIN;
        SplitStName(c.user, std::strlen(c.user), &u); // checked when read
        // Parts are filled by position: for "item@group" just the organization comes from the
        // user.
        for (int i = p.count; i < 3; ++i) {
            p.at[i] = u.at[i];
            p.len[i] = u.len[i];
        }
    }
    // Built apart from name, because p.at still points into it and CopyText allows no overlap.
    char full[STNAME_SIZE];
    size_t n = 0;
    for (int i = 0; i < 3; ++i) {
        // Counts the '@' before the second and third part, and >= leaves room for the terminator.
        if (n + (i ? 1 : 0) + p.len[i] >= STNAME_SIZE)
            return VNSE_BADNAME;
        if (i)
            full[n++] = '@';
        std::memcpy(full + n, p.at[i], p.len[i]);
        n += p.len[i];
    }
    full[n] = '\0';
    CopyText(name, STNAME_SIZE, full);
    return VNS_OK;
}

// Unlike VnsFormatStName this completes nothing: the name must match a directory entry in full,
// apart from case.
uint16_t VnsGetRpcPort(const char *name, IPCPORT port, char *found)
{
    const VnsClient &c = VnsClientFile();
    if (!c.usable)
        return VNSE_NOLOGIN;
    if (name == nullptr || port == nullptr || found == nullptr)
        return VNSE_BADARG;
    // No directory name is longer than 63, so a longer one matches nothing.
    if (strnlen(name, STNAME_SIZE) == STNAME_SIZE)
        return VNSE_NONAME;
    for (const VnsDirEntry &d : c.directory) {
        if (SameTextIgnoringCase(d.name, name)) {
            std::memcpy(port, d.port, sizeof(IPCPORT));
            // Returns the name as the directory spells it, which may differ in case from what was
            // asked.
            CopyText(found, STNAME_SIZE, d.name);
            return VNS_OK;
        }
    }
    return VNSE_NONAME;
}

// Besides the text, returns the group part of the user name as written in the profile header.
uint16_t VnsGetStProfileEntry(const char *user, const char *keyword, char *entry, char *group)
{
    const VnsClient &c = VnsClientFile();
    if (!c.usable)
        return VNSE_NOLOGIN;
    if (user == nullptr || keyword == nullptr || entry == nullptr || group == nullptr)
        return VNSE_BADARG;
    if (strnlen(user, STNAME_SIZE) == STNAME_SIZE || strnlen(keyword, STNAME_SIZE) == STNAME_SIZE)
        return VNSE_NOENTRY;
    for (const VnsProfileLine &p : c.profile) {
        if (!SameTextIgnoringCase(p.user, user) || !SameTextIgnoringCase(p.keyword, keyword))
            continue;
        CopyText(entry, PROFILE_ENTRY_SIZE, p.text);
        // The group lies between the first and second '@': "item@group@org" gives 10 - 4 - 1 = 5
        // characters, "group". With one '@' the rest of the name is taken; with none the group is
        // empty.
        const char *g = std::strchr(p.user, '@');
        const char *gend = g ? std::strchr(g + 1, '@') : nullptr;
        if (g == nullptr)
            CopyText(group, STNAME_SIZE, "");
        else
            CopyText(group, STNAME_SIZE, g + 1, gend ? static_cast<size_t>(gend - g - 1) : std::strlen(g + 1));
        return VNS_OK;
    }
    return VNSE_NOENTRY;
}
