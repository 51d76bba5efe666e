// The displayed noise floor through the public interface: finite at every reference level, at the
// density physics gives for the gain and attenuation the library chose (the converter's own noise,
// referred to the input through that path, plus the input noise), so it rises with attenuation and
// falls with gain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sweep_util.h"
#include "tqsim.h"
#include "tqsim_testkit.h"

namespace {

using sweeptest::Analyser;
using sweeptest::SweepConfig;
using sweeptest::Trace;

constexpr double kTemp = 32.5;        // the scene's default temperature
constexpr double kInputNoise = -165;  // the scene's default input noise, dBm/Hz
constexpr double kAdcLsb = 2.0;       // the converter's noise, 14-bit LSB rms (sim/README.md)

// Gain index and attenuation of the first record of the last sweep command, read from its control
// bytes as the first model's table has them for LO type 0: byte 2 0xA9, 0x89, 0x81 for gains 0, 1,
// 2 (0x81 with bit 7 of byte 3 for gain 3), byte 3 = 0x40 + 2 x attenuation in dB.
void chosen_setting(int* gain, int* attDb) {
    const auto log = tqsim::command_log(0);
    std::vector<uint8_t> cmd;
    for (const auto& c : log)
        if (c[0] == 0x00 && c.size() >= 32 && (c[4] | (c[5] << 8)) == 1) cmd = c;
    ASSERT_FALSE(cmd.empty());
    const uint8_t b2 = cmd[18], b3 = cmd[19];
    *attDb = (b3 & 0x3F) / 2;
    *gain = (b3 & 0x80) ? 3 : b2 == 0xA9 ? 0 : b2 == 0x89 ? 1 : 2;
}

}  // namespace

TEST(NoiseFloor, FollowsTheChosenPathAtEveryReferenceLevel) {
    Analyser a("analyser=lumor");
    ASSERT_EQ(a.status, 0);
    double previous = -1e9;
    for (double ref : {-50.0, -10.0, 0.0, 10.0}) {
        SCOPED_TRACE("reference level " + std::to_string(ref));
        SweepConfig cfg;
        cfg.rbw = cfg.vbw = 30e3;
        cfg.rbwType = TQ_RBW_NATIVE;
        cfg.detector = TQ_DETECTOR_AVERAGE;
        cfg.refLevel = ref;
        Trace t = a.Sweep(cfg);
        ASSERT_EQ(t.status, 0);
        ASSERT_GT(t.length, 100);
        double sum = 0;
        for (double v : t.mx) {
            ASSERT_TRUE(std::isfinite(v));
            sum += std::pow(10.0, v / 10);
        }
        const double floor = 10 * std::log10(sum / t.length);
        int gain = 0, attDb = 0;
        chosen_setting(&gain, &attDb);
        // Raw noise per Hz of the converter (tone convention: a raw result is half the power),
        // referred to the input through the path; the input noise adds in power.
        const double adcRawPerHz = 10 * std::log10(std::pow(kAdcLsb / 8192, 2) / 2 / 40e6);
        // The path's gain at the IF centre of the 900 MHz step.
        const double gainDb =
            tqsim::truth_gain_db(tqsim::CalTruth{}, 0, 900e6, 900e6, 0, gain, attDb / 10, kTemp);
        const double density =
            10 * std::log10(std::pow(10.0, kInputNoise / 10) + std::pow(10.0, (adcRawPerHz - gainDb) / 10));
        const int n = static_cast<int>(std::lround(80e6 / t.bin));
        const double want = density + 10 * std::log10(t.bin * tqsim::testkit::nuttall_noise_bandwidth(n));
        EXPECT_NEAR(floor, want, 0.5) << "gain " << gain << ", " << attDb << " dB";
        EXPECT_GE(floor, previous) << "the floor must not fall as the reference level rises";
        previous = floor;
        std::printf("reference %+.0f dBm: gain %d, %d dB: floor %.1f dBm in %.0f Hz bins (%.1f dBm/Hz)\n",
                    ref, gain, attDb, floor, t.bin, density);
    }
}
