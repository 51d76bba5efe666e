// Narrow sweep engine: for spans the full-rate FFT cannot resolve, mixes one long step of the
// 80 MS/s IF down to complex baseband, decimates it by 16 or 256 and takes the spectrum of the
// decimated pass. With rejection a second pass, tuned 400 kHz higher, is combined by minimum.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_common.h"
#include "settings.h"  // SpectrumSettings

struct SweepInfo;
namespace tq {
class VideoNarrow;
}

class NarrowSweep {
public:
    // `control`: the device's fetch control (cancel request, pairs with data); may be null.
    NarrowSweep(const SweepInfo* info, const Settings* settings, const tq::FetchControl* control = nullptr);
    ~NarrowSweep();
    NarrowSweep(const NarrowSweep&) = delete;
    NarrowSweep& operator=(const NarrowSweep&) = delete;

    // Digital oscillator of each pass in kHz; written by the plan before the first sweep.
    int loKHz[2] = {20000, 19600};
    int LoKHz(int pass) const { return loKHz[pass == 1 ? 1 : 0]; }

    void SetupDownsamplingLOs();

    // Transport thread: files the pair's 16 packets as ring chunks. Returns position + 16.
    // When the worker is a whole ring behind, waits (bounded) for room instead of overwriting
    // unread chunks; if room never comes the sweep is marked overrun and its fetch fails.
    int Store(const int16_t* block, int packetsPerStep, int position);

    // Caller's thread: 0, or a negative status when the pass never completed or was overrun
    // (TQ_ERR_DEVICE_NOT_STREAMING) or the fetch was cancelled (TQ_ERR_DEVICE_NOT_CONFIGURED).
    // After a failed get the engine is out of step until Restart.
    int GetStandardSweep(const std::vector<double>& corrections, double* minOut, double* maxOut,
                         int startBin, int count);
    int GetNoiseRejectSweep(const std::vector<double>& corrections, double* minOut,
                            double* maxOut, int startBin, int count);

    int ProcessThread();

    // Caller's thread, while no Store can run: stops the worker, empties the ring and the
    // filters and starts again with the next sweep's first chunk. The spectrum stage stays.
    void Restart();

    // For tests: while held, building a spectrum stage waits (as on a host too busy to get to
    // it for a long time). Process-wide.
    static void HoldStageBuilds(bool hold);

    // Geometry, for the plan and tests.
    int FftSize() const { return fftSize; }
    int BinCount() const { return binCount; }
    int Passes() const { return passes; }
    int ChunksPerPass() const { return chunksPerPass; }
    int Decimation() const { return decimation; }

    // Bytes the engine would allocate for a plan (buffers, tables and its spectrum stage), for
    // the plan's allocation limit.
    static long long BytesFor(const SweepInfo& info);

    static constexpr int kRingChunks = 256;
    static constexpr int kSkipChunks = 4;  // settling after a retune, left out of the spectrum

    // Sweeps given up because the worker fell a whole ring behind (a host too busy to keep up),
    // since the engine was made.
    uint64_t Overruns() const { return overruns.load(std::memory_order_relaxed); }

private:
    // Gain in dB, relative to DC, of the mixer's low-pass chain (one stage at 80 MS/s, and for
    // decimation 256 a second at 5 MS/s) for a tone `cyclesPerSample` of the 80 MS/s stream away
    // from the digital oscillator. The filter ripples by 0.2 dB and is 2.5 dB down at 250 kHz,
    // so the engine divides it out of every bin.
    static double FilterResponseDb(int decimation, double cyclesPerSample);

    struct Iir3 {
        double x1 = 0, x2 = 0, x3 = 0, y1 = 0, y2 = 0, y3 = 0;
        double step(double x);  // one sample through the stages' shared low-pass
    };
    void DownsampleChunk(const double* in, double* outIQ, const double* cosines,
                         const double* sines, int outIndex);
    void FreeBuffers();
    void BuildStage();
    void StartWorker();
    void StopWorker();
    int WaitPass(int pass);
    int WaitSweep(int passesWanted);
    void CorrectPass(int pass, const std::vector<double>& corrections);

    const tq::FetchControl* control;
    const SweepInfo* sweepInfo;
    const Settings* settings;
    int fftSize;
    int binCount;
    int samplesPerStep;
    int chunksPerPass;
    const SpectrumSettings spectrum;
    int decimation;
    int builtLoKHz[2] = {0, 0};
    double* cosTable[2] = {nullptr, nullptr};
    double* sinTable[2] = {nullptr, nullptr};
    // Interleaved complex baseband, one region per pass. A region is padded with zeros up to
    // one full FFT frame past its usable values, so a pass shorter than a frame never reads
    // outside its own storage.
    double* baseband = nullptr;
    size_t passStride = 0;  // complex values per pass region
    int usableValues = 0;   // complex values handed to the spectrum stage per pass
    int passes;
    double* rawRing = nullptr;
    double* maxTraces = nullptr;
    double* minTraces = nullptr;
    double* mixI = nullptr;
    double* mixQ = nullptr;
    double* stageI = nullptr;
    double* stageQ = nullptr;
    Iir3 iirI, iirQ, iirI2, iirQ2;
    // The spectrum stage of every pass. Built once, by the constructor: its window and frames
    // grow with the FFT (2^21 points at the finest RBW), and a worker that built it at each
    // start made a restart, an abort or a close wait for a build nobody would use.
    std::unique_ptr<tq::VideoNarrow> video;
    int writeChunk = 0;
    std::atomic<bool> running{false};
    std::thread worker;

    // Ring hand-over by counts, so that no notification can be absorbed.
    std::mutex ringMutex;
    std::condition_variable ringCv;
    std::atomic<uint64_t> chunksStored{0};
    std::atomic<uint64_t> pairsStored{0};
    // Gets completed since the ring (re)started: pass p of the next sweep is all there once
    // chunksStored reaches ((sweepsTaken * passes) + p + 1) * chunksPerPass.
    uint64_t sweepsTaken = 0;
    std::atomic<uint64_t> chunksConsumed{0};
    std::atomic<bool> overrun{false};
    std::atomic<uint64_t> overruns{0};
    std::atomic<int> workerBusy{0};
    std::vector<tq::StepEvent> passReady;
    bool failed = false;
    // Per output bin: the inverse of the low-pass response at that bin (dB in log scale, a
    // voltage ratio in linear scale), applied to every pass so a tone reads the same anywhere
    // in the span.
    std::vector<double> flatness;
};
