// Real-time spectrum end to end on the simulator: tones at their frequency and level with every
// detector and scale, the trace geometry tqQueryTraceInfo reports, the LO moved away from a
// receiver spur, the plan's bounds and refusals, a caller that pauses, and a misbehaving
// analyser that must not hang a fetch, an abort or a close. The analyser streams at its own pace,
// as hardware does; the holes a busy machine makes are reported by the traces across them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "paced_util.h"
#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using sweeptest::kStatusWithin;

struct RtConfig {
    double centre = 1e9, span = 20e6;
    double rbw = 10e3;
    unsigned rbwType = TQ_RBW_NATIVE;
    double sweepTime = 0.016;
    unsigned detector = TQ_DETECTOR_MIN_MAX;
    unsigned scale = TQ_SCALE_LOG;
    double refLevel = -20.0;
};

int configure(int h, const RtConfig& c) {
    int s;
    if ((s = tqConfigureCenterSpan(h, c.centre, c.span)) != 0) return s;
    if ((s = tqConfigureLevel(h, c.refLevel, TQ_ATTEN_AUTO)) != 0) return s;
    if ((s = tqConfigureGain(h, TQ_GAIN_AUTO)) != 0) return s;
    if ((s = tqConfigureSweepCoupling(h, c.rbw, c.rbw, c.sweepTime, c.rbwType, TQ_REJECTION_OFF)) != 0) return s;
    if ((s = tqConfigureAcquisition(h, c.detector, c.scale)) != 0) return s;
    return tqInitiate(h, TQ_MODE_REAL_TIME, 0);
}

// A trace across a hole in the stream says so: -13 where the engine fell a ring behind or packets
// came out of sequence, -2 where a transfer never arrived, 2 where the analyser's own buffer
// overflowed (all happen on a busy machine, which must never get a wrong trace with status 0).
bool hole_status(int s) {
    return s == TQ_ERR_PACKET_FRAMING || s == TQ_ERR_DEVICE_NOT_STREAMING || s == TQ_WARN_ADC_OVERFLOW;
}

// Fetches the next whole trace (status 0). A host that cannot keep up loses stretches of stream
// until it has caught up, so whole traces still come between them (the promise the README makes):
// the traces across holes, which say so, are passed over, a few at most.
sweeptest::Trace fetch_whole(int h, int tries = 10) {
    sweeptest::Trace t;
    t.status = tqQueryTraceInfo(h, &t.length, &t.bin, &t.start);
    if (t.status != 0) return t;
    t.mn.assign(t.length, NAN);
    t.mx.assign(t.length, NAN);
    for (int i = 0; i < tries; ++i) {
        t.status = tqFetchTrace(h, t.length, t.mn.data(), t.mx.data());
        if (!hole_status(t.status)) break;
    }
    return t;
}

double to_db(double v, unsigned scale) { return scale == TQ_SCALE_LIN ? 20 * std::log10(v / 223.6) : v; }

