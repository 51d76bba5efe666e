// The third model in real time on the simulator: tones across its 12.4 GHz range at their point
// and level, its own refusals (-102 for the span, -106 for the RBW) and its warning for a raised
// sweep time, the streaming record's words as the analyser receives them (the 10 MHz shift near
// 0 Hz included), the rough gain of the tuned frequency in the stream's list, and a stream whose
// analyser misbehaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"
#include "vesk_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::kStatusWithin;
using sweeptest::Trace;
using Clock = std::chrono::steady_clock;

struct RealTime {
    double centre = 900e6, span = 20e6, rbw = 10e3, sweepTime = 0.016;
};

int start_real_time(int h, const RealTime& c) {
    int s;
    if ((s = tqConfigureCenterSpan(h, c.centre, c.span)) != 0) return s;
    if ((s = tqConfigureLevel(h, -20, TQ_ATTEN_AUTO)) != 0) return s;
    if ((s = tqConfigureGain(h, TQ_GAIN_AUTO)) != 0) return s;
    if ((s = tqConfigureSweepCoupling(h, c.rbw, c.rbw, c.sweepTime, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF)) != 0) return s;
    if ((s = tqConfigureAcquisition(h, TQ_DETECTOR_MIN_MAX, TQ_SCALE_LOG)) != 0) return s;
    return tqInitiate(h, TQ_MODE_REAL_TIME, 0);
}

// A real-time trace with nothing missing: traces across a hole a busy machine made (reported as
// such, never as 0) are skipped.
Trace whole_trace(int h) {
    Trace t;
    t.status = tqQueryTraceInfo(h, &t.length, &t.bin, &t.start);
    if (t.status != 0) return t;
    t.mn.assign(t.length, NAN);
    t.mx.assign(t.length, NAN);
    for (int i = 0; i < 200; ++i) {
        t.status = tqFetchTrace(h, t.length, t.mn.data(), t.mx.data());
        if (t.status != TQ_ERR_PACKET_FRAMING && t.status != TQ_ERR_DEVICE_NOT_STREAMING &&
            t.status != TQ_WARN_ADC_OVERFLOW)
            break;
    }
    return t;
}

void expect_tone(const Trace& t, double freq, double level) {
    ASSERT_EQ(t.status, 0);
    const int peak = t.peak_index(freq - 200e3, freq + 200e3);
    EXPECT_LE(std::abs(peak - t.index_of(freq)), 1) << "peak at " << t.freq(peak) << " Hz";
    EXPECT_NEAR(t.mx[peak], level, 1.0) << "at " << t.freq(peak) << " Hz";
}

// The newest stream command the analyser received (not its stop form).
std::vector<uint8_t> last_stream() {
    const auto log = tqsim::command_log(0);
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (it->size() >= 32 && (*it)[0] == 0x00 && vesktest::u16(*it, 4) == 2 && !((*it)[16] & 1)) return *it;
    return {};
}

