// The audio engine on synthetic streams: tuning, block assembly, the mixers against the
// straightforward chain, the demodulators, settings changes and the hand-over to the fetch.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "audio_util.h"
#include "device.h"
#include "engine_audio.h"

using namespace audiotest;
namespace au = tq::audio;

namespace {

constexpr double kFs = 80e6;
constexpr double kTuned = 97.2e6;

// A carrier at `offset` from the tuned centre (the 20 MHz IF), amplitude `amp` of full scale,
// times a modulation that repeats every mod.size() samples (none: a plain tone).
struct Component {
    double offset;
    double amp;
    std::vector<std::complex<double>> mod;
};

Component fm(double offset, double dev, double tone, double amp = 0.3) {
    const int period = static_cast<int>(std::lround(kFs / tone));
    Component c{offset, amp, std::vector<std::complex<double>>(period)};
    for (int i = 0; i < period; ++i) c.mod[i] = std::polar(1.0, dev / tone * std::sin(2 * M_PI * i / period));
    return c;
}

Component am(double offset, double depth, double tone, double amp = 0.3) {
    const int period = static_cast<int>(std::lround(kFs / tone));
    Component c{offset, amp, std::vector<std::complex<double>>(period)};
    for (int i = 0; i < period; ++i) c.mod[i] = 1 + depth * std::sin(2 * M_PI * i / period);
    return c;
}

Component tone(double offset, double amp = 0.3) { return Component{offset, amp, {1.0}}; }

// The analyser's stream at 80 MS/s, pair by pair. Every test's stream repeats: its carriers lie on
// whole hertz and its modulations repeat every mod.size() samples. One period is made once, with
// each sample's phase exact, and the pairs are copied from it: the same samples as making every
// pair afresh, at a fraction of the cost (the engine's tests feed it minutes of stream, which
// took minutes to make under the thread sanitizer).
class Stream {
public:
    Stream(std::initializer_list<Component> parts) : components(parts), pair(PAIR_SAMPLES) { MakePeriod(); }
    const int16_t* Next() {
        if (!period.empty()) {
            for (size_t i = 0; i < pair.size();) {
                const size_t at = static_cast<size_t>(n % static_cast<int64_t>(period.size()));
                const size_t k = std::min(pair.size() - i, period.size() - at);
                std::copy(period.begin() + at, period.begin() + at + k, pair.begin() + i);
                i += k;
                n += static_cast<int64_t>(k);
            }
            return pair.data();
        }
        for (int i = 0; i < PAIR_SAMPLES; ++i) pair[i] = Sample(n + i);
        n += PAIR_SAMPLES;
        return pair.data();
    }
    // Feeds pairs until the engine completes one more block.
    void FeedBlock(CDemodEngine& e) {
        const uint64_t before = e.BlocksCompleted();
        while (e.BlocksCompleted() == before) e.Store(Next());
    }
    int64_t n = 0;

private:
    static constexpr int64_t kRate = 80000000;
    static constexpr int64_t kLongestPeriod = int64_t{1} << 24;  // 0.2 s, 32 MiB

    // Sample t of the stream, its carriers' phases taken exactly (whole hertz times the sample
    // number, modulo the rate).
    int16_t Sample(int64_t t) const {
        double x = 0.0;
        for (const Component& c : components) {
            if (c.amp == 0.0) continue;
            const int64_t f = std::llround(20e6 + c.offset);  // whole hertz in every test
            const int64_t turn = ((f % kRate) * (t % kRate)) % kRate;
            const std::complex<double> z = std::polar(1.0, 2 * M_PI * static_cast<double>(turn) / kRate);
            x += c.amp * (z * c.mod[static_cast<size_t>(t % static_cast<int64_t>(c.mod.size()))]).real();
        }
        return static_cast<int16_t>(std::lround(32767.0 * x));
    }
    void MakePeriod() {
        int64_t length = 1;
        for (const Component& c : components) {
            if (c.amp == 0.0) continue;
            const int64_t f = std::llround(20e6 + c.offset);
            length = std::lcm(length, kRate / std::gcd(f, kRate));
            length = std::lcm(length, static_cast<int64_t>(c.mod.size()));
            if (length > kLongestPeriod) return;  // made pair by pair instead
        }
        period.resize(static_cast<size_t>(length));
        for (int64_t t = 0; t < length; ++t) period[static_cast<size_t>(t)] = Sample(t);
    }

