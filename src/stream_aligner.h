// Pairing of the two data endpoints' packets in a stream. The analyser sends a_k on one endpoint
// and b_k on the other, numbered one after the other; each endpoint has a FIFO of its own, so a
// host that falls behind can lose a different number of packets on each. From then on the k-th
// packet of one endpoint's transfer no longer belongs with the k-th of the other's, and handing
// the transfers on as pairs would mis-pair every block that follows. The aligner pairs packets by
// their sequence numbers instead: a packet whose partner never came is dropped, the other
// endpoint's surplus is carried into the next transfer, and whole pairs of 2 x 8 packets in step
// are handed on. While the endpoints stay in step (the normal case) a transfer pair is handed on
// as it is, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>

class StreamAligner {
  public:
    // Allocates (and touches) all of its storage: nothing is allocated while a stream runs.
    StreamAligner();
    ~StreamAligner();
    StreamAligner(const StreamAligner&) = delete;
    StreamAligner& operator=(const StreamAligner&) = delete;

    // Forgets whatever is carried: a new stream, or a hole (a pair that never arrived).
    void Reset();

    // Takes one complete transfer pair (8 packets from each endpoint, 32 KiB each) and calls
    // `emit(a, b)` for every pair of endpoint buffers that is now whole and in step: none, one or
    // more times. The buffers handed to `emit` are valid until it returns.
    template <class Emit>
    void Take(uint8_t* a, uint8_t* b, Emit&& emit) {
        if (Empty() && InStep(a, b)) {
            emit(a, b);
            return;
        }
        Queue(a, b);
        while (Match()) {
            emit(stage[0], stage[1]);
            staged = 0;
        }
    }

    // Packets dropped because their partner on the other endpoint never came, since construction.
    uint64_t Dropped() const { return dropped; }

    // Packets one endpoint's queue holds at most (the new transfer's eight and those carried):
    // a larger difference between the endpoints' losses is resolved by dropping the oldest.
    static constexpr int kQueuePackets = 24;

  private:
    struct Ring {
        uint8_t* slots = nullptr;  // kQueuePackets packets
        int head = 0;
        int count = 0;
    };

    bool Empty() const { return ring[0].count == 0 && ring[1].count == 0 && staged == 0; }
    static bool InStep(const uint8_t* a, const uint8_t* b);
    void Queue(const uint8_t* a, const uint8_t* b);
    // Pairs queued packets into the stage; true when the stage holds a whole pair.
    bool Match();
    const uint8_t* Front(int e) const;
    void Pop(int e);

    Ring ring[2];
    uint8_t* stage[2] = {};  // the pair being made, one endpoint buffer each
    int staged = 0;          // packets in each stage buffer
    uint64_t dropped = 0;
};
