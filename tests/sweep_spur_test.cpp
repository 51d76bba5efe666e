// Spur avoidance and rejection seen through the public interface, and the level of a tone under
// every window, detector and unit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sweep_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::SweepConfig;
using sweeptest::Trace;

// A receiver spur shows only in steps at the normal tuning; the captures that replace those steps
// must hide it while a real tone beside it still reads right.
TEST(SweepSpurs, ResidualIsPatchedOutAndTheToneBesideItReadsRight) {
    struct Case { double spur, tone, start, stop; unsigned rejection; };
    const Case cases[] = {
        {2.24e9, 2.2441e9, 2.2e9, 2.3e9, 0},  // row 1: the whole step comes from the capture
        {3.08e9, 3.0770e9, 3.05e9, 3.1e9, 0},
        {40e6, 43.1e6, 30e6, 60e6, 0},        // row 0: the capture's quarter replaces the centre
        {5.32e9, 5.3233e9, 5.3e9, 5.34e9, 1},  // with rejection the capture's window is a minimum
    };
    std::string scene = "analyser=lumor";
    for (const Case& c : cases)
        scene += ";residual=" + std::to_string(c.spur) + ",-45;tone=" + std::to_string(c.tone) + ",-50";
    Analyser a(scene);
    ASSERT_EQ(a.status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spur);
        SweepConfig cfg;
        cfg.start = c.start;
        cfg.stop = c.stop;
        cfg.rbw = cfg.vbw = 100e3;
        cfg.rejection = c.rejection;
        cfg.refLevel = -30;
        Trace t = a.Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        const double floor = t.floor_level();
        const int s = t.peak_index(c.spur - 400e3, c.spur + 400e3);
        EXPECT_LT(t.mx[s], floor + 10) << "spur still at " << t.freq(s) << ", floor " << floor;
        const int p = t.peak_index(c.tone - 400e3, c.tone + 400e3);
        EXPECT_LE(std::abs(p - t.index_of(c.tone)), 1);
        EXPECT_NEAR(t.mx[p], -50.0, 0.5);
    }
}

// A spur fixed in the IF moves with every step; rejection's overlapping steps remove it.
TEST(SweepSpurs, RejectionLowersAnIfFixedSpur) {
    Analyser a("analyser=lumor;ifspur=3.3e6,-40;tone=955.55e6,-45");
    ASSERT_EQ(a.status, 0);
    SweepConfig cfg;
    cfg.start = 900e6;
    cfg.stop = 1000e6;
    cfg.rbw = cfg.vbw = 100e3;
    cfg.refLevel = -30;
    Trace plain = a.Sweep(cfg);
    ASSERT_EQ(plain.status, 0);
    cfg.rejection = TQ_REJECTION_ON;
    Trace rej = a.Sweep(cfg);
    ASSERT_EQ(rej.status, 0);
    // Strongest spur image away from the real tone, in both traces.
    auto strongest_spur = [](const Trace& t) {
        double best = -1e9;
        for (int i = 0; i < t.length; ++i)
            if (std::fabs(t.freq(i) - 955.55e6) > 1e6) best = std::max(best, t.mx[i]);
        return best;
    };
    EXPECT_GT(strongest_spur(plain), -45.0);
    EXPECT_LE(strongest_spur(rej), strongest_spur(plain) - 20.0);
    EXPECT_NEAR(rej.mx[rej.peak_index(955e6, 956e6)], -45.0, 0.5);
}

// Native RBW: the window shapes the bin, so the tone is placed on a trace point. Trace points
// lie on the FFT grid anchored at multiples of 20 MHz, scaled by the analyser's oscillator ratio
// (the image's value).
TEST(SweepLevels, EveryWindowDetectorAndUnitReadsTheTone) {
    SweepConfig cfg;
    cfg.start = 1.0e9;
    cfg.stop = 1.02e9;
    cfg.rbwType = TQ_RBW_NATIVE;
    cfg.rbw = cfg.vbw = 39453.125;  // FFT of 4096: 19,531.25 Hz points
    cfg.refLevel = -20;
    const double osc = tqsim::CalTruth{}.oscRatio;
    const double tone = osc * (1.0e9 + 374 * 19531.25);
    Analyser a("analyser=lumor;tone=" + std::to_string(tone) + ",-30");
    ASSERT_EQ(a.status, 0);
    struct Case { unsigned window, detector, units, scale; double tol; };
    const Case cases[] = {
        {TQ_WINDOW_NUTTALL, TQ_DETECTOR_MIN_MAX, TQ_UNITS_POWER, TQ_SCALE_LOG, 0.5},
        {TQ_WINDOW_BLACKMAN, TQ_DETECTOR_MIN_MAX, TQ_UNITS_POWER, TQ_SCALE_LOG, 0.5},
        {TQ_WINDOW_HAMMING, TQ_DETECTOR_MIN_MAX, TQ_UNITS_POWER, TQ_SCALE_LOG, 0.5},
        {TQ_WINDOW_FLAT_TOP, TQ_DETECTOR_MIN_MAX, TQ_UNITS_POWER, TQ_SCALE_LOG, 0.5},
        {TQ_WINDOW_NUTTALL, TQ_DETECTOR_AVERAGE, TQ_UNITS_POWER, TQ_SCALE_LOG, 0.5},
        {TQ_WINDOW_NUTTALL, TQ_DETECTOR_MIN_MAX, TQ_UNITS_LOG, TQ_SCALE_LOG, 0.5},
        {TQ_WINDOW_NUTTALL, TQ_DETECTOR_MIN_MAX, TQ_UNITS_VOLTAGE, TQ_SCALE_LOG, 0.5},
        {TQ_WINDOW_NUTTALL, TQ_DETECTOR_MIN_MAX, TQ_UNITS_SINGLE_FFT, TQ_SCALE_LOG, 0.5},
        {TQ_WINDOW_HAMMING, TQ_DETECTOR_AVERAGE, TQ_UNITS_VOLTAGE, TQ_SCALE_LIN, 0.5},
        {TQ_WINDOW_FLAT_TOP, TQ_DETECTOR_MIN_MAX, TQ_UNITS_POWER, TQ_SCALE_LIN, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "window " << c.window << " det " << c.detector << " units " << c.units
                                          << " scale " << c.scale);
        cfg.window = c.window;
        cfg.detector = c.detector;
        cfg.units = c.units;
        cfg.scale = c.scale;
        Trace t = a.Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        const int p = t.peak_index(tone - 1e6, tone + 1e6);
        EXPECT_EQ(p, t.index_of(tone));
        const double level = c.scale == TQ_SCALE_LIN ? 20 * std::log10(t.mx[p] / sweeptest::dbm_to_mv(0.0)) : t.mx[p];
        EXPECT_NEAR(level, -30.0, c.tol);
        EXPECT_LE(t.mn[p], t.mx[p]);
    }
}

}  // namespace
