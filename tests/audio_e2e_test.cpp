// Demodulated audio through the public interface on the simulated analyser: FM, AM, sidebands
// and CW from the simulator's sources, settings changed and stations retuned while the audio
// runs, the oscillator ratio, the plan's command, and faults in mid-stream. The tests that
// measure the audio stream at the simulator's fast pace ("pace=fast"): what they measure does
// not depend on the pace.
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

// What the engine did so far, for failure messages.
std::string engine_state(const Listener& l) {
    const Device* d = tq_api_testing::device_of(l.handle);
    if (!d || !d->demodEngine) return "no audio engine";
    const CDemodEngine& e = *d->demodEngine;
    return "blocks " + std::to_string(e.BlocksCompleted()) + ", skipped " + std::to_string(e.BlocksSkipped()) +
           ", audio " + std::to_string(e.AudioBlocks()) + ", lost pairs " + std::to_string(d->lostPairs.load());
}

uint64_t blocks_skipped(const Listener& l) {
    const Device* d = tq_api_testing::device_of(l.handle);
    return d && d->demodEngine ? d->demodEngine->BlocksSkipped() : 0;
}

// Fetches `n` blocks and returns the last. At the simulator's fast pace no data is lost, so every
// fetch returns 0, or TQ_ERR_PACKET_FRAMING where the engine had to drop blocks because it fell
// behind (a slow host: the sanitizers, a loaded machine); such a block is whole past its fade-in.
std::vector<float> settled(Listener& l, int n) {
    std::vector<float> b;
    for (int i = 0; i < n; ++i) {
        b = l.Fetch();
        const bool dropped = l.lastStatus == TQ_ERR_PACKET_FRAMING && blocks_skipped(l) > 0;
        if (l.lastStatus != 0 && !dropped)
            ADD_FAILURE() << "fetch " << i << " returned " << l.lastStatus << "; " << engine_state(l);
    }
    return b;
}

// The amplitude of the audio tone, which must be where the modulation put it.
double tone_amplitude(const std::vector<float>& block, double tone) {
    const SineFit s = fit_sine(slice(block, kSettled, kBlock), kRate, tone, 20);
    EXPECT_NEAR(s.freq, tone, 0.5);
    EXPECT_GE(s.sinadDb, 35);
    return s.amplitude;
}

}  // namespace

// Audio amplitudes against the demodulators' definitions (audio_util.h), to 0.1 dB: a scale
// 5 % off (0.42 dB) fails. The analyser streams at the simulator's fast pace: these tests are
// about the measurement, which does not depend on the pace.
struct AmplitudeCase {
    const char* name;
    Demod demod;
    double modulation;  // FM: peak deviation (Hz); AM: depth
    double tone;        // Hz
};
void PrintTo(const AmplitudeCase& c, std::ostream* os) { *os << c.name; }
class AudioAmplitude : public ::testing::TestWithParam<AmplitudeCase> {};

TEST_P(AudioAmplitude, ToneAtTheAmplitudeItsModulationGives) {
    const AmplitudeCase c = GetParam();
    const bool fm = c.demod.type == TQ_DEMOD_FM;
    char scene[160];
    std::snprintf(scene, sizeof scene, "pace=fast;%s=%.1f,-30,%g,%g", fm ? "fm" : "am", c.demod.centre,
                  c.modulation, c.tone);
    Listener l(scene);
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(c.demod), 0);
    const double expected =
        fm ? fm_amplitude(c.demod, c.modulation, c.tone) : am_amplitude(c.demod, c.modulation, c.tone);
    EXPECT_NEAR(db(tone_amplitude(settled(l, 3), c.tone) / expected), 0, 0.1) << "expected " << expected;
}

