// Packet decoding: sample order, header diagnostics, trailer framing and overflow, trigger marks.
// No analyser: the pairs are built here and handed to the decoder directly.
#include <gtest/gtest.h>

#include <cmath>

#include "device_pairs.h"
#include "engine_raw.h"
#include "test_device.h"

namespace {

class Decode : public ::testing::Test {
  protected:
    Decode() : dev(nullptr) {}

    // Puts the device into `m` and running, as a successful initiate does.
    void Start(int m, unsigned port = 0) {
        dev.portConfig = port;
        dev.planPosts = false;
        ASSERT_EQ(dev.Initiate(dev.settings, static_cast<unsigned>(m), 0), 0);
        ASSERT_TRUE(dev.running.load());
    }

    // Decodes the next pair of the stream (after `edit` changed it).
    template <class F>
    int Feed(F edit, int ppf = 0, int position = 0) {
        pair.Next();
        edit(pair);
        return dev.StoreData(pair.A(), pair.B(), ppf, position);
    }
    int Feed() {
        return Feed([](PairBuilder&) {});
    }

    std::vector<int> ListOf(const TestDevice::Delivery& d) {
        std::vector<int> v;
        for (int i = 0; i < 17 && (i < d.triggerCount); ++i) v.push_back(d.triggers[i]);
        return v;
    }

