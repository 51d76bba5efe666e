#include "stream_aligner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tq_lib.h"
#include "wire.h"

namespace {

static_assert(PACKET_SIZE == 32768, "the pool holds whole packets");

// The analyser makes one packet (18,688 samples at 80 MS/s) every 233.6 us in a stream, numbering
// each; a sweep is slower by its retuning.
constexpr int64_t kPacketNs = 233600;
// Packets a loop runs before its own period is taken: by then the host's view of when they were
// made (within a transfer's window, a few hundred ms) gives it to a few per cent.
constexpr int64_t kPeriodBaseline = 8192;
constexpr double kWrap = 65536.0;
// A packet waits at most the FIFO's 7.5 ms for a transfer; a little more for the host's own clock
// readings around the submit and the completion.
constexpr int64_t kFifoNs = 7500000 + 2000000;
constexpr int64_t kSeenSlackNs = 1000000;
// What one endpoint's FIFO holds, in packets.
constexpr int kFifoPackets = 16;

uint16_t sequence_of(const uint8_t* buffer, int k) { return packet_trailer(buffer, k)->sequence; }

}  // namespace

StreamAligner::StreamAligner(int pairsInFlight)
    : carried(std::max(pairsInFlight, 1) * PACKETS_PER_BUFFER + kFifoPackets),
      ringSize(carried + PACKETS_PER_BUFFER) {
    // After a match at most one endpoint carries anything; then each new transfer brings eight.
    const int slots = carried + 2 * PACKETS_PER_BUFFER;
    pool = static_cast<uint8_t*>(tq::alloc_buffer(static_cast<size_t>(slots) * kPacketBytes));
    std::memset(pool, 0, static_cast<size_t>(slots) * kPacketBytes);
    freeSlots = new int[static_cast<size_t>(slots)];
    for (int i = 0; i < slots; ++i) freeSlots[i] = slots - 1 - i;
    freeCount = slots;
    for (int e = 0; e < 2; ++e) {
        ring[e].entries = new Entry[static_cast<size_t>(ringSize)]();
        stage[e] = static_cast<uint8_t*>(tq::alloc_buffer(TRANSFER_SIZE));
        std::memset(stage[e], 0, TRANSFER_SIZE);
    }
}

StreamAligner::~StreamAligner() {
    for (int e = 0; e < 2; ++e) {
        delete[] ring[e].entries;
        tq::free_buffer(stage[e]);
    }
    delete[] freeSlots;
    tq::free_buffer(pool);
}

void StreamAligner::Reset(bool sendsWithoutPause) {
    DropCarried();
    counter[0] = counter[1] = Counter{};
    fullRate = sendsWithoutPause;
}

void StreamAligner::DropCarried() {
    for (int e = 0; e < 2; ++e)
        while (ring[e].count > 0) {
            PopFront(e);
            ++dropped;
        }
    dropped += 2 * static_cast<uint64_t>(staged);
    staged = 0;
}

int64_t StreamAligner::Widen(Counter& c, uint16_t q, int64_t earliestNs, int64_t latestNs) const {
    if (!c.started) {
        c.started = true;
        c.number = c.firstNumber = q;
        c.madeNs = c.firstMadeNs = earliestNs;
        c.periodNs = kPacketNs;
        return c.number;
    }
    // The step from the previous packet, modulo 2^16 (d), plus some number of whole wraps (j):
    // the packet was made within [earliest, latest], that is d + 2^16 j within [lo, hi] periods.
    const int d = static_cast<int16_t>(static_cast<uint16_t>(q - static_cast<uint16_t>(c.number)));
    const double lo = static_cast<double>(earliestNs - c.madeNs) / c.periodNs;
    const double hi = static_cast<double>(latestNs - c.madeNs) / c.periodNs;
    const int64_t jLo = static_cast<int64_t>(std::ceil((lo - d) / kWrap));
    const int64_t jHi = static_cast<int64_t>(std::floor((hi - d) / kWrap));
    int64_t j;
    if (jLo <= jHi) {
        // Several fit when the window is wider than a wrap (transfers queued before a long hold
        // of the host): the nearest to the previous packet, as the data came on at once.
        j = std::clamp<int64_t>(0, jLo, jHi);
    } else {
        // None fits (the period or the host's clock readings are a little off): the nearer of
        // the two around.
        const double below = lo - (d + kWrap * static_cast<double>(jHi));
        const double above = (d + kWrap * static_cast<double>(jLo)) - hi;
        j = above < below ? jLo : jHi;
    }
    const int64_t step = d + 65536 * j;
    c.number += step;
    c.madeNs = std::clamp(c.madeNs + static_cast<int64_t>(static_cast<double>(step) * c.periodNs), earliestNs,
                          latestNs);
    const int64_t run = c.number - c.firstNumber;
    if (!fullRate && run >= kPeriodBaseline)
        c.periodNs = std::clamp(static_cast<double>(c.madeNs - c.firstMadeNs) / static_cast<double>(run),
                                static_cast<double>(kPacketNs), 8.0 * kPacketNs);
    return c.number;
}

