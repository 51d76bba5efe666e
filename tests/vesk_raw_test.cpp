// The third model's raw data on the simulator: raw sweeps whose records carry its tables and words
// (from 2,200 MHz: 8,650 / 224, step 50; from 0 Hz: the spur-avoiding capture 8,775 / 226 first),
// its control word with 0 dB for an automatic attenuation, a tone in the samples where the tuning
// puts it, and the 20 MHz raw stream on its streaming record.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <thread>
#include <vector>

#include "api_testing.h"
#include "device.h"
#include "engine_raw.h"
#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"
#include "vesk_util.h"

namespace {

using sweeptest::Analyser;

constexpr int kPacket = 18688;

// Power of the frequency f (Hz) in n samples at 80 MS/s (a Goertzel filter over a Hann window).
template <typename T>
double power_at(const T* x, int n, double f) {
    const double w = 2 * M_PI * f / 80e6;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        const double h = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
        const double s0 = h * x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The IF at which a tone shows in a block: the strongest of 10..30 MHz in 100 kHz steps.
template <typename T>
double tone_if(const T* x, int n) {
    double best = 0, bestF = 0;
    for (double f = 10e6; f <= 30e6; f += 100e3) {
        const double p = power_at(x, n, f);
        if (p > best) {
            best = p;
            bestF = f;
        }
    }
    return bestF;
}

// Level in dB relative to full scale of the tone at f (Hz) in n samples: 10 log10 |X|^2 of a
// 1/N-scaled transform with a window of mean 1, samples scaled by 2^-15 (a full-scale sine: -6 dB).
template <typename T>
double level_at(const T* x, int n, double f, double fullScale) {
    // The Hann window sums to n/2: |X| = (n/2) x fullScale x A/2 for a sine of amplitude A.
    return 10 * std::log10(power_at(x, n, f)) - 20 * std::log10(fullScale * n / 2.0);
}

int raw_sweep(int h, int startMHz, int ppf, int steps, double atten, std::vector<short>* samples) {
    int s;
    if ((s = tqConfigureLevel(h, -20, atten)) != 0) return s;
    if ((s = tqConfigureGain(h, 0)) != 0) return s;
    if ((s = tqConfigureRawSweep(h, startMHz, ppf, steps, TQ_RAW_SWEEP_STEP_20MHZ)) != 0) return s;
    if ((s = tqInitiate(h, TQ_MODE_RAW_SWEEP, 0)) != 0) return s;
    samples->assign(static_cast<size_t>(ppf) * steps * kPacket, 0);
    return tqFetchRawSweep(h, samples->data());
}

TEST(VeskRawSweep, RecordsAsTheAnalyserReceivesThemAndTonesWhereTheyAreTuned) {
    Analyser a("analyser=vesk;tone=2205e6,-30;tone=2265e6,-30;tone=25e6,-30");
    ASSERT_EQ(a.status, 0);
    std::vector<short> s;
    // From 2,200 MHz, 4 steps of 16 packets: one record in row 2 (band select 3, LO select 0),
    // first LO 3.46 GHz in 400 kHz units, second 1.12 GHz in 5 MHz units, 20 MHz steps of 50.
    ASSERT_EQ(raw_sweep(a.handle, 2200, 16, 4, 10, &s), 0);
    std::vector<uint8_t> cmd = vesktest::last_acquisition();
    ASSERT_EQ(vesktest::record_count(cmd), 1);
    vesktest::Record r = vesktest::record(cmd, 0);
    EXPECT_EQ(r.lo1Word, 8650);
    EXPECT_EQ(r.lo2Word, 224);
    EXPECT_EQ(r.lo1Step, 50);
    EXPECT_EQ(r.packetsPerStep, 16);
    EXPECT_EQ(r.stepCount, 4);
    EXPECT_EQ(r.control[0], 0x01);
    EXPECT_EQ(r.control[1], 0x40);
    EXPECT_EQ(r.control[2], 0x00);
    EXPECT_EQ(r.control[3], 0x60 + 10);
    // The tone 5 MHz above step 0's centre lies 5 MHz above the 20 MHz IF; step 3's as well.
    EXPECT_EQ(tone_if(s.data(), 4 * kPacket), 25e6);
    EXPECT_EQ(tone_if(s.data() + 3 * 16 * kPacket, 4 * kPacket), 25e6);

    // From 0 Hz: the first step is the receiver's spur, captured with row 1 of the residual table
    // (8,775 / 226, one step); the second, at 20 MHz, in band row 0 (200 MHz / 180 MHz).
    ASSERT_EQ(raw_sweep(a.handle, 0, 16, 2, 0, &s), 0);
    cmd = vesktest::last_acquisition();
    ASSERT_EQ(vesktest::record_count(cmd), 2);
    r = vesktest::record(cmd, 0);
    EXPECT_EQ(r.lo1Word, 8775);
    EXPECT_EQ(r.lo2Word, 226);
    EXPECT_EQ(r.lo1Step, 1);
    EXPECT_EQ(r.stepCount, 1);
    r = vesktest::record(cmd, 1);
    EXPECT_EQ(r.lo1Word, 500);
    EXPECT_EQ(r.lo2Word, 36);
    EXPECT_EQ(r.lo1Step, 50);
    EXPECT_EQ(r.stepCount, 1);
    EXPECT_EQ(tone_if(s.data() + 16 * kPacket, 4 * kPacket), 25e6);
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

TEST(VeskRawSweep, AttenuationInWholeDecibelsAutomaticAsZeroAndAutomaticGainRefused) {
    Analyser a("analyser=vesk;tone=2205e6,-30");
    ASSERT_EQ(a.status, 0);
    std::vector<short> s;
    struct Case {
        double atten;
        int bits;
    };
    // The attenuation bits hold whole dB; an automatic attenuation would have put a negative
    // value over the band-select bits.
    for (const Case& c : {Case{25.7, 25}, Case{TQ_ATTEN_AUTO, 0}, Case{30, 30}}) {
        SCOPED_TRACE(c.atten);
        ASSERT_EQ(raw_sweep(a.handle, 2200, 16, 1, c.atten, &s), 0);
        const vesktest::Record r = vesktest::record(vesktest::last_acquisition(), 0);
        EXPECT_EQ(r.control[3] & 0x1F, c.bits);
        EXPECT_EQ(r.control[3] >> 5, 3);
    }
    ASSERT_EQ(tqConfigureGain(a.handle, TQ_GAIN_AUTO), 0);
    EXPECT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP, 0), TQ_ERR_GAIN_AUTO);
    EXPECT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP_LOOP, 0), TQ_ERR_GAIN_AUTO);
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

