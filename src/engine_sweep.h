// Full-rate sweep engine: files each step's packets into a ring slot on the transport thread,
// turns every slot into a min/max spectrum on up to four workers, and stitches the steps into
// one trace pair on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_common.h"
#include "settings.h"  // SpectrumSettings

struct SweepInfo;
struct residualProc_t;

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
    const SpectrumSettings spectrum;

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
