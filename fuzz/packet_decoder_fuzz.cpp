// Fuzz target: the packet decoder (Device::StoreData with its header, trailer and trigger
// parsing) fed arbitrary transfer pairs: any header, trailer, trigger counter and position,
// sequence number, overflow counter and packed samples, complete or lost, in every mode that
// reads them. Input layout: fuzz_input.h.
//
// Besides the sanitizers' findings, what the decoder hands an engine must be usable as it
// stands: at most 17 trigger marks, every listed mark inside the pair, and a first-trigger
// result that is -1, a position in the pair, or (carried) minus a position beyond it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "test_device.h"
#include "tq_api.h"

namespace {

using namespace fuzzin;

static_assert(kPacketSize == PACKET_SIZE && kHeaderBytes == PACKET_HEADER_SIZE &&
                  kTrailerOffset == PACKET_TRAILER_OFFSET && kPacketsPerPair == PACKETS_PER_PAIR &&
                  kGroupsPerPacket * 8 == PACKET_SAMPLES,
              "the input layout follows the packet format");

[[noreturn]] void fail(const char* what, int value) {
    std::fprintf(stderr, "packet decoder: %s (%d)\n", what, value);
    std::abort();
}

class FuzzDevice : public TestDevice {
  public:
    FuzzDevice() : TestDevice(nullptr) {
        blockHook = [this](int, int triggerResult, int packetsPerStep, int position) {
            return Check(triggerResult, packetsPerStep, position);
        };
    }

  private:
    // What the decoder hands the engine, checked where the engine would take it.
    int Check(int triggerResult, int packetsPerStep, int position) const;
};

int FuzzDevice::Check(int triggerResult, int packetsPerStep, int position) const {
    if (triggerCount < 0 || triggerCount > 17) fail("trigger count out of range", triggerCount);
    for (int i = 0; i < triggerCount; ++i)
        if (triggers[i] < 0 || triggers[i] >= PAIR_SAMPLES) fail("listed mark outside the pair", triggers[i]);
    if (triggerResult != -1 && !(triggerResult >= 0 && triggerResult < PAIR_SAMPLES) &&
        !(triggerResult <= -PAIR_SAMPLES))
        fail("first-trigger result neither a mark, a carried mark nor none", triggerResult);
    return packetsPerStep > 0 ? (position + PACKETS_PER_PAIR) % packetsPerStep : 0;
}

// The two endpoint buffers, 64-byte aligned as the transport's are.
struct Pair {
    alignas(64) uint8_t a[TRANSFER_SIZE];
    alignas(64) uint8_t b[TRANSFER_SIZE];
    uint8_t group[PACKETS_PER_PAIR][kGroupBytes];  // what each packet's groups hold now

    uint8_t* Packet(size_t t) { return (t % 2 ? b : a) + (t / 2) * PACKET_SIZE; }

    // Lays one pair of the input into the buffers.
    void Load(const uint8_t* in) {
        for (size_t t = 0; t < PACKETS_PER_PAIR; ++t, in += kPacketBytes) {
            uint8_t* p = Packet(t);
            std::memcpy(p, in, kHeaderBytes);
            std::memcpy(p + kTrailerOffset, in + kHeaderBytes, kTrailerBytes);
            const uint8_t* g = in + kHeaderBytes + kTrailerBytes;
            if (std::memcmp(group[t], g, kGroupBytes) != 0) {
                std::memcpy(group[t], g, kGroupBytes);
                // The group, then doubling copies of what is filled so far.
                uint8_t* samples = p + kHeaderBytes;
                const size_t total = kGroupsPerPacket * kGroupBytes;
                std::memcpy(samples, g, kGroupBytes);
                for (size_t done = kGroupBytes; done < total; done *= 2)
                    std::memcpy(samples + done, samples, done < total - done ? done : total - done);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDevice* dev = new FuzzDevice;
    static Pair* pair = [] {
        Pair* p = new Pair;
        std::memset(p, 0, sizeof *p);
        return p;
    }();
    if (size < kConfigBytes) return 0;

    const int modes[kDecoderModes] = {TQ_MODE_SWEEP, TQ_MODE_ZERO_SPAN, TQ_MODE_TIME_GATE, TQ_MODE_RAW_STREAM,
                                      TQ_MODE_IDLE};
    const int mode = modes[data[0] % kDecoderModes];
    dev->Abort();
    dev->InitDevice();
    dev->portConfig = (data[1] & 1) ? TQ_PORT_EXT_TRIGGER : 0;
    dev->settings->triggerType = (data[1] & 2) ? TQ_TRIGGER_EXTERNAL : TQ_TRIGGER_NONE;
    dev->planPosts = false;
    if (mode != TQ_MODE_IDLE && dev->Initiate(dev->settings, static_cast<unsigned>(mode), 0) != 0) return 0;
    // The calibration's trigger delay: a blend of plausible delays (70-120 samples) or 0.
    dev->triggerOffset = data[2] % 121;
    const int ppf = data[3];

    int position = 0;
    uint8_t buf[kPairBytes];
    for (size_t at = kConfigBytes, n = 0; at < size && n < kMaxPairs; at += kPairBytes, ++n) {
        const size_t len = size - at < kPairBytes ? size - at : kPairBytes;
        std::memset(buf, 0, sizeof buf);
        std::memcpy(buf, data + at, len);
        pair->Load(buf + 1);
        position = dev->StoreData(reinterpret_cast<short*>(pair->a), reinterpret_cast<short*>(pair->b), ppf, position,
                                  (buf[0] & 1) != 0);
    }
    return 0;
}
