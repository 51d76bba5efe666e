// Raw-stream engines: the analyser's own samples rather than spectra. RawDataEngine hands out the
// 80 MS/s real IF stream as floats (20 MHz wide), RawSeven turns it into 10 MS/s complex baseband
// around the requested centre (7 MHz wide). Each block comes with the external-trigger marks that
// fall in it.
//
// Both keep a ring of blocks and never hold the transport back. A caller that lags by a whole ring
// gets the oldest block still intact next, never one that is being rewritten, and nothing is lost
// silently: every fetch says whether its block follows a gap in the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "dsp_kit/dsp_kit.h"
#include "engine_common.h"
#include "tq_api.h"
#include "tq_lib.h"

class RawEngine {
public:
    static constexpr int kBlockFloats = 299008;  // floats every fetch writes
    static constexpr int kTriggerInts = 17;      // ints of the caller's trigger list

    // control: the device's fetch control (cancel request, pairs with data and without); null for
    // an engine driven directly.
    explicit RawEngine(const tq::FetchControl* fetchControl) : control(fetchControl) {}
    virtual ~RawEngine() {}

    // Transport thread. One decoded transfer pair (299,008 samples), the decoder's 17 trigger
    // positions (ended by the first entry of 0 or less) and the pair's time words.
    // outOfSequence: the pair's packets skipped a sequence number; overflow: the analyser's
    // overflow counter changed with this pair. Never blocks; returns 1.
    virtual int Store(const short* samples, const int* triggers, unsigned int seconds, unsigned int nanoseconds,
                      bool outOfSequence = false, bool overflow = false) = 0;
    // Transport thread. A pair that never arrived (timed out or failed): a hole in the stream
    // before the next stored pair. Its zero-filled samples are not data and are not stored.
    virtual void Lost() = 0;

    // Caller's thread. Waits for the next block and writes its 299,008 floats and, when
    // `triggers` is not null, kTriggerInts trigger positions (ended by a 0 unless all are used).
    // Returns TQ_WARN_ADC_OVERFLOW (block written) for a block whose pairs carried a change of
    // the analyser's overflow counter, before anything else; else 0 for a block that continues
    // the previous one without a gap; TQ_ERR_DEVICE_NOT_STREAMING (block written) when it follows pairs that never arrived, or
    // (nothing written) when no data came for the silence limit; TQ_ERR_PACKET_FRAMING (block
    // written) when blocks were skipped because the caller fell a whole ring behind, pairs were
    // dropped because the caller held their slot, or its packets were out of sequence;
    // TQ_ERR_DEVICE_NOT_CONFIGURED (nothing written) once the engine is stopped.
    virtual int Get(float* out, int* triggers) = 0;
    // Time words of the block the last Get returned (0 and 0 before the first).
    virtual void GetLastTime(unsigned int* seconds, unsigned int* nanoseconds) = 0;
    // Width of the stream in MHz: 20 or 7.
    virtual int Bandwidth() const = 0;
    // Pairs this engine left out of the blocks it handed on (dropped while their slot was busy, or
    // skipped by a caller a ring behind), since construction: the host did not keep up.
    uint64_t Dropped() const { return dropped.load(std::memory_order_relaxed); }
    // Makes a waiting Get return and every later one fail; the destructor calls it and then waits
    // until no Get is inside the engine any more.
    virtual void Stop() = 0;

protected:
    // What a stored block carries besides its samples.
    enum : uint8_t { kLostBefore = 1, kDroppedBefore = 2, kOutOfSequence = 4, kOverflow = 8 };
    // Status of a block from its flags and whether the caller skipped blocks to reach it.
    static int BlockStatus(uint8_t flags, bool skipped);
    // The flags a caller who skips blocks from..to-1 must still hear: the analyser's warning and a
    // transfer that never arrived, given by the last block (+1) that carried each.
    static uint8_t CarriedOver(uint64_t from, uint64_t to, uint64_t lastOverflow, uint64_t lastLost);

    // A Get's stay in the engine, under the engine's lock `lk`: counted in `getters` so that the
    // destructor waits for it to leave; leaving wakes the destructor under the lock.
    class GetScope {
    public:
        GetScope(std::unique_lock<std::mutex>& lock, std::condition_variable& event, int& count)
            : lk(lock), cv(event), getters(count) {
            ++getters;
        }
        ~GetScope() {
            if (!lk.owns_lock()) lk.lock();
            --getters;
            cv.notify_all();
            lk.unlock();
        }
        GetScope(const GetScope&) = delete;
        GetScope& operator=(const GetScope&) = delete;

    private:
        std::unique_lock<std::mutex>& lk;
        std::condition_variable& cv;
        int& getters;
    };

