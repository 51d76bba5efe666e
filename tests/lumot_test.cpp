// The second model's classes: abstract (its audio plan does not exist), so no open can build one;
// its open, stubs and the third model's sweep plan with its own calibration object, a control word
// that writes nothing and no rough-gain list; and its calibration object.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "corrections_lumot.h"
#include "device_lumot.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_lib.h"

namespace {

static_assert(std::is_abstract_v<DeviceLumoT>, "the second model's device cannot be instantiated");

// The one missing piece supplied, so that what exists can be exercised.
struct TestLumoT : DeviceLumoT {
    TestLumoT() : DeviceLumoT(nullptr) {}
    int ConfigureAudioDemod() override { return 0; }
};

TEST(LumoTDevice, OpensWithItsOwnClassesAndItsStubsLeaveItIdle) {
    TestLumoT dev;
    EXPECT_NE(dynamic_cast<SettingsLumoT*>(dev.settings), nullptr);
    EXPECT_NE(dynamic_cast<CorrectionsLumoT*>(dev.corrections), nullptr);
    EXPECT_EQ(dev.OpenDevice(), 0);
    EXPECT_TRUE(dev.valid);
    EXPECT_EQ(dev.serialNumber, 0u);
    EXPECT_EQ(dev.oscRatio, 1.0);
    EXPECT_EQ(dev.SelfCalIF(), 0);
    SettingsLumoT s;
    for (unsigned mode : {1u, 2u, 3u, 4u, 5u, 6u}) {
        EXPECT_EQ(dev.Initiate(&s, mode, 0), 0) << mode;
        EXPECT_EQ(dev.mode.load(), TQ_MODE_IDLE) << mode;
        EXPECT_FALSE(dev.running.load()) << mode;
    }
    unsigned char control[4] = {1, 2, 3, 4};
    s3Ctrl_t d{};
    d.loType = 5;
    d.atten = 20;
    dev.PackSettings(&d, control);
    EXPECT_EQ(control[0] | control[1] | control[2] | control[3], 0);
    EXPECT_EQ(dev.SetupRealTimeCommand(1e9), 0);
    EXPECT_EQ(dev.command.recordCount, 0);
}

TEST(LumoTDevice, SweepsWithTheThirdModelsTablesAndWords) {
    TestLumoT dev;
    ASSERT_EQ(dev.OpenDevice(), 0);
    SettingsLumoT s;
    // 3.95-4.25 GHz at 1 MHz: the third model's row 3 (3.15-4.55 GHz, first LO 2.42 GHz above
    // the step, in 400 kHz units; second LO 2.28 GHz in 5 MHz units). An RBW above the span would
    // not be refused either.
    ASSERT_EQ(s.ConfigCenterSpan(4.1e9, 300e6), 0);
    ASSERT_EQ(s.ConfigSweepCoupling(1e6, 1e6, 0.001, TQ_RBW_NATIVE, 0), 0);
    std::memset(dev.command.bytes() + 528, 0xA5, 256);
    ASSERT_EQ(dev.Initiate(&s, TQ_MODE_SWEEP, 0), 0);
    EXPECT_EQ(dev.mode.load(), TQ_MODE_SWEEP);
    const CommandBlock& c = dev.command;
    EXPECT_EQ(c.opcode, CMD_ACQUIRE);
    EXPECT_EQ(c.subOperation, ACQ_SWEEP);
    ASSERT_EQ(c.recordCount, 1);
    const StepRecord& r = c.records()[0];
    EXPECT_EQ(r.lo1Word, (3.96e9 + 2.42e9) / 400e3);  // the first step: the 20 MHz grid point above 3.95 GHz
    EXPECT_EQ(r.lo2Word, 456);
    EXPECT_EQ(r.lo1Step, 50);
    EXPECT_EQ(r.control[0] | r.control[1] | r.control[2] | r.control[3], 0);
    EXPECT_EQ(dev.sweepInfo.band, 3);
    EXPECT_EQ(dev.residuals.count, 0);
    EXPECT_EQ(dev.sweepInfo.patchInfo.NumPatches(), dev.sweepInfo.stepCount);
    EXPECT_EQ(r.stepCount, dev.sweepInfo.stepCount);
    // No rough-gain list and no correction vector.
    for (int i = 528; i < 784; ++i) ASSERT_EQ(c.bytes()[i], 0xA5) << i;
    EXPECT_TRUE(dev.corrections->correctionArray.empty());
    dev.Abort();
}

std::vector<unsigned char> lumot_data() {
    std::vector<unsigned char> d(CorrectionsLumoT::LayoutBytes(), 0);
    auto put = [&](size_t at, float v) { std::memcpy(d.data() + at, &v, 4); };
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 4; ++b) put(CorrectionsLumoT::kOffsetTriggerDelays + 4 * (4 * r + b), 80.0f + b + 0.4f);
    for (int r = 0; r < 8; ++r) put(CorrectionsLumoT::kOffsetTempGrid + 4 * r, 20.0f + r);
    const double ratio = 1.000002;
    std::memcpy(d.data() + CorrectionsLumoT::kOffsetOscRatio, &ratio, 8);
    put(CorrectionsLumoT::kOffsetIfTables[3] + 4 * 300, 1.5f);
    put(CorrectionsLumoT::kOffsetRfTables, -7.0f);
    return d;
}

