// Raw data on a misbehaving analyser: during a 20 MHz or I/Q stream, a single raw sweep and a
// raw-sweep loop, an analyser that vanishes, falls silent, lets a transfer time out, skips a
// sequence number or overflows gives every fetch a status in bounded time, and abort and close
// return in bounded time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "paced_util.h"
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
    {"unplug", tqsim::Fault::Unplug},     {"silent", tqsim::Fault::Silent},
    {"timeout", tqsim::Fault::Timeout},   {"seqgap", tqsim::Fault::SeqGap},
    {"overflow", tqsim::Fault::Overflow},
};

// Whether the fetches so far show what a caller must see of the fault.
bool fault_seen(tqsim::Fault f, Mode m, const std::vector<int>& st) {
    auto has = [&](int s) { return std::find(st.begin(), st.end(), s) != st.end(); };
    switch (f) {
        case tqsim::Fault::Unplug:
            return has(TQ_ERR_DEVICE_NOT_OPEN);
        case tqsim::Fault::Silent:
        case tqsim::Fault::Timeout:  // a hole, then the data resume
            return has(TQ_ERR_DEVICE_NOT_STREAMING);
        case tqsim::Fault::SeqGap:
            return has(TQ_ERR_PACKET_FRAMING);
        case tqsim::Fault::Overflow:
            // Raw sweeps report no overflow; the stream reports it once.
            return m == Mode::Sweep || has(TQ_WARN_ADC_OVERFLOW);
        default:
            return false;
    }
}

// Faults the analyser recovers from: whole blocks must come again after them (a sweep's next one
// is whole after any fault it survives).
bool recovers_from(tqsim::Fault f, Mode m) {
    return f == tqsim::Fault::Timeout || f == tqsim::Fault::SeqGap ||
           (m == Mode::Sweep && f == tqsim::Fault::Overflow);
}

// An analyser with a tone at 1,000.11 MHz and one raw acquisition of each mode on it: the streams
// around 1,000.1 MHz, sweeps of `pairs` pairs from 1,000 MHz. Data as fast as the host takes them
// unless `pace` says otherwise.
struct RawRun {
    explicit RawRun(Mode m, const std::string& pace = "pace=realtime", int pairs = 4)
        : mode(m), a("analyser=lumor;" + pace + ";tone=1.0011e9,-30"), sweepPairs(pairs) {}
    int Start() {
        const int h = a.handle;
        int s;
        if ((s = a.status) != 0 || (s = tqConfigureGain(h, 1)) != 0 ||
            (s = tqConfigureCenterSpan(h, 1000.1e6, 20e6)) != 0)
            return s;
        if (mode == Mode::Stream20 || mode == Mode::StreamIq)
            return tqInitiate(h, TQ_MODE_RAW_STREAM, mode == Mode::StreamIq ? TQ_RAW_STREAM_7MHZ : 0);
        if ((s = tqConfigureRawSweep(h, 1000, 16, sweepPairs, 0)) != 0) return s;
        sweep.resize(static_cast<size_t>(sweepPairs) * kPair);
        return tqInitiate(h, mode == Mode::Loop ? TQ_MODE_RAW_SWEEP_LOOP : TQ_MODE_RAW_SWEEP, 0);
    }
    int Fetch() {
        return mode == Mode::Sweep ? tqFetchRawSweep(a.handle, sweep.data())
                                   : tqFetchRaw(a.handle, raw.data(), nullptr);
    }
    const Mode mode;
    Analyser a;
    const int sweepPairs;
    std::vector<float> raw = std::vector<float>(kPair);
    std::vector<short> sweep;
};

// Each acquisition at the analyser's pace, as hardware streams, and the streams also at the host's
// own pace (pace=fast: the analyser has the data whenever a transfer asks): recovery after a fault
// is about order, not pace, and there even a host far too slow for 80 MS/s (a sanitizer's on a busy
// machine) must deliver whole blocks again after it. At the analyser's pace only a host that kept
// it is asked to (its pace line says whether it did).
struct RunCase {
    const char* name;
    Mode mode;
    bool hostPace;
};
const RunCase kRuns[] = {
    {"Stream20", Mode::Stream20, false},
    {"StreamIq", Mode::StreamIq, false},
    {"Stream20AtHostPace", Mode::Stream20, true},
    {"StreamIqAtHostPace", Mode::StreamIq, true},
    {"Sweep", Mode::Sweep, false},
    {"Loop", Mode::Loop, false},
};

class RawFaults : public ::testing::TestWithParam<std::tuple<RunCase, FaultCase>> {};

