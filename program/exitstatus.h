// The exit statuses of tavol, written down once: the number, its name in the
// code, what a logout script should do about it, and the words the PAM
// logout hook logs for it. tavol's exits, the step
// table of the rewrite and the PAM logout hook's log lines take them from
// here; a test holds the manual page and examples/bash_logout to the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

enum ExitStatus : int16_t {
    EXIT_RELEASED = 0,       // released and deconfigured
    EXIT_NOT_RELEASED = 1,   // a bad argument or /?, nobody logged in, or the release failed
    EXIT_BAD_SERVICE = 4,    // the service name is no valid StreetTalk name
    EXIT_CANNOT_CREATE = 6,  // the new PCTCP.INI cannot be created
    EXIT_CANNOT_OPEN = 7,    // PCTCP.INI cannot be opened for reading, or its backup is not it
    EXIT_NO_SERVICE = 8,     // no ZEL service answered within the hop count
    EXIT_CANNOT_REMOVE = 9,  // the backup name cannot take PCTCP.INI
    EXIT_CANNOT_RENAME = 10, // PCTCP.INI cannot be reached, judged, locked or renamed
    EXIT_NO_PORT = 11,       // StreetTalk knows no port for the service name
    EXIT_STACK = 12,         // a PC/TCP 2.0x command failed or is missing, or the stack is not implemented
    EXIT_CANNOT_WRITE = 13,  // the new PCTCP.INI cannot be written whole
    EXIT_CANNOT_READ = 14,   // the backup cannot be read through
    EXIT_BAD_PCTCP = 15,     // PCTCP names no file that can be kept safely
};

// What a logout script does about a status.
enum ScriptAction {
    SCRIPT_DONE,           // nothing
    SCRIPT_NOT_GIVEN_BACK, // nothing now: the address stays leased and nothing changed
    SCRIPT_MEND_SETTINGS,  // the same, but every logout fails so: mend the service name
    SCRIPT_LOOK_AT_PCTCP,  // look at PCTCP.INI and its backup before the stack starts again
    SCRIPT_STACK_LEFT,     // the stack may still be configured: deconfigure it by hand
};

struct ExitStatusRow {
    ExitStatus status;
    const char *name;
    ScriptAction action;
    // What happened and what to do, in the words of the PAM logout hook's
    // log line; kBackupInWords stands for the backup's name.
    const char *words;
};

inline constexpr char kBackupInWords[] = "<backup>";

// Every status tavol gives, in order.
inline constexpr ExitStatusRow kExitStatuses[] = {
    {EXIT_RELEASED, "EXIT_RELEASED", SCRIPT_DONE, "released and deconfigured"},
    {EXIT_NOT_RELEASED, "EXIT_NOT_RELEASED", SCRIPT_NOT_GIVEN_BACK,
     "the IP address was not given back: nobody is logged in to VINES, or the release failed; nothing "
     "changed"},
    {EXIT_BAD_SERVICE, "EXIT_BAD_SERVICE", SCRIPT_MEND_SETTINGS,
     "the IP address was not given back: the service name is not a valid StreetTalk name; mend ZEL or "
     "!SETZEL"},
    {EXIT_CANNOT_CREATE, "EXIT_CANNOT_CREATE", SCRIPT_LOOK_AT_PCTCP,
     "released, but PCTCP.INI was not rewritten; the configuration is whole under <backup>: look at both "
     "before the stack starts again"},
    {EXIT_CANNOT_OPEN, "EXIT_CANNOT_OPEN", SCRIPT_LOOK_AT_PCTCP,
     "PCTCP.INI was not rewritten: it could not be read, and nothing was given back or changed; or, once "
     "released, <backup> was not the file renamed there: look at both before the stack starts again"},
    {EXIT_NO_SERVICE, "EXIT_NO_SERVICE", SCRIPT_NOT_GIVEN_BACK,
     "the IP address was not given back: no ZEL service answered; nothing changed"},
    {EXIT_CANNOT_REMOVE, "EXIT_CANNOT_REMOVE", SCRIPT_LOOK_AT_PCTCP,
     "PCTCP.INI was not rewritten and is as it was: <backup> cannot take its place, and the IP address "
     "was not given back unless that came to be during the run: look at both"},
    {EXIT_CANNOT_RENAME, "EXIT_CANNOT_RENAME", SCRIPT_LOOK_AT_PCTCP,
     "PCTCP.INI was not rewritten; PCTCP.INI, if there is one, is as it was, and the IP address was "
     "given back only if there is none: look at it and <backup>"},
    {EXIT_NO_PORT, "EXIT_NO_PORT", SCRIPT_MEND_SETTINGS,
     "the IP address was not given back: StreetTalk knows no port for the service name; mend ZEL or "
     "!SETZEL"},
    {EXIT_STACK, "EXIT_STACK", SCRIPT_STACK_LEFT,
     "the stack was not deconfigured: a PC/TCP 2.0x command is not on the PATH (and nothing was given "
     "back) or failed once released, or the stack type is not implemented; deconfigure it by hand"},
    {EXIT_CANNOT_WRITE, "EXIT_CANNOT_WRITE", SCRIPT_LOOK_AT_PCTCP,
     "released, but PCTCP.INI was not rewritten; the configuration is whole under <backup>: look at both "
     "before the stack starts again"},
    {EXIT_CANNOT_READ, "EXIT_CANNOT_READ", SCRIPT_LOOK_AT_PCTCP,
     "released, but PCTCP.INI was not rewritten; the configuration is whole under <backup>: look at both "
     "before the stack starts again"},
    {EXIT_BAD_PCTCP, "EXIT_BAD_PCTCP", SCRIPT_LOOK_AT_PCTCP,
     "the IP address was not given back: PCTCP names no file that can be kept safely; nothing touched: "
     "mend PCTCP"},
};

// The row of a status; null for a number tavol does not give.
constexpr const ExitStatusRow *ExitStatusRowOf(int status)
{
    for (const ExitStatusRow &row : kExitStatuses)
        if (row.status == status)
            return &row;
    return nullptr;
}

namespace exitstatus_check {
constexpr bool InOrder()
{
    for (size_t i = 1; i < sizeof kExitStatuses / sizeof kExitStatuses[0]; i++)
        if (kExitStatuses[i - 1].status >= kExitStatuses[i].status)
            return false;
    return true;
}
static_assert(InOrder(), "the statuses in order, each once");
constexpr bool EveryStatusHasItsRow()
{
    for (ExitStatus s : {EXIT_RELEASED, EXIT_NOT_RELEASED, EXIT_BAD_SERVICE, EXIT_CANNOT_CREATE, EXIT_CANNOT_OPEN,
                         EXIT_NO_SERVICE, EXIT_CANNOT_REMOVE, EXIT_CANNOT_RENAME, EXIT_NO_PORT, EXIT_STACK,
                         EXIT_CANNOT_WRITE, EXIT_CANNOT_READ, EXIT_BAD_PCTCP})
        if (ExitStatusRowOf(s) == nullptr)
            return false;
    return sizeof kExitStatuses / sizeof kExitStatuses[0] == 13;
}
static_assert(EveryStatusHasItsRow(), "every status has its row, and no row is for another");
} // namespace exitstatus_check
