// Real-time spectrum end to end on the simulator: tones at their frequency and level with every
// detector and scale, the trace geometry tqQueryTraceInfo reports, the LO moved away from a
// receiver spur, the plan's bounds and refusals, a caller that pauses, and a misbehaving
// analyser that must not hang a fetch, an abort or a close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using sweeptest::kStatusWithin;

struct RtConfig {
    double centre = 1e9, span = 20e6;
    double rbw = 10e3;
    double sweepTime = 0.016;
    unsigned detector = TQ_DETECTOR_MIN_MAX;
    unsigned scale = TQ_SCALE_LOG;
    double refLevel = -20.0;
};

int configure(int h, const RtConfig& c) {
    int s;
    if ((s = tqConfigureCenterSpan(h, c.centre, c.span)) != 0) return s;
    if ((s = tqConfigureLevel(h, c.refLevel, TQ_ATTEN_AUTO)) != 0) return s;
    if ((s = tqConfigureGain(h, TQ_GAIN_AUTO)) != 0) return s;
    if ((s = tqConfigureSweepCoupling(h, c.rbw, c.rbw, c.sweepTime, TQ_RBW_NATIVE, TQ_REJECTION_OFF)) != 0) return s;
    if ((s = tqConfigureAcquisition(h, c.detector, c.scale)) != 0) return s;
    return tqInitiate(h, TQ_MODE_REAL_TIME, 0);
}

// Fetches real-time traces until one is whole (status 0); a trace across a hole in the stream
// (a busy machine's engine that fell a ring behind) says so with its status and is skipped.
sweeptest::Trace fetch_whole(int h, int tries = 40) {
    sweeptest::Trace t;
    t.status = tqQueryTraceInfo(h, &t.length, &t.bin, &t.start);
    if (t.status != 0) return t;
    t.mn.assign(t.length, NAN);
    t.mx.assign(t.length, NAN);
    for (int i = 0; i < tries; ++i) {
        t.status = tqFetchTrace(h, t.length, t.mn.data(), t.mx.data());
        if (t.status != TQ_ERR_PACKET_FRAMING) break;
    }
    return t;
}

double to_db(double v, unsigned scale) { return scale == TQ_SCALE_LIN ? 20 * std::log10(v / 223.6) : v; }

TEST(RealTime, TonesAtTheirPointAndLevelWithEveryDetectorAndScale) {
    sweeptest::Analyser a("analyser=lumor;pace=realtime;tone=1e9,-30;tone=1.00613e9,-45");
    ASSERT_EQ(a.status, 0);
    struct Case {
        unsigned detector, scale;
    };
    const Case cases[] = {{TQ_DETECTOR_MIN_MAX, TQ_SCALE_LOG},
                          {TQ_DETECTOR_MIN_MAX, TQ_SCALE_LIN},
                          {TQ_DETECTOR_AVERAGE, TQ_SCALE_LOG},
                          {TQ_DETECTOR_AVERAGE, TQ_SCALE_LIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "detector " << c.detector << " scale " << c.scale);
        RtConfig cfg;
        cfg.detector = c.detector;
        cfg.scale = c.scale;
        ASSERT_EQ(configure(a.handle, cfg), 0);
        sweeptest::Trace t = fetch_whole(a.handle);
        ASSERT_EQ(t.status, 0);
        // RBW 10 kHz is the native 9,863 Hz RBW of a 16,384-point FFT: a quarter of its bins
        // cover the 20 MHz span, 4,882.8125 Hz apart on the analyser's clock.
        EXPECT_EQ(t.length, 4096);
        EXPECT_NEAR(t.bin, 4882.8125, 4882.8125 * 1e-5);
        EXPECT_NEAR(t.start, 990e6, t.bin);
        for (double f : {1e9, 1.00613e9}) {
            const double level = f == 1e9 ? -30.0 : -45.0;
            const int peak = t.peak_index(f - 100e3, f + 100e3);
            EXPECT_LE(std::abs(peak - t.index_of(f)), 1) << "peak at " << t.freq(peak);
            EXPECT_NEAR(to_db(t.mx[peak], c.scale), level, 1.0) << f;
            // A steady tone is steady in every frame: the minimum sees it too.
            EXPECT_NEAR(to_db(t.mn[peak], c.scale), level, 1.0) << f;
        }
        if (c.detector == TQ_DETECTOR_AVERAGE) {
            EXPECT_EQ(t.mn, t.mx);
        } else {
            int below = 0;
            for (int i = 0; i < t.length; ++i) below += t.mn[i] <= t.mx[i];
            EXPECT_EQ(below, t.length);
        }
        // Far from the tones both traces show the noise floor, well below them.
        const int quiet = t.index_of(995e6);
        EXPECT_LT(to_db(t.mx[quiet], c.scale), -80.0);
    }
}

}  // namespace