    std::vector<Component> components;
    std::vector<int16_t> pair;
    std::vector<int16_t> period;
};

AudioConfig config(int type, double centre, double ifbw = 160000, double hp = 50, double lp = 8000, double de = 75) {
    return AudioConfig{type, centre, ifbw, hp, lp, de};
}

}  // namespace

TEST(AudioSettings, CheckSettingsClampsAndTurnsCwIntoLowerSideband) {
    AudioConfig c{TQ_DEMOD_CW, 100e6, 1e6, 10, 15000, 0.5};
    EXPECT_EQ(CDemodEngine::CheckSettings(c), 0);
    EXPECT_EQ(c.type, TQ_DEMOD_LSB);
    EXPECT_EQ(c.centerFreq, 100000520.0);
    EXPECT_EQ(c.ifBandwidth, 500000.0);
    EXPECT_EQ(c.highPassFreq, 20.0);
    EXPECT_EQ(c.lowPassFreq, 12000.0);
    EXPECT_EQ(c.fmDeemphasis, 1.0);

    AudioConfig n{7, 97e6, NAN, NAN, INFINITY, -INFINITY};
    CDemodEngine::CheckSettings(n);
    EXPECT_EQ(n.type, 7);
    EXPECT_EQ(n.ifBandwidth, 2000.0);
    EXPECT_EQ(n.highPassFreq, 20.0);
    EXPECT_EQ(n.lowPassFreq, 12000.0);
    EXPECT_EQ(n.fmDeemphasis, 1.0);
}

TEST(AudioSettings, OffsetSplitsIntoWholeKilohertzAndRest) {
    struct Case {
        double offset;
        int kHz;
        double rest;
    } cases[] = {{12345, 12, 345}, {-12345, -12, -345}, {499.9, 0, 499.9}, {500, 1, -500}, {0, 0, 0}};
    for (const Case& c : cases) {
        const au::OffsetSplit s = au::split_offset(c.offset);
        EXPECT_EQ(s.kHz, c.kHz) << c.offset;
        EXPECT_NEAR(s.restHz, c.rest, 1e-9) << c.offset;
    }
}

TEST(AudioSettings, OffsetUsesTheOscillatorRatioAndStaysInsideTheStream) {
    AudioConfig c = config(TQ_DEMOD_FM, 97.1e6 * 1.00002);
    CDemodEngine::CheckSettings(c);
    EXPECT_NEAR(au::channel_offset(c, kTuned, 1.00002), -100000.0, 1e-6);
    // The stream reaches a channel whose edges lie within the 10.5 MHz the IF passes either way
    // of the tuned centre; beyond that the channel stops at the edge.
    for (double off : {10.42e6, -10.42e6, 10.43e6, -10.43e6}) {
        c.centerFreq = kTuned + off;
        EXPECT_EQ(au::stream_reaches(c, kTuned, 1.0), std::fabs(off) < 10.425e6) << off;
        EXPECT_EQ(au::channel_offset(c, kTuned, 1.0), std::clamp(off, -10.42e6, 10.42e6)) << off;
    }
    c.centerFreq = 500e6;
    EXPECT_EQ(au::channel_offset(c, kTuned, 1.0), 10.5e6 - 80000);
    c.centerFreq = -1e9;
    EXPECT_EQ(au::channel_offset(c, kTuned, 1.0), -(10.5e6 - 80000));
    c.centerFreq = NAN;
    EXPECT_EQ(au::channel_offset(c, kTuned, 1.0), 0.0);
    EXPECT_FALSE(au::stream_reaches(c, kTuned, 1.0));
}

TEST(AudioSettings, CoarseOscillatorTableRepeatsSeamlessly) {
    for (int kHz : {0, 12, -345, 9920}) {
        std::vector<float> c(au::kCoarsePeriod), s(au::kCoarsePeriod);
        au::fill_coarse_table(kHz, c.data(), s.data());
        const double f = 0.25 + kHz / 80000.0;
        // Entry i is the oscillator at sample i; the entry after the last would be entry 0.
        for (int i : {0, 1, 777, au::kCoarsePeriod - 1}) {
            EXPECT_NEAR(c[i], std::cos(2 * M_PI * std::fmod(f * i, 1.0)), 1e-6) << kHz << " " << i;
            EXPECT_NEAR(s[i], std::sin(2 * M_PI * std::fmod(f * i, 1.0)), 1e-6) << kHz << " " << i;
        }
        EXPECT_NEAR(c[0], std::cos(2 * M_PI * std::fmod(f * au::kCoarsePeriod, 1.0)), 1e-9);
    }
}