TEST(RealTime, TonesAtTheirPointAndLevelWithEveryDetectorAndScale) {
    sweeptest::Analyser a("analyser=lumor;pace=realtime;tone=1e9,-30;tone=1.00613e9,-45");
    ASSERT_EQ(a.status, 0);
    struct Case {
        unsigned detector, scale;
    };
    const Case cases[] = {{TQ_DETECTOR_MIN_MAX, TQ_SCALE_LOG},
                          {TQ_DETECTOR_MIN_MAX, TQ_SCALE_LIN},
                          {TQ_DETECTOR_AVERAGE, TQ_SCALE_LOG},
                          {TQ_DETECTOR_AVERAGE, TQ_SCALE_LIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "detector " << c.detector << " scale " << c.scale);
        RtConfig cfg;
        cfg.detector = c.detector;
        cfg.scale = c.scale;
        ASSERT_EQ(configure(a.handle, cfg), 0);
        sweeptest::Trace t = fetch_whole(a.handle);
        ASSERT_EQ(t.status, 0);
        // RBW 10 kHz is the native 9,863 Hz RBW of a 16,384-point FFT: a quarter of its bins
        // cover the 20 MHz span, 4,882.8125 Hz apart on the analyser's clock.
        EXPECT_EQ(t.length, 4096);
        EXPECT_NEAR(t.bin, 4882.8125, 4882.8125 * 1e-5);
        EXPECT_NEAR(t.start, 990e6, t.bin);
        for (double f : {1e9, 1.00613e9}) {
            const double level = f == 1e9 ? -30.0 : -45.0;
            const int peak = t.peak_index(f - 100e3, f + 100e3);
            EXPECT_LE(std::abs(peak - t.index_of(f)), 1) << "peak at " << t.freq(peak);
            EXPECT_NEAR(to_db(t.mx[peak], c.scale), level, 1.0) << f;
            // A steady tone is steady in every frame: the minimum sees it too.
            EXPECT_NEAR(to_db(t.mn[peak], c.scale), level, 1.0) << f;
        }
        if (c.detector == TQ_DETECTOR_AVERAGE) {
            EXPECT_EQ(t.mn, t.mx);
        } else {
            int below = 0;
            for (int i = 0; i < t.length; ++i) below += t.mn[i] <= t.mx[i];
            EXPECT_EQ(below, t.length);
        }
        // Far from the tones both traces show the noise floor, well below them.
        const int quiet = t.index_of(995e6);
        EXPECT_LT(to_db(t.mx[quiet], c.scale), -80.0);
    }
}


// The stream command the analyser got last: its one record's first- and second-LO words.
std::pair<int, int> last_stream_words() {
    std::pair<int, int> words{-1, -1};
    for (const auto& c : tqsim::command_log(0)) {
        if (c.size() < 32 || c[0] != 0x00 || c[4] != 2 || (c[16] & 1)) continue;
        words = {c[22] | (c[23] << 8), c[20] | (c[21] << 8)};
    }
    return words;
}

TEST(RealTime, NearAReceiverSpurBothLOsMoveAndTheLevelStays) {
    // 2,235.2 MHz lies 4.8 MHz from the receiver spur at 2.24 GHz: the analyser is tuned with both
    // LOs 10 MHz up (words 35,052 and 11,300 instead of 34,952 and 11,200), where the spur does
    // not arise, and the tone keeps its level.
    sweeptest::Analyser a("analyser=lumor;pace=realtime;tone=2.2361e9,-30;residual=2.24e9,-50");
    ASSERT_EQ(a.status, 0);
    RtConfig cfg;
    cfg.centre = 2.2352e9;
    ASSERT_EQ(configure(a.handle, cfg), 0);
    sweeptest::Trace t = fetch_whole(a.handle);
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(last_stream_words(), std::make_pair(35052, 11300));
    const int peak = t.peak_index(2.2356e9, 2.2366e9);
    EXPECT_LE(std::abs(peak - t.index_of(2.2361e9)), 1);
    EXPECT_NEAR(t.mx[peak], -30.0, 1.0);
    const int spur = t.peak_index(2.2399e9, 2.2401e9);
    EXPECT_LT(t.mx[spur], -80.0) << "the receiver spur shows";
    EXPECT_TRUE(tqsim::suspicious(0).empty());
}

