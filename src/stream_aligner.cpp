#include "stream_aligner.h"

#include <cstring>

#include "tq_lib.h"
#include "wire.h"

namespace {

uint16_t sequence_of(const uint8_t* packet) { return packet_trailer(packet, 0)->sequence; }

// How far b's number lies past the one that pairs with a (a's + 1), modulo 2^16: positive when
// a's partner was lost (b is newer), negative when b's partner was lost.
int offset_of(const uint8_t* a, const uint8_t* b) {
    return static_cast<int16_t>(static_cast<uint16_t>(sequence_of(b) - sequence_of(a) - 1));
}

}  // namespace

StreamAligner::StreamAligner() {
    for (int e = 0; e < 2; ++e) {
        ring[e].slots = static_cast<uint8_t*>(tq::alloc_buffer(static_cast<size_t>(kQueuePackets) * PACKET_SIZE));
        stage[e] = static_cast<uint8_t*>(tq::alloc_buffer(TRANSFER_SIZE));
        std::memset(ring[e].slots, 0, static_cast<size_t>(kQueuePackets) * PACKET_SIZE);
        std::memset(stage[e], 0, TRANSFER_SIZE);
    }
}

StreamAligner::~StreamAligner() {
    for (int e = 0; e < 2; ++e) {
        tq::free_buffer(ring[e].slots);
        tq::free_buffer(stage[e]);
    }
}

void StreamAligner::Reset() {
    for (Ring& r : ring) r.head = r.count = 0;
    staged = 0;
}

bool StreamAligner::InStep(const uint8_t* a, const uint8_t* b) {
    for (int k = 0; k < PACKETS_PER_BUFFER; ++k)
        if (offset_of(a + static_cast<size_t>(k) * PACKET_SIZE, b + static_cast<size_t>(k) * PACKET_SIZE) != 0)
            return false;
    return true;
}

const uint8_t* StreamAligner::Front(int e) const {
    return ring[e].slots + static_cast<size_t>(ring[e].head) * PACKET_SIZE;
}

void StreamAligner::Pop(int e) {
    ring[e].head = (ring[e].head + 1) % kQueuePackets;
    --ring[e].count;
}

void StreamAligner::Queue(const uint8_t* a, const uint8_t* b) {
    const uint8_t* in[2] = {a, b};
    for (int e = 0; e < 2; ++e) {
        Ring& r = ring[e];
        for (int k = 0; k < PACKETS_PER_BUFFER; ++k) {
            if (r.count == kQueuePackets) {
                // The endpoints' losses differ by more than the queue holds: the oldest packet's
                // partner is further off than anything worth waiting for.
                Pop(e);
                ++dropped;
            }
            const int slot = (r.head + r.count) % kQueuePackets;
            std::memcpy(r.slots + static_cast<size_t>(slot) * PACKET_SIZE, in[e] + static_cast<size_t>(k) * PACKET_SIZE,
                        PACKET_SIZE);
            ++r.count;
        }
    }
}

bool StreamAligner::Match() {
    while (ring[0].count > 0 && ring[1].count > 0) {
        const int d = offset_of(Front(0), Front(1));
        if (d > 0) {  // a's partner was lost
            Pop(0);
            ++dropped;
        } else if (d < 0) {  // b's partner was lost
            Pop(1);
            ++dropped;
        } else {
            for (int e = 0; e < 2; ++e) {
                std::memcpy(stage[e] + static_cast<size_t>(staged) * PACKET_SIZE, Front(e), PACKET_SIZE);
                Pop(e);
            }
            if (++staged == PACKETS_PER_BUFFER) return true;
        }
    }
    return false;
}