TEST(AudioSettings, HilbertTransformerTaps) {
    const double* h = au::hilbert_taps();
    EXPECT_DOUBLE_EQ(h[62], 0.9994281838);
    EXPECT_DOUBLE_EQ(h[0], 0.0012698413);
    EXPECT_DOUBLE_EQ(h[126], -0.0012698413);
    for (int k = 1; k < au::kHilbertTaps; k += 2) EXPECT_EQ(h[k], 0.0) << k;
    EXPECT_EQ(h[63], 0.0);
    // Its gain at a quarter of the sample rate: sum of h[k] sin(pi/2 (63 - k)).
    double g = 0;
    for (int k = 0; k < au::kHilbertTaps; ++k) g += h[k] * std::sin(M_PI / 2 * (63 - k));
    EXPECT_NEAR(g, au::kHilbertGain, 1e-8);
}

// ---- block assembly -----------------------------------------------------------------------------

TEST(AudioEngine, BlocksOf128MillisecondsFromPairs) {
    CDemodEngine e(kTuned, config(TQ_DEMOD_FM, 97.1e6));
    std::vector<int16_t> zeros(PAIR_SAMPLES, 0);
    for (int i = 0; i < 34; ++i) e.Store(zeros.data());
    EXPECT_EQ(e.BlocksCompleted(), 0u);
    EXPECT_EQ(e.FillPosition(), 34 * PAIR_SAMPLES);  // 10,166,272
    e.Store(zeros.data());
    EXPECT_EQ(e.BlocksCompleted(), 1u);
    EXPECT_EQ(e.FillPosition(), 225280);
#if !defined(__SANITIZE_THREAD__)  // 750 M samples: minutes under the thread sanitizer
    // 2,500 pairs are exactly 73 blocks: the last pair completes a block and carries nothing.
    for (int i = 35; i < 2500; ++i) e.Store(zeros.data());
    EXPECT_EQ(e.BlocksCompleted(), 73u);
    EXPECT_EQ(e.FillPosition(), 0);
#endif
}

// ---- the mixers ---------------------------------------------------------------------------------

// One mixer branch against the chain computed sample by sample: table product, IIR at 80 MS/s,
// every 25th sample from the 25th, FIR at 3.2 MS/s, every 5th from the 5th. Two blocks, so the
// filters' history is carried too.
TEST(AudioMixer, SameSamplesAsTheStraightforwardChain) {
    const int kHz = 12;
    std::vector<float> table[2] = {std::vector<float>(au::kCoarsePeriod), std::vector<float>(au::kCoarsePeriod)};
    au::fill_coarse_table(kHz, table[0].data(), table[1].data());
    double iirTaps[8];
    std::vector<float> firTaps(au::kChannelTaps);
    au::ChannelMixer::IirTaps(iirTaps);
    au::ChannelMixer::FirTaps(firTaps.data());

    // The wanted tone 345 Hz above the coarse oscillator, and one 300 kHz away that the filters remove.
    std::vector<float> block(au::kBlockSamples);
    for (int k = 0; k < 2; ++k) {
        au::ChannelMixer mixer;
        double z[3] = {0, 0, 0};
        std::vector<double> mid;
        std::vector<float> out(au::kChannelSamples);
        int64_t n = 0;
        for (int b = 0; b < 2; ++b) {
            for (int i = 0; i < au::kBlockSamples; ++i, ++n) {
                const double t = n / kFs;
                block[i] = static_cast<float>(0.2 * std::cos(2 * M_PI * (20.012345e6) * t + 0.3) +
                                              0.2 * std::cos(2 * M_PI * (20.312e6) * t));
            }
            mixer.Process(block.data(), table[k].data(), out.data());
            // Reference: direct form II transposed in double, normalised taps.
            const double a0 = iirTaps[4];
            for (int i = 0; i < au::kBlockSamples; ++i) {
                const double x = static_cast<double>(block[i]) * table[k][i % au::kCoarsePeriod];
                const double y = iirTaps[0] / a0 * x + z[0];
                z[0] = iirTaps[1] / a0 * x - iirTaps[5] / a0 * y + z[1];
                z[1] = iirTaps[2] / a0 * x - iirTaps[6] / a0 * y + z[2];
                z[2] = iirTaps[3] / a0 * x - iirTaps[7] / a0 * y;
                if (i % 25 == 24) mid.push_back(y);
            }
            double maxDiff = 0, rms = 0;
            for (int m = 0; m < au::kChannelSamples; ++m) {
                const size_t last = static_cast<size_t>(b) * au::kMidSamples + 5 * m + 4;  // index in mid
                double acc = 0;
                for (int j = 0; j < au::kChannelTaps && j <= static_cast<int>(last); ++j)
                    acc += firTaps[j] * mid[last - j];
                maxDiff = std::max(maxDiff, std::fabs(acc - out[m]));
                rms += acc * acc;
            }
            rms = std::sqrt(rms / au::kChannelSamples);
            // The wanted tone comes out at half its amplitude (0.1); float rounding only.
            EXPECT_NEAR(rms, 0.1 / std::sqrt(2.0), 0.002) << k << " " << b;
            EXPECT_LT(maxDiff, 2e-5) << "branch " << k << " block " << b;
        }
    }
}

