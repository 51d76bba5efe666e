// Raw data on a misbehaving analyser: during a 20 MHz or I/Q stream, a single raw sweep and a
// raw-sweep loop, an analyser that vanishes, falls silent, lets a transfer time out, skips a
// sequence number or overflows gives every fetch a status in bounded time, and abort and close
// return in bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "raw_util.h"

namespace {

using namespace rawtest;
using Clock = std::chrono::steady_clock;
using sweeptest::kStatusWithin;

enum class Mode { Stream20, StreamIq, Sweep, Loop };

struct FaultCase {
    const char* name;
    tqsim::Fault fault;
};
const FaultCase kFaults[] = {
    {"unplug", tqsim::Fault::Unplug},   {"silent", tqsim::Fault::Silent},
    {"timeout", tqsim::Fault::Timeout}, {"seqgap", tqsim::Fault::SeqGap},
    {"overflow", tqsim::Fault::Overflow},
};

// What a caller must eventually see from its fetches after the fault, and may see before it.
bool fault_seen(tqsim::Fault f, Mode m, const std::vector<int>& st) {
    auto has = [&](int s) { return std::find(st.begin(), st.end(), s) != st.end(); };
    switch (f) {
        case tqsim::Fault::Unplug:
            return has(TQ_ERR_DEVICE_NOT_OPEN);
        case tqsim::Fault::Silent:
            return has(TQ_ERR_DEVICE_NOT_STREAMING);
        case tqsim::Fault::Timeout:
            // A hole, then the data resume.
            return has(TQ_ERR_DEVICE_NOT_STREAMING) && st.back() == 0;
        case tqsim::Fault::SeqGap:
            return has(TQ_ERR_PACKET_FRAMING) && st.back() == 0;
        case tqsim::Fault::Overflow:
            // Raw sweeps report no overflow; the stream reports it once.
            return m == Mode::Sweep ? st.back() == 0 : has(TQ_WARN_ADC_OVERFLOW);
        default:
            return false;
    }
}

class RawFaults : public ::testing::TestWithParam<std::tuple<Mode, FaultCase>> {};

TEST_P(RawFaults, EveryFetchAbortAndCloseReturnsWithAStatus) {
    const Mode mode = std::get<0>(GetParam());
    const FaultCase fc = std::get<1>(GetParam());
    // At the analyser's pace a transfer that times out costs the FIFO's contents as well (the
    // two endpoints then lose different amounts and stay out of step): the faults are shown as
    // they are, with data as fast as the host takes them.
    Analyser a("analyser=lumor;pace=fast;tone=1.0011e9,-30");
    ASSERT_EQ(a.status, 0);
    const int h = a.handle;
    ASSERT_EQ(tqConfigureGain(h, 1), 0);
    ASSERT_EQ(tqConfigureCenterSpan(h, 1000.1e6, 20e6), 0);
    std::vector<float> raw(kPair);
    std::vector<short> sweep(4 * kPair);
    int position = 0, count = 0;
    switch (mode) {
        case Mode::Stream20:
        case Mode::StreamIq:
            ASSERT_EQ(tqInitiate(h, TQ_MODE_RAW_STREAM, mode == Mode::StreamIq ? TQ_RAW_STREAM_7MHZ : 0), 0);
            break;
        case Mode::Sweep:
        case Mode::Loop:
            // Four pairs a sweep, so that the fault lands inside one.
            ASSERT_EQ(tqConfigureRawSweep(h, 1000, 16, 4, 0), 0);
            ASSERT_EQ(tqInitiate(h, mode == Mode::Loop ? TQ_MODE_RAW_SWEEP_LOOP : TQ_MODE_RAW_SWEEP, 0), 0);
            break;
    }
    auto one_fetch = [&]() -> int {
        return mode == Mode::Sweep ? tqFetchRawSweep(h, sweep.data()) : tqFetchRaw(h, raw.data(), nullptr);
    };
    if (mode == Mode::Loop) {
        ASSERT_EQ(tqStartRawSweepLoop(h, sweep.data(), static_cast<int>(sweep.size()), &position, &count), 0);
    } else {
        // Data flow (a stream slow to start may first say that nothing came yet).
        int first = one_fetch();
        for (int k = 0; k < 5 && first < 0 && first != TQ_ERR_DEVICE_NOT_OPEN; ++k) first = one_fetch();
        ASSERT_GE(first, 0);
    }
    tqsim::inject_fault(0, fc.fault, tqsim::pairs_sent(0) + 3);

    if (mode == Mode::Loop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    } else {
        std::vector<int> st;
        for (int k = 0; k < 40; ++k) {
            const auto t0 = Clock::now();
            st.push_back(one_fetch());
            EXPECT_LT(Clock::now() - t0, kStatusWithin) << "fetch " << k;
            // Seen, and for faults the analyser recovers from, a few clean fetches after it.
            if (fault_seen(fc.fault, mode, st) && (k > 4 || st.back() < 0)) break;
        }
        EXPECT_TRUE(fault_seen(fc.fault, mode, st)) << ::testing::PrintToString(st);
        // Statuses the fault explains (or a caller that fell behind), nothing else.
        for (int s : st)
            EXPECT_TRUE(s == 0 || s == TQ_ERR_DEVICE_NOT_OPEN || s == TQ_ERR_DEVICE_NOT_STREAMING ||
                        s == TQ_ERR_PACKET_FRAMING || s == TQ_WARN_ADC_OVERFLOW)
                << s;
    }
    auto t0 = Clock::now();
    EXPECT_GE(tqAbort(h), TQ_ERR_DEVICE_NOT_CONFIGURED);
    EXPECT_LT(Clock::now() - t0, kStatusWithin);
    t0 = Clock::now();
    EXPECT_EQ(tqCloseDevice(h), 0);
    a.handle = -1;
    EXPECT_LT(Clock::now() - t0, kStatusWithin);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Mode, FaultCase>>& info) {
    static const char* const modes[] = {"Stream20", "StreamIq", "Sweep", "Loop"};
    return std::string(modes[static_cast<int>(std::get<0>(info.param))]) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Raw, RawFaults,
                         ::testing::Combine(::testing::Values(Mode::Stream20, Mode::StreamIq, Mode::Sweep, Mode::Loop),
                                            ::testing::ValuesIn(kFaults)),
                         case_name);

}  // namespace
