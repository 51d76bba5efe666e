// End to end on the simulator: in a narrow span (decimation by 16 or 256) a tone reads its level
// within 0.3 dB wherever it lies in the span, up to the span's edges, where the narrow engine's
// fixed low-pass filter is no longer flat. The flat-top window keeps the window's own scalloping
// out of the figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sweep_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::SweepConfig;
using sweeptest::Trace;

struct SpanCase {
    const char* what;
    double centre, span, rbw;
    unsigned rejection, scale;
    int decimation;  // what the plan must choose, from the bin width it reports
};

// Spans near each decimation's limit (499 kHz and 25.1 kHz), on and off the analyser's 400 kHz
// tuning grid, in several bands; centres far apart so no case sees another's tones.
const SpanCase kCases[] = {
    {"by 16, 490 kHz on the grid", 910.0e6, 490e3, 300, 0, TQ_SCALE_LOG, 16},
    {"by 16, 480 kHz off the grid", 1500.13e6, 480e3, 300, 0, TQ_SCALE_LOG, 16},
    {"by 16, 498 kHz, band 3", 4000.0e6, 498e3, 300, 0, TQ_SCALE_LOG, 16},
    {"by 16, 490 kHz, rejection", 2710.0e6, 490e3, 300, 1, TQ_SCALE_LOG, 16},
    {"by 16, 490 kHz, linear scale", 6100.0e6, 490e3, 300, 0, TQ_SCALE_LIN, 16},
    {"by 256, 25 kHz on the grid", 5500.0e6, 25e3, 100, 0, TQ_SCALE_LOG, 256},
    {"by 256, 25 kHz off the grid", 1200.37e6, 25e3, 100, 0, TQ_SCALE_LOG, 256},
    {"by 256, 25 kHz, rejection", 3300.0e6, 25e3, 100, 1, TQ_SCALE_LOG, 256},
    {"by 256, 25 kHz, linear scale", 700.0e6, 25e3, 100, 0, TQ_SCALE_LIN, 256},
};

// Where the tones sit, as fractions of the span from its start: both edges and inside.
const double kPlaces[] = {0.004, 0.03, 0.15, 0.5, 0.85, 0.97, 0.996};
constexpr double kLevel = -40.0;

TEST(SweepNarrowFlat, ToneReadsItsLevelAcrossTheWholeSpan) {
    std::string scene = "analyser=lumor";
    for (const SpanCase& c : kCases)
        for (double x : kPlaces)
            scene += ";tone=" + std::to_string(c.centre - c.span / 2 + x * c.span) + "," + std::to_string(kLevel);
    Analyser a(scene);
    ASSERT_EQ(a.status, 0);
    double worst16 = 0, worst256 = 0;
    for (const SpanCase& c : kCases) {
        SCOPED_TRACE(c.what);
        SweepConfig cfg;
        cfg.start = c.centre - c.span / 2;
        cfg.stop = c.centre + c.span / 2;
        cfg.rbw = cfg.vbw = c.rbw;
        cfg.rejection = c.rejection;
        cfg.scale = c.scale;
        cfg.window = TQ_WINDOW_FLAT_TOP;
        cfg.refLevel = -20;
        // A busy machine may stall a long narrow pass: the library then says so (-2) and the
        // sweep is taken again, as a caller would; a sweep that never completes still fails.
        Trace t = a.Sweep(cfg);
        for (int again = 0; again < 3 && t.status == TQ_ERR_DEVICE_NOT_STREAMING; ++again) t = a.Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        ASSERT_GT(t.length, 0);
        // Decimation by d leaves bins of 80 MHz / (d x the decimated FFT), so at least d x 16
        // points per MHz of the decimated rate: check the plan really is the narrow one.
        EXPECT_LT(t.bin, c.decimation == 256 ? 25.0 : 400.0);
        for (double x : kPlaces) {
            const double f = cfg.start + x * c.span;
            const int at = t.index_of(f);
            const int peak = t.peak_index(t.freq(at - 3), t.freq(at + 3));
            EXPECT_LE(std::abs(peak - at), 1) << "tone at " << f << " peaks at " << t.freq(peak);
            const double level = c.scale == TQ_SCALE_LIN ? 20 * std::log10(t.mx[peak] / sweeptest::dbm_to_mv(kLevel)) + kLevel
                                                         : t.mx[peak];
            EXPECT_NEAR(level, kLevel, 0.3) << "tone at " << x << " of the span, " << f << " Hz";
            double& worst = c.decimation == 256 ? worst256 : worst16;
            worst = std::max(worst, std::fabs(level - kLevel));
        }
    }
    std::printf("worst level error in the span: %.3f dB by 16, %.3f dB by 256\n", worst16, worst256);
}

}  // namespace
