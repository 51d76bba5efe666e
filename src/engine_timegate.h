// Time-gate engine: one capture of the 80 MS/s IF stream per trace fetch; a gate of fixed
// length at a fixed delay after the capture's external trigger is turned into a spectrum with
// the swept modes' spectrum stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "engine_common.h"
#include "video_iir.h"

class Settings;
struct SweepInfo;

class TimeGateEngine {
public:
    // gateDelay and gateLength in samples (the delay may be negative). The plan guarantees
    // 0 < gateLength <= the capture and a gate long enough for one settled video-filter frame.
    // Throws std::bad_alloc, std::invalid_argument (no window for these settings) and
    // std::system_error. `control`: the device's fetch control (cancel request, pairs with data);
    // may be null for an engine driven directly.
    TimeGateEngine(const Settings& settings, const SweepInfo& info, int gateDelay, unsigned int gateLength,
                   const tq::FetchControl* control = nullptr);
    ~TimeGateEngine();
    TimeGateEngine(const TimeGateEngine&) = delete;
    TimeGateEngine& operator=(const TimeGateEngine&) = delete;

    // Transport thread, before Store of the same pair: the pair's first external-trigger mark,
    // in samples from the pair's first sample.
    void SetTriggerPos(int position);
    // Transport thread: one decoded transfer pair (299,008 samples).
    void Store(const int16_t* block);

    // Caller's thread, after the capture's command was posted: waits for the gated spectrum and
    // writes the n bins centred in the N/4 analysed bins to both arrays, corrected by the
    // matching elements of `corrections` (added in log scale, multiplied in linear scale).
    // Returns 0; TQ_WARN_ADJUSTED_PARAMETER when the trigger came too late for the gate to fit
    // in the capture after it (the gate then is the capture's end); or the status of
    // tq::engine::wait_for when the wait gave up (cancelled, a pair of the capture lost, the
    // analyser silent); a capture that could not be stored gives TQ_ERR_DEVICE_NOT_STREAMING.
    // After a failure every later call fails the same way until Restart.
    int Get(int n, double* minOut, double* maxOut, const std::vector<double>& corrections);
    // Caller's thread, while no Store can run: forgets the capture in progress and waits for the
    // next one from its first pair (after a get gave up and the rest of its capture was dropped).
    void Restart();

    // Bytes an engine of this plan allocates, in 64 bits, for the plan's allocation limit.
    static int64_t BytesFor(const SweepInfo& info);

    // Where the gate of the last capture started (samples from the capture's start), and the
    // worker CPU time it took to turn it into a spectrum; for tests and benchmarks.
    int64_t LastGateStart() const { return lastGateStart.load(std::memory_order_acquire); }
    double LastGateSeconds() const { return lastGateNs.load(std::memory_order_acquire) * 1e-9; }

private:
    void ProcessThread();

    uint32_t transfersPerCapture;
    uint64_t captureSamples;
    int fftSize;
    int binCount;
    int64_t gateDelay;
    int64_t gateLength;
    int ifOffsetBins;
    int videoUnits;
    int detector;
    int linearScale;

    tq::engine::StreamBuffer<int16_t> capture;
    std::vector<double> minTrace, maxTrace;
    // Built on the caller's thread (it may refuse the settings), used by the worker only.
    VideoIIR spectrum;

    // Transport side: the trigger latched in the capture being filled (-1: none), and the latched
    // trigger of each stored capture (by its parity).
    int64_t triggerPos = -1;
    int64_t captureTrigger[2] = {-1, -1};

    std::atomic<uint64_t> capturesDone{0};

    // The pairs stored, the worker, and the traces (under handOver.mutex).
    tq::engine::CaptureHandOver handOver;

    std::atomic<int64_t> lastGateStart{-1};
    // The last capture's gate had to be moved back to end with the capture.
    std::atomic<bool> gateMoved{false};
    std::atomic<int64_t> lastGateNs{0};
};
