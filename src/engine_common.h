// What every engine shares and nothing else: the fetch control the device lends it, the one bounded
// wait of every get operation and the hand-overs it waits on, aligned buffers, and the correction of
// finished traces. No engine includes another engine for these; this unit includes no engine, no
// device and no settings record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tq {

// What every blocking fetch waits with. The device owns one and lends it to each engine it builds;
// an engine's get operation waits through tq::engine::wait_for, which returns
// TQ_ERR_DEVICE_NOT_CONFIGURED as soon as `cancelled` is raised (a tqAbort from another thread)
// and TQ_ERR_DEVICE_NOT_STREAMING once the analyser has fallen silent: no pair brought data for
// the silence limit while pairs kept ending without any.
struct FetchControl {
    std::atomic<bool> cancelled{false};
    // The transport's flag for an analyser that is gone (unplugged): no pair ends after it, so a
    // wait must look at it rather than for silence. Null without a transport.
    const std::atomic<bool>* gone = nullptr;
    // Transfer pairs decoded in every mode: those that brought data, and those that ended
    // without all of it (timed out, failed, short). A pair that timed out is no sign of life;
    // a host too busy to look at its transfers sees neither kind, and is not taken for silence.
    std::atomic<uint64_t> dataPairs{0};
    std::atomic<uint64_t> lostPairs{0};
    // A get gives up as soon as lostPairs exceeds this: for an acquisition that one lost pair
    // spoils (a sweep) the device sets it to the count at the acquisition's start, so that the
    // fetch reports the loss at once instead of after the rest has arrived and been processed.
    std::atomic<uint64_t> lossLimit{UINT64_MAX};

    // Sets lossLimit for the lifetime of one acquisition.
    class LossGuard {
      public:
        explicit LossGuard(FetchControl& c) : control(c) { control.lossLimit.store(control.lostPairs.load()); }
        ~LossGuard() { control.lossLimit.store(UINT64_MAX); }
        LossGuard(const LossGuard&) = delete;
        LossGuard& operator=(const LossGuard&) = delete;

      private:
        FetchControl& control;
    };
};

// One-shot step hand-over that a waiter can bound in time. Binary like the library's event
// (a second set before the wait is absorbed), but the get side must never hang on a silent
// analyser, so it needs a deadline.
class StepEvent {
public:
    void notify();
    // Waits until set (then clears it) or until `stop` is raised. Returns false when stopped.
    bool wait(const std::atomic<bool>& stop);
    // Waits up to ms milliseconds; true when the event was taken.
    bool wait_for(int ms);
    void wake_all();
    // Clears a set that nobody took (an engine starting its ring again).
    void reset();

private:
    std::mutex mtx;
    std::condition_variable cv;
    bool flag = false;
};

