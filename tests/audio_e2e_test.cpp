// Demodulated audio through the public interface on the simulated analyser: FM, AM, sidebands
// and CW from the simulator's sources, settings changed while the audio runs, the oscillator
// ratio, the plan's command, and faults in mid-stream.
#include <cstring>
#include <thread>

#include "api_testing.h"
#include "audio_util.h"
#include "device.h"
#include "engine_audio.h"

using namespace audiotest;
using Clock = std::chrono::steady_clock;

namespace {

// Samples of a block past its first 16 ms: a block that follows skipped ones fades in, and the
// filters settle meanwhile.
constexpr size_t kSettled = 512;

// Gains of the audio filters at f, from their analog prototypes (the bilinear transform at
// 640 kS/s and 32 kS/s moves them by far less than the tolerances): the third-order Chebyshev
// low-pass and the first-order Chebyshev high-pass (0.2 dB ripple, corners at the edge of the
// ripple band) and the first-order de-emphasis with time constant tau.
double chebyshev_eps2() { return std::pow(10.0, 0.2 / 10) - 1; }
double lowpass_gain(double f, double corner) {
    const double x = f / corner, t3 = 4 * x * x * x - 3 * x;
    return 1 / std::sqrt(1 + chebyshev_eps2() * t3 * t3);
}
double highpass_gain(double f, double corner) {
    const double x = corner / f;
    return 1 / std::sqrt(1 + chebyshev_eps2() * x * x);
}
double deemphasis_gain(double f, double tauUs) {
    const double x = 2 * M_PI * f * tauUs * 1e-6;
    return 1 / std::sqrt(1 + x * x);
}

// What the engine did so far, for failure messages.
std::string engine_state(const Listener& l) {
    const Device* d = tq_api_testing::device_of(l.handle);
    if (!d || !d->demodEngine) return "no audio engine";
    const CDemodEngine& e = *d->demodEngine;
    return "blocks " + std::to_string(e.BlocksCompleted()) + ", skipped " + std::to_string(e.BlocksSkipped()) +
           ", audio " + std::to_string(e.AudioBlocks()) + ", lost pairs " + std::to_string(d->lostPairs.load());
}

// Fetches `n` blocks and returns the last; every fetch must succeed.
std::vector<float> settled(Listener& l, int n) {
    std::vector<float> b;
    for (int i = 0; i < n; ++i) {
        b = l.Fetch();
        if (l.lastStatus != 0) ADD_FAILURE() << "fetch " << i << " returned " << l.lastStatus << "; " << engine_state(l);
    }
    return b;
}

}  // namespace

// FM: the discriminator gives the phase step per 640 kS/s sample times 160 kHz / IF bandwidth,
// so a deviation d becomes a sine of 2 pi d / 640,000 x 160,000 / bandwidth, then shaped by the
// de-emphasis and the audio filters.
struct FmCase {
    float ifBandwidth, deemphasis;
};
class AudioFm : public ::testing::TestWithParam<FmCase> {};

TEST_P(AudioFm, ToneAtTheDeviationsAmplitude) {
    const FmCase c = GetParam();
    Listener l("fm=97.1e6,-30,10e3,1000");
    ASSERT_EQ(l.status, 0);
    Demod d;
    d.ifBandwidth = c.ifBandwidth;
    d.deemphasis = c.deemphasis;
    ASSERT_EQ(l.Start(d), 0);
    const std::vector<float> b = settled(l, 2);
    const SineFit s = fit_sine(slice(b, kSettled, kBlock), kRate, 1000, 20);
    const double expected = 2 * M_PI * 10e3 / 640e3 * (160e3 / c.ifBandwidth) * deemphasis_gain(1000, c.deemphasis) *
                            lowpass_gain(1000, 8000) * highpass_gain(1000, 50);
    EXPECT_NEAR(s.freq, 1000, 0.5);
    EXPECT_NEAR(db(s.amplitude / expected), 0, 0.5);
    EXPECT_GE(s.sinadDb, 40);
}

INSTANTIATE_TEST_SUITE_P(Bandwidths, AudioFm, ::testing::Values(FmCase{160000, 75}, FmCase{80000, 1}));

// A fresh handle's settings give broadcast FM at 97.1 MHz without any tqConfigureDemod.
TEST(AudioFmDefaults, DefaultSettingsAreAudible) {
    Listener l("fm=97.1e6,-30,10e3,1000");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(tqConfigureLevel(l.handle, -20.0, TQ_ATTEN_AUTO), 0);
    ASSERT_EQ(tqInitiate(l.handle, TQ_MODE_AUDIO_DEMOD, 0), 0);
    const SineFit s = fit_sine(slice(settled(l, 2), kSettled, kBlock), kRate, 1000, 20);
    const double expected = 2 * M_PI * 10e3 / 640e3 * deemphasis_gain(1000, 75) * lowpass_gain(1000, 8000) *
                            highpass_gain(1000, 50);
    EXPECT_NEAR(db(s.amplitude / expected), 0, 0.5);
    EXPECT_GE(s.sinadDb, 40);
}

