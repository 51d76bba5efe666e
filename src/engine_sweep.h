// Full-rate sweep engine: files each step's packets into a ring slot on the transport thread,
// turns every slot into a min/max spectrum on up to four workers, and stitches the steps into
// one trace pair on the caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct SweepInfo;
class Settings;
struct residualProc_t;

namespace tq {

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

private:
    std::mutex mtx;
    std::condition_variable cv;
    bool flag = false;
};

// What both sweep engines share.
namespace engine {

constexpr int kPacketSamples = 18688;
constexpr int kPairPackets = 16;
// A get gives up when neither the transport nor a worker has moved for this long: well above
// the analyser's slowest step and the transport's 250 ms transfer time-out, below the 2 s a
// caller may wait to learn that the analyser is gone.
constexpr int kIdleLimitMs = 1200;

// 64-byte aligned storage, large blocks in mappings of their own (tq::alloc_buffer); throws
// std::bad_alloc. Given back with free_aligned.
void* alloc_aligned(size_t bytes);
void free_aligned(void* p);
template <class T>
T* alloc_array(size_t n) {
    return static_cast<T*>(alloc_aligned((n == 0 ? 1 : n) * sizeof(T)));
}

// Waits for `event` as long as the sweep's data keeps moving: `arrived` and `processed` count
// work as the transport files it and a worker finishes it, `busy` is non-zero while a worker
// computes. False once none of them has moved for kIdleLimitMs.
bool wait_while_moving(StepEvent& event, const std::atomic<uint64_t>& arrived, const std::atomic<uint64_t>& processed,
                       const std::atomic<int>& busy);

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
    SweepEngine(const SweepInfo* info, const Settings* settings);
    ~SweepEngine();
    SweepEngine(const SweepEngine&) = delete;
    SweepEngine& operator=(const SweepEngine&) = delete;

    // Transport thread. Files the 16 packets of one transfer pair; returns the position within the
    // current step. The packets per step come from the plan this engine was built for: a
    // configuration call may rewrite the live plan field, so the argument is only a hint.
    int Store(const int16_t* block, int packetsPerStep, int position);

    int ProcessThread();

    // Caller's thread. Each returns 0, or a negative status when the sweep's data stopped
    // arriving (TQ_ERR_DEVICE_NOT_STREAMING); a failed sweep leaves the ring out of step, so
    // every later get reports the same status until the engine is rebuilt.
    int GetStandardSweep(double* minOut, double* maxOut, int startBin, int count,
                         const residualProc_t* residuals, const std::vector<double>& corrections);
    int GetNoiseRejectSweep(double* minOut, double* maxOut, int startBin, int count,
                            const residualProc_t* residuals, const std::vector<double>& corrections);
    int GetCalSweep(double* out);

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
    std::atomic<int> busyWorkers{0};
    bool failed = false;
};
