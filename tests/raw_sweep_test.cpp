// Raw sweeps end to end on the simulator: the command the analyser receives, the caller's buffer
// holding exactly the samples the analyser sent (bit for bit, steps in order), fetch after fetch;
// the loop's position and pass count, a second start refused, nothing written after the abort,
// its steps kept in place across a loss; and the refusals of the configuration and the loop start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "raw_dump.h"
#include "raw_util.h"

namespace {

using namespace rawtest;


int u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }

// The step records of the last acquire command the analyser received, with its acquisition kind.
std::vector<Rec> last_acquire(int* kind) {
    const auto log = tqsim::command_log(0);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        const std::vector<uint8_t>& c = *it;
        if (c.size() < 16 || c[0] != 0x00) continue;
        *kind = u16(c, 4);
        std::vector<Rec> r;
        for (int k = 0; k < u16(c, 6) && 16 + 16 * size_t(k) + 16 <= c.size(); ++k) {
            const size_t at = 16 + 16 * static_cast<size_t>(k);
            r.push_back({u16(c, at + 6), u16(c, at + 4), u16(c, at + 8), u16(c, at + 10), u16(c, at + 12)});
        }
        return r;
    }
    return {};
}

int init_raw_sweep(int h, int startMHz, int ppf, int steps, bool loop) {
    int s;
    if ((s = tqConfigureGain(h, 1)) != 0) return s;
    if ((s = tqConfigureLevel(h, -10.0, 10.0)) != 0) return s;
    if ((s = tqConfigureRawSweep(h, startMHz, ppf, steps, TQ_RAW_SWEEP_STEP_20MHZ)) != 0) return s;
    return tqInitiate(h, loop ? TQ_MODE_RAW_SWEEP_LOOP : TQ_MODE_RAW_SWEEP, 0);
}

// The buffer is what the analyser delivered last, sample for sample.
void expect_dump_tail(const std::vector<short>& buf) {
    const std::vector<int16_t> dump = read_dump();
    ASSERT_GE(dump.size(), buf.size());
    const size_t at = dump.size() - buf.size();
    EXPECT_EQ(std::memcmp(dump.data() + at, buf.data(), buf.size() * sizeof(short)), 0);
}

TEST(RawSweep, CommandAndSamplesOfTheWorkedExampleFetchAfterFetch) {
    Analyser a("analyser=lumor;pace=realtime;tone=2.2101e9,-30");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(init_raw_sweep(a.handle, 2200, 4, 4, false), 0);
    std::vector<short> first(4 * 4 * kPacket, 0x5555);
    ASSERT_EQ(tqFetchRawSweep(a.handle, first.data()), 0);

    int kind = -1;
    const std::vector<Rec> sent = last_acquire(&kind);
    EXPECT_EQ(kind, 1);
    const std::vector<Rec> expected = {{34600, 11200, 200, 4, 2}, {35100, 11300, 1, 4, 1}, {35200, 11200, 200, 4, 1}};
    EXPECT_EQ(sent, expected);
    EXPECT_TRUE(tqsim::suspicious(0).empty());
    expect_dump_tail(first);

    // The second fetch fills its own buffer from the start with a new sweep.
    std::vector<short> second(first.size(), 0x5555);
    ASSERT_EQ(tqFetchRawSweep(a.handle, second.data()), 0);
    expect_dump_tail(second);
    EXPECT_NE(first, second);
}

TEST(RawSweep, TwoToSixGigahertzComesStepByStepInOrder) {
    // 200 steps of 2 packets: 25 pairs. The tone shows 3.1 MHz above the centre of the step at
    // 2,700 MHz (step 35).
    Analyser a("analyser=lumor;tone=2.7031e9,-20");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(init_raw_sweep(a.handle, 2000, 2, 200, false), 0);
    std::vector<short> buf(200 * 2 * kPacket);
    const int status = tqFetchRawSweep(a.handle, buf.data());
    // The simulator makes the first 16 pairs in one go before it hands any over; under the thread
    // sanitizer on a loaded machine that can take longer than the library waits for a silent
    // analyser. The optimised build checks the samples.
    if (kSanitized && status == TQ_ERR_DEVICE_NOT_STREAMING) GTEST_SKIP() << "pairs made too slowly to tell";
    ASSERT_EQ(status, 0);
    int kind = -1;
    int steps = 0;
    for (const Rec& r : last_acquire(&kind)) steps += r.steps;
    EXPECT_EQ(steps, 200);
    EXPECT_TRUE(tqsim::suspicious(0).empty());
    expect_dump_tail(buf);

    const size_t n = 32768;
    std::vector<std::complex<double>> x(n);
    const short* step = buf.data() + 35 * 2 * kPacket;
    for (size_t i = 0; i < n; ++i) x[i] = step[i] / 32768.0;
    Spectrum sp(x.data(), n, 80e6);
    const double fIf = 20e6 + (2.7031e9 / analyser_osc_ratio() - 2.7e9);
    EXPECT_NEAR(sp.peak(11e6, 29e6).freq, fIf, 2.5e3 * 2);
}

