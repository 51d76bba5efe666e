// Full-rate sweep engine: files each step's packets into a ring slot on the transport thread,
// turns every slot into a min/max spectrum on up to four workers, and stitches the steps into
// one trace pair on the caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct SweepInfo;
class Settings;
struct residualProc_t;

namespace tq {

struct FetchControl;  // device.h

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

// What both sweep engines share.
namespace engine {

constexpr int kPacketSamples = 18688;
constexpr int kPairPackets = 16;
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

// 64-byte aligned storage, large blocks in mappings of their own (tq::alloc_buffer); throws
// std::bad_alloc. Given back with free_aligned.
void* alloc_aligned(size_t bytes);
void free_aligned(void* p);
template <class T>
T* alloc_array(size_t n) {
    return static_cast<T*>(alloc_aligned((n == 0 ? 1 : n) * sizeof(T)));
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

// Adds (log scale) or multiplies (linear) the corrections from index `base` on into `bins`
// values of both traces. A vector shorter than the plan (never from a sound plan) leaves the
// missing bins as they are.
void apply_corrections(double* minTrace, double* maxTrace, size_t base, int bins, const std::vector<double>& corrections,
                       bool logScale);

// The spectrum settings an engine copies at construction: the device's settings copy is
// rewritten by the next initiate or self-calibration while the engine may still be alive.
struct SpectrumSettings {
    explicit SpectrumSettings(const Settings* s);
    int rbwType;
    double rbw;
    double vbw;
    double windowParam;
    int window;
    int videoUnits;
    int detector;
    bool logScale;
};

}  // namespace engine
}  // namespace tq

class SweepEngine {
public:
    // `control`: the device's fetch control (cancel request, pairs with data); may be null for
    // an engine driven directly.
    SweepEngine(const SweepInfo* info, const Settings* settings, const tq::FetchControl* control = nullptr);
    ~SweepEngine();
    SweepEngine(const SweepEngine&) = delete;
    SweepEngine& operator=(const SweepEngine&) = delete;

    // Transport thread. Files the 16 packets of one transfer pair; returns the position within the
    // current step. The packets per step come from the plan this engine was built for: a
    // configuration call may rewrite the live plan field, so the argument is only a hint.
    int Store(const int16_t* block, int packetsPerStep, int position);

    int ProcessThread();

    // Caller's thread. Each returns 0, or a negative status when the sweep's data stopped
    // arriving (TQ_ERR_DEVICE_NOT_STREAMING) or the fetch was cancelled
    // (TQ_ERR_DEVICE_NOT_CONFIGURED); a failed get leaves the ring out of step, so every later get
    // reports TQ_ERR_DEVICE_NOT_STREAMING until Restart.
    int GetStandardSweep(double* minOut, double* maxOut, int startBin, int count,
                         const residualProc_t* residuals, const std::vector<double>& corrections);
    int GetNoiseRejectSweep(double* minOut, double* maxOut, int startBin, int count,
                            const residualProc_t* residuals, const std::vector<double>& corrections);
    int GetCalSweep(double* out);

    // Caller's thread, while no Store can run (the transport has dropped the reception of the
    // failed sweep): stops the workers, empties the ring and starts again at slot 0.
    void Restart();

    bool lowStart = false;

    // Read-only geometry, for tests and the plan.
    int BinsPerStep() const { return binsPerStep; }
    int RingSize() const { return ringSize; }
    int WorkerCount() const { return workerCount; }

private:
    // The spur captures a sweep's first steps take (up to 32, at most the ring).
    struct Captures {
        int count;
        std::vector<double> min, max;
    };
    Captures MakeCaptures(const residualProc_t* residuals) const;
    // Waits for step i of the sweep (the slot readSlot points at), corrects it and moves
    // readSlot on; a capture step is also copied into `caps`. 0 with the step's traces, or
    // the failure status.
    int TakeStep(int i, const std::vector<double>& corrections, Captures& caps, const double*& stepMin,
                 const double*& stepMax);
    int WaitStep(int slot);
    void StartWorkers();
    void StopWorkers();

    const tq::FetchControl* control;
    const Settings* settings;
    const SweepInfo* sweepInfo;
    int fftSize;
    int binsPerStep;
    int halfStepBins;
    int samplesPerStep;
    int packetsPerStep;
    int ifOffsetBins;
    int ringSize;
    const tq::engine::SpectrumSettings spectrum;

    int16_t* rawRing = nullptr;  // the sweep's samples as received, slot k = step k
    double* maxTraces = nullptr;
    double* minTraces = nullptr;
    int writeSlot = 0;
    int readSlot = 0;
    std::vector<tq::StepEvent> ready;
    std::vector<tq::StepEvent> done;
    std::atomic<bool> running{false};
    int workerCount = 0;
    std::thread workers[4];
    int claimSlot = 0;
    std::mutex claimMutex;

    // Progress counters for the bounded get waits: a wait gives up only when neither the
    // transport nor a worker has moved for the idle limit.
    std::atomic<uint64_t> packetsStored{0};
    std::atomic<uint64_t> stepsProcessed{0};
    // Steps Store has completed and steps a get has taken since the ring (re)started: the step a
    // get waits for is all there once stepsStored exceeds stepsTaken.
    std::atomic<uint64_t> stepsStored{0};
    uint64_t stepsTaken = 0;
    std::atomic<int> busyWorkers{0};
    bool failed = false;
};
