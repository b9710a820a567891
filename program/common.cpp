// Console output and the error exits.
#include "program/common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/exitstatus.h"
#include "program/runstate.h"
#include "remote/zelrpc.h"

void GuardStandardStreams()
{
    // A run at logout may start with descriptors 0 to 2 closed. A file the
    // run opens must never become one of them: the console text would go
    // into it. Each closed one is taken by the null device.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", O_RDWR) != fd)
            std::exit(EXIT_NOT_RELEASED); // nothing is touched yet, and nothing can be said
    }
    // A console that nobody reads any more must not stop the run halfway: the
    // release and the deconfiguration go on, a write that fails is only lost.
    // A file-size limit fails the write of the new configuration instead of
    // killing the run, so the backup is kept and the service asked again.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // The end of a terminal session must not end the run halfway either:
    // what the run does does not depend on a terminal.
    std::signal(SIGHUP, SIG_IGN);
}

void Credits()
{
    if (QuietMode)
        return;
    std::printf("Halvex Addressing. Client version %s\n", TAVOL_VERSION);
    std::printf("Copyright (c) Halvex Addressing. All rights reserved.\n\n");
}

static void Report(const char *msg, int16_t st)
{
    if (QuietMode)
        return;
    std::printf("ERROR(%d): %s", st, msg);
    std::printf("Aborting...\n\n");
}

void Adios(const char *msg, int16_t st, int16_t ECode)
{
    Report(msg, st);
    std::exit(ECode);
}

void AdiosR(const char *msg, int16_t st, int16_t ECode)
{
    Report(msg, st);
    // The report must be out before the service is asked again: the call may
    // take its whole time-out.
    std::fflush(stdout);
    (void)ZELReleaseIPAddress(SvcPort, &MyNonce, OurIPConfig.IP);
    std::exit(ECode);
}
