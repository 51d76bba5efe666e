// Time-gate engine on synthetic captures: where the gate lands for the trigger marks of a capture
// (each mark replaces the last until one beyond 317,989 samples is latched), without marks, near
// the capture's end (moved back to end with it, and said so) and before its start; and the
// fetched bins are the centred ones, each with its own correction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "device.h"
#include "engine_timegate.h"
#include "settings.h"
#include "tq_api.h"

namespace {

constexpr int kPairs = 3;  // a capture of 897,024 samples
constexpr int kFft = 1024;
constexpr unsigned kGate = 4096;

struct Mark {
    int pair, position;
};

class GateEngine {
public:
    explicit GateEngine(int delay) {
        settings.rbw = settings.vbw = 1e6;  // every frame of the gate settled
        info.packetsPerStep = kPairs * 16;
        info.fftSize = kFft;
        info.ifOffsetBins = 0;
        engine.reset(new TimeGateEngine(settings, info, delay, kGate));
    }
    // One capture of `pair` samples with the given marks; returns where its gate started. The
    // get must return `status`.
    int64_t Capture(const std::vector<Mark>& marks, const std::vector<int16_t>& pair,
                    std::vector<double>* out = nullptr, int n = kFft / 4, const std::vector<double>& corr = {},
                    int status = TQ_NO_ERROR) {
        for (int p = 0; p < kPairs; ++p) {
            for (const Mark& m : marks)
                if (m.pair == p) engine->SetTriggerPos(m.position);
            engine->Store(pair.data());
        }
        std::vector<double> mn(static_cast<size_t>(n)), mx(static_cast<size_t>(n));
        EXPECT_EQ(engine->Get(n, mn.data(), mx.data(), corr), status);
        if (out) *out = mx;
        return engine->LastGateStart();
    }
    SettingsLumoR settings;
    SweepInfo info;
    std::unique_ptr<TimeGateEngine> engine;
};

TEST(TimeGateEngine, GateFollowsTheLatchedTrigger) {
    const int delay = 1000;
    struct Case {
        const char* what;
        std::vector<Mark> marks;
        int64_t gate;
        int status;  // of the get: a gate moved to the capture's end is said so
    };
    const int64_t last = kPairs * 299008 - kGate;
    const int fits = static_cast<int>(last - delay - 2 * 299008);  // a mark in the last pair
    const Case cases[] = {
        {"a later mark replaces an early one", {{0, 100000}, {1, 100992}}, 400000 + delay, TQ_NO_ERROR},
        {"the first mark beyond 317,989 stays", {{1, 50992}, {2, 100992}}, 350000 + delay, TQ_NO_ERROR},
        {"the last of the early marks", {{0, 100000}, {1, 10000}}, 309008 + delay, TQ_NO_ERROR},
        {"no mark: the delay from the start", {}, delay, TQ_NO_ERROR},
        {"near the end: the capture's last samples", {{2, 297000}}, last, TQ_WARN_ADJUSTED_PARAMETER},
        {"a gate ending with the capture stays", {{2, fits}}, last, TQ_NO_ERROR},
        {"one sample later it is moved", {{2, fits + 1}}, last, TQ_WARN_ADJUSTED_PARAMETER},
    };
    GateEngine e(delay);
    const std::vector<int16_t> silence(PAIR_SAMPLES, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(e.Capture(c.marks, silence, nullptr, kFft / 4, {}, c.status), c.gate);
    }
    // A negative delay never starts the gate before the capture.
    GateEngine early(-2000);
    EXPECT_EQ(early.Capture({{0, 1000}}, silence), 0);
}

TEST(TimeGateEngine, FetchedBinsAreCentredAndCorrectedOneByOne) {
    // A full-scale tone on FFT bin N/8 + 40, that is kept bin 40.
    std::vector<int16_t> pair(PAIR_SAMPLES);
    const double bin = kFft / 8 + 40;
    for (int i = 0; i < PAIR_SAMPLES; ++i)
        pair[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(16000 * std::cos(2 * M_PI * bin * i / kFft)));
    std::vector<double> corr(kFft / 4);
    for (size_t j = 0; j < corr.size(); ++j) corr[j] = 0.01 * static_cast<double>(j);
    GateEngine e(0);
    for (int n : {kFft / 4, kFft / 4 - 3}) {
        SCOPED_TRACE(n);
        std::vector<double> t;
        e.Capture({}, pair, &t, n, corr);
        const int off = (kFft / 4 - n) / 2;  // 0, then 1
        const auto peak = std::max_element(t.begin(), t.end()) - t.begin();
        EXPECT_EQ(peak, 40 - off);
        // The tone's own bin carries the correction of bin 40 in both cases: 0.4 dB on top of
        // the level of a 16000/32768 amplitude, 20 log10(0.488 / 2).
        EXPECT_NEAR(t[static_cast<size_t>(peak)], 20 * std::log10(16000.0 / 32768 / 2) + 0.4, 0.05);
    }
}

TEST(TimeGateEngine, CapturesBackToBackAreAllAnalysed) {
    // The next capture may arrive the moment a fetch returns: the previous one must be free by
    // then, every time.
    GateEngine e(0);
    const std::vector<int16_t> silence(PAIR_SAMPLES, 4);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(e.Capture({}, silence), 0) << i;
}

}  // namespace
