// Where zero span puts an external trigger, to the sample, at both decimations. A burst starts a
// fixed number of samples after every trigger edge; the trace starts at the edge, so the burst's
// rising edge must lie that many samples into the trace. The edge is read where the trace
// crosses half the burst's amplitude (where every symmetric filter puts a step), interpolated
// between points, so points 8 to 32 samples apart still show it to a fraction of a sample.
// These measure positions on the analyser's time line, not the stream's pace: the analyser
// delivers fast.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "zs_util.h"

namespace {

using zstest::Analyser;
using zstest::Trace;
using zstest::ZeroSpan;

// Trigger edges every 320,005 samples (4 ms and 5 samples: successive captures meet the edge at
// other places among their points); the burst (-30 dBm, 3 ms) is on from 4,000.5 samples after
// each edge, that is from the 4,001st sample, so its half-amplitude point lies 4,000.5 samples
// after the edge. At 5 degrees C the analyser's trigger delay on the 900 MHz path is 86.40
// samples: it marks the edge 86 samples early, and the delay the library reads from the
// analyser's calibration, rounded, gives the edge back exactly.
constexpr double kPeriodSamples = 320005.0;
constexpr double kBurstAfterEdge = 4000.5;
constexpr double kBurstSeconds = 3e-3;

std::string scene() {
    const double edge0 = 1000.0;  // first edge, in samples
    char s[256];
    std::snprintf(
        s, sizeof s,
        "analyser=lumor,temp=5;pace=fast;trigger=%.17g,offset=%.17g;pulse=900e6,-30,%.17g,%g,offset=%.17g",
        kPeriodSamples / zstest::kRate, edge0 / zstest::kRate, kPeriodSamples / zstest::kRate, kBurstSeconds,
        (edge0 + kBurstAfterEdge) / zstest::kRate);
    return s;
}

// Where the trace's amplitude first rises through half the burst's, in samples from its first
// point; NAN when it does not. `linear`: the trace is in mV, else in dBm. `narrowest`: the
// smaller of RBW and VBW.
double half_amplitude_crossing(const Trace& t, bool linear, double narrowest) {
    const double perPoint = t.bin * zstest::kRate;
    std::vector<double> a(t.mx.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = linear ? t.mx[i] : std::pow(10.0, t.mx[i] / 20.0);
    // The burst's amplitude once the filters have settled, for 100 us: the longest of them
    // reaches 4.4 / RBW (the long channel filters) or 3 / VBW either side.
    const double settled = kBurstAfterEdge + 6.0 / narrowest * zstest::kRate;
    const int from = static_cast<int>(std::ceil(settled / perPoint));
    const int to = std::min(t.length, static_cast<int>((settled + 100e-6 * zstest::kRate) / perPoint));
    if (to <= from) return NAN;
    double on = 0;
    for (int i = from; i < to; ++i) on += a[static_cast<size_t>(i)];
    const double half = 0.5 * on / (to - from);
    for (int i = 1; i < from; ++i) {
        const double a0 = a[static_cast<size_t>(i - 1)], a1 = a[static_cast<size_t>(i)];
        if (a0 < half && a1 >= half) return (i - 1 + (half - a0) / (a1 - a0)) * perPoint;
    }
    return NAN;
}

TEST(ZeroSpanTrigger, AnExternalTraceStartsAtTheEdgeToTheSample) {
    Analyser a(scene());
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        double rbw, vbw, sweepTime;
        unsigned scale;
        int samplesPerPoint;
    };
    const Case cases[] = {
        {"full rate, a point per sample", 1e6, 1e6, 0.2e-3, TQ_SCALE_LOG, 1},
        {"full rate, 8 samples a point", 1e6, 1e6, 1e-3, TQ_SCALE_LOG, 8},
        {"decimation 16", 100e3, 100e3, 1e-3, TQ_SCALE_LOG, 16},
        {"decimation 16, 32 samples a point", 100e3, 100e3, 60e-3, TQ_SCALE_LOG, 32},
        {"decimation 16, long channel filter", 10e3, 10e3, 1e-3, TQ_SCALE_LOG, 16},
        {"decimation 16, wide RBW, mV", 200e3, 200e3, 1e-3, TQ_SCALE_LIN, 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ZeroSpan c;
        c.rbw = k.rbw;
        c.vbw = k.vbw;
        c.sweepTime = k.sweepTime;
        c.scale = k.scale;
        c.trigger = TQ_TRIGGER_EXTERNAL;
        c.port = TQ_PORT_EXT_TRIGGER;
        ASSERT_EQ(a.Configure(c), 0);
        for (int fetch = 0; fetch < 3; ++fetch) {
            Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            ASSERT_NEAR(t.bin * zstest::kRate, k.samplesPerPoint, 1e-6);
            const double edge = half_amplitude_crossing(t, k.scale == TQ_SCALE_LIN, std::min(k.rbw, k.vbw));
            EXPECT_NEAR(edge, kBurstAfterEdge, 1.0) << "fetch " << fetch;
        }
    }
}

// The frequency trace of FM whose modulation keeps step with the trigger: its zero crossings lie
// at fixed places after every edge, with and without a video filter (a symmetric filter on a
// sine keeps them). The modulating tone is 1 kHz (80,000 samples), the edges come every 4 ms
// from sample 1,000, so the deviation, which follows the cosine of the time line, peaks 1,000
// samples before each edge, and again every 40,000 samples (either sign).
TEST(ZeroSpanTrigger, AFrequencyTraceStartsAtTheEdgeToTheSample) {
    struct Case {
        const char* what;
        double deviation, rbw, vbw, sweepTime;
        int samplesPerPoint;
    };
    const Case cases[] = {
        {"full rate", 100e3, 1e6, 1e6, 5e-3, 32},
        {"full rate, video filter", 100e3, 1e6, 100e3, 5e-3, 32},
        {"decimation 16", 20e3, 200e3, 200e3, 5e-3, 16},
        {"decimation 16, video filter", 20e3, 200e3, 30e3, 5e-3, 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        char s[256];
        std::snprintf(s, sizeof s,
                      "analyser=lumor,temp=5;pace=fast;trigger=4e-3,offset=%.17g;fm=900e6,-10,%g,1e3",
                      1000.0 / zstest::kRate, k.deviation);
        Analyser a(s);
        ASSERT_EQ(a.status, 0);
        ZeroSpan c;
        c.refLevel = -10.0;
        c.rbw = k.rbw;
        c.vbw = k.vbw;
        c.sweepTime = k.sweepTime;
        c.output = TQ_ZERO_SPAN_FREQUENCY;
        c.trigger = TQ_TRIGGER_EXTERNAL;
        c.port = TQ_PORT_EXT_TRIGGER;
        ASSERT_EQ(a.Configure(c), 0);
        for (int fetch = 0; fetch < 2; ++fetch) {
            Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            ASSERT_NEAR(t.bin * zstest::kRate, k.samplesPerPoint, 1e-6);
            // Least squares of a cos + b sin + c at the modulating tone over whole periods.
            const double w = 2.0 * M_PI / 80000.0;
            double m[3][3] = {}, r[3] = {};
            for (int i = 0; i < t.length; ++i) {
                const double x = i * k.samplesPerPoint;
                const double f[3] = {std::cos(w * x), std::sin(w * x), 1.0};
                for (int u = 0; u < 3; ++u) {
                    r[u] += f[u] * t.mx[static_cast<size_t>(i)];
                    for (int v = 0; v < 3; ++v) m[u][v] += f[u] * f[v];
                }
            }
            // Gaussian elimination of the 3 x 3 system.
            for (int p = 0; p < 3; ++p)
                for (int q = p + 1; q < 3; ++q) {
                    const double g = m[q][p] / m[p][p];
                    for (int v = 0; v < 3; ++v) m[q][v] -= g * m[p][v];
                    r[q] -= g * r[p];
                }
            double z[3];
            for (int p = 2; p >= 0; --p) {
                z[p] = r[p];
                for (int v = p + 1; v < 3; ++v) z[p] -= m[p][v] * z[v];
                z[p] /= m[p][p];
            }
            EXPECT_NEAR(std::hypot(z[0], z[1]), k.deviation, 0.05 * k.deviation);
            // The peak of a cos(w x) + b sin(w x), modulo half a period.
            double peak = std::atan2(z[1], z[0]) / w;
            peak = std::remainder(peak + 1000.0, 40000.0);
            EXPECT_NEAR(peak, 0.0, 1.0) << "fetch " << fetch;
        }
    }
}

}  // namespace
