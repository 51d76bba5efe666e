// The first model's real-time plan on a simulated analyser: geometry against the worked
// examples, the raised sweep time, the one patch and its corrections, the bounds, refusals that
// change nothing, and a stream command the analyser never got.
#include <gtest/gtest.h>

#include <memory>

#include "corrections.h"
#include "cypress_linux.h"
#include "device_lumor.h"
#include "engine_realtime.h"
#include "settings.h"
#include "tq_api.h"
#include "tqsim.h"

namespace {

class RealTimePlan : public ::testing::Test {
protected:
    void SetUp() override {
        tqsim::set_scene("analyser=lumor,osc=1");
        auto* iface = new CypressInterface();
        ASSERT_EQ(iface->status.load(), 0);
        dev = std::make_unique<DeviceLumo>(iface);
        ASSERT_EQ(dev->OpenDevice(), 0);
        // The worked examples assume an exact reference and no IF centre offset.
        dev->oscRatio = 1.0;
        dev->sweepInfo.selfCalIfFrac = 0.0;
    }
    void TearDown() override { dev.reset(); }

    int Plan(double centre, double span, double rbw, double sweepTime, unsigned rbwType = TQ_RBW_NATIVE) {
        EXPECT_EQ(record.ConfigCenterSpan(centre, span), 0);
        EXPECT_EQ(record.ConfigSweepCoupling(rbw, rbw, sweepTime, rbwType, TQ_REJECTION_OFF), 0);
        return dev->Initiate(&record, TQ_MODE_REAL_TIME, 0);
    }

