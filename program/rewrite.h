// The rewrite of PCTCP.INI's text: from the backup, read from its start, to
// the empty new file, line by line as MS-DOS reads them, with the address
// and the router at 0.0.0.0 and no VINES server, and the known keys a section
// lacks added at its end. It knows nothing of file names.
#pragma once

// What stopped a rewrite: the step that failed and its error number.
enum RewriteStep { REWRITE_DONE = 0, REWRITE_READ, REWRITE_WRITE };
struct RewriteFailure {
    RewriteStep step;
    int err;
};

// Reads in from where it stands and writes out. Everything is written when it
// returns REWRITE_DONE; otherwise it stopped at the first read or write that
// failed, which it returns. inifile's values must be bound first
// (MapConfigIntoFields).
RewriteFailure RewriteText(int in, int out);
