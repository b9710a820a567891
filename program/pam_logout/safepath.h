// A path the PAM logout hook acts on as root (its settings file, the
// program it runs, the folders where that program's commands are found) is
// walked as written, one component at a time from the root folder, and
// taken only when nobody but root can change what it leads to.
#pragma once

#include <string>

namespace pamlogout {

// What the path must lead to.
enum Leads {
    LEADS_TO_FILE,   // a regular file
    LEADS_TO_FOLDER, // a folder, searched for commands by name
};

// How judging a path ended.
enum PathCheck {
    PATH_SAFE,    // *fd is open on what the path leads to
    PATH_MISSING, // a component is not there, and only root could make it
    PATH_UNSAFE,  // *why says why
};

// Walks path, which is absolute. Every folder on the way must be owned by
// root and writable by nobody else, or sticky (others then may add entries
// but cannot rename or remove root's). A link is followed only where it
// stands in such a folder, and in a sticky one only when it is root's; ".."
// steps back to the folder the walk came from. What the path leads to must
// be owned by root and writable by nobody else, sticky or not, and be of
// the kind asked for: a sticky folder would let others add commands to it.
//
// On PATH_SAFE *fd is that file or folder opened with flags (with
// O_NOFOLLOW and O_CLOEXEC added; O_PATH to look at it only), for the
// caller to close. A file that is not there is PATH_MISSING; so is a folder
// that is not there, unless the folder that would hold it is sticky: others
// could make it then, and that is PATH_UNSAFE. *why is a reason of the
// system ("No such file or directory"), "FOLDER is not owned by root",
// "FOLDER is writable by others than root", "FOLDER is not a folder", "LINK
// is a link others than root can change", or about what the path leads to:
// "not a regular file", "not a folder", "not owned by root", "writable by
// others than root". FOLDER and LINK are named as the walk found them, with
// the links on the way resolved.
PathCheck JudgePath(const std::string &path, Leads leads, int flags, int *fd, std::string *why);

} // namespace pamlogout