TEST_P(RawFaults, EveryFetchAbortAndCloseReturnsWithAStatus) {
    const RunCase rc = std::get<0>(GetParam());
    const Mode mode = rc.mode;
    const FaultCase fc = std::get<1>(GetParam());
    // Sweeps of four pairs, so that the fault lands inside one.
    RawRun run(mode, rc.hostPace ? "pace=fast" : "pace=realtime");
    const pacedtest::PaceMark mark;
    ASSERT_EQ(run.Start(), 0);
    Analyser& a = run.a;
    const int h = a.handle;
    std::vector<short>& sweep = run.sweep;
    int position = 0, count = 0;
    auto one_fetch = [&] { return run.Fetch(); };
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
        const bool recovering = recovers_from(fc.fault, mode);
        std::vector<int> st;
        for (int k = 0; k < 40; ++k) {
            const auto t0 = Clock::now();
            st.push_back(one_fetch());
            EXPECT_LT(Clock::now() - t0, kStatusWithin) << "fetch " << k;
            // Seen, and for faults the analyser recovers from, a whole block after it; a few
            // fetches at least.
            if (fault_seen(fc.fault, mode, st) && (!recovering || st.back() == 0) && (k > 4 || st.back() < 0))
                break;
        }
        EXPECT_TRUE(fault_seen(fc.fault, mode, st)) << ::testing::PrintToString(st);
        if (recovering) {
            const bool stream = mode == Mode::Stream20 || mode == Mode::StreamIq;
            const bool asked =
                !stream || rc.hostPace ||
                pacedtest::pace_held(mark,
                                     mode == Mode::Stream20 ? pacedtest::kNeedsRaw20 : pacedtest::kNeedsIq,
                                     "whole blocks after the fault");
            if (asked) {
                EXPECT_EQ(st.back(), 0) << "no whole block after the fault: " << ::testing::PrintToString(st);
            }
        }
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

// A raw fetch blocked in its wait is ended by a tqAbort from another thread with
// TQ_ERR_DEVICE_NOT_CONFIGURED, long before it would have ended otherwise; afterwards the device
// is idle. The analyser sends one pair, then nothing: the fetch waits on it (a sweep would give up
// when its next transfer times out, a stream on the silence a second or more later, each with
// TQ_ERR_DEVICE_NOT_STREAMING) and is aborted 100 ms after the analyser has the command.
TEST(RawAbort, AbortFromAnotherThreadEndsABlockedRawFetch) {
    for (Mode mode : {Mode::Stream20, Mode::StreamIq, Mode::Sweep}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const bool sweep = mode == Mode::Sweep;
        RawRun run(mode, "pace=realtime", 128);
        ASSERT_EQ(run.a.status, 0);
        const int h = run.a.handle;
        // Set while the analyser is idle: one pair of what comes next, then nothing.
        tqsim::inject_fault(0, tqsim::Fault::Silent, tqsim::pairs_sent(0) + 1);
        const uint64_t commands = tqsim::commands_received(0);
        ASSERT_EQ(run.Start(), 0);

        std::atomic<int> status{1};
        std::atomic<bool> returned{false};
        Clock::time_point returnedAt;
        std::thread fetcher([&] {
            int st = run.Fetch();
            // A stream may still hand out what came before the silence.
            while (!sweep && (st >= 0 || st == TQ_ERR_PACKET_FRAMING)) st = run.Fetch();
            status = st;
            returnedAt = Clock::now();
            returned = true;
        });
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (tqsim::commands_received(0) == commands && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Well inside the 250 ms after which a sweep's first missing transfer times out.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool early = returned.load();
        const auto t0 = Clock::now();
        EXPECT_EQ(tqAbort(h), 0);
        fetcher.join();
        EXPECT_FALSE(early) << status.load();
        EXPECT_EQ(status.load(), TQ_ERR_DEVICE_NOT_CONFIGURED);
        // Not a guard against slowness: a fetch that ignored the abort would end on the silence
        // (after 1.2 s), later.
        EXPECT_LT(returnedAt - t0, kStatusWithin);
        EXPECT_EQ(run.Fetch(), TQ_ERR_DEVICE_NOT_CONFIGURED);  // idle now
    }
}

// The overflow warning belongs to the block whose pairs carried the change of the analyser's
// counter: it comes before anything else that block reports (here packets out of sequence from
// the same pair on), the blocks after it say only what they have, and nothing of it reaches the
// next stream.
TEST(RawOverflow, WarningComesWithItsBlockFirstAndNeverReachesTheNextStream) {
    for (Mode mode : {Mode::Stream20, Mode::StreamIq}) {
        SCOPED_TRACE(static_cast<int>(mode));
        RawRun run(mode);
        ASSERT_EQ(run.a.status, 0);
        const pacedtest::PaceMark mark;
        const uint64_t at = tqsim::pairs_sent(0) + 40;
        tqsim::inject_fault(0, tqsim::Fault::Overflow, at);
        tqsim::inject_fault(0, tqsim::Fault::SeqGap, at);
        ASSERT_EQ(run.Start(), 0);
        std::vector<int> st;
        for (int i = 0; i < 200 && std::count(st.begin(), st.end(), TQ_WARN_ADC_OVERFLOW) == 0; ++i)
            st.push_back(run.Fetch());
        ASSERT_EQ(std::count(st.begin(), st.end(), TQ_WARN_ADC_OVERFLOW), 1) << ::testing::PrintToString(st);
        std::vector<int> after;
        for (int i = 0; i < 6; ++i) after.push_back(run.Fetch());
        EXPECT_EQ(std::count(after.begin(), after.end(), TQ_WARN_ADC_OVERFLOW), 0)
            << ::testing::PrintToString(after);
        const bool raw20 = mode == Mode::Stream20;
        if (pacedtest::kept_pace(run.a.handle, mark, raw20 ? pacedtest::kNeedsRaw20 : pacedtest::kNeedsIq, 0,
                                 raw20 ? "20 MHz" : "I/Q")) {
            // The sequence gap came with the same pair: no block before the warning reports it, and
            // whole blocks follow (a block that started before the gap may still report it once).
            for (size_t i = 0; i + 1 < st.size(); ++i) EXPECT_EQ(st[i], 0) << i;
            EXPECT_EQ(after.back(), 0) << ::testing::PrintToString(after);
        }
        // A new stream: nothing of the old one's warning.
        ASSERT_EQ(run.Start(), 0);
        for (int i = 0; i < 8; ++i) EXPECT_NE(run.Fetch(), TQ_WARN_ADC_OVERFLOW) << i;
        EXPECT_EQ(tqAbort(run.a.handle), 0);
    }
}

// A loop start that fails leaves nothing running that writes the caller's buffer or variables; a
// start that succeeds says so, whatever an earlier acquisition's packets did.
TEST(RawLoopStart, AFailedStartWritesNothingAndAStartAfterAGapSucceeds) {
    {
        RawRun run(Mode::Loop);
        ASSERT_EQ(run.Start(), 0);
        std::vector<short> buf(2 * kPair, 0x3333);
        int position = -1, count = -1;
        tqsim::unplug(0);
        EXPECT_EQ(tqStartRawSweepLoop(run.a.handle, buf.data(), 2 * kPair, &position, &count),
                  TQ_ERR_DEVICE_NOT_OPEN);
        const int p = position, c = count;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](short v) { return v == 0x3333; }));
        EXPECT_EQ(position, p);
        EXPECT_EQ(count, c);
    }
    {
        // A raw stream whose packets skipped a sequence number, then the loop.
        RawRun stream(Mode::Stream20);
        ASSERT_EQ(stream.a.status, 0);
        tqsim::inject_fault(0, tqsim::Fault::SeqGap, tqsim::pairs_sent(0) + 4);
        ASSERT_EQ(stream.Start(), 0);
        std::vector<int> st;
        for (int i = 0; i < 20; ++i) st.push_back(stream.Fetch());
        EXPECT_NE(std::find(st.begin(), st.end(), TQ_ERR_PACKET_FRAMING), st.end())
            << ::testing::PrintToString(st);
        const int h = stream.a.handle;
        ASSERT_EQ(tqConfigureRawSweep(h, 1000, 16, 4, 0), 0);
        ASSERT_EQ(tqInitiate(h, TQ_MODE_RAW_SWEEP_LOOP, 0), 0);
        std::vector<short> buf(4 * kPair, 0x3333);
        int position = -1, count = -1;
        EXPECT_EQ(tqStartRawSweepLoop(h, buf.data(), 4 * kPair, &position, &count), 0);
        const auto until = Clock::now() + kStatusWithin;
        while (__atomic_load_n(&count, __ATOMIC_ACQUIRE) < 1 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(__atomic_load_n(&count, __ATOMIC_ACQUIRE), 1);
        EXPECT_EQ(tqAbort(h), 0);
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<RunCase, FaultCase>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Raw, RawFaults,
                         ::testing::Combine(::testing::ValuesIn(kRuns), ::testing::ValuesIn(kFaults)),
                         case_name);

}  // namespace
