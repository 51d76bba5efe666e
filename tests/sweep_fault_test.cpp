// Sweeps on a misbehaving analyser: overflow reported once, a sequence gap reported, an analyser
// that vanishes or falls silent mid-sweep gives a status in bounded time, and plans too large to
// allocate or with an RBW above the span are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api_testing.h"
#include "device.h"
#include "engine_narrow.h"
#include "paced_util.h"
#include "sweep_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::narrow_sweep;
using sweeptest::SweepConfig;
using sweeptest::Trace;
using Clock = std::chrono::steady_clock;

// Fetches `limit` sweeps, keeping each status.
std::vector<int> fetch_statuses(Analyser& a, int limit) {
    std::vector<int> st;
    for (int i = 0; i < limit; ++i) st.push_back(a.Fetch().status);
    return st;
}

using sweeptest::kStatusWithin;

TEST(SweepFaults, OverflowAndGapReachTheFetchAndUnsoundPlansAreRefused) {
    // The open takes fewer than 90 pairs; one sweep below is one pair.
    Analyser a("analyser=lumor;tone=900e6,-30;fault=overflow@100;fault=seqgap@120");
    ASSERT_EQ(a.status, 0);
    SweepConfig cfg;
    ASSERT_EQ(a.Configure(cfg), 0);
    auto st = fetch_statuses(a, 70);  // reaches past both fault pairs
    // One clip of the ADC is reported by exactly one fetch, before the sequence gap; the gap
    // breaks one pair, so exactly one fetch reports it.
    auto first = std::find_if(st.begin(), st.end(), [](int s) { return s != 0; });
    ASSERT_NE(first, st.end());
    EXPECT_EQ(*first, TQ_WARN_ADC_OVERFLOW);
    for (int s : st) EXPECT_TRUE(s == 0 || s == TQ_WARN_ADC_OVERFLOW || s == TQ_ERR_PACKET_FRAMING) << s;
    EXPECT_EQ(std::count(st.begin(), st.end(), TQ_WARN_ADC_OVERFLOW), 1);
    EXPECT_EQ(std::count(st.begin(), st.end(), TQ_ERR_PACKET_FRAMING), 1);

    struct Case {
        double start, stop, rbw;
        int status;
    };
    const Case cases[] = {
        {9e3, 6.5e9, 30, TQ_ERR_ALLOCATION_LIMIT},         // full rate: gigabytes of steps
        {899.8e6, 900.2e6, 0.7, TQ_ERR_ALLOCATION_LIMIT},  // decimated: gigabytes too
        {899.55e6, 900.45e6, 1.5e6, TQ_ERR_BANDWIDTH},     // RBW above the span
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rbw);
        SweepConfig bad;
        bad.start = c.start;
        bad.stop = c.stop;
        bad.rbw = bad.vbw = c.rbw;
        EXPECT_EQ(a.Configure(bad), c.status);
        int len;
        double bin, start;
        EXPECT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), TQ_ERR_DEVICE_NOT_CONFIGURED);
        double mn[4], mx[4];
        EXPECT_EQ(tqFetchTrace(a.handle, 4, mn, mx), TQ_ERR_DEVICE_NOT_CONFIGURED);
    }
    // A sound plan after the refusals works.
    EXPECT_GE(a.Sweep(cfg).status, 0);
}

