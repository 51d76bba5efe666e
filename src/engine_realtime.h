// Real-time engine: turns the continuous 80 MS/s stream into gap-free spectrum traces. Every
// sample lies in overlapping frames of N samples, N/4 apart; two FFT workers compute the frames
// in groups, an accumulator folds them into min/max (or average) traces of framesPerTrace
// frames, and the caller's fetch takes the traces in order.
//
// Nothing is lost silently: a pair the transport never received, a pair the engine had to drop
// because its workers fell a whole ring behind, or a pair whose packets were out of sequence
// marks the traces built across it, and the fetch of such a trace reports a failing status.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "engine_common.h"

class Settings;
struct SweepInfo;

class RealTimeEngine {
public:
    // The sample ring: 576 packets (36 transfer pairs, 135 ms) and a guard that mirrors its first
    // 4 packets, so every frame reads N contiguous samples, also across the ring's end. It holds
    // the 32 pairs the transport keeps in flight and the few the workers may still have to read: a
    // transport held up that long by a busy host loses nothing at the USB side and then hands on
    // all that queued up at once, which a ring of 16 pairs overran (the workers kept up, the burst
    // did not fit). A multiple of 64 packets, so that every group size divides it.
    static constexpr int kRingSize = 576 * 18688;  // 10,764,288
    static constexpr int kGuardSize = 4 * 18688;   // 74,752
    static constexpr int kPairSamples = 16 * 18688;

    // Copies what it needs from both records. framesPerTrace: frames folded into one trace.
    // control: the device's fetch control (cancel request, pairs with data); null for an engine
    // driven directly. Throws std::bad_alloc / std::system_error when memory or threads are missing.
    RealTimeEngine(const Settings* settings, const SweepInfo* info, int framesPerTrace,
                   const tq::FetchControl* control = nullptr);
    ~RealTimeEngine();
    RealTimeEngine(const RealTimeEngine&) = delete;
    RealTimeEngine& operator=(const RealTimeEngine&) = delete;

    // Transport thread. One decoded transfer pair of 299,008 samples. outOfSequence: its packets
    // did not follow each other (the stream has a hole inside it); overflow: the analyser's
    // overflow counter changed with it. Never blocks.
    void Store(const int16_t* samples, bool outOfSequence = false, bool overflow = false);
    // Transport thread. A pair that never arrived: the stream has a hole before the next one.
    void Lost();

    // Caller's thread. Waits for the next trace (the engines' one bounded wait, tq::engine::wait_for:
    // a cancel from tqAbort, or an analyser that fell silent or is gone, ends it) and writes
    // min(arraySize, traceLength)
    // points, centred in the frame's N/4 bins, with the corrections (the plan's N/4 values)
    // added in log scale or multiplied in linear scale. After a pause longer than the trace
    // ring, the oldest trace still intact comes next; traces always come in order.
    // Returns TQ_WARN_ADC_OVERFLOW (traces written) for a trace made of a pair that carried a
    // change of the analyser's overflow counter, before anything else; else 0; TQ_ERR_BUFFER_TOO_SMALL for arraySize <= 0 (nothing consumed);
    // TQ_ERR_DEVICE_NOT_STREAMING when the data stopped, or (traces written) when the trace spans
    // a pair that never arrived; TQ_ERR_PACKET_FRAMING (traces written) when it spans pairs the
    // engine dropped or out-of-sequence packets; TQ_ERR_DEVICE_NOT_CONFIGURED once stopped or
    // cancelled.
    int Get(int arraySize, double* minTrace, double* maxTrace, const std::vector<double>& corrections);

    // Makes a waiting Get return and every later one fail; the threads stop. The destructor
    // calls it.
    void Stop();

