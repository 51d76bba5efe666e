// The full-rate sweep engine fed with synthetic pairs: step positions, stitching, spur patches,
// noise rejection, and a bounded wait when the data stops.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "device.h"
#include "engine_sweep.h"
#include "settings.h"
#include "tq_api.h"

namespace {

constexpr int kPair = 16 * 18688;

struct EngineSetup {
    SweepInfo info;
    SettingsLumoR settings;
    EngineSetup(int fft, int ppf, int steps) {
        info.fftSize = fft;
        info.packetsPerStep = ppf;
        info.samplesPerStep = ppf * 18688;
        info.stepCount = steps;
        info.ifOffsetBins = 0;
        settings.vbw = 1e7;  // alpha 1: every frame settles
        settings.videoUnits = TQ_UNITS_POWER;
        settings.detector = TQ_DETECTOR_MIN_MAX;
        settings.logScale = true;
    }
};

std::vector<int16_t> noise_pair(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-2000, 2000);
    std::vector<int16_t> v(kPair);
    for (auto& x : v) x = static_cast<int16_t>(d(rng) & ~3);
    return v;
}

TEST(SweepEngineStore, PositionCarriesStepsAcrossPairs) {
    struct Case { int ppf, steps; std::vector<int> positions; };
    const Case cases[] = {{32, 1, {16, 0}}, {4, 4, {0}}, {1, 16, {0}}, {48, 1, {16, 32, 0}}};
    auto pair = noise_pair(1);
    for (const Case& c : cases) {
        EngineSetup s(1024, c.ppf, c.steps);
        SweepEngine eng(&s.info, &s.settings);
        int pos = 0;
        for (int want : c.positions) {
            // A stale packets-per-step argument must not change the engine's own step length.
            pos = eng.Store(pair.data(), 7, pos);
            EXPECT_EQ(pos, want) << "ppf " << c.ppf;
        }
    }
}

// Each bin of each step is tagged through the correction vector: 1e7 * step + 1e3 * bin, so
// an output value names the step and bin it came from.
class Stitch : public ::testing::Test {
protected:
    static constexpr int N = 16384, B = N / 4, H = N / 8, Steps = 16;
    Stitch() : s(N, 1, Steps), eng(&s.info, &s.settings), corr(static_cast<size_t>(Steps) * B) {
        for (int k = 0; k < Steps; ++k)
            for (int b = 0; b < B; ++b) corr[static_cast<size_t>(k) * B + b] = 1e7 * k + 1e3 * b;
    }
    void Feed() {
        auto p = noise_pair(7);
        EXPECT_EQ(eng.Store(p.data(), 1, 0), 0);
    }
    static std::pair<int, int> Tag(double v) {
        int k = static_cast<int>(std::lround(v / 1e7));
        int b = static_cast<int>(std::lround((v - 1e7 * k) / 1e3));
        return {k, b};
    }
    EngineSetup s;
    SweepEngine eng;
    std::vector<double> corr;
};

TEST_F(Stitch, StandardSweepSkipsStartBinsAndDropsSurplusSteps) {
    std::vector<double> mn(10000), mx(10000);
    residualProc_t none;
    Feed();
    ASSERT_EQ(eng.GetStandardSweep(mn.data(), mx.data(), 1000, 10000, &none, corr), 0);
    struct Want { int d, k, b; };
    for (Want w : {Want{0, 0, 1000}, Want{3095, 0, 4095}, Want{3096, 1, 0}, Want{7191, 1, 4095},
                   Want{7192, 2, 0}, Want{9999, 2, 2807}}) {
        EXPECT_EQ(Tag(mx[w.d]), std::make_pair(w.k, w.b)) << "output " << w.d;
        EXPECT_EQ(Tag(mn[w.d]), std::make_pair(w.k, w.b)) << "output " << w.d;
    }
    // The next sweep starts again at slot 0.
    Feed();
    ASSERT_EQ(eng.GetStandardSweep(mn.data(), mx.data(), 0, 100, &none, corr), 0);
    EXPECT_EQ(Tag(mx[0]), std::make_pair(0, 0));
}