// ---- demodulation in lock step: every block reaches the audio -----------------------------------

namespace {

// Feeds one block at a time and takes its audio before the next, so nothing is skipped.
std::vector<float> lockstep(CDemodEngine& e, Stream& s, int blocks, std::vector<int>* statuses = nullptr) {
    std::vector<float> all;
    for (int b = 0; b < blocks; ++b) {
        s.FeedBlock(e);
        std::vector<float> a(kBlock, NAN);
        const int st = e.Get(a.data());
        if (statuses) statuses->push_back(st);
        all.insert(all.end(), a.begin(), a.end());
    }
    return all;
}

// Waits until the engine has prepared `count` settings in all.
bool prepared(const CDemodEngine& e, uint64_t count) {
    for (int i = 0; i < 5000 && e.SettingsPrepared() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return e.SettingsPrepared() >= count;
}

}  // namespace

// A sine fitted across three consecutive blocks leaves nothing but noise: no phase or gain step
// where one block ends and the next begins.
TEST(AudioEngine, NoStepAtBlockBoundaries) {
    struct Case {
        const char* name;
        int type;
        Component signal;
        double toneHz;
    } cases[] = {
        {"FM", TQ_DEMOD_FM, fm(-100e3, 10e3, 1000), 1000},
        {"AM", TQ_DEMOD_AM, am(-100e3, 0.5, 1000), 1000},
        {"USB", TQ_DEMOD_USB, tone(-100e3 + 1005), 1005},
    };
    for (const Case& c : cases) {
        CDemodEngine e(kTuned, config(c.type, 97.1e6));
        Stream s{c.signal};
        const std::vector<float> audio = lockstep(e, s, 3);
        EXPECT_EQ(e.BlocksSkipped(), 0u) << c.name;
        // Blocks 1 and 2 (the first holds the start).
        const SineFit f = fit_sine(slice(audio, kBlock, 3 * kBlock), kRate, c.toneHz, 5);
        EXPECT_NEAR(f.freq, c.toneHz, 0.01) << c.name;
        EXPECT_GT(f.sinadDb, 60) << c.name;
        for (int b = 1; b < 3; ++b) {
            const SineFit g = fit_sine(slice(audio, b * kBlock, (b + 1) * kBlock), kRate, c.toneHz, 5);
            EXPECT_NEAR(db(g.amplitude / f.amplitude), 0, 0.05) << c.name << " block " << b;
        }
    }
}

// Retuning from one FM station to another and switching to AM: each acts on the first block
// completed after the change was prepared; no sample is out of bounds on the way.
TEST(AudioEngine, SettingsActAtTheNextBlockWithoutAClick) {
    CDemodEngine e(kTuned, config(TQ_DEMOD_FM, 97.1e6));
    Stream s{fm(-100e3, 10e3, 1000, 0.2), am(100e3, 0.5, 400, 0.2)};
    std::vector<float> before = lockstep(e, s, 3);
    const SineFit f0 = fit_sine(slice(before, 2 * kBlock, 3 * kBlock), kRate, 1000, 5);
    EXPECT_GT(f0.sinadDb, 40);

    e.UpdateSettings(config(TQ_DEMOD_AM, 97.3e6));
    ASSERT_TRUE(prepared(e, 2));
    std::vector<float> after = lockstep(e, s, 3);
    for (float v : after) ASSERT_TRUE(std::isfinite(v));
    // The first block after the change already has the new station (past its fade-in).
    const SineFit f1 = fit_sine(slice(after, 1024, kBlock), kRate, 400, 5);
    EXPECT_NEAR(f1.freq, 400, 0.05);
    EXPECT_GT(f1.sinadDb, 30);
    const SineFit f2 = fit_sine(slice(after, 2 * kBlock, 3 * kBlock), kRate, 400, 5);
    EXPECT_NEAR(f2.amplitude, 0.5, 0.03);
    const double bound = 1.05 * std::max(f0.amplitude, f2.amplitude);
    for (size_t i = 0; i < after.size(); ++i) ASSERT_LE(std::fabs(after[i]), bound) << i;
    for (size_t i = 2 * kBlock; i < before.size(); ++i) ASSERT_LE(std::fabs(before[i]), bound) << i;
}

// A change acts on every block the stages have not started, however many wait for them: on a
// host that fell behind, blocks completed before the change but mixed after it are made with the
// new settings (here the mixers are held while two blocks wait, then the change comes). So are
// blocks already mixed, when the change keeps the mixers' oscillator; a new station's blocks are
// never made from the old station's mixing.
TEST(AudioEngine, AChangeActsOnTheBlocksThatWaitForTheStages) {
    struct Case {
        const char* name;
        AudioConfig from, to;
        double wasTone, isTone;  // Hz
    } cases[] = {
        {"sideband", config(TQ_DEMOD_USB, 97.1e6), config(TQ_DEMOD_LSB, 97.1e6), 1005, 0},
        {"station", config(TQ_DEMOD_FM, 97.1e6), config(TQ_DEMOD_AM, 97.3e6), 1000, 400},
    };
    constexpr size_t kSettled = 512;  // past a new station's or demodulator's 10 ms fade-in
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDemodEngine e(kTuned, c.from);
        // A tone in the upper sideband of 97.1 MHz; or an FM station there and an AM station at 97.3 MHz.
        Stream s = c.isTone == 0 ? Stream{tone(-100e3 + 1005)}
                                 : Stream{fm(-100e3, 10e3, 1000, 0.2), am(100e3, 0.5, 400, 0.2)};
        const std::vector<float> before = lockstep(e, s, 2);
        const SineFit was = fit_sine(slice(before, kBlock + kSettled, 2 * kBlock), kRate, c.wasTone, 20);
        ASSERT_NEAR(was.freq, c.wasTone, 0.5);
        e.HoldMixers(true);
        for (int b = 0; b < 2; ++b) s.FeedBlock(e);
        e.UpdateSettings(c.to);
        e.HoldMixers(false);
        std::vector<float> a(kBlock, NAN);
        ASSERT_EQ(e.Get(a.data()), 0);
        if (c.isTone == 0) {
            // The other sideband: the tone at least 40 dB down.
            const SineFit o = fit_sine(slice(a, kSettled, kBlock), kRate, c.wasTone, 0.5);
            EXPECT_LE(db(o.amplitude / was.amplitude), -40);
        } else {
            const SineFit f = fit_sine(slice(a, kSettled, kBlock), kRate, c.isTone, 20);
            EXPECT_NEAR(f.freq, c.isTone, 0.5);
            EXPECT_GT(f.sinadDb, 30);
        }
    }
}

