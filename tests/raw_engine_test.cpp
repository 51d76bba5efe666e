// The raw-stream engines driven directly, as the decoder drives them: samples scaled by 2^-15
// and handed out in order, trigger lists as the caller's 17 ints, a lagging caller that gets the
// oldest intact block and is told, holes and framing reported, and the 7 MHz chain held against
// the straightforward mix / filter every sample / keep every n-th computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "cypress_linux.h"
#include "dsp_kit/dsp_kit.h"
#include "engine_raw.h"
#include "tq_api.h"

namespace {

constexpr int kPair = 299008;

// A pair whose samples say which pair it is: sample i of pair p is (p * 7919 + i * 13) as int16,
// left-justified like the analyser's (low two bits clear).
std::vector<short> numbered_pair(int p) {
    std::vector<short> s(kPair);
    for (int i = 0; i < kPair; ++i)
        s[i] = static_cast<short>(static_cast<uint16_t>((p * 7919 + i * 13) * 4));
    return s;
}

bool block_is_pair(const std::vector<float>& out, int p) {
    const std::vector<short> s = numbered_pair(p);
    for (int i = 0; i < kPair; i += 997)
        if (out[i] != static_cast<float>(s[i]) / 32768.0f) return false;
    return out[kPair - 1] == static_cast<float>(s[kPair - 1]) / 32768.0f;
}

TEST(RawDataEngine, HandsOutEveryPairScaledInOrderWithItsTriggerList) {
    RawDataEngine e;
    EXPECT_EQ(e.Bandwidth(), 20);
    unsigned sec = 9, ns = 9;
    e.GetLastTime(&sec, &ns);
    EXPECT_EQ(sec, 0u);
    EXPECT_EQ(ns, 0u);

    // Full-scale ends and zero convert exactly.
    std::vector<short> edge(kPair, 0);
    edge[0] = -32768;
    edge[1] = 32764;
    edge[2] = -4;
    const int marks[17] = {5, 18693, 299007, 0, 77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    e.Store(edge.data(), marks, 0, 0);
    for (int p = 1; p < 5; ++p) {
        std::vector<short> s = numbered_pair(p);
        int all[17];
        for (int k = 0; k < 17; ++k) all[k] = 1000 * (k + 1);  // a full list: no terminator
        e.Store(s.data(), all, 0, 0);
    }
    std::vector<float> out(kPair);
    int trig[17];
    ASSERT_EQ(e.Get(out.data(), trig), 0);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 32764.0f / 32768.0f);
    EXPECT_EQ(out[2], -4.0f / 32768.0f);
    EXPECT_EQ(out[3], 0.0f);
    // The decoder's list as it came, terminator and what follows it included.
    EXPECT_EQ(std::vector<int>(trig, trig + 17), std::vector<int>(marks, marks + 17));
    for (int p = 1; p < 5; ++p) {
        ASSERT_EQ(e.Get(out.data(), p == 2 ? nullptr : trig), 0);
        EXPECT_TRUE(block_is_pair(out, p)) << p;
        if (p != 2) {
            EXPECT_EQ(trig[16], 17000);
        }
    }
    e.GetLastTime(&sec, &ns);
    EXPECT_EQ(sec, 0u);
    EXPECT_EQ(ns, 0u);
}

TEST(RawDataEngine, ALaggingCallerGetsTheOldestIntactPairAndIsTold) {
    RawDataEngine e;
    const int total = RawDataEngine::kSlots + 9;  // a whole ring and then some
    for (int p = 0; p < total; ++p) e.Store(numbered_pair(p).data(), nullptr, 0, 0);
    std::vector<float> out(kPair);
    // Pairs 0..8 were overwritten: the next fetch gets pair 9, flagged, then the rest in order.
    ASSERT_EQ(e.Get(out.data(), nullptr), TQ_ERR_PACKET_FRAMING);
    EXPECT_TRUE(block_is_pair(out, 9));
    for (int p = 10; p < total; ++p) {
        ASSERT_EQ(e.Get(out.data(), nullptr), 0) << p;
        EXPECT_TRUE(block_is_pair(out, p)) << p;
    }
}

// The analyser's warning (its overflow counter changed), or a transfer that never arrived, before a
// pair the lagging caller never gets comes with the block it gets instead, before the report of the
// skip; the blocks after it are whole.
TEST(RawDataEngine, TheWarningOfASkippedPairComesWithTheNextBlock) {
    for (const bool overflow : {true, false}) {
        SCOPED_TRACE(overflow ? "overflow" : "lost transfer");
        RawDataEngine e;
        const int total = RawDataEngine::kSlots + 9;
        for (int p = 0; p < total; ++p) {
            if (!overflow && p == 3) e.Lost();
            e.Store(numbered_pair(p).data(), nullptr, 0, 0, false, overflow && p == 3);
        }
        std::vector<float> out(kPair);
        ASSERT_EQ(e.Get(out.data(), nullptr), overflow ? TQ_WARN_ADC_OVERFLOW : TQ_ERR_DEVICE_NOT_STREAMING);
        EXPECT_TRUE(block_is_pair(out, 9));
        for (int p = 10; p < total; ++p) ASSERT_EQ(e.Get(out.data(), nullptr), 0) << p;
    }
}

// A transport held up by a busy host for as long as its transfers in flight last loses nothing at
// the USB side and then hands them all on at once, while its caller, held up as well, has not
// fetched the last few blocks yet: every block is still there, in order.
TEST(RawDataEngine, TheTransfersInFlightHandedOnAtOnceReachALaggingCaller) {
    RawDataEngine e;
    const int unread = 4, total = unread + TRANSFER_PAIRS;
    for (int p = 0; p < total; ++p) e.Store(numbered_pair(p).data(), nullptr, 0, 0);
    std::vector<float> out(kPair);
    for (int p = 0; p < total; ++p) {
        ASSERT_EQ(e.Get(out.data(), nullptr), 0) << p;
        EXPECT_TRUE(block_is_pair(out, p)) << p;
    }
    EXPECT_EQ(e.Dropped(), 0u);
}

TEST(RawDataEngine, HolesAndFramingAreReportedWithTheBlockTheyPrecede) {
    RawDataEngine e;
    std::vector<float> out(kPair);
    e.Store(numbered_pair(0).data(), nullptr, 0, 0);
    e.Lost();  // a transfer that timed out
    e.Store(numbered_pair(1).data(), nullptr, 0, 0);
    e.Store(numbered_pair(2).data(), nullptr, 0, 0, true);  // packets out of sequence
    e.Store(numbered_pair(3).data(), nullptr, 0, 0);
    EXPECT_EQ(e.Get(out.data(), nullptr), 0);
    EXPECT_EQ(e.Get(out.data(), nullptr), TQ_ERR_DEVICE_NOT_STREAMING);
    EXPECT_TRUE(block_is_pair(out, 1));
    EXPECT_EQ(e.Get(out.data(), nullptr), TQ_ERR_PACKET_FRAMING);
    EXPECT_TRUE(block_is_pair(out, 2));
    EXPECT_EQ(e.Get(out.data(), nullptr), 0);
}

TEST(RawDataEngine, AFetchWithoutDataGivesUpAndAStoppedEngineRefuses) {
    RawDataEngine e;
    std::vector<float> out(kPair, 7.0f);
    EXPECT_EQ(e.Get(out.data(), nullptr), TQ_ERR_DEVICE_NOT_STREAMING);
    EXPECT_EQ(out[0], 7.0f);  // nothing written
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e.Stop();
    });
    EXPECT_EQ(e.Get(out.data(), nullptr), TQ_ERR_DEVICE_NOT_CONFIGURED);
    stopper.join();
    EXPECT_EQ(out[0], 7.0f);
}