// Type, centre, IF bandwidth, low-pass, high-pass, de-emphasis. The cases put the tone where each
// filter weighs it: on the de-emphasis' slope, at the low-pass' ripple edge, near the high-pass
// corner, and the discriminator's scale at four IF bandwidths.
INSTANTIATE_TEST_SUITE_P(
    Modulations, AudioAmplitude,
    ::testing::Values(
        AmplitudeCase{"FmBroadcast", {TQ_DEMOD_FM, 97.1e6, 160e3f, 8000, 50, 75}, 10e3, 1000},
        AmplitudeCase{"FmWideNoDeemphasis", {TQ_DEMOD_FM, 97.1e6, 80e3f, 8000, 50, 1}, 10e3, 1000},
        AmplitudeCase{"FmAtLowPassEdge", {TQ_DEMOD_FM, 97.1e6, 200e3f, 3000, 300, 50}, 5e3, 2500},
        AmplitudeCase{"FmNarrowNearHighPass", {TQ_DEMOD_FM, 97.1e6, 20e3f, 3000, 300, 100}, 2.5e3, 400},
        AmplitudeCase{"AmHalfDepth", {TQ_DEMOD_AM, 97.1e6, 160e3f, 8000, 50, 75}, 0.5, 1000},
        AmplitudeCase{"AmDeepAtLowPassEdge", {TQ_DEMOD_AM, 97.1e6, 20e3f, 3000, 300, 75}, 0.8, 2800},
        AmplitudeCase{"AmShallowNearHighPass", {TQ_DEMOD_AM, 97.1e6, 10e3f, 3000, 300, 75}, 0.3, 400}),
    [](const ::testing::TestParamInfo<AmplitudeCase>& i) { return std::string(i.param.name); });

// A fresh handle's settings give broadcast FM at 97.1 MHz without any tqConfigureDemod: 160 kHz,
// low-pass 8 kHz, high-pass 50 Hz, 75 us de-emphasis. Fast pace: a measurement.
TEST(AudioFmDefaults, DefaultSettingsAreAudible) {
    Listener l("pace=fast;fm=97.1e6,-30,10e3,1000");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(tqConfigureLevel(l.handle, -20.0, TQ_ATTEN_AUTO), 0);
    ASSERT_EQ(tqInitiate(l.handle, TQ_MODE_AUDIO_DEMOD, 0), 0);
    const double expected = fm_amplitude(Demod{}, 10e3, 1000);
    EXPECT_NEAR(db(tone_amplitude(settled(l, 2), 1000) / expected), 0, 0.1);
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
    ::testing::Values(SidebandCase{"USB", "pace=fast;tone=97.101005e6,-30", TQ_DEMOD_USB, TQ_DEMOD_LSB, 1005},
                      SidebandCase{"LSB", "pace=fast;tone=97.098995e6,-30", TQ_DEMOD_LSB, TQ_DEMOD_USB, 1005},
                      SidebandCase{"CW", "pace=fast;tone=97.1e6,-30", TQ_DEMOD_CW, TQ_DEMOD_USB, 520}),
    [](const ::testing::TestParamInfo<SidebandCase>& i) { return std::string(i.param.name); });

// With an oscillator ratio far from 1 the channel is still where the caller asked: a tone 1 kHz
// above the demodulation frequency is a 1 kHz tone (ignoring a ratio of 1.00002 at 97 MHz would
// put it near 3 kHz).
TEST(AudioTuning, OscillatorRatioDoesNotMistune) {
    Listener l("pace=fast;analyser=lumor,osc=1.00002;tone=97.101e6,-30");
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
    Listener l("pace=fast;fm=97.1e6,-30,10e3,1000;am=97.3e6,-30,0.5,400");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(Demod{}), 0);
    const std::vector<float> before = settled(l, 2);
    const SineFit f0 = fit_sine(slice(before, kSettled, kBlock), kRate, 1000, 20);
    ASSERT_GE(f0.sinadDb, 40);

    Demod d = demod_of(TQ_DEMOD_AM);
    d.centre = 97.3e6;
    ASSERT_EQ(l.Configure(d), 0);
    std::vector<std::vector<float>> after;
    for (int i = 0; i < 3; ++i) after.push_back(settled(l, 1));
    const SineFit f1 = fit_sine(slice(after.back(), kSettled, kBlock), kRate, 400, 20);
    EXPECT_NEAR(f1.freq, 400, 0.5);
    EXPECT_NEAR(db(f1.amplitude / am_amplitude(d, 0.5, 400)), 0, 0.1);
    const double bound = 1.1 * std::max(f0.amplitude, f1.amplitude);
    for (const auto& b : after)
        for (float v : b) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LE(std::fabs(v), bound);
        }
}

