// Zero span is tuned where the caller asks: a tone at the requested centre reads its level and a
// frequency offset of 0 Hz, and the trace reports that centre, in every band of the first model
// and whatever the analyser's own clock. The analyser tunes its first LO to a 500 kHz grid and a
// digital oscillator brings the centre to 0 Hz; the LO words of the two upper bands count 200 kHz,
// so half of those grid points cannot be reached exactly, and the analyser's clock is off by its
// oscillator ratio. Both must be taken up by the digital oscillator, to well under the narrowest
// RBW (100 Hz).
// These measure levels and frequencies, not the stream's pace: the analyser delivers fast.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "zs_util.h"

namespace {

using zstest::Analyser;
using zstest::Trace;
using zstest::ZeroSpan;

constexpr double kLevel = -20.0;

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

std::string tones_at(const std::vector<double>& centres) {
    std::string s;
    for (double f : centres) {
        char item[64];
        std::snprintf(item, sizeof item, ";tone=%.3f,%g", f, kLevel);
        s += item;
    }
    return s;
}

// A tone at the centre: its level in dBm, its offset in Hz (when asked for: a frequency trace
// shows it at any RBW) and the trace's reported start.
struct Reading {
    double level = NAN, offset = NAN, start = NAN;
};

Reading read_centre(Analyser& a, double centre, double rbw, bool offset = true) {
    Reading r;
    ZeroSpan c;
    c.centre = centre;
    c.rbw = c.vbw = rbw;
    EXPECT_EQ(a.Configure(c), 0);
    Trace t = a.Fetch();
    EXPECT_EQ(t.status, 0);
    if (t.status != 0 || t.length <= 0) return r;
    r.level = mean(t.mx);
    r.start = t.start;
    if (!offset) return r;
    c.output = TQ_ZERO_SPAN_FREQUENCY;
    EXPECT_EQ(a.Configure(c), 0);
    t = a.Fetch();
    EXPECT_EQ(t.status, 0);
    if (t.status != 0 || t.length <= 0) return r;
    r.offset = mean(t.mx);
    return r;
}

TEST(ZeroSpanTuning, AToneAtTheCentreReadsItsLevelAtNoOffsetInEveryBand) {
    // An exact clock, so that only the LO words can put the analyser elsewhere. 3,500.5 and
    // 5,000.5 MHz are odd multiples of 500 kHz in the bands whose first LO counts 200 kHz;
    // 4,000.3 and 6,000.7 MHz have such grid points nearest to them.
    const std::vector<double> centres = {100e6,    1500.5e6, 2500.5e6, 3500e6,
                                         3500.5e6, 4000.3e6, 5000.5e6, 6000.7e6};
    Analyser a("analyser=lumor,osc=1;pace=fast" + tones_at(centres));
    ASSERT_EQ(a.status, 0);
    for (double centre : centres) {
        SCOPED_TRACE(centre);
        const Reading r = read_centre(a, centre, 100e3);
        EXPECT_NEAR(r.level, kLevel, 0.5);
        EXPECT_NEAR(r.offset, 0.0, 5.0);
        EXPECT_NEAR(r.start, centre, 1.0);
    }
}

TEST(ZeroSpanTuning, TheCentreIsExactOnTheAnalysersOwnClock) {
    // The factory oscillator ratio (1.0000015: 900 MHz is 1,350 Hz lower on the analyser's
    // clock, between two kHz), another ratio, and an exact clock with a centre between two kHz.
    // A centre 350 Hz off loses about 40 dB at an RBW of 300 Hz and 60 dB at 100 Hz; the
    // frequency trace shows any offset at the widest RBW already.
    struct Case {
        const char* analyser;
        double centre;
        std::vector<double> narrow;  // RBWs whose level is read besides 100 kHz
    };
    const Case cases[] = {{"analyser=lumor", 900e6, {300.0, 100.0}},
                          {"analyser=lumor,osc=0.9999987", 2345.6789e6, {300.0}},
                          {"analyser=lumor,osc=1", 900.000123e6, {300.0}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.analyser);
        Analyser a(std::string(k.analyser) + ";pace=fast" + tones_at({k.centre}));
        ASSERT_EQ(a.status, 0);
        Reading r = read_centre(a, k.centre, 100e3);
        EXPECT_NEAR(r.level, kLevel, 0.5);
        EXPECT_NEAR(r.offset, 0.0, 2.0);
        EXPECT_NEAR(r.start, k.centre, 0.01);
        for (double rbw : k.narrow) {
            SCOPED_TRACE(rbw);
            r = read_centre(a, k.centre, rbw, false);
            EXPECT_NEAR(r.level, kLevel, 0.5);
            EXPECT_NEAR(r.start, k.centre, 0.01);
        }
    }
}

}  // namespace
