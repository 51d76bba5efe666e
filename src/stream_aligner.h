// Pairing of the two data endpoints' packets in a stream. The analyser sends a_k on one endpoint
// and b_k on the other, numbered one after the other; each endpoint has a FIFO of its own, so a
// host that falls behind can lose a different number of packets on each. From then on the k-th
// packet of one endpoint's transfer no longer belongs with the k-th of the other's, and handing
// the transfers on as pairs would mis-pair every block that follows. The aligner pairs packets by
// their sequence numbers instead: a packet whose partner never came is dropped, the other
// endpoint's surplus is carried into the next transfers, and whole pairs of 2 x 8 packets in step
// are handed on. While the endpoints stay in step (the normal case) a transfer pair is handed on
// as it is, without a copy, and it goes back to that as soon as they are in step again.
//
// The analyser's counter is 16 bits wide: it wraps every 65,536 packets, 15.3 s of stream. A
// host held up that long (a suspend, a debugger, a long USB reset) could not tell a gap of a
// whole wrap from none, nor pair the packets of one wrap with those of the next. So every number
// is widened to 64 bits by when its packet can have been made: no packet reaches a transfer that
// was queued more than the FIFO's 7.5 ms after it was made, none arrives before it was made, and
// the analyser makes one every 233.6 us in a stream (a raw-sweep loop pauses to retune between
// its steps: there the period is measured on the loop itself, once it has run for 8,192 packets).
// Of the numbers the 16 bits allow, the one whose time lies in that window, or nearest to it, is
// taken.
#pragma once

#include <cstddef>
#include <cstdint>

class StreamAligner {
  public:
    // pairsInFlight: transfer pairs the transport keeps queued. One endpoint can run ahead of the
    // other by at most what those hold plus its FIFO, so the aligner carries that much (allocated
    // and touched here: nothing is allocated while a stream runs).
    explicit StreamAligner(int pairsInFlight);
    ~StreamAligner();
    StreamAligner(const StreamAligner&) = delete;
    StreamAligner& operator=(const StreamAligner&) = delete;

    // A new stream: forgets whatever is carried and where the counters stood. `fullRate`: the
    // analyser sends without pause (a stream), not a sweep that retunes between steps.
    void Reset(bool fullRate = true);
    // A hole (a pair that never arrived): what is carried is older than it and is dropped; the
    // counters keep their place, so that the gap is measured across it.
    void DropCarried();

    // Takes one complete transfer pair (8 packets from each endpoint, 32 KiB each) that was queued
    // at `queuedNs` and seen complete at `seenNs` (steady clock), and calls `emit(a, b, numbers)`
    // for every pair of endpoint buffers that is now whole and in step: none, one or more times.
    // `numbers` are the 16 packets' widened sequence numbers in time order a0, b0, a1, ... b7.
    // The buffers and numbers handed to `emit` are valid until it returns.
    template <class Emit>
    void Take(uint8_t* a, uint8_t* b, int64_t queuedNs, int64_t seenNs, Emit&& emit) {
        Number(a, b, queuedNs, seenNs);
        if (InStep()) {
            // Whatever is carried is older and its partners are gone: drop it and hand the
            // transfer on as it is.
            if (!Empty()) DropCarried();
            int64_t numbers[16];
            for (int k = 0; k < 8; ++k) {
                numbers[2 * k] = in[0][k];
                numbers[2 * k + 1] = in[1][k];
            }
            emit(a, b, static_cast<const int64_t*>(numbers));
            return;
        }
        Queue(a, b);
        while (Match()) {
            emit(stage[0], stage[1], static_cast<const int64_t*>(stageNumbers));
            staged = 0;
        }
        Trim();
    }

    // Packets dropped since construction: their partner never came, or they were carried when a
    // hole came or the endpoints got back in step.
    uint64_t Dropped() const { return dropped; }
    // Packets one endpoint can be carried ahead of the other.
    int Capacity() const { return carried; }

  private:
    // One endpoint's counter, widened: the last packet's number and when it was made, as far as
    // the host can tell.
    struct Counter {
        bool started = false;
        int64_t number = 0;
        int64_t madeNs = 0;
        int64_t firstNumber = 0;
        int64_t firstMadeNs = 0;
        double periodNs = 0;  // between packets, on average
    };
    struct Entry {
        int64_t number;
        int slot;  // in the pool
    };
    struct Ring {
        Entry* entries = nullptr;
        int head = 0;
        int count = 0;
    };

    bool Empty() const { return ring[0].count == 0 && ring[1].count == 0 && staged == 0; }
    // Widens the sixteen numbers of the pair into `in`.
    void Number(const uint8_t* a, const uint8_t* b, int64_t queuedNs, int64_t seenNs);
    int64_t Widen(Counter& c, uint16_t q, int64_t earliestNs, int64_t latestNs) const;
    // The pair is in step by itself: b_k follows a_k for every k.
    bool InStep() const;
    void Queue(const uint8_t* a, const uint8_t* b);
    // Pairs queued packets into the stage; true when the stage holds a whole pair.
    bool Match();
    // Keeps at most `carried` packets per endpoint: the oldest, which the other endpoint reaches
    // first.
    void Trim();
    const Entry& Front(int e) const { return ring[e].entries[ring[e].head]; }
    const Entry& Back(int e) const { return ring[e].entries[(ring[e].head + ring[e].count - 1) % ringSize]; }
    const uint8_t* Packet(int slot) const { return pool + static_cast<size_t>(slot) * kPacketBytes; }
    void PopFront(int e);
    void PopBack(int e);

    static constexpr size_t kPacketBytes = 32768;

    const int carried;   // packets one endpoint may carry
    const int ringSize;  // carried + what one transfer pair brings
    uint8_t* pool = nullptr;
    int* freeSlots = nullptr;
    int freeCount = 0;
    Ring ring[2];
    Counter counter[2];
    bool fullRate = true;
    int64_t in[2][8] = {};   // the numbers of the pair in hand
    uint8_t* stage[2] = {};  // the pair being made, one endpoint buffer each
    int64_t stageNumbers[16] = {};
    int staged = 0;  // packets in each stage buffer
    uint64_t dropped = 0;
};
