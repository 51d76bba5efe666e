// Sources on the analyser's sample time line (pulsed, AM and FM carriers), the trigger marks that
// share that time line, the sample dump, and how the analyser answers the acquisition commands:
// streams, multi-record raw sweeps, loops and their stop, and long single-step captures.
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tqsim.h"
#include "tqsim_testkit.h"

using namespace tqsim::testkit;

namespace {

// The dump file is opened when the simulator first starts; set the variable before that.
const std::string kDumpPath = "/tmp/tqsim_timeline_test_" + std::to_string(getpid()) + ".dump";
const int kDumpEnv = (setenv("TQSIM_DUMP", kDumpPath.c_str(), 1), 0);

constexpr double kTuned = 1e9;  // LO type 0, gain 1, 10 dB
constexpr int kAttDb = 10;

struct Capture {
    std::vector<int16_t> samples;                   // block order, pair after pair
    std::vector<uint16_t> trigCount, trigPos, seq;  // per packet, block order
    int pairs = 0;
};

// Reads `pairs` transfer pairs and keeps their samples and trailers.
Capture read_pairs(libusb_device_handle* h, int pairs) {
    Capture c;
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    for (int p = 0; p < pairs; ++p) {
        PairResult r = read_pair(h, a.data(), b.data());
        EXPECT_EQ(r.statusA + r.statusB, 0) << "pair " << p;
        if (r.statusA + r.statusB != 0) break;
        const std::vector<int16_t> s = pair_samples(a.data(), b.data());
        c.samples.insert(c.samples.end(), s.begin(), s.end());
        for (int k = 0; k < 16; ++k) {
            const uint8_t* pkt = (k % 2 ? b.data() : a.data()) + (k / 2) * kPacket;
            c.trigCount.push_back(u16(pkt, 32748));
            c.trigPos.push_back(u16(pkt, 32750));
            c.seq.push_back(seq_of(pkt));
        }
        ++c.pairs;
    }
    return c;
}

// Trigger marks as the host reads them (a counter change marks a trigger in that packet; positions
// of 6 or less belong to the next packet), as sample indices of the capture.
std::vector<long> marks_of(const Capture& c) {
    std::vector<long> m;
    for (size_t k = 1; k < c.trigCount.size(); ++k) {
        if (c.trigCount[k] == c.trigCount[k - 1]) continue;
        long pos = c.trigPos[k];
        if (pos <= 6) pos += kPacketSamples;
        m.push_back(long(k) * kPacketSamples + pos);
    }
    return m;
}

// Starts of the bursts of a pulsed carrier: the first sample far above the converter's noise after
// a long quiet stretch (a burst's first sample may fall near a zero crossing: one sample late).
std::vector<long> burst_starts(const std::vector<int16_t>& s, long* width) {
    std::vector<long> starts;
    long quiet = 0, lastOn = -1;
    *width = 0;
    for (long i = 0; i < long(s.size()); ++i) {
        if (std::abs(int(s[i])) < 4 * 40) {  // 40 LSB: 20 sigma of the noise, a tenth of the carrier
            ++quiet;
            continue;
        }
        // A burst counts from a quiet stretch: one before it, or the capture's quiet start.
        if (quiet > 1000 && (lastOn >= 0 || i == quiet)) starts.push_back(i);
        if (quiet > 1000 && starts.size() == 2) *width = lastOn - starts[0] + 1;
        quiet = 0;
        lastOn = i;
    }
    return starts;
}

void port(libusb_device_handle* h, uint8_t bits) {
    Command c(0x15, 0);
    c.b[16] = bits;
    ASSERT_EQ(send(h, c), 0);
}

Command stream(double tuned, uint8_t portBits) {
    uint8_t ctrl[4];
    control_bytes(ctrl, 0, 4, 0, 1, kAttDb, portBits);
    const LoWords w = lo_words(tuned, 0);
    Command c(0x00, 2);
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 4096);
    return c;
}

// One step of `ppf` packets at one LO, as zero span and the time gate capture.
Command single_step(double tuned, int kind, int e, uint16_t ppf, uint8_t portBits) {
    uint8_t ctrl[4];
    control_bytes(ctrl, kind, e, 0, 1, kAttDb, portBits);
    const LoWords w = lo_words(tuned, 0);
    Command c(0x00, 1);
    c.record(ctrl, w.lo2, w.lo1, 200, ppf, 1);
    return c;
}

