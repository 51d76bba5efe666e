/* Command-line helpers shared by the example programs. */
#ifndef TQ_ARGS_H
#define TQ_ARGS_H

#include <math.h>
#include <stdlib.h>

/* A frequency in Hz with an optional k, M or G suffix and an optional "Hz" (2.4G, 433.92MHz).
 * Returns 1 and writes *out, or 0 for text that is not one. */
static int parse_freq(const char* s, double* out) {
    char* end = NULL;
    double v = strtod(s, &end);
    if (end == s || !isfinite(v)) return 0;
    if (*end == 'k' || *end == 'K') {
        v *= 1e3;
        ++end;
    } else if (*end == 'M') {
        v *= 1e6;
        ++end;
    } else if (*end == 'G' || *end == 'g') {
        v *= 1e9;
        ++end;
    }
    if (*end == 'H' && end[1] == 'z') end += 2;
    if (*end != '\0') return 0;
    *out = v;
    return 1;
}

#endif
