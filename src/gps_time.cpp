// No GPS receiver is supported: the offset is left as the caller prepared it and the call succeeds.
#include "gps_time.h"

int CGPSTime::GetGPSTimeOffset(int /*a*/, int /*b*/, double* /*offset*/) { return 0; }
