// The settings of the PAM logout hook: a file of KEY = value lines that the
// administrator writes and root owns. The hook runs as root, so the file is
// read as data only (nothing in it is run or expanded by a shell), every line
// is bounded, and a file that others than root could change is refused.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pamlogout {

// Read when the pam_exec line names no file; a missing one means defaults.
const char kDefaultSettingsFile[] = "/etc/tavol/pam-logout.conf";
const size_t kMaxSettingsBytes = 65536;
const size_t kMaxLineLength = 1023;
const int kMaxTimeout = 300;

struct Settings {
    std::string tavol = "/usr/bin/tavol";              // TAVOL, an absolute path
    int timeout = 15;                                  // TIMEOUT, seconds tavol may run
    std::string path = "/usr/local/bin:/usr/bin:/bin"; // PATH of tavol, absolute folders
    std::string zel;                                   // ZEL; empty: not set
    std::string pctcp;                                 // PCTCP with %h, %u, %%; empty: not set
    std::string vinesClient;                           // VINES_CLIENT, the same; empty: not set
    std::vector<std::string> services;                 // SERVICES; empty: every PAM service
};

// Reads the text of a settings file into *s. At the first fault it stops and
// returns false with its line (counted from 1) in *line and what is wrong in
// *what; *s then holds the lines before it.
bool ParseSettings(const std::string &text, Settings *s, unsigned *line, const char **what);

// How loading a settings file ended.
enum LoadResult {
    LOAD_READ,    // read and parsed
    LOAD_MISSING, // the default file is not there: the defaults hold
    LOAD_REFUSED, // not read, or faulty: *fault says why
};

// Reads and parses the file at path. The path must pass JudgePath (the
// file root's and writable by nobody else, and so every folder and link on
// the way as written) and lead to a regular file of at most
// kMaxSettingsBytes. A missing file is LOAD_MISSING only when it is the
// default one. *fault is "PATH: WHY" or "PATH:LINE: WHAT".
LoadResult LoadSettings(const std::string &path, Settings *s, std::string *fault);

// value with %h replaced by the home folder, %u by the user name and %% by
// a percent sign. The parser has refused every other % already.
std::string ExpandForUser(const std::string &value, const std::string &user,
                          const std::string &home);

// True when the settings let the hook act for this PAM service.
bool WantsService(const Settings &s, const std::string &service);

} // namespace pamlogout
