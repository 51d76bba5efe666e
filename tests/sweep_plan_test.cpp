// The first model's sweep plan and sweep command, checked on a device without a transport:
// geometry, step records, patches and the guards against unsound plans.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "corrections_lumor.h"
#include "device_lumor.h"
#include "engine_narrow.h"
#include "engine_sweep.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_lib.h"

namespace {

// Each test gets a fresh DeviceLumo with no transport and blank corrections, so a plan is checked
// only through the fields and command it leaves behind.
class PlanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The device is built with a null transport and initialised before its corrections object
        // is loaded below.
        dev = std::make_unique<DeviceLumo>(nullptr);
        dev->InitDevice();
        // Blank tables: every RF correction 0 dB, ratio 1.0.
        std::vector<unsigned char> image(CorrectionsLumoR::kImageSize, 0xFF);
        dev->corrections->Initialize(image.data(), 0);
        // With the oscillator ratio at 1.0, the LO words and frequencies below can be expected as
        // exact values.
        dev->oscRatio = 1.0;
    }
    void TearDown() override { dev.reset(); }

    // S() is the device's live settings object; tests configure through it and then call Plan().
    Settings& S() { return *dev->settings; }
    // Rec indexes the built command's records with no bounds check, so tests assert recordCount
    // before reading them.
    const StepRecord& Rec(int i) const { return dev->command.records()[i]; }
    // Aborting first lets one device be planned again and again inside a loop; the result is
    // ConfigureSweepMode's status.
    int Plan() {
        dev->Abort();
        return dev->ConfigureSweepMode();
    }

    std::unique_ptr<DeviceLumo> dev;
};

// Factory settings plan one full-rate step: 80 MHz / 16384 = 4882.8125 Hz bins, and a 4096-bin
// trace (a quarter of the FFT) spans 20 MHz, so its first bin sits at 900 MHz − 10 MHz = 890 MHz.
TEST_F(PlanFixture, FactoryDefaults) {
    ASSERT_EQ(Plan(), 0);
    const SweepInfo& p = dev->sweepInfo;
    EXPECT_EQ(p.fftSize, 16384);
    EXPECT_DOUBLE_EQ(p.binSize, 4882.8125);
    EXPECT_EQ(p.traceLength, 4096);
    EXPECT_EQ(p.decimation, 1);
    EXPECT_EQ(p.stepWord, 200);
    EXPECT_DOUBLE_EQ(p.loFreq, 900e6);
    EXPECT_EQ(dev->residuals.count, 0);
    // 16 packets times 1 step is a multiple of 16, the rule GeometryCoversTheTrace checks for
    // every plan.
    EXPECT_EQ(p.packetsPerStep, 16);
    EXPECT_EQ(p.stepCount, 1);
    EXPECT_EQ(p.startBin, 0);
    EXPECT_DOUBLE_EQ(p.firstBinFreq, 890e6);
    EXPECT_EQ(dev->command.opcode, CMD_ACQUIRE);
    EXPECT_EQ(dev->command.subOperation, ACQ_SWEEP);
    ASSERT_EQ(dev->command.recordCount, 1);
    EXPECT_EQ(Rec(0).lo2Word, 23000);
    EXPECT_EQ(Rec(0).lo1Word, 33400);
    EXPECT_EQ(Rec(0).lo1Step, 200);
    EXPECT_EQ(Rec(0).packetsPerStep, 16);
    EXPECT_EQ(Rec(0).stepCount, 1);
    EXPECT_EQ(Rec(0).control[1], 0x40);
    EXPECT_EQ(Rec(0).control[0] & 3, CTRL_KIND_SWEEP);
    // One patch per step, and here the single patch covers the whole 4096-bin trace.
    ASSERT_EQ(p.patchInfo.NumPatches(), 1);
    EXPECT_EQ(p.patchInfo[0].binCount, 4096);
    EXPECT_DOUBLE_EQ(p.patchInfo[0].centerFreq, 900e6);
    EXPECT_NE(dev->sweepEngine, nullptr);
    EXPECT_EQ(dev->mode.load(), TQ_MODE_SWEEP);
    EXPECT_EQ(dev->corrections->correctionArray.size(), 4096u);
}