    // A Get's wait for its block (lk held, released while it waits), the bounded wait every
    // fetch shares: 0 once ready(); TQ_ERR_DEVICE_NOT_CONFIGURED once `stopped` or when a tqAbort
    // from another thread cancels it; TQ_ERR_DEVICE_NOT_STREAMING once the analyser is silent.
    // A stream never has all it needs: behind a device only pairs that brought data show the
    // analyser alive; an engine driven directly counts its own work too (`processed`, `busy`).
    template <class Ready>
    int WaitBlock(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const bool& stopped, Ready ready,
                  const std::atomic<uint64_t>* processed = nullptr, const std::atomic<int>* busy = nullptr) {
        auto take = [&](int ms) {
            return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopped || ready(); });
        };
        const tq::engine::Activity activity{tq::engine::arrivals_of(control, pairsIn), tq::engine::losses_of(control),
                                            control ? &pairsIn : nullptr, control ? UINT64_MAX : 0, processed, busy};
        const int r = tq::engine::wait_for(take, control, activity);
        if (stopped) return TQ_ERR_DEVICE_NOT_CONFIGURED;
        return r;
    }

    const tq::FetchControl* const control;
    // Pairs with data handed to Store.
    std::atomic<uint64_t> pairsIn{0};
    std::atomic<uint64_t> dropped{0};
};

// 80 MS/s real samples, one transfer pair per fetch (3.7376 ms), scaled by 2^-15.
class RawDataEngine : public RawEngine {
public:
    // About 150 ms of stream: more than the 32 transfer pairs the transport keeps in flight, which
    // a transport held up by a busy host hands on at once when it runs again.
    static constexpr int kSlots = 40;

    explicit RawDataEngine(const tq::FetchControl* control = nullptr);  // throws std::bad_alloc
    ~RawDataEngine() override;
    RawDataEngine(const RawDataEngine&) = delete;
    RawDataEngine& operator=(const RawDataEngine&) = delete;

    int Store(const short* samples, const int* triggers, unsigned int seconds, unsigned int nanoseconds,
              bool outOfSequence = false, bool overflow = false) override;
    void Lost() override;
    int Get(float* out, int* triggers) override;
    void GetLastTime(unsigned int* seconds, unsigned int* nanoseconds) override;
    int Bandwidth() const override { return 20; }
    void Stop() override;

private:
    tq::engine::StreamBuffer<float> ring;  // kSlots blocks
    int triggerLists[kSlots][kTriggerInts] = {};
    unsigned int timeWords[kSlots][2] = {};
    uint8_t slotFlags[kSlots] = {};

    // All hand-over state under mtx; samples are converted and copied outside it.
    // Pair n lives in slot n % kSlots.
    std::mutex mtx;
    std::condition_variable cv;
    uint64_t stored = 0;       // pairs completely stored
    uint64_t next = 0;         // pair the next Get returns
    bool writing = false;      // Store is converting pair `stored`
    bool reading = false;      // Get is copying pair `readingPair`
    uint64_t readingPair = 0;
    uint8_t pendingFlags = 0;  // carried to the next stored pair
    uint64_t lastOverflow = 0;  // 1 + the newest pair stored with the analyser's warning; 0: none
    uint64_t lastLost = 0;      // 1 + the newest pair stored after a transfer that never arrived
    bool stopped = false;
    int getters = 0;  // Gets inside the engine
    unsigned int lastTime[2] = {0, 0};
};

// 10 MS/s complex baseband, 7 MHz wide, four transfer pairs per fetch (149,504 I/Q pairs,
// 14.9504 ms). The stream is mixed with an oscillator at 20 MHz plus the offset of the requested
// centre from the tuned LO (rounded to 1 kHz), low-passed and decimated by 8 in two branches
// (cosine and sine), one worker thread each.
class RawSeven : public RawEngine {
public:
    // Forty pairs: more than the 32 the transport keeps in flight (see RawDataEngine::kSlots), so
    // that their burst after a hold-up finds room while the workers finish the slot in hand.
    static constexpr int kSlots = 10;
    static constexpr int kPairsPerSlot = 4;
    static constexpr int kPairSamples = 299008;
    static constexpr int kSlotInput = kPairsPerSlot * kPairSamples;  // 1,196,032 at 80 MS/s
    static constexpr int kSlotOutput = kSlotInput / 8;               // 149,504 at 10 MS/s
    static constexpr int kTriggerRow = kPairsPerSlot * 17;           // marks a slot can hold
    static constexpr int kLoPeriod = 80000;                          // 1 ms: whole cycles at 1 kHz steps
    // The filters' delay in input samples, added to a mark before it is turned into an output
    // index, so the index points at the output sample where the marked edge shows.
    static constexpr int kMarkDelay = 267;

