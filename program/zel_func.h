// The module zel_func: service settings and service resolution.
#pragma once

#include <cstdint>

void GetZELEnvironment();
void GetServiceFromProfile();
void ParseString(const char *buf);

void FindNearestZELService(char *ServiceName, int16_t buflen, const void *buf);
void ValidateService(char *svc);
void FindTheProtocol(char *ProtocolName);
