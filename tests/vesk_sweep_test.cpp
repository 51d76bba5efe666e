// The third model end to end on the simulator: its open, and sweeps that read tones at their
// frequency and level in all twelve bands, alone and next to a first-model analyser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"
#include "vesk_util.h"

namespace {

using sweeptest::Analyser;
using sweeptest::SweepConfig;
using sweeptest::Trace;

// One tone per band of the 12.4 GHz analyser, and at the frequencies its users ask about most.
struct Tone {
    const char* band;
    double freq, level;
};
const Tone kTones[] = {
    {"0: to 40 MHz", 23.3e6, -30},         {"1: to 1.99 GHz", 1.2345e9, -40},
    {"2: to 3.15 GHz", 2.5017e9, -25},     {"3: to 4.55 GHz", 4.0e9, -35},
    {"4: to 5.01 GHz", 4.8003e9, -45},     {"5: to 6.39 GHz", 5.8e9, -20},
    {"6: to 8.17 GHz", 8.0e9, -30},        {"6: 7 GHz", 7.0052e9, -50},
    {"7: to 8.39 GHz", 8.29e9, -35},       {"8: to 10.47 GHz", 9.4441e9, -25},
    {"9: to 10.71 GHz", 10.5e9, -30},      {"10: to 11.21 GHz", 11.0e9, -40},
    {"11: to 12.41 GHz", 12.2e9, -30},     {"11: top", 12.39e9, -35},
};

std::string tone_scene(const std::string& analysers) {
    std::string scene = analysers;
    for (const Tone& t : kTones) scene += ";tone=" + std::to_string(t.freq) + "," + std::to_string(t.level);
    return scene;
}

// How far a band's tone may read from its input level in the sweeps below, at the reference
// setting, where a tone reads its input level to the analyser's own flatness:
// - 0.15 dB: the simulated analyser's final IF passband ripples by up to 0.15 dB within 10 MHz of
//   its centre, and this model has no IF calibration to take that out;
// - 0.01 dB: both sweeps use an RBW whose filter spans 3.84 bins (0.625 RBW either side of a bin),
//   flat to 0.01 dB over the bin a tone falls in, so a tone between bins reads as one on a bin;
// - 0.09 dB for noise: the maximum trace shows the noise at -101 dBm in a 30 kHz bin and -95 dBm in
//   a 120 kHz one, 45 dB or more under the weakest tone (-50 dBm), which moves that tone by at most
//   20 log10(1 + 10^(-45/20)) = 0.05 dB.
// A level 1 dB off in any band is then out by more than half a dB.
constexpr double kBandLevelTolDb = 0.25;

void expect_tone(const Trace& t, double freq, double level, double tolDb) {
    ASSERT_GT(t.length, 0);
    const int peak = t.peak_index(freq - 2e6, freq + 2e6);
    EXPECT_LE(std::abs(peak - t.index_of(freq)), 1) << "peak at " << t.freq(peak) << " Hz";
    EXPECT_NEAR(t.mx[peak], level, tolDb) << "at " << t.freq(peak) << " Hz";
}

TEST(VeskSweep, ReadsEveryBandsToneAtItsFrequencyAndLevel) {
    Analyser a(tone_scene("analyser=vesk"));
    ASSERT_EQ(a.status, 0);
    for (const Tone& tone : kTones) {
        SCOPED_TRACE(tone.band);
        SweepConfig cfg;
        cfg.start = std::max(tone.freq - 30e6, 100e3);
        cfg.stop = std::min(tone.freq + 30e6, 12.4e9);
        Trace t = a.Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        expect_tone(t, tone.freq, tone.level, kBandLevelTolDb);
    }
}

TEST(VeskSweep, OneSweepAcrossTheWholeRangeCrossesEveryBand) {
    Analyser a(tone_scene("analyser=vesk"));
    ASSERT_EQ(a.status, 0);
    // 120 kHz (4,096-point FFTs): the RBW filter spans 3.84 bins, as at 30 kHz above. At 300 kHz it
    // spans 2.4 bins, and a tone half a bin off reads up to 0.16 dB low, which its bound adds (and
    // its noise, -91 dBm, 41 dB under the weakest tone, at most 0.08 dB where 0.05 was allowed).
    struct Case {
        double rbw, tolDb;
    };
    for (const Case& c : {Case{120e3, kBandLevelTolDb}, Case{300e3, kBandLevelTolDb + 0.16 + 0.03}}) {
        SCOPED_TRACE(c.rbw);
        SweepConfig cfg;
        cfg.start = 100e3;
        cfg.stop = 12.4e9;
        cfg.rbw = cfg.vbw = c.rbw;
        Trace t = a.Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        for (const Tone& tone : kTones) {
            SCOPED_TRACE(tone.band);
            expect_tone(t, tone.freq, tone.level, c.tolDb);
        }
        // All twelve band records went out in one command, each with its own band and LO select.
        const std::vector<std::vector<uint8_t>> log = tqsim::command_log(0);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(vesktest::record_count(log.back()), 12);
        EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
    }
}

TEST(VeskSweep, RejectionAndNarrowSpansAndLinearScale) {
    Analyser a(tone_scene("analyser=vesk"));
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        double tone, level, start, stop, rbw;
        unsigned rejection, scale;
    };
    const Case cases[] = {
        {"rejection", 10.5e9, -30, 10.45e9, 10.55e9, 100e3, 1, TQ_SCALE_LOG},
        // The steps padded past 12.41 GHz stay in the last band's record.
        {"rejection at the top", 12.39e9, -35, 12.3e9, 12.4e9, 100e3, 1, TQ_SCALE_LOG},
        {"narrow by 16", 8.0e9, -30, 7.99996e9, 8.00016e9, 300, 0, TQ_SCALE_LOG},
        {"narrow by 256", 12.2e9, -30, 12.199996e9, 12.200016e9, 100, 0, TQ_SCALE_LOG},
        {"linear", 4.0e9, -35, 3.99e9, 4.01e9, 30e3, 0, TQ_SCALE_LIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SweepConfig cfg;
        cfg.start = c.start;
        cfg.stop = c.stop;
        cfg.rbw = cfg.vbw = c.rbw;
        cfg.rejection = c.rejection;
        cfg.scale = c.scale;
        Trace t = a.Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        if (c.scale == TQ_SCALE_LIN) {
            for (double& v : t.mx) v = 20 * std::log10(v / sweeptest::dbm_to_mv(0.0));
        }
        expect_tone(t, c.tone, c.level, 1.0);
        const std::vector<uint8_t> cmd = vesktest::last_acquisition();
        const int records = vesktest::record_count(cmd);
        ASSERT_GE(records, 1);
        // The last record is row 11's (band select 6, LO select 3) when the sweep ends there.
        if (c.stop > 12.3e9) {
            EXPECT_EQ(records, 1);
            EXPECT_EQ(vesktest::record(cmd, records - 1).control[3] >> 5, 6);
            EXPECT_EQ(vesktest::record(cmd, records - 1).control[1] & 0x0F, 3);
        }
    }
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

TEST(VeskSweep, AnRbwAboveTheSpanIsNotRefused) {
    Analyser a("analyser=vesk;tone=1e9,-30");
    ASSERT_EQ(a.status, 0);
    SweepConfig cfg;
    cfg.start = 999.99e6;
    cfg.stop = 1000.01e6;  // 20 kHz of span
    cfg.rbw = cfg.vbw = 100e3;
    cfg.rbwType = TQ_RBW_NATIVE;
    Trace t = a.Sweep(cfg);
    EXPECT_EQ(t.status, 0);
}

TEST(VeskOpen, OpensAloneWithoutSerialCalibrationOrPortCommand) {
    Analyser a("analyser=vesk");
    ASSERT_EQ(a.status, 0);
    int type = 0;
    EXPECT_EQ(tqGetDeviceType(a.handle, &type), 0);
    EXPECT_EQ(type, TQ_DEVICE_VESK);
    unsigned serial = 99;
    EXPECT_EQ(tqGetSerialNumber(a.handle, &serial), 0);
    EXPECT_EQ(serial, 0u);
    // Nothing at all went to the analyser: no flash read, no self-calibration, no port command.
    EXPECT_EQ(tqsim::commands_received(0), 0u);
    EXPECT_EQ(tqSelfCal(a.handle), 0);
    EXPECT_EQ(tqsim::commands_received(0), 0u);
    // An oscillator ratio of 1: a sweep's bins are exactly 80 MHz / N wide.
    SweepConfig cfg;
    cfg.rbwType = TQ_RBW_NATIVE;
    cfg.rbw = cfg.vbw = 10e3;
    ASSERT_EQ(a.Configure(cfg), 0);
    int length = 0;
    double bin = 0, start = 0;
    ASSERT_EQ(tqQueryTraceInfo(a.handle, &length, &bin, &start), 0);
    EXPECT_DOUBLE_EQ(bin, 80e6 / 16384);
}

TEST(VeskOpen, OpensNextToAFirstModelAnalyser) {
    tqsim::set_scene(tone_scene("analyser=vesk;analyser=lumor") + ";tone=900e6,-30");
    int h0 = -1, h1 = -1;
    ASSERT_EQ(tqOpenDevice(&h0), 0);
    ASSERT_EQ(tqOpenDevice(&h1), 0);
    int t0 = 0, t1 = 0;
    tqGetDeviceType(h0, &t0);
    tqGetDeviceType(h1, &t1);
    EXPECT_EQ(t0, TQ_DEVICE_VESK);
    EXPECT_EQ(t1, TQ_DEVICE_LUMOR);
    // The first model's open talks to its own analyser only.
    EXPECT_EQ(tqsim::commands_received(0), 0u);
    EXPECT_GT(tqsim::commands_received(1), 0u);
    unsigned char gains[620] = {};
    EXPECT_EQ(tqApplyRoughGain(h1, gains), TQ_ERR_INVALID_DEVICE);
    EXPECT_EQ(tqApplyRoughGain(h0, nullptr), TQ_ERR_NULL_PARAMETER);
    EXPECT_EQ(tqApplyRoughGain(h1, nullptr), TQ_ERR_NULL_PARAMETER);
    EXPECT_EQ(tqApplyRoughGain(h0, gains), 0);

    // Both sweep at once, each its own tone.
    for (int h : {h0, h1}) {
        SweepConfig cfg;
        cfg.start = h == h0 ? 12.17e9 : 870e6;
        cfg.stop = h == h0 ? 12.23e9 : 930e6;
        ASSERT_EQ(tqConfigureCenterSpan(h, (cfg.start + cfg.stop) / 2, cfg.stop - cfg.start), 0);
        ASSERT_EQ(tqConfigureSweepCoupling(h, 30e3, 30e3, 0.001, TQ_RBW_NON_NATIVE, 0), 0);
        ASSERT_EQ(tqInitiate(h, TQ_MODE_SWEEP, 0), 0);
    }
    for (int h : {h0, h1}) {
        Trace t;
        ASSERT_EQ(tqQueryTraceInfo(h, &t.length, &t.bin, &t.start), 0);
        t.mn.assign(t.length, 0);
        t.mx.assign(t.length, 0);
        ASSERT_EQ(tqFetchTrace(h, t.length, t.mn.data(), t.mx.data()), 0);
        if (h == h0)
            expect_tone(t, 12.2e9, -30, 1.0);
        else
            expect_tone(t, 900e6, -30, 1.0);
    }
    EXPECT_EQ(tqCloseDevice(h0), 0);
    EXPECT_EQ(tqCloseDevice(h1), 0);
}

}  // namespace