void StreamAligner::Number(const uint8_t* a, const uint8_t* b, int64_t queuedNs, int64_t seenNs) {
    const int64_t earliest = queuedNs - kFifoNs;
    const int64_t latest = std::max(seenNs, queuedNs) + kSeenSlackNs;
    const uint8_t* buffers[2] = {a, b};
    for (int e = 0; e < 2; ++e)
        for (int k = 0; k < PACKETS_PER_BUFFER; ++k)
            in[e][k] = Widen(counter[e], sequence_of(buffers[e], k), earliest, latest);
}

bool StreamAligner::InStep() const {
    for (int k = 0; k < PACKETS_PER_BUFFER; ++k)
        if (in[1][k] != in[0][k] + 1) return false;
    return true;
}

void StreamAligner::PopFront(int e) {
    Ring& r = ring[e];
    freeSlots[freeCount++] = r.entries[r.head].slot;
    r.head = (r.head + 1) % ringSize;
    --r.count;
}

void StreamAligner::PopBack(int e) {
    Ring& r = ring[e];
    freeSlots[freeCount++] = Back(e).slot;
    --r.count;
}

void StreamAligner::Queue(const uint8_t* a, const uint8_t* b) {
    const uint8_t* buffers[2] = {a, b};
    for (int e = 0; e < 2; ++e) {
        Ring& r = ring[e];
        for (int k = 0; k < PACKETS_PER_BUFFER; ++k) {
            const int64_t number = in[e][k];
            // An endpoint's packets come in the order they were made: a carried packet that
            // claims to be newer than this one carries a number that cannot be right.
            while (r.count > 0 && Back(e).number >= number) {
                PopBack(e);
                ++dropped;
            }
            const int slot = freeSlots[--freeCount];
            std::memcpy(pool + static_cast<size_t>(slot) * kPacketBytes,
                        buffers[e] + static_cast<size_t>(k) * PACKET_SIZE, PACKET_SIZE);
            r.entries[(r.head + r.count) % ringSize] = Entry{number, slot};
            ++r.count;
        }
    }
}

bool StreamAligner::Match() {
    while (ring[0].count > 0 && ring[1].count > 0) {
        const int64_t d = Front(1).number - Front(0).number - 1;
        if (d > 0) {  // a's partner was lost
            PopFront(0);
            ++dropped;
        } else if (d < 0) {  // b's partner was lost
            PopFront(1);
            ++dropped;
        } else {
            for (int e = 0; e < 2; ++e) {
                std::memcpy(stage[e] + static_cast<size_t>(staged) * PACKET_SIZE, Packet(Front(e).slot),
                            PACKET_SIZE);
                stageNumbers[2 * staged + e] = Front(e).number;
                PopFront(e);
            }
            if (++staged == PACKETS_PER_BUFFER) return true;
        }
    }
    return false;
}

void StreamAligner::Trim() {
    // Only a lead beyond anything the transport can hold in flight gets here: the oldest are kept,
    // so whole pairs still come as the other endpoint reaches them.
    for (int e = 0; e < 2; ++e)
        while (ring[e].count > carried) {
            PopBack(e);
            ++dropped;
        }
}
