// The first model's streaming command and its 400 kHz tuning, checked on a device without a
// transport against worked examples of the analyser's LO plan.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "corrections_lumor.h"
#include "device_lumor.h"
#include "settings.h"
#include "tq_api.h"

namespace {

struct StreamCommandFixture : ::testing::Test {
    void SetUp() override {
        dev = std::make_unique<DeviceLumo>(nullptr);
        dev->InitDevice();
        std::vector<unsigned char> image(CorrectionsLumoR::kImageSize, 0xFF);
        dev->corrections->Initialize(image.data(), 0);
        dev->oscRatio = 1.0;
        dev->sweepInfo.fftSize = 16384;
        dev->sweepInfo.decimation = 1;
    }
    const StepRecord& Rec() const { return dev->command.records()[0]; }
    std::unique_ptr<DeviceLumo> dev;
};

TEST_F(StreamCommandFixture, TuningRoundsToTheGridAndKeepsTheOffset) {
    struct Case {
        double fc, selfCalFrac, lo, off;
    };
    const Case cases[] = {
        {2.235e9, 0.0, 2235.2e6, -200e3},        // half-way rounds up
        {97.1e6, 0.0, 97.2e6, -100e3},           // the audio example
        {1e9 + 150e3, 0.0, 1000.0e6, 150e3},
        {1e9, 0.0125, 999.6e6, 400e3},           // a 250 kHz self-calibration term moves the LO down
    };
    for (const Case& c : cases) {
        dev->sweepInfo.selfCalIfFrac = c.selfCalFrac;
        const double off = dev->TuneToStreamGrid(c.fc, true);
        EXPECT_DOUBLE_EQ(dev->sweepInfo.loFreq, c.lo) << c.fc;
        EXPECT_DOUBLE_EQ(dev->settings->centerFreq, c.lo) << c.fc;
        EXPECT_NEAR(off, c.off, 1e-6) << c.fc;
        EXPECT_NEAR(dev->sweepInfo.ifOffsetFrac, c.off / 20e6, 1e-15) << c.fc;
        dev->SetStreamRange(20e6, off);
        EXPECT_NEAR(dev->settings->startFreq, c.fc - 10e6, 1e-6);
        EXPECT_NEAR(dev->settings->stopFreq, c.fc + 10e6, 1e-6);
        EXPECT_NEAR(dev->sweepInfo.firstBinFreq, c.fc - 10e6, 1e-6);
    }
    // Without the self-calibration term the offset stays within half the grid.
    dev->sweepInfo.selfCalIfFrac = 0.01;
    EXPECT_NEAR(dev->TuneToStreamGrid(1e9, false), 0.0, 1e-9);
}

TEST_F(StreamCommandFixture, RecordsAtAndAwayFromAReceiverSpur) {
    // 2,235.2 MHz lies 4.8 MHz from the spur at 2.24 GHz: both LOs move up 10 MHz.
    struct Case {
        double centre;
        int lo1, lo2;
        double shift;
    };
    const Case cases[] = {
        {2235.2e6, 35052, 11300, 10e6},
        {2230.1e6, 35001, 11300, 10e6},  // exactly 9.9 MHz from the spur: shifted too
        {2200.0e6, 34600, 11200, 0.0},
    };
    for (const Case& c : cases) {
        dev->sweepInfo.patchInfo.patches.clear();
        dev->portConfig = TQ_PORT_EXT_TRIGGER;
        ASSERT_EQ(dev->SetupRealTimeCommand(c.centre), 0);
        const CommandBlock& cmd = dev->command;
        EXPECT_EQ(cmd.opcode, CMD_ACQUIRE);
        EXPECT_EQ(cmd.subOperation, ACQ_STREAM);
        ASSERT_EQ(cmd.recordCount, 1);
        EXPECT_EQ(Rec().lo1Word, c.lo1) << c.centre;
        EXPECT_EQ(Rec().lo2Word, c.lo2) << c.centre;
        EXPECT_EQ(Rec().lo1Step, 200);
        EXPECT_EQ(Rec().packetsPerStep, 16);
        EXPECT_EQ(Rec().stepCount, 4096);
        EXPECT_EQ(Rec().reserved, 0);
        // A streaming record (kind 0) carrying the port byte, 2^4 packets per step.
        EXPECT_EQ(Rec().control[0] & 0x03, 0);
        EXPECT_EQ(Rec().control[0] & TQ_PORT_EXT_TRIGGER, static_cast<unsigned>(TQ_PORT_EXT_TRIGGER));
        EXPECT_EQ(Rec().control[1], 0x40);
        EXPECT_TRUE(dev->realTimeCmd);
        EXPECT_DOUBLE_EQ(dev->sweepInfo.ifShift, c.shift);
        ASSERT_EQ(dev->sweepInfo.patchInfo.patches.size(), 1u);
        const Patch& p = dev->sweepInfo.patchInfo.patches[0];
        EXPECT_EQ(p.binCount, 4096);
        EXPECT_DOUBLE_EQ(p.centerFreq, c.centre);
        EXPECT_DOUBLE_EQ(p.ifShift, c.shift);
    }
}

}  // namespace