// 255 packets a step lie just under a power of two: the analyser must capture exactly 255 per step
// and the caller get them all, step after step (16 steps make whole pairs).
TEST(RawSweep, PacketCountJustOffAPowerOfTwoIsCapturedAsConfigured) {
    // 255 pairs (152 MB of samples) are more than the sanitizer builds make in the library's wait
    // for a silent analyser; the records themselves are checked for every count in the plan test.
    if (kSanitized) GTEST_SKIP() << "optimised build only";
    Analyser a("analyser=lumor;tone=1.0031e9,-20");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(init_raw_sweep(a.handle, 1000, 255, 16, false), 0);
    std::vector<short> buf(255 * 16 * size_t(kPacket), 0x5555);
    ASSERT_EQ(tqFetchRawSweep(a.handle, buf.data()), 0);
    int kind = -1;
    int steps = 0;
    for (const Rec& r : last_acquire(&kind)) {
        EXPECT_EQ(r.ppf, 255);
        steps += r.steps;
    }
    EXPECT_EQ(steps, 16);
    EXPECT_TRUE(tqsim::suspicious(0).empty());
    expect_dump_tail(buf);
}

// The loop's two variables, read so that a reader never believes in samples not yet written: the
// position is written before the pass count, so a read across the wrap can only lag.
struct LoopState {
    int position, count;
};
LoopState read_loop(const int* position, const int* count) {
    const int p = __atomic_load_n(position, __ATOMIC_ACQUIRE);
    const int c = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    return {p, c};
}

