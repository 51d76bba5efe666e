// End to end on the simulator: a tone at f and P dBm peaks at the trace point nearest f and reads
// P within 0.5 dB, in every band, at step seams and band edges, in narrow spans (not mirrored),
// with rejection, and in linear scale (mV across 50 ohms).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sweep_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::SweepConfig;
using sweeptest::Trace;

// One case: a tone of `level` dBm at `tone` Hz, swept from `start` to `stop` with `rbw` as both
// resolution and video bandwidth; `rejection` and `scale` pass into the config unchanged.
struct ToneCase {
    const char* what;
    double tone, level;
    double start, stop;
    double rbw;
    unsigned rejection, scale;
};

// Several cases reuse one tone (910 MHz, 1.5 GHz, 2.71 GHz, 5.5 GHz), so every sweep sees the same
// scene whatever its span.
const ToneCase kCases[] = {
    {"table B, band 0", 5.3e6, -30, 1e6, 11e6, 30e3, 0, TQ_SCALE_LOG},
    {"low band slope", 97.3e6, -25, 90e6, 110e6, 30e3, 0, TQ_SCALE_LOG},
    {"step seam", 910e6, -40, 890e6, 990e6, 30e3, 0, TQ_SCALE_LOG},
    {"band 1", 1.5e9, -35, 1.49e9, 1.51e9, 30e3, 0, TQ_SCALE_LOG},
    {"above 1.2 GHz edge", 1.2025e9, -30, 1.15e9, 1.25e9, 100e3, 0, TQ_SCALE_LOG},
    {"below 1.99 GHz edge", 1.9869e9, -45, 1.95e9, 2.05e9, 100e3, 0, TQ_SCALE_LOG},
    {"band 2", 2.71e9, -20, 2.7e9, 2.72e9, 30e3, 0, TQ_SCALE_LOG},
    {"above 3.15 GHz edge", 3.1507e9, -30, 3.1e9, 3.2e9, 100e3, 0, TQ_SCALE_LOG},
    {"band 3", 4.0e9, -50, 3.99e9, 4.01e9, 30e3, 0, TQ_SCALE_LOG},
    {"below 4.81 GHz edge", 4.8087e9, -30, 4.78e9, 4.84e9, 100e3, 0, TQ_SCALE_LOG},
    {"band 4", 5.5e9, -10, 5.49e9, 5.51e9, 30e3, 0, TQ_SCALE_LOG},
    {"top of range", 6.45e9, -35, 6.4e9, 6.5e9, 100e3, 0, TQ_SCALE_LOG},
    {"rejection", 2.71e9, -20, 2.66e9, 2.76e9, 100e3, 1, TQ_SCALE_LOG},
    {"rejection, band 4", 5.5e9, -10, 5.45e9, 5.55e9, 100e3, 1, TQ_SCALE_LOG},
    {"linear scale", 1.5e9, -35, 1.49e9, 1.51e9, 30e3, 0, TQ_SCALE_LIN},
    {"linear, rejection", 910e6, -40, 900e6, 920e6, 30e3, 1, TQ_SCALE_LIN},
    {"narrow by 16", 910e6, -40, 909.96e6, 910.16e6, 300, 0, TQ_SCALE_LOG},
    {"narrow by 16, below centre", 910e6, -40, 909.86e6, 910.06e6, 300, 0, TQ_SCALE_LOG},
    {"narrow by 16, rejection", 910e6, -40, 909.95e6, 910.15e6, 300, 1, TQ_SCALE_LOG},
    {"narrow by 256", 1.5e9, -35, 1.499996e9, 1.500016e9, 100, 0, TQ_SCALE_LOG},
    {"narrow by 256, rejection", 1.5e9, -35, 1.499986e9, 1.500006e9, 100, 1, TQ_SCALE_LOG},
    {"narrow, linear", 5.5e9, -10, 5.49995e9, 5.50015e9, 300, 0, TQ_SCALE_LIN},
};

TEST(SweepTone, ReadsTheToneAtItsFrequencyAndLevel) {
    std::string scene = "analyser=lumor";
    for (const ToneCase& c : kCases) {
        std::string t = ";tone=" + std::to_string(c.tone) + "," + std::to_string(c.level);
        // The same frequency and level format to the same text, so a repeated tone is added to the
        // scene only once.
        if (scene.find(t) == std::string::npos) scene += t;
    }
    Analyser a(scene);
    ASSERT_EQ(a.status, 0);
    for (const ToneCase& c : kCases) {
        SCOPED_TRACE(c.what);
        SweepConfig cfg;
        cfg.start = c.start;
        cfg.stop = c.stop;
        cfg.rbw = cfg.vbw = c.rbw;
        cfg.rejection = c.rejection;
        cfg.scale = c.scale;
        // Reference 10 dB above the tone, capped at 20: -10 dBm gives 0, -50 dBm gives -40.
        cfg.refLevel = std::min(20.0, c.level + 10);
        Trace t = a.Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        ASSERT_GT(t.length, 0);
        // The peak is searched over the whole span, so the case's tone must be the strongest
        // signal in it.
        const int peak = t.peak_index(c.start, c.stop);
        // One point either way is allowed, since the tone need not lie on a trace point.
        EXPECT_LE(std::abs(peak - t.index_of(c.tone)), 1) << "peak at " << t.freq(peak);
        // Linear traces are compared in dB against the expected millivolts, so the 0.5 dB
        // tolerance holds in both scales: -35 dBm is 223.6 × 10^(-1.75), about 3.98 mV.
        if (c.scale == TQ_SCALE_LIN)
            EXPECT_NEAR(20 * std::log10(t.mx[peak] / sweeptest::dbm_to_mv(c.level)), 0.0, 0.5)
                << t.mx[peak] << " mV";
        else
            EXPECT_NEAR(t.mx[peak], c.level, 0.5);
        // The minimum trace is only checked to be a number, not for its level.
        EXPECT_TRUE(std::isfinite(t.mn[peak]));
    }
}

}  // namespace
