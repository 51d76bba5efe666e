// Zero span end to end on the simulator: a pulsed carrier read on a video trigger, in dBm and
// in mV; a missing crossing reported, with the trace where the capture puts it; frequency traces
// of tones (either side of the centre) and of FM; external triggers at both decimations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "zs_util.h"

namespace {

using zstest::Analyser;
using zstest::Trace;
using zstest::ZeroSpan;

constexpr double kPulseLevel = -30.0;
constexpr double kPeriod = 1e-3, kWidth = 100e-6;
const std::string kPulseScene = "analyser=lumor;pulse=900e6,-30,1e-3,100e-6";

// Trace points of an interval of the trace's time axis (seconds from its first point).
struct Span {
    int from, to;
};
Span points(const Trace& t, double t0, double t1) {
    return {static_cast<int>(std::ceil(t0 / t.bin)), std::min(t.length, static_cast<int>(std::floor(t1 / t.bin)))};
}

TEST(ZeroSpan, PulseOnARisingVideoTriggerInDbmAndMillivolts) {
    Analyser a(kPulseScene);
    ASSERT_EQ(a.status, 0);
    for (unsigned scale : {TQ_SCALE_LOG, TQ_SCALE_LIN}) {
        SCOPED_TRACE(scale == TQ_SCALE_LOG ? "log" : "linear");
        ZeroSpan c;
        c.trigger = TQ_TRIGGER_VIDEO;
        c.level = -50.0;  // dBm, also in linear scale
        c.scale = scale;
        ASSERT_EQ(a.Configure(c), 0);
        for (int fetch = 0; fetch < 2; ++fetch) {
            Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            ASSERT_EQ(t.length, 5000);  // 1 ms at 5 MS/s
            EXPECT_NEAR(t.bin, 0.2e-6, 1e-12);
            std::vector<double> dbm(t.mx);
            if (scale == TQ_SCALE_LIN)
                for (double& v : dbm) v = 20.0 * std::log10(v / 223.6);
            // The trace starts at the crossing: its first point is above the level, the pulse
            // follows at its level for its width, then the noise floor until the next pulse.
            EXPECT_GT(dbm[0], -50.0);
            EXPECT_LT(dbm[0], kPulseLevel + 1.0);
            const Span on = points(t, 10e-6, kWidth - 10e-6);
            for (int i = on.from; i < on.to; ++i) ASSERT_NEAR(dbm[static_cast<size_t>(i)], kPulseLevel, 1.0) << i;
            const Span off = points(t, 0.4e-3, 0.8e-3);
            for (int i = off.from; i < off.to; ++i) ASSERT_LT(dbm[static_cast<size_t>(i)], -80.0) << i;
            EXPECT_EQ(t.mn, t.mx);
        }
    }
}

TEST(ZeroSpan, VideoTriggerWithThinnedPointsStartsAtTheCrossing) {
    // Full rate (RBW 1 MHz) and 20 ms of sweep: 128 samples a point. The search starts after
    // the filters' lead-in, so a burst within the time-out after it always leaves room for the
    // whole trace.
    Analyser a("analyser=lumor;pulse=900e6,-30,7e-3,1e-3");
    ASSERT_EQ(a.status, 0);
    ZeroSpan c;
    c.rbw = c.vbw = 1e6;
    c.sweepTime = 20e-3;
    c.trigger = TQ_TRIGGER_VIDEO;
    c.timeout = 10e-3;
    ASSERT_EQ(a.Configure(c), 0);
    for (int fetch = 0; fetch < 3; ++fetch) {
        Trace t = a.Fetch();
        ASSERT_EQ(t.status, 0);
        ASSERT_EQ(t.length, 12500);
        EXPECT_GT(t.mx[0], -50.0);
        const Span on = points(t, 20e-6, 0.98e-3);
        for (int i = on.from; i < on.to; ++i) ASSERT_NEAR(t.mx[static_cast<size_t>(i)], kPulseLevel, 1.0) << i;
    }
}

TEST(ZeroSpan, NoCrossingIsReportedAndTheTraceFollowsTheCapture) {
    Analyser a(kPulseScene);
    ASSERT_EQ(a.status, 0);
    ZeroSpan c;
    c.trigger = TQ_TRIGGER_VIDEO;
    c.level = -10.0;  // 20 dB above the pulse: never crossed
    ASSERT_EQ(a.Configure(c), 0);
    Trace t = a.Fetch();
    ASSERT_EQ(t.status, TQ_WARN_NO_TRIGGER_FOUND);
    ASSERT_EQ(t.length, 5000);
    // Without a crossing the trace starts where the search began, after the lead-in of 16
    // packets per video-settling block (one block at a VBW of 100 kHz): point j of the trace is
    // the baseband of capture sample 16 x 18,688 + 16 j, shown 16,384 samples later by the
    // channel filter. The pulses must sit there on the analyser's time line.
    const double first = static_cast<double>(t.captureStart) + 16.0 * zstest::kPacketSamples - 16384.0;
    const double period = kPeriod * zstest::kRate, width = kWidth * zstest::kRate;
    int checked = 0;
    for (int i = 0; i < t.length; ++i) {
        const double x = std::fmod(first + 16.0 * i, period);
        // Clear of the edges by 40 points, and of the filter's skirts when off.
        if (x > 640 && x < width - 640) {
            ASSERT_NEAR(t.mx[static_cast<size_t>(i)], kPulseLevel, 1.0) << i;
            ++checked;
        } else if (x > width + 24000 && x < period - 24000) {
            ASSERT_LT(t.mx[static_cast<size_t>(i)], -80.0) << i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 1500);  // of the 5,000 points, 1,920 lie clear of every edge
}

TEST(ZeroSpan, FrequencyTraceOfAToneIsItsOffsetWithoutJumps) {
    // The trace is the mixing frequency minus the tone's: a tone above the centre reads negative.
    Analyser a("analyser=lumor;tone=900.05e6,-30;tone=1500.08e6,-30");
    ASSERT_EQ(a.status, 0);
    struct Case {
        double centre, expected, rbw;
    };
    for (const Case& k : {Case{900e6, -50e3, 200e3}, Case{900.1e6, 50e3, 200e3}, Case{1500.08e6, 0.0, 200e3},
                          Case{900e6, -50e3, 1e6}}) {
        SCOPED_TRACE(k.centre);
        SCOPED_TRACE(k.rbw);
        ZeroSpan c;
        c.centre = k.centre;
        c.rbw = c.vbw = k.rbw;
        c.output = TQ_ZERO_SPAN_FREQUENCY;
        ASSERT_EQ(a.Configure(c), 0);
        Trace t = a.Fetch();
        ASSERT_EQ(t.status, 0);
        ASSERT_GT(t.length, 0);
        const double mean = std::accumulate(t.mx.begin(), t.mx.end(), 0.0) / t.length;
        // The digital oscillator puts the centre where it was asked (to 0.1 ppm of the offset).
        EXPECT_NEAR(mean, k.expected, 5.0);
        for (double v : t.mx) ASSERT_NEAR(v, mean, 2000.0);
    }
}

TEST(ZeroSpan, FrequencyTraceTriggersOnAFrequencyLevelInHz) {
    // FM of 100 kHz deviation at 1 kHz: the trace crosses 60 kHz rising once a period. The level
    // is in Hz whatever the scale: no millivolt conversion, no decibel correction.
    Analyser a("analyser=lumor;fm=900e6,-30,100e3,1e3");
    ASSERT_EQ(a.status, 0);
    for (unsigned scale : {TQ_SCALE_LOG, TQ_SCALE_LIN}) {
        SCOPED_TRACE(scale);
        ZeroSpan c;
        c.rbw = 1e6;
        c.vbw = 30e3;
        c.output = TQ_ZERO_SPAN_FREQUENCY;
        c.scale = scale;
        c.trigger = TQ_TRIGGER_VIDEO;
        c.level = 60e3;
        ASSERT_EQ(a.Configure(c), 0);
        Trace t = a.Fetch();
        ASSERT_EQ(t.status, 0);
        EXPECT_NEAR(t.mx[0], 60e3, 3e3);
        // Rising through the level, then the whole swing within one period.
        EXPECT_GT(t.mx[static_cast<size_t>(t.length / 20)], 70e3);
        EXPECT_NEAR(*std::max_element(t.mx.begin(), t.mx.end()), 100e3, 5e3);
        EXPECT_NEAR(*std::min_element(t.mx.begin(), t.mx.end()), -100e3, 5e3);
    }
}

TEST(ZeroSpan, ExternalTriggerStartsTheTraceAtTheEdge) {
    // Bursts start 50 us after every trigger edge; the trace starts at the edge, so the burst's
    // rising edge (its half-amplitude point) lies 50 us into the trace.
    Analyser a("analyser=lumor;trigger=1e-3;pulse=900e6,-30,1e-3,300e-6,offset=50e-6");
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        double rbw, sweepTime;
    };
    const Case cases[] = {
        {"decimation 1, a point per sample", 1e6, 0.2e-3},
        {"decimation 16", 100e3, 1e-3},
        {"decimation 16, long channel filter", 10e3, 1e-3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ZeroSpan c;
        c.rbw = c.vbw = k.rbw;
        c.sweepTime = k.sweepTime;
        c.trigger = TQ_TRIGGER_EXTERNAL;
        c.port = TQ_PORT_EXT_TRIGGER;
        ASSERT_EQ(a.Configure(c), 0);
        for (int fetch = 0; fetch < 2; ++fetch) {
            Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            const int edge = static_cast<int>(std::lround(50e-6 / t.bin));
            const int rise = zstest::first_above(t.mx, zstest::half_amplitude(kPulseLevel));
            EXPECT_NEAR(rise, edge, 20) << "points of " << t.bin * 1e9 << " ns";
        }
    }
    // Without the port's trigger input there are no marks: the fetch says so.
    ZeroSpan c;
    c.trigger = TQ_TRIGGER_EXTERNAL;
    ASSERT_EQ(a.Configure(c), 0);
    EXPECT_EQ(a.Fetch().status, TQ_WARN_NO_TRIGGER_FOUND);
}

}  // namespace
