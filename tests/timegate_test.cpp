// Time gate end to end on the simulator: a burst inside the gate after the trigger reads its
// level while one outside it disappears; without a trigger the gate sits at its delay from the
// capture's start; a gate that can never lie in its capture is refused, and one a late trigger
// pushes past the capture's end is moved and said so; the plan refuses spans and gates it cannot
// analyse, and every gate it accepts gives a settled spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zs_util.h"

namespace {

using zstest::Analyser;
using zstest::TimeGate;
using zstest::Trace;

constexpr double kA = 898e6, kB = 902e6, kLevel = -30.0;
// Tone A is on from 50 to 350 us of every millisecond, tone B from 500 to 800 us.
const std::string kBursts =
    "pulse=898e6,-30,1e-3,300e-6,offset=50e-6;pulse=902e6,-30,1e-3,300e-6,offset=500e-6";

TEST(TimeGate, BurstInsideTheGateIsReadAndOneOutsideItIsGone) {
    Analyser a("analyser=lumor;trigger=1e-3;" + kBursts);
    ASSERT_EQ(a.status, 0);
    // A normal sweep sees both bursts.
    sweeptest::SweepConfig sweep;
    sweep.start = 895e6;
    sweep.stop = 905e6;
    sweep.rbw = sweep.vbw = 39453.125;
    sweep.rbwType = TQ_RBW_NATIVE;
    const sweeptest::Trace s = a.Sweep(sweep);
    ASSERT_EQ(s.status, 0);
    const double sweptB = s.mx[static_cast<size_t>(s.peak_index(kB - 50e3, kB + 50e3))];
    EXPECT_NEAR(sweptB, kLevel, 1.5);

    // The gate, 100 to 300 us after each trigger edge, holds only A.
    TimeGate g;
    g.port = TQ_PORT_EXT_TRIGGER;
    for (unsigned scale : {TQ_SCALE_LOG, TQ_SCALE_LIN}) {
        g.scale = scale;
        ASSERT_EQ(a.Configure(g), 0);
        for (int fetch = 0; fetch < 3; ++fetch) {
            SCOPED_TRACE(fetch);
            Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            double gatedA = zstest::peak_near(t, kA), gatedB = zstest::peak_near(t, kB);
            if (scale == TQ_SCALE_LIN) {
                gatedA = 20 * std::log10(gatedA / 223.6);
                gatedB = 20 * std::log10(gatedB / 223.6);
            }
            EXPECT_NEAR(gatedA, kLevel, 1.0);
            EXPECT_LE(gatedB, sweptB - 40.0);
        }
    }
}

TEST(TimeGate, WithoutATriggerTheGateSitsAtItsDelayFromTheCaptureStart) {
    Analyser a("analyser=lumor;" + kBursts);
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        double phase;  // where in the millisecond the gate must start
        double on, off;
    };
    for (const Case& k : {Case{"A", 100e-6, kA, kB}, Case{"B", 550e-6, kB, kA}}) {
        SCOPED_TRACE(k.what);
        // The next capture starts where the analyser's time line stands now; choose the delay
        // that puts the gate at the wanted place of the burst period.
        const long long start = static_cast<long long>(tqsim::packets_sent(0)) * zstest::kPacketSamples;
        const long long period = 80000, phase = std::llround(k.phase * zstest::kRate);
        const long long delay = ((phase - start) % period + period) % period;
        TimeGate g;
        g.delay = (delay + 0.5) / zstest::kRate;
        ASSERT_EQ(a.Configure(g), 0);
        Trace t = a.Fetch();
        ASSERT_EQ(t.status, 0);
        ASSERT_EQ(t.captureStart, static_cast<uint64_t>(start));
        EXPECT_NEAR(zstest::peak_near(t, k.on), kLevel, 1.0);
        EXPECT_LE(zstest::peak_near(t, k.off), kLevel - 40.0);
    }
}

