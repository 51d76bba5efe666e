// The resolution bandwidth zero span really realises, measured end to end: a tone stepped across
// offsets from the centre gives the filter's response (power against offset) and its -3 dB width,
// and displayed noise against the scene's input noise density its noise-equivalent bandwidth.
// Both must lie near the RBW asked for, close enough to tell a filter 0.8 or 2 times as wide,
// at both decimations (full rate from 250 kHz, 16 below) and for channel filters longer than the
// standard one (below 22 kHz).
// These measure levels, not the stream's pace: the analyser delivers fast.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "zs_util.h"

namespace {

using zstest::Analyser;
using zstest::Trace;
using zstest::ZeroSpan;

// Both measurements at one reference level, so that the analyser's gain is the same for the tone
// and the noise: its most sensitive setting, where the converter's own noise is -158 dBm/Hz.
constexpr double kRefLevel = -50.0;
constexpr double kTone = 900e6, kToneLevel = -60.0;
constexpr double kNoiseDensity = -135.0;  // dBm/Hz

const double kRbws[] = {1e6, 300e3, 100e3, 30e3, 10e3};

// Mean power of a log-scale trace, in dBm.
double mean_power(const Trace& t) {
    double sum = 0;
    for (double v : t.mx) sum += std::pow(10.0, v / 10.0);
    return 10.0 * std::log10(sum / t.length);
}

// What a tone at kTone reads at `offset` Hz above the centre.
double tone_at_offset(Analyser& a, double rbw, double offset) {
    ZeroSpan c;
    c.centre = kTone - offset;
    c.rbw = c.vbw = rbw;
    c.refLevel = kRefLevel;
    EXPECT_EQ(a.Configure(c), 0);
    const Trace t = a.Fetch();
    EXPECT_EQ(t.status, 0);
    return t.status == 0 && t.length > 0 ? mean_power(t) : NAN;
}

// The offset (sign as `side`) at which the response has fallen 3 dB below `peak`, by bisection
// between a quarter and one and a half RBWs: a filter twice as wide still lies inside.
double minus_3db_offset(Analyser& a, double rbw, double peak, double side) {
    double lo = 0.25, hi = 1.5;  // in RBWs
    const double atLo = tone_at_offset(a, rbw, side * lo * rbw) - peak;
    const double atHi = tone_at_offset(a, rbw, side * hi * rbw) - peak;
    EXPECT_GT(atLo, -3.0) << "already 3 dB down at a quarter RBW";
    EXPECT_LT(atHi, -3.0) << "not 3 dB down at one and a half RBWs";
    for (int i = 0; i < 10; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (tone_at_offset(a, rbw, side * mid * rbw) - peak > -3.0)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi) * rbw;
}

TEST(ZeroSpanRbw, ThreeDbWidthAndNoiseBandwidthAreTheRbw) {
    // The tone's level at the centre, per RBW, for the noise bandwidth below: what the filter
    // passes at its centre.
    std::vector<double> peak;
    {
        Analyser a("analyser=lumor;pace=fast;tone=900e6,-60");
        ASSERT_EQ(a.status, 0);
        for (double rbw : kRbws) {
            SCOPED_TRACE(rbw);
            peak.push_back(tone_at_offset(a, rbw, 0.0));
            EXPECT_NEAR(peak.back(), kToneLevel, 0.5);
            const double above = minus_3db_offset(a, rbw, peak.back(), +1.0);
            const double below = minus_3db_offset(a, rbw, peak.back(), -1.0);
            // The RBW is the filters' -3 dB width (the full-rate filter's is 2% less).
            EXPECT_NEAR((above + below) / rbw, 1.0, 0.05)
                << "-3 dB from " << -below << " to " << above << " Hz";
            // Centred on the centre, but for the analyser's IF response, which tilts by about
            // 0.23 dB per MHz across the IF and so moves a wide filter's -3 dB points (1.5% of
            // 1 MHz) the same way.
            EXPECT_NEAR(above - below, 0.0, 0.02 * rbw);
        }
    }
    // White noise of a known density: the displayed power is the density times the filter's
    // noise-equivalent bandwidth and its centre gain. The simulator's noise repeats every 2^20
    // samples, so its spectrum is lines 76 Hz apart of fixed random powers: an RBW of 10 kHz
    // holds some 130 of them, and their sum is 9% off. The estimate therefore takes the filter
    // to several places, an RBW apart (the centre moves, the analyser's LO mostly not), until
    // some 2,000 lines are averaged (2%), and over some 6,000 looks of 1 / RBW in all (1%).
    char scene[96];
    std::snprintf(scene, sizeof scene, "analyser=lumor;pace=fast;noise=%g", kNoiseDensity);
    Analyser a(scene);
    ASSERT_EQ(a.status, 0);
    for (size_t i = 0; i < std::size(kRbws); ++i) {
        const double rbw = kRbws[i];
        SCOPED_TRACE(rbw);
        const int places = static_cast<int>(std::ceil(2000.0 * 76.3 / rbw));
        double sum = 0;
        for (int p = 0; p < places; ++p) {
            ZeroSpan c;
            c.centre = kTone + (p - 0.5 * (places - 1)) * rbw;
            c.rbw = c.vbw = rbw;
            c.refLevel = kRefLevel;
            c.sweepTime = std::min(0.1, std::max(500.0, 6000.0 / places) / rbw);
            ASSERT_EQ(a.Configure(c), 0);
            const Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            sum += std::pow(10.0, mean_power(t) / 10.0);
        }
        const double noise = 10.0 * std::log10(sum / places);
        const double gain = peak[i] - kToneLevel;
        const double nebw = std::pow(10.0, (noise - kNoiseDensity - gain) / 10.0);
        // The filters' own noise bandwidth lies within 0.2 dB of their -3 dB width; the rest is
        // the estimate's spread: within 0.6 dB of the RBW, where a filter 0.8 times as wide lies
        // 1 dB below and one twice as wide 3 dB above.
        EXPECT_NEAR(10.0 * std::log10(nebw / rbw), 0.0, 0.6) << "noise bandwidth " << nebw << " Hz";
    }
}

}  // namespace