// ---- 7 MHz ---------------------------------------------------------------------------------------

// Four pairs of a slot, as int16 samples of a known test signal (two tones and noise).
std::vector<short> test_input(int pairs, unsigned seed) {
    std::vector<short> s(static_cast<size_t>(pairs) * kPair);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 600.0);
    for (size_t i = 0; i < s.size(); ++i) {
        const double v = 9000.0 * std::cos(2 * M_PI * (21.3e6 / 80e6) * i) +
                         5000.0 * std::sin(2 * M_PI * (17.05e6 / 80e6) * i + 0.3) + g(rng);
        s[i] = static_cast<short>(std::lround(v / 4) * 4);
    }
    return s;
}

TEST(RawSeven, ChainGivesTheStraightforwardChainsSamples) {
    const double offset = -123456.0;  // mixes at 20 MHz - 123 kHz
    RawSeven e(1e9f, static_cast<float>(offset));
    EXPECT_EQ(e.Bandwidth(), 7);
    EXPECT_DOUBLE_EQ(e.MixerFrequency(), 20e6 - 123e3);
    const int slots = 2;  // the state must carry across the slot boundary
    const std::vector<short> in = test_input(slots * RawSeven::kPairsPerSlot, 5);
    for (int p = 0; p < slots * RawSeven::kPairsPerSlot; ++p) e.Store(in.data() + static_cast<size_t>(p) * kPair, nullptr, 0, 0);
    std::vector<float> got(static_cast<size_t>(slots) * RawSeven::kSlotOutput * 2);
    for (int k = 0; k < slots; ++k) ASSERT_EQ(e.Get(got.data() + static_cast<size_t>(k) * RawSeven::kSlotOutput * 2, nullptr), 0);

    // Straightforward: mix every sample with the exact oscillator, low-pass every sample, keep
    // samples 3, 7, 11, ...; low-pass every sample, keep 1, 3, 5, ...
    double iirTaps[12], firTaps[128];
    RawSeven::DesignFilters(iirTaps, firTaps);
    const double f = (20e6 - 123e3) / 80e6;
    std::vector<float> branch[2];
    for (int b = 0; b < 2; ++b) {
        std::vector<float> x(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            const double a = 2 * M_PI * f * static_cast<double>(i % 80000);
            const float lo = static_cast<float>(b ? std::sin(a) : std::cos(a));
            x[i] = (in[i] / 32768.0f) * lo;
        }
        tq::dsp::IirFilter<float> iir(iirTaps, 5);
        iir.process(x.data(), x.data(), x.size());
        std::vector<float> y;
        for (size_t i = 3; i < x.size(); i += 4) y.push_back(x[i]);
        tq::dsp::FirFilter fir(firTaps, 128);
        fir.process(y.data(), y.data(), y.size());
        for (size_t i = 1; i < y.size(); i += 2) branch[b].push_back(y[i]);
    }
    ASSERT_EQ(branch[0].size() * 2, got.size());
    double peak = 0, worst = 0;
    for (size_t i = 0; i < branch[0].size(); ++i) {
        // Real part from the sine branch, imaginary from the cosine branch.
        peak = std::max({peak, std::fabs(double(branch[1][i])), std::fabs(double(branch[0][i]))});
        worst = std::max({worst, std::fabs(double(got[2 * i]) - branch[1][i]), std::fabs(double(got[2 * i + 1]) - branch[0][i])});
    }
    EXPECT_GT(peak, 0.05);
    EXPECT_LT(worst, 2e-5 * peak) << "peak " << peak;
}

