// PC/TCP 2.1x and 2.2x: PCTCP.INI is kept under its backup name and written
// anew (program/rewrite.h), with the address and the router at 0.0.0.0 and no
// VINES server. This file is the file steps around the rewrite: the file
// names from PCTCP, the check before the release, ftpnewstack, and what each
// step that fails reports; the durable replacement of the file is
// program/replace.h. This is the one place where a failure of the rewrite or
// of the replacement becomes a report and an exit.
#include "program/pctcp.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/common.h"
#include "program/exitstatus.h"
#include "program/keytable.h"
#include "program/replace.h"
#include "program/rewrite.h"
#include "program/runstate.h"

namespace {

constexpr char kBadName[] = "The PCTCP variable does not name a usable PCTCP.INI file.";
constexpr char kRename[] = "Cannot rename the PCTCP.INI file.";
constexpr char kWriteFailed[] = "Could not write the new PCTCP.INI file.";

// The report and exit status of each step that can fail; the messages name
// the stack's files whatever PCTCP names.
struct StepReport {
    int step;
    const char *msg;
    ExitStatus code;
};
constexpr StepReport kStepReports[] = {
    {REPLACE_DONE, nullptr, EXIT_RELEASED},
    {REPLACE_FILE, kRename, EXIT_CANNOT_RENAME},
    {REPLACE_BACKUP_NAME, "Cannot remove the PCTCP.BAK file.", EXIT_CANNOT_REMOVE},
    {REPLACE_RENAME, kRename, EXIT_CANNOT_RENAME},
    {REPLACE_KEPT_FLUSH, kWriteFailed, EXIT_CANNOT_WRITE},
    {REPLACE_OPEN_OLD, "Could not open the PCPTP.INI file.", EXIT_CANNOT_OPEN},
    {REPLACE_CREATE, "Could not open PCTCP.INI for output.", EXIT_CANNOT_CREATE},
    {REPLACE_WRITE, kWriteFailed, EXIT_CANNOT_WRITE},
    {REPLACE_FINAL_FLUSH, kWriteFailed, EXIT_CANNOT_WRITE},
};
constexpr StepReport kRewriteReports[] = {
    {REWRITE_DONE, nullptr, EXIT_RELEASED},
    {REWRITE_READ, "Could not read the PCTCP.BAK file.", EXIT_CANNOT_READ},
    {REWRITE_WRITE, kWriteFailed, EXIT_CANNOT_WRITE},
};
template <size_t N>
constexpr bool EachAtItsStep(const StepReport (&table)[N], int last)
{
    for (size_t i = 0; i < N; i++)
        if (table[i].step != static_cast<int>(i))
            return false;
    return static_cast<int>(N) == last + 1;
}
static_assert(EachAtItsStep(kStepReports, REPLACE_FINAL_FLUSH), "a report for each step of the replacement");
static_assert(EachAtItsStep(kRewriteReports, REWRITE_WRITE), "a report for each step of the rewrite");

// The configuration kept under the backup name and the new file made beside
// it, from the check before the release to the end of the rewrite; the
// replacement owns its descriptors.
Replacement Files;

// What the check before the release leaves for the rewrite after it: the
// replacement prepared, or a failure that is no refusal (no configuration
// file), to be reported then as ever.
struct Readied {
    bool done;        // the check has run for the coming rewrite
    ReplaceStep step; // REPLACE_DONE: prepared
    int err;
    bool named;       // the variable PCTCP named the file
} Ready;

// The file names, from the variable PCTCP, into the run state and, split
// into the folder and the two names in it, into names. No value is ever cut:
// a cut name would be another file. A value whose backup name could be the
// file itself, or would not lie beside it, is refused: returns the error
// number then, 0 otherwise.
int ChooseFileNames(ReplaceNames *names, bool *named)
{
    static_assert(sizeof names->folder >= FILENAME_SIZE && sizeof names->name >= FILENAME_SIZE,
                  "a name of the run state fits the replacement's");
    const char *env = std::getenv("PCTCP");
    *named = false;
    if (env == nullptr || env[0] == '\0') {
        CopyText(filename, "PCTCP.INI");
        CopyText(filenamebak, "PCTCP.BAK");
    } else {
        size_t len = std::strlen(env);
        if (len >= FILENAME_SIZE)
            return ENAMETOOLONG;
        const char *base = std::strrchr(env, '/');
        base = base != nullptr ? base + 1 : env;
        if (std::strlen(base) < 3 || SameName(env + len - 3, "bak"))
            return EINVAL;
        CopyText(filename, env);
        CopyText(filenamebak, env);
        std::memcpy(filenamebak + len - 3, "bak", 3);
        *named = true;
    }
    // The backup lies in the file's folder: only the last part differs.
    const char *slash = std::strrchr(filename, '/');
    const size_t base = slash != nullptr ? static_cast<size_t>(slash + 1 - filename) : 0;
    CopyText(names->folder, filename, base);
    CopyText(names->name, filename + base);
    CopyText(names->bakname, filenamebak + base);
    return 0;
}

// A report and exit of the table, after the replacement is rolled back.
[[noreturn]] void Stop(void (*stop)(const char *, int16_t, int16_t), const StepReport &report, int err)
{
    ReplaceRollBack(&Files);
    stop(report.msg, static_cast<int16_t>(err != 0 ? err : EIO), report.code);
    std::abort(); // the exits do not return
}

// Everything that can refuse the rewrite without changing anything. A
// refusal ends the run through stop, with the report of its step; a missing
// configuration is left for the rewrite to report.
void ReadyFiles(void (*stop)(const char *, int16_t, int16_t))
{
    Ready = Readied{true, REPLACE_DONE, 0, false};
    ReplaceNames names;
    if (int e = ChooseFileNames(&names, &Ready.named); e != 0) {
        stop(kBadName, static_cast<int16_t>(e), EXIT_BAD_PCTCP);
        std::abort();
    }
    int err = 0;
    const ReplaceStep step = ReplacePrepare(&Files, names, &err);
    if (step == REPLACE_DONE)
        return;
    if (step == REPLACE_FILE && err == ENOENT) {
        ReplaceRollBack(&Files);
        Ready.step = step;
        Ready.err = err;
        return;
    }
    Stop(stop, kStepReports[step], err);
}

} // namespace