// 100 MHz to 3.5 GHz at 625 kHz bins (80 MHz / 128) is 5440 bins. There are 176 steps: 2
// single-step capture records plus 56 + 39 + 58 + 21 = 174 ordinary steps. The 174 ordinary steps
// give 174 × 32 = 5568 bins, enough for the 16 skipped start bins plus the trace.
TEST_F(PlanFixture, WideSweepWithCapturesAndBandRecords) {
    ASSERT_EQ(S().ConfigCenterSpan(1.8e9, 3.4e9), 0);
    ASSERT_EQ(S().ConfigSweepCoupling(1262500, 1262500, 0.001, TQ_RBW_NATIVE, TQ_REJECTION_OFF), 0);
    ASSERT_EQ(Plan(), 0);
    const SweepInfo& p = dev->sweepInfo;
    EXPECT_EQ(p.fftSize, 128);
    EXPECT_DOUBLE_EQ(p.binSize, 625e3);
    EXPECT_EQ(p.traceLength, 5440);
    EXPECT_EQ(p.packetsPerStep, 1);
    EXPECT_EQ(p.stepCount, 176);
    EXPECT_EQ(p.startBin, 16);
    EXPECT_DOUBLE_EQ(p.firstBinFreq, 100e6);
    ASSERT_EQ(dev->residuals.count, 2);
    EXPECT_EQ(dev->residuals.tableRow[0], 1);
    EXPECT_EQ(dev->residuals.tableRow[1], 2);
    EXPECT_EQ(dev->residuals.stepIndex[0], 109);
    EXPECT_EQ(dev->residuals.stepIndex[1], 151);
    ASSERT_EQ(dev->command.recordCount, 6);
    struct Row { int loType, lo2, lo1, step, steps; };
    const Row want[] = {{1, 11300, 35100, 1, 1},    {1, 11300, 43500, 1, 1},    {0, 23000, 25400, 200, 56},
                        {0, 23000, 36600, 200, 39}, {1, 11200, 32600, 200, 58}, {2, 23000, 28000, 100, 21}};
    // One expected byte 2 per LO type; the mask 0xD3 clears bits 2, 3 and 5, so gain does not
    // affect the comparison.
    static const unsigned char base[] = {0x89, 0x48, 0x9A, 0x5A};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Rec(i).lo2Word, want[i].lo2);
        EXPECT_EQ(Rec(i).lo1Word, want[i].lo1);
        EXPECT_EQ(Rec(i).lo1Step, want[i].step);
        EXPECT_EQ(Rec(i).stepCount, want[i].steps);
        EXPECT_EQ(Rec(i).packetsPerStep, 1);
        // Byte 2 carries the LO type (gain modifies only bits 2, 3 and 5).
        EXPECT_EQ(Rec(i).control[2] & 0xD3, base[want[i].loType] & 0xD3);
    }
    // Patches follow the step order: the two captures come first (patch 0 sits at 2.24 GHz with a
    // 10 MHz IF shift), and patch 2 is the first ordinary step at 100 MHz.
    EXPECT_EQ(p.patchInfo.NumPatches(), p.stepCount);
    EXPECT_DOUBLE_EQ(p.patchInfo[0].ifShift, 10e6);
    EXPECT_DOUBLE_EQ(p.patchInfo[0].centerFreq, 2.24e9);
    EXPECT_DOUBLE_EQ(p.patchInfo[2].centerFreq, 100e6);
    EXPECT_FALSE(dev->sweepEngine->lowStart);
}

