/* tq_example: sweep a span with the first analyser found, list the strongest signals and the
 * noise floor, and write the trace as CSV and as an SVG plot.
 *
 *   tq_example [START STOP] [--rbw HZ] [--ref DBM] [--out PREFIX] [--peaks N]
 *
 * START and STOP are frequencies in Hz; a k, M or G suffix scales them (e.g. 2.4G). Without them
 * the sweep covers 80 MHz to 1.1 GHz. The files are PREFIX.csv and PREFIX.svg (default
 * "tq_sweep"). On the simulator without TQSIM_SCENE, four signals sit in the default span.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq_api.h"
#include "tq_args.h"

#define DEFAULT_START 80e6
#define DEFAULT_STOP 1100e6
#define DEFAULT_RBW 30e3
/* Handed to the simulator only when TQSIM_SCENE is not already set, because main calls setenv with
   overwrite 0. */
#define DEMO_SCENE "tone=101.7e6,-32;tone=433.92e6,-55;tone=868.3e6,-41;tone=1030e6,-70;noise=-168"

/* index is the peak's bin in the trace; find_peaks leaves freq at 0, and main fills it in as first
   + index * bin before printing or plotting. */
typedef struct {
    int index;
    double freq;
    double level;
} Peak;

static void usage(const char* prog) {
    fprintf(stderr,
            "usage: %s [START STOP] [--rbw HZ] [--ref DBM] [--out PREFIX] [--peaks N]\n"
            "  START, STOP  sweep range in Hz (k/M/G suffixes allowed), default 80M 1.1G\n"
            "  --rbw HZ     resolution bandwidth, default 30k\n"
            "  --ref DBM    reference level (sets gain and attenuation), default -20\n"
            "  --out PREFIX output files PREFIX.csv and PREFIX.svg, default tq_sweep\n"
            "  --peaks N    signals to list, default 5\n",
            prog);
}

/* Ascending order for qsort, built from two comparisons so it yields -1, 0 or 1 with no
   subtraction. */
