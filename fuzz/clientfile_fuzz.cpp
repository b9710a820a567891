// The client file of the VINES layer on any contents, and the services that
// answer from it.
//
// Input: the first line is a name for the StreetTalk services (its first 64
// bytes, unterminated when it is that long); the rest is the client file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "vines/vns_internal.h"
#include "fuzz/fuzz_check.h"

namespace {

// Nonzero on purpose: a buffer filled with it holds no NUL, so Terminated fails if a call reports
// success without writing its string.
constexpr unsigned char kUntouched = 0xA5;

std::string Folder;
std::string ClientPath;

// The search stops at width, so an unterminated buffer is reported rather than read past its end,
// as strlen would do.
bool Terminated(const char *buf, size_t width) {
    return std::memchr(buf, '\0', width) != nullptr;
}

void WriteAll(const char *path, const uint8_t *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd != -1);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done. With size 0 it is
    // skipped, and O_TRUNC alone leaves an empty file.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    FUZZ_CHECK(close(fd) == 0);
}

void RemoveFolder() {
    // The file goes first, since rmdir only removes an empty folder.
    unlink(ClientPath.c_str());
    rmdir(Folder.c_str());
}

// What a read client file may hold.
void CheckClient(const VnsClient &c) {
    // A file that was not usable must leave nothing behind; the ranges below are only promised for
    // a usable one.
    if (!c.usable) {
        FUZZ_CHECK(!c.loggedIn && c.directory.empty() && c.profile.empty() &&
                   c.neighbourhood.empty());
        return;
    }
    FUZZ_CHECK(c.unitMs >= 1 && c.unitMs <= 60000);
    FUZZ_CHECK(c.searchWaitMs >= 1 && c.searchWaitMs <= 60000);
    FUZZ_CHECK(Terminated(c.user, sizeof c.user));
    // Without a login the user name need only be terminated; with one it must also be a full name.
    FUZZ_CHECK(!c.loggedIn || VnsIsFullStName(c.user));
    for (const VnsDirEntry &d : c.directory) {
        FUZZ_CHECK(Terminated(d.name, sizeof d.name));
        VnsEndpoint ep;
        // Only the success of the decoding counts; the endpoint itself is dropped.
        FUZZ_CHECK(VnsDecodePort(d.port, &ep));
    }
    for (const VnsProfileLine &p : c.profile) {
        FUZZ_CHECK(Terminated(p.user, sizeof p.user));
        FUZZ_CHECK(Terminated(p.keyword, sizeof p.keyword));
        FUZZ_CHECK(Terminated(p.text, sizeof p.text));
    }
    for (const VnsNeighbour &n : c.neighbourhood) {
        FUZZ_CHECK(n.hops >= 0);
        VnsEndpoint ep;
        FUZZ_CHECK(VnsDecodePort(n.port, &ep));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/clientfile_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    // Taken after mkdtemp, which writes the real folder name over the X's in tmpl.
    Folder = tmpl;
    ClientPath = Folder + "/client.ini";
    if (setenv("VINES_CLIENT", ClientPath.c_str(), 1) != 0)
        std::abort();
    // Registered after the two global strings were constructed, so at exit it runs before their
    // destructors and can still read them.
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An empty input may come with a null pointer, which memchr must not be given.
    const uint8_t *nl =
        size > 0 ? static_cast<const uint8_t *>(std::memchr(data, '\n', size)) : nullptr;
    size_t namelen = nl != nullptr ? static_cast<size_t>(nl - data) : size;
    // For "AB\nxyz" namelen is 2 and filestart 3, so "xyz" becomes the file. Without a newline the
    // whole input is the name and the file is empty.
    size_t filestart = nl != nullptr ? namelen + 1 : size;

    WriteAll(ClientPath.c_str(), data + filestart, size - filestart);
    // Belongs between the write and VnsClientFile, so that the checks see this input's file and
    // not an earlier one's.
    VnsResetClientForTests();
    const VnsClient &c = VnsClientFile();
    CheckClient(c);

    LSNonce nonce;
    std::memset(&nonce, kUntouched, sizeof nonce);
    uint16_t st = VnsGetNonce(&nonce);
    // Checked in both directions: success without a login fails here, and so does an error with
    // one.
    FUZZ_CHECK((st == VNS_OK) == (c.usable && c.loggedIn));

    // Every buffer a heap block of exactly its width.
    std::vector<char> user(STNAME_SIZE, static_cast<char>(kUntouched));
    st = VnsGetUserName(user.data());
    FUZZ_CHECK((st == VNS_OK) == (c.usable && c.loggedIn));
    if (st == VNS_OK)
        FUZZ_CHECK(Terminated(user.data(), user.size()) && VnsIsFullStName(user.data()));

    std::vector<char> name(STNAME_SIZE, '\0');
    if (namelen > 0)
        std::memcpy(name.data(), data, namelen < STNAME_SIZE ? namelen : STNAME_SIZE);
    // VnsFormatStName works in place, so a copy is needed to show that a refusal changed none of
    // the bytes.
    std::vector<char> asked = name;
    st = VnsFormatStName(name.data());
    if (st == VNS_OK)
        FUZZ_CHECK(Terminated(name.data(), name.size()) && VnsIsFullStName(name.data()));
    else
        FUZZ_CHECK(name == asked);

    std::vector<char> found(STNAME_SIZE, static_cast<char>(kUntouched));
    IPCPORT port;
    std::memset(port, kUntouched, sizeof port);
    // The name is the formatted one, or the raw input if formatting was refused.
    st = VnsGetRpcPort(name.data(), port, found.data());
    if (st == VNS_OK) {
        FUZZ_CHECK(Terminated(found.data(), found.size()));
        VnsEndpoint ep;
        FUZZ_CHECK(VnsDecodePort(port, &ep));
    }

    std::vector<char> entry(PROFILE_ENTRY_SIZE, static_cast<char>(kUntouched));
    std::vector<char> group(STNAME_SIZE, static_cast<char>(kUntouched));
    // A logged-in user is asked for by the file's own name, otherwise by the name from the input.
    const char *who = c.loggedIn ? c.user : name.data();
    // The name may fill its whole buffer; the keyword is asked both ways.
    for (const char *keyword : {"!SETZEL", static_cast<const char *>(name.data())}) {
        // Any failure status is accepted; only success promises terminated strings.
        st = VnsGetStProfileEntry(who, keyword, entry.data(), group.data());
        if (st == VNS_OK) {
            FUZZ_CHECK(Terminated(entry.data(), entry.size()));
            FUZZ_CHECK(Terminated(group.data(), group.size()));
        }
    }
    return 0;
}