    SettingsLumoR record;
    std::unique_ptr<DeviceLumo> dev;
};

TEST_F(RealTimePlan, GeometryOfTheWorkedExamples) {
    struct Case {
        const char* what;
        double centre, span, rbw, sweepTime;
        int fft;
        double bin;
        int traceLength, startBin, framesPerTrace;
        double sweepTimeAfter;
    };
    const Case cases[] = {
        // 10 kHz is the native 9,863.28 Hz of N = 16,384; 80e6 / 4,096 = 19,531 frames a
        // second; 1 ms becomes 16 ms, so (int)(19,531 x 0.016) = 312 frames per trace.
        {"10 kHz, 20 MHz, 1 ms", 900e6, 20e6, 10e3, 0.001, 16384, 4882.8125, 4096, 0, 312, 0.016},
        {"10 ms is raised too", 900e6, 20e6, 10e3, 0.010, 16384, 4882.8125, 4096, 0, 312, 0.016},
        {"50 ms stays", 900e6, 20e6, 10e3, 0.050, 16384, 4882.8125, 4096, 0, 976, 0.050},
        {"200 kHz span: the middle 40 bins", 900e6, 200e3, 10e3, 0.016, 16384, 4882.8125, 40, 2028, 312, 0.016},
        {"finest RBW", 900e6, 20e6, 2465, 0.016, 65536, 1220.70313, 16384, 0, 78, 0.016},
        {"widest RBW, 100 ms", 900e6, 20e6, 631250, 0.1, 256, 312500, 64, 0, 125000, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Plan(c.centre, c.span, c.rbw, c.sweepTime), 0);
        const SweepInfo& p = dev->sweepInfo;
        EXPECT_EQ(dev->mode.load(), TQ_MODE_REAL_TIME);
        EXPECT_EQ(p.fftSize, c.fft);
        EXPECT_DOUBLE_EQ(p.binSize, c.bin);
        EXPECT_EQ(p.traceLength, c.traceLength);
        EXPECT_EQ(p.startBin, c.startBin);
        EXPECT_EQ(p.stepCount, 1);
        EXPECT_EQ(p.stepWord, 0);
        EXPECT_EQ(p.decimation, 1);
        EXPECT_EQ(dev->residuals.count, 0);
        EXPECT_DOUBLE_EQ(dev->settings->sweepTime, c.sweepTimeAfter);
        EXPECT_DOUBLE_EQ(p.loFreq, 900e6);
        EXPECT_EQ(p.ifOffsetBins, 0);
        // The first point is the first bin shown: q/2 - startBin bins below the LO at the IF
        // centre (the 200 kHz span's 40 points start 20 bins below 900 MHz, not at 899.9 MHz).
        EXPECT_DOUBLE_EQ(p.firstBinFreq, 900e6 + (c.startBin - c.fft / 8) * (80e6 / c.fft));
        ASSERT_NE(dev->realTimeEngine, nullptr);
        EXPECT_EQ(dev->realTimeEngine->FramesPerTrace(), c.framesPerTrace);
        // One patch for the one streaming record, and one correction per bin of the frame.
        ASSERT_EQ(p.patchInfo.patches.size(), 1u);
        EXPECT_EQ(p.patchInfo.patches[0].binCount, c.fft / 4);
        EXPECT_EQ(dev->corrections->correctionArray.size(), static_cast<size_t>(c.fft / 4));
        EXPECT_EQ(dev->command.opcode, CMD_ACQUIRE);
        EXPECT_EQ(dev->command.subOperation, ACQ_STREAM);
        EXPECT_EQ(dev->command.recordCount, 1);
    }
}

TEST_F(RealTimePlan, TunesNearAReceiverSpurWithBothLOsShifted) {
    ASSERT_EQ(Plan(2.235e9, 20e6, 10e3, 0.016), 0);
    EXPECT_DOUBLE_EQ(dev->sweepInfo.loFreq, 2235.2e6);
    EXPECT_EQ(dev->sweepInfo.band, 2);
    EXPECT_EQ(dev->command.records()[0].lo1Word, 35052);
    EXPECT_EQ(dev->command.records()[0].lo2Word, 11300);
    EXPECT_DOUBLE_EQ(dev->sweepInfo.ifShift, 10e6);
    EXPECT_DOUBLE_EQ(dev->sweepInfo.patchInfo.patches[0].ifShift, 10e6);
    // 2,235 MHz sits 200 kHz below the LO: 40.96 bins of 4,882.8125 Hz, rounded to 41.
    EXPECT_EQ(dev->sweepInfo.ifOffsetBins, -41);
    EXPECT_DOUBLE_EQ(dev->settings->startFreq, 2225e6);
}

TEST_F(RealTimePlan, RefusalsChangeNothing) {
    struct Case {
        const char* what;
        double span, rbw;
        unsigned rbwType;
    };
    const Case cases[] = {
        {"span below 200 kHz", 199999, 10e3, TQ_RBW_NATIVE},
        {"RBW above 631,250 Hz", 20e6, 631251, TQ_RBW_NON_NATIVE},
        {"RBW below 2,465 Hz", 20e6, 2464.9, TQ_RBW_NON_NATIVE},
        {"no point left: 631 kHz on 200 kHz", 200e3, 631250, TQ_RBW_NATIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev->sweepInfo.fftSize = 12345;
        dev->sweepInfo.traceLength = 77;
        dev->triggerOffset = -5;
        EXPECT_EQ(Plan(900e6, c.span, c.rbw, 0.001, c.rbwType), TQ_ERR_INVALID_PARAMETER);
        EXPECT_EQ(dev->mode.load(), TQ_MODE_IDLE);
        EXPECT_EQ(dev->realTimeEngine, nullptr);
        EXPECT_FALSE(dev->running.load());
        EXPECT_TRUE(dev->sweepInfo.patchInfo.patches.empty());
        EXPECT_EQ(dev->sweepInfo.fftSize, 12345);
        EXPECT_EQ(dev->sweepInfo.traceLength, 77);
        EXPECT_EQ(dev->triggerOffset, -5);
        EXPECT_DOUBLE_EQ(dev->settings->sweepTime, 0.001);
    }
}

TEST_F(RealTimePlan, EntersExactlyOnePatchWhateverTheListHeld) {
    // A plan called with patches left in the list (not through an initiate, which empties it)
    // still builds one patch and a correction vector of one frame.
    dev->Abort();
    *dev->settings = record;  // factory defaults: 10 kHz, 20 MHz
    dev->sweepInfo.patchInfo.patches.resize(3);
    ASSERT_EQ(dev->ConfigureRealTime(0), 0);
    EXPECT_EQ(dev->sweepInfo.patchInfo.patches.size(), 1u);
    EXPECT_EQ(dev->corrections->correctionArray.size(), 4096u);
    dev->Abort();
}

TEST_F(RealTimePlan, StreamCommandThatCannotBeSentLeavesTheDeviceIdle) {
    tqsim::unplug(0);
    EXPECT_EQ(Plan(900e6, 20e6, 10e3, 0.016), TQ_ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(dev->mode.load(), TQ_MODE_IDLE);
    EXPECT_EQ(dev->realTimeEngine, nullptr);
    EXPECT_FALSE(dev->running.load());
}

}  // namespace