static int cmp_double(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* Operands are swapped relative to cmp_double, so qsort puts the highest level first. */
static int cmp_peak_level(const void* a, const void* b) {
    const Peak* x = (const Peak*)a;
    const Peak* y = (const Peak*)b;
    return (y->level > x->level) - (y->level < x->level);
}

/* Median of the finite values: the noise floor of a trace whose signals occupy few bins. */
static double noise_floor(const double* trace, int n) {
    double* tmp = (double*)malloc(sizeof(double) * (size_t)n);
    int m = 0, i;
    double floor_db;
    if (tmp == NULL) return NAN;
    for (i = 0; i < n; ++i)
        if (isfinite(trace[i])) tmp[m++] = trace[i];
    /* With no finite bins, or n of 0, there is no median and the caller gets NaN. */
    if (m == 0) {
        free(tmp);
        return NAN;
    }
    qsort(tmp, (size_t)m, sizeof(double), cmp_double);
    /* For an even count this takes the upper middle value: with m = 4 it returns tmp[2], the third
       smallest. */
    floor_db = tmp[m / 2];
    free(tmp);
    return floor_db;
}

/* Local maxima at least `margin` dB above the floor (noise peaks of a max-hold trace reach
 * about 12 dB), one per `guard` bins, strongest first. */
static int find_peaks(const double* trace, int n, double floor_db, double margin, int guard, Peak* out, int max_out) {
    int count = 0, i, cap = 256;
    Peak* all = (Peak*)malloc(sizeof(Peak) * (size_t)cap);
    if (all == NULL) return 0;
    for (i = 0; i < n; ++i) {
        int j, is_max = 1;
        double v = trace[i];
        /* The floor_db + margin threshold drops weak bins before the costlier neighbourhood scan. */
        if (!isfinite(v) || v < floor_db + margin) continue;
        for (j = i - guard; j <= i + guard && is_max; ++j) {
            if (j < 0 || j >= n || j == i) continue;
            /* Ties go to the leftmost bin: on a flat top of equal values at bins 3 and 4, bin 3 is
               kept and bin 4 is rejected because an equal bin lies to its left. */
            if (trace[j] > v || (trace[j] == v && j < i)) is_max = 0;
        }
        if (!is_max) continue;
        /* The candidate list doubles from 256 entries; if realloc fails, the maxima found so far
           are still sorted and returned. */
        if (count == cap) {
            Peak* grown;
            cap *= 2;
            grown = (Peak*)realloc(all, sizeof(Peak) * (size_t)cap);
            if (grown == NULL) break;
            all = grown;
        }
        all[count].index = i;
        all[count].level = v;
        all[count].freq = 0.0;
        ++count;
    }
    /* Sorting happens before truncation, so out receives the max_out strongest peaks; out must
       have room for max_out entries. */
    qsort(all, (size_t)count, sizeof(Peak), cmp_peak_level);
    if (count > max_out) count = max_out;
    memcpy(out, all, sizeof(Peak) * (size_t)count);
    free(all);
    return count;
}

static int write_csv(const char* path, const double* minT, const double* maxT, int n, double start, double bin) {
    FILE* f = fopen(path, "w");
    int i;
    if (f == NULL) return 0;
    fprintf(f, "frequency_hz,min_dbm,max_dbm\n");
    /* Each row's frequency is start + i * bin, the same mapping main uses for peak frequencies. */
    for (i = 0; i < n; ++i) fprintf(f, "%.3f,%.3f,%.3f\n", start + i * bin, minT[i], maxT[i]);
    return fclose(f) == 0;
}

/* A "nice" tick step (1, 2 or 5 times a power of ten) giving about `target` ticks over `range`. */
static double nice_step(double range, int target) {
    /* range must be positive for log10. Example: 1020 MHz over 8 ticks gives raw 127.5, mag 100
       and r 1.275, so the step is 100 MHz. */
    double raw = range / target, mag = pow(10.0, floor(log10(raw))), r = raw / mag;
    if (r < 1.5) return mag;
    if (r < 3.5) return 2 * mag;
    if (r < 7.5) return 5 * mag;
    return 10 * mag;
}

static int write_svg(const char* path, const double* maxT, int n, double start, double bin, double floor_db,
                     const Peak* peaks, int npeaks) {
    const double W = 960, Hh = 540, L = 80, R = 30, T = 40, B = 70;
    const double pw = W - L - R, ph = Hh - T - B;
    /* stop is the last bin's frequency; a single-point trace gets one bin width so later divisions
       by stop - start stay nonzero. */
    double stop = start + (n > 1 ? (n - 1) * bin : bin);
    double top = -200, bottom, fstep, lstep, v, unit = 1e6;
    const char* unitName = "MHz";
    int i, col, cols = (int)pw;
    FILE* f;

    for (i = 0; i < n; ++i)
        if (isfinite(maxT[i]) && maxT[i] > top) top = maxT[i];
    /* Rounds up to a multiple of 10 with at least 5 dB of headroom: a maximum of -32 dBm gives
       ceil(-2.7) * 10 = -20. If no bin is finite, top stays at -200 and becomes -190. */
    top = ceil((top + 5) / 10) * 10;
    /* Puts the floor at least 15 dB above the bottom edge, rounded down to 10 dB: a -100 dBm floor
       gives -120. */
    bottom = isfinite(floor_db) ? floor((floor_db - 15) / 10) * 10 : top - 100;
    /* Keeps at least 30 dB of vertical range, so a trace near its floor is not stretched. */
    if (top - bottom < 30) bottom = top - 30;
    /* Spans under 2 MHz are labelled in kHz and spans of 2 GHz or more in GHz; all others stay in
       MHz. */
    if (stop - start < 2e6) {
        unit = 1e3;
        unitName = "kHz";
    }
    if (stop - start >= 2e9) {
        unit = 1e9;
        unitName = "GHz";
    }

    f = fopen(path, "w");
    if (f == NULL) return 0;
    fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" font-family=\"sans-serif\" "
               "font-size=\"12\">\n", W, Hh);
    fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    fprintf(f, "<text x=\"%.0f\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">Spectrum %.6g - %.6g %s</text>\n",
            L + pw / 2, start / unit, stop / unit, unitName);

    /* Grid and axis labels. */
    fstep = nice_step((stop - start) / unit, 8) * unit;
    /* The 1e-9 * fstep tolerance keeps a tick lying exactly on stop from being lost to rounding in
       the repeated additions. */
    for (v = ceil(start / fstep) * fstep; v <= stop + 1e-9 * fstep; v += fstep) {
        double x = L + (v - start) / (stop - start) * pw;
        fprintf(f, "<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#ddd\"/>\n", x, T, x, T + ph);
        fprintf(f, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%.6g</text>\n", x, T + ph + 18, v / unit);
    }
    lstep = nice_step(top - bottom, 8);
    for (v = ceil(bottom / lstep) * lstep; v <= top + 1e-9; v += lstep) {
        double y = T + (top - v) / (top - bottom) * ph;
        fprintf(f, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", L, y, L + pw, y);
        fprintf(f, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n", L - 6, y + 4, v);
    }
    fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"black\"/>\n", L, T, pw,
            ph);
    fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">Frequency (%s)</text>\n", L + pw / 2, Hh - 20,
            unitName);
    fprintf(f, "<text transform=\"translate(22 %.0f) rotate(-90)\" text-anchor=\"middle\">Level (dBm)</text>\n",
            T + ph / 2);

    /* The maximum trace, reduced to one peak-preserving point per pixel column. */
    fprintf(f, "<polyline fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1\" points=\"");
    /* cols is the plot width in pixels (850 with these margins); the guard matters only if the
       margins change. */
    if (cols < 1) cols = 1;
    for (col = 0; col < cols; ++col) {
        /* Each column takes the bins [a, b). When there are fewer bins than columns, b is forced
           to a + 1 so neighbouring columns repeat a bin: with n = 425, column 0 covers bin 0 only. */
        int a = (int)((double)col * n / cols), b = (int)((double)(col + 1) * n / cols), k;
        double m = -1e300;
        if (b <= a) b = a + 1;
        if (b > n) b = n;
        for (k = a; k < b; ++k)
            if (isfinite(maxT[k]) && maxT[k] > m) m = maxT[k];
        /* Clamping holds the line inside the frame; a column with no finite bin stays at -1e300
           and lands on the bottom edge. */
        if (m < bottom) m = bottom;
        if (m > top) m = top;
        fprintf(f, "%.1f,%.1f ", L + col + 0.5, T + (top - m) / (top - bottom) * ph);
    }
    fprintf(f, "\"/>\n");

    /* The dashed floor line is drawn only when the floor lies strictly inside the level range. */
    if (isfinite(floor_db) && floor_db > bottom && floor_db < top) {
        double y = T + (top - floor_db) / (top - bottom) * ph;
        fprintf(f, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#888\" stroke-dasharray=\"4 3\"/>\n",
                L, y, L + pw, y);
        fprintf(f, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">noise floor %.1f dBm</text>\n",
                L + pw - 4, y - 4, floor_db);
    }
    for (i = 0; i < npeaks; ++i) {
        /* Uses peaks[i].freq, which must be filled in before the call. */
        double x = L + (peaks[i].freq - start) / (stop - start) * pw;
        double y = T + (top - peaks[i].level) / (top - bottom) * ph;
        fprintf(f, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"#c62828\"/>\n", x, y);
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#c62828\">%.4f %s, %.1f dBm</text>\n",
                x, y - 8, peaks[i].freq / unit, unitName, peaks[i].level);
    }
    fprintf(f, "</svg>\n");
    return fclose(f) == 0;
}

