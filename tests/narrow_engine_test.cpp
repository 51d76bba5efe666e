// The narrow sweep engine fed with a synthetic IF tone: the tone lands at the right side of the
// band centre (not mirrored) at the level the full-rate stage would give, long passes that lap
// the ring complete, and a pass that never comes gives a status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "device.h"
#include "engine_narrow.h"
#include "settings.h"
#include "tq_api.h"

namespace {

constexpr int kPair = 16 * 18688;

struct NarrowSetup {
    SweepInfo info;
    SettingsLumoR settings;
    NarrowSetup(int fullFft, int dec, int chunksPerPass, int passes) {
        info.fftSize = fullFft;
        info.decimation = dec;
        info.packetsPerStep = chunksPerPass;
        info.samplesPerStep = chunksPerPass * 18688;
        info.stepCount = passes;
        settings.vbw = 1e7;
        settings.videoUnits = TQ_UNITS_POWER;
        settings.detector = TQ_DETECTOR_MIN_MAX;
        settings.logScale = true;
    }
};

// Feeds `pairs` pairs of a real tone of amplitude `amp` (full scale 1) at `ifHz`; the phase runs
// on from `t0` samples.
void feed_tone(NarrowSweep& eng, int pairs, double ifHz, double amp, long long& t) {
    std::vector<int16_t> block(kPair);
    int pos = 0;
    // A rotating phasor, re-anchored once per pair so rounding cannot drift.
    const double w = 2 * M_PI * ifHz / 80e6;
    const double cr = std::cos(w), ci = std::sin(w);
    for (int p = 0; p < pairs; ++p) {
        double re = std::cos(std::fmod(w * static_cast<double>(t), 2 * M_PI));
        double im = std::sin(std::fmod(w * static_cast<double>(t), 2 * M_PI));
        for (int i = 0; i < kPair; ++i, ++t) {
            block[i] = static_cast<int16_t>(static_cast<int>(std::lrint(amp * 32767 * re)) & ~3);
            const double nr = re * cr - im * ci;
            im = re * ci + im * cr;
            re = nr;
        }
        pos = eng.Store(block.data(), 0, pos);
    }
}

struct ToneCase {
    int fullFft, dec, chunks, offsetBins, loOffsetKHz;
};

TEST(NarrowSweepTone, ReadsTheToneAtItsBinAndLevel) {
    // Bin width 80e6 / fullFft in both decimations; the tone sits on a bin, offsetBins from the
    // band centre (F kHz off the IF centre).
    const ToneCase cases[] = {
        {262144, 16, 32, 164, 0},     // above the centre
        {262144, 16, 32, -300, 0},    // below: a mirrored engine would put it above
        {524288, 16, 32, 40, 0},      // pass shorter than one FFT frame: padded, still read
        {4194304, 256, 256, 25, 0},   // two filter stages
        {262144, 16, 32, 100, 150},   // narrow band centred 150 kHz above the IF centre
        // Near the edges of the widest spans, where the mixer's low-pass is no longer flat.
        {262144, 16, 32, 810, 0},     // 247 kHz above the oscillator
        {262144, 16, 32, -790, 150},  // 241 kHz below
        {262144, 16, 32, 330, 0},     // 101 kHz: the deepest passband ripple
        {4194304, 256, 256, 650, 0},  // 12.4 kHz, the second stage's edge
        {4194304, 256, 256, -260, 0}, // 5 kHz: the second stage's ripple
    };
    for (const ToneCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fullFft << "/" << c.dec << " offset " << c.offsetBins);
        NarrowSetup s(c.fullFft, c.dec, c.chunks, 1);
        NarrowSweep eng(&s.info, &s.settings);
        eng.loKHz[0] = 20000 + c.loOffsetKHz;
        eng.loKHz[1] = 19600 + c.loOffsetKHz;
        eng.SetupDownsamplingLOs();
        const double bin = 80e6 / c.fullFft;
        const double toneHz = 20e6 + c.loOffsetKHz * 1e3 + c.offsetBins * bin;
        const double amp = 0.25;
        const int nb = eng.BinCount();
        std::vector<double> corr(nb, 0.0), mn(nb), mx(nb);
        long long t = 0;
        // A second sweep checks the oscillator phase running on; long passes do one.
        for (int sweep = 0; sweep < (c.chunks > 32 ? 1 : 2); ++sweep) {
            feed_tone(eng, c.chunks / 16, toneHz, amp, t);
            ASSERT_EQ(eng.GetStandardSweep(corr, mn.data(), mx.data(), 0, nb), 0);
            const int peak = static_cast<int>(std::max_element(mx.begin(), mx.end()) - mx.begin());
            EXPECT_EQ(peak, eng.FftSize() / 8 + c.offsetBins);
            EXPECT_NEAR(mx[peak], 20 * std::log10(amp / 2), 0.3);
        }
    }
}