// AM: the automatic gain follows the carrier, so 50 % depth gives a sine of amplitude 0.5.
TEST(AudioAm, HalfDepthGivesHalfAmplitude) {
    Listener l("am=97.1e6,-30,0.5,1000");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(demod_of(TQ_DEMOD_AM)), 0);
    const std::vector<float> b = settled(l, 2);
    const SineFit s = fit_sine(slice(b, kSettled, kBlock), kRate, 1000, 20);
    EXPECT_NEAR(s.freq, 1000, 0.5);
    EXPECT_NEAR(db(s.amplitude / (0.5 * lowpass_gain(1000, 8000) * highpass_gain(1000, 50))), 0, 0.5);
    EXPECT_GE(s.sinadDb, 35);
}

// Sidebands: a tone 1,005 Hz from the demodulation frequency comes out at 1,005 Hz in its own
// sideband and at least 40 dB weaker in the other; CW puts its carrier at 520 Hz.
struct SidebandCase {
    const char* name;
    const char* scene;
    int type, other;
    double tone;
};
class AudioSideband : public ::testing::TestWithParam<SidebandCase> {};

TEST_P(AudioSideband, ToneInItsSidebandOnly) {
    const SidebandCase c = GetParam();
    Listener l(c.scene);
    ASSERT_EQ(l.status, 0);
    Demod d = demod_of(c.type);
    ASSERT_EQ(l.Start(d), 0);
    const SineFit s = fit_sine(slice(settled(l, 2), kSettled, kBlock), kRate, c.tone, 20);
    EXPECT_NEAR(s.freq, c.tone, 0.5);
    EXPECT_GE(s.sinadDb, 40);
    // The other sideband, switched while the audio runs.
    d.type = c.other;
    ASSERT_EQ(l.Configure(d), 0);
    const SineFit o = fit_sine(slice(settled(l, 3), kSettled, kBlock), kRate, c.tone, 0.5);
    EXPECT_LE(db(o.amplitude / s.amplitude), -40);
}

INSTANTIATE_TEST_SUITE_P(
    Types, AudioSideband,
    ::testing::Values(SidebandCase{"USB", "tone=97.101005e6,-30", TQ_DEMOD_USB, TQ_DEMOD_LSB, 1005},
                      SidebandCase{"LSB", "tone=97.098995e6,-30", TQ_DEMOD_LSB, TQ_DEMOD_USB, 1005},
                      SidebandCase{"CW", "tone=97.1e6,-30", TQ_DEMOD_CW, TQ_DEMOD_USB, 520}),
    [](const ::testing::TestParamInfo<SidebandCase>& i) { return std::string(i.param.name); });

// With an oscillator ratio far from 1 the channel is still where the caller asked: a tone 1 kHz
// above the demodulation frequency is a 1 kHz tone (ignoring a ratio of 1.00002 at 97 MHz would
// put it near 3 kHz).
TEST(AudioTuning, OscillatorRatioDoesNotMistune) {
    Listener l("analyser=lumor,osc=1.00002;tone=97.101e6,-30");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(demod_of(TQ_DEMOD_USB)), 0);
    const SineFit s = fit_sine(slice(settled(l, 2), kSettled, kBlock));
    EXPECT_NEAR(s.freq, 1000, 0.5);
}

// The plan tunes the stream to the 400 kHz grid: 97.1 MHz streams from an LO of 97.2 MHz.
TEST(AudioPlan, StreamsFromTheGridBesideTheCentre) {
    Listener l("fm=97.1e6,-30,10e3,1000");
    ASSERT_EQ(l.status, 0);
    const size_t before = tqsim::command_log(0).size();
    ASSERT_EQ(l.Start(Demod{}), 0);
    const auto log = tqsim::command_log(0);
    // The open's last command (the port) is posted without waiting for its send and may come
    // after `before` on a busy machine: the stream is the first acquire from there.
    size_t at = before;
    while (at < log.size() && (log[at].empty() || log[at][0] != 0x00)) ++at;
    ASSERT_LT(at, log.size());
    const std::vector<uint8_t>& cmd = log[at];
    ASSERT_GE(cmd.size(), 32u);
    EXPECT_EQ(cmd[0], 0x00);                             // acquire
    EXPECT_EQ(cmd[4] | (cmd[5] << 8), 2);                // stream
    EXPECT_EQ(cmd[16 + 4] | (cmd[16 + 5] << 8), 23000);  // second LO 2.30 GHz
    EXPECT_EQ(cmd[16 + 6] | (cmd[16 + 7] << 8), 25372);  // first LO 97.2 MHz + 2.44 GHz
    EXPECT_EQ(cmd[16 + 0] & 0x03, 0);                    // a streaming record
}