/* Negative statuses are errors and stop the caller; positive ones are warnings that are printed
   while processing goes on. */
static int check(const char* what, int status) {
    if (status < 0) {
        fprintf(stderr, "%s failed: %s (%d)\n", what, tqGetErrorString(status), status);
        return 0;
    }
    if (status > 0) fprintf(stderr, "%s: warning: %s (%d)\n", what, tqGetErrorString(status), status);
    return 1;
}

int main(int argc, char** argv) {
    double start = DEFAULT_START, stop = DEFAULT_STOP, rbw = DEFAULT_RBW, ref = -20.0;
    const char* prefix = "tq_sweep";
    /* snprintf truncates the prefix to fit, so a very long --out yields shortened file names
       rather than an overflow. */
    char csvPath[1024], svgPath[1024];
    int npeaksWanted = 5, positional = 0, i, handle = -1, status, len = 0, type = 0, npeaks, ok = 0, fw = 0;
    unsigned serial = 0;
    double bin = 0, first = 0, floor_db;
    double *minT = NULL, *maxT = NULL;
    Peak peaks[64];
    float temp = 0;

    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if ((strcmp(a, "--rbw") == 0 || strcmp(a, "--ref") == 0 || strcmp(a, "--out") == 0 ||
             strcmp(a, "--peaks") == 0) && i + 1 < argc) {
            const char* v = argv[++i];
            if (strcmp(a, "--out") == 0) {
                prefix = v;
            } else if (strcmp(a, "--peaks") == 0) {
                npeaksWanted = atoi(v);
                /* Out-of-range counts fall back to 5; 64 is the size of the peaks array. */
                if (npeaksWanted < 1 || npeaksWanted > 64) npeaksWanted = 5;
            } else if (strcmp(a, "--rbw") == 0) {
                if (!parse_freq(v, &rbw)) {
                    usage(argv[0]);
                    return 2;
                }
            } else {
                char* end = NULL;
                ref = strtod(v, &end);
                if (end == v || *end != '\0') {
                    usage(argv[0]);
                    return 2;
                }
            }
        } else if (a[0] != '-' || (a[1] >= '0' && a[1] <= '9')) {
            double v;
            if (positional >= 2 || !parse_freq(a, &v)) {
                usage(argv[0]);
                return 2;
            }
            if (positional == 0)
                start = v;
            else
                stop = v;
            ++positional;
        } else {
            usage(argv[0]);
            /* -h or --help prints usage and exits with 0; any other unknown option exits with 2. */
            return a[1] == 'h' || strcmp(a, "--help") == 0 ? 0 : 2;
        }
    }
    /* A lone START is refused, as is a STOP that is not above START, which would give a zero or
       negative span. */
    if (positional == 1 || !(stop > start)) {
        fprintf(stderr, "give both START and STOP, with STOP above START\n");
        usage(argv[0]);
        return 2;
    }
    snprintf(csvPath, sizeof csvPath, "%s.csv", prefix);
    snprintf(svgPath, sizeof svgPath, "%s.svg", prefix);

    /* Under the analyser simulator (scripts/simulate) this puts a few signals into the default
     * span unless a scene was given; real hardware never looks at the variable. */
    setenv("TQSIM_SCENE", DEMO_SCENE, 0);

    printf("libtq %s\n", tqGetAPIVersion());
    status = tqOpenDevice(&handle);
    if (status != TQ_NO_ERROR) {
        fprintf(stderr,
                "No analyser found: tqOpenDevice returned %d (%s).\n"
                "Connect an analyser (and check its USB permissions), or run this program on the simulator:\n"
                "  scripts/simulate build/bin/tq_example\n",
                status, tqGetErrorString(status));
        return 1;
    }
    /* The statuses of these two queries are not checked, so type and temp keep their initial zero
       values if either call fails. */
    tqGetDeviceType(handle, &type);
    tqQueryDiagnostics(handle, &temp, NULL, NULL, NULL, NULL);
    /* The serial line is printed only when both the serial number and the firmware queries
       succeed. */
    if (tqGetSerialNumber(handle, &serial) == TQ_NO_ERROR && tqGetFirmwareVersion(handle, &fw) == TQ_NO_ERROR)
        printf("analyser: type %d, serial %u, firmware %d, %.1f C\n", type, serial, fw, temp);
    else
        printf("analyser: type %d, no valid calibration image\n", type);

    /* Short-circuiting stops at the first failing call. The trace length, bin width and first
       frequency are queried only after tqInitiate has set up the sweep. */
    if (!check("tqConfigureCenterSpan", tqConfigureCenterSpan(handle, (start + stop) / 2, stop - start)) ||
        !check("tqConfigureLevel", tqConfigureLevel(handle, ref, TQ_ATTEN_AUTO)) ||
        !check("tqConfigureGain", tqConfigureGain(handle, TQ_GAIN_AUTO)) ||
        !check("tqConfigureAcquisition", tqConfigureAcquisition(handle, TQ_DETECTOR_MIN_MAX, TQ_SCALE_LOG)) ||
        !check("tqConfigureSweepCoupling",
               tqConfigureSweepCoupling(handle, rbw, rbw, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF)) ||
        !check("tqConfigureProcUnits", tqConfigureProcUnits(handle, TQ_UNITS_POWER)) ||
        !check("tqInitiate", tqInitiate(handle, TQ_MODE_SWEEP, 0)) ||
        !check("tqQueryTraceInfo", tqQueryTraceInfo(handle, &len, &bin, &first)))
        goto done;
    if (len <= 0) {
        fprintf(stderr, "empty trace\n");
        goto done;
    }
    minT = (double*)malloc(sizeof(double) * (size_t)len);
    maxT = (double*)malloc(sizeof(double) * (size_t)len);
    if (minT == NULL || maxT == NULL) {
        fprintf(stderr, "out of memory for %d trace points\n", len);
        goto done;
    }
    if (!check("tqFetchTrace", tqFetchTrace(handle, len, minT, maxT))) goto done;

    /* The floor comes from the max trace, the same trace the peaks are found in and the plot
       draws. */
    floor_db = noise_floor(maxT, len);
    {
        /* Signals closer than about 5 RBW merge into one peak. */
        int guard = (int)ceil(5 * rbw / bin);
        if (guard < 2) guard = 2;
        /* Peaks must stand 15 dB above the floor, clear of the roughly 12 dB noise peaks of a
           max-hold trace. */
        npeaks = find_peaks(maxT, len, floor_db, 15.0, guard, peaks, npeaksWanted);
    }
    for (i = 0; i < npeaks; ++i) peaks[i].freq = first + peaks[i].index * bin;

    printf("sweep %.6f - %.6f MHz, %d points, %.3f kHz per point, RBW %.3f kHz\n", first / 1e6,
           (first + (len - 1) * bin) / 1e6, len, bin / 1e3, rbw / 1e3);
    printf("noise floor: %.1f dBm (median of the trace)\n", floor_db);
    if (npeaks == 0)
        printf("no signal stands 15 dB above the noise floor\n");
    else
        printf("strongest signals:\n");
    for (i = 0; i < npeaks; ++i)
        printf("  %2d  %14.6f MHz  %7.2f dBm\n", i + 1, peaks[i].freq / 1e6, peaks[i].level);

    if (!write_csv(csvPath, minT, maxT, len, first, bin))
        fprintf(stderr, "cannot write %s\n", csvPath);
    else
        printf("trace written to %s\n", csvPath);
    if (!write_svg(svgPath, maxT, len, first, bin, floor_db, peaks, npeaks))
        fprintf(stderr, "cannot write %s\n", svgPath);
    else
        printf("plot written to %s\n", svgPath);
    /* Failing to write a file does not change the exit status; only failures up to the fetch make
       it 1. */
    ok = 1;

/* Every path after a successful open ends here, so the device is always closed; freeing a NULL
   trace pointer does nothing. */
done:
    free(minT);
    free(maxT);
    tqCloseDevice(handle);
    return ok ? 0 : 1;
}
