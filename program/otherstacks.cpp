// The stack types that are known but not implemented: each ends the run.
#include "program/otherstacks.h"

#include "program/common.h"
#include "program/exitstatus.h"

int16_t netmoldstack(int16_t)
{
    AdiosR("NetManage Chameleon 3.1x has not been implemented...\n", 12, EXIT_STACK);
}

int16_t netmnewstack(int16_t)
{
    AdiosR("NetManage Chameleon 3.0x has not been implemented...\n", 12, EXIT_STACK);
}

int16_t bmwstack(int16_t)
{
    AdiosR("Bean & Whiteside has not been implemented...\n", 12, EXIT_STACK);
}