TEST(RawSweep, LoopReportsPositionAndPassesAndStopsWritingAtTheAbort) {
    Analyser a("analyser=lumor;pace=realtime;tone=2.2101e9,-30");
    ASSERT_EQ(a.status, 0);
    const uint64_t lost = tqsim::fifo_lost_packets(0);
    // One pair per pass of the sweep; the loop buffer holds three.
    ASSERT_EQ(init_raw_sweep(a.handle, 2200, 4, 4, true), 0);
    std::vector<short> buf(3 * kPair, 0x3333);
    int position = -1, count = -1;

    // Unsound starts are refused before anything is written.
    int p2 = -1, c2 = -1;
    for (int size : {0, -kPair, kPair - 1, 2 * kPair + 1})
        EXPECT_EQ(tqStartRawSweepLoop(a.handle, buf.data(), size, &p2, &c2), TQ_ERR_BUFFER_TOO_SMALL) << size;
    EXPECT_EQ(tqStartRawSweepLoop(a.handle, nullptr, 3 * kPair, &p2, &c2), TQ_ERR_NULL_PARAMETER);
    EXPECT_EQ(p2, -1);
    EXPECT_EQ(c2, -1);
    std::vector<short> none(kPair);
    EXPECT_EQ(tqFetchRawSweep(a.handle, none.data()), TQ_ERR_DEVICE_NOT_CONFIGURED);

    ASSERT_EQ(tqStartRawSweepLoop(a.handle, buf.data(), 3 * kPair, &position, &count), 0);
    // The sequence 0/0, 299,008/0, 598,016/0, 0/1, 299,008/1, ... as the caller sees it.
    std::vector<LoopState> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool restarted = false;
    while (std::chrono::steady_clock::now() < until) {
        const LoopState s = read_loop(&position, &count);
        if (seen.empty() || s.position != seen.back().position || s.count != seen.back().count) seen.push_back(s);
        if (!restarted && s.count >= 1) {
            // A second start while the loop runs is refused; the loop goes on into the first buffer.
            std::vector<short> other(kPair);
            int po = -1, co = -1;
            EXPECT_EQ(tqStartRawSweepLoop(a.handle, other.data(), kPair, &po, &co), TQ_ERR_ALREADY_STREAMING);
            EXPECT_EQ(po, -1);
            restarted = true;
        }
        if (s.count >= 4) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_GE(seen.back().count, 4);
    long last = -1;
    for (size_t i = 0; i < seen.size(); ++i) {
        LoopState s = seen[i];
        ASSERT_TRUE(s.position == 0 || s.position == kPair || s.position == 2 * kPair) << s.position;
        // Read across a wrap: the new position with the old count, one pass behind.
        if (s.position == 0 && i > 0 && seen[i - 1].position == 2 * kPair && seen[i - 1].count == s.count) ++s.count;
        const long index = 3L * s.count + s.position / kPair;
        EXPECT_GE(index, last) << i;
        last = index;
    }
    EXPECT_EQ(seen.front().position % kPair, 0);

    ASSERT_EQ(tqAbort(a.handle), 0);
    const LoopState end = read_loop(&position, &count);
    const long total = 3L * end.count + end.position / kPair;  // pairs written
    ASSERT_GE(total, 12);
    // The buffer holds the last three pairs, each where the loop put it, in the order sent.
    const std::vector<short> kept = buf;
    std::fill(buf.begin(), buf.end(), short(0x7777));
    position = count = -9;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](short v) { return v == 0x7777; }));
    EXPECT_EQ(position, -9);
    EXPECT_EQ(count, -9);

    // (Packets a busy host lost to the FIFO leave zeros at their places instead: the loop's losses
    // have a test of their own.)
    if (tqsim::fifo_lost_packets(0) == lost) {
        const std::vector<int16_t> dump = read_dump();
        const short* newest = kept.data() + ((total - 1) % 3) * kPair;
        const int64_t at = find_block(dump, newest, kPair);
        ASSERT_GE(at, 2 * kPair);
        for (long back = 1; back <= 2; ++back) {
            const short* older = kept.data() + ((total - 1 - back) % 3) * kPair;
            EXPECT_EQ(std::memcmp(dump.data() + at - back * kPair, older, kPair * sizeof(short)), 0) << back;
        }
    }

    // After the loop, a single sweep is clean.
    ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP, 0), 0);
    std::vector<short> single(kPair, 0x1111);
    ASSERT_EQ(tqFetchRawSweep(a.handle, single.data()), 0);
    expect_dump_tail(single);
    int kind = -1;
    EXPECT_EQ(last_acquire(&kind).size(), 3u);
    EXPECT_EQ(kind, 1);
}

TEST(RawSweep, ConfigurationRefusalsAndAutomaticGain) {
    Analyser a("analyser=lumor");
    ASSERT_EQ(a.status, 0);
    struct Case {
        const char* what;
        int start, ppf, steps, stepSize, status;
    };
    const Case cases[] = {
        {"first step 20 MHz", 20, 16, 1, 0, 0},
        {"last step ends at 6,000 MHz", 5980, 16, 1, 0, 0},
        {"past 6,000 MHz", 5980, 16, 2, 0, TQ_ERR_INVALID_PARAMETER},
        {"start not a multiple of 20", 30, 16, 1, 0, TQ_ERR_INVALID_PARAMETER},
        {"not whole pairs", 20, 8, 1, 0, TQ_ERR_INVALID_PARAMETER},
        {"other step size", 20, 16, 1, 1, TQ_ERR_INVALID_PARAMETER},
        {"no packets", 20, 0, 16, 0, TQ_ERR_INVALID_PARAMETER},
        {"negative packets", 20, -16, 1, 0, TQ_ERR_INVALID_PARAMETER},
        {"beyond the record's 16 bits", 20, 65536, 1, 0, TQ_ERR_INVALID_PARAMETER},
        {"no steps", 20, 16, 0, 0, TQ_ERR_INVALID_PARAMETER},
        {"negative steps", 20, 16, -16, 0, TQ_ERR_INVALID_PARAMETER},
        {"over 1 GiB", 20, 65520, 1, 0, TQ_ERR_ALLOCATION_LIMIT},
        // 65,535 x 16 x 18,688 samples would not even fit an int.
        {"sample count beyond int", 0, 65535, 16, 0, TQ_ERR_ALLOCATION_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tqConfigureRawSweep(a.handle, c.start, c.ppf, c.steps, c.stepSize), c.status);
    }
    // Raw samples are uncorrected: the gain must be chosen.
    ASSERT_EQ(tqConfigureRawSweep(a.handle, 1000, 16, 1, 0), 0);
    ASSERT_EQ(tqConfigureGain(a.handle, TQ_GAIN_AUTO), 0);
    EXPECT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP, 0), TQ_ERR_GAIN_AUTO);
    EXPECT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP_LOOP, 0), TQ_ERR_GAIN_AUTO);
    std::vector<short> buf(kPair);
    EXPECT_EQ(tqFetchRawSweep(a.handle, buf.data()), TQ_ERR_DEVICE_NOT_CONFIGURED);
    // With automatic attenuation the sweep runs at 0 dB.
    ASSERT_EQ(tqConfigureGain(a.handle, 2), 0);
    ASSERT_EQ(tqConfigureLevel(a.handle, -20.0, TQ_ATTEN_AUTO), 0);
    ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_RAW_SWEEP, 0), 0);
    EXPECT_EQ(tqFetchRawSweep(a.handle, buf.data()), 0);
    EXPECT_TRUE(tqsim::suspicious(0).empty());
    int kind;
    ASSERT_EQ(last_acquire(&kind).size(), 1u);
    const std::vector<uint8_t> cmd = tqsim::command_log(0).back();
    EXPECT_EQ((cmd[16 + 3] & 0x3F) / 2, 0);
}

}  // namespace