// Before the release: a refusal leaves the lease and the stack as they are.
int16_t CheckNewFtp(int16_t)
{
    ReadyFiles(Adios);
    return 0;
}

// After the release every failure ends through AdiosR. Once the backup holds
// the previous configuration, a half-written new file must not stand where
// the stack looks for its configuration: the rollback removes the file this
// run created, and nothing else.
int16_t ftpnewstack(int16_t)
{
    // Run without the check before (the tests, the fuzzer): it is made now,
    // and what it refuses is reported as any failure after the release.
    if (!Ready.done)
        ReadyFiles(AdiosR);
    Ready.done = false;
    if (DebugMode && Ready.named)
        std::printf("\nUpdating file %s", filename);
    if (Ready.step != REPLACE_DONE)
        Stop(AdiosR, kStepReports[Ready.step], Ready.err);
    int err = 0;
    ReplaceStep step = ReplaceBegin(&Files, &err);
    if (step != REPLACE_DONE)
        Stop(AdiosR, kStepReports[step], err);

    MapConfigIntoFields();
    const RewriteFailure failed = RewriteText(Files.old, Files.out);
    if (failed.step != REWRITE_DONE)
        Stop(AdiosR, kRewriteReports[failed.step], failed.err);
    step = ReplaceCommit(&Files, &err);
    if (step != REPLACE_DONE)
        Stop(AdiosR, kStepReports[step], err);
    return 0;
}