namespace {

// Stream commands (not the stops, which repeat them with the stop bits) the analyser got from
// entry `from` of its command log on.
int stream_starts(size_t from) {
    const auto log = tqsim::command_log(0);
    int n = 0;
    for (size_t i = from; i < log.size(); ++i) {
        const std::vector<uint8_t>& c = log[i];
        if (c.size() >= 32 && c[0] == 0x00 && (c[4] | (c[5] << 8)) == 2 && (c[16] & 0x03) == 0) ++n;
    }
    return n;
}

}  // namespace

// Retuning while the audio runs, the stream at 97.2 MHz for 97.1 MHz: a station the IF still
// passes (its channel within 10.5 MHz of the LO) is tuned in the running stream, one farther off
// by streaming from a new LO; either way it is heard at its tone and amplitude. Fast pace: the
// tests measure the tone.
struct RetuneCase {
    const char* name;
    Demod to;
    double modulation, tone;  // as in AmplitudeCase
    bool newStream;
};
void PrintTo(const RetuneCase& c, std::ostream* os) { *os << c.name; }
class AudioRetune : public ::testing::TestWithParam<RetuneCase> {};

TEST_P(AudioRetune, StationIsHeardAtItsTone) {
    const RetuneCase c = GetParam();
    Listener l("pace=fast;fm=97.1e6,-30,10e3,1000;fm=107.5e6,-30,5e3,700;am=110e6,-30,0.5,400");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(Demod{}), 0);
    settled(l, 1);
    const size_t logged = tqsim::command_log(0).size();
    ASSERT_EQ(l.Configure(c.to), 0);
    const std::vector<float> b = settled(l, 3);
    const double expected = c.to.type == TQ_DEMOD_FM ? fm_amplitude(c.to, c.modulation, c.tone)
                                                     : am_amplitude(c.to, c.modulation, c.tone);
    EXPECT_NEAR(db(tone_amplitude(b, c.tone) / expected), 0, 0.1) << engine_state(l);
    EXPECT_EQ(stream_starts(logged), c.newStream ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stations, AudioRetune,
    ::testing::Values(
        RetuneCase{"Fm10_3MHzOff", {TQ_DEMOD_FM, 107.5e6, 160e3f, 8000, 50, 75}, 5e3, 700, false},
        RetuneCase{"Am12_8MHzOff", {TQ_DEMOD_AM, 110e6, 160e3f, 8000, 50, 75}, 0.5, 400, true}),
    [](const ::testing::TestParamInfo<RetuneCase>& i) { return std::string(i.param.name); });

// A centre the analyser cannot tune to is refused while the audio runs, which goes on unchanged.
// Fast pace: the test measures the tone.
TEST(AudioTuning, RefusesACentreOutOfRangeWhileRunning) {
    Listener l("pace=fast;fm=97.1e6,-30,10e3,1000");
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(l.Start(Demod{}), 0);
    settled(l, 1);
    Demod far;
    far.centre = 7e9;
    EXPECT_EQ(l.Configure(far), TQ_ERR_FREQUENCY_RANGE);
    EXPECT_NEAR(db(tone_amplitude(settled(l, 3), 1000) / fm_amplitude(Demod{}, 10e3, 1000)), 0, 0.1);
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
        if (c.expected == 0 && l.lastStatus != 0) {
            // Only the engine's own drops on a slow host may interrupt a stream that lost nothing.
            EXPECT_EQ(l.lastStatus, TQ_ERR_PACKET_FRAMING);
            EXPECT_GT(blocks_skipped(l), 0u) << l.lastStatus;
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