// A change that repeats the settings in force changes nothing: no filter loses its history and
// the audio runs on without a fade.
TEST(AudioEngine, SameSettingsChangeNothing) {
    const AudioConfig c = config(TQ_DEMOD_FM, 97.1e6);
    CDemodEngine e(kTuned, c);
    Stream s{fm(-100e3, 10e3, 1000)};
    std::vector<float> audio = lockstep(e, s, 2);
    e.UpdateSettings(c);
    ASSERT_TRUE(prepared(e, 2));
    const std::vector<float> more = lockstep(e, s, 2);
    audio.insert(audio.end(), more.begin(), more.end());
    const SineFit f = fit_sine(slice(audio, kBlock, 4 * kBlock), kRate, 1000, 5);
    EXPECT_GT(f.sinadDb, 60);
}

// Zeros in, silence out: the automatic gains stop at a floor instead of dividing by nothing.
TEST(AudioEngine, SilenceStaysFinite) {
    for (int type : {TQ_DEMOD_AM, TQ_DEMOD_USB, TQ_DEMOD_FM}) {
        CDemodEngine e(kTuned, config(type, 97.1e6));
        Stream s{tone(0, 0.0)};
        const std::vector<float> audio = lockstep(e, s, 2);
        for (float v : audio) ASSERT_TRUE(std::isfinite(v)) << type;
    }
}