TEST(SweepFaults, VanishedOrSilentAnalyserEndsTheFetch) {
    for (const char* fault : {"unplug", "silent"}) {
        SCOPED_TRACE(fault);
        const pacedtest::PaceMark mark;
        Analyser a(std::string("analyser=lumor;fault=") + fault + "@85");
        ASSERT_EQ(a.status, 0);
        SweepConfig cfg;
        cfg.start = 100e6;
        cfg.stop = 1.1e9;
        cfg.rbw = cfg.vbw = 1e6;
        cfg.sweepTime = 0.1;  // about 25 pairs a sweep, so the fault lands inside one
        ASSERT_EQ(a.Configure(cfg), 0);
        int status = 0;
        double slowest = 0;
        for (int i = 0; i < 10 && status == 0; ++i) {
            auto t0 = Clock::now();
            status = a.Fetch().status;
            slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        EXPECT_LT(status, 0);
        auto t0 = Clock::now();
        EXPECT_EQ(tqCloseDevice(a.handle), 0);
        a.handle = -1;
        const double closedAfter = std::chrono::duration<double>(Clock::now() - t0).count();
        // The status within its limit and the close within 3 s where the host stayed idle; on a
        // busy host (ThreadSanitizer beside a busy loop per core: a close of 3.3 s), only no hang.
        EXPECT_LT(slowest, pacedtest::time_bound(mark, std::chrono::duration<double>(kStatusWithin).count(),
                                                 std::string(fault) + ", status"));
        EXPECT_LT(closedAfter, pacedtest::time_bound(mark, 3.0, std::string(fault) + ", close"));
    }
}

// Silence is reported within the silence limit of the last pair that brought data, however long
// the acquisition would take: a timed-out transfer is no sign of life (here each takes 50 ms;
// bench/silence_bench measures the same at the analyser's own pace, 250 ms each).
TEST(SweepFaults, SilenceIsReportedWithinTwoSeconds) {
    struct Case {
        const char* what;
        double start, stop, rbw;
    };
    const Case cases[] = {
        {"full rate, 25 pairs", 100e6, 1.1e9, 1e6},
        {"narrow, 2,048 pairs", 900e6 - 5e3, 900e6 + 5e3, 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analyser a("analyser=lumor;tone=900e6,-30");
        ASSERT_EQ(a.status, 0);
        SweepConfig cfg;
        cfg.start = c.start;
        cfg.stop = c.stop;
        cfg.rbw = cfg.vbw = c.rbw;
        cfg.sweepTime = 0.1;
        ASSERT_EQ(a.Configure(cfg), 0);
        tqsim::inject_fault(0, tqsim::Fault::Silent, tqsim::pairs_sent(0) + 3);
        // Each fetch hears nothing: neither the first nor the one that tries again may wait for the
        // rest of the acquisition's transfers to time out one by one.
        for (int k = 0; k < 2; ++k) {
            const auto t0 = Clock::now();
            EXPECT_EQ(a.Fetch().status, TQ_ERR_DEVICE_NOT_STREAMING);
            EXPECT_LT(Clock::now() - t0, kStatusWithin);
        }
        const auto t0 = Clock::now();
        EXPECT_EQ(tqCloseDevice(a.handle), 0);
        a.handle = -1;
        EXPECT_LT(Clock::now() - t0, kStatusWithin);
    }
}

// A close after fetches that failed abandons the acquisition: it does not wait for the engine to
// finish work nobody will use. The host here is so busy that building the narrow engine's
// spectrum stage (a window and frames of 2^21 points) takes as long as the test lets it: a close
// that waited for such a build (once made again at every retry of a fetch) took 22 s under the
// thread sanitizer on a loaded machine.
TEST(SweepFaults, CloseAfterFailedFetchesWaitsForNoEngineWork) {
    Analyser a("analyser=lumor;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    SweepConfig cfg = narrow_sweep(900e6, 10e3, 0.7);  // 2,048 pairs a sweep
    cfg.sweepTime = 0.1;
    ASSERT_EQ(a.Configure(cfg), 0);
    struct Release {
        ~Release() { NarrowSweep::HoldStageBuilds(false); }
    } release;
    NarrowSweep::HoldStageBuilds(true);
    tqsim::inject_fault(0, tqsim::Fault::Silent, tqsim::pairs_sent(0) + 3);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(a.Fetch().status, TQ_ERR_DEVICE_NOT_STREAMING);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(tqCloseDevice(a.handle), 0);
        closed.store(true);
    });
    const auto t0 = Clock::now();
    while (!closed.load() && Clock::now() - t0 < kStatusWithin)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed.load()) << "the close waited for the engine";
    NarrowSweep::HoldStageBuilds(false);
    closer.join();
    a.handle = -1;
}

}  // namespace

