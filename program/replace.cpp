// The durable replacement of a file: kept under its backup name, a new file
// made beside it, and the name handed over only when the new file is whole on
// the disk. See replace.h for the states and what each leaves on disk.
#include "program/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "vines/textcopy.h"

#include "program/pathwalk.h"

namespace {

ReplaceStep Fail(int *err, int e, ReplaceStep step)
{
    *err = e;
    return step;
}

bool Same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why a file cannot be read as the kept file, or 0 when it is a regular one.
int NotRegular(const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return 0;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// Errors of a file system that keeps no locks (a share, some FUSE volumes):
// there the replacement goes on as it would without a second run.
bool KeepsNoLocks(int e)
{
    return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL || e == EBADF;
}

long long MsSince(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// One replacement in the folder at a time. The wait is bounded, so that a
// lock that anyone who can read the folder may take holds no run for long.
// Returns 0, or the error that stops the run.
int LockFolder(int folder)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ms = 1;
    for (;;) {
        if (flock(folder, LOCK_EX | LOCK_NB) == 0)
            return 0;
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e != EWOULDBLOCK)
            return KeepsNoLocks(e) ? 0 : e;
        if (MsSince(start) >= kReplaceLockWaitMs)
            return EWOULDBLOCK;
        timespec pause{0, pause_ms * 1000000L};
        nanosleep(&pause, nullptr);
        pause_ms = pause_ms < 32 ? pause_ms * 2 : 50;
    }
}

// Makes the names in the folder durable. A file system that offers no flush
// of a folder says EINVAL; nothing more can be done there.
bool FlushFolder(int folder)
{
    return fsync(folder) == 0 || errno == EINVAL;
}

// The file, opened for reading through the handle its walk ended on: what is
// opened is the inode that was judged, whatever has been put under its name
// since. Without /proc the name is opened once more where the walk found it,
// following nothing, and what was opened must be the file judged; that open
// could meet a device or a FIFO put there by a rival, so in a shared folder
// it is not made.
int OpenPinned(int folder, const char *name, const WalkEnd &pin)
{
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pin.fd);
    int fd = open(proc, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    WalkEnd again;
    WalkParent parent;
    int why = WalkPath(folder, name, &again, &parent);
    if (why == 0) {
        close(again.fd);
        if (again.shared || !Same(again.st, pin.st)) {
            why = again.shared ? EOPNOTSUPP : EINVAL;
        } else {
            fd = openat(parent.fd, parent.name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
            why = fd < 0 ? errno : 0;
        }
        close(parent.fd);
    }
    if (fd >= 0) {
        struct stat st;
        why = fstat(fd, &st) != 0 ? errno : NotRegular(st);
        if (why == 0 && !Same(st, pin.st))
            why = EINVAL;
        if (why != 0) {
            close(fd);
            fd = -1;
        }
    }
    errno = why;
    return fd;
}

// In a sticky folder only the owner of an entry or of the folder may move
// it, or a run that may remove anything (root's).
bool Pinned(const struct stat &folder, const struct stat &entry)
{
    return (folder.st_mode & S_ISVTX) != 0 && entry.st_uid != geteuid() && entry.st_uid != folder.st_uid &&
           geteuid() != 0;
}

// Once renamed, the backup name must lead to the file that was judged and is
// read: walked by the same rule, it ends on the same inode (which cannot have
// been freed and reused: the run holds it open).
// A name that is no link is looked at in place; only a link (which the walk
// refuses in a shared folder) is walked.
ReplaceStep CheckKept(Replacement *r, int *err)
{
    struct stat look;
    if (fstatat(r->folder, r->bakname, &look, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(err, errno, REPLACE_OPEN_OLD);
    if (S_ISLNK(look.st_mode)) {
        WalkEnd end;
        if (int e = WalkPath(r->folder, r->bakname, &end); e != 0)
            return Fail(err, e, REPLACE_OPEN_OLD);
        close(end.fd);
        look = end.st;
    }
    int why = NotRegular(look);
    if (why == 0 && !Same(look, r->kept))
        why = EINVAL;
    return why != 0 ? Fail(err, why, REPLACE_OPEN_OLD) : REPLACE_DONE;
}

// Six letters and digits for a fresh name; they need not be secret, since
// the name is taken only when no file of that name exists.
void FreshSuffix(uint64_t *state, char *out)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    for (int i = 0; i < 6; i++, z /= 62)
        out[i] = kChars[z % 62];
    out[6] = '\0';
}

// What a file system that keeps no modes or owners (FAT, some shares) says
// to fchmod or fchown.
bool CannotBeSet(int e)
{
    return e == ENOSYS || e == EOPNOTSUPP || e == EPERM;
}

// Whether the new file, as it stands, is no more open than the kept one: no
// permission bit the kept file lacks and no set-id bit, and an owner or
// group other than the kept file's only where it is the run's own (who read
// the kept file) or, for a group, one that is given nothing.
bool NoMoreOpen(const struct stat &now, const struct stat &kept)
{
    if ((now.st_mode & 07777 & ~(kept.st_mode & 0777)) != 0)
        return false;
    if (now.st_uid != kept.st_uid && now.st_uid != geteuid())
        return false;
    return now.st_gid == kept.st_gid || now.st_gid == getegid() || (now.st_mode & 070) == 0;
}

// The new file: the file's name and a fresh suffix, in its folder, created
// exclusively (never through a link, never over a file that is there), then
// given the kept file's permission bits and, where the run may, its owner
// and group. It is private until then.
ReplaceStep CreateNew(Replacement *r, int *err)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                     (static_cast<uint64_t>(getpid()) << 40);
    size_t len = CopyText(r->newname, r->name);
    r->newname[len++] = '.';
    int e = EEXIST;
    for (int tries = 0; tries < 100 && e == EEXIST; tries++) {
        FreshSuffix(&state, r->newname + len);
        r->out = openat(r->folder, r->newname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        e = r->out < 0 ? errno : 0;
    }
    if (r->out < 0)
        return Fail(err, e, REPLACE_CREATE);
    r->created = true;
    if (fstat(r->out, &r->fresh) != 0)
        return Fail(err, errno, REPLACE_CREATE);
    const struct stat &kept = r->kept;
    int refused = 0; // what the file system said, when it could not set them
    if ((kept.st_uid != geteuid() || kept.st_gid != getegid()) && fchown(r->out, kept.st_uid, kept.st_gid) != 0) {
        if (!CannotBeSet(errno))
            return Fail(err, errno, REPLACE_CREATE);
        refused = errno;
    }
    // The permission bits only: a set-id bit copied from a file that a link
    // led to would make a set-id program of the copy.
    if (fchmod(r->out, kept.st_mode & 0777) != 0) {
        if (!CannotBeSet(errno))
            return Fail(err, errno, REPLACE_CREATE);
        if (refused == 0)
            refused = errno;
    }
    if (refused != 0) {
        struct stat st;
        if (fstat(r->out, &st) != 0)
            return Fail(err, errno, REPLACE_CREATE);
        if (!NoMoreOpen(st, kept))
            return Fail(err, refused, REPLACE_CREATE);
    }
    return REPLACE_DONE;
}

void CloseFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

} // namespace

ReplaceStep ReplacePrepare(Replacement *r, const ReplaceNames &names, int *err)
{
    *err = 0;
    *r = Replacement{};
    if (names.name[0] == '\0' || names.bakname[0] == '\0')
        return Fail(err, EINVAL, REPLACE_FILE);
    CopyText(r->name, names.name);
    CopyText(r->bakname, names.bakname);

    // The folder: walked to from "/" or the working folder, then opened for
    // real (a lock and a flush need more than a path handle).
    WalkEnd where;
    if (int e = WalkPath(AT_FDCWD, names.folder, &where); e != 0)
        return Fail(err, e, REPLACE_FILE);
    if (!S_ISDIR(where.st.st_mode)) {
        close(where.fd);
        return Fail(err, ENOTDIR, REPLACE_FILE);
    }
    r->folder = openat(where.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int opened = errno;
    close(where.fd);
    struct stat st;
    if (r->folder < 0)
        return Fail(err, opened, REPLACE_FILE);
    if (fstat(r->folder, &st) != 0)
        return Fail(err, errno, REPLACE_FILE);
    r->shared = IsShared(st);
    if (int e = LockFolder(r->folder); e != 0)
        return Fail(err, e, REPLACE_FILE);

    // The file must be a regular one, reached without a link in a shared
    // folder (elsewhere a link to one is followed), and with one name where
    // it lies in a shared folder: a link or a second name would let someone
    // else choose what is copied into the folder, or where.
    WalkEnd pin;
    if (int e = WalkPath(r->folder, r->name, &pin); e != 0)
        return Fail(err, e, REPLACE_FILE);
    struct Closing {
        int fd;
        ~Closing() { close(fd); }
    } pinned{pin.fd};
    const struct stat &cur = pin.st;
    if (int why = NotRegular(cur); why != 0)
        return Fail(err, why, REPLACE_FILE);
    if ((r->shared || pin.shared) && cur.st_nlink != 1)
        return Fail(err, EMLINK, REPLACE_FILE);

    // The backup name must be able to take the file: the rename would fail
    // for a folder the run may not write, for another user's entry in a
    // sticky folder (unless the run may remove anything), for a folder under
    // that name, and a name of the file that is the backup itself would lose
    // it.
    struct stat bak, entry;
    const bool hasBak = fstatat(r->folder, r->bakname, &bak, AT_SYMLINK_NOFOLLOW) == 0;
    if (hasBak && S_ISREG(bak.st_mode) && Same(bak, cur))
        return Fail(err, EINVAL, REPLACE_BACKUP_NAME);
    if (faccessat(r->folder, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return Fail(err, errno, REPLACE_RENAME);
    if (fstatat(r->folder, r->name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(err, errno, REPLACE_FILE);
    if (Pinned(st, entry) || (hasBak && Pinned(st, bak)))
        return Fail(err, EPERM, REPLACE_RENAME);
    if (hasBak && S_ISDIR(bak.st_mode))
        return Fail(err, EISDIR, REPLACE_BACKUP_NAME);

    // Read through the handle: from here on the run holds the file judged.
    r->old = OpenPinned(r->folder, r->name, pin);
    if (r->old < 0)
        return Fail(err, errno, REPLACE_OPEN_OLD);
    int why = fstat(r->old, &r->kept) != 0 ? errno : NotRegular(r->kept);
    if (why == 0 && !Same(r->kept, cur))
        why = EINVAL;
    if (why != 0) {
        CloseFd(&r->old);
        return Fail(err, why, REPLACE_OPEN_OLD);
    }
    r->prepared = true;
    return REPLACE_DONE;
}

ReplaceStep ReplaceBegin(Replacement *r, int *err)
{
    *err = 0;
    if (!r->prepared)
        return Fail(err, EINVAL, REPLACE_FILE);
    // From here until the new file has the name, the file is under the
    // backup name only: an interrupt or a termination waits.
    sigset_t hold;
    sigemptyset(&hold);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT})
        sigaddset(&hold, sig);
    sigprocmask(SIG_BLOCK, &hold, &r->before);
    r->holding = true;
    // In a shared folder a rival may have put something else under the name
    // since it was judged: that is not moved over the old backup.
    if (r->shared) {
        struct stat now;
        if (fstatat(r->folder, r->name, &now, AT_SYMLINK_NOFOLLOW) != 0)
            return Fail(err, errno, REPLACE_FILE);
        int why = NotRegular(now);
        if (why == 0 && !Same(now, r->kept))
            why = EINVAL;
        if (why != 0)
            return Fail(err, why, REPLACE_FILE);
    }
    // One rename, which takes the place of an earlier backup at once: at no
    // moment is the only copy under no name, whatever another run does.
    if (renameat(r->folder, r->name, r->folder, r->bakname) != 0) {
        const int e = errno;
        return Fail(err, e, e == EISDIR || e == ENOTEMPTY || e == EEXIST ? REPLACE_BACKUP_NAME : REPLACE_RENAME);
    }
    // The file must be under the backup name on the disk before a new file
    // can take its own name.
    if (!FlushFolder(r->folder))
        return Fail(err, errno, REPLACE_KEPT_FLUSH);
    if (ReplaceStep step = CheckKept(r, err); step != REPLACE_DONE)
        return step;
    return CreateNew(r, err);
}

ReplaceStep ReplaceCommit(Replacement *r, int *err)
{
    *err = 0;
    CloseFd(&r->old);
    if (fsync(r->out) != 0)
        return Fail(err, errno, REPLACE_WRITE);
    const int fd = r->out;
    r->out = -1; // closed here, whatever close says
    if (close(fd) != 0 || renameat(r->folder, r->newname, r->folder, r->name) != 0)
        return Fail(err, errno, REPLACE_WRITE);
    r->created = false;
    // Both files are whole now; only their names may not be on the disk yet.
    if (!FlushFolder(r->folder))
        return Fail(err, errno, REPLACE_FINAL_FLUSH);
    if (r->holding)
        sigprocmask(SIG_SETMASK, &r->before, nullptr);
    r->holding = false;
    CloseFd(&r->folder);
    return REPLACE_DONE;
}

void ReplaceRollBack(Replacement *r)
{
    CloseFd(&r->old);
    CloseFd(&r->out);
    if (r->created) {
        // Only the file this run made: in a shared folder another could
        // stand under its name by now.
        struct stat st;
        if (r->fresh.st_ino == 0 ||
            (fstatat(r->folder, r->newname, &st, AT_SYMLINK_NOFOLLOW) == 0 && Same(st, r->fresh)))
            unlinkat(r->folder, r->newname, 0);
    }
    r->created = false;
    CloseFd(&r->folder);
}