    TestDevice dev;
    PairBuilder pair;
};

TEST_F(Decode, SamplesComeOutInTimeOrderA0B0A1B1) {
    Start(TQ_MODE_SWEEP);
    pair.Next();
    // Sample i of packet t carries (t * 1000 + i % 1000) * 4 (a left-justified value).
    for (int t = 0; t < PACKETS_PER_PAIR; ++t)
        pair.Fill(t, [t](int i) { return (t * 1000 + i % 1000) * 4 - 32768; });
    dev.StoreData(pair.A(), pair.B(), 16, 0);
    for (int t = 0; t < PACKETS_PER_PAIR; ++t) {
        for (int i : {0, 1, 7, 8, 999, 18687}) {
            SCOPED_TRACE(testing::Message() << "packet " << t << " sample " << i);
            EXPECT_EQ(dev.samples[t * PACKET_SAMPLES + i],
                      static_cast<int16_t>((t * 1000 + i % 1000) * 4 - 32768));
        }
    }
}

TEST_F(Decode, PairWhileNotRunningChangesNothing) {
    pair.Next(DIAG_TEMPERATURE, 400);
    pair.Mark(3, 100);
    pair.Trailer(1)->sequence = 77;  // would break framing
    EXPECT_EQ(dev.StoreData(pair.A(), pair.B(), 16, 5), 0);
    EXPECT_EQ(dev.temperature.load(), 0.0f);
    EXPECT_EQ(dev.fpgaId.load(), 0u);
    EXPECT_TRUE(dev.packetsContiguous.load());
    EXPECT_FALSE(dev.overflowPending.load());
    EXPECT_TRUE(dev.firstTrigger);
    EXPECT_EQ(dev.Deliveries(), 0u);
}

struct HeaderCase {
    int selA, valA, selB, valB;
    float temperature, r1, r2, r3, r4;
};

class DecodeHeader : public Decode, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(DecodeHeader, ReadingFromAgreeingHeaders) {
    const HeaderCase& c = GetParam();
    Start(TQ_MODE_SWEEP);
    // Known readings first, so that an ignored header shows as unchanged values.
    dev.temperature = -1.0f;
    dev.diagReading1 = -1.0f;
    dev.diagReading2 = -1.0f;
    dev.diagReading3 = -1.0f;
    dev.diagReading4 = -1.0f;
    Feed([&](PairBuilder& p) {
        p.Header(0)->diagSelector = static_cast<uint16_t>(c.selA);
        p.Header(0)->diagValue = static_cast<uint16_t>(c.valA);
        p.Header(1)->diagSelector = static_cast<uint16_t>(c.selB);
        p.Header(1)->diagValue = static_cast<uint16_t>(c.valB);
    });
    EXPECT_FLOAT_EQ(dev.temperature.load(), c.temperature);
    EXPECT_FLOAT_EQ(dev.diagReading1.load(), c.r1);
    EXPECT_FLOAT_EQ(dev.diagReading2.load(), c.r2);
    EXPECT_FLOAT_EQ(dev.diagReading3.load(), c.r3);
    EXPECT_FLOAT_EQ(dev.diagReading4.load(), c.r4);
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, DecodeHeader,
    ::testing::Values(HeaderCase{4, 400, 4, 400, 25.0f, -1, -1, -1, -1},         // 25 degrees
                      HeaderCase{4, 0x1E00, 4, 0x1E00, -32.0f, -1, -1, -1, -1},  // negative
                      HeaderCase{4, 0xE000 | 400, 4, 0xE000 | 400, 25.0f, -1, -1, -1,
                                 -1},  // top bits ignored
                      HeaderCase{0, 1234, 0, 1234, -1, 1.234f, -1, -1, -1},
                      HeaderCase{2, 500, 2, 500, -1, -1, 0.5f, -1, -1},
                      HeaderCase{1, 1000, 1, 1000, -1, -1, -1, 3.0f, -1},
                      HeaderCase{3, 77, 3, 77, -1, -1, -1, -1, 77.0f},
                      HeaderCase{2, 500, 3, 500, -1, -1, -1, -1, -1},  // selectors disagree
                      HeaderCase{4, 400, 4, 401, -1, -1, -1, -1, -1},  // values disagree
                      HeaderCase{7, 400, 7, 400, -1, -1, -1, -1, -1},  // unknown selector
                      HeaderCase{6, 400, 6, 400, -1, -1, -1, -1, -1}));

TEST_F(Decode, FramingJudgedOnFirstPacketsOfBothBuffers) {
    Start(TQ_MODE_SWEEP);
    struct {
        int a0, b0;
        bool contiguous;
    } cases[] = {
        {0x0010, 0x0011, true},  {0xFFFE, 0xFFFF, true},  // the 16-bit counter wraps:
        {0xFFFF, 0x0000, true},  {0xFFFF, 0x0001, false},  // 65,535 then 0 is in order
        {0x0010, 0x0012, false}, {0x0011, 0x0010, false}, {0x0000, 0xFFFF, false}};
    for (auto& c : cases) {
        const uint32_t faults = dev.framingFaults.load();
        Feed([&](PairBuilder& p) {
            p.Trailer(0)->sequence = static_cast<uint16_t>(c.a0);
            p.Trailer(1)->sequence = static_cast<uint16_t>(c.b0);
            p.Trailer(5)->sequence = 9999;  // only a0 and b0 count
        });
        EXPECT_EQ(dev.packetsContiguous.load(), c.contiguous) << c.a0 << " " << c.b0;
        EXPECT_EQ(dev.framingFaults.load(), faults + (c.contiguous ? 0 : 1)) << c.a0 << " " << c.b0;
    }
    // The flag follows the last pair: a good pair clears the framing fault.
    Feed();
    EXPECT_TRUE(dev.packetsContiguous.load());
    EXPECT_EQ(dev.fpgaId.load(), 0xC0FFEEu);
}

// A raw stream promises every sample in order: a block after packets that went missing between two
// pairs, or inside one, says so even when its first two packets are in step.
TEST_F(Decode, RawStreamBlockAfterPacketsLostBetweenOrInsidePairsSaysSo) {
    Start(TQ_MODE_RAW_STREAM);
    dev.rawEngine = new RawDataEngine();
    dev.forward = true;
    std::vector<float> block(RawEngine::kBlockFloats);
    struct Case {
        const char* what;
        int skipBefore;  // packets lost before the pair
        int skipFrom;    // packets lost inside the pair, before its packet of this index (-1: none)
        int status;
    };
    const Case cases[] = {
        {"first pair", 0, -1, TQ_NO_ERROR},
        {"next pair", 0, -1, TQ_NO_ERROR},
        {"two packets lost between pairs", 2, -1, TQ_ERR_PACKET_FRAMING},
        {"in step again", 0, -1, TQ_NO_ERROR},
        {"two packets lost after b2", 0, 6, TQ_ERR_PACKET_FRAMING},
        {"in step again after it", 0, -1, TQ_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pair.sequence += c.skipBefore;
        Feed([&](PairBuilder& p) {
            if (c.skipFrom < 0) return;
            for (int t = c.skipFrom; t < PACKETS_PER_PAIR; ++t) p.Trailer(t)->sequence += 2;
            p.sequence += 2;
        });
        EXPECT_EQ(dev.rawEngine->Get(block.data(), nullptr), c.status);
    }
}

TEST_F(Decode, LongHealthyRunAcrossTheWrapHasNoFramingFault) {
    // More than 65,536 packets in order, with the 16-bit counter wrapping between the two first
    // packets of a pair (a0 65,535, b0 0) twice and between pairs in between: never a fault.
    Start(TQ_MODE_SWEEP);
    constexpr int kPairs = 4200;  // 67,200 packets
    pair.sequence = 65536 - 16 * 100 - 1;
    const uint32_t faults = dev.framingFaults.load();
    int wrapsInsideAPair = 0;
    for (int k = 0; k < kPairs; ++k) {
        pair.Next();
        if (pair.Trailer(0)->sequence == 0xFFFF) ++wrapsInsideAPair;
        dev.StoreData(pair.A(), pair.B(), 16, 0);
        ASSERT_TRUE(dev.packetsContiguous.load()) << "pair " << k;
    }
    EXPECT_EQ(wrapsInsideAPair, 2);
    EXPECT_EQ(dev.framingFaults.load(), faults);
    // A real gap is still one.
    Feed([](PairBuilder& p) { p.Trailer(1)->sequence = static_cast<uint16_t>(p.Trailer(0)->sequence + 2); });
    EXPECT_FALSE(dev.packetsContiguous.load());
    EXPECT_EQ(dev.framingFaults.load(), faults + 1);
}

TEST_F(Decode, OverflowCounterChangeRaisesWarningOnce) {
    Start(TQ_MODE_SWEEP);
    pair.overflow = 7;
    Feed();  // the first pair only records the counter
    EXPECT_FALSE(dev.overflowPending.load());
    pair.overflow = 8;
    Feed();
    EXPECT_TRUE(dev.overflowPending.exchange(false));
    Feed();  // same counter again
    EXPECT_FALSE(dev.overflowPending.load());
    pair.overflow = 7;  // back to an earlier value is a change too
    Feed();
    EXPECT_TRUE(dev.overflowPending.load());
}

TEST_F(Decode, IncompletePairCountsAsLostNotAsData) {
    Start(TQ_MODE_SWEEP);
    Feed([](PairBuilder& p) { p.SetHeaders(DIAG_TEMPERATURE, 400); });
    ASSERT_FLOAT_EQ(dev.temperature.load(), 25.0f);
    const uint32_t lost = dev.lostPairs.load();
    pair.Next(DIAG_TEMPERATURE, 800);
    dev.StoreData(pair.A(), pair.B(), 16, 0, false);
    EXPECT_EQ(dev.lostPairs.load(), lost + 1);
    EXPECT_FLOAT_EQ(dev.temperature.load(), 25.0f);  // its header is not believed
    EXPECT_FALSE(dev.packetsContiguous.load());
    EXPECT_EQ(dev.DataLossStatus(lost), TQ_ERR_DEVICE_NOT_STREAMING);
    ASSERT_EQ(dev.Deliveries(), 2u);
    EXPECT_TRUE(dev.Log().back().lost);
}

TEST_F(Decode, SweepPositionComesBackFromTheEngine) {
    Start(TQ_MODE_SWEEP);
    EXPECT_EQ(Feed([](PairBuilder&) {}, 5, 0), 1);
    EXPECT_EQ(Feed([](PairBuilder&) {}, 32, 0), 16);
    // Only the sweep mode hands a position back.
    Start(TQ_MODE_RAW_STREAM);
    EXPECT_EQ(Feed([](PairBuilder&) {}, 5, 0), 0);
}

// ---- external-trigger marks ------------------------------------------------------------------

class Triggers : public Decode {
  protected:
    void SetUp() override {
        Start(TQ_MODE_RAW_STREAM, TQ_PORT_EXT_TRIGGER);
        Feed();  // the first examined pair only learns the counter
    }
    TestDevice::Delivery Last() { return dev.Log().back(); }
};

struct MarkCase {
    int packet, position, offset;
    int expected;
};

class TriggerPosition : public Triggers, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(TriggerPosition, MarkLandsAtItsSample) {
    const MarkCase& c = GetParam();
    dev.triggerOffset = c.offset;
    Feed([&](PairBuilder& p) { p.Mark(c.packet, c.position); });
    const auto d = Last();
    EXPECT_EQ(d.triggerResult, c.expected);
    EXPECT_EQ(ListOf(d), std::vector<int>{c.expected});
    EXPECT_EQ(d.triggers[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Positions, TriggerPosition,
                         ::testing::Values(MarkCase{0, 100, 0, 100},  // a0
                                           MarkCase{0, 5, 0, 18693},  // 0..6 mean one packet later
                                           MarkCase{0, 0, 0, 18688}, MarkCase{0, 6, 0, 18694},
                                           MarkCase{0, 7, 0, 7},                           // 7 is itself
                                           MarkCase{1, 100, 0, 18788},                     // b0
                                           MarkCase{6, 10, 0, 3 * 37376 + 10},             // a3
                                           MarkCase{15, 100, 0, 7 * 37376 + 18688 + 100},  // b7
                                           MarkCase{0, 100, 50, 150}));  // trigger delay added

TEST_F(Triggers, MarkBeyondThePairIsCarriedIntoTheNext) {
    Feed([](PairBuilder& p) { p.Mark(15, 3); });  // b7, 3 -> 299,011
    auto d = Last();
    EXPECT_EQ(d.triggerResult, -299011);
    EXPECT_TRUE(ListOf(d).empty());
    EXPECT_EQ(d.triggers[0], 0);
    Feed();
    d = Last();
    EXPECT_EQ(d.triggerResult, 3);
    EXPECT_EQ(ListOf(d), std::vector<int>{3});
    Feed();
    EXPECT_EQ(Last().triggerResult, -1);  // carried once only
}

TEST_F(Triggers, EveryMarkIsCheckedAgainstThePairsEnd) {
    Feed([](PairBuilder& p) {
        p.Mark(0, 100);
        p.Mark(15, 2);  // beyond the pair, behind a mark that is inside it
    });
    auto d = Last();
    EXPECT_EQ(d.triggerResult, 100);
    EXPECT_EQ(ListOf(d), std::vector<int>{100});
    Feed([](PairBuilder& p) { p.Mark(2, 50); });
    d = Last();
    EXPECT_EQ(ListOf(d), (std::vector<int>{2, 37376 + 50}));
    EXPECT_EQ(d.triggerResult, 2);
}

TEST_F(Triggers, CarriedMarkAndOnePerPacketFillAll17Entries) {
    Feed([](PairBuilder& p) { p.Mark(15, 1); });
    Feed([](PairBuilder& p) {
        for (int t = 0; t < 16; ++t) p.Mark(t, 1000 + t);
    });
    const auto d = Last();
    ASSERT_EQ(d.triggerCount, 17);
    EXPECT_EQ(d.triggers[0], 1);
    for (int t = 0; t < 16; ++t) EXPECT_EQ(d.triggers[1 + t], (t / 2) * 37376 + (t % 2) * 18688 + 1000 + t);
}

TEST_F(Decode, OnlyTheFirstExaminationAfterTheOpenIsBlind) {
    // The first examined pair after the open only learns the counter: a mark in a later packet
    // of it must not show up again in the second.
    Start(TQ_MODE_RAW_STREAM, TQ_PORT_EXT_TRIGGER);
    Feed([](PairBuilder& p) { p.Mark(9, 500); });
    EXPECT_EQ(dev.Log().back().triggerResult, -1);
    Feed();
    EXPECT_EQ(dev.Log().back().triggerResult, -1);
    // Every later acquisition keeps the counter: a mark in its very first pair is found.
    for (int mode : {TQ_MODE_RAW_STREAM, TQ_MODE_TIME_GATE, TQ_MODE_RAW_STREAM}) {
        SCOPED_TRACE(mode);
        Start(mode, TQ_PORT_EXT_TRIGGER);
        Feed([](PairBuilder& p) { p.Mark(4, 700); });
        EXPECT_EQ(dev.Log().back().triggerResult, 2 * 37376 + 700);
        EXPECT_EQ(ListOf(dev.Log().back()), std::vector<int>{2 * 37376 + 700});
    }
}

TEST_F(Triggers, InitiateDropsTheCarry) {
    // A mark beyond the last pair of one acquisition lies in samples the next one never gets.
    Feed([](PairBuilder& p) { p.Mark(15, 3); });
    ASSERT_EQ(Last().triggerResult, -299011);
    Start(TQ_MODE_RAW_STREAM, TQ_PORT_EXT_TRIGGER);
    Feed();
    EXPECT_EQ(Last().triggerResult, -1);
    EXPECT_TRUE(ListOf(Last()).empty());
}

TEST_F(Triggers, LostPairDropsTheCarry) {
    // The carried mark belonged to the first samples of the pair that was lost: it must not be
    // reported in the pair after it, one pair (299,008 samples) late.
    Feed([](PairBuilder& p) { p.Mark(15, 3); });
    ASSERT_EQ(Last().triggerResult, -299011);
    pair.Next();
    dev.StoreData(pair.A(), pair.B(), 0, 0, false);
    EXPECT_TRUE(Last().lost);
    EXPECT_TRUE(ListOf(Last()).empty());
    Feed();
    EXPECT_EQ(Last().triggerResult, -1);
    EXPECT_TRUE(ListOf(Last()).empty());
    // Marks after the loss are found again.
    Feed([](PairBuilder& p) { p.Mark(1, 100); });
    EXPECT_EQ(Last().triggerResult, 18788);
}

TEST_F(Triggers, WithoutThePortBitNoMarksButTheCounterMovesOn) {
    dev.portConfig = 0;
    Feed([](PairBuilder& p) { p.Mark(4, 100); });
    EXPECT_EQ(Last().triggerResult, -1);
    EXPECT_EQ(Last().triggers, std::vector<int>(17, 0));
    // Changes made meanwhile show as one mark on the first pair after the bit is set.
    dev.portConfig = TQ_PORT_EXT_TRIGGER;
    Feed();
    EXPECT_EQ(Last().triggerResult, 18688);  // a0, trigger position 0 of the unchanged trailer
    EXPECT_EQ(ListOf(Last()).size(), 1u);
}

TEST_F(Decode, WhichModesExamineMarks) {
    struct {
        int mode;
        int triggerType;
        bool examined;
    } cases[] = {
        {TQ_MODE_ZERO_SPAN, TQ_TRIGGER_EXTERNAL, true},  {TQ_MODE_ZERO_SPAN, TQ_TRIGGER_VIDEO, false},
        {TQ_MODE_ZERO_SPAN, TQ_TRIGGER_NONE, false},     {TQ_MODE_TIME_GATE, TQ_TRIGGER_NONE, true},
        {TQ_MODE_RAW_STREAM, TQ_TRIGGER_NONE, true},     {TQ_MODE_SWEEP, TQ_TRIGGER_EXTERNAL, false},
        {TQ_MODE_REAL_TIME, TQ_TRIGGER_EXTERNAL, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " trigger " << c.triggerType);
        dev.settings->triggerType = c.triggerType;
        Start(c.mode, TQ_PORT_EXT_TRIGGER);
        Feed();
        Feed([](PairBuilder& p) { p.Mark(2, 300); });
        EXPECT_EQ(dev.Log().back().triggerResult, c.examined ? 37376 + 300 : -1);
    }
}

// ---- device core -------------------------------------------------------------------------------

TEST_F(Decode, AbortWhileIdleReportsNotConfiguredAndKeepsPatches) {
    dev.sweepInfo.patchInfo.patches.resize(3);
    EXPECT_EQ(dev.Abort(), TQ_ERR_DEVICE_NOT_CONFIGURED);
    EXPECT_EQ(dev.sweepInfo.patchInfo.NumPatches(), 3);
    Start(TQ_MODE_SWEEP);
    EXPECT_EQ(dev.Abort(), 0);
    EXPECT_EQ(dev.sweepInfo.patchInfo.NumPatches(), 0);
    EXPECT_EQ(dev.mode.load(), TQ_MODE_IDLE);
    EXPECT_FALSE(dev.running.load());
}

TEST_F(Decode, InitiateOutcomes) {
    struct {
        unsigned mode;
        int planResult;
        bool setsMode;
        int status;
        bool running;
        int modeAfter;
    } cases[] = {
        {TQ_MODE_SWEEP, 0, true, 0, true, TQ_MODE_SWEEP},
        {TQ_MODE_SWEEP, TQ_WARN_ADJUSTED_PARAMETER, true, TQ_WARN_ADJUSTED_PARAMETER, true, TQ_MODE_SWEEP},
        {TQ_MODE_SWEEP, TQ_ERR_ALLOCATION_LIMIT, false, TQ_ERR_ALLOCATION_LIMIT, false, TQ_MODE_IDLE},
        // A plan that succeeds but leaves the device idle must not leave it running.
        {TQ_MODE_AUDIO_DEMOD, 0, false, 0, false, TQ_MODE_IDLE},
        {8, 0, true, TQ_ERR_INVALID_MODE, false, TQ_MODE_IDLE},
        {9, 0, true, TQ_ERR_INVALID_MODE, false, TQ_MODE_IDLE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " plan " << c.planResult);
        dev.planPosts = false;
        ASSERT_EQ(dev.Initiate(dev.settings, TQ_MODE_RAW_SWEEP, 0), 0);  // something running first
        dev.planResult = c.planResult;
        dev.planSetsMode = c.setsMode;
        EXPECT_EQ(dev.Initiate(dev.settings, c.mode, 0), c.status);
        EXPECT_EQ(dev.running.load(), c.running);
        EXPECT_EQ(dev.mode.load(), c.modeAfter);
        dev.planResult = 0;
        dev.planSetsMode = true;
    }
}

TEST_F(Decode, InitiateCopiesTheCallersSettings) {
    SettingsLumoR handleRecord;
    handleRecord.triggerType = TQ_TRIGGER_EXTERNAL;
    handleRecord.rbw = 12345.0;
    dev.planPosts = false;
    ASSERT_EQ(dev.Initiate(&handleRecord, TQ_MODE_SWEEP, 0), 0);
    EXPECT_EQ(dev.settings->triggerType, TQ_TRIGGER_EXTERNAL);
    EXPECT_EQ(dev.settings->rbw, 12345.0);
    EXPECT_NE(static_cast<Settings*>(&handleRecord), dev.settings);
}

TEST_F(Decode, FetchesWithoutEngineReportNotConfigured) {
    float raw[4];
    EXPECT_EQ(dev.GetRaw(raw, nullptr), TQ_ERR_DEVICE_NOT_CONFIGURED);
    EXPECT_EQ(dev.GetAudio(raw), TQ_ERR_DEVICE_NOT_CONFIGURED);
    short s[4];
    EXPECT_EQ(dev.GetRawSweep(s), TQ_ERR_DEVICE_NOT_CONFIGURED);
    int pos = 0, count = 0;
    EXPECT_EQ(dev.GetRawSweepLoop(s, 4, &pos, &count), TQ_ERR_DEVICE_NOT_CONFIGURED);
    double t[4];
    EXPECT_EQ(dev.GetSweep(4, t, t), TQ_ERR_DEVICE_NOT_CONFIGURED);
    unsigned sec = 0, ns = 0;
    EXPECT_EQ(dev.GetTimestamp(&sec, &ns), TQ_ERR_DEVICE_NOT_CONFIGURED);
    AudioConfig audio{};
    EXPECT_EQ(dev.UpdateAudioSettings(audio), TQ_ERR_DEVICE_NOT_STREAMING);
}

TEST_F(Decode, AllocationLimitAtOneGibibyte) {
    dev.sweepInfo.samplesPerStep = 18688;
    dev.sweepInfo.fftSize = 16384;
    dev.sweepInfo.stepCount = 1700;
    EXPECT_FALSE(dev.OverAllocationLimit());
    dev.sweepInfo.stepCount = 1800;
    EXPECT_TRUE(dev.OverAllocationLimit());
    dev.sweepInfo.samplesPerStep = 1 << 30;  // no int overflow on the way
    dev.sweepInfo.stepCount = 1 << 20;
    EXPECT_TRUE(dev.OverAllocationLimit());
}

TEST_F(Decode, RawCorrectionsOfTheWideStream) {
    auto* corr = new TestCorrections;
    for (int i = 0; i < 1024; ++i) corr->correctionArray.push_back(1.0 + i);
    dev.corrections = corr;  // owned by the device from here on
    dev.sweepInfo.firstBinFreq = 1.5e6;
    for (int offset : {0, -3, 10}) {
        dev.sweepInfo.ifOffsetBins = offset;
        std::vector<float> out(2048, -1.0f);
        int index = -1;
        double start = 0;
        ASSERT_EQ(dev.GetRawCorrections(out.data(), &index, &start), 0);
        const int i0 = 512 + offset;
        EXPECT_EQ(index, i0);
        EXPECT_EQ(start, 1.5e6);
        for (int i = 0; i < 2048; ++i) {
            const float want = (i >= i0 && i < i0 + 1024) ? static_cast<float>(1.0 + (i - i0)) : 0.0f;
            ASSERT_EQ(out[i], want) << "offset " << offset << " entry " << i;
        }
    }
}

}  // namespace
