// Zero-span engine on synthetic captures: which external-trigger mark positions the trace (marks
// before 317,990 samples are ignored, the first one from there on stays), where the trace then
// starts, and a silent capture (zero power) giving finite levels through the video filter.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device.h"
#include "engine_zerospan.h"
#include "settings.h"

namespace {

constexpr int kPairs = 4;
constexpr int kTrace = 20000;  // points of one sample each (decimation 1)

struct Mark {
    int pair, position;
};

// A capture whose carrier, at the mixing frequency (20 MHz, a quarter of the sample rate),
// switches on at sample `on`; -1 keeps it off.
std::vector<int16_t> capture_from(int64_t on) {
    static const int16_t quarter[4] = {16384, 0, -16384, 0};
    std::vector<int16_t> s(static_cast<size_t>(kPairs) * PAIR_SAMPLES, 0);
    if (on >= 0)
        for (size_t i = static_cast<size_t>(on); i < s.size(); ++i) s[i] = quarter[i % 4];
    return s;
}

TEST(ZeroSpanEngine, ExternalMarksLatchFromTheFiltersLeadInOn) {
    SettingsLumoR settings;
    settings.rbw = settings.vbw = 1e6;  // decimation 1, no video filter, one lead-in block
    settings.triggerType = TQ_TRIGGER_EXTERNAL;
    SweepInfo info;
    info.packetsPerStep = kPairs * 16;
    info.traceLength = kTrace;
    ZSEngine engine(&settings, &info, 1, 1);
    engine.SetupDownsamplingLOs(20000);

    struct Case {
        const char* what;
        std::vector<Mark> marks;
        int64_t latched;  // 0: none
    };
    const Case cases[] = {
        {"at 317,990", {{1, 18982}}, 317990},
        {"one before is ignored, a later one latches", {{1, 18981}, {2, 1000}}, 599016},
        {"a second mark does not move it", {{1, 50000}, {2, 1000}}, 349008},
        {"early marks only", {{0, 5000}, {1, 10000}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The carrier starts 5,000 samples after the mark that should hold; the trace starts at
        // that mark, so the carrier's half-amplitude point lies at point 5,000.
        const std::vector<int16_t> s = capture_from(c.latched > 0 ? c.latched + 5000 : -1);
        for (int p = 0; p < kPairs; ++p) {
            for (const Mark& m : c.marks)
                if (m.pair == p) engine.SetTriggerPos(m.position);
            engine.Store(s.data() + static_cast<size_t>(p) * PAIR_SAMPLES, 0, 0);
        }
        std::vector<double> mn(kTrace), mx(kTrace);
        const int found = engine.GetSweep(mn.data(), mx.data(), kTrace, {});
        EXPECT_EQ(found, c.latched > 0 ? 1 : 0);
        if (c.latched == 0) continue;
        // Power of a 0.5 full-scale carrier mixed down: (0.5 / 2)^2, -12 dB; half its amplitude
        // is 6 dB lower.
        int rise = -1;
        for (int i = 0; i < kTrace && rise < 0; ++i)
            if (mx[static_cast<size_t>(i)] > -12.04 - 6.02) rise = i;
        EXPECT_NEAR(rise, 5000, 2);
        EXPECT_NEAR(mx[kTrace - 1], -12.04, 0.3);
    }
}

TEST(ZeroSpanEngine, SilenceGivesFiniteLevelsThroughTheVideoFilter) {
    for (int decimation : {16, 1}) {
        SCOPED_TRACE(decimation);
        SettingsLumoR settings;
        settings.rbw = decimation == 16 ? 100e3 : 1e6;
        settings.vbw = 10e3;
        SweepInfo info;
        info.packetsPerStep = kPairs * 16;
        info.traceLength = 5000;
        ZSEngine engine(&settings, &info, decimation, 1);
        ASSERT_GT(engine.VideoTaps(), 0);
        engine.SetupDownsamplingLOs(20000);
        const std::vector<int16_t> silence(PAIR_SAMPLES, 0);
        for (int p = 0; p < kPairs; ++p) engine.Store(silence.data(), 0, 0);
        std::vector<double> mn(5000), mx(5000);
        EXPECT_EQ(engine.GetSweep(mn.data(), mx.data(), 5000, {}), 0);
        for (double v : mx) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LT(v, -150.0);
        }
    }
}

TEST(ZeroSpanEngine, CapturesBackToBackAreAllProcessed) {
    // The next capture may arrive the moment a fetch returns: it must never find the previous
    // one still in use.
    SettingsLumoR settings;
    settings.rbw = settings.vbw = 100e3;
    SweepInfo info;
    info.packetsPerStep = 32;
    info.traceLength = 1000;
    ZSEngine engine(&settings, &info, 16, 1);
    const std::vector<int16_t> pair(PAIR_SAMPLES, 4);
    std::vector<double> mn(1000), mx(1000);
    for (int i = 0; i < 200; ++i) {
        engine.Store(pair.data(), 0, 0);
        engine.Store(pair.data(), 0, 0);
        ASSERT_EQ(engine.GetSweep(mn.data(), mx.data(), 1000, {}), 0) << i;
    }
}

}  // namespace