// With rejection from 1 MHz, the step word halves to 100, a row 0 capture comes first, and
// lowStart is set, so in the engine noise-reject block 0 comes from step 1 alone.
TEST_F(PlanFixture, RejectionFromOneMegahertz) {
    ASSERT_EQ(S().ConfigCenterSpan((1e6 + 3.5e9) / 2, 3.5e9 - 1e6), 0);
    ASSERT_EQ(S().ConfigSweepCoupling(1262500, 1262500, 0.001, TQ_RBW_NATIVE, TQ_REJECTION_ON), 0);
    ASSERT_EQ(Plan(), 0);
    const SweepInfo& p = dev->sweepInfo;
    EXPECT_EQ(p.stepWord, 100);
    EXPECT_DOUBLE_EQ(p.loFreq, 0.0);
    ASSERT_EQ(dev->residuals.count, 3);
    EXPECT_EQ(dev->residuals.tableRow[0], 0);
    EXPECT_EQ(Rec(0).lo1Word, 24950);
    EXPECT_EQ(Rec(0).lo2Word, 23100);
    ASSERT_NE(dev->sweepEngine, nullptr);
    EXPECT_TRUE(dev->sweepEngine->lowStart);
}

// A 20 kHz span needs decimation by 256 and a 2^23-point FFT; 768 packets per step is not a power
// of two, so the record takes the odd-ppf kind.
TEST_F(PlanFixture, NarrowestSpanDecimatesBy256) {
    ASSERT_EQ(S().ConfigCenterSpan(900e6, 20e3), 0);
    ASSERT_EQ(S().ConfigSweepCoupling(19.26422119, 19.26422119, 0.001, TQ_RBW_NATIVE, TQ_REJECTION_OFF), 0);
    ASSERT_EQ(Plan(), 0);
    const SweepInfo& p = dev->sweepInfo;
    EXPECT_EQ(p.fftSize, 8388608);
    EXPECT_EQ(p.decimation, 256);
    EXPECT_EQ(p.stepWord, 4);
    EXPECT_DOUBLE_EQ(p.loFreq, 900e6);
    EXPECT_EQ(p.packetsPerStep, 768);
    EXPECT_EQ(p.stepCount, 1);
    ASSERT_NE(dev->narrowSweep, nullptr);
    // The two LO settings differ by 400 kHz.
    EXPECT_EQ(dev->narrowSweep->loKHz[0], 20000);
    EXPECT_EQ(dev->narrowSweep->loKHz[1], 19600);
    ASSERT_EQ(dev->command.recordCount, 1);
    EXPECT_EQ(Rec(0).lo1Step, 4);
    EXPECT_EQ(Rec(0).packetsPerStep, 768);
    EXPECT_EQ(Rec(0).control[0] & 3, CTRL_KIND_SWEEP_ODD_PPF);
    // The trace, counted from startBin, must fit inside the narrow engine's bins.
    EXPECT_LE(p.startBin + p.traceLength, dev->narrowSweep->BinCount());
}

// An RBW of 1.2625 MHz exceeds the 900 kHz span, so the plan is refused and leaves the device idle
// with no engine.
TEST_F(PlanFixture, RbwAboveSpanIsRefused) {
    ASSERT_EQ(S().ConfigCenterSpan(900e6, 900e3), 0);
    ASSERT_EQ(S().ConfigSweepCoupling(1262500, 1262500, 0.001, TQ_RBW_NATIVE, TQ_REJECTION_OFF), 0);
    EXPECT_EQ(Plan(), TQ_ERR_BANDWIDTH);
    EXPECT_EQ(dev->mode.load(), TQ_MODE_IDLE);
    EXPECT_EQ(dev->sweepEngine, nullptr);
}

