// The first model's raw-sweep plan and command, on a device without a transport: the step records
// of worked examples of the analyser's LO plan (band rows, spur-avoiding captures, LO types that
// count 200 kHz), the refusals, and what the plan leaves for the fetches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "corrections_lumor.h"
#include "device_lumor.h"
#include "engine_rawsweep.h"
#include "raw_util.h"
#include "settings.h"
#include "tq_api.h"

namespace {

using rawtest::Rec;

struct RawSweepPlanFixture : ::testing::Test {
    void SetUp() override {
        dev = std::make_unique<DeviceLumo>(nullptr);
        dev->InitDevice();
        std::vector<unsigned char> image(CorrectionsLumoR::kImageSize, 0xFF);
        dev->corrections->Initialize(image.data(), 0);
        dev->settings->gain = 1;
        dev->settings->attenuation = 10.0;
    }
    // What tqConfigureRawSweep leaves: the range in the settings, the counts in the plan.
    int Plan(int startMHz, int ppf, int steps, bool loop = false) {
        dev->settings->startFreq = (startMHz - 10) * 1e6;
        dev->settings->stopFreq = dev->settings->startFreq + steps * 20e6;
        dev->sweepInfo.packetsPerStep = ppf;
        dev->sweepInfo.stepCount = steps;
        return dev->Initiate(nullptr, loop ? TQ_MODE_RAW_SWEEP_LOOP : TQ_MODE_RAW_SWEEP, 0);
    }
    std::vector<Rec> Records() const {
        std::vector<Rec> r;
        for (int k = 0; k < dev->command.recordCount; ++k) {
            const StepRecord& s = dev->command.records()[k];
            r.push_back({s.lo1Word, s.lo2Word, s.lo1Step, s.packetsPerStep, s.stepCount});
        }
        return r;
    }
    std::unique_ptr<DeviceLumo> dev;
};

TEST_F(RawSweepPlanFixture, WorkedExamplesOfTheStepRecords) {
    struct Case {
        const char* what;
        int startMHz, ppf, steps;
        std::vector<Rec> records;
        int band;
    };
    const Case cases[] = {
        // The capture of row 1 takes the step at 2,240 MHz and splits the band record.
        {"2,200 MHz, 4 x 4", 2200, 4, 4, {{34600, 11200, 200, 4, 2}, {35100, 11300, 1, 4, 1}, {35200, 11200, 200, 4, 1}}, 2},
        // Row 1 (2.24 GHz) never matches, so no later row is tried either; LO types 2 and 3 count
        // 200 kHz in the first-LO word and step.
        {"3,000 to 6,000 MHz", 3000, 16, 150, {{42600, 11200, 200, 16, 8}, {28000, 23000, 100, 16, 83}, {30400, 11200, 100, 16, 59}}, 2},
        // An edge belongs to the band above it when the sweep starts there...
        {"first step at 1,200 MHz", 1200, 8, 2, {{36400, 23000, 200, 8, 2}}, 1},
        // ...but a later step opens a new band only above the edge.
        {"later step at 1,200 MHz", 1180, 8, 2, {{36200, 23000, 200, 8, 2}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Plan(c.startMHz, c.ppf, c.steps), 0);
        EXPECT_EQ(dev->command.opcode, CMD_ACQUIRE);
        EXPECT_EQ(dev->command.subOperation, ACQ_SWEEP);
        EXPECT_EQ(Records(), c.records);
        EXPECT_EQ(dev->sweepInfo.band, c.band);
        EXPECT_EQ(dev->mode.load(), TQ_MODE_RAW_SWEEP);
        ASSERT_NE(dev->rawSweepEngine, nullptr);
        EXPECT_EQ(dev->rawSweepEngine->TransfersPerSweep(), c.ppf * c.steps / 16);
        EXPECT_EQ(dev->sweepInfo.samplesPerStep, c.ppf * 18688);
        EXPECT_EQ(dev->sweepInfo.ifOffsetBins, 0);
        EXPECT_TRUE(dev->sweepInfo.patchInfo.patches.empty());  // raw sweeps are not corrected
    }
}

TEST_F(RawSweepPlanFixture, TwoToSixGigahertzCapturesEverySpurAndFitsTheBlock) {
    ASSERT_EQ(Plan(2000, 2, 200), 0);
    const std::vector<Rec> r = Records();
    int steps = 0, captures = 0;
    for (const Rec& x : r) {
        steps += x.steps;
        captures += x.step == 1;
        EXPECT_EQ(x.ppf, 2);
    }
    EXPECT_EQ(steps, 200);
    EXPECT_EQ(captures, 5);  // 2.24, 3.08, 4.6, 5.32 and 5.6 GHz
    EXPECT_LE(r.size(), 15u);
    EXPECT_EQ(dev->sweepInfo.bandRecords, 3);  // rows 2, 3 and 4
}

TEST_F(RawSweepPlanFixture, ControlBytesCarryKindExponentGainAndAttenuation) {
    struct Case {
        int ppf, steps;
        double atten;
        int kind, exponent, attDb;
    };
    const Case cases[] = {
        {4, 4, 10.0, CTRL_KIND_SWEEP, 2, 10},
        {48, 1, 15.9, CTRL_KIND_SWEEP_ODD_PPF, 5, 15},  // 48 lies between 2^5 and 2^6; whole dB
        // Automatic attenuation has no field in the record: it goes out as 0 dB.
        {16, 1, TQ_ATTEN_AUTO, CTRL_KIND_SWEEP, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atten);
        dev->settings->attenuation = c.atten;
        ASSERT_EQ(Plan(1000, c.ppf, c.steps), 0);
        const StepRecord& s = dev->command.records()[0];
        EXPECT_EQ(s.control[0] & CTRL_KIND_MASK, c.kind);
        EXPECT_EQ(s.control[1] >> 4, c.exponent);
        EXPECT_EQ((s.control[3] & 0x3F) / 2, c.attDb);
        EXPECT_EQ(s.control[3] & 0x80, 0);  // gain 1
    }
}

// The analyser reads the packets of a step from the record's kind and exponent: kind 1 captures
// exactly 2^e packets, kind 3 a count strictly between 2^e and 2^(e+1). Every count the record can
// carry must say the same thing three ways, or the analyser captures other packets than the
// engine counts (counts just off a power of two, such as 255, 257 or 509 to 511, are the risk).
TEST_F(RawSweepPlanFixture, EveryPacketCountIsOneTheAnalyserReadsAsSent) {
    dev->settings->startFreq = 990e6;
    dev->sweepInfo.stepCount = 1;
    int wrong = 0;
    for (int ppf = 1; ppf <= 65535; ++ppf) {
        dev->sweepInfo.packetsPerStep = ppf;
        ASSERT_EQ(dev->SetupRawSweepCommand(false), 0) << ppf;
        ASSERT_EQ(dev->command.recordCount, 1) << ppf;
        const StepRecord& s = dev->command.records()[0];
        const int kind = s.control[0] & CTRL_KIND_MASK;
        const long e = s.control[1] >> 4;
        const long count = s.packetsPerStep;
        const bool sound = (s.control[1] & 0x0F) == 0 && count == ppf &&
                           ((kind == CTRL_KIND_SWEEP && count == (1L << e)) ||
                            (kind == CTRL_KIND_SWEEP_ODD_PPF && count > (1L << e) && count < (2L << e)));
        if (!sound && ++wrong <= 10)
            ADD_FAILURE() << ppf << " packets go out as kind " << kind << ", exponent " << e << ", count " << count;
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(RawSweepPlanFixture, LoopAndRefusals) {
    ASSERT_EQ(Plan(2200, 4, 4, true), 0);
    EXPECT_EQ(dev->command.subOperation, ACQ_SWEEP_LOOP);
    EXPECT_EQ(dev->mode.load(), TQ_MODE_RAW_SWEEP_LOOP);
    EXPECT_EQ(Records().size(), 3u);

    // An automatic gain is refused in both modes before anything changes.
    const CommandBlock before = dev->command;
    dev->settings->gain = TQ_GAIN_AUTO;
    for (bool loop : {false, true}) {
        EXPECT_EQ(Plan(1000, 16, 1, loop), TQ_ERR_GAIN_AUTO);
        EXPECT_EQ(dev->mode.load(), TQ_MODE_IDLE);
        EXPECT_EQ(dev->rawSweepEngine, nullptr);
        EXPECT_EQ(std::memcmp(&before, &dev->command, sizeof before), 0);
    }
    dev->settings->gain = 2;
    struct Bad {
        const char* what;
        int startMHz, ppf, steps, status;
    };
    const Bad bad[] = {
        {"no steps", 1000, 16, 0, TQ_ERR_INVALID_PARAMETER},
        {"packets beyond the record's field", 1000, 65536, 1, TQ_ERR_INVALID_PARAMETER},
        {"not whole pairs", 1000, 8, 1, TQ_ERR_INVALID_PARAMETER},
        {"over 1 GiB of samples", 1000, 65520, 1, TQ_ERR_ALLOCATION_LIMIT},
        {"beyond the band table", 6800, 16, 1, TQ_ERR_INVALID_PARAMETER},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(Plan(b.startMHz, b.ppf, b.steps), b.status);
        EXPECT_EQ(dev->mode.load(), TQ_MODE_IDLE);
        EXPECT_EQ(dev->rawSweepEngine, nullptr);
    }
}

}  // namespace
