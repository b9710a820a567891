// Console output and the error exits, which every part of the program may
// end a run through.
#pragma once

#include <cstdint>

// GuardStandardStreams comes before anything else a run does: descriptors 0
// to 2 open, SIGPIPE and SIGXFSZ ignored.
void GuardStandardStreams();
void Credits();
// The exits of a run that fails: Adios before the service has been asked to
// release the address, AdiosR after (it asks once more). ECode is one of the
// exit statuses of program/exitstatus.h.
[[noreturn]] void Adios(const char *msg, int16_t st, int16_t ECode);
[[noreturn]] void AdiosR(const char *msg, int16_t st, int16_t ECode);
