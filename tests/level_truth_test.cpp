// Calibrated levels end to end: a tone of known input level, swept through the public interface,
// reads that level within 0.02 dB, across the bands and their signal paths, at gains and
// attenuations chosen by hand and automatically, at temperatures between the calibration's grid
// rows, and at offsets across the IF where its response is steep (a table read one point off
// shows there). The only truth is the scene: what the input tone really is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace {

using sweeptest::Trace;

struct LevelCase {
    const char* what;
    double tuned;   // Hz on the analyser's clock: the 20 MHz grid point the sweep tunes to
    double offset;  // Hz from it, a multiple of 78,125 Hz
    double level;   // dBm at the input
    int gain;       // TQ_GAIN_AUTO or 0..3
    double attDb;   // TQ_ATTEN_AUTO or 0..30
    double ref;     // reference level, dBm

    // The tone's true frequency: the analyser's clock runs fast by its oscillator ratio, so a tone at
    // this frequency lies `offset` from the IF centre on the analyser's own clock, on an FFT bin for
    // every transform of 1,024 points or more. The window's scalloping (up to 0.015 dB half a bin
    // off with the flat top) does not enter: what is left is the calibration's.
    double freq() const { return tqsim::CalTruth{}.oscRatio * (tuned + offset); }
};

// Each tone lies some MHz off the grid point, so it is analysed that far from the IF centre, where
// the IF response is steep; tones of one scene lie 40 MHz apart or more (a pair at a band edge
// shares its settings), so no tone can overdrive another's sweep. Levels put each tone some 20 dB
// below the converter's full scale: tens of dB above the noise in a bin, so the noise moves no
// reading by more than a thousandth of a dB.
const LevelCase kCases[] = {
    {"band 0, table C", 300e6, 5.3125e6, 0, 1, 10, 10},
    {"band 0, below the IF centre", 900e6, -7.890625e6, -20, 2, 0, -10},
    {"band 1", 1500e6, 4.6875e6, -30, 3, 0, -20},
    {"band 2", 2500e6, -3.671875e6, 10, 0, 20, 20},
    {"band 3", 3600e6, 8.203125e6, 20, 1, 30, 20},
    {"band 4", 5500e6, 6.09375e6, -5, 2, 10, 0},
    {"band 3, automatic", 4200e6, -4.296875e6, -20, TQ_GAIN_AUTO, TQ_ATTEN_AUTO, -10},
    {"band 4, automatic", 6280e6, 6.5625e6, -10, TQ_GAIN_AUTO, TQ_ATTEN_AUTO, 0},
    {"band 1, automatic", 1920e6, -7.265625e6, -25, TQ_GAIN_AUTO, TQ_ATTEN_AUTO, -15},
    {"band 2, far below the IF centre", 3040e6, -8.203125e6, -15, 2, 10, -5},
    {"low band, tilted by the first LO", 80e6, -4.375e6, -15, 1, 0, -5},
    // Either side of each edge between signal paths: a path used beyond its range loses the tone.
    {"below 1.99 GHz", 1980e6, 6.875e6, -20, 2, 10, -10},
    {"above 1.99 GHz", 2000e6, -6.875e6, -20, 2, 10, -10},
    {"below 3.15 GHz", 3140e6, 6.875e6, -20, TQ_GAIN_AUTO, TQ_ATTEN_AUTO, -10},
    {"above 3.15 GHz", 3160e6, -6.875e6, -20, TQ_GAIN_AUTO, TQ_ATTEN_AUTO, -10},
    {"below 4.81 GHz", 4800e6, 6.875e6, -20, 1, 10, -10},
    {"above 4.81 GHz", 4820e6, -6.875e6, -20, 1, 10, -10},
};

// Temperatures on a grid row of the image and between rows (5, 15, 22, 30, 40, 48, 58, 70 C).
const double kTemps[] = {22.0, 8.0, 63.5};

constexpr double kTolerance = 0.02;  // dB

// A 2 MHz sweep around the tone: native RBW of 30 kHz, flat-top window, average detector in power
// units.
Trace sweep(int h, const LevelCase& c) {
    Trace t;
    if ((t.status = tqConfigureCenterSpan(h, c.freq(), 2e6)) != 0 ||
        (t.status = tqConfigureLevel(h, c.ref, c.attDb)) != 0 ||
        (t.status = tqConfigureGain(h, c.gain)) != 0 ||
        (t.status = tqConfigureSweepCoupling(h, 30e3, 30e3, 0.001, TQ_RBW_NATIVE, TQ_REJECTION_OFF)) != 0 ||
        (t.status = tqConfigureWindow(h, TQ_WINDOW_FLAT_TOP)) != 0 ||
        (t.status = tqConfigureAcquisition(h, TQ_DETECTOR_AVERAGE, TQ_SCALE_LOG)) != 0 ||
        (t.status = tqConfigureProcUnits(h, TQ_UNITS_POWER)) != 0 ||
        (t.status = tqInitiate(h, TQ_MODE_SWEEP, 0)) != 0)
        return t;
    if ((t.status = tqQueryTraceInfo(h, &t.length, &t.bin, &t.start)) != 0 || t.length <= 0) return t;
    t.mn.assign(t.length, NAN);
    t.mx.assign(t.length, NAN);
    t.status = tqFetchTrace(h, t.length, t.mn.data(), t.mx.data());
    return t;
}

}  // namespace

TEST(LevelTruth, ToneReadsItsInputLevel) {
    double worst = 0;
    for (double temp : kTemps) {
        SCOPED_TRACE("at " + std::to_string(temp) + " C");
        std::string scene = "analyser=lumor,temp=" + std::to_string(temp);
        for (const LevelCase& c : kCases)
            scene += ";tone=" + std::to_string(c.freq()) + "," + std::to_string(c.level);
        sweeptest::Analyser a(scene);
        ASSERT_EQ(a.status, 0);
        for (const LevelCase& c : kCases) {
            SCOPED_TRACE(c.what);
            const Trace t = sweep(a.handle, c);
            ASSERT_EQ(t.status, 0);
            ASSERT_GT(t.length, 0);
            const int peak = t.peak_index(c.freq() - 100e3, c.freq() + 100e3);
            EXPECT_EQ(peak, t.index_of(c.freq())) << "peak at " << t.freq(peak);
            const double error = t.mx[peak] - c.level;
            worst = std::max(worst, std::fabs(error));
            EXPECT_NEAR(error, 0.0, kTolerance) << c.freq() << " Hz";
            std::printf("%5.1f C  %-32s %10.4f MHz  %+.4f dB\n", temp, c.what, c.freq() / 1e6, error);
        }
    }
    RecordProperty("worst_error_db", std::to_string(worst));
    std::printf("worst level error %.4f dB\n", worst);
}
