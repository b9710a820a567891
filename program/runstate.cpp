// Definitions of the run state declared in runstate.h.
#include "program/runstate.h"

// Entries keep the PROT_ order, because DeConfigurePC uses one index for both this table and
// StackConfig.
const char *const protocols[PROT_LAST + 1] = {
    "FTP20I", "FTP20E", "FTP21I", "FTP21E", "FTP22I", "FTP22E", "CHAM30", "CHAM31", "BMW", nullptr,
};

// ParseString replaces this only while it is 15, so a command-line /H:15 still counts as unset.
int16_t HopCount = 15;
int16_t QuietMode = 0;
int16_t DebugMode = 0;
int16_t UsePort = 0;
int16_t NoAlt = 0;
int16_t SwitchQ = 0;

// Static storage starts these empty; an empty first byte means not yet given.
char ServiceName[SERVICE_SIZE];
char AlternateService[SERVICE_SIZE];
char ProtocolName[PROTOCOL_SIZE];
char RuleName[RULE_SIZE];
char UserName[STNAME_SIZE];
char OServiceName[STNAME_SIZE];
char SvcServer[STNAME_SIZE];
char filename[FILENAME_SIZE];
char filenamebak[FILENAME_SIZE];

LSNonce MyNonce;
IPCPORT SvcPort;
ZELReturn OurIPConfig;
