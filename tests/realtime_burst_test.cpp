// A burst shorter than one real-time frame shows in every maximum trace, at the level the
// window gives it wherever it falls among the frames (N long, N/4 apart): from the worst
// alignment, midway between two frames' centres, to the best, on one frame's centre. The bursts
// walk slowly through the alignments from trace to trace, so the traces meet both; an engine
// that left frames out would let a burst fall between the frames it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "sweep_util.h"
#include "tq_api.h"
#include "window_util.h"

namespace {

// Level of a burst of w samples that starts o samples after a frame's start (frames of N
// samples, N/4 apart), relative to the carrier on all the time: the largest share of the
// window's sum that one frame takes in. The carrier sits on a bin's centre, so every sample of
// the burst adds in phase. `cum` holds the window's running sums (cum[0] = 0).
double burst_db(const std::vector<double>& cum, int n, int w, int o) {
    double best = 0;
    for (int k = -5; k <= 5; ++k) {
        const int s = -o + k * (n / 4);  // frame start, relative to the burst's start
        const int a = std::max(0, -s), b = std::min(n, w - s);
        if (b > a) best = std::max(best, (cum[static_cast<size_t>(b)] - cum[static_cast<size_t>(a)]) / n);
    }
    return 20 * std::log10(best);
}

struct BurstCase {
    const char* name;
    double rbw;  // whose native FFT length is n
    int n;
    int carriers;  // bursting carriers, their bursts 1/carriers hop apart in time
    int traces;    // whole traces to read
};

// Frames start on the stream's sample grid, which the host's drops of whole transfer pairs
// (299,008 samples, 1,168 hops of 256) leave in place at N = 1,024: one carrier's walk meets every
// alignment. At N = 65,536 a dropped pair moves the frames by a quarter hop, so eight carriers an
// eighth of a hop apart hold every alignment at once, whatever the drops.
const BurstCase kCases[] = {
    {"Frame1024", 157812.5, 1024, 1, 96},
    {"Frame65536", 2465, 65536, 8, 32},
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class RealTimeBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(RealTimeBurst, QuarterFrameBurstShowsInEveryTraceAtTheWindowsLevel) {
    const BurstCase& c = GetParam();
    const int n = c.n, hop = n / 4, w = n / 4;
    const double level = -30, centre = 1e9, bin = 80e6 / n;
    // Frames per 16 ms trace; about three bursts per trace, an even number of hops apart so that
    // the bursts of one trace all fall on frames of the same parity, plus 1/128 hop: each burst
    // falls 1/128 hop later among the frames than the one before.
    const int frames = static_cast<int>((80000000 / hop) * 0.016);
    const int hops = 2 * (frames / 6);
    const int drift = hop / 128;
    const double period = (static_cast<double>(hops) * hop + drift) / 80e6;
    // The carriers sit on bins 1,500 apart (their bursts' skirts stay 60 dB down at the others).
    std::vector<double> freqs;
    std::string scene = "analyser=lumor,osc=1;pace=fast";
    for (int j = 0; j < c.carriers; ++j) {
        freqs.push_back(centre + (j - c.carriers / 2) * 1500 * bin);
        char pulse[200];
        std::snprintf(pulse, sizeof pulse, ";pulse=%.6f,%.1f,%.12g,%.12g,offset=%.12g", freqs.back(), level,
                      period, w / 80e6, static_cast<double>(j) * hop / c.carriers / 80e6);
        scene += pulse;
    }
    // An exact clock puts the carriers on bins' centres (the LO's bin is at the centre). The
    // analyser streams at the simulator's fast pace: this measures levels, not pace.
    sweeptest::Analyser a(scene);
    ASSERT_EQ(a.status, 0);
    const int h = a.handle;
    ASSERT_EQ(tqConfigureCenterSpan(h, centre, 20e6), 0);
    ASSERT_EQ(tqConfigureLevel(h, -10, TQ_ATTEN_AUTO), 0);
    ASSERT_EQ(tqConfigureGain(h, TQ_GAIN_AUTO), 0);
    ASSERT_EQ(tqConfigureSweepCoupling(h, c.rbw, c.rbw, 0.016, TQ_RBW_NATIVE, TQ_REJECTION_OFF), 0);
    ASSERT_EQ(tqConfigureAcquisition(h, TQ_DETECTOR_MIN_MAX, TQ_SCALE_LOG), 0);
    ASSERT_EQ(tqInitiate(h, TQ_MODE_REAL_TIME, 0), 0);
    sweeptest::Trace t;
    ASSERT_EQ(tqQueryTraceInfo(h, &t.length, &t.bin, &t.start), 0);
    ASSERT_NEAR(t.bin, bin, 1e-3);
    std::vector<int> at;
    for (double f : freqs) {
        at.push_back(t.index_of(f));
        ASSERT_NEAR(t.freq(at.back()), f, 1e-4 * t.bin) << "the carrier is not on a point";
    }

    // What the Nuttall window lets through, at every alignment of the burst to the frames.
    const std::vector<double> win = wintest::window(TQ_WINDOW_NUTTALL, false, n);
    std::vector<double> cum(win.size() + 1, 0.0);
    for (size_t i = 0; i < win.size(); ++i) cum[i + 1] = cum[i] + win[i];
    double worst = 0, best = -1e9;
    for (int o = 0; o < hop; o += std::max(1, hop / 256)) {
        worst = std::min(worst, burst_db(cum, n, w, o));
        best = std::max(best, burst_db(cum, n, w, o));
    }

    // Traces across a hole in the stream (a busy host drops stretches at this pace) say so and
    // are passed over.
    t.mn.assign(t.length, NAN);
    t.mx.assign(t.length, NAN);
    std::vector<double> levels;
    int whole = 0, holes = 0;
    for (int i = 0; i < 4 * c.traces && whole < c.traces; ++i) {
        const int s = tqFetchTrace(h, t.length, t.mn.data(), t.mx.data());
        ASSERT_TRUE(s == 0 || s == TQ_ERR_PACKET_FRAMING || s == TQ_ERR_DEVICE_NOT_STREAMING) << s;
        if (s != 0) {
            ++holes;
            continue;
        }
        ++whole;
        SCOPED_TRACE("trace " + std::to_string(whole));
        for (int j = 0; j < c.carriers; ++j) {
            const size_t p = static_cast<size_t>(at[static_cast<size_t>(j)]);
            const double l = t.mx[p] - level;
            levels.push_back(l);
            // Between the worst and the best alignment; the few bursts of one trace lie within
            // 1/64 hop of each other, and the level moves about 0.15 dB in that near its worst.
            EXPECT_GE(l, worst - 0.3) << "carrier " << j << ": the burst fell between frames";
            EXPECT_LE(l, best + 0.3) << "carrier " << j;
            // Most frames hold no burst: the minimum stays far below it.
            EXPECT_LT(t.mn[p], level + worst - 30) << "carrier " << j;
        }
    }
    ASSERT_EQ(whole, c.traces);
    const double lowest = *std::min_element(levels.begin(), levels.end());
    const double highest = *std::max_element(levels.begin(), levels.end());
    std::printf(
        "N = %d, bursts of %d samples on %d carriers: %d traces (%d across holes passed over) from "
        "%+.2f to %+.2f dB; the window gives %+.2f (worst alignment) to %+.2f dB (best)\n",
        n, w, c.carriers, whole, holes, lowest, highest, worst, best);
    // The walk met the worst alignment and the best.
    EXPECT_NEAR(lowest, worst, 0.3);
    EXPECT_NEAR(highest, best, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealTimeBurst, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BurstCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