double truth_level(double freq, double level, double temp) {
    tqsim::CalTruth truth;
    const double rf = freq / truth.oscRatio;
    return level + tqsim::truth_gain_db(truth, 0, rf, kTuned, 0, 1, kAttDb / 10, temp) +
           tqsim::truth_ifpass_db(rf - kTuned);
}

}  // namespace

// Bursts and trigger edges of the same period keep their relation: each burst starts where the
// host finds its mark plus the analyser's trigger delay, within a sample, in a stream and in a long
// single-step capture made later on the same time line, which goes on without a gap from the
// stream's last delivered packet.
TEST(SimTimeline, PulseBurstsStartAtTheirTriggerEdges) {
    tqsim::set_scene(
        "analyser=lumor,temp=30;noise=-200;pulse=1.0003e9,-10,0.0005,0.0001,offset=0.0002;"
        "trigger=0.0005,offset=0.0002");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    port(h, 0x40);
    const double delay = tqsim::truth_trigger_delay(tqsim::CalTruth{}, 0, 30);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(send(h, round == 0 ? stream(kTuned, 0x40) : single_step(kTuned, 3, 6, 96, 0x40)), 0);
        const Capture c = read_pairs(h, 6);
        ASSERT_EQ(c.pairs, 6);
        long width = 0;
        const std::vector<long> bursts = burst_starts(c.samples, &width);
        const std::vector<long> marks = marks_of(c);
        ASSERT_GE(bursts.size(), 40u) << round;
        EXPECT_NEAR(width, 8000, 2) << round;  // 0.1 ms
        for (size_t i = 1; i < bursts.size(); ++i) EXPECT_NEAR(bursts[i] - bursts[i - 1], 40000, 1) << i;
        // Pair every mark with the burst it announces.
        size_t matched = 0;
        for (long m : marks) {
            const double edge = m + delay;
            for (long b : bursts)
                if (std::fabs(b - edge) <= 1.0) ++matched;
        }
        EXPECT_GE(matched, bursts.size() - 1) << round;  // the first burst may precede the first mark
        EXPECT_EQ(matched, marks.size()) << round;
        if (round == 1) {
            // The capture goes on from the stream's last delivered packet (6 pairs, 96 packets):
            // the bursts sit where the time line puts them, 0.2 ms + k 0.5 ms.
            const long start = 96L * kPacketSamples;
            EXPECT_EQ(((bursts[0] + start - 16000) % 40000 + 40000) % 40000, 0) << bursts[0];
        }
        if (round == 0) {
            ASSERT_EQ(send(h, stream(kTuned, 0x41)), 0);  // the stop form
        }
    }
    close_analyser(h);
}

struct ModCase {
    const char* scene;
    double carrier, level;
    double sideband;      // expected level of the first sidebands relative to `level`, dB
    double carrierRel;    // expected carrier relative to `level`, dB (FM index 2.405: a null)
    double carrierBelow;  // or, when non-zero, the carrier must lie at least this far below
};

class SimModulation : public ::testing::TestWithParam<ModCase> {};

// A 2^20-point spectrum across four transfer pairs: sidebands at the modulating tone with the
// levels the modulation gives, and (FM at the first zero of J0) a carrier null that only a
// modulation continuous across packets and pairs leaves empty.
TEST_P(SimModulation, SidebandsAndCarrierAcrossPairs) {
    const ModCase& mc = GetParam();
    tqsim::set_scene(std::string("analyser=lumor,temp=30;noise=-200;") + mc.scene);
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, stream(kTuned, 0)), 0);
    const Capture c = read_pairs(h, 4);
    ASSERT_EQ(c.pairs, 4);
    const int n = 1 << 20;
    const double fIf = 20e6 + mc.carrier / tqsim::CalTruth{}.oscRatio - kTuned;
    const double want = truth_level(mc.carrier, mc.level, 30);
    const ToneFound up = measure_tone(c.samples.data(), n, fIf + 10e3 - 1e3, fIf + 10e3 + 1e3);
    const ToneFound down = measure_tone(c.samples.data(), n, fIf - 10e3 - 1e3, fIf - 10e3 + 1e3);
    const ToneFound car = measure_tone(c.samples.data(), n, fIf - 500, fIf + 500);
    EXPECT_NEAR(up.freqHz, fIf + 10e3, 100);
    EXPECT_NEAR(down.freqHz, fIf - 10e3, 100);
    EXPECT_NEAR(up.levelDb - want, mc.sideband, 0.1);
    EXPECT_NEAR(down.levelDb - want, mc.sideband, 0.1);
    if (mc.carrierBelow != 0)
        EXPECT_LT(car.levelDb - want, mc.carrierBelow);
    else
        EXPECT_NEAR(car.levelDb - want, mc.carrierRel, 0.1);
    ASSERT_EQ(send(h, stream(kTuned, 0x01)), 0);
    close_analyser(h);
}