TEST(VeskRealTime, ReadsTonesAcrossItsRange) {
    Analyser a("analyser=vesk;tone=900e6,-30;tone=4.0031e9,-40;tone=8.0e9,-30;tone=10.5047e9,-35;tone=12.2e9,-30");
    ASSERT_EQ(a.status, 0);
    for (double f : {900e6, 4.0031e9, 8.0e9, 10.5047e9, 12.2e9}) {
        SCOPED_TRACE(f);
        RealTime c;
        c.centre = f;
        ASSERT_EQ(start_real_time(a.handle, c), 0);
        const Trace t = whole_trace(a.handle);
        // The native 9,863 Hz RBW: a 16,384-point FFT, a quarter of its bins over the 20 MHz span.
        EXPECT_EQ(t.length, 4096);
        EXPECT_DOUBLE_EQ(t.bin, 80e6 / 16384);
        const double level = f == 4.0031e9 ? -40 : f == 10.5047e9 ? -35 : -30;
        expect_tone(t, f, level);
    }
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

TEST(VeskRealTime, RefusesItsOwnWayAndWarnsOfARaisedSweepTime) {
    Analyser a("analyser=vesk;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    double mn[8], mx[8];
    struct Case {
        const char* what;
        RealTime c;
        int status;
    };
    RealTime narrow, wideRbw, fineRbw, quick, edges;
    narrow.span = 100e3;
    fineRbw.rbw = 2000;
    wideRbw.rbw = 700e3;
    quick.sweepTime = 0.001;
    edges.span = 200e3;
    edges.rbw = 2465;
    const Case cases[] = {
        {"span below 200 kHz", narrow, TQ_ERR_INVALID_SPAN},
        {"RBW below 2,465 Hz", fineRbw, TQ_ERR_BANDWIDTH},
        {"RBW above 631,250 Hz", wideRbw, TQ_ERR_BANDWIDTH},
        {"sweep time raised to 16 ms", quick, TQ_WARN_ADJUSTED_PARAMETER},
        {"200 kHz span and 2,465 Hz RBW", edges, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(start_real_time(a.handle, k.c), k.status);
        if (k.status < 0) {
            // Refused: the device is idle.
            EXPECT_EQ(tqFetchTrace(a.handle, 8, mn, mx), TQ_ERR_DEVICE_NOT_CONFIGURED);
            continue;
        }
        // The plan went ahead: the analyser streams and traces come.
        expect_tone(whole_trace(a.handle), 900e6, -30);
    }
}

TEST(VeskRealTime, StreamingRecordsAsTheAnalyserReceivesThem) {
    Analyser a("analyser=vesk;tone=900e6,-30;tone=5.05e6,-30");
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        double centre, span, tone;
        int lo1, lo2;
    };
    const Case cases[] = {
        {"900 MHz: band 1, no shift", 900e6, 20e6, 900e6, 8300, 456},
        // A centre of 5 MHz tunes to 5.2 MHz, within 9.9 MHz of the receiver spur at 0 Hz: both
        // LOs move 10 MHz up (463 and 36 without the shift).
        {"5 MHz: band 0, 10 MHz shift", 5e6, 200e3, 5.05e6, 488, 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RealTime rt;
        rt.centre = c.centre;
        rt.span = c.span;
        ASSERT_EQ(start_real_time(a.handle, rt), 0);
        expect_tone(whole_trace(a.handle), c.tone, -30);
        const std::vector<uint8_t> cmd = last_stream();
        ASSERT_EQ(cmd.size(), 784u);
        ASSERT_EQ(vesktest::record_count(cmd), 1);
        const vesktest::Record r = vesktest::record(cmd, 0);
        EXPECT_EQ(r.lo1Word, c.lo1);
        EXPECT_EQ(r.lo2Word, c.lo2);
        EXPECT_EQ(r.lo1Step, 200);
        EXPECT_EQ(r.packetsPerStep, 16);
        EXPECT_EQ(r.stepCount, 4096);
        // A streaming record (kind 0) of 2^4 packets, no gain bits, 0 dB.
        EXPECT_EQ(r.control[0], 0x00);
        EXPECT_EQ(r.control[1] >> 4, 4);
        EXPECT_EQ(r.control[2], 0x00);
        EXPECT_EQ(r.control[3] & 0x1F, 0);
        // One step, one pair: the rough gain 0 with gain 0's offset.
        const auto pairs = vesktest::rough_pairs(cmd);
        EXPECT_EQ(pairs[0].count, 1);
        EXPECT_EQ(pairs[0].gain, 0x84);
    }
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

TEST(VeskRealTime, TheStreamCarriesTheRoughGainOfItsFrequency) {
    Analyser a("analyser=vesk;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    unsigned char gains[620] = {};
    gains[45] = 0x10;  // 900 MHz: 16 counts, 4 dB less gain in the simulated analyser
    ASSERT_EQ(tqApplyRoughGain(a.handle, gains), 0);
    ASSERT_EQ(start_real_time(a.handle, RealTime{}), 0);
    expect_tone(whole_trace(a.handle), 900e6, -34);
    const auto pairs = vesktest::rough_pairs(last_stream());
    EXPECT_EQ(pairs[0].count, 1);
    EXPECT_EQ(pairs[0].gain, 0x94);
}

struct FaultCase {
    const char* name;
    tqsim::Fault fault;
};

class VeskStreamFaults : public ::testing::TestWithParam<FaultCase> {};

// A stream whose analyser vanishes, falls silent or lets transfers time out: every fetch returns
// with a status in bounded time, some with a failure, and the device closes cleanly.
TEST_P(VeskStreamFaults, EveryFetchReturnsAndTheDeviceCloses) {
    Analyser a("analyser=vesk;pace=fast;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(start_real_time(a.handle, RealTime{}), 0);
    ASSERT_EQ(whole_trace(a.handle).status, 0);
    tqsim::inject_fault(0, GetParam().fault, tqsim::pairs_sent(0) + 8);
    std::vector<double> mn(4096), mx(4096);
    bool failed = false;
    for (int i = 0; i < 40 && !failed; ++i) {
        const auto t0 = Clock::now();
        failed = tqFetchTrace(a.handle, 4096, mn.data(), mx.data()) < 0;
        EXPECT_LT(Clock::now() - t0, kStatusWithin) << "fetch " << i;
    }
    EXPECT_TRUE(failed);
    const auto t0 = Clock::now();
    EXPECT_EQ(tqCloseDevice(a.handle), 0);
    a.handle = -1;
    EXPECT_LT(Clock::now() - t0, kStatusWithin);
}

INSTANTIATE_TEST_SUITE_P(Streaming, VeskStreamFaults,
                         ::testing::Values(FaultCase{"unplug", tqsim::Fault::Unplug},
                                           FaultCase{"silent", tqsim::Fault::Silent},
                                           FaultCase{"timeout", tqsim::Fault::Timeout}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
