// The stack types that are known but not implemented: each ends the run.
#pragma once

#include <cstdint>

int16_t netmoldstack(int16_t Mode);
int16_t netmnewstack(int16_t Mode);
int16_t bmwstack(int16_t Mode);