// A centre the analyser cannot tune to is refused at initiate; the device stays idle.
TEST(AudioPlan, RefusesACentreOutOfRange) {
    Listener l("fm=97.1e6,-30,10e3,1000");
    ASSERT_EQ(l.status, 0);
    for (double centre : {7e9, 1000.0, -5e6}) {
        Demod d;
        d.centre = centre;
        EXPECT_EQ(l.Start(d), TQ_ERR_FREQUENCY_RANGE) << centre;
        EXPECT_EQ(l.Fetch().size(), static_cast<size_t>(kBlock));
        EXPECT_EQ(l.lastStatus, TQ_ERR_DEVICE_NOT_CONFIGURED) << centre;
    }
    EXPECT_EQ(tqConfigureDemod(l.handle, TQ_DEMOD_FM, NAN, 160e3f, 8e3f, 50.0f, 75.0f), TQ_ERR_INVALID_PARAMETER);
}

// Retuning from an FM station to an AM station while the audio runs: the new station within
// three blocks, and nothing on the way that is not a number or louder than the signals.
TEST(AudioTuning, RetuneAndChangeTypeWhileRunning) {
    Listener l("fm=97.1e6,-30,10e3,1000;am=97.3e6,-30,0.5,400");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(Demod{}), 0);
    const std::vector<float> before = settled(l, 2);
    const SineFit f0 = fit_sine(slice(before, kSettled, kBlock), kRate, 1000, 20);
    ASSERT_GE(f0.sinadDb, 40);

    Demod d = demod_of(TQ_DEMOD_AM);
    d.centre = 97.3e6;
    ASSERT_EQ(l.Configure(d), 0);
    std::vector<std::vector<float>> after;
    for (int i = 0; i < 3; ++i) {
        after.push_back(l.Fetch());
        EXPECT_EQ(l.lastStatus, 0);
    }
    const SineFit f1 = fit_sine(slice(after.back(), kSettled, kBlock), kRate, 400, 20);
    EXPECT_NEAR(f1.freq, 400, 0.5);
    EXPECT_NEAR(db(f1.amplitude / (0.5 * lowpass_gain(400, 8000) * highpass_gain(400, 50))), 0, 0.5);
    const double bound = 1.1 * std::max(f0.amplitude, f1.amplitude);
    for (const auto& b : after)
        for (float v : b) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LE(std::fabs(v), bound);
        }
}

// Faults in mid-stream: every fetch returns in time with a status, abort and close return in
// time, and the status says what happened.
struct FaultCase {
    const char* name;
    tqsim::Fault fault;
    int expected;  // a status some fetch must return (0: every fetch returns 0)
    bool final;    // the fault lasts: the first fetch that reports it ends the test
};
class AudioFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AudioFaults, EveryFetchReturnsWithAStatus) {
    const FaultCase c = GetParam();
    // A plain carrier costs the simulator least; the audio is the discriminator's silence.
    Listener l("tone=97.1e6,-30");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(Demod{}), 0);
    settled(l, 1);
    tqsim::inject_fault(0, c.fault, tqsim::pairs_sent(0) + 50);
    bool seen = c.expected == 0;
    for (int i = 0; i < 6; ++i) {
        const auto t0 = Clock::now();
        l.Fetch();
        EXPECT_LT(Clock::now() - t0, kStatusWithin) << "fetch " << i;
        if (c.expected == 0) {
            EXPECT_EQ(l.lastStatus, 0);
        }
        if (l.lastStatus == c.expected) seen = true;
        if (seen && c.final) break;
    }
    EXPECT_TRUE(seen);
    auto t0 = Clock::now();
    tqAbort(l.handle);
    EXPECT_LT(Clock::now() - t0, kStatusWithin);
    t0 = Clock::now();
    tqCloseDevice(l.handle);
    l.handle = -1;
    EXPECT_LT(Clock::now() - t0, kStatusWithin);
}

INSTANTIATE_TEST_SUITE_P(
    MidStream, AudioFaults,
    ::testing::Values(FaultCase{"unplug", tqsim::Fault::Unplug, TQ_ERR_DEVICE_NOT_OPEN, true},
                      FaultCase{"silent", tqsim::Fault::Silent, TQ_ERR_DEVICE_NOT_STREAMING, true},
                      FaultCase{"timeout", tqsim::Fault::Timeout, TQ_ERR_DEVICE_NOT_STREAMING, false},
                      FaultCase{"seqgap", tqsim::Fault::SeqGap, TQ_ERR_PACKET_FRAMING, false},
                      FaultCase{"overflow", tqsim::Fault::Overflow, 0, false}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });
