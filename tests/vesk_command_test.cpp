// The third model's command words: its control word, LO words and rough-gain list, checked on a
// device without a transport against the worked examples, and as the simulated analyser logs them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "corrections_vesk.h"
#include "device_lumor.h"
#include "device_vesk.h"
#include "settings.h"
#include "sweep_util.h"
#include "tq_api.h"
#include "tq_lib.h"
#include "tqsim.h"
#include "vesk_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::SweepConfig;
using sweeptest::Trace;

// ---- on a device without a transport ----

struct VeskDevice : ::testing::Test {
    void SetUp() override {
        dev = std::make_unique<DeviceVesk>(nullptr);
        dev->InitDevice();
        std::vector<unsigned char> blank(CorrectionsVesk::kFileSize, 0xFF);
        dev->corrections->Initialize(blank.data(), 0);
        dev->sweepInfo.fftSize = 16384;
        dev->sweepInfo.decimation = 1;
        dev->corrections->Configure(25.0, *dev->settings, dev->sweepInfo);
    }
    const StepRecord& Rec(int k = 0) const { return dev->command.records()[k]; }
    std::unique_ptr<DeviceVesk> dev;
};

TEST_F(VeskDevice, ControlWordCarriesBandAndLoSelectAndNoGain) {
    // Band select (byte 3 bits 5-7) and LO select (byte 1 low nibble) of LO types 0..11.
    const int band[12] = {0, 2, 3, 4, 4, 5, 5, 5, 7, 7, 6, 6};
    const int lo[12] = {0, 0, 0, 1, 2, 2, 3, 4, 4, 2, 2, 3};
    for (int t = -1; t < 12; ++t) {
        s3Ctrl_t d{};
        d.loType = static_cast<int8_t>(t);
        d.atten = 30;
        d.gain = 4;
        d.log2Ppf = 3;
        unsigned char c[4];
        dev->PackSettings(&d, c);
        const int k = t < 0 ? 0 : t;
        EXPECT_EQ(c[0], 0x01) << t;
        EXPECT_EQ(c[1], 0x30 + lo[k]) << t;
        EXPECT_EQ(c[2], 0x00) << t;
        EXPECT_EQ(c[3], (30 + 32 * band[k]) & 0xFF) << t;
    }
    // Worked examples: a sweep record in row 9 (10.47-10.71 GHz) at 10 dB with 64 packets per
    // step, and a streaming record in row 1 at 0 dB, both with the port byte 0x48.
    dev->portConfig = 0x48;
    s3Ctrl_t sweep{};
    sweep.loType = 9;
    sweep.atten = 10;
    sweep.log2Ppf = 6;
    unsigned char c[4];
    dev->PackSettings(&sweep, c);
    EXPECT_EQ(c[0], 0x49);
    EXPECT_EQ(c[1], 0x62);
    EXPECT_EQ(c[2], 0x00);
    EXPECT_EQ(c[3], 0xEA);
    s3Ctrl_t stream{};
    stream.loType = 1;
    stream.log2Ppf = 4;
    stream.realTime = 1;
    dev->PackSettings(&stream, c);
    EXPECT_EQ(c[0], 0x48);
    EXPECT_EQ(c[1], 0x40);
    EXPECT_EQ(c[3], 0x40);
    // Packets per step that are not a power of two: kind 3.
    sweep.ppfNotPow2 = 1;
    dev->PackSettings(&sweep, c);
    EXPECT_EQ(c[0], 0x4B);
}

TEST_F(VeskDevice, StreamingRecordsOfTheWorkedExamples) {
    struct Case {
        double centre;
        int band, lo1, lo2;
        double shift;
    };
    const Case cases[] = {
        {900e6, 1, 8300, 456, 0.0},
        {5.2e6, 0, 488, 38, 10e6},   // within 9.9 MHz of the residual's 0 Hz: both LOs 10 MHz up
        {9.9e6, 0, 500, 38, 10e6},   // exactly 9.9 MHz away: shifted too
        {10.0e6, 0, 475, 36, 0.0},   // beyond it: not
        {12.2e9, 11, 24450, 512, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.centre);
        dev->sweepInfo.patchInfo.patches.clear();
        ASSERT_EQ(dev->SetupRealTimeCommand(c.centre), 0);
        EXPECT_EQ(dev->command.subOperation, ACQ_STREAM);
        ASSERT_EQ(dev->command.recordCount, 1);
        EXPECT_EQ(dev->sweepInfo.band, c.band);
        EXPECT_EQ(Rec().lo1Word, c.lo1);
        EXPECT_EQ(Rec().lo2Word, c.lo2);
        EXPECT_EQ(Rec().lo1Step, 200);
        EXPECT_EQ(Rec().packetsPerStep, 16);
        EXPECT_EQ(Rec().stepCount, 4096);
        EXPECT_DOUBLE_EQ(dev->sweepInfo.ifShift, c.shift);
        ASSERT_EQ(dev->sweepInfo.patchInfo.NumPatches(), 1);
        EXPECT_DOUBLE_EQ(dev->sweepInfo.patchInfo[0].ifShift, c.shift);
        // The one patch gives one pair: one step at the rough gain there, plus gain 0's offset.
        const uint8_t* list = dev->command.bytes() + 528;
        EXPECT_EQ(list[0], 1);
        EXPECT_EQ(list[1], 0x84);
        EXPECT_EQ(list[2], 0);
        EXPECT_EQ(list[3], 0x84);
    }
}

// ---- the rough-gain list ----

std::vector<Patch> run_of(int steps, int band, double f0, double step) {
    std::vector<Patch> out;
    for (int i = 0; i < steps; ++i) {
        Patch p;
        p.band = band;
        p.centerFreq = f0 + i * step;
        out.push_back(p);
    }
    return out;
}

TEST(VeskRoughGains, IndexRuleAndRunLengthPairs) {
    CorrectionsVesk c;
    struct IndexCase {
        double f;
        int index;
    };
    for (const IndexCase& k : {IndexCase{9.99e6, 0}, {10e6, 0}, {10.01e6, 1}, {30e6, 1}, {12.4e9, 619},
                               {12.39e9, 619}, {-5e6, 0}, {NAN, 0}})
        EXPECT_EQ(c.GetRoughGainIndex(k.f), k.index) << k.f;

    struct ListCase {
        const char* what;
        std::vector<Patch> patches;
        int gain;
        std::vector<std::pair<int, int>> pairs;  // the leading pairs; the rest (0, offset)
    };
    std::vector<Patch> twoBands = run_of(1, 3, 4.0e9, 0);
    twoBands.push_back(run_of(1, 4, 4.0e9, 0)[0]);
    const ListCase cases[] = {
        {"300 steps, one band, one gain", run_of(300, 1, 100e6, 0), 0, {{255, 0x84}, {45, 0x84}}},
        {"exactly 255", run_of(255, 1, 100e6, 0), 0, {{255, 0x84}, {0, 0x84}}},
        {"same gain, two bands", twoBands, 3, {{1, 0}, {1, 0}}},
        {"gain 1", run_of(3, 1, 100e6, 0), 1, {{3, 0x80}}},
        {"gain 2", run_of(3, 1, 100e6, 0), 2, {{3, 0x40}}},
        {"gain 4", run_of(3, 1, 100e6, 0), 4, {{3, 0x00}}},
    };
    for (const ListCase& lc : cases) {
        SCOPED_TRACE(lc.what);
        Settings* s = new SettingsVesk();
        s->gain = lc.gain;
        SweepInfo info;
        c.Configure(25.0, *s, info);
        delete s;
        PatchInfo patches;
        patches.patches = lc.patches;
        uint8_t out[256];
        std::fill(out, out + 256, 0xEE);
        ASSERT_EQ(c.GetRoughGainArray(out, patches), static_cast<int>(lc.pairs.size()));
        const uint8_t offset = c.GainOffset();
        for (int k = 0; k < 128; ++k) {
            const std::pair<int, int> want = k < static_cast<int>(lc.pairs.size()) ? lc.pairs[k] : std::make_pair(0, int(offset));
            EXPECT_EQ(out[2 * k], want.first) << "pair " << k;
            EXPECT_EQ(out[2 * k + 1], want.second) << "pair " << k;
        }
    }
}

TEST(VeskRoughGains, AGainByteGoesOutWithTheOffsetAndTooManyPairsAreRefused) {
    CorrectionsVesk c;
    unsigned char gains[620] = {};
    gains[200] = 0x10;  // 4.0 GHz
    c.SetRoughGains(gains);
    Settings* s = new SettingsVesk();
    s->gain = 0;
    SweepInfo info;
    c.Configure(25.0, *s, info);
    PatchInfo patches;
    patches.patches = run_of(3, 3, 3.98e9, 20e6);
    uint8_t out[256] = {};
    ASSERT_EQ(c.GetRoughGainArray(out, patches), 3);
    EXPECT_EQ(out[1], 0x84);
    EXPECT_EQ(out[3], 0x94);
    EXPECT_EQ(out[5], 0x84);

    // Alternating gains every 20 MHz need a pair per step: 129 steps do not fit, 128 do; a list
    // that does not fit leaves the block as it was.
    for (int k = 0; k < 620; ++k) gains[k] = static_cast<unsigned char>(k & 1);
    c.SetRoughGains(gains);
    patches.patches = run_of(128, 1, 40e6, 20e6);
    EXPECT_EQ(c.GetRoughGainArray(out, patches), 128);
    patches.patches = run_of(129, 1, 40e6, 20e6);
    uint8_t before[256];
    std::copy(out, out + 256, before);
    EXPECT_EQ(c.GetRoughGainArray(out, patches), -1);
    EXPECT_TRUE(std::equal(out, out + 256, before));
    delete s;
}