TEST(LumoTCorrections, LoadsItsTablesAndStubsTheRest) {
    CorrectionsLumoT c;
    std::vector<unsigned char> blank(CorrectionsLumoT::LayoutBytes(), 0xFF);
    EXPECT_FALSE(c.Initialize(blank.data(), 0));
    EXPECT_EQ(c.oscRatio, 1.0);
    EXPECT_EQ(c.temperatureGrid[0], 15.0f);

    std::vector<unsigned char> data = lumot_data();
    ASSERT_TRUE(c.Initialize(data.data(), 0));
    EXPECT_EQ(c.oscRatio, 1.000002);
    EXPECT_EQ(c.temperatureGrid[7], 27.0f);
    EXPECT_EQ(c.ifTables[3]->values[0][300], 1.5f);
    EXPECT_EQ(c.rfTables[0]->table[0][0][0][0], -7.0f);
    // Delays per band of the second model's table, rounded; from 4.81 GHz the last column.
    EXPECT_EQ(c.GetTriggerDelay(1e9), 80);
    EXPECT_EQ(c.GetTriggerDelay(1.5e9), 81);
    EXPECT_EQ(c.GetTriggerDelay(2.5e9), 82);
    EXPECT_EQ(c.GetTriggerDelay(4e9), 83);
    EXPECT_EQ(c.GetTriggerDelay(6e9), 83);

    SettingsLumoT s;
    s.gain = 3;
    s.attenuation = 20;
    SweepInfo info;
    EXPECT_EQ(c.Configure(40.0, s, info), 1);
    EXPECT_EQ(c.GetGain(2), 0);
    EXPECT_EQ(c.GetAtten(2), 0);
    EXPECT_EQ(c.GetSingleCorrection(1, 1e9, 1e6, 0), 0.0);
    EXPECT_EQ(c.GetIFCorrection(1, 1e6, 0), 0.0);
    EXPECT_EQ(c.GetRoughGainIndex(10.01e6), 1);
    EXPECT_EQ(c.GetRoughGainIndex(6.5e9), 309);
    unsigned char gains[310] = {};
    gains[309] = 7;
    c.SetRoughGains(gains);
    EXPECT_EQ(c.GetRoughGain(7e9), 7);
    unsigned char list[256];
    std::memset(list, 0x5A, sizeof list);
    PatchInfo patches;
    patches.patches.resize(3);
    EXPECT_EQ(c.GetRoughGainArray(list, patches), 0);
    for (unsigned char b : list) ASSERT_EQ(b, 0x5A);
}

}  // namespace
