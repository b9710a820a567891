// Line scanning helpers of the PCTCP.INI rewrite. Each works on one
// NUL-terminated line from a cursor the caller keeps; none allocates, prints
// or fails. Destinations are bounded by their size argument.
#pragma once

#include <cstddef>
#include <cstdint>

// A line as the rewrite reads it, MS-DOS's way: at most PCTCP_LINE_SIZE - 1
// characters and a NUL.
enum { PCTCP_LINE_SIZE = 255 };

void SkipBlanks(const char *buf, int16_t *ptr);
void GetToken(const char *buf, int16_t *ptr, char *tok, size_t toksize);
void GetValue(const char *buf, int16_t *ptr, char *tok, size_t toksize);
void GetSecName(const char *buf, int16_t *ptr, char *secname, size_t secsize);
void StripTrailingCRLF(char *inbuf);
int16_t trim(char *msg);