TEST(NarrowSweepTone, RejectionTakesTheSmallerPassAndUsesBothOscillators) {
    NarrowSetup s(262144, 16, 32, 2);
    NarrowSweep eng(&s.info, &s.settings);
    eng.loKHz[0] = 20000;
    eng.loKHz[1] = 19600;
    eng.SetupDownsamplingLOs();
    const int nb = eng.BinCount();
    std::vector<double> corr(2 * nb, 0.0), mn(nb), mx(nb);
    // Pass 0 at the analyser's first tuning, pass 1 tuned 400 kHz higher: a real signal moves
    // 400 kHz down in the IF and the second oscillator follows it.
    const double bin = 80e6 / 262144;
    long long t = 0;
    feed_tone(eng, 2, 20e6 + 64 * bin, 0.25, t);
    feed_tone(eng, 2, 20e6 - 400e3 + 64 * bin, 0.25, t);
    ASSERT_EQ(eng.GetNoiseRejectSweep(corr, mn.data(), mx.data(), 0, nb), 0);
    const int peak = static_cast<int>(std::max_element(mx.begin(), mx.end()) - mx.begin());
    EXPECT_EQ(peak, eng.FftSize() / 8 + 64);
    EXPECT_NEAR(mx[peak], 20 * std::log10(0.125), 0.3);
}

TEST(NarrowSweepRing, PassLongerThanTheRingCompletes) {
    // 320 chunks per pass: the transport runs more than a ring ahead unless it waits for room.
    NarrowSetup s(262144, 16, 320, 1);
    NarrowSweep eng(&s.info, &s.settings);
    const int nb = eng.BinCount();
    std::vector<double> corr(nb, 0.0), mn(nb), mx(nb);
    long long t = 0;
    const double bin = 80e6 / 262144;
    for (int sweep = 0; sweep < 2; ++sweep) {
        feed_tone(eng, 20, 20e6 + 10 * bin, 0.25, t);
        ASSERT_EQ(eng.GetStandardSweep(corr, mn.data(), mx.data(), 0, nb), 0);
        const int peak = static_cast<int>(std::max_element(mx.begin(), mx.end()) - mx.begin());
        EXPECT_EQ(peak, eng.FftSize() / 8 + 10);
    }
}

TEST(NarrowSweepRing, StorePositionCounts) {
    NarrowSetup s(262144, 16, 32, 1);
    NarrowSweep eng(&s.info, &s.settings);
    std::vector<int16_t> block(kPair, 0);
    EXPECT_EQ(eng.Store(block.data(), 0, 32), 48);
}

TEST(NarrowSweepWait, MissingPassGivesAStatus) {
    NarrowSetup s(262144, 16, 32, 1);
    NarrowSweep eng(&s.info, &s.settings);
    const int nb = eng.BinCount();
    std::vector<double> corr(nb, 0.0), mn(nb), mx(nb);
    long long t = 0;
    feed_tone(eng, 1, 20e6, 0.25, t);  // half a pass, then silence
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(eng.GetStandardSweep(corr, mn.data(), mx.data(), 0, nb), TQ_ERR_DEVICE_NOT_STREAMING);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(NarrowSweepWait, RestartAfterAFailedGetMeasuresAgain) {
    // Half a pass, then nothing: the get gives up. Restarted (ring, filters, oscillator phase),
    // the engine measures the next sweep exactly as a fresh engine does.
    NarrowSetup s(262144, 16, 32, 1);
    NarrowSweep eng(&s.info, &s.settings);
    const int nb = eng.BinCount();
    std::vector<double> corr(nb, 0.0), mn(nb), mx(nb), refMin(nb), refMax(nb);
    long long t = 0;
    feed_tone(eng, 1, 20e6 + 1e3, 0.5, t);
    EXPECT_EQ(eng.GetStandardSweep(corr, mn.data(), mx.data(), 0, nb), TQ_ERR_DEVICE_NOT_STREAMING);
    eng.Restart();

    NarrowSetup fresh(262144, 16, 32, 1);
    NarrowSweep ref(&fresh.info, &fresh.settings);
    for (NarrowSweep* e : {&eng, &ref}) {
        long long u = 0;
        feed_tone(*e, 2, 20e6 + 30 * 80e6 / 262144, 0.25, u);
    }
    ASSERT_EQ(eng.GetStandardSweep(corr, mn.data(), mx.data(), 0, nb), 0);
    ASSERT_EQ(ref.GetStandardSweep(corr, refMin.data(), refMax.data(), 0, nb), 0);
    EXPECT_EQ(mn, refMin);
    EXPECT_EQ(mx, refMax);
}

}  // namespace
