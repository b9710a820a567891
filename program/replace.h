// Replacing a file durably and safely, as a run at logout (maybe root's, in a
// folder others can write, beside another run) must: the file is kept under
// a backup name and a new one takes its name only when it is whole on the
// disk. Nothing here knows what the files hold.
//
// The states a replacement goes through, and what each leaves on disk:
//   prepared   ReplacePrepare has returned REPLACE_DONE. Nothing is changed:
//              the folder is open and locked, the file and the backup name
//              are judged, and `old` reads the file. Everything that can
//              refuse the replacement without changing anything has been
//              asked by now, so a caller can commit to it (tell the outside
//              world) only after this state.
//   begun      ReplaceBegin has returned REPLACE_DONE. The file is under the
//              backup name (and that name is on the disk), nothing is under
//              its own name, and an empty new file of the run's own stands
//              under a fresh name beside it. `out` writes the new one.
//   written    the caller has written the new text to `out`.
//   committed  ReplaceCommit has returned REPLACE_DONE: the new file is under
//              the file's name, it and both names are on the disk, the kept
//              file stays under the backup name. Every descriptor is closed
//              and the lock let go.
//   rolled back  ReplaceRollBack after a failure: the run's own new file is
//              removed, nothing else; the file is whole under one of its two
//              names (the step that failed says which). Every descriptor is
//              closed and the lock let go.
//
// A step that fails returns what failed and the error number; it never ends
// the run. The caller rolls back and reports.
//
// The path is walked one name at a time (program/pathwalk.h): no link in a
// folder that a user other than the run's and root can write (a shared
// folder) is followed, on the way to the folder or from it to the file. Every
// step then works on names in the folder opened by the walk, never on a path
// looked up again, so nothing can move the run into another folder. In a
// shared folder the file must have one name only. The file is read through
// the handle the walk ended on, so no swap can make the run open a device or
// a FIFO, or read any file but the one it judged. One replacement in a
// folder at a time: a lock on the folder is held from before the first look
// to the end of the replacement. SIGINT, SIGTERM and SIGQUIT are held while the file
// is under the backup name only, and act once the replacement is committed.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// What went wrong, in the order of the steps; each says what is on disk.
enum ReplaceStep {
    REPLACE_DONE = 0,
    REPLACE_FILE,        // the folder or the file cannot be reached or used, or
                         // the lock is not had: nothing changed
    REPLACE_BACKUP_NAME, // the backup name cannot take the file (a folder, or
                         // the file itself under another name): nothing changed
    REPLACE_RENAME,      // the file cannot take the backup name: nothing changed
    REPLACE_KEPT_FLUSH,  // the folder could not be flushed after that rename:
                         // the file is whole under the backup name
    REPLACE_OPEN_OLD,    // the file cannot be opened for reading (prepared: nothing
                         // changed), or the backup name does not lead to it
                         // once renamed (begun: whole under the backup name,
                         // or wherever a rival moved it)
    REPLACE_CREATE,      // the new file cannot be created, or given the mode
                         // and owner: whole under the backup name
    REPLACE_WRITE,       // the new file cannot be flushed, closed or renamed:
                         // whole under the backup name
    REPLACE_FINAL_FLUSH, // the folder could not be flushed after the new file
                         // took the name: both files whole, their names maybe
                         // not on the disk yet
};

// How long a run waits for another run's replacement in the same folder.
constexpr int kReplaceLockWaitMs = 5000;

// Room for a path, and for each name in its folder.
constexpr size_t kReplaceNameSize = 128;

// The names of a replacement, made once from the path: the folder as it is
// written (empty: the working folder), and the file's and the backup's names
// in it.
struct ReplaceNames {
    char folder[kReplaceNameSize];
    char name[kReplaceNameSize];
    char bakname[kReplaceNameSize];
};

struct Replacement {
    int folder = -1; // held to the end of the replacement: its lock goes with it
    int old = -1;    // the file, for reading; it holds the file's inode to the end
    int out = -1;    // the new file, for writing
    bool shared = false;    // the folder is shared
    bool prepared = false;  // ReplacePrepare has succeeded
    bool created = false;   // newname is the run's own file
    bool holding = false;   // the signals are held
    struct stat kept = {};  // the file as it was opened
    struct stat fresh = {}; // the new file as it was created
    char name[kReplaceNameSize];        // the file's name in the folder
    char bakname[kReplaceNameSize];     // the backup's
    char newname[kReplaceNameSize + 8]; // the new file's until it is committed
    sigset_t before;              // the signal mask before they were held
};

// Readies the replacement of the named file, changing nothing; r is made
// anew. On failure err receives the error number; ENOENT with REPLACE_FILE
// means the file (or a folder on the way to it) does not exist.
ReplaceStep ReplacePrepare(Replacement *r, const ReplaceNames &names, int *err);

// The prepared file takes the backup name, and the new file is created.
ReplaceStep ReplaceBegin(Replacement *r, int *err);

// The new file written: flushed, given the file's name, the folder flushed;
// then the held signals act.
ReplaceStep ReplaceCommit(Replacement *r, int *err);

// After any failure: removes the new file if it is the run's own and closes
// everything. The signals stay held: the run ends with its own status.
void ReplaceRollBack(Replacement *r);