// No demodulator for an unknown type: the audio stays as it started, silence.
TEST(AudioEngine, UnknownTypeRepeatsTheSilenceItStartedWith) {
    CDemodEngine e(kTuned, config(7, 97.1e6));
    Stream s{tone(-100e3 + 1000)};
    const std::vector<float> audio = lockstep(e, s, 2);
    for (float v : audio) ASSERT_EQ(v, 0.0f);
}

// A block that holds a lost pair or packets out of sequence says so; the next one is clean.
TEST(AudioEngine, BlocksAcrossLostOrDisorderedDataReportIt) {
    struct Case {
        unsigned flag;
        int status;
    } cases[] = {{au::kBlockHole, TQ_ERR_DEVICE_NOT_STREAMING}, {au::kBlockOutOfSequence, TQ_ERR_PACKET_FRAMING}};
    for (const Case& c : cases) {
        CDemodEngine e(kTuned, config(TQ_DEMOD_FM, 97.1e6));
        Stream s{fm(-100e3, 10e3, 1000)};
        for (int i = 0; i < 10; ++i) e.Store(s.Next());
        e.Store(s.Next(), c.flag);
        std::vector<int> st;
        s.FeedBlock(e);
        std::vector<float> a(kBlock);
        st.push_back(e.Get(a.data()));
        lockstep(e, s, 1, &st);
        EXPECT_EQ(st[0], c.status);
        EXPECT_EQ(st[1], 0);
    }
}

// Blocks the fetch never took (a slow caller, or stages that fell behind and skipped them) are
// not delivered, but the next fetch still reports what their data lost.
TEST(AudioEngine, FaultsInBlocksNobodyFetchedAreReportedByTheNextFetch) {
    CDemodEngine e(kTuned, config(TQ_DEMOD_FM, 97.1e6));
    Stream s{fm(-100e3, 10e3, 1000)};
    for (int i = 0; i < 10; ++i) e.Store(s.Next());
    e.Store(s.Next(), au::kBlockHole);
    for (int b = 0; b < 4; ++b) s.FeedBlock(e);
    // The fourth block is the last: it is published whatever was skipped before it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (e.AudioBlocks() + e.BlocksSkipped() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<float> a(kBlock);
    EXPECT_EQ(e.Get(a.data()), TQ_ERR_DEVICE_NOT_STREAMING);
    std::vector<int> st;
    lockstep(e, s, 1, &st);
    EXPECT_EQ(st[0], 0);
}

// With no data the fetch gives up with a status instead of waiting for ever.
TEST(AudioEngine, FetchWithoutDataReportsTheStreamStopped) {
    CDemodEngine e(kTuned, config(TQ_DEMOD_FM, 97.1e6));
    std::vector<float> a(kBlock);
    EXPECT_EQ(e.Get(a.data()), TQ_ERR_DEVICE_NOT_STREAMING);
}

