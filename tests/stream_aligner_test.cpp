// Pairing of the two endpoints' packets in a stream, fed with transfers built here on a model of
// the analyser's time line: packet n (a0, b0, a1, ... numbered one after the other) is made at
// n x 233.6 us and carries n mod 2^16 in its trailer; endpoint 0x81 gets the even numbers, 0x82
// the odd ones. A transfer is queued 100 ms before its first packet is made and seen 1 ms after its
// last one, unless a case says otherwise. Each packet also carries its true number in header bytes
// the host does not read, so that every pair handed on can be checked: b_k is a_k's partner, and the
// numbers the aligner gives are the true ones, across any gap.
#include "stream_aligner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "engine_raw.h"
#include "test_device.h"

namespace {

constexpr int64_t kPacketNs = 233600;
constexpr int64_t kMs = 1000000;
constexpr int kPairsInFlight = 32;

int64_t made_at(int64_t n) { return n * kPacketNs; }

class Host {
  public:
    struct Out {
        int64_t trueNumber[16];  // from the packets themselves, a0, b0, ... b7
        int64_t numbers[16];     // as the aligner gave them
        bool direct;             // the transfer pair itself, not a copy
    };

    // The stream starts 100 packets before the counter's first wrap.
    explicit Host(int64_t first = 65536 - 200) : next{first, first + 1} {
        for (auto& v : buf) v.assign(TRANSFER_SIZE + 64, 0);
        aligner.Reset();
    }

    // The next transfer pair: eight packets of each endpoint from where each stands. queued/seen
    // (ns) default to 100 ms before the first packet was made and 1 ms after the last. `shown`, when
    // set, gives the number packet k of endpoint e shows in its trailer instead of its own (n).
    void Send(int64_t queued = -1, int64_t seen = -1,
              std::function<int64_t(int e, int k, int64_t n)> shown = {}) {
        int64_t first = INT64_MAX, last = 0;
        for (int e = 0; e < 2; ++e)
            for (int k = 0; k < 8; ++k) {
                const int64_t n = next[e] + 2 * k;
                uint8_t* p = Buf(e) + static_cast<size_t>(k) * PACKET_SIZE;
                std::memcpy(p + 16, &n, sizeof n);
                reinterpret_cast<PacketTrailer*>(p + PACKET_TRAILER_OFFSET)->sequence =
                    static_cast<uint16_t>(shown ? shown(e, k, n) : n);
                first = std::min(first, n);
                last = std::max(last, n);
            }
        next[0] += 16;
        next[1] += 16;
        if (queued < 0) queued = made_at(first) - 100 * kMs;
        if (seen < 0) seen = made_at(last) + kMs;
        aligner.Take(Buf(0), Buf(1), queued, seen, [&](uint8_t* a, uint8_t* b, const int64_t* numbers) {
            Out o;
            for (int k = 0; k < 8; ++k) {
                std::memcpy(&o.trueNumber[2 * k], a + static_cast<size_t>(k) * PACKET_SIZE + 16, 8);
                std::memcpy(&o.trueNumber[2 * k + 1], b + static_cast<size_t>(k) * PACKET_SIZE + 16, 8);
            }
            std::memcpy(o.numbers, numbers, sizeof o.numbers);
            o.direct = a == Buf(0) && b == Buf(1);
            out.push_back(o);
            if (device) {
                // Decoded, and fetched at once as a raw block.
                device->StoreData(reinterpret_cast<short*>(a), reinterpret_cast<short*>(b), 0, 0, true,
                                  numbers);
                statuses.push_back(device->rawEngine->Get(block.data(), nullptr));
            }
        });
    }
    // Packets the endpoint's FIFO lost (its next packets come that much later on the time line).
    void Lose(int endpoint, int64_t packets) { next[endpoint] += 2 * packets; }

    uint8_t* Buf(int e) {
        const uintptr_t p = reinterpret_cast<uintptr_t>(buf[e].data());
        return reinterpret_cast<uint8_t*>((p + 63) & ~uintptr_t{63});
    }

    StreamAligner aligner{kPairsInFlight};
    std::vector<Out> out;
    int64_t next[2];
    Device* device = nullptr;   // also decodes every pair handed on, when set, in the raw-stream mode
    std::vector<int> statuses;  // the raw fetch of each pair handed on

