// The exported functions' behaviour on the simulated analyser: a preset keeps the acquisition,
// IF offsets the analyser cannot have are ignored, flash access reports a failed transfer, and
// a tqAbort from a second thread ends a fetch that blocks there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sweep_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::narrow_sweep;
using sweeptest::SweepConfig;
using sweeptest::Trace;
using Clock = std::chrono::steady_clock;

TEST(ApiOnAnalyser, PresetKeepsTheSweep) {
    Analyser a("analyser=lumor;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    SweepConfig cfg;
    ASSERT_EQ(a.Configure(cfg), 0);
    ASSERT_EQ(a.Fetch().status, 0);
    EXPECT_EQ(tqPreset(a.handle), 0);
    // The mode, its engine and its settings are still there; the analyser got the preset.
    Trace t = a.Fetch();
    bool sawPreset = false;
    for (const auto& c : tqsim::command_log(0)) sawPreset |= c[0] == 0x14;
    EXPECT_TRUE(sawPreset);
    ASSERT_EQ(t.status, 0);
    EXPECT_NEAR(t.freq(t.peak_index(899e6, 901e6)), 900e6, t.bin);
    EXPECT_NEAR(t.mx[t.peak_index(899e6, 901e6)], -30.0, 0.5);
}

TEST(ApiOnAnalyser, IfOffsetsTheIfCannotHaveAreIgnored) {
    Analyser a("analyser=lumor;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    // A shift of 1e300 would overflow the tuning words' int conversion, one of 3 GHz tune the
    // tone out of the band: neither may reach a plan.
    for (double shift : {1e300, 3e9, -3e9}) {
        SCOPED_TRACE(shift);
        tqSetIFOffset(a.handle, 0.0, shift);
        Trace t = a.Sweep(SweepConfig{});
        ASSERT_EQ(t.status, 0);
        const int p = t.peak_index(899e6, 901e6);
        EXPECT_NEAR(t.freq(p), 900e6, t.bin);
        EXPECT_NEAR(t.mx[p], -30.0, 0.5);
        for (int i = 0; i < t.length; ++i) ASSERT_TRUE(std::isfinite(t.mn[i]) && std::isfinite(t.mx[i])) << i;
    }
}

TEST(ApiOnAnalyser, FlashAccessReportsAFailedTransfer) {
    Analyser a("analyser=lumor");
    ASSERT_EQ(a.status, 0);
    std::vector<unsigned char> block(65536), page(256, 0x5A);
    ASSERT_EQ(tqReadFlash(a.handle, 8, block.data()), 0);
    tqsim::unplug(0);
    EXPECT_EQ(tqWriteFlash(a.handle, 3, page.data()), TQ_ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(tqReadFlash(a.handle, 8, block.data()), TQ_ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(tqClearFlash(a.handle), TQ_ERR_DEVICE_NOT_OPEN);
    // Blocks and pages out of range are still ignored with 0.
    EXPECT_EQ(tqReadFlash(a.handle, 16, block.data()), 0);
    EXPECT_EQ(tqWriteFlash(a.handle, 4096, page.data()), 0);
}

TEST(ApiOnAnalyser, AbortFromAnotherThreadEndsTheBlockedFetch) {
    // Narrow: a 10 kHz span at RBW 0.7 Hz, 2,048 transfer pairs (7.7 s at the analyser's pace;
    // here the simulator and the mixing take a second or more).
    {
        Analyser a("analyser=lumor;tone=900e6,-30");
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(a.Configure(narrow_sweep(900e6, 10e3, 0.7)), 0);
        EXPECT_EQ(sweeptest::abort_blocked_fetch(a.handle, [&] { return a.Fetch().status; }),
                  TQ_ERR_DEVICE_NOT_CONFIGURED);
        // The device is idle; a new sweep works, with nothing of the aborted one in it.
        double mn[4], mx[4];
        EXPECT_EQ(tqFetchTrace(a.handle, 4, mn, mx), TQ_ERR_DEVICE_NOT_CONFIGURED);
        Trace t = a.Sweep(SweepConfig{});
        ASSERT_EQ(t.status, 0);
        EXPECT_NEAR(t.mx[t.peak_index(899e6, 901e6)], -30.0, 0.5);
    }
    // Full rate: 9 kHz to 6.5 GHz at RBW 10 kHz, 2.7 million points (a second or more).
    {
        Analyser a("analyser=lumor;tone=900e6,-30");
        ASSERT_EQ(a.status, 0);
        SweepConfig cfg;
        cfg.start = 9e3;
        cfg.stop = 6.5e9;
        cfg.rbw = cfg.vbw = 10e3;
        ASSERT_EQ(a.Configure(cfg), 0);
        EXPECT_EQ(sweeptest::abort_blocked_fetch(a.handle, [&] { return a.Fetch().status; }),
                  TQ_ERR_DEVICE_NOT_CONFIGURED);
        EXPECT_EQ(tqAbort(a.handle), TQ_ERR_DEVICE_NOT_CONFIGURED);  // idle now
        Trace t = a.Sweep(SweepConfig{});
        ASSERT_EQ(t.status, 0);
        EXPECT_NEAR(t.mx[t.peak_index(899e6, 901e6)], -30.0, 0.5);
    }
}

}  // namespace
