// PC/TCP 2.1x and 2.2x: the PCTCP.INI rewrite.
#pragma once

#include <cstdint>

// Before the release: ends the run (Adios) when the file cannot be replaced,
// changing nothing; otherwise the replacement is ready for ftpnewstack.
int16_t CheckNewFtp(int16_t Mode);
// PCTCP.INI kept under its backup name and written anew. Run without the
// check before it, it makes the check itself. A failure ends the run
// (AdiosR).
int16_t ftpnewstack(int16_t Mode);