  private:
    std::vector<uint8_t> buf[2];
    std::vector<float> block = std::vector<float>(RawEngine::kBlockFloats);
};

// Every pair handed on is whole and correctly paired, and carries the packets' true numbers.
void expect_sound(const std::vector<Host::Out>& out) {
    for (size_t i = 0; i < out.size(); ++i)
        for (int t = 0; t < 16; ++t) {
            ASSERT_EQ(out[i].numbers[t], out[i].trueNumber[t]) << "pair " << i << " packet " << t;
            if (t % 2) {
                ASSERT_EQ(out[i].trueNumber[t], out[i].trueNumber[t - 1] + 1)
                    << "pair " << i << " mis-paired";
            }
        }
}

// Pairs (from `from` on) whose packets do not follow the previous pair's without a gap.
int broken_from(const std::vector<Host::Out>& out, size_t from) {
    int broken = 0;
    for (size_t i = std::max<size_t>(from, 1); i < out.size(); ++i) {
        bool ok = out[i].trueNumber[0] == out[i - 1].trueNumber[15] + 1;
        for (int t = 1; t < 16; ++t) ok &= out[i].trueNumber[t] == out[i].trueNumber[t - 1] + 1;
        broken += !ok;
    }
    return broken;
}

// ---- Gaps of whole wraps of the counter ------------------------------------------------------

// Each endpoint loses a number of packets close to a multiple of 32,768 (its share of 2^16
// numbers), with no transfer timing out: the host was held up for 15 s or more. Modulo 2^16 such a
// gap looks like none, or like a small uneven loss. The transfers that span it say how long it was.
TEST(StreamAligner, GapsOfWholeWrapsAreMeasuredAndReportedByTheBlockAfterThem) {
    struct Case {
        const char* what;
        int64_t lostA, lostB;  // packets, per endpoint
    };
    const Case cases[] = {
        {"one wrap on both", 32768, 32768},
        {"one wrap, a little uneven", 32768 + 3, 32768 - 2},
        {"just short of a wrap", 32768 - 30, 32768 - 30},
        {"just over a wrap, uneven", 32768 + 30, 32768 + 17},
        {"two wraps", 65536, 65536 + 5},
        {"three and a half wraps", 3 * 32768 + 16384, 3 * 32768 + 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice dev(nullptr);
        dev.planPosts = false;
        ASSERT_EQ(dev.Initiate(dev.settings, TQ_MODE_RAW_STREAM, 0), 0);
        dev.rawEngine = new RawDataEngine();
        dev.forward = true;

        Host h;
        h.device = &dev;
        for (int i = 0; i < 20; ++i) h.Send();  // across the counter's first wrap
        h.Lose(0, c.lostA);
        h.Lose(1, c.lostB);
        const size_t gapAt = h.out.size();
        for (int i = 0; i < 20; ++i) h.Send();
        expect_sound(h.out);
        ASSERT_GT(h.out.size(), gapAt + 15);
        // The first pair after the gap reports it, the others continue.
        EXPECT_EQ(broken_from(h.out, gapAt), 1);
        EXPECT_NE(h.out[gapAt].numbers[0], h.out[gapAt - 1].numbers[15] + 1);
        // So does the raw fetch: every block before the gap and after the first one after it is
        // whole (0), the one that spans it says so.
        ASSERT_EQ(h.statuses.size(), h.out.size());
        for (size_t i = 0; i < h.out.size(); ++i)
            EXPECT_EQ(h.statuses[i], i == gapAt ? TQ_ERR_PACKET_FRAMING : TQ_NO_ERROR) << "block " << i;
    }
}

// A host held up for 20 s with transfers queued: they were filled at once with what came next,
// and are only seen after the hold (their windows span more than a wrap). What follows them comes
// after a gap of 20 s of the time line.
TEST(StreamAligner, TransfersQueuedBeforeALongHoldContinueAndTheGapFollowsThem) {
    Host h;
    for (int i = 0; i < 40; ++i) h.Send();
    const int64_t hold = 20000 * kMs;
    const int64_t released = made_at(h.next[0]) + hold;
    const size_t before = h.out.size();
    for (int i = 0; i < kPairsInFlight; ++i) h.Send(-1, released + i * kMs);
    // The FIFO then overflowed; the next transfers are queued after the hold.
    const int64_t lost = (released - made_at(h.next[0])) / kPacketNs / 2;
    h.Lose(0, lost);
    h.Lose(1, lost);
    const size_t gapAt = h.out.size();
    for (int i = 0; i < 40; ++i) h.Send();
    expect_sound(h.out);
    EXPECT_EQ(gapAt - before, static_cast<size_t>(kPairsInFlight));
    EXPECT_EQ(broken_from(h.out, 0), 1);
    EXPECT_NE(h.out[gapAt].numbers[0], h.out[gapAt - 1].numbers[15] + 1);
    for (const Host::Out& o : h.out) EXPECT_TRUE(o.direct);
}

// ---- Uneven losses ---------------------------------------------------------------------------

// One endpoint loses D packets more than the other and stays D packets ahead of it from then on:
// its packets are carried until the other endpoint's partners come. After the one pair that spans
// the loss every pair is whole, up to the deepest lead the transport can hold in flight.
TEST(StreamAligner, UnevenLossesOfAnyDepthTheTransportCanHoldAreRepaired) {
    struct Case {
        int endpoint;  // the one that lost more
        int64_t more;
    };
    const Case cases[] = {{0, 1}, {0, 7}, {0, 16}, {0, 17}, {0, 24}, {1, 24}, {0, 100}, {1, 200}, {0, 264}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "endpoint " << c.endpoint << " lost " << c.more << " more");
        Host h;
        for (int i = 0; i < 10; ++i) h.Send();
        h.Lose(0, 3);
        h.Lose(1, 3);
        h.Lose(c.endpoint, c.more);
        const size_t lossAt = h.out.size();
        constexpr int kAfter = 200;
        for (int i = 0; i < kAfter; ++i) h.Send();
        expect_sound(h.out);
        // The lead is carried: one pair a transfer once the other endpoint has caught up.
        const size_t wait = static_cast<size_t>((c.more + 7) / 8) + 1;
        EXPECT_GE(h.out.size() - lossAt, kAfter - wait);
        EXPECT_EQ(broken_from(h.out, lossAt), 1);
    }
}

// A lead beyond anything the transport can hold in flight cannot be carried whole; whole, correctly
// paired pairs still come as the lagging endpoint reaches what is kept.
TEST(StreamAligner, ALeadBeyondWhatCanBeCarriedStillGivesWholePairs) {
    Host h;
    for (int i = 0; i < 10; ++i) h.Send();
    h.Lose(0, 1000);
    const size_t lossAt = h.out.size();
    for (int i = 0; i < 200; ++i) h.Send();
    expect_sound(h.out);
    EXPECT_GE(h.out.size() - lossAt, static_cast<size_t>(h.aligner.Capacity() / 8) - 1);
}

// Back in step, the transfer pairs are handed on as they are again (no copy). Copying costs the
// transport thread tens of microseconds a pair; bench/decode_bench measures both.
TEST(StreamAligner, BackInStepTheTransfersAreHandedOnWithoutACopy) {
    struct Case {
        int first, second;  // the endpoint that loses 5 more, then the one that catches up
    };
    for (const Case c : {Case{0, 1}, Case{1, 0}}) {
        SCOPED_TRACE(testing::Message() << "endpoint " << c.first << " first");
        Host h;
        for (int i = 0; i < 10; ++i) h.Send();
        for (const Host::Out& o : h.out) EXPECT_TRUE(o.direct);
        h.Lose(c.first, 5);
        for (int i = 0; i < 50; ++i) h.Send();
        EXPECT_FALSE(h.out.back().direct);  // 5 packets apart: only copies pair them
        h.Lose(c.second, 5);
        const size_t evenAt = h.out.size();
        for (int i = 0; i < 50; ++i) h.Send();
        expect_sound(h.out);
        ASSERT_GE(h.out.size(), evenAt + 49);
        for (size_t i = evenAt; i < h.out.size(); ++i) EXPECT_TRUE(h.out[i].direct) << "pair " << i;
        // The second loss is reported on the pair after it.
        EXPECT_EQ(broken_from(h.out, evenAt), 1);
    }
}

// A packet whose number cannot be right (a corrupt trailer) costs the pairs around it, not the stream.
TEST(StreamAligner, ACorruptNumberCostsOnlyThePairsAroundIt) {
    for (int endpoint = 0; endpoint < 2; ++endpoint)
        for (int offset : {-20000, -3, 5, 12345, 30000}) {
            SCOPED_TRACE(testing::Message() << "endpoint " << endpoint << ", number off by " << offset);
            Host h;
            for (int i = 0; i < 10; ++i) h.Send();
            const size_t at = h.out.size();
            // Packet 3 of the next transfer carries a wrong number.
            h.Send(-1, -1, [&](int e, int k, int64_t n) { return e == endpoint && k == 3 ? n + offset : n; });
            for (int i = 0; i < 20; ++i) h.Send();
            // Nothing mis-paired, and from the next transfer on the stream is whole, with its true
            // numbers, and handed on without a copy.
            for (size_t i = 0; i < h.out.size(); ++i)
                for (int t = 1; t < 16; t += 2)
                    EXPECT_EQ(h.out[i].trueNumber[t], h.out[i].trueNumber[t - 1] + 1);
            ASSERT_GE(h.out.size() - at, 20u);
            const std::vector<Host::Out> after(h.out.end() - 20, h.out.end());
            expect_sound(after);
            EXPECT_EQ(broken_from(after, 0), 0);
            for (const Host::Out& o : after) EXPECT_TRUE(o.direct);
        }
}

}  // namespace
