// The third model on a misbehaving analyser: a sweep whose analyser vanishes, falls silent or
// lets a transfer time out ends every fetch with a status in bounded time, and closes cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace {

using sweeptest::Analyser;
using sweeptest::kStatusWithin;
using sweeptest::SweepConfig;
using Clock = std::chrono::steady_clock;

struct FaultCase {
    const char* name;
    tqsim::Fault fault;
    int expected;
    bool final;  // the analyser gives nothing after it: every later fetch fails too
};

class VeskSweepFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VeskSweepFaults, EveryFetchReturnsWithAStatus) {
    const FaultCase c = GetParam();
    Analyser a("analyser=vesk;tone=9e9,-30");
    ASSERT_EQ(a.status, 0);
    SweepConfig cfg;
    cfg.start = 8.5e9;
    cfg.stop = 9.5e9;
    cfg.rbw = cfg.vbw = 1e6;
    cfg.sweepTime = 0.1;  // about 25 pairs a sweep, so the fault lands inside one
    ASSERT_EQ(a.Configure(cfg), 0);
    ASSERT_EQ(a.Fetch().status, 0);
    tqsim::inject_fault(0, c.fault, tqsim::pairs_sent(0) + 30);
    bool seen = false;
    int after = 0;  // fetches after the one that reported the fault
    for (int i = 0; i < 6; ++i) {
        const auto t0 = Clock::now();
        const int status = a.Fetch().status;
        EXPECT_LT(Clock::now() - t0, kStatusWithin) << "fetch " << i;
        if (seen) {
            if (c.final)
                EXPECT_LT(status, 0) << "fetch " << i;
            else
                EXPECT_EQ(status, 0) << "fetch " << i;
            if (++after == 2) break;
        } else if (status != 0) {
            EXPECT_EQ(status, c.expected) << "fetch " << i;
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    auto t0 = Clock::now();
    EXPECT_EQ(tqCloseDevice(a.handle), 0);
    a.handle = -1;
    EXPECT_LT(Clock::now() - t0, kStatusWithin);
}

INSTANTIATE_TEST_SUITE_P(
    MidSweep, VeskSweepFaults,
    ::testing::Values(FaultCase{"unplug", tqsim::Fault::Unplug, TQ_ERR_DEVICE_NOT_OPEN, true},
                      FaultCase{"silent", tqsim::Fault::Silent, TQ_ERR_DEVICE_NOT_STREAMING, true},
                      FaultCase{"timeout", tqsim::Fault::Timeout, TQ_ERR_DEVICE_NOT_STREAMING, false}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
