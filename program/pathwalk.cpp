// The walk of a path one name at a time; see pathwalk.h.
#include "program/pathwalk.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool IsShared(const struct stat &folder)
{
    return (folder.st_uid != geteuid() && folder.st_uid != 0) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

namespace {

// The folder a walk stands in: a handle of its own, or the caller's start.
struct Here {
    int fd = -1;
    bool owned = false;
    bool shared = false;

    ~Here() { Leave(); }
    void Leave()
    {
        if (owned && fd >= 0)
            close(fd);
        fd = -1;
        owned = false;
    }
    // Stands in the folder open on next, taking the handle over.
    void Take(int next, const struct stat &st)
    {
        Leave();
        fd = next;
        owned = true;
        shared = IsShared(st);
    }
};

// Stands in "/" (for an absolute path or link), or in the caller's folder
// open on start (AT_FDCWD: the working folder). Returns 0 or the error
// number.
int Enter(Here *here, bool root, int start)
{
    const int fd = root ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : start;
    if (fd == -1)
        return errno;
    struct stat st;
    if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) {
        const int e = errno;
        if (root)
            close(fd);
        return e;
    }
    if (root) {
        here->Take(fd, st);
    } else {
        here->Leave();
        here->fd = fd;
        here->shared = IsShared(st);
    }
    return 0;
}

// What is left to walk: room for the longest link target and the longest
// rest of a path before it.
constexpr size_t kRestSize = 2 * PATH_MAX;

// The rest becomes the link's target followed by what came after the link
// (nothing, or a "/" and more names).
int Splice(char *rest, size_t after, const char *target, size_t tlen)
{
    const size_t tail = std::strlen(rest + after);
    if (tlen + tail + 1 > kRestSize)
        return ENAMETOOLONG;
    std::memmove(rest + tlen, rest + after, tail + 1);
    std::memcpy(rest, target, tlen);
    return 0;
}

} // namespace

int WalkPath(int start, const char *path, WalkEnd *end, WalkParent *parent)
{
    *end = WalkEnd{};
    if (parent != nullptr)
        *parent = WalkParent{};
    char rest[kRestSize];
    const size_t len = std::strlen(path);
    if (len >= sizeof rest)
        return ENAMETOOLONG;
    std::memcpy(rest, path, len + 1);

    Here here;
    if (int e = Enter(&here, rest[0] == '/', start); e != 0)
        return e;
    int links = 0;
    size_t at = 0;
    for (;;) {
        while (rest[at] == '/')
            at++;
        if (rest[at] == '\0') {
            // The path ends in the folder the walk stands in.
            end->fd = openat(here.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (end->fd < 0 || fstat(end->fd, &end->st) != 0) {
                const int e = errno;
                if (end->fd >= 0)
                    close(end->fd);
                end->fd = -1;
                return e;
            }
            end->shared = IsShared(end->st);
            return 0;
        }
        char name[256];
        const size_t n = std::strcspn(rest + at, "/");
        if (n >= sizeof name)
            return ENAMETOOLONG;
        std::memcpy(name, rest + at, n);
        name[n] = '\0';
        at += n;
        const int next = openat(here.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return errno;
        struct stat st;
        if (fstat(next, &st) != 0) {
            const int e = errno;
            close(next);
            return e;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link placed where another user may have placed it is never
            // followed; elsewhere its target is walked from here on.
            char target[PATH_MAX];
            ssize_t t = -1;
            int e = here.shared || ++links > kWalkLinks ? ELOOP : 0;
            if (e == 0) {
                t = readlinkat(next, "", target, sizeof target);
                if (t < 0)
                    e = errno;
                else if (t == 0)
                    e = ENOENT; // an empty link leads nowhere
                else if (static_cast<size_t>(t) >= sizeof target)
                    e = ENAMETOOLONG;
            }
            close(next);
            if (e == 0)
                e = Splice(rest, at, target, static_cast<size_t>(t));
            if (e != 0)
                return e;
            at = 0;
            if (rest[0] == '/' && (e = Enter(&here, true, -1)) != 0)
                return e;
            continue;
        }
        size_t more = at;
        while (rest[more] == '/')
            more++;
        if (rest[more] == '\0' && (rest[at] == '\0' || S_ISDIR(st.st_mode))) {
            end->fd = next;
            end->st = st;
            end->shared = here.shared;
            if (parent != nullptr) {
                parent->fd = here.owned ? here.fd : openat(here.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
                here.owned = false;
                here.fd = -1;
                std::memcpy(parent->name, name, n + 1);
            }
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(next);
            return ENOTDIR;
        }
        here.Take(next, st);
    }
}
