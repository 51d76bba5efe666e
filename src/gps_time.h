// The GPS time source behind tqSyncCPUtoGPS. CGPSTime is declared in the public header because
// GetGPSTimeOffset is exported; it reports a zero offset.
#pragma once

#include "tq_api.h"
