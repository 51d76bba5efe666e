// Raw-sweep engine: the unpacked, uncorrected int16 samples of every transfer pair of a raw sweep,
// copied into the caller's buffer in arrival order (pair after pair, packets a0, b0, ... a7, b7).
// A single sweep fills the buffer armed by its fetch; the loop copies the endless stream into the
// caller's circular buffer and reports the write position and the number of completed passes.
// No thread of its own: every copy happens in Store, on the transport thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tq {
struct FetchControl;
}

class RawSweepEngine {
public:
    static constexpr int kPairSamples = 299008;

    // packetCount: packets per step x steps (a multiple of 16); loop: serves the looping mode;
    // control: the device's fetch control (cancel request, pairs with data and without, loss
    // limit); null for an engine driven directly.
    RawSweepEngine(int packetCount, bool loop, const tq::FetchControl* control = nullptr);
    ~RawSweepEngine();
    RawSweepEngine(const RawSweepEngine&) = delete;
    RawSweepEngine& operator=(const RawSweepEngine&) = delete;

    // Transport thread. One decoded pair of 299,008 samples; outOfSequence: its packets skipped a
    // sequence number. The loop places it right after the previous pair (see StoreLoop).
    void Store(const int16_t* block, bool outOfSequence = false);
    // Transport thread, loop. One decoded pair whose eight packet pairs (a_k, b_k: 37,376 samples
    // each) lie at `slots[k]` on the loop's time line, counted in packet pairs from the loop's
    // first. Each is written at its own place in the buffer (slot x 37,376 samples, modulo its
    // length), so packets lost on the way shift nothing after them: the steps stay where a whole
    // sweep puts them, and the places of the packets that never came are written with zeros (the
    // converter's noise never gives a packet of zeros). The position then points to the last whole
    // pair's end on the time line (a multiple of 299,008: all before it is written) and the count
    // gives the passes over the buffer the time line has made.
    void StoreLoop(const int16_t* block, const uint64_t* slots);
    // Transport thread. A pair that never arrived: a single sweep fails at once (its fetch returns);
    // the loop leaves its place to the next pair's slots (StoreLoop), which say how much is missing.
    void Lost();

    // Single sweep, caller's thread. Arm makes `buffer` (transfersPerSweep x 299,008 samples) the
    // destination of the next sweep; Get waits until it is complete, then disarms. Get returns 0;
    // TQ_ERR_PACKET_FRAMING (sweep written) when packets were out of sequence;
    // TQ_ERR_DEVICE_NOT_STREAMING when a pair never arrived or the analyser fell silent;
    // TQ_ERR_DEVICE_NOT_CONFIGURED once stopped or when a tqAbort from another thread cancels the
    // wait. Once Get or Disarm has returned, the buffer is
    // never written again.
    void Arm(int16_t* buffer);
    int Get(int16_t* buffer);
    void Disarm();

    // Loop, caller's thread: hands over the circular buffer (length samples, a positive multiple of
    // 299,008) and the caller's position and pass-count variables, writes 0 to both and marks the
    // loop as started. Each is written after the pair's samples with release ordering, so a reader
    // that loads the position with acquire ordering sees complete samples before it. CancelLoop
    // undoes a start whose command could not be posted.
    void InitLoop(int16_t* buffer, int length, int* position, int* count);
    void CancelLoop();

    // Makes a waiting Get return; the destructor calls it.
    void Stop();

    std::atomic<bool> looping{false};

    int TransfersPerSweep() const { return transfersPerSweep; }

private:
    std::atomic<bool> running{true};
    const bool loop;
    const int transfersPerSweep;
    const tq::FetchControl* const control;
    // Pairs of the armed sweep filed, lost ones too, and pairs that brought data: what the wait of
    // a Get watches.
    std::atomic<uint64_t> filed{0};
    std::atomic<uint64_t> pairsIn{0};

    // Single sweep, under mtx (the copy itself runs outside it, flagged by `copying`).
    std::mutex mtx;
    std::condition_variable cv;
    int16_t* buffer = nullptr;
    int transferIndex = 0;
    bool copying = false;
    bool complete = false;
    bool failed = false;
    bool framing = false;
    int getters = 0;  // Gets inside the engine

    // Loop: set by InitLoop before its command is posted; the mailbox hand-over makes them visible
    // to the transport thread.
    int16_t* loopBuffer = nullptr;
    int loopLength = 0;
    int loopPosition = 0;
    int loopCount = 0;
    uint64_t loopNextSlot = 0;  // the packet pair the loop writes next, on its time line
    int* positionOut = nullptr;
    int* countOut = nullptr;
};
