// PC/TCP 2.0x: the deconfiguration through the stack's own commands, and
// the dotted-decimal form of an address.
#pragma once

#include <cstddef>
#include <cstdint>

// Before the release: ends the run, having run nothing, when a command's
// program is not on the PATH the commands will see.
int16_t CheckOldFtp(int16_t Mode);
// The four commands, in order; the first that fails ends the run (AdiosR).
int16_t DeConfigOldFtp(int16_t Mode);
// Runs one command line through the command interpreter: its status.
int16_t MySystem(char *sys, size_t size);
void ConvertIPToText(int32_t IP, char *out /* at least 16 bytes */);
