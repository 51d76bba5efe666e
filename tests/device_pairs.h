// Builds transfer pairs byte by byte, as the analyser sends them, for the decoder tests and the
// decode benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "device.h"

class PairBuilder {
  public:
    PairBuilder() : a(TRANSFER_SIZE + 64), b(TRANSFER_SIZE + 64) {}

    // Packet (half 0 = endpoint 0x81, 1 = 0x82, k = 0..7) in time order t = 2k + half.
    uint8_t* Packet(int t) { return Buf(t % 2) + static_cast<size_t>(t / 2) * PACKET_SIZE; }
    PacketTrailer* Trailer(int t) {
        return reinterpret_cast<PacketTrailer*>(Packet(t) + PACKET_TRAILER_OFFSET);
    }
    PacketHeader* Header(int t) { return reinterpret_cast<PacketHeader*>(Packet(t)); }
    short* A() { return reinterpret_cast<short*>(Buf(0)); }
    short* B() { return reinterpret_cast<short*>(Buf(1)); }

    // Starts the next pair of a stream: consecutive sequence numbers, the running trigger counter
    // carried into every packet, no marks, both headers carrying `selector`/`value`.
    void Next(int selector = 5, int value = 0) {
        for (int t = 0; t < PACKETS_PER_PAIR; ++t) {
            PacketTrailer* tr = Trailer(t);
            tr->sequence = static_cast<uint16_t>(sequence++);
            tr->overflowCount = overflow;
            tr->fpgaId = fpga;
            tr->triggerCount = counter;
            tr->triggerPosition = 0;
        }
        SetHeaders(selector, value);
    }

    void SetHeaders(int selector, int value) {
        for (int half = 0; half < 2; ++half) {
            Header(half)->diagSelector = static_cast<uint16_t>(selector);
            Header(half)->diagValue = static_cast<uint16_t>(value);
        }
    }

    // An external-trigger mark in packet t at `position`: the counter moves from t on.
    void Mark(int t, int position) {
        ++counter;
        for (int u = t; u < PACKETS_PER_PAIR; ++u) Trailer(u)->triggerCount = counter;
        Trailer(t)->triggerPosition = static_cast<uint16_t>(position);
    }

    // Fills packet t's sample area with sample(i) (left-justified 14-bit values) in the packed form.
    template <class F>
    void Fill(int t, F sample) {
        uint16_t* w = reinterpret_cast<uint16_t*>(Packet(t) + PACKET_HEADER_SIZE);
        for (int g = 0; g < PACKET_SAMPLES / 8; ++g) {
            int16_t s[8];
            for (int i = 0; i < 8; ++i) s[i] = static_cast<int16_t>(sample(g * 8 + i) & ~3);
            const uint16_t s0 = static_cast<uint16_t>(s[0]);
            for (int i = 0; i < 7; ++i)
                w[7 * g + i] = static_cast<uint16_t>((static_cast<uint16_t>(s[i + 1]) & 0xFFFC) |
                                                     ((s0 >> (14 - 2 * i)) & 3));
        }
    }

    int sequence = 0;
    uint16_t overflow = 0;
    uint32_t fpga = 0xC0FFEE;
    uint16_t counter = 0;

  private:
    uint8_t* Buf(int half) {
        std::vector<uint8_t>& v = half ? b : a;
        uintptr_t p = reinterpret_cast<uintptr_t>(v.data());
        return reinterpret_cast<uint8_t*>((p + 63) & ~uintptr_t{63});
    }
    std::vector<uint8_t> a, b;
};