INSTANTIATE_TEST_SUITE_P(Table, SimModulation,
                         ::testing::Values(
                             // AM, depth 0.5: sidebands m/2 below the carrier.
                             ModCase{"am=1.0012e9,-30,0.5,10e3", 1.0012e9, -30, 20 * std::log10(0.25), 0, 0},
                             // FM, index 24048/10000 = 2.4048: J0 = 0, J1 = 0.5191.
                             ModCase{"fm=1.0012e9,-30,24048,10e3", 1.0012e9, -30, 20 * std::log10(0.51915), 0,
                                     -45},
                             // FM, index 1: J0 = 0.7652, J1 = 0.4401.
                             ModCase{"fm=1.0012e9,-30,10000,10e3", 1.0012e9, -30, 20 * std::log10(0.44005),
                                     20 * std::log10(0.76520), 0}));

// TQSIM_DUMP holds exactly the samples the host unpacks, pair after pair in block order, also for
// a sweep whose last transfer on 0x82 carries one packet less.
TEST(SimTimeline, DumpHoldsEverySampleTheHostReceives) {
    tqsim::set_scene("analyser=lumor;tone=1.0007e9,-20");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, stream(kTuned, 0)), 0);
    std::vector<int16_t> sent = read_pairs(h, 5).samples;
    ASSERT_EQ(send(h, stream(kTuned, 0x01)), 0);
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    EXPECT_EQ(read_pair(h, a.data(), b.data()).lengthA, 0);  // after the stop: nothing
    // 5 packets x 35 steps: ten whole pairs, then eight packets on 0x81 and seven on 0x82.
    Command sweep(0x00, 1);
    {
        uint8_t ctrl[4];
        control_bytes(ctrl, 3, 2, 0, 1, kAttDb);
        const LoWords w = lo_words(kTuned, 0);
        sweep.record(ctrl, w.lo2, w.lo1, 200, 5, 35);
    }
    ASSERT_EQ(send(h, sweep), 0);
    for (int p = 0; p < 11; ++p) {
        std::fill(a.begin(), a.end(), 0);
        std::fill(b.begin(), b.end(), 0);
        PairResult r = read_pair(h, a.data(), b.data());
        const int na = r.lengthA / kPacket, nb = r.lengthB / kPacket;
        std::vector<int16_t> s(kPacketSamples);
        for (int k = 0; k < std::max(na, nb); ++k) {
            if (k < na) {
                unpack(a.data() + k * kPacket, s.data());
                sent.insert(sent.end(), s.begin(), s.end());
            }
            if (k < nb) {
                unpack(b.data() + k * kPacket, s.data());
                sent.insert(sent.end(), s.begin(), s.end());
            }
        }
    }
    close_analyser(h);
    std::ifstream f(kDumpPath, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), sent.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), sent.data(), bytes.size()), 0);
    EXPECT_EQ(sent.size(), size_t(80 + 175) * kPacketSamples);
}

// How the analyser answers each acquisition command and its stop form; trigger fields appear only
// while the port command and the record both enable the trigger input.
struct AnswerCase {
    const char* name;
    uint16_t sub;
    int kind, e;          // record 0's control kind and exponent
    uint16_t ppf, steps;  // record 0's fields
    uint8_t portCmd, recordPort;
    int pairsExpected;  // complete pairs before the data stop (-1: streams without end)
    bool triggerFields;
    bool suspicious;
};

class SimAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SimAnswers, AsTheWireFormatSays) {
    const AnswerCase& ac = GetParam();
    tqsim::set_scene("analyser=lumor;trigger=0.0002");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    port(h, ac.portCmd);
    uint8_t ctrl[4];
    control_bytes(ctrl, ac.kind, ac.e, 0, 1, kAttDb, ac.recordPort);
    const LoWords w = lo_words(kTuned, 0);
    Command c(0x00, ac.sub);
    c.record(ctrl, w.lo2, w.lo1, 200, ac.ppf, ac.steps);
    ASSERT_EQ(send(h, c), 0);
    const int want = ac.pairsExpected < 0 ? 12 : ac.pairsExpected;
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    bool anyTrigger = false;
    for (int p = 0; p < want; ++p) {
        PairResult r = read_pair(h, a.data(), b.data());
        ASSERT_EQ(r.statusA + r.statusB, 0) << p;
        for (int k = 0; k < 8; ++k) anyTrigger |= u16(a.data() + k * kPacket, 32748) != 0;
    }
    if (ac.pairsExpected >= 0) {
        PairResult r = read_pair(h, a.data(), b.data());
        EXPECT_EQ(r.lengthA + r.lengthB, 0) << "data beyond the command";
    }
    EXPECT_EQ(anyTrigger, ac.triggerFields);
    EXPECT_EQ(!tqsim::suspicious(0).empty(), ac.suspicious);
    EXPECT_EQ(tqsim::streaming(0), ac.pairsExpected < 0);
    close_analyser(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimAnswers,
    ::testing::Values(AnswerCase{"stream", 2, 0, 4, 16, 4096, 0x40, 0x40, -1, true, false},
                      AnswerCase{"streamWithoutPortCommand", 2, 0, 4, 16, 4096, 0x00, 0x00, -1, false, false},
                      AnswerCase{"streamRecordLacksPortBit", 2, 0, 4, 16, 4096, 0x40, 0x00, -1, false, true},
                      AnswerCase{"streamStopForm", 2, 1, 4, 16, 4096, 0x00, 0x00, 0, false, false},
                      AnswerCase{"streamPortBitReadsAsStop", 2, 0, 4, 16, 4096, 0x02, 0x02, 0, false, false},
                      AnswerCase{"zeroSpanCapture", 1, 1, 7, 128, 1, 0x40, 0x40, 8, true, false},
                      AnswerCase{"timeGateCapture", 1, 3, 12, 6144, 1, 0x40, 0x40, 384, true, false},
                      AnswerCase{"rawSweepOddCount", 1, 3, 2, 5, 16, 0x00, 0x00, 5, false, false},
                      AnswerCase{"exponentDisagrees", 1, 1, 3, 16, 2, 0x00, 0x00, 1, false, true},
                      AnswerCase{"oddCountBeyondExponent", 1, 3, 2, 12, 4, 0x00, 0x00, 2, false, true},
                      AnswerCase{"streamingKindInASweep", 1, 0, 4, 16, 4, 0x00, 0x00, 0, false, true},
                      AnswerCase{"loop", 3, 1, 3, 8, 2, 0x40, 0x40, -1, true, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// A raw sweep of several records captures each step at its own LO, packet after packet in record
// order; the loop repeats it until an ACQ_SWEEP command stops it, and a later one sweeps once.
TEST(SimTimeline, RawSweepRecordsAndTheLoopStop) {
    tqsim::set_scene("analyser=lumor;noise=-200;tone=1.0205e9,-20");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    // Steps at 980, 1000, 1020 and 1040 MHz, 4 packets each: the tone shows only in step 2, at
    // 20.5 MHz.
    auto raw = [](uint16_t sub) {
        uint8_t ctrl[4];
        control_bytes(ctrl, 1, 2, 0, 1, kAttDb);
        Command c(0x00, sub);
        const LoWords w0 = lo_words(980e6, 0), w2 = lo_words(1020e6, 0);
        c.record(ctrl, w0.lo2, w0.lo1, 200, 4, 2);
        c.record(ctrl, w2.lo2, w2.lo1, 200, 4, 2);
        return c;
    };
    for (uint16_t sub : {uint16_t(1), uint16_t(3)}) {
        ASSERT_EQ(send(h, raw(sub)), 0);
        const Capture c = read_pairs(h, sub == 1 ? 1 : 3);
        for (int pass = 0; pass < c.pairs; ++pass)
            for (int step = 0; step < 4; ++step) {
                const int16_t* x = c.samples.data() + (pass * 16 + step * 4) * kPacketSamples;
                const ToneFound t = measure_tone(x, 1 << 16, 19e6, 22e6);
                if (step == 2) {
                    EXPECT_NEAR(t.freqHz, 20.5e6 - 1020.5e6 * (1 - 1 / tqsim::CalTruth{}.oscRatio), 1300);
                    EXPECT_GT(t.levelDb, -45);
                } else {
                    EXPECT_LT(t.levelDb, -100) << "step " << step;
                }
            }
    }
    EXPECT_TRUE(tqsim::streaming(0));
    ASSERT_EQ(send(h, raw(1)), 0);  // stops the loop only
    EXPECT_FALSE(tqsim::streaming(0));
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    EXPECT_EQ(read_pair(h, a.data(), b.data()).lengthA, 0);
    ASSERT_EQ(send(h, raw(1)), 0);  // a sweep again
    EXPECT_EQ(read_pairs(h, 1).pairs, 1);
    EXPECT_TRUE(tqsim::suspicious(0).empty());
    close_analyser(h);
}