    // Geometry and counters, for tests and benchmarks.
    int FftSize() const { return fftSize; }
    int FramesPerTrace() const { return framesPerTrace; }
    int FramesPerGroup() const { return framesPerGroup; }
    int GroupSlots() const { return groupSlots; }
    int TraceSlots() const { return traceSlots; }
    // Pairs dropped because the workers were a whole ring behind (and until they caught up).
    uint64_t DroppedPairs() const { return droppedPairs.load(std::memory_order_relaxed); }
    // Traces made and overwritten before any Get took them (the caller fell a whole trace ring
    // behind): the only traces that go missing between two fetches without a failing status.
    uint64_t TracesNotFetched() const { return tracesNotFetched.load(std::memory_order_relaxed); }
    // Samples stored and not yet claimed by a worker.
    int64_t Backlog() const;
    // Traces published so far.
    int64_t TracesPublished() const;
    // Every frame the samples stored so far allow has been folded into a trace (or the trace being
    // built). Meaningful while nothing is being stored.
    bool Drained() const;

private:
    void FFTThread(int worker);
    void AccumulateThread();
    // Sleeps 1 ms; false once the engine stops.
    bool Nap() const;

    // The engine's arrays: faulted in when the engine is built, given back to the system when it
    // goes (tq::engine::make_stream_buffer).
    using Array = tq::engine::StreamBuffer<float>;
    static Array MakeArray(size_t n) { return tq::engine::make_stream_buffer<float>(n); }

    // Flags of a stored pair (one entry per pair, in a small ring indexed by pair number).
    enum : uint8_t { kLostBefore = 1, kDroppedBefore = 2, kOutOfSequence = 4, kOverflow = 8 };
    static constexpr int kPairFlagSlots = 128;  // far more pairs than the ring can hold

    const tq::FetchControl* control;

    // From the plan.
    int fftSize;
    int binsPerFrame;  // N/4: bins kept per frame, and the hop between frames
    int framesPerTrace;
    int traceLength;
    int detector;
    bool logScale;
    int firstBin;  // N/8 + the IF offset in bins

    int framesPerGroup = 1;
    int binsPerGroup = 0;  // hop samples one claim advances, floats of one group slot
    int groupSpan = 0;     // samples one group reads
    int groupSlots = 0;
    int traceSlots = 0;

    Array ring;    // kRingSize + kGuardSize samples
    Array window;  // Nuttall, mean 1, times 1/N (the FFT runs unscaled)
    Array groups;  // groupSlots * binsPerGroup power values
    Array maxTraces, minTraces;  // traceSlots * binsPerFrame each
    Array scratchMin, scratchMax;  // Get's conversion buffers
    tq::dsp::RealFft<float> fft;
    struct Worker {
        Array frame;
        Array spectrum;
    };
    Worker work[2];

    // Sample hand-over. Positions count samples the engine stored since it started (64-bit:
    // they never wrap); ring position = position % kRingSize.
    std::atomic<int64_t> written{0};    // Store only
    std::atomic<int64_t> claimPos{0};   // next group start; workers, under claimMutex
    std::atomic<int64_t> inFlight[2];   // start of the group a worker reads, INT64_MAX when none
    uint8_t pairFlags[kPairFlagSlots] = {};
    bool holePending = false;  // transport thread: the next stored pair follows a hole
    bool dropping = false;     // transport thread: dropping pairs until the workers catch up
    static constexpr int64_t kResumeBacklog = 4LL * kPairSamples;
    uint8_t holeKind = 0;
    std::mutex claimMutex;
    std::atomic<int64_t> nextGroup{0};  // changed under claimMutex

    // Group hand-over: a worker fills the slot of group g once the accumulator has consumed
    // group g - groupSlots, then publishes g; the accumulator takes groups in order.
    std::vector<std::atomic<int64_t>> groupDone;
    std::vector<uint8_t> groupFlags;
    std::atomic<int64_t> groupsConsumed{0};

    // Trace hand-over, all under traceMutex: slotSeq[s] is the trace number slot s holds, -1
    // while it is being built; published counts finished traces.
    mutable std::mutex traceMutex;
    std::condition_variable traceCv;
    std::vector<int64_t> slotSeq;
    std::vector<uint8_t> slotFlags;
    int64_t published = 0;
    int64_t nextTrace = 0;  // caller's thread

    // Progress, for the bounded wait of Get.
    std::atomic<uint64_t> pairsStored{0};
    std::atomic<uint64_t> groupsFolded{0};  // accumulator
    std::atomic<int> busyWorkers{0};        // workers computing a group
    std::atomic<uint64_t> droppedPairs{0};
    std::atomic<uint64_t> tracesNotFetched{0};

    std::atomic<bool> running{true};
    std::thread threads[3];
};