TEST(RealTime, BoundsOfSpanAndRbwAndRefusalsLeaveTheAnalyserIdle) {
    sweeptest::Analyser a("analyser=lumor;pace=realtime;tone=1e9,-30");
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        double span, rbw;
        unsigned rbwType;
        int status, length;
    };
    const Case cases[] = {
        {"narrowest span", 200e3, 10e3, TQ_RBW_NATIVE, 0, 40},
        {"widest span", 20e6, 10e3, TQ_RBW_NATIVE, 0, 4096},
        {"finest RBW", 20e6, 2465, TQ_RBW_NON_NATIVE, 0, 16384},
        {"widest RBW", 20e6, 631250, TQ_RBW_NON_NATIVE, 0, 64},
        {"span too narrow", 199999, 10e3, TQ_RBW_NATIVE, TQ_ERR_INVALID_PARAMETER, 0},
        {"RBW too wide", 20e6, 631251, TQ_RBW_NON_NATIVE, TQ_ERR_INVALID_PARAMETER, 0},
        {"RBW too fine", 20e6, 2464.9, TQ_RBW_NON_NATIVE, TQ_ERR_INVALID_PARAMETER, 0},
        {"no point left: 631 kHz RBW on 200 kHz", 200e3, 631250, TQ_RBW_NATIVE, TQ_ERR_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtConfig cfg;
        cfg.span = c.span;
        cfg.rbw = c.rbw;
        cfg.rbwType = c.rbwType;
        // Each case follows a running real-time mode, which the initiate stops first.
        ASSERT_EQ(configure(a.handle, RtConfig()), 0);
        EXPECT_EQ(configure(a.handle, cfg), c.status);
        int len = -1;
        double bin, start;
        if (c.status < 0) {
            // The stop of the previous stream went out last; nothing streams, nothing to fetch.
            const auto log = tqsim::command_log(0);
            ASSERT_FALSE(log.empty());
            EXPECT_TRUE(log.back().size() > 16 && log.back()[0] == 0x00 && log.back()[4] == 2 && (log.back()[16] & 1));
            EXPECT_FALSE(tqsim::streaming(0));
            EXPECT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), TQ_ERR_DEVICE_NOT_CONFIGURED);
            double mn[4], mx[4];
            EXPECT_EQ(tqFetchTrace(a.handle, 4, mn, mx), TQ_ERR_DEVICE_NOT_CONFIGURED);
            continue;
        }
        sweeptest::Trace t = fetch_whole(a.handle);
        ASSERT_EQ(t.status, 0);
        EXPECT_TRUE(tqsim::streaming(0));
        EXPECT_EQ(t.length, c.length);
        const int peak = t.peak_index(1e9 - c.span / 2, 1e9 + c.span / 2);
        EXPECT_LE(std::abs(peak - t.index_of(1e9)), 1) << t.freq(peak);
        EXPECT_NEAR(t.mx[peak], -30.0, 1.0);
    }
    EXPECT_EQ(tqAbort(a.handle), TQ_ERR_DEVICE_NOT_CONFIGURED);  // the last refusal left it idle
    EXPECT_TRUE(tqsim::suspicious(0).empty());
}

TEST(RealTime, BufferSizesAndACallerThatPauses) {
    sweeptest::Analyser a("analyser=lumor;pace=realtime;tone=1e9,-30");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(configure(a.handle, RtConfig()), 0);
    int len;
    double bin, start;
    ASSERT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), 0);
    ASSERT_EQ(len, 4096);
    std::vector<double> mn(len), mx(len);
    // No room at all is refused, as a sweep fetch refuses it.
    EXPECT_EQ(tqFetchTrace(a.handle, 0, mn.data(), mx.data()), TQ_ERR_BUFFER_TOO_SMALL);
    // A smaller buffer gets the middle of the trace: 1,001 points from point 1,547 on.
    int status = TQ_ERR_PACKET_FRAMING;
    for (int i = 0; i < 200 && hole_status(status); ++i)
        status = tqFetchTrace(a.handle, 1001, mn.data(), mx.data());
    ASSERT_EQ(status, 0);
    const int at = static_cast<int>(std::lround((1e9 - start) / bin)) - 1547;
    const int peak = static_cast<int>(std::max_element(mx.begin(), mx.begin() + 1001) - mx.begin());
    EXPECT_LE(std::abs(peak - at), 1);
    EXPECT_NEAR(mx[peak], -30.0, 1.0);

    // A caller that stops fetching for longer than the trace ring holds (32 traces of 16 ms),
    // then resumes: whole traces, one after the other.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    int whole = 0;
    for (int i = 0; i < 60; ++i) {
        const int s = tqFetchTrace(a.handle, len, mn.data(), mx.data());
        ASSERT_TRUE(s == 0 || hole_status(s)) << s;
        if (s != 0) continue;
        ++whole;
        const int p = static_cast<int>(std::lround((1e9 - start) / bin));
        EXPECT_NEAR(*std::max_element(mx.begin() + p - 2, mx.begin() + p + 3), -30.0, 1.0);
    }
    EXPECT_GT(whole, 0);
}