TEST(TimeGate, AMarkInTheFirstPairAfterAnInitiateIsSeen) {
    // Edges 10 ms apart and captures of two pairs (7.5 ms): a capture holds at most one edge.
    // Each round initiates again; when its edge falls in the capture's first pair, the gate must
    // follow that mark to the burst 50 to 350 us after it. Missing the mark would put the gate
    // 100 us after the capture's start, at least 150 us before the burst.
    Analyser a("analyser=lumor;trigger=10e-3;pulse=898e6,-30,10e-3,300e-6,offset=50e-6");
    ASSERT_EQ(a.status, 0);
    TimeGate g;
    g.port = TQ_PORT_EXT_TRIGGER;
    g.timeout = 1e-3;
    // Only the first capture after the open cannot know the trigger counter.
    ASSERT_EQ(a.Configure(g), 0);
    ASSERT_EQ(a.Fetch().status, 0);
    const long long period = 800000, pair = 299008;
    int checked = 0;
    for (int round = 0; round < 12; ++round) {
        ASSERT_EQ(a.Configure(g), 0);
        Trace t = a.Fetch();
        ASSERT_EQ(t.status, 0);
        const long long edge = (period - static_cast<long long>(t.captureStart % period)) % period;
        if (edge < 20000 || edge > pair - 20000) continue;
        SCOPED_TRACE(edge);
        EXPECT_NEAR(zstest::peak_near(t, kA), kLevel, 1.0);
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

TEST(TimeGate, AGateThatCanNeverLieInItsCaptureIsRefused) {
    // A capture holds the 20 ms time-out from its start; a 4 ms gate 10 s after the trigger, or
    // one that would begin before it, is never in it. The gate configured before stays.
    Analyser a("analyser=lumor;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    TimeGate g;
    g.timeout = 0.02;
    g.length = 4e-3;
    g.delay = 16e-3;  // ends exactly with the time-out
    ASSERT_EQ(a.Configure(g), 0);
    for (double delay : {10.0, -1.0, 16.1e-3})
        EXPECT_EQ(tqConfigureTimeGate(a.handle, delay, 4e-3, 0.02), TQ_ERR_INVALID_PARAMETER) << delay;
    ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_TIME_GATE, 0), 0);
    const Trace t = a.Fetch();
    ASSERT_EQ(t.status, 0);
    EXPECT_NEAR(zstest::peak_near(t, 900e6), -30.0, 1.0);
}

TEST(TimeGate, AGateATriggerPushesPastTheCaptureIsMovedAndSaidSo) {
    // A 14 ms time-out makes a capture of four pairs (1,196,032 samples: three hold 11.2 ms, and
    // one more), which latches the first edge beyond 317,989 samples; with edges every 5 ms its
    // trigger lies between 317,990 and 717,989. A 4 ms gate 10 ms after it then always runs past
    // the capture's end and is moved back to end with it; one 1 ms after it always fits; without
    // the trigger input the gate sits at its delay from the capture's start and fits too.
    Analyser a("analyser=lumor;trigger=5e-3;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        unsigned port;
        double delay;
        int status;
    };
    const Case cases[] = {
        {"late trigger, gate moved", TQ_PORT_EXT_TRIGGER, 10e-3, TQ_WARN_ADJUSTED_PARAMETER},
        {"gate after the trigger fits", TQ_PORT_EXT_TRIGGER, 1e-3, TQ_NO_ERROR},
        {"no trigger input, gate at its delay", 0, 10e-3, TQ_NO_ERROR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TimeGate g;
        g.port = k.port;
        g.timeout = 14e-3;
        g.length = 4e-3;
        g.delay = k.delay;
        ASSERT_EQ(a.Configure(g), 0);
        for (int fetch = 0; fetch < 3; ++fetch) {
            const uint64_t before = tqsim::packets_sent(0);
            const Trace t = a.Fetch();
            ASSERT_EQ(tqsim::packets_sent(0) - before, 64u) << "a capture of four pairs";
            EXPECT_EQ(t.status, k.status);
            // The moved gate's spectrum is written all the same.
            EXPECT_NEAR(zstest::peak_near(t, 900e6), -30.0, 1.0);
        }
    }
}

TEST(TimeGate, PlanRefusesWhatItCannotAnalyse) {
    Analyser a("analyser=lumor;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        double span, rbw, length;
        int status;
    };
    const Case cases[] = {
        {"span below 200 kHz", 199999, 157812.5, 200e-6, TQ_ERR_INVALID_PARAMETER},
        {"span above 20 MHz", 20000001, 157812.5, 200e-6, TQ_ERR_INVALID_PARAMETER},
        {"96 us gate, 16,384-point FFT", 10e6, 9863.28125, 96e-6, TQ_ERR_INVALID_PARAMETER},
        {"bounds", 200e3, 157812.5, 200e-6, TQ_NO_ERROR},
        {"bounds", 20e6, 157812.5, 200e-6, TQ_NO_ERROR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TimeGate g;
        g.span = k.span;
        g.rbw = g.vbw = k.rbw;
        g.length = k.length;
        EXPECT_EQ(a.Configure(g), k.status);
        double mn[4096], mx[4096];
        EXPECT_EQ(tqFetchTrace(a.handle, 4096, mn, mx) == TQ_ERR_DEVICE_NOT_CONFIGURED, k.status != 0);
    }
}

TEST(TimeGate, EveryGateThePlanAcceptsGivesASettledSpectrum) {
    // A 4,096-point FFT (non-native RBW 62.5 kHz) needs the FFT plus N/4 samples for each frame
    // the video filter averages before it settles: ceil(320e6 / (N VBW)) frames in all. The
    // second VBW is a hair below 320e6 / (N 31) as a double: 32 frames, not 31.
    Analyser a("analyser=lumor;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    struct Case {
        double vbw;
        int frames;
    };
    for (const Case& k : {Case{62500, 2}, Case{320e6 / (4096 * 31.0), 32}, Case{10000, 8}}) {
        SCOPED_TRACE(k.vbw);
        const int minimal = 4096 + (k.frames - 1) * 1024;
        for (int length : {minimal - 1, minimal}) {
            TimeGate g;
            g.rbw = 62500;
            g.vbw = k.vbw;
            g.rbwType = TQ_RBW_NON_NATIVE;
            g.length = (length + 0.5) / zstest::kRate;
            const int status = a.Configure(g);
            if (length < minimal) {
                EXPECT_EQ(status, TQ_ERR_INVALID_PARAMETER);
                continue;
            }
            ASSERT_EQ(status, 0);
            Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            for (double v : t.mx) ASSERT_TRUE(std::isfinite(v));
            EXPECT_NEAR(zstest::peak_near(t, 900e6), -30.0, 1.0);
        }
    }
}

}  // namespace
