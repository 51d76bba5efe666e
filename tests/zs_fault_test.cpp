// Zero span and time gate on a misbehaving analyser: whatever happens during a capture (the
// analyser vanishes or falls silent, a transfer times out, packets skip a sequence number, the
// converter overflows), every fetch returns within the bound with a status saying so, and abort
// and close return promptly; a tqAbort from another thread ends a blocked fetch at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "zs_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using sweeptest::kStatusWithin;
using zstest::Analyser;

struct FaultCase {
    const char* fault;
    tqsim::Fault kind;
    // What the fetches must show: a lasting failure, one failed fetch among good ones, or one
    // warning among good ones.
    enum { Lasting, Once } shape;
    int status;
};

const FaultCase kFaults[] = {
    {"unplug", tqsim::Fault::Unplug, FaultCase::Lasting, TQ_ERR_DEVICE_NOT_OPEN},
    {"silent", tqsim::Fault::Silent, FaultCase::Lasting, TQ_ERR_DEVICE_NOT_STREAMING},
    {"timeout", tqsim::Fault::Timeout, FaultCase::Once, TQ_ERR_DEVICE_NOT_STREAMING},
    {"seqgap", tqsim::Fault::SeqGap, FaultCase::Once, TQ_ERR_PACKET_FRAMING},
    {"overflow", tqsim::Fault::Overflow, FaultCase::Once, TQ_WARN_ADC_OVERFLOW},
};

void PrintTo(const FaultCase& f, std::ostream* os) { *os << f.fault; }

class Faults : public ::testing::TestWithParam<std::tuple<int, FaultCase>> {};
class AbortWhileBlocked : public ::testing::TestWithParam<int> {};

TEST_P(Faults, EveryFetchEndsWithAStatus) {
    const int mode = std::get<0>(GetParam());
    const FaultCase& f = std::get<1>(GetParam());
    Analyser a("analyser=lumor;pulse=900e6,-30,1e-3,100e-6");
    ASSERT_EQ(a.status, 0);
    if (mode == TQ_MODE_ZERO_SPAN) {
        zstest::ZeroSpan c;
        c.trigger = TQ_TRIGGER_VIDEO;
        ASSERT_EQ(a.Configure(c), 0);
    } else {
        zstest::TimeGate g;
        ASSERT_EQ(a.Configure(g), 0);
    }
    // A capture here is 4 pairs: the fault hits the second pair of the fifth capture from now.
    tqsim::inject_fault(0, f.kind, tqsim::pairs_sent(0) + 17);
    std::vector<int> st;
    for (int i = 0; i < 12; ++i) {
        const auto t0 = Clock::now();
        st.push_back(a.Fetch().status);
        EXPECT_LT(Clock::now() - t0, kStatusWithin) << "fetch " << i;
        if (f.shape == FaultCase::Lasting && st.back() < 0 && st.size() > 1 && st[st.size() - 2] < 0) break;
    }
    const auto first = std::find_if(st.begin(), st.end(), [](int s) { return s != 0; });
    ASSERT_NE(first, st.end());
    if (f.shape == FaultCase::Lasting) {
        // The analyser is gone for good: the failing fetch and every one after it say so.
        EXPECT_TRUE(std::all_of(first, st.end(), [](int s) { return s < 0; }));
        EXPECT_TRUE(std::count(first, st.end(), f.status) > 0) << *first;
    } else {
        EXPECT_EQ(*first, f.status);
        EXPECT_EQ(std::count(st.begin(), st.end(), f.status), 1);
        EXPECT_TRUE(std::all_of(first + 1, st.end(), [](int s) { return s == 0; }));
    }
    auto t0 = Clock::now();
    tqAbort(a.handle);
    EXPECT_LT(Clock::now() - t0, kStatusWithin);
    t0 = Clock::now();
    EXPECT_EQ(tqCloseDevice(a.handle), 0);
    a.handle = -1;
    EXPECT_LT(Clock::now() - t0, kStatusWithin);
}

INSTANTIATE_TEST_SUITE_P(BothModes, Faults,
                         ::testing::Combine(::testing::Values(TQ_MODE_ZERO_SPAN, TQ_MODE_TIME_GATE),
                                            ::testing::ValuesIn(kFaults)),
                         [](const ::testing::TestParamInfo<Faults::ParamType>& p) {
                             return std::string(std::get<0>(p.param) == TQ_MODE_ZERO_SPAN ? "ZeroSpan_"
                                                                                          : "TimeGate_") +
                                    std::get<1>(p.param).fault;
                         });

// A fetch waiting on an analyser that fell silent would give up only after the silence limit
// (TQ_ERR_DEVICE_NOT_STREAMING); a tqAbort from another thread ends it at once as aborted
// (TQ_ERR_DEVICE_NOT_CONFIGURED), and the device takes a new plan afterwards.
TEST_P(AbortWhileBlocked, EndsTheFetchPromptly) {
    const int mode = GetParam();
    Analyser a("analyser=lumor;pulse=900e6,-30,1e-3,100e-6");
    ASSERT_EQ(a.status, 0);
    const auto configure = [&] {
        if (mode == TQ_MODE_ZERO_SPAN) {
            zstest::ZeroSpan c;
            c.trigger = TQ_TRIGGER_VIDEO;
            return a.Configure(c);
        }
        return a.Configure(zstest::TimeGate{});
    };
    ASSERT_EQ(configure(), 0);
    ASSERT_EQ(a.Fetch().status, 0);
    tqsim::inject_fault(0, tqsim::Fault::Silent, tqsim::pairs_sent(0) + 1);
    EXPECT_EQ(sweeptest::abort_blocked_fetch(a.handle, [&] { return a.Fetch().status; }),
              TQ_ERR_DEVICE_NOT_CONFIGURED);
    // Idle now: nothing to fetch until the next initiate.
    double mn[4], mx[4];
    EXPECT_EQ(tqFetchTrace(a.handle, 4, mn, mx), TQ_ERR_DEVICE_NOT_CONFIGURED);
    EXPECT_EQ(configure(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, AbortWhileBlocked,
                         ::testing::Values(TQ_MODE_ZERO_SPAN, TQ_MODE_TIME_GATE),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(p.param == TQ_MODE_ZERO_SPAN ? "ZeroSpan" : "TimeGate");
                         });

// A capture too large for memory (a tiny VBW makes the filters' lead-in seconds long, beyond the
// 16-bit packet count of a step record or the 1 GiB limit) is refused before anything is
// allocated, and the analyser stays usable.
TEST(ZeroSpanPlan, RefusesCapturesAndFiltersBeyondTheAllocationLimit) {
    Analyser a("analyser=lumor");
    ASSERT_EQ(a.status, 0);
    struct Case {
        double rbw, vbw, sweepTime;
    };
    for (const Case& k : {Case{1000, 1, 1e-3}, Case{10, 10, 1e-3}, Case{3e6, 1, 0.1}}) {
        SCOPED_TRACE(k.vbw);
        zstest::ZeroSpan c;
        c.rbw = k.rbw;
        c.vbw = k.vbw;
        c.sweepTime = k.sweepTime;
        EXPECT_EQ(a.Configure(c), TQ_ERR_ALLOCATION_LIMIT);
        int len;
        double bin, start;
        EXPECT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), TQ_ERR_DEVICE_NOT_CONFIGURED);
    }
    zstest::ZeroSpan ok;
    ASSERT_EQ(a.Configure(ok), 0);
    EXPECT_EQ(a.Fetch().status, 0);
}

}  // namespace
