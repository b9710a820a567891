// tavol run as the session's user: in a session of its own, with the user's
// ids and groups verified, every signal at its default, in the home folder;
// waited for within the time, and nothing it started left running.
#pragma once

#include <sys/types.h>

#include <string>

#include "program/pam_logout/settings.h"

namespace pamlogout {

struct User {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::string home;
};

// Why the child did not get as far as running tavol, sent back through a
// pipe that closes on exec.
enum Step {
    STEP_SESSION = 1,
    STEP_INITGROUPS,
    STEP_SETGID,
    STEP_SETUID,
    STEP_VERIFY,
    STEP_HOME,
    STEP_EXEC
};
struct Failure {
    int step;
    int err;
};

// What tavol left running (what it started, re-parented to the hook)
// when its time was up.
enum Left {
    LEFT_NOTHING, // nothing, or it all ended within the time
    LEFT_STOPPED, // stopped
    LEFT_RUNNING, // some of it was still there when the hook gave up
};

struct Run {
    bool failed = false; // the child never ran tavol
    Failure failure{};
    bool overran = false; // stopped at the time bound
    bool reaped = false;
    int status = 0;    // from waitpid
    std::string first; // tavol's first line on standard error
    Left left = LEFT_NOTHING;
};

// Forks, lets the child become the user and run tavol, and waits at most
// timeout seconds for tavol and for what it left running (the hook is
// their subreaper); then it stops what is still there.
Run RunTavol(const User &u, const Settings &s, const std::string &pctcp, std::string *why);

} // namespace pamlogout