// A sweep at gain 3 leaves its rough-gain list (gain bytes 0x00: +33 dB) in the command block; a raw
// sweep at gain 0 that came after it must carry the list of its own steps. Four 20 MHz steps from
// 2,200 MHz, each with a -50 dBm tone 5 MHz above its centre (at 25 MHz of its IF); the rough gain
// of 2,220 MHz is 0x10, which the simulated analyser takes as 4 dB less gain than the reference
// byte 0x84 of gain 0 with a rough gain of 0. At 0 dB attenuation the other steps read -50 dB
// relative to full scale, as their input.
TEST(VeskRawSweep, CarriesTheRoughGainsOfItsOwnStepsAtItsOwnGain) {
    // Levels, not pace: the analyser's fast pace.
    Analyser a("analyser=vesk;pace=fast;tone=2205e6,-50;tone=2225e6,-50;tone=2245e6,-50;tone=2265e6,-50");
    ASSERT_EQ(a.status, 0);
    unsigned char gains[620] = {};
    gains[111] = 0x10;  // 2,220 MHz
    ASSERT_EQ(tqApplyRoughGain(a.handle, gains), 0);
    constexpr int kSteps = 4, kPpf = 4;  // one transfer pair per pass
    const double want[kSteps] = {-50, -54, -50, -50};
    const vesktest::Pair wantPairs[] = {{1, 0x84}, {1, 0x94}, {2, 0x84}};

    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop" : "single");
        sweeptest::SweepConfig cfg;
        cfg.start = 2.15e9;
        cfg.stop = 2.30e9;
        ASSERT_EQ(a.Configure(cfg), 0);
        ASSERT_EQ(tqConfigureGain(a.handle, 3), 0);
        ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_SWEEP, 0), 0);
        ASSERT_EQ(a.Fetch().status, 0);
        ASSERT_EQ(vesktest::rough_pairs(vesktest::last_acquisition())[0].gain, 0x00);  // gain 3's offset

        ASSERT_EQ(tqConfigureLevel(a.handle, -20, 0.0), 0);
        ASSERT_EQ(tqConfigureGain(a.handle, 0), 0);
        ASSERT_EQ(tqConfigureRawSweep(a.handle, 2200, kPpf, kSteps, TQ_RAW_SWEEP_STEP_20MHZ), 0);
        std::vector<short> s(static_cast<size_t>(kPpf) * kSteps * kPacket, 0);
        std::vector<uint8_t> cmd;
        if (!loop) {
            ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP, 0), 0);
            ASSERT_EQ(tqFetchRawSweep(a.handle, s.data()), 0);
            cmd = vesktest::last_acquisition();
        } else {
            ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP_LOOP, 0), 0);
            int position = -1, count = -1;
            const int size = static_cast<int>(s.size());
            ASSERT_EQ(tqStartRawSweepLoop(a.handle, s.data(), size, &position, &count), 0);
            // Hang guard only: a pass takes well under a millisecond at this pace.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (__atomic_load_n(&count, __ATOMIC_ACQUIRE) < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_GE(__atomic_load_n(&count, __ATOMIC_ACQUIRE), 2);
            cmd = vesktest::last_acquisition();  // the loop's command, before its stop
            ASSERT_EQ(tqAbort(a.handle), 0);     // the buffer now holds one whole pass
        }
        // The list counts the raw sweep's four steps at gain 0's offset, nothing beyond them.
        ASSERT_EQ(cmd.size(), 784u);
        const std::vector<vesktest::Pair> pairs = vesktest::rough_pairs(cmd);
        for (size_t k = 0; k < pairs.size(); ++k) {
            if (k < std::size(wantPairs)) {
                EXPECT_EQ(pairs[k].count, wantPairs[k].count) << "pair " << k;
                EXPECT_EQ(pairs[k].gain, wantPairs[k].gain) << "pair " << k;
            } else {
                EXPECT_EQ(pairs[k].count, 0) << "pair " << k;
            }
        }
        for (int k = 0; k < kSteps; ++k)
            EXPECT_NEAR(level_at(s.data() + k * kPpf * kPacket, kPpf * kPacket, 25e6, 32768.0), want[k], 0.5)
                << "step " << k;
        EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
    }
}