namespace {

// A stall in the middle of a long sweep (768 pairs, narrow): the fetch reports it within
// max(2 s, twice the 2.9 s the analyser needs for the sweep), fetches during the stall report it
// too, and once the analyser goes on the next fetch measures again with its engine started
// afresh. A fetch after the stall may fail only where the host itself fell behind: its narrow
// engine's worker a whole ring behind the transport for a second (a sanitized build on a loaded
// machine), which the engine counts as an overrun and the fetch reports.
TEST(SweepFaults, StallInALongSweepCostsOneFetch) {
    Analyser a("analyser=lumor;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.Configure(narrow_sweep(900e6, 10e3, 2.0)), 0);
    tqsim::inject_fault(0, tqsim::Fault::Stall, tqsim::pairs_sent(0) + 20, 2.0);
    const auto t0 = Clock::now();
    EXPECT_EQ(a.Fetch().status, TQ_ERR_DEVICE_NOT_STREAMING);
    // The stall began before the fetch could see it: it is over 2 s after this at the latest.
    const auto stallOver = Clock::now() + std::chrono::seconds(2);
    const auto acquisition = std::chrono::milliseconds(768 * 16 * 2336 / 10000 + 1);
    EXPECT_LT(Clock::now() - t0, std::max<Clock::duration>(kStatusWithin, 2 * acquisition));
    auto overruns = [&] {
        const Device* d = tq_api_testing::device_of(a.handle);
        return d && d->narrowSweep ? d->narrowSweep->Overruns() : 0;
    };
    Trace t;
    for (;;) {
        const bool afterStall = Clock::now() > stallOver;
        const uint64_t overrunsBefore = overruns();
        t = a.Fetch();
        ASSERT_TRUE(t.status == 0 || t.status == TQ_ERR_DEVICE_NOT_STREAMING) << t.status;
        if (t.status == 0) break;
        if (afterStall) {
            // Once the analyser went on, only a host that fell behind fails a fetch.
            ASSERT_GT(overruns(), overrunsBefore) << "a fetch after the stall failed without cause";
            // Such a host may fall behind on every try; what it reports is all there is to check.
            if (Clock::now() - t0 > std::chrono::seconds(2) + kStatusWithin) return;
        }
    }
    ASSERT_EQ(t.status, 0);
    const int p = t.peak_index(899.99e6, 900.01e6);
    EXPECT_NEAR(t.freq(p), 900e6, 2 * t.bin);
    EXPECT_NEAR(t.mx[p], -30.0, 0.5);
}

// An analyser that stalls for a while (a USB hiccup): the fetch in progress reports it in bounded
// time, and once the analyser goes on the sweeps read the tone again.
TEST(SweepFaults, StalledAnalyserIsReportedAndRecoveredFrom) {
    Analyser a("analyser=lumor;tone=900e6,-30;fault=stall@85,2.5");
    ASSERT_EQ(a.status, 0);
    SweepConfig cfg;
    ASSERT_EQ(a.Configure(cfg), 0);
    int status = 0, fetches = 0;
    for (; fetches < 40 && status == 0; ++fetches) {
        auto t0 = Clock::now();
        status = a.Fetch().status;
        EXPECT_LT(Clock::now() - t0, kStatusWithin);
    }
    EXPECT_EQ(status, TQ_ERR_DEVICE_NOT_STREAMING) << "after " << fetches << " fetches";
    // The stall began before that report: once it is over, every sweep works again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    for (int i = 0; i < 5; ++i) {
        Trace t = a.Fetch();
        ASSERT_GE(t.status, 0) << i;
        EXPECT_NEAR(t.mx[t.peak_index(899e6, 901e6)], -30, 0.5) << i;
    }
}

}  // namespace
