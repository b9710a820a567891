// The command line: the switches, the usage text and the service-name cleaner.
#pragma once

[[noreturn]] void Usage();
void ApplySwitches(int argc, char **argv);
// Drops the blanks and tabs around a service name and its double quotes.
void StripQuotes(char *s);