namespace engine {

// The decoded data every engine is handed: packets of 18,688 samples, 16 to a transfer pair.
constexpr int kPacketSamples = 18688;
constexpr int kPairPackets = 16;
constexpr int kPairSamples = kPairPackets * kPacketSamples;  // 299,008
// A get gives up when no transfer pair has brought data for this long while pairs kept ending
// without data (the analyser fell silent): well above the gap between two pairs of any
// acquisition (a pair is 16 packets of 233.6 us, a step adds 266 us) and the transport's 250 ms
// transfer time-out, so that a silent analyser is reported within 2 s of falling silent however
// long the acquisition would have taken. Waiting on its own work, a get gives up when no worker
// has moved for as long.
constexpr int kSilenceMs = 1200;
// When no pair ends at all (a host too busy to look at its transfers, or a transport that no
// longer runs), a get waiting for data gives up after this long.
constexpr int kQuietMs = 10000;
// How often a waiting get looks at the caller's cancel request.
constexpr int kCancelPollMs = 20;

// 64-byte aligned storage, every page faulted in on the calling thread, large blocks in mappings
// of their own (tq::alloc_buffer); throws std::bad_alloc. Given back with free_aligned. Every
// buffer the transport thread writes (rings, captures, blocks) comes from here, made when the
// engine is built: a first touch on the transport thread while the analyser sends costs a page
// fault per page, and its FIFO holds 7.5 ms.
void* alloc_aligned(size_t bytes);
void free_aligned(void* p);
template <class T>
T* alloc_array(size_t n) {
    return static_cast<T*>(alloc_aligned((n == 0 ? 1 : n) * sizeof(T)));
}
struct FreeAligned {
    void operator()(void* p) const noexcept { free_aligned(p); }
};
// An owning alloc_array (contents uninitialised).
template <class T>
using StreamBuffer = std::unique_ptr<T[], FreeAligned>;
template <class T>
StreamBuffer<T> make_stream_buffer(size_t n) {
    return StreamBuffer<T>(alloc_array<T>(n));
}

// What a get waits on besides its own event: signs that the acquisition is still moving.
// While the engine has not yet filed everything the get waits for (`stored` below `needed`), the
// get waits on the analyser, and only pairs that brought data count: an engine busy with the
// zero-filled pairs of a silent analyser is no sign of life. Once all is filed it waits on its own
// work, and finished work or work in hand count. Without `stored`, all of them count.
struct Activity {
    const std::atomic<uint64_t>* arrivals;   // pairs that brought data
    const std::atomic<uint64_t>* losses;     // pairs that ended without (may be null)
    const std::atomic<uint64_t>* stored;     // units the engine has filed, lost ones too (may be null)
    uint64_t needed;                         // units filed once the awaited data is all there
    const std::atomic<uint64_t>* processed;  // work the engine finished (may be null)
    const std::atomic<int>* busy;            // non-zero while the engine computes (may be null)
};

// The arrivals a get should watch: the device's count of pairs with data when the engine has a
// fetch control, else the engine's own count of stored pairs (an engine driven directly).
const std::atomic<uint64_t>* arrivals_of(const FetchControl* control, const std::atomic<uint64_t>& own);
// The device's count of pairs that ended without data; null without a control (then no arrival for
// the silence limit is silence).
const std::atomic<uint64_t>* losses_of(const FetchControl* control);

// The one bounded wait of every engine's get operation. `take(ms)` waits up to ms milliseconds
// for the engine's data and returns true once it has it. Returns TQ_NO_ERROR then;
// TQ_ERR_DEVICE_NOT_CONFIGURED as soon as the control's cancel request is raised (a tqAbort from
// another thread: within kCancelPollMs); TQ_ERR_DEVICE_NOT_STREAMING as soon as a pair is lost
// beyond the control's loss limit, or once the analyser is gone while data is awaited, or silent
// (kSilenceMs without data while pairs end without any) or, waiting on the engine's own work,
// nothing has moved for kSilenceMs, or nothing at all has happened for kQuietMs.
int wait_for(const std::function<bool(int)>& take, const FetchControl* control, const Activity& activity);
int wait_step(StepEvent& event, const FetchControl* control, const Activity& activity);

// One result at a time handed from an engine's worker to the fetch. The worker writes the result
// with `mutex` held and calls Publish, then Notify without it; the fetch waits through wait_for
// with TryTake as its take.
class ResultHandOver {
public:
    std::mutex mutex;
    void Publish() { ++published; }
    void Notify() { ready.notify(); }
    void WakeAll() { ready.wake_all(); }
    // Waits up to ms milliseconds for a result newer than the last one taken; true with `mutex`
    // held in `lock`, false with it released.
    bool TryTake(std::unique_lock<std::mutex>& lock, int ms);
    // Forgets every result (an engine starting again; its worker is stopped).
    void Reset();

private:
    StepEvent ready;
    uint64_t published = 0;  // under mutex
    uint64_t taken = 0;      // under mutex
};

// What the engines that turn each capture of whole transfer pairs into one result on a worker
// thread share (zero span, time gate). The transport files each pair and counts it with Stored;
// the worker waits for a capture's pairs with WaitPairs and hands its result over (written with
// `mutex` held and Publish, then Notify without it); the fetch takes one result per capture with
// Take.
class CaptureHandOver : private ResultHandOver {
public:
    // `control`: the device's fetch control (cancel request, pairs with data); may be null for an
    // engine driven directly.
    explicit CaptureHandOver(const FetchControl* fetchControl) : control(fetchControl) {}

    using ResultHandOver::mutex;
    using ResultHandOver::Notify;
    using ResultHandOver::Publish;

    // Caller's thread: runs `body` (the engine's worker loop) on the worker thread.
    void Start(std::function<void()> body);
    // Clears Running, wakes the worker's wait and a fetch's, and joins the worker.
    void Stop();
    // Caller's thread, with the worker stopped and no store running: forgets the stored pairs, the
    // results and a failed fetch, then starts `body` again.
    void Restart(std::function<void()> body);
    bool Running() const { return running.load(std::memory_order_acquire); }

    // Transport thread: `pairs` pairs are stored now; wakes the worker when `wake`.
    void Stored(uint64_t pairs, bool wake);
    // Worker: waits until `pairs` pairs are stored; false once the worker is being stopped.
    bool WaitPairs(uint64_t pairs);

    // Caller's thread: waits through wait_for for the result of the next capture of
    // `pairsPerCapture` pairs (the worker's finished work counted in `processed`). 0 with `mutex`
    // held in `lock`; else the status of the wait, or TQ_ERR_DEVICE_NOT_STREAMING when a capture
    // could not be stored, and every later call fails the same way until Restart.
    int Take(std::unique_lock<std::mutex>& lock, uint64_t pairsPerCapture, const std::atomic<uint64_t>& processed);

    // Pairs stored since the start, lost ones too (written through Stored).
    std::atomic<uint64_t> pairsStored{0};
    // The transport could not store a capture: the worker still read its slot.
    std::atomic<bool> overrun{false};
    // Non-zero while the worker computes.
    std::atomic<int> busy{0};

private:
    const FetchControl* const control;
    std::mutex pairMutex;
    std::condition_variable pairStored;
    std::atomic<bool> running{true};
    std::thread worker;
    // Caller's thread: a fetch gave up; captures whose result was taken.
    bool failed = false;
    uint64_t capturesTaken = 0;
};

// CPU time of the calling thread, in nanoseconds: what one core spent, for the benchmarks.
int64_t thread_cpu_ns();

// Adds (log scale) or multiplies (linear) the corrections from index `base` on into `bins`
// values of both traces. A vector shorter than the plan (never from a sound plan) leaves the
// missing bins as they are.
void apply_corrections(double* minTrace, double* maxTrace, size_t base, int bins, const std::vector<double>& corrections,
                       bool logScale);

}  // namespace engine
}  // namespace tq