// ---- as the analyser receives them ----

TEST(VeskCommands, SweepRecordsAsTheAnalyserLogsThem) {
    Analyser a("analyser=vesk;tone=10.5e9,-30");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(tqConfigureIO(a.handle, TQ_PORT1_EXT_REF | TQ_PORT_EXT_TRIGGER, 0), 0);
    // Row 9 at 10 dB; a sweep time of 15.242 ms gives one step of 64 packets.
    SweepConfig cfg;
    cfg.start = 10.49e9;
    cfg.stop = 10.51e9;
    cfg.sweepTime = 64 * 0.000234 + 0.000266;
    ASSERT_EQ(tqConfigureLevel(a.handle, -20, 10), 0);
    ASSERT_EQ(tqConfigureCenterSpan(a.handle, 10.5e9, 20e6), 0);
    ASSERT_EQ(tqConfigureSweepCoupling(a.handle, 30e3, 30e3, cfg.sweepTime, TQ_RBW_NON_NATIVE, 0), 0);
    ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_SWEEP, 0), 0);
    Trace t = a.Fetch();
    ASSERT_EQ(t.status, 0);
    // 10 dB of attenuation shows: the analyser's level follows the attenuator.
    EXPECT_NEAR(t.mx[t.peak_index(10.499e9, 10.501e9)], -40, 1.0);
    std::vector<uint8_t> c = vesktest::last_acquisition();
    ASSERT_EQ(c.size(), 784u);
    ASSERT_EQ(vesktest::record_count(c), 1);
    const vesktest::Record r = vesktest::record(c, 0);
    EXPECT_EQ(r.control[0], 0x49);
    EXPECT_EQ(r.control[1], 0x62);
    EXPECT_EQ(r.control[2], 0x00);
    EXPECT_EQ(r.control[3], 0xEA);
    EXPECT_EQ(r.packetsPerStep, 64);
    EXPECT_EQ(r.stepCount, 1);
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();

    // The first LO's step: 20 MHz steps count 50, 10 MHz steps (rejection) 25, the narrow
    // sweep's 400 kHz steps 1.
    ASSERT_EQ(tqConfigureLevel(a.handle, -20, TQ_ATTEN_AUTO), 0);
    struct StepCase {
        double start, stop, rbw;
        unsigned rejection;
        int lo1Step;
    };
    for (const StepCase& sc : {StepCase{3e9, 3.2e9, 100e3, 0, 50}, StepCase{3e9, 3.2e9, 100e3, 1, 25},
                               StepCase{3.0999e9, 3.1001e9, 300, 0, 1}}) {
        SweepConfig s;
        s.start = sc.start;
        s.stop = sc.stop;
        s.rbw = s.vbw = sc.rbw;
        s.rejection = sc.rejection;
        ASSERT_EQ(a.Sweep(s).status, 0);
        const std::vector<uint8_t> cmd = vesktest::last_acquisition();
        EXPECT_EQ(vesktest::record(cmd, 0).lo1Step, sc.lo1Step) << sc.rbw << " " << sc.rejection;
    }
}

// What the rough-gain list of a sweep must hold: one count per step, split at every change of
// band or rough gain and after 255, with the gain's offset on every pair.
std::vector<vesktest::Pair> expected_pairs(const std::vector<double>& stepFreqs, const std::vector<int>& bands,
                                           const unsigned char* gains, int offset) {
    std::vector<vesktest::Pair> out;
    int lastBand = -1, lastGain = -1;
    for (size_t i = 0; i < stepFreqs.size(); ++i) {
        const int k = std::min(619, static_cast<int>(std::lround(stepFreqs[i] / 20e6 - 1e-9)));
        const int g = gains[k];
        if (out.empty() || bands[i] != lastBand || g != lastGain) {
            out.push_back({1, g});
        } else if (++out.back().count == 255) {
            out.push_back({0, g});
        }
        lastBand = bands[i];
        lastGain = g;
    }
    for (auto& p : out) p.gain = (p.gain + offset) & 0xFF;
    while (out.size() < 128) out.push_back({0, offset});
    return out;
}