TEST_F(Stitch, CapturesPatchTheirSteps) {
    // Capture 0 is step 0; ordinary steps start at step 1.
    struct Case { int row, startBin, patched; std::vector<std::array<int, 4>> want; };  // d, k, b
    const Case cases[] = {
        // Row 0: capture bins 512..1535 replace the centre quarter of step 2 (output 4096 on).
        {0, 0, 2, {{4096 + 1535, 2, 1535, 0}, {4096 + 1536, 0, 512, 0}, {4096 + 2559, 0, 1535, 0},
                   {4096 + 2560, 2, 2560, 0}}},
        // Row 0 on the first ordinary step with s = 2000: capture bins 976..1535 at output 0..559.
        {0, 2000, 1, {{0, 0, 976, 0}, {559, 0, 1535, 0}, {560, 1, 2560, 0}}},
        // Any other row: the whole run comes from the capture.
        {3, 0, 2, {{4095, 1, 4095, 0}, {4096, 0, 0, 0}, {8191, 0, 4095, 0}, {8192, 3, 0, 0}}},
    };
    for (const Case& c : cases) {
        residualProc_t r;
        r.count = 1;
        r.stepIndex[0] = c.patched;
        r.tableRow[0] = c.row;
        std::vector<double> mn(3 * B), mx(3 * B);
        Feed();
        ASSERT_EQ(eng.GetStandardSweep(mn.data(), mx.data(), c.startBin, 3 * B - c.startBin, &r, corr), 0);
        for (const auto& w : c.want)
            EXPECT_EQ(Tag(mx[w[0]]), std::make_pair(w[1], w[2])) << "row " << c.row << " output " << w[0];
    }
}

TEST_F(Stitch, NoiseRejectTakesTheSmallerOfOverlappingHalves) {
    // Each output block m comes from the upper half of step m (the earlier look at its
    // frequencies) and the lower half of step m + 1 (the later look): every bin must be the
    // smaller of the two, whichever look that is. The correction vector sets each step's levels
    // (thousands of dB apart, far beyond what the noise adds).
    struct Case {
        const char* what;
        double (*level)(int k, int b);
    };
    static const Case cases[] = {
        {"the earlier look smaller", [](int k, int b) { return 1e7 * k + 1e3 * b; }},
        {"the later look smaller", [](int k, int b) { return 1e7 * (Steps - k) + 1e3 * b; }},
        {"a spur in the earlier look",
         [](int k, int b) { return 1e7 * k + 1e3 * b + (k == 1 && b == H + 300 ? 5e8 : 0.0); }},
        {"a spur in the later look",
         [](int k, int b) { return 1e7 * (Steps - k) + 1e3 * b + (k == 2 && b == 300 ? 5e8 : 0.0); }},
        {"the smaller alternating bin by bin",
         [](int k, int b) { return 1e7 * ((k + b) % 2) + 1e5 * k + 1e3 * b; }},
    };
    constexpr int kStart = 100;
    residualProc_t none;
    std::vector<double> mn(4 * H), mx(4 * H);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int k = 0; k < Steps; ++k)
            for (int b = 0; b < B; ++b) corr[static_cast<size_t>(k) * B + b] = c.level(k, b);
        Feed();
        ASSERT_EQ(eng.GetNoiseRejectSweep(mn.data(), mx.data(), kStart, 4 * H, &none, corr), 0);
        int wrong = 0, first = -1;
        for (int d = 0; d < 4 * H; ++d) {
            // Output d lies at bin x of block m (block 0 starts kStart bins in).
            const int m = d < H - kStart ? 0 : 1 + (d - (H - kStart)) / H;
            const int x = d < H - kStart ? d + kStart : (d - (H - kStart)) % H;
            const double want = std::min(c.level(m, H + x), c.level(m + 1, x));
            if (std::fabs(mx[d] - want) > 400 || std::fabs(mn[d] - want) > 400) {
                if (wrong++ == 0) first = d;
            }
        }
        EXPECT_EQ(wrong, 0) << "of " << 4 * H << " outputs, the first at " << first;
    }

    eng.lowStart = true;
    for (int k = 0; k < Steps; ++k)
        for (int b = 0; b < B; ++b) corr[static_cast<size_t>(k) * B + b] = 1e7 * k + 1e3 * b;
    Feed();
    ASSERT_EQ(eng.GetNoiseRejectSweep(mn.data(), mx.data(), 100, 4 * H, &none, corr), 0);
    EXPECT_EQ(Tag(mx[0]), std::make_pair(1, 100));  // block 0 from step 1 alone
    EXPECT_EQ(Tag(mx[H]), std::make_pair(1, H + 100));
}