// The residual at 2.24 GHz is captured when it is the stop or lies inside the span, and not when
// it is the start.
TEST_F(PlanFixture, ResidualAtStopIsCapturedAtStartIsNot) {
    struct Case { double start, stop; int captures; };
    const Case cases[] = {{2.2e9, 2.24e9, 1}, {2.24e9, 2.3e9, 0}, {2.239e9, 2.241e9, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_EQ(S().ConfigCenterSpan((c.start + c.stop) / 2, c.stop - c.start), 0);
        ASSERT_EQ(S().ConfigSweepCoupling(100e3, 100e3, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF), 0);
        ASSERT_EQ(Plan(), 0);
        EXPECT_EQ(dev->residuals.count, c.captures);
    }
}

// Every plan, narrow ones included, is held to the 1 GiB engine limit.
TEST_F(PlanFixture, AllocationLimitAppliesToEveryPlan) {
    // A narrow plan (400 kHz at 0.7 Hz) is refused before its engine is built.
    ASSERT_EQ(S().ConfigCenterSpan(900e6, 400e3), 0);
    ASSERT_EQ(S().ConfigSweepCoupling(0.7, 0.7, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF), 0);
    EXPECT_EQ(Plan(), TQ_ERR_ALLOCATION_LIMIT);
    EXPECT_EQ(dev->narrowSweep, nullptr);
    EXPECT_EQ(dev->mode.load(), TQ_MODE_IDLE);

    // A full-rate plan over nearly the whole range at 30 Hz is refused the same way.
    ASSERT_EQ(S().ConfigCenterSpan(3.25e9, 6.48e9), 0);
    ASSERT_EQ(S().ConfigSweepCoupling(30, 30, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF), 0);
    EXPECT_EQ(Plan(), TQ_ERR_ALLOCATION_LIMIT);
    EXPECT_EQ(dev->sweepEngine, nullptr);
}

// Whatever the span and bandwidth, the steps cover the whole trace from its first bin, the
// patches match the steps, and a full-scale grid keeps captures on their spurs.
TEST_F(PlanFixture, GeometryCoversTheTrace) {
    // The cases cover every scale, both RBW types, rejection on and off, full-rate and narrow
    // spans, and spans on and off the bin grid.
    struct Case { double start, stop, rbw; unsigned type, rej, scale; };
    const Case cases[] = {
        {9e3, 6.5e9, 100e3, TQ_RBW_NON_NATIVE, 0, TQ_SCALE_LOG},
        {9e3, 6.5e9, 1262500, TQ_RBW_NATIVE, 1, TQ_SCALE_LOG},
        {30e6, 60e6, 30e3, TQ_RBW_NON_NATIVE, 0, TQ_SCALE_LOG_FULL},
        {2.2e9, 2.3e9, 30e3, TQ_RBW_NON_NATIVE, 0, TQ_SCALE_LOG_FULL},
        {1.19e9, 1.21e9, 9863.28125, TQ_RBW_NATIVE, 0, TQ_SCALE_LIN},
        {6.3e9, 6.5e9, 2441.40625 * 2.02, TQ_RBW_NATIVE, 1, TQ_SCALE_LOG},
        {100.1e6, 100.1e6 + 12345.6, 100, TQ_RBW_NON_NATIVE, 1, TQ_SCALE_LOG},
        {1e9, 1.0004e9, 300, TQ_RBW_NON_NATIVE, 0, TQ_SCALE_LOG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_EQ(S().ConfigCenterSpan((c.start + c.stop) / 2, c.stop - c.start), 0);
        ASSERT_EQ(S().ConfigSweepCoupling(c.rbw, c.rbw, 0.001, c.type, c.rej), 0);
        ASSERT_EQ(S().ConfigAcquisition(TQ_DETECTOR_MIN_MAX, c.scale), 0);
        ASSERT_EQ(Plan(), 0);
        const SweepInfo& p = dev->sweepInfo;
        EXPECT_EQ(p.patchInfo.NumPatches(), p.stepCount);
        // The steps' packets must add up to whole groups of 16.
        EXPECT_EQ(p.packetsPerStep * p.stepCount % 16, 0);
        EXPECT_GE(p.startBin, 0);
        if (p.decimation == 1) {
            const int R = dev->residuals.count;
            // An ordinary step gives a quarter of the FFT, or an eighth with rejection, where each
            // output block needs two overlapping steps and so one step is lost to coverage. For
            // example, 16384 points give 4096 or 2048 bins.
            const int bins = S().rejection ? p.fftSize / 8 : p.fftSize / 4;
            const int ordinary = p.stepCount - R;
            const long long covered = static_cast<long long>(S().rejection ? ordinary - 1 : ordinary) * bins;
            EXPECT_GE(covered, p.startBin + p.traceLength);
            // startBin is below one step's bins, so at most one leading step is partly skipped.
            EXPECT_LE(p.startBin, bins);
            for (int j = 0; j < R; ++j) {
                // The patched step's centre is the spur (row 0: the spur sits a quarter step
                // below the capture).
                const Patch& step = p.patchInfo[dev->residuals.stepIndex[j]];
                // The spur's centre must be matched within 1 Hz.
                EXPECT_NEAR(step.centerFreq, residualLumo[dev->residuals.tableRow[j]].spurFreq, 1.0);
            }
        } else {
            ASSERT_NE(dev->narrowSweep, nullptr);
            EXPECT_LE(p.startBin + p.traceLength, dev->narrowSweep->BinCount());
        }
    }
}

// Pass 1 of a narrow rejection sweep is tuned 400 kHz higher, so a signal sits 400 kHz lower in
// its IF: its corrections must follow. A passband measured as a ramp of 0.1 dB per 39,062.5 Hz
// makes the two passes' corrections differ by 0.1 * 400e3 / 39062.5 dB at every bin.
TEST_F(PlanFixture, NarrowRejectionCorrectsEachPassAtItsOwnIf) {
    // A ramp of 0.1 dB per point stands in for the passband; at 39,062.5 Hz a point, 400 kHz is
    // 10.24 points, so the two passes' corrections should differ by 1.024 dB.
    std::vector<double> ramp(576);
    for (int i = 0; i < 576; ++i) ramp[i] = 0.1 * i;
    dev->corrections->SetSelfCalConstants(ramp.data());
    ASSERT_EQ(S().ConfigCenterSpan(900e6, 200e3), 0);
    ASSERT_EQ(S().ConfigSweepCoupling(300, 300, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_ON), 0);
    ASSERT_EQ(Plan(), 0);
    ASSERT_EQ(dev->sweepInfo.decimation, 16);
    ASSERT_EQ(dev->sweepInfo.stepCount, 2);
    const auto& corr = dev->corrections->correctionArray;
    const size_t c = static_cast<size_t>(dev->narrowSweep->BinCount());
    // The correction array holds pass 0's BinCount values followed by pass 1's.
    ASSERT_EQ(corr.size(), 2 * c);
    for (size_t j : {size_t(0), c / 3, c / 2, c - 1})
        EXPECT_NEAR(corr[c + j] - corr[j], 0.1 * 400e3 / 39062.5, 1e-6) << "bin " << j;
}

// Steps that padding pushes past the band table's top edge stay in the last band's record.
TEST_F(PlanFixture, StepsAboveTopEdgeStayInLastBand) {
    // Planning is bypassed: sweepInfo is filled by hand at LOs above the table's top, then
    // Configure, SetupCommand and BuildCorrectionArray run in that order.
    for (double lo : {6.6e9, 6.9e9}) {
        SCOPED_TRACE(lo);
        dev->Abort();
        SweepInfo& p = dev->sweepInfo;
        // The patch list is cleared so the 16 patches counted below come from this pass alone.
        p.patchInfo.patches.clear();
        p.fftSize = 16384;
        p.decimation = 1;
        p.loFreq = lo;
        p.stepWord = 200;
        p.stepCount = 16;
        p.packetsPerStep = 1;
        p.ifOffsetBins = 0;
        p.ifShift = 0;
        dev->residuals.count = 0;
        dev->corrections->Configure(25.0, S(), p);
        dev->SetupCommand();
        ASSERT_EQ(dev->command.recordCount, 1);
        EXPECT_EQ(Rec(0).stepCount, 16);
        ASSERT_EQ(p.patchInfo.NumPatches(), 16);
        for (const Patch& x : p.patchInfo.patches) EXPECT_EQ(x.band, 4);
        dev->corrections->BuildCorrectionArray(dev.get());
        // 16 steps × 4096 bins (a quarter of the 16384-point FFT) per step.
        EXPECT_EQ(dev->corrections->correctionArray.size(), 16u * 4096u);
    }
}

// Each row gives a control descriptor's fields and the four bytes PackSettings must produce,
// including LO types −1 and 3.
TEST(PackSettings, ControlBytes) {
    DeviceLumo dev(nullptr);
    dev.InitDevice();
    struct Case { int loType, gain, atten, log2, rt, odd; unsigned char b[4]; };
    const Case cases[] = {
        {0, 1, 30, 0, 0, 0, {0x01, 0x00, 0x89, 0x7C}},
        {-1, 0, 0, 0, 0, 0, {0x01, 0x00, 0x29, 0x00}},
        {-1, 2, 0, 0, 0, 0, {0x01, 0x00, 0x21, 0x00}},
        {0, 0, 10, 4, 0, 0, {0x01, 0x40, 0xA9, 0x54}},
        {1, 2, 0, 1, 0, 1, {0x03, 0x10, 0x4C, 0x40}},
        {2, 3, 20, 5, 0, 0, {0x01, 0x50, 0x9E, 0xE8}},
        {3, 0, 30, 0, 1, 1, {0x00, 0x00, 0x7A, 0x7C}},
        {3, 1, 0, 0, 0, 0, {0x01, 0x00, 0x5A, 0x40}},
    };
    for (const Case& c : cases) {
        // Value-initialising the descriptor zeroes every field the case does not set.
        s3Ctrl_t d{};
        d.loType = static_cast<int8_t>(c.loType);
        d.gain = static_cast<uint8_t>(c.gain);
        d.atten = static_cast<uint8_t>(c.atten);
        d.log2Ppf = static_cast<uint8_t>(c.log2);
        d.realTime = static_cast<uint8_t>(c.rt);
        d.ppfNotPow2 = static_cast<uint8_t>(c.odd);
        unsigned char out[4];
        dev.PackSettings(&d, out);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.b[i]) << "loType " << c.loType << " gain " << c.gain << " byte " << i;
    }
}

// The expected fractions equal the edges' midpoint less 288, divided by 512: (20 + 560) / 2 = 290
// gives 2 / 512 = 0.00390625, and (64 + 512) / 2 = 288 gives 0.
TEST(SelfCalEdges, CentreOffsetFromPassbandEdges) {
    struct Case { int loEdge, hiEdge; double frac; };
    const Case cases[] = {{0, 0, 0.0}, {20, 560, 0.00390625}, {64, 512, 0.0}, {10, 0, 0.009765625}};
    for (const Case& c : cases) {
        std::vector<double> v(576, 0.0);
        if (c.loEdge) v[c.loEdge] = -2.5;
        if (c.hiEdge) v[c.hiEdge] = -2.5;
        v[0] = -10;    // index 0 is never searched
        v[300] = -10;  // nor the middle
        EXPECT_DOUBLE_EQ(DeviceLumo::IfFracFromResponse(v.data()), c.frac) << c.loEdge << " " << c.hiEdge;
    }
    std::vector<double> exact(576, 0.0);
    exact[30] = -2.0;  // exactly -2 dB is not an edge
    // A NaN elsewhere in the response does not count as an edge either, so the result stays 0.
    exact[540] = std::nan("");
    EXPECT_DOUBLE_EQ(DeviceLumo::IfFracFromResponse(exact.data()), 0.0);
}

}  // namespace
