// Walking a path that someone else may have laid out: one name at a time
// from an open folder, each step an O_PATH handle that follows nothing and
// opens no device or FIFO, each folder judged before a link in it is
// followed. A run of root's can then not be led by another user's link into
// a folder of a third, nor to a file that user chose.
#pragma once

#include <sys/stat.h>

// A folder that a user other than the run's and root can write: its owner is
// neither, or it has the group or the other write bit. Whatever stands in it
// may have been put there by someone else.
bool IsShared(const struct stat &folder);

// The most links one walk follows, as the kernel does.
constexpr int kWalkLinks = 40;

// Where a walk ended.
struct WalkEnd {
    int fd = -1;          // an O_PATH handle of what the path names; the caller closes it
    struct stat st = {};  // what it is
    bool shared = false;  // the folder that holds its last name is shared
};

// The folder that holds the last name of a walk, when the caller asks for it.
struct WalkParent {
    int fd = -1;            // an O_PATH handle; the caller closes it
    char name[256] = {};    // the last name in it
};

// Walks path from the folder open on start (any descriptor of a folder; an
// absolute path starts at "/"). A link in a shared folder is refused
// (ELOOP); a link elsewhere is followed, its target walked by the same rule,
// at most kWalkLinks of them. An empty path names start itself. Returns 0
// with end filled, or the error number of the step that failed (ENOENT: a
// name on the way does not exist). With parent, the folder of the last name
// is kept as well.
int WalkPath(int start, const char *path, WalkEnd *end, WalkParent *parent = nullptr);
