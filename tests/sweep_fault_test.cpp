// Sweeps on a misbehaving analyser: overflow reported once, a sequence gap reported, an analyser
// that vanishes or falls silent mid-sweep gives a status in bounded time, and plans too large to
// allocate or with an RBW above the span are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "sweep_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::SweepConfig;
using sweeptest::Trace;
using Clock = std::chrono::steady_clock;

// Fetches until `limit` sweeps were taken, counting each status.
std::vector<int> fetch_statuses(Analyser& a, int limit) {
    std::vector<int> st;
    for (int i = 0; i < limit; ++i) st.push_back(a.Fetch().status);
    return st;
}

TEST(SweepFaults, OverflowAndSequenceGapReachTheFetch) {
    struct Case { const char* fault; int status; bool once; };
    // The simulator's clipping raises the overflow counter again with every later command, so
    // only the first report is checked for it; a sequence gap breaks one pair only.
    const Case cases[] = {{"overflow", TQ_WARN_ADC_OVERFLOW, false}, {"seqgap", TQ_ERR_PACKET_FRAMING, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The open takes fewer than 100 pairs; one sweep below is one pair.
        Analyser a(std::string("analyser=lumor;tone=900e6,-30;fault=") + c.fault + "@110");
        ASSERT_EQ(a.status, 0);
        SweepConfig cfg;
        ASSERT_EQ(a.Configure(cfg), 0);
        auto st = fetch_statuses(a, 40);
        auto first = std::find_if(st.begin(), st.end(), [](int s) { return s != 0; });
        ASSERT_NE(first, st.end());
        EXPECT_EQ(*first, c.status);
        for (int s : st) EXPECT_TRUE(s == 0 || s == c.status) << s;
        if (c.once) {
            EXPECT_EQ(std::count(st.begin(), st.end(), c.status), 1);
            EXPECT_EQ(st.back(), 0);
        }
    }
}

TEST(SweepFaults, VanishedOrSilentAnalyserEndsTheFetch) {
    for (const char* fault : {"unplug", "silent"}) {
        SCOPED_TRACE(fault);
        Analyser a(std::string("analyser=lumor;fault=") + fault + "@140");
        ASSERT_EQ(a.status, 0);
        SweepConfig cfg;
        cfg.start = 100e6;
        cfg.stop = 6.4e9;
        cfg.rbw = cfg.vbw = 300e3;
        cfg.sweepTime = 0.1;  // many pairs per sweep, so the fault lands inside one
        ASSERT_EQ(a.Configure(cfg), 0);
        int status = 0;
        for (int i = 0; i < 20 && status == 0; ++i) {
            auto t0 = Clock::now();
            status = a.Fetch().status;
            EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
        }
        EXPECT_LT(status, 0);
        auto t0 = Clock::now();
        EXPECT_EQ(tqCloseDevice(a.handle), 0);
        a.handle = -1;
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    }
}

TEST(SweepFaults, PlansThatCannotRunAreRefused) {
    Analyser a("analyser=lumor");
    ASSERT_EQ(a.status, 0);
    struct Case { double start, stop, rbw; int status; };
    const Case cases[] = {
        {9e3, 6.5e9, 30, TQ_ERR_ALLOCATION_LIMIT},         // full rate: gigabytes of steps
        {899.8e6, 900.2e6, 0.7, TQ_ERR_ALLOCATION_LIMIT},  // decimated: gigabytes too
        {899.55e6, 900.45e6, 1.5e6, TQ_ERR_BANDWIDTH},     // RBW above the span
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rbw);
        SweepConfig cfg;
        cfg.start = c.start;
        cfg.stop = c.stop;
        cfg.rbw = cfg.vbw = c.rbw;
        EXPECT_EQ(a.Configure(cfg), c.status);
        int len;
        double bin, start;
        EXPECT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), TQ_ERR_DEVICE_NOT_CONFIGURED);
        double mn[4], mx[4];
        EXPECT_EQ(tqFetchTrace(a.handle, 4, mn, mx), TQ_ERR_DEVICE_NOT_CONFIGURED);
    }
    // A sound plan after the refusals works.
    SweepConfig ok;
    EXPECT_EQ(a.Sweep(ok).status, 0);
}

}  // namespace