TEST(VeskCommands, RoughGainsReachTheListAndTheLevel) {
    Analyser a("analyser=vesk;tone=4.0e9,-50;tone=4.1e9,-50");
    ASSERT_EQ(a.status, 0);
    unsigned char gains[620] = {};
    gains[200] = 0x10;  // 4.00 GHz: 16 counts, 4 dB less gain in the simulated analyser
    ASSERT_EQ(tqApplyRoughGain(a.handle, gains), 0);
    SweepConfig cfg;
    cfg.start = 3.95e9;
    cfg.stop = 4.15e9;
    const int offsets[5] = {0x84, 0x80, 0x40, 0x00, 0x00};
    for (int gain = 0; gain <= 4; ++gain) {
        SCOPED_TRACE(gain);
        // Twice: the list of the second command is the list of the first, not offset again.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(a.Configure(cfg), 0);  // configures an automatic gain: set the one wanted
            ASSERT_EQ(tqConfigureGain(a.handle, gain), 0);
            ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_SWEEP, 0), 0);
            Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            const std::vector<uint8_t> cmd = vesktest::last_acquisition();
            ASSERT_EQ(vesktest::record_count(cmd), 1);
            const vesktest::Record r = vesktest::record(cmd, 0);
            // Row 3 (3.15-4.55 GHz): the first LO sits 2.42 GHz above the step, in 400 kHz units.
            std::vector<double> freqs;
            std::vector<int> bands;
            for (int i = 0; i < r.stepCount; ++i) {
                freqs.push_back(r.lo1Word * 400e3 - 2.42e9 + i * 20e6);
                bands.push_back(3);
            }
            const auto want = expected_pairs(freqs, bands, gains, offsets[gain]);
            const auto got = vesktest::rough_pairs(cmd);
            for (int k = 0; k < 128; ++k) {
                EXPECT_EQ(got[k].count, want[k].count) << "pair " << k;
                EXPECT_EQ(got[k].gain, want[k].gain) << "pair " << k;
            }
            if (gain == 0) {
                // At gain 0 the reference byte 0x84 leaves the tone at 4.1 GHz at its level; the
                // rough gain 0x10 at 4.0 GHz takes 4 dB off.
                EXPECT_NEAR(t.mx[t.peak_index(4.099e9, 4.101e9)], -50, 1.0);
                EXPECT_NEAR(t.mx[t.peak_index(3.999e9, 4.001e9)], -54, 1.0);
            }
        }
    }
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

TEST(VeskCommands, ASweepWhoseRoughGainsNeedMoreThan128PairsIsRefused) {
    Analyser a("analyser=vesk;tone=1e9,-30");
    ASSERT_EQ(a.status, 0);
    unsigned char gains[620];
    for (int k = 0; k < 620; ++k) gains[k] = static_cast<unsigned char>(k & 1);
    ASSERT_EQ(tqApplyRoughGain(a.handle, gains), 0);
    SweepConfig wide;
    wide.start = 100e6;
    wide.stop = 6e9;
    wide.rbw = wide.vbw = 300e3;
    EXPECT_EQ(a.Configure(wide), TQ_ERR_INVALID_PARAMETER);
    double mn[4], mx[4];
    EXPECT_EQ(tqFetchTrace(a.handle, 4, mn, mx), TQ_ERR_DEVICE_NOT_CONFIGURED);
    // 100 steps, one pair each: they fit, and the tone reads through its gain (0 or 1 count).
    SweepConfig fits;
    fits.start = 0.5e9;
    fits.stop = 2.5e9;
    fits.rbw = fits.vbw = 300e3;
    Trace t = a.Sweep(fits);
    ASSERT_EQ(t.status, 0);
    EXPECT_NEAR(t.mx[t.peak_index(0.999e9, 1.001e9)], -30, 1.0);
}

TEST(VeskCommands, AudioBuildsNothingAndLeavesTheAnalyserIdle) {
    Analyser a("analyser=vesk;tone=97.1e6,-30");
    ASSERT_EQ(a.status, 0);
    const uint64_t before = tqsim::commands_received(0);
    EXPECT_EQ(tqInitiate(a.handle, TQ_MODE_AUDIO_DEMOD, 0), 0);
    float audio[4096];
    EXPECT_EQ(tqFetchAudio(a.handle, audio), TQ_ERR_DEVICE_NOT_CONFIGURED);
    EXPECT_EQ(tqConfigureDemod(a.handle, TQ_DEMOD_AM, 97.1e6, 10e3, 5e3, 100, 75), 0);
    EXPECT_EQ(tqAbort(a.handle), TQ_ERR_DEVICE_NOT_CONFIGURED);
    EXPECT_EQ(tqsim::commands_received(0), before);
    EXPECT_FALSE(tqsim::streaming(0));
    // The device is idle, with nothing waiting: a sweep plans and runs as usual.
    SweepConfig cfg;
    cfg.start = 87e6;
    cfg.stop = 107e6;
    Trace t = a.Sweep(cfg);
    ASSERT_EQ(t.status, 0);
    EXPECT_NEAR(t.mx[t.peak_index(97.09e6, 97.11e6)], -30, 1.0);
}

}  // namespace