TEST(RealTime, EveryShortBurstShowsInEveryMaximumTrace) {
    // A 200 us burst every 16 ms, and traces of 16 ms: frames leave no sample out, so every
    // trace's maximum holds the burst at its level while its minimum stays at the noise floor.
    sweeptest::Analyser a("analyser=lumor;pace=realtime;pulse=1e9,-30,0.016,200e-6");
    ASSERT_EQ(a.status, 0);
    RtConfig cfg;
    cfg.rbw = 40e3;  // 51.2 us frames: several lie wholly inside a burst
    ASSERT_EQ(configure(a.handle, cfg), 0);
    int len;
    double bin, start;
    ASSERT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), 0);
    std::vector<double> mn(len), mx(len);
    const int p = static_cast<int>(std::lround((1e9 - start) / bin));
    const pacedtest::PaceMark mark;
    // 60 traces (about a second): every whole one holds the burst; on an idle host every one is
    // whole (a busy one leaves the real-time engine's workers too little: see stream_pace_test).
    int whole = 0;
    for (int i = 0; i < 60; ++i) {
        const int s = tqFetchTrace(a.handle, len, mn.data(), mx.data());
        ASSERT_TRUE(s == 0 || hole_status(s)) << s;
        if (s != 0) continue;
        ++whole;
        SCOPED_TRACE(i);
        EXPECT_NEAR(*std::max_element(mx.begin() + p - 1, mx.begin() + p + 2), -30.0, 1.0);
        EXPECT_LT(*std::max_element(mn.begin() + p - 1, mn.begin() + p + 2), -80.0);
    }
    if (pacedtest::kept_pace(a.handle, mark, pacedtest::kNeedsRealTime)) {
        EXPECT_EQ(whole, 60);
    }
}

TEST(RealTime, AbortFromAnotherThreadEndsABlockedFetch) {
    // The analyser falls silent about a second into the stream (the open takes fewer than 100
    // pairs): once the traces already made are taken, a fetch blocks (until it would report the
    // silence, 1.2 s into its wait).
    sweeptest::Analyser a("analyser=lumor;pace=realtime;tone=1e9,-30;fault=silent@400");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(configure(a.handle, RtConfig()), 0);
    ASSERT_EQ(fetch_whole(a.handle).status, 0);
    int len;
    double bin, start;
    ASSERT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), 0);
    std::atomic<bool> inFetch{false}, done{false};
    std::atomic<int64_t> enteredAt{0};
    std::atomic<int> status{1};
    Clock::time_point returnedAt;
    std::thread fetcher([&] {
        std::vector<double> mn(len), mx(len);
        for (;;) {
            enteredAt = Clock::now().time_since_epoch().count();
            inFetch = true;
            const int s = tqFetchTrace(a.handle, len, mn.data(), mx.data());
            inFetch = false;
            if (s == 0 || hole_status(s)) continue;  // a trace made before the silence
            returnedAt = Clock::now();
            status = s;
            break;
        }
        done = true;
    });
    // Abort once one fetch has waited 200 ms: it is blocked, well before its silence limit.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!done && Clock::now() < until &&
           !(inFetch && Clock::now().time_since_epoch().count() - enteredAt.load() >
                            std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(200)).count()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(done.load()) << "the fetch did not block; it returned " << status.load();
    const auto t0 = Clock::now();
    EXPECT_EQ(tqAbort(a.handle), 0);
    fetcher.join();
    EXPECT_EQ(status.load(), TQ_ERR_DEVICE_NOT_CONFIGURED);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(returnedAt - t0, std::chrono::seconds(5));
#else
    EXPECT_LT(returnedAt - t0, std::chrono::milliseconds(500));
#endif
    // The device is idle.
    std::vector<double> mn(len), mx(len);
    EXPECT_EQ(tqFetchTrace(a.handle, len, mn.data(), mx.data()), TQ_ERR_DEVICE_NOT_CONFIGURED);
}