namespace {

// Which of `freqs` (Hz, at 80 MS/s) carries the most power in n samples (Goertzel).
int strongest(const short* x, size_t n, const std::vector<double>& freqs) {
    int best = -1;
    double bestPower = -1;
    for (size_t k = 0; k < freqs.size(); ++k) {
        const double w = 2 * M_PI * freqs[k] / 80e6, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (p > bestPower) {
            bestPower = p;
            best = static_cast<int>(k);
        }
    }
    return best;
}

}  // namespace

// A loop at the analyser's pace with a 50 ms hiccup: each step's packets stay where a whole sweep
// puts them, the packets lost meanwhile leave zeros at their places, and everything else in the
// buffer is the step it should be. Four steps of 16 packets from 2,200 MHz, each with a tone of its
// own (step k: k + 1 MHz above its centre, so at 21-24 MHz of the IF). The buffer holds 0.6 s of
// the loop's time line, and the loop stops soon after the first loss (the hiccup, or an earlier
// one of a busy host), before the buffer has wrapped over it.
TEST(RawSweep, LoopKeepsItsStepsInPlaceAcrossALoss) {
    std::string scene = "analyser=lumor;pace=realtime";
    std::vector<double> ifs;
    const double osc = analyser_osc_ratio();
    for (int k = 0; k < 4; ++k) {
        scene += ";tone=" + std::to_string((2200e6 + 20e6 * k + (k + 1) * 1e6) * osc) + ",-30";
        ifs.push_back(20e6 + (k + 1) * 1e6);
    }
    Analyser a(scene);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(init_raw_sweep(a.handle, 2200, 16, 4, true), 0);
    // The hiccup about 40 pairs (10 passes) into the loop.
    tqsim::inject_fault(0, tqsim::Fault::Stall, tqsim::pairs_sent(0) + 40, 0.05);
    const uint64_t runs = tqsim::fifo_loss_runs(0);
    constexpr int kPairs = 160;
    std::vector<short> buf(kPairs * kPair, 0x3333);
    int position = -1, count = -1;
    ASSERT_EQ(tqStartRawSweepLoop(a.handle, buf.data(), kPairs * kPair, &position, &count), 0);
    const auto until = std::chrono::steady_clock::now() + sweeptest::kStatusWithin;
    while (tqsim::fifo_loss_runs(0) == runs && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(tqsim::fifo_loss_runs(0), runs);
    // Stopped once the loop has gone 40 pairs past where it stood, more than are in flight: the
    // pair after the loss has put its zeros in place.
    const LoopState atLoss = read_loop(&position, &count);
    const long from = static_cast<long>(atLoss.count) * kPairs * kPair + atLoss.position;
    while (std::chrono::steady_clock::now() < until) {
        const LoopState now = read_loop(&position, &count);
        if (static_cast<long>(now.count) * kPairs * kPair + now.position >= from + 40L * kPair) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(tqAbort(a.handle), 0);
    const LoopState s = read_loop(&position, &count);

    // Every packet pair's place (37,376 samples) on the loop's time line; its packets belong to
    // step (place x 2 / 16) mod 4, whichever pass over the buffer wrote them (a pass is a whole
    // number of sweeps).
    constexpr int kSlot = 2 * kPacket;
    int zeros = 0, data = 0;
    const int written = s.count > 0 ? kPairs * 8 : s.position / kSlot;
    for (int slot = 0; slot < written; ++slot) {
        const short* x = buf.data() + static_cast<size_t>(slot) * kSlot;
        ASSERT_FALSE(std::all_of(x, x + kSlot, [](short v) { return v == 0x3333; })) << "slot " << slot << " never written";
        if (std::all_of(x, x + kSlot, [](short v) { return v == 0; })) {
            ++zeros;
            continue;
        }
        const int step = (slot * 2 / 16) % 4;
        for (int half = 0; half < 2; ++half)
            EXPECT_EQ(strongest(x + half * kPacket, kPacket, ifs), step) << "slot " << slot << " half " << half;
        ++data;
    }
    // The hiccup's loss is there, as zeros (a busy host may add more), and the steps around it.
    EXPECT_GT(zeros, 0);
    EXPECT_GT(data, 0);
}

// A loop at the analyser's pace whose data stop for 20 s (a long USB reset, a stalled host
// controller): longer than the 15.3 s in which the analyser's 16-bit packet counter wraps, so the
// counter alone cannot say how much was lost. Every step must still be where a whole sweep puts it
// once the data come again. Three steps of 16 packets tuned to 1,000, 1,020 and 1,040 MHz, each
// with a tone of its own: 1,005 MHz in step 0 (IF 25 MHz), 1,027 MHz in step 1 (27 MHz), 1,043 MHz
// in step 2 (23 MHz).
TEST(RawSweep, LoopKeepsItsStepsInPlaceAcrossAStallLongerThanTheCounterWraps) {
    Analyser a("analyser=lumor;pace=realtime;tone=1005e6,-20;tone=1027e6,-20;tone=1043e6,-20");
    ASSERT_EQ(a.status, 0);
    const std::vector<double> ifs = {25e6, 27e6, 23e6};
    ASSERT_EQ(init_raw_sweep(a.handle, 1000, 16, 3, true), 0);
    const uint64_t stallAt = tqsim::pairs_sent(0) + 40;
    tqsim::inject_fault(0, tqsim::Fault::Stall, stallAt, 20.0);
    constexpr int kPairs = 90;  // thirty sweeps: more than a busy host's loss at the end can zero
    std::vector<short> buf(kPairs * kPair, 0x3333);
    int position = -1, count = -1;
    ASSERT_EQ(tqStartRawSweepLoop(a.handle, buf.data(), kPairs * kPair, &position, &count), 0);
    // The loop's place on its time line, in pairs.
    const auto place = [&] {
        const LoopState s = read_loop(&position, &count);
        return static_cast<long>(s.count) * kPairs + s.position / kPair;
    };

    // The stall begins, and 20 s later the data come again.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(20) + 3 * sweeptest::kStatusWithin;
    while (tqsim::pairs_sent(0) < stallAt && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long before = place();
    while (tqsim::pairs_sent(0) <= stallAt + 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(tqsim::pairs_sent(0), stallAt + 1) << "the data never came again";
    // The loop's place jumps over the stall (seconds of its time line), then goes on for two passes
    // over the buffer, so that every place in it was written after the stall.
    while (place() < before + 1000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long after = place();
    ASSERT_GE(after, before + 1000) << "the loop did not move over the stall";
    while (place() < after + 2 * kPairs && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(place(), after + 2 * kPairs);
    ASSERT_EQ(tqAbort(a.handle), 0);

    // Packet pair `slot` (37,376 samples) belongs to step (slot / 8) mod 3 whichever pass wrote it
    // (a pass is thirty whole sweeps); places of packets lost to a busy host hold zeros.
    constexpr int kSlot = 2 * kPacket;
    int zeros = 0, data = 0, wrong = 0;
    for (int slot = 0; slot < kPairs * 8; ++slot) {
        const short* x = buf.data() + static_cast<size_t>(slot) * kSlot;
        if (std::all_of(x, x + kSlot, [](short v) { return v == 0; })) {
            ++zeros;
            continue;
        }
        ++data;
        const int step = (slot / 8) % 3;
        for (int half = 0; half < 2; ++half)
            if (strongest(x + half * kPacket, kPacket, ifs) != step) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of " << 2 * data << " packets (" << zeros << " places lost)";
    EXPECT_GT(data, 0);
}