// Blocks dropped because a stage fell behind (here the mixers, held while four blocks complete:
// two wait for them and the two before those are dropped) are reported by the next audio as a
// stream the host could not keep up with, after writing it; the audio after that is whole again.
// Also when the drop comes before the first block that reaches the audio.
TEST(AudioEngine, BlocksDroppedByAStageThatFellBehindAreReported) {
    for (int before : {0, 1}) {
        SCOPED_TRACE(before);
        CDemodEngine e(kTuned, config(TQ_DEMOD_FM, 97.1e6));
        Stream s{fm(-100e3, 10e3, 1000)};
        std::vector<int> st;
        lockstep(e, s, before, &st);
        e.HoldMixers(true);
        for (int b = 0; b < 4; ++b) s.FeedBlock(e);
        e.HoldMixers(false);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (e.AudioBlocks() < static_cast<uint64_t>(before + 2) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(e.BlocksSkipped(), 2u);
        std::vector<float> a(kBlock, NAN);
        st.push_back(e.Get(a.data()));
        for (float v : a) ASSERT_TRUE(std::isfinite(v));
        lockstep(e, s, 1, &st);
        ASSERT_EQ(st.size(), static_cast<size_t>(before + 2));
        for (int i = 0; i < before; ++i) EXPECT_EQ(st[i], 0);
        EXPECT_EQ(st[before], TQ_ERR_PACKET_FRAMING);
        EXPECT_EQ(st[before + 1], 0);
    }
}

// A change of one filter (low-pass, high-pass, de-emphasis, IF bandwidth) acts at the block
// boundary without a dropout: every millisecond of audio on either side of it is at the tone's
// level there. A new station or demodulator breaks the signal path: its first block starts muted
// (5 ms) and fades in, so the switch does not click.
TEST(AudioEngine, OnlyANewStationOrDemodulatorMutes) {
    struct Case {
        const char* name;
        AudioConfig from, to;
        bool mutes;
    } cases[] = {
        {"low-pass", config(TQ_DEMOD_FM, 97.1e6, 160e3, 50, 8000),
         config(TQ_DEMOD_FM, 97.1e6, 160e3, 50, 3000), false},
        {"high-pass", config(TQ_DEMOD_FM, 97.1e6, 160e3, 50), config(TQ_DEMOD_FM, 97.1e6, 160e3, 300), false},
        {"de-emphasis", config(TQ_DEMOD_FM, 97.1e6, 160e3, 50, 8000, 75),
         config(TQ_DEMOD_FM, 97.1e6, 160e3, 50, 8000, 50), false},
        {"IF bandwidth", config(TQ_DEMOD_AM, 97.3e6, 160e3), config(TQ_DEMOD_AM, 97.3e6, 20e3), false},
        {"centre", config(TQ_DEMOD_FM, 97.1e6), config(TQ_DEMOD_FM, 96.9e6), true},
        {"type", config(TQ_DEMOD_AM, 97.3e6), config(TQ_DEMOD_USB, 97.3e6), true},
    };
    constexpr int kWindow = 32;  // 1 ms: one period of the 1 kHz tone
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDemodEngine e(kTuned, c.from);
        // Two FM stations and an AM station, each with a 1 kHz tone.
        Stream s{fm(-100e3, 10e3, 1000, 0.15), fm(-300e3, 10e3, 1000, 0.15), am(100e3, 0.5, 1000, 0.15)};
        std::vector<float> audio = lockstep(e, s, 3);
        e.UpdateSettings(c.to);
        ASSERT_TRUE(prepared(e, 2));
        const std::vector<float> after = lockstep(e, s, 2);
        audio.insert(audio.end(), after.begin(), after.end());
        const size_t change = 3 * kBlock;  // the first sample made with the new settings
        if (c.mutes) {
            for (size_t i = change; i < change + 160; ++i) ASSERT_EQ(audio[i], 0.0f) << i - change;
            continue;
        }
        // The tone's amplitude on either side, past the boundary's 32 ms.
        const double was = fit_sine(slice(audio, change - 3072, change), kRate, 1000, 5).amplitude;
        const double is = fit_sine(slice(audio, change + 1024, change + kBlock), kRate, 1000, 5).amplitude;
        for (int w = -16; w < 16; ++w) {
            const size_t from = change + static_cast<size_t>(w * kWindow);
            double p = 0;
            for (size_t i = from; i < from + kWindow; ++i) p += audio[i] * audio[i];
            const double amplitude = std::sqrt(2 * p / kWindow);
            EXPECT_NEAR(db(amplitude / (w < 0 ? was : is)), 0, 0.5) << "millisecond " << w;
        }
    }
}