TEST_F(Stitch, LinearScaleMultipliesByTheCorrection) {
    s.settings.logScale = false;
    SweepEngine lin(&s.info, &s.settings);
    std::vector<double> unit(static_cast<size_t>(Steps) * B, 1.0), twice(unit.size(), 2.0);
    residualProc_t none;
    std::vector<double> a(B), b(B), c(B), d(B);
    auto p = noise_pair(9);
    lin.Store(p.data(), 1, 0);
    ASSERT_EQ(lin.GetStandardSweep(a.data(), b.data(), 0, B, &none, unit), 0);
    lin.Store(p.data(), 1, 0);
    ASSERT_EQ(lin.GetStandardSweep(c.data(), d.data(), 0, B, &none, twice), 0);
    for (int i = 0; i < B; i += 97) EXPECT_NEAR(d[i], 2 * b[i], 1e-9 * std::fabs(b[i]) + 1e-12);
}

TEST(SweepEngineWait, SilentAnalyserGivesAStatusNotAHang) {
    EngineSetup s(1024, 1, 16);
    SweepEngine eng(&s.info, &s.settings);
    std::vector<double> corr(16 * 256, 0.0), mn(256), mx(256), cal(288);
    residualProc_t none;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(eng.GetStandardSweep(mn.data(), mx.data(), 0, 256, &none, corr), TQ_ERR_DEVICE_NOT_STREAMING);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // The ring is now out of step: later gets fail at once instead of mixing sweeps, until the
    // engine is restarted.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(eng.GetNoiseRejectSweep(mn.data(), mx.data(), 0, 128, &none, corr), TQ_ERR_DEVICE_NOT_STREAMING);
    EXPECT_EQ(eng.GetCalSweep(cal.data()), TQ_ERR_DEVICE_NOT_STREAMING);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(SweepEngineWait, RestartAfterAFailedGetMeasuresAgain) {
    // Two pairs a sweep; only the first comes, the get gives up. Restarted, the engine measures
    // the next whole sweep exactly as a fresh engine does: nothing of the broken one is left.
    constexpr int Steps = 16, B = 256;
    EngineSetup s(1024, 2, Steps);
    SweepEngine eng(&s.info, &s.settings);
    std::vector<double> corr(Steps * B, 0.0), mn(Steps * B), mx(Steps * B);
    residualProc_t none;
    auto first = noise_pair(3);
    EXPECT_EQ(eng.Store(first.data(), 2, 0), 0);
    EXPECT_EQ(eng.GetStandardSweep(mn.data(), mx.data(), 0, Steps * B, &none, corr), TQ_ERR_DEVICE_NOT_STREAMING);
    eng.Restart();

    auto a = noise_pair(11), b = noise_pair(12);
    for (auto& x : b) x = static_cast<int16_t>(x * 8);
    EngineSetup fresh(1024, 2, Steps);
    SweepEngine ref(&fresh.info, &fresh.settings);
    std::vector<double> refMin(Steps * B), refMax(Steps * B);
    for (SweepEngine* e : {&eng, &ref}) {
        e->Store(a.data(), 2, 0);
        e->Store(b.data(), 2, 0);
    }
    ASSERT_EQ(eng.GetStandardSweep(mn.data(), mx.data(), 0, Steps * B, &none, corr), 0);
    ASSERT_EQ(ref.GetStandardSweep(refMin.data(), refMax.data(), 0, Steps * B, &none, corr), 0);
    EXPECT_EQ(mn, refMin);
    EXPECT_EQ(mx, refMax);
}

TEST(SweepEngineWorkers, OneWorkerPerStepUpToFour) {
    for (int steps : {1, 3, 4, 32}) {
        EngineSetup s(1024, 16 / std::min(steps, 16), steps);
        SweepEngine eng(&s.info, &s.settings);
        EXPECT_EQ(eng.WorkerCount(), std::min(steps, 4));
    }
}

}  // namespace