TEST(VeskRawSweep, WhoseRoughGainsNeedMoreThan128PairsIsRefused) {
    Analyser a("analyser=vesk;tone=1e9,-30");
    ASSERT_EQ(a.status, 0);
    // A new gain every 20 MHz: one pair per step.
    unsigned char gains[620];
    for (int k = 0; k < 620; ++k) gains[k] = static_cast<unsigned char>(k & 1);
    ASSERT_EQ(tqApplyRoughGain(a.handle, gains), 0);
    ASSERT_EQ(tqConfigureGain(a.handle, 0), 0);
    std::vector<short> s(144 * kPacket);
    ASSERT_EQ(tqConfigureRawSweep(a.handle, 100, 1, 144, TQ_RAW_SWEEP_STEP_20MHZ), 0);
    EXPECT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP, 0), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tqFetchRawSweep(a.handle, s.data()), TQ_ERR_DEVICE_NOT_CONFIGURED);
    // 128 steps fit, each with its own pair.
    ASSERT_EQ(tqConfigureRawSweep(a.handle, 100, 1, 128, TQ_RAW_SWEEP_STEP_20MHZ), 0);
    ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP, 0), 0);
    ASSERT_EQ(tqFetchRawSweep(a.handle, s.data()), 0);
    const std::vector<vesktest::Pair> pairs = vesktest::rough_pairs(vesktest::last_acquisition());
    for (int k = 0; k < 128; ++k) {
        EXPECT_EQ(pairs[k].count, 1) << "pair " << k;
        EXPECT_EQ(pairs[k].gain, 0x84 + ((5 + k) & 1)) << "pair " << k;  // 100 MHz: rough-gain index 5
    }
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

TEST(VeskRawStream, RealSamplesOnItsStreamingRecord) {
    Analyser a("analyser=vesk;tone=9.0031e9,-30");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(tqConfigureCenterSpan(a.handle, 9.0e9, 20e6), 0);
    ASSERT_EQ(tqConfigureLevel(a.handle, -20, TQ_ATTEN_AUTO), 0);
    ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_STREAM, TQ_RAW_STREAM_20MHZ), 0);
    std::vector<float> x(16 * kPacket);
    int triggers[17];
    // The stream runs at the host's own pace: a caller held back by a busy machine falls a ring
    // behind and is told so (-13, its block still written). Nothing else may stand in for 0.
    const int status = tqFetchRaw(a.handle, x.data(), triggers);
    const Device* d = tq_api_testing::device_of(a.handle);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->rawEngine, nullptr);
    if (d->rawEngine->Dropped() > 0)
        ASSERT_TRUE(status == 0 || status == TQ_ERR_PACKET_FRAMING) << status;
    else
        ASSERT_EQ(status, 0) << "no pair was left out, yet the block follows a gap";
    // 9 GHz lies on the 400 kHz grid: the tone 3.1 MHz above it shows 3.1 MHz above the IF.
    EXPECT_EQ(tone_if(x.data(), 4 * kPacket), 23.1e6);
    const std::vector<uint8_t> cmd = vesktest::last_acquisition();
    ASSERT_EQ(cmd.size(), 784u);
    const vesktest::Record r = vesktest::record(cmd, 0);
    // Row 8 (8.39-10.47 GHz): first LO 11.42 GHz, second 2.28 GHz.
    EXPECT_EQ(r.lo1Word, 28550);
    EXPECT_EQ(r.lo2Word, 456);
    EXPECT_EQ(r.lo1Step, 200);
    EXPECT_EQ(r.control[0], 0x00);
    EXPECT_EQ(r.control[1], 0x44);
    EXPECT_EQ(r.control[3], 0xE0);
    EXPECT_EQ(tqAbort(a.handle), 0);
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

}  // namespace
