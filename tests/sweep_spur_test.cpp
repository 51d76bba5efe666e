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

// One analyser serves every case: its scene holds receiver spurs with tones beside them, a spur
// fixed in the IF (6.6 MHz below the IF centre, clear of every checked signal), and a tone on
// the trace grid of the window cases.
constexpr double kOnGridTone = 1.0e9 + 374 * 19531.25;  // before the oscillator ratio

struct ResidualCase { double spur, tone, start, stop; unsigned rejection; };
const ResidualCase kResiduals[] = {
    {2.24e9, 2.2441e9, 2.2e9, 2.3e9, 0},  // row 1: the whole step comes from the capture
    {3.08e9, 3.0770e9, 3.05e9, 3.1e9, 0},
    {40e6, 43.1e6, 30e6, 60e6, 0},        // row 0: the capture's quarter replaces the centre
    {5.32e9, 5.3233e9, 5.3e9, 5.34e9, 1},  // with rejection the capture's window is a minimum
};

class Spurs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string scene = "analyser=lumor;ifspur=-6.6e6,-40;tone=955.55e6,-45";
        for (const ResidualCase& c : kResiduals)
            scene += ";residual=" + std::to_string(c.spur) + ",-45;tone=" + std::to_string(c.tone) + ",-50";
        scene += ";tone=" + std::to_string(tqsim::CalTruth{}.oscRatio * kOnGridTone) + ",-30";
        a = new Analyser(scene);
    }
    static void TearDownTestSuite() {
        delete a;
        a = nullptr;
    }
    static Analyser* a;
};
Analyser* Spurs::a = nullptr;

// A receiver spur shows only in steps at the normal tuning; the captures that replace those steps
// must hide it while a real tone beside it still reads right.
TEST_F(Spurs, ResidualIsPatchedOutAndTheToneBesideItReadsRight) {
    ASSERT_EQ(a->status, 0);
    for (const ResidualCase& c : kResiduals) {
        SCOPED_TRACE(c.spur);
        SweepConfig cfg;
        cfg.start = c.start;
        cfg.stop = c.stop;
        cfg.rbw = cfg.vbw = 100e3;
        cfg.rejection = c.rejection;
        cfg.refLevel = -30;
        Trace t = a->Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        const double floor = t.floor_level();
        const int s = t.peak_index(c.spur - 400e3, c.spur + 400e3);
        EXPECT_LT(t.mx[s], floor + 10) << "spur still at " << t.freq(s) << ", floor " << floor;
        const int p = t.peak_index(c.tone - 400e3, c.tone + 400e3);
        EXPECT_LE(std::abs(p - t.index_of(c.tone)), 1);
        EXPECT_NEAR(t.mx[p], -50.0, 0.5);
    }
    // Control: a sweep that starts on the spur plans no capture for it, and there it shows.
    SweepConfig cfg;
    cfg.start = 2.24e9;
    cfg.stop = 2.26e9;
    cfg.rbw = cfg.vbw = 100e3;
    cfg.refLevel = -30;
    Trace t = a->Sweep(cfg);
    ASSERT_EQ(t.status, 0);
    EXPECT_GT(t.mx[t.peak_index(2.24e9 - 300e3, 2.24e9 + 300e3)], t.floor_level() + 20);
}

// A spur fixed in the IF moves with every step; rejection's overlapping steps remove it.
TEST_F(Spurs, RejectionLowersAnIfFixedSpur) {
    ASSERT_EQ(a->status, 0);
    SweepConfig cfg;
    cfg.start = 900e6;
    cfg.stop = 1000e6;
    cfg.rbw = cfg.vbw = 100e3;
    cfg.refLevel = -30;
    Trace plain = a->Sweep(cfg);
    ASSERT_EQ(plain.status, 0);
    cfg.rejection = TQ_REJECTION_ON;
    Trace rej = a->Sweep(cfg);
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

// Native RBW: the window shapes the bin, so the tone sits on a trace point. Trace points lie on
// the FFT grid anchored at multiples of 20 MHz, scaled by the analyser's oscillator ratio (the
// image's value).
TEST_F(Spurs, EveryWindowDetectorAndUnitReadsTheTone) {
    ASSERT_EQ(a->status, 0);
    SweepConfig cfg;
    cfg.start = 1.0e9;
    cfg.stop = 1.02e9;
    cfg.rbwType = TQ_RBW_NATIVE;
    cfg.rbw = cfg.vbw = 39453.125;  // FFT of 4096: 19,531.25 Hz points
    cfg.refLevel = -20;
    const double tone = tqsim::CalTruth{}.oscRatio * kOnGridTone;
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
        Trace t = a->Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        const int p = t.peak_index(tone - 1e6, tone + 1e6);
        EXPECT_EQ(p, t.index_of(tone));
        const double level = c.scale == TQ_SCALE_LIN ? 20 * std::log10(t.mx[p] / sweeptest::dbm_to_mv(0.0)) : t.mx[p];
        EXPECT_NEAR(level, -30.0, c.tol);
        EXPECT_LE(t.mn[p], t.mx[p]);
    }
    // Full-scale scales skip the RF calibration: the tone still peaks at its point, in dB or in
    // linear units relative to the converter's full scale.
    for (unsigned scale : {TQ_SCALE_LOG_FULL, TQ_SCALE_LIN_FULL}) {
        SCOPED_TRACE(scale);
        cfg.window = TQ_WINDOW_FLAT_TOP;
        cfg.detector = TQ_DETECTOR_MIN_MAX;
        cfg.units = TQ_UNITS_POWER;
        cfg.scale = scale;
        Trace t = a->Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        const int p = t.peak_index(tone - 1e6, tone + 1e6);
        EXPECT_EQ(p, t.index_of(tone));
        EXPECT_TRUE(std::isfinite(t.mx[p]));
        if (scale == TQ_SCALE_LOG_FULL) EXPECT_LT(t.mx[p], 0.0);
        else EXPECT_GT(t.mx[p], 0.0);
    }
}

}  // namespace