TEST(RawSeven, OscillatorOffsetIsRoundedToWholeKilohertz) {
    struct Case {
        float offset;
        double mixer;
    };
    for (const Case& c : {Case{1499.0f, 20.001e6}, Case{-499.9f, 20e6}, Case{200000.0f, 20.2e6}, Case{-1500.0f, 19.999e6}}) {
        RawSeven e(0.0f, c.offset);
        EXPECT_DOUBLE_EQ(e.MixerFrequency(), c.mixer) << c.offset;
    }
    // A table of whole cycles wraps without a step: its end continues into its start.
    std::vector<float> t(RawSeven::kLoPeriod);
    RawSeven::BuildTable(1499.0, false, t.data());
    const double f = 20.001e6 / 80e6;
    EXPECT_NEAR(t[RawSeven::kLoPeriod - 1], std::cos(2 * M_PI * f * -1.0), 1e-6);
}

TEST(RawSeven, MarksBecomeOutputIndicesAndTheCallerGetsAtMost17) {
    RawSeven e(0.0f, 0.0f);
    std::vector<short> zero(kPair, 0);
    // Slot 0: marks at sample 1 of pair 0, sample 8 of pair 3 and the last sample of pair 3.
    const int first[17] = {1, 0};
    const int none[17] = {0};
    const int fourth[17] = {8, kPair - 1, 0};
    e.Store(zero.data(), first, 0, 0);
    e.Store(zero.data(), none, 0, 0);
    e.Store(zero.data(), none, 0, 0);
    e.Store(zero.data(), fourth, 0, 0);
    // Slot 1: no marks. Slot 2: 17 marks in each pair, 68 in all.
    for (int p = 0; p < 4; ++p) e.Store(zero.data(), none, 0, 0);
    int full[17];
    for (int k = 0; k < 17; ++k) full[k] = 1000 + 8 * k;
    for (int p = 0; p < 4; ++p) e.Store(zero.data(), full, 0, 0);

    std::vector<float> out(static_cast<size_t>(RawSeven::kSlotOutput) * 2);
    struct Guarded {
        int list[17];
        int canary[8];
    } t;
    std::fill(std::begin(t.canary), std::end(t.canary), 0x5A5A5A5A);
    ASSERT_EQ(e.Get(out.data(), t.list), 0);
    EXPECT_EQ(t.list[0], 33);       // (1 + 267) >> 3
    EXPECT_EQ(t.list[1], 112162);   // (8 + 3 x 299,008 + 267) >> 3
    EXPECT_EQ(t.list[2], 149537);   // past the slot's 149,504 outputs
    EXPECT_EQ(t.list[3], 0);
    ASSERT_EQ(e.Get(out.data(), t.list), 0);
    EXPECT_EQ(std::count(t.list, t.list + 17, 0), 17);
    ASSERT_EQ(e.Get(out.data(), t.list), 0);
    for (int k = 0; k < 17; ++k) EXPECT_EQ(t.list[k], (1000 + 8 * k + 267) >> 3) << k;
    for (int c : t.canary) EXPECT_EQ(c, 0x5A5A5A5A);  // never more than the caller's 17
    unsigned sec = 1, ns = 1;
    e.GetLastTime(&sec, &ns);
    EXPECT_EQ(sec + ns, 0u);
}

