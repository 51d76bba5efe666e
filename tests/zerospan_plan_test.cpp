// The first model's zero-span plan through the public interface: points and their spacing for
// the sweep time and RBW, the capture the analyser is asked for right after the open, and a
// sweep time far beyond the trigger time-out still giving a whole trace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "zs_util.h"

namespace {

using zstest::Analyser;
using zstest::Trace;
using zstest::ZeroSpan;

TEST(ZeroSpanPlan, PointsFollowTheSweepTimeAndRbw) {
    Analyser a("analyser=lumor");
    ASSERT_EQ(a.status, 0);
    struct Case {
        double rbw, sweepTime;
        int points;
        double spacing;  // seconds
    };
    const Case cases[] = {
        {10e3, 1e-3, 5000, 0.2e-6},     // 5 MS/s after the decimation by 16
        {10e3, 10e-3, 50000, 0.2e-6},   // longer: more points, same spacing
        {10e3, 5e-6, 50, 0.2e-6},       // raised to 10 us
        {10e3, 0.1, 250000, 0.4e-6},    // thinned by 2 to stay within 262,144 samples a point
        {250e3, 1e-3, 10000, 0.1e-6},   // 250 kHz and above: full rate, thinned by 8
        {1e6, 0.2e-3, 16001, 12.5e-9},  // every sample, both ends of the sweep time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rbw);
        SCOPED_TRACE(c.sweepTime);
        ZeroSpan z;
        z.rbw = z.vbw = c.rbw;
        z.sweepTime = c.sweepTime;
        ASSERT_EQ(a.Configure(z), 0);
        int len;
        double bin, start;
        ASSERT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), 0);
        EXPECT_EQ(len, c.points);
        EXPECT_NEAR(bin, c.spacing, c.spacing * 1e-9);
        EXPECT_NEAR(start, 900e6, 1.0);  // the centre
    }
}

TEST(ZeroSpanPlan, TheCaptureRightAfterTheOpenIsWhatTheAnalyserExpects) {
    // No sweep has run: nothing the plan needs may come from an earlier plan.
    Analyser a("analyser=lumor");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.Configure(ZeroSpan{}), 0);
    ASSERT_EQ(a.Fetch().status, 0);
    const auto log = tqsim::command_log(0);
    ASSERT_FALSE(log.empty());
    const std::vector<uint8_t>& cmd = log.back();
    ASSERT_GE(cmd.size(), 32u);
    auto u16 = [&](size_t at) { return static_cast<int>(cmd[at] | (cmd[at + 1] << 8)); };
    EXPECT_EQ(cmd[0], 0x00);  // acquire
    EXPECT_EQ(u16(4), 1);     // one sweep
    EXPECT_EQ(u16(6), 1);     // one record
    EXPECT_EQ(cmd[16] & 3, 3);      // a packet count between two powers of two
    EXPECT_EQ(u16(16 + 8), 200);    // the LO step of a 20 MHz grid, never 0
    EXPECT_EQ(u16(16 + 10), 48);    // 5 packets of sweep time and 32 of lead-in, rounded up
    EXPECT_EQ(u16(16 + 12), 1);     // one step
    EXPECT_TRUE(tqsim::suspicious(0).empty());
}

TEST(ZeroSpanPlan, SweepTimeBeyondTheTriggerTimeOutStillGivesTheWholeTrace) {
    // 20 ms of trace after a trigger sought for 1 ms: the capture holds both.
    Analyser a("analyser=lumor;pulse=900e6,-30,1e-3,300e-6");
    ASSERT_EQ(a.status, 0);
    ZeroSpan c;
    c.rbw = c.vbw = 10e3;
    c.sweepTime = 20e-3;
    c.trigger = TQ_TRIGGER_VIDEO;
    c.timeout = 1e-3;
    ASSERT_EQ(a.Configure(c), 0);
    Trace t = a.Fetch();
    ASSERT_EQ(t.status, 0);
    ASSERT_EQ(t.length, 100000);
    EXPECT_GT(t.mx[0], -50.0);
    for (double v : t.mx) ASSERT_TRUE(std::isfinite(v));
    // Every burst of the 20 ms, in the middle of its 300 us.
    for (int k = 0; k < 20; ++k) {
        const size_t i = static_cast<size_t>(std::lround((k * 1e-3 + 150e-6) / t.bin));
        EXPECT_NEAR(t.mx[i], -30.0, 1.0) << k;
    }
}

}  // namespace