    // One branch of the chain: mixing with an oscillator table, the 4 MHz IIR low-pass keeping
    // every 4th output (phase 3) and the 3.5 MHz FIR low-pass keeping every 2nd output (phase 1).
    // Only the kept outputs are computed; state and oscillator phase carry from call to call.
    class Branch {
    public:
        // table: kLoPeriod oscillator values (not copied); taps as designed by the engine.
        Branch(const float* table, const double* iirTaps, const double* firTaps);
        // n input samples, a multiple of 8: writes n / 8 outputs.
        void Run(const float* in, size_t n, float* out);

        static constexpr int kIirOrder = 5;
        static constexpr int kFirTaps = 128;

    private:
        static constexpr size_t kChunk = 16384;
        const float* table;
        size_t tablePos = 0;
        tq::dsp::IirDecimator iir;
        tq::dsp::FirDecimator fir;
        tq::dsp::Buffer<float> mixed;  // kChunk
        tq::dsp::Buffer<float> mid;    // kChunk / 4 + 1 at 20 MS/s
    };

    // The filter designs (Chebyshev type I order 5, 0.2 dB, 0.05 of 80 MS/s; 128-tap Blackman
    // windowed sinc, 0.175 of 20 MS/s, unit DC gain).
    static void DesignFilters(double* iirTaps /* 12 */, double* firTaps /* 128 */);
    // The oscillator table for an offset: cos or sin of 2 pi f i, f = 0.25 + round(offset / 1 kHz)
    // kHz / 80 MHz.
    static void BuildTable(double offsetHz, bool sine, float* table);

    // centreHz is not used; offsetHz is the offset of the requested centre from the tuned LO;
    // control as for RawEngine. Throws std::bad_alloc or std::system_error.
    RawSeven(float centreHz, float offsetHz, const tq::FetchControl* control = nullptr);
    ~RawSeven() override;
    RawSeven(const RawSeven&) = delete;
    RawSeven& operator=(const RawSeven&) = delete;

    int Store(const short* samples, const int* triggers, unsigned int seconds, unsigned int nanoseconds,
              bool outOfSequence = false, bool overflow = false) override;
    void Lost() override;
    int Get(float* out, int* triggers) override;
    void GetLastTime(unsigned int* seconds, unsigned int* nanoseconds) override;
    int Bandwidth() const override { return 7; }
    void Stop() override;

    // The digital oscillator's frequency in Hz (20 MHz plus the rounded offset).
    double MixerFrequency() const { return mixerHz; }
    // Input slots stored and not yet finished by both workers (for benchmarks).
    int Backlog();

private:
    void ProcessThread(int branch);

    struct SlotMeta {
        int triggers[kTriggerRow];
        int triggerCount;
        unsigned int timeWords[2];
        uint8_t flags;
    };

    double mixerHz = 20e6;
    tq::engine::StreamBuffer<float> inputRing;  // kSlots x kSlotInput
    tq::engine::StreamBuffer<float> out[2];     // per branch (0 cosine, 1 sine): kSlots x kSlotOutput
    tq::dsp::Buffer<float> tables[2];  // cosine, sine
    double iirTaps[2 * Branch::kIirOrder + 2] = {};
    double firTaps[Branch::kFirTaps] = {};
    std::unique_ptr<Branch> chains[2];  // each used only by its worker

    // Transport thread only: the slot being filled.
    int transfersInSlot = 0;
    SlotMeta filling = {};

    // Hand-over, all under mtx. Slot number n lives at ring index n % kSlots; `filled` slots are
    // complete, worker b has finished `done[b]` of them, Get returns slot `next` next.
    std::mutex mtx;
    std::condition_variable cv;
    uint64_t filled = 0;
    uint64_t done[2] = {0, 0};
    uint64_t next = 0;
    bool reading = false;
    uint64_t readingSlot = 0;
    uint8_t pendingFlags = 0;
    uint64_t lastOverflow = 0;  // 1 + the newest slot published with the analyser's warning; 0: none
    uint64_t lastLost = 0;      // 1 + the newest slot published after a transfer that never arrived
    bool stopped = false;
    int getters = 0;
    std::atomic<uint64_t> slotsDone{0};  // both branches together, for the wait of a Get
    std::atomic<int> branchesBusy{0};
    SlotMeta inMeta[kSlots] = {};   // with the input slot, written when it completes
    SlotMeta outMeta[kSlots] = {};  // with the output slot, once both branches finished it
    unsigned int lastTime[2] = {0, 0};

    std::thread workers[2];
};
