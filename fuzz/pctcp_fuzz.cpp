// The whole PCTCP.INI rewrite (ftpnewstack) on any file contents, held byte
// for byte to the plain model of tests/pctcp_model.h. Only the way through
// that succeeds runs in this process: every failure ends it through AdiosR,
// so the setup is made such that no step can fail.
//
// An input whose first byte is 0xFF and whose length is a multiple of 8 is
// put at a block boundary of the reader: a filler of a kind the second byte
// chooses (comments, the interface section with its address lines, lines
// with LF alone, one line without an end) fills the first block but for
// the last k bytes, k taken from the next two bytes and at most the rest of
// the input; the rest of the input follows. So the fuzzer moves its bytes
// over the place where one read ends and the next begins. Such a run costs
// milliseconds; the length keeps them to about one in eight of the changes
// made to such an input.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program/blockio.h"
#include "program/common.h"
#include "program/pctcp.h"
#include "program/runstate.h"
#include "fuzz/fuzz_check.h"
#include "tests/pctcp_model.h"

namespace {

std::string Folder;
std::string IniPath;

bool ReadAll(const char *path, std::string *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    out->clear();
    static char chunk[1 << 16];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out->append(chunk, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

void WriteAll(const char *path, const uint8_t *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd != -1);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    FUZZ_CHECK(close(fd) == 0);
}

// The filler's bytes before its last 8 KiB.
constexpr size_t kTail = 8192;
constexpr size_t kLead = PCTCP_BLOCK_SIZE - kTail;

// The file an input stands for, into *file: itself, or a filler and its
// rest. True for the second.
bool Contents(const uint8_t *data, size_t size, std::string *file) {
    file->clear();
    if (size < 4 || data[0] != 0xFF || size % 8 != 0) {
        file->append(reinterpret_cast<const char *>(data), size);
        return false;
    }
    const char *rest = reinterpret_cast<const char *>(data) + 4;
    size_t k = (static_cast<size_t>(data[2]) << 8 | data[3]) % (size - 4 + 1);
    size_t fill = PCTCP_BLOCK_SIZE - k;
    // One long comment line takes the block but for its last 8 KiB, where
    // lines of the kind the second byte chooses lead up to the rest: it is
    // read in pieces, at little cost, and the lines before the boundary are
    // the ones that tell. The fourth kind is the long line itself, on past
    // the boundary. The rest is never more than the tail, so the long
    // line's first kLead bytes are the same in every filler.
    static const char *const kLines[] = {
        "; a comment line\r\n",
        "IP-address = 10.1.2.3\r\n",
        "subnet-mask = 255.0.0.0\n",
    };
    static_assert(kTail > 4096, "the tail holds the longest input");
    const int kind = data[1] % 4;
    // Each filler is made once, a block long.
    static std::string fillers[4];
    std::string &filler = fillers[kind];
    if (filler.empty()) {
        filler = ";" + std::string(PCTCP_BLOCK_SIZE - (kind == 3 ? 1 : kTail + 3), 'f');
        if (kind != 3) {
            filler += "\r\n";
            if (kind == 1)
                filler += "[pctcp ifcust 0]\r\n";
            while (filler.size() < PCTCP_BLOCK_SIZE)
                filler += kLines[kind];
        }
    }
    file->append(filler, 0, fill);
    file->append(rest, size - 4);
    return true;
}

// What the model makes of a filled file. The long line's first whole
// pieces change nothing (no header before them), and a piece after them
// starts afresh: their part of the new file is made once, and the model
// reads the file from after them.
void Expected(const std::string &in, bool filled, std::string *out) {
    static const size_t lead = (kLead - 2) / 254 * 254;
    if (!filled) {
        model::RewriteInto(in, out);
        return;
    }
    static std::string leadOut, rest;
    if (leadOut.empty())
        model::RewriteInto(in.substr(0, lead), &leadOut);
    rest.assign(in, lead, std::string::npos);
    model::RewriteInto(rest, out);
    out->insert(0, leadOut);
}

void RemoveFolder() {
    unlink(IniPath.c_str());
    if (filenamebak[0] != '\0')
        unlink(filenamebak);
    rmdir(Folder.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/pctcp_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    Folder = tmpl;
    IniPath = Folder + "/PCTCP.INI";
    // The name is well short of the file-name room and does not end in "bak".
    if (setenv("PCTCP", IniPath.c_str(), 1) != 0)
        std::abort();
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The run state the rewrite reads: no trace, an all-zero lease.
    DebugMode = 0;
    QuietMode = 0;
    std::memset(&OurIPConfig, 0, sizeof OurIPConfig);

    // The backup of the last run goes first, so that keeping the previous
    // file cannot fail.
    std::string bak = IniPath.substr(0, IniPath.size() - 3) + "bak";
    FUZZ_CHECK(unlink(bak.c_str()) == 0 || errno == ENOENT);
    // Buffers kept from run to run: a file a block long is not made anew.
    static std::string in, kept, written, expected;
    const bool filled = Contents(data, size, &in);
    WriteAll(IniPath.c_str(), reinterpret_cast<const uint8_t *>(in.data()), in.size());

    FUZZ_CHECK(ftpnewstack(1) == 0);

    FUZZ_CHECK(bak == filenamebak);
    FUZZ_CHECK(IniPath == filename);
    FUZZ_CHECK(ReadAll(filenamebak, &kept));
    FUZZ_CHECK(kept == in);

    FUZZ_CHECK(ReadAll(filename, &written));
    // Every line goes out with the CR LF of a DOS text file, and nothing is
    // added to a file that had no line at all.
    FUZZ_CHECK(!in.empty() || written.empty());
    FUZZ_CHECK(in.empty() ||
               (written.size() >= 2 && written.compare(written.size() - 2, 2, "\r\n") == 0));
    Expected(in, filled, &expected);
    FUZZ_CHECK(written == expected);
    return 0;
}
