// Walking a path that root acts on; see safepath.h.
#include "program/pam_logout/safepath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pamlogout {

namespace {

// As many links as the kernel follows in one lookup.
const int kMaxLinks = 40;

bool OthersCanWrite(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A folder on the way: root's, and writable by nobody else unless sticky.
const char *FolderFault(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return " is not a folder";
    if (st.st_uid != 0)
        return " is not owned by root";
    if (OthersCanWrite(st) && (st.st_mode & S_ISVTX) == 0)
        return " is writable by others than root";
    return nullptr;
}

std::string Joined(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Puts the components of path on todo, the first one at the back, so that
// the walk takes them from there; empty ones and "." are left out.
void PushComponents(const std::string &path, std::vector<std::string> *todo)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = slash + 1;
    }
    todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// The folder the walk stands in, judged already.
struct Place {
    int fd = -1;                    // opened with O_PATH
    struct stat st{};              // of fd
    std::vector<std::string> names; // from the root folder down; empty for "/"
};

std::string NameOf(const Place &p)
{
    std::string name = "/";
    for (const std::string &n : p.names)
        name = Joined(name, n);
    return name;
}

// Moves p to the folder fd (which it then owns), named by names, if that
// folder passes; closes fd otherwise.
bool Enter(Place *p, int fd, std::vector<std::string> names, std::string *why)
{
    struct stat st{};
    if (fstat(fd, &st) == -1) {
        *why = std::strerror(errno);
        close(fd);
        return false;
    }
    Place next;
    next.fd = fd;
    next.st = st;
    next.names = std::move(names);
    if (const char *fault = FolderFault(st)) {
        *why = NameOf(next) + fault;
        close(fd);
        return false;
    }
    if (p->fd != -1)
        close(p->fd);
    *p = std::move(next);
    return true;
}

bool EnterRoot(Place *p, std::string *why)
{
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        *why = std::strerror(errno);
        return false;
    }
    return Enter(p, fd, {}, why);
}

// What the path leads to, opened as *fd: root's, writable by nobody else,
// of the kind asked for.
PathCheck JudgeLast(int fd, Leads leads, std::string *why)
{
    struct stat st{};
    const char *bad = nullptr;
    if (fstat(fd, &st) == -1)
        *why = std::strerror(errno);
    else if (leads == LEADS_TO_FILE && !S_ISREG(st.st_mode))
        bad = "not a regular file";
    else if (leads == LEADS_TO_FOLDER && !S_ISDIR(st.st_mode))
        bad = "not a folder";
    else if (st.st_uid != 0)
        bad = "not owned by root";
    else if (OthersCanWrite(st))
        bad = "writable by others than root";
    else
        return PATH_SAFE;
    if (bad != nullptr)
        *why = bad;
    return PATH_UNSAFE;
}

PathCheck Missing(const Place &holder, Leads leads, int err, std::string *why)
{
    // Commands would be looked for in a folder that others could still make.
    if (leads == LEADS_TO_FOLDER && OthersCanWrite(holder.st)) {
        *why = NameOf(holder) + " is writable by others than root";
        return PATH_UNSAFE;
    }
    *why = std::strerror(err);
    return PATH_MISSING;
}

PathCheck Walk(const std::string &path, Leads leads, int flags, int *fd, Place *at,
               std::string *why)
{
    if (!EnterRoot(at, why))
        return PATH_UNSAFE;
    std::vector<std::string> todo;
    PushComponents(path, &todo);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == "..") {
            if (at->names.empty())
                continue; // the root folder's ".." is itself
            int up = openat(at->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up == -1) {
                *why = std::strerror(errno);
                return PATH_UNSAFE;
            }
            std::vector<std::string> names(at->names.begin(), at->names.end() - 1);
            if (!Enter(at, up, std::move(names), why))
                return PATH_UNSAFE;
            continue;
        }
        struct stat st{};
        if (fstatat(at->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1) {
            if (errno == ENOENT)
                return Missing(*at, leads, errno, why);
            *why = std::strerror(errno);
            return PATH_UNSAFE;
        }
        if (S_ISLNK(st.st_mode)) {
            // Others can remove and make anew their own links in a sticky
            // folder; nobody but root can change a link anywhere else the
            // walk comes.
            if (OthersCanWrite(at->st) && st.st_uid != 0) {
                *why = Joined(NameOf(*at), name) + " is a link others than root can change";
                return PATH_UNSAFE;
            }
            if (++links > kMaxLinks) {
                *why = std::strerror(ELOOP);
                return PATH_UNSAFE;
            }
            char target[PATH_MAX + 1];
            ssize_t n = readlinkat(at->fd, name.c_str(), target, sizeof target);
            if (n == -1 || n == static_cast<ssize_t>(sizeof target)) {
                *why = std::strerror(n == -1 ? errno : ENAMETOOLONG);
                return PATH_UNSAFE;
            }
            const std::string to(target, static_cast<size_t>(n));
            if (!to.empty() && to[0] == '/' && !EnterRoot(at, why))
                return PATH_UNSAFE;
            PushComponents(to, &todo);
            continue;
        }
        if (todo.empty()) {
            *fd = openat(at->fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
            if (*fd == -1) {
                if (errno == ENOENT)
                    return Missing(*at, leads, errno, why);
                *why = std::strerror(errno);
                return PATH_UNSAFE;
            }
            return JudgeLast(*fd, leads, why);
        }
        int next = openat(at->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next == -1) {
            if (errno == ENOTDIR) {
                *why = Joined(NameOf(*at), name) + " is not a folder";
                return PATH_UNSAFE;
            }
            *why = std::strerror(errno);
            return PATH_UNSAFE;
        }
        std::vector<std::string> names = at->names;
        names.push_back(name);
        if (!Enter(at, next, std::move(names), why))
            return PATH_UNSAFE;
    }
    // The path ends in a folder the walk stands in: "/", or a "..".
    *fd = openat(at->fd, ".", flags | O_NOFOLLOW | O_CLOEXEC);
    if (*fd == -1) {
        *why = std::strerror(errno);
        return PATH_UNSAFE;
    }
    return JudgeLast(*fd, leads, why);
}

} // namespace

PathCheck JudgePath(const std::string &path, Leads leads, int flags, int *fd, std::string *why)
{
    Place at;
    *fd = -1;
    PathCheck result = Walk(path, leads, flags, fd, &at, why);
    if (at.fd != -1)
        close(at.fd);
    if (result != PATH_SAFE && *fd != -1) {
        close(*fd);
        *fd = -1;
    }
    return result;
}

} // namespace pamlogout