TEST(RawSeven, LaggingCallerAndHolesAreReportedAndSlotsStayWhole) {
    RawSeven e(0.0f, 0.0f);
    std::vector<short> in = test_input(1, 3);
    std::vector<float> out(static_cast<size_t>(RawSeven::kSlotOutput) * 2);
    // A hole in the middle of a slot: the slot begun before it is given up, and the next whole
    // slot says that pairs are missing before it.
    e.Store(in.data(), nullptr, 0, 0);
    e.Store(in.data(), nullptr, 0, 0);
    e.Lost();
    for (int p = 0; p < 4; ++p) e.Store(in.data(), nullptr, 0, 0);
    EXPECT_EQ(e.Get(out.data(), nullptr), TQ_ERR_DEVICE_NOT_STREAMING);
    for (int p = 0; p < 3; ++p) e.Store(in.data(), nullptr, 0, 0);
    e.Store(in.data(), nullptr, 0, 0, true);
    EXPECT_EQ(e.Get(out.data(), nullptr), TQ_ERR_PACKET_FRAMING);

    // More slots than the ring while nobody fetches (each stored once the workers have room, so
    // that no pair is dropped on the way in): the next fetch reports the slots it skipped, and the
    // ones after it follow seamlessly.
    auto store_slot = [&] {
        while (e.Backlog() >= RawSeven::kSlots - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int p = 0; p < 4; ++p) e.Store(in.data(), nullptr, 0, 0);
    };
    for (int k = 0; k < RawSeven::kSlots + 5; ++k) store_slot();
    while (e.Backlog() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(e.Get(out.data(), nullptr), TQ_ERR_PACKET_FRAMING);
    // That was the oldest slot intact; the six after it are still there, then new ones follow.
    for (int k = 0; k < RawSeven::kSlots - 2; ++k) EXPECT_EQ(e.Get(out.data(), nullptr), 0) << k;
    for (int k = 0; k < 3; ++k) {
        store_slot();
        EXPECT_EQ(e.Get(out.data(), nullptr), 0) << k;
    }
    e.Stop();
    EXPECT_EQ(e.Get(out.data(), nullptr), TQ_ERR_DEVICE_NOT_CONFIGURED);
}

// As for the 20 MHz stream: the analyser's warning, or a transfer that never arrived, in a slot
// the lagging caller never gets comes with the block it gets instead.
TEST(RawSeven, TheWarningOfASkippedSlotComesWithTheNextBlock) {
    for (const bool overflow : {true, false}) {
        SCOPED_TRACE(overflow ? "overflow" : "lost transfer");
        RawSeven e(0.0f, 0.0f);
        std::vector<short> in = test_input(1, 3);
        std::vector<float> out(static_cast<size_t>(RawSeven::kSlotOutput) * 2);
        for (int k = 0; k < RawSeven::kSlots + 5; ++k) {
            while (e.Backlog() >= RawSeven::kSlots - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!overflow && k == 2) e.Lost();
            for (int p = 0; p < 4; ++p) e.Store(in.data(), nullptr, 0, 0, false, overflow && k == 2 && p == 1);
        }
        while (e.Backlog() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(e.Get(out.data(), nullptr), overflow ? TQ_WARN_ADC_OVERFLOW : TQ_ERR_DEVICE_NOT_STREAMING);
        for (int k = 0; k < RawSeven::kSlots - 2; ++k) EXPECT_EQ(e.Get(out.data(), nullptr), 0) << k;
    }
}

}  // namespace