struct FaultCase {
    const char* fault;
    bool ends;  // no more traces: the fetch must end with a failing status
};

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class RealTimeFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RealTimeFault, NeverHangsAFetchAnAbortOrAClose) {
    const FaultCase& c = GetParam();
    // The open takes fewer than 90 pairs: pair 150 comes early in the stream.
    sweeptest::Analyser a(std::string("analyser=lumor;pace=realtime;tone=1e9,-30;fault=") + c.fault + "@150");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(configure(a.handle, RtConfig()), 0);
    int len;
    double bin, start;
    ASSERT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), 0);
    std::vector<double> mn(len), mx(len);
    // The fault's own status, then whole traces again (a fault that ends the stream: its status
    // ends the fetches). Traces across holes that a busy machine adds say so (-13, -2).
    const std::string f = c.fault;
    const int expected = f == "unplug"    ? TQ_ERR_DEVICE_NOT_OPEN
                         : f == "silent"  ? TQ_ERR_DEVICE_NOT_STREAMING
                         : f == "timeout" ? TQ_ERR_DEVICE_NOT_STREAMING
                         : f == "seqgap"  ? TQ_ERR_PACKET_FRAMING
                                          : TQ_WARN_ADC_OVERFLOW;
    const pacedtest::PaceMark mark;
    std::vector<int> st;
    std::vector<double> took;  // seconds, fetch by fetch
    bool seen = false;
    for (int i = 0; i < 300; ++i) {
        const auto t0 = Clock::now();
        const int s = tqFetchTrace(a.handle, len, mn.data(), mx.data());
        st.push_back(s);
        took.push_back(seconds_since(t0));
        if (c.ends && s == expected) break;
        seen = seen || s == expected;
        if (!c.ends && seen && s == 0) break;
    }
    // After a fault that does not end the stream, whole traces again (a host that cannot keep the
    // pace, the sanitizers', may have none to show). A transfer left to time out holds a quarter of
    // a second of stream back, which then comes in a burst that the real-time engine may well have
    // to leave pairs of: after it only whole traces are asked for, not a run without such losses.
    if (c.ends) {
        EXPECT_EQ(st.back(), expected);
    } else if (f == "timeout" ? pacedtest::pace_held(mark, pacedtest::kNeedsRealTime)
                              : pacedtest::kept_pace(a.handle, mark, pacedtest::kNeedsRealTime)) {
        EXPECT_EQ(st.back(), 0);
    }
    // An analyser reported gone stays gone, whatever traces were made before it went.
    if (f == "unplug") {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(tqFetchTrace(a.handle, len, mn.data(), mx.data()), TQ_ERR_DEVICE_NOT_OPEN);
    }
    const auto count = std::count(st.begin(), st.end(), expected);
    EXPECT_GE(count, 1);
    for (int s : st) EXPECT_TRUE(s == 0 || s == expected || hole_status(s)) << s;
    auto t0 = Clock::now();
    const int aborted = tqAbort(a.handle);
    const double abortTook = seconds_since(t0);
    EXPECT_TRUE(aborted == 0 || aborted == TQ_ERR_DEVICE_NOT_CONFIGURED) << aborted;
    EXPECT_EQ(tqFetchTrace(a.handle, len, mn.data(), mx.data()), TQ_ERR_DEVICE_NOT_CONFIGURED);
    t0 = Clock::now();
    EXPECT_EQ(tqCloseDevice(a.handle), 0);
    a.handle = -1;
    const double closeTook = seconds_since(t0);
    // Every fetch, the abort and the close within the status bound where the host stayed idle. A
    // fetch across a transfer left to time out waits for that time-out (250 ms) and then for the
    // engine's workers to make the next trace of the quarter second of stream that follows in a
    // burst; on a busy host they make it as fast as the scheduler lets them (seen beside a busy
    // loop per core and a dozen streaming tests: a trace of 16 ms in half a second, the wait ending
    // with the trace, no silence limit involved), and only no hang is asked there.
    const double bound = pacedtest::time_bound(mark, std::chrono::duration<double>(kStatusWithin).count());
    for (size_t i = 0; i < took.size(); ++i) EXPECT_LT(took[i], bound) << "fetch " << i;
    EXPECT_LT(abortTook, bound);
    EXPECT_LT(closeTook, bound);
}

INSTANTIATE_TEST_SUITE_P(Faults, RealTimeFault,
                         ::testing::Values(FaultCase{"unplug", true}, FaultCase{"silent", true},
                                           FaultCase{"timeout", false}, FaultCase{"seqgap", false},
                                           FaultCase{"overflow", false}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.fault); });

}  // namespace
