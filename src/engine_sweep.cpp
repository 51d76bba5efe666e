/*
 * Turns a stepped sweep's raw packets into per-step min/max traces and stitches them into sweep
 * outputs. The transport thread's Store fills one ring slot per step and signals that slot's ready
 * event; up to four ProcessThread workers claim slots round-robin, run a VideoIIR stage on each,
 * and signal its done event. The caller's Get functions then take slots strictly in order from
 * readSlot through WaitStep, so slot k of the ring always holds step k of the sweep. A failed wait
 * stays failed until Restart, which joins the workers, resets every event and counter and starts
 * them again.
 */
#include "engine_sweep.h"

#include <algorithm>
#include <cstring>

#include "plan.h"
#include "tq_api.h"
#include "video_iir.h"

using tq::engine::kPacketSamples;
using tq::engine::kPairPackets;

SweepEngine::SweepEngine(const SweepInfo* info, const Settings* s, const tq::FetchControl* fetchControl)
    : control(fetchControl),
      settings(s),
      sweepInfo(info),
      fftSize(info->fftSize),
      binsPerStep(info->fftSize / 4),
      halfStepBins(info->fftSize / 8),
      samplesPerStep(info->samplesPerStep),
      packetsPerStep(info->samplesPerStep / kPacketSamples),
      ifOffsetBins(info->ifOffsetBins),
      ringSize(std::max(1, static_cast<int>(info->stepCount))),
      spectrum(s),
      ready(static_cast<size_t>(std::max(1, static_cast<int>(info->stepCount)))),
      done(static_cast<size_t>(std::max(1, static_cast<int>(info->stepCount)))) {
    // A step shorter than one packet still gets one packet per step, so Store's position
    // arithmetic never divides the step into zero packets.
    if (packetsPerStep < 1) packetsPerStep = 1;
    rawRing = tq::engine::alloc_array<int16_t>(static_cast<size_t>(ringSize) * samplesPerStep);
    maxTraces = tq::engine::alloc_array<double>(static_cast<size_t>(ringSize) * binsPerStep);
    minTraces = tq::engine::alloc_array<double>(static_cast<size_t>(ringSize) * binsPerStep);
    writeSlot = readSlot = 0;
    // The destructor does not run when a constructor throws, so the three arrays are freed here
    // before the exception goes on.
    try {
        StartWorkers();
    } catch (...) {
        tq::engine::free_aligned(rawRing);
        tq::engine::free_aligned(maxTraces);
        tq::engine::free_aligned(minTraces);
        throw;
    }
    // With lowStart false, the first joined half step of a noise-reject sweep is the min of both
    // overlapping halves rather than only the second step's lower half.
    lowStart = false;
}

SweepEngine::~SweepEngine() {
    StopWorkers();
    tq::engine::free_aligned(rawRing);
    tq::engine::free_aligned(maxTraces);
    tq::engine::free_aligned(minTraces);
}

void SweepEngine::StartWorkers() {
    running.store(true, std::memory_order_release);
    claimSlot = 0;
    // More workers than slots would only wait on slots that are claimed twice per lap, so a
    // one-step sweep gets one worker.
    const int wanted = std::min(ringSize, 4);
    workerCount = 0;
    try {
        for (; workerCount < wanted; ++workerCount)
            workers[workerCount] = std::thread(&SweepEngine::ProcessThread, this);
    } catch (...) {
        // Joins the workers already started (workerCount counts them), so no thread outlives the
        // failed start.
        StopWorkers();
        throw;
    }
}

void SweepEngine::StopWorkers() {
    running.store(false, std::memory_order_release);
    // Wakes every worker blocked on an event so it can see running is false and exit before the
    // join.
    for (auto& e : ready) e.wake_all();
    for (auto& e : done) e.wake_all();
    for (int i = 0; i < workerCount; ++i)
        if (workers[i].joinable()) workers[i].join();
    workerCount = 0;
}

void SweepEngine::Restart() {
    // With every worker joined nothing reads the ring; the sweep that failed is forgotten.
    StopWorkers();
    for (auto& e : ready) e.reset();
    for (auto& e : done) e.reset();
    // Both cursors return to slot 0, matching claimSlot, which StartWorkers resets, so the next
    // Store, claim and take all begin with step 0.
    writeSlot = readSlot = 0;
    stepsStored.store(0);
    stepsTaken = 0;
    failed = false;
    StartWorkers();
}

int SweepEngine::Store(const int16_t* block, int /*packetsPerStep*/, int position) {
    // The steps completed by this pair are announced only after every member update, so the
    // engine may be deleted as soon as the last announcement lets the get operation return.
    int completed[kPairPackets];
    int nCompleted = 0;
    // An out-of-range resume position restarts the step at its first packet; the engine's own
    // packetsPerStep is used, not the argument.
    if (position < 0 || position >= packetsPerStep) position = 0;
    for (int p = 0; p < kPairPackets; ++p) {
        const int16_t* src = block + static_cast<size_t>(p) * kPacketSamples;
        int16_t* dst = rawRing + static_cast<size_t>(writeSlot) * samplesPerStep +
                       static_cast<size_t>(position) * kPacketSamples;
        std::memcpy(dst, src, sizeof(int16_t) * kPacketSamples);
        ++position;
        // A pair can complete more than one step when steps are short; for example, with two
        // packets per step and a pair of kPairPackets packets, a step ends every second packet.
        if (position == packetsPerStep) {
            completed[nCompleted++] = writeSlot;
            writeSlot = writeSlot + 1 == ringSize ? 0 : writeSlot + 1;
            position = 0;
        }
    }
    packetsStored.fetch_add(kPairPackets, std::memory_order_relaxed);
    stepsStored.fetch_add(static_cast<uint64_t>(nCompleted), std::memory_order_relaxed);
    for (int i = 0; i < nCompleted; ++i) ready[completed[i]].notify();
    // The position within the current step is handed back for the next pair's call.
    return position;
}

int SweepEngine::ProcessThread() {
    // Building the stage plans its FFT, which can take a while the first time in a process:
    // count it as work, so a get waiting meanwhile does not mistake it for a silent analyser.
    busyWorkers.fetch_add(1, std::memory_order_relaxed);
    VideoIIR video(fftSize, spectrum.rbwType, spectrum.rbw, spectrum.vbw, spectrum.windowParam, samplesPerStep,
                   spectrum.window);
    busyWorkers.fetch_sub(1, std::memory_order_relaxed);
    // The ring keeps the analyser's int16 samples (a quarter of the memory the sweep would
    // need as doubles); the stage converts them as it windows each frame.
    const int scale = spectrum.logScale ? 0 : 1;
    while (running.load(std::memory_order_acquire)) {
        int slot;
        {
            std::lock_guard<std::mutex> lk(claimMutex);
            // Claims go round the ring in order, so each worker owns the slot it claimed until it
            // signals done; the same slot comes back to a worker only a lap later.
            slot = claimSlot;
            claimSlot = slot + 1 == ringSize ? 0 : slot + 1;
        }
        // A false return from the wait, or a stop seen after it, ends the worker without touching
        // the slot.
        if (!ready[slot].wait(running)) break;
        if (!running.load(std::memory_order_acquire)) break;
        busyWorkers.fetch_add(1, std::memory_order_relaxed);
        const size_t b = static_cast<size_t>(slot) * binsPerStep;
        const int16_t* raw = rawRing + static_cast<size_t>(slot) * samplesPerStep;
        video.Process(raw, minTraces + b, maxTraces + b, ifOffsetBins, spectrum.videoUnits, spectrum.detector,
                      scale);
        busyWorkers.fetch_sub(1, std::memory_order_relaxed);
        stepsProcessed.fetch_add(1, std::memory_order_relaxed);
        done[slot].notify();
    }
    return 0;
}

int SweepEngine::WaitStep(int slot) {
    // Once one step failed, every later take in the sweep fails at once instead of waiting again.
    if (failed) return TQ_ERR_DEVICE_NOT_STREAMING;
    const tq::engine::Activity activity{tq::engine::arrivals_of(control, packetsStored),
                                        tq::engine::losses_of(control), &stepsStored, stepsTaken + 1,
                                        &stepsProcessed, &busyWorkers};
    const int st = tq::engine::wait_step(done[slot], control, activity);
    if (st != 0) failed = true;
    return st;
}

SweepEngine::Captures SweepEngine::MakeCaptures(const residualProc_t* residuals) const {
    Captures caps;
    // At most 32 captures, and never more than the ring has steps; a null residuals table means no
    // captures.
    caps.count = residuals ? std::clamp(static_cast<int>(residuals->count), 0, 32) : 0;
    caps.count = std::min(caps.count, ringSize);
    caps.min.resize(static_cast<size_t>(caps.count) * binsPerStep);
    caps.max.resize(static_cast<size_t>(caps.count) * binsPerStep);
    return caps;
}

int SweepEngine::TakeStep(int i, const std::vector<double>& corrections, Captures& caps, const double*& stepMin,
                          const double*& stepMax) {
    const int B = binsPerStep;
    const int k = readSlot;
    int st = WaitStep(k);
    if (st != 0) return st;
    // Corrections are applied in place to the slot's traces, so the returned pointers and any
    // capture copy hold corrected values.
    tq::engine::apply_corrections(minTraces, maxTraces, static_cast<size_t>(k) * B, B, corrections,
                                  spectrum.logScale);
    stepMin = minTraces + static_cast<size_t>(k) * B;
    stepMax = maxTraces + static_cast<size_t>(k) * B;
    if (i < caps.count) {
        std::copy(stepMin, stepMin + B, caps.min.begin() + static_cast<size_t>(i) * B);
        std::copy(stepMax, stepMax + B, caps.max.begin() + static_cast<size_t>(i) * B);
    }
    readSlot = k + 1 == ringSize ? 0 : k + 1;
    ++stepsTaken;
    return 0;
}

int SweepEngine::GetStandardSweep(double* minOut, double* maxOut, int startBin, int count,
                                  const residualProc_t* residuals,
                                  const std::vector<double>& corrections) {
    const int B = binsPerStep;
    Captures caps = MakeCaptures(residuals);
    const int R = caps.count;
    // Only the first output step starts at startBin; s is reset to 0 after it. Captures occupy
    // ring steps 0 to R-1 and emit no bins themselves.
    int d = 0, remaining = std::max(0, count), s = std::clamp(startBin, 0, B), j = 0;
    const int E = B / 8, t = 3 * E;
    for (int i = 0; i < ringSize; ++i) {
        const double* smin;
        const double* smax;
        int st = TakeStep(i, corrections, caps, smin, smax);
        if (st != 0) return st;
        if (i >= R) {
            int n = std::min(B - s, remaining);
            if (n > 0) {
                // Residual entries are matched in order, j advancing only on a match, so their
                // step indices must ascend for every entry to be used.
                if (j < R && residuals->stepIndex[j] == i) {
                    const double* cmin = caps.min.data() + static_cast<size_t>(j) * B;
                    const double* cmax = caps.max.data() + static_cast<size_t>(j) * B;
                    if (residuals->tableRow[j] != 0) {
                        std::copy(cmin + s, cmin + s + n, minOut + d);
                        std::copy(cmax + s, cmax + s + n, maxOut + d);
                    } else {
                        std::copy(smin + s, smin + s + n, minOut + d);
                        std::copy(smax + s, smax + s + n, maxOut + d);
                        // The capture is tuned a quarter step above the spur: its quarter around
                        // B/4 replaces the step's centre quarter, within this step's output run.
                        int o, L, a;
                        // Worked example, B = 1024: E = 128, t = 384, so capture bins 128 to 383
                        // go to step bins 384 to 639. With s = 0 they land at output offset 384;
                        // with s = 500 the start is cut to capture bin 244, 140 bins, at offset 0.
                        if (s <= t) {
                            o = E;
                            L = B / 4;
                            a = t - s;
                        } else {
                            o = E + (s - t);
                            L = B / 4 - (s - t);
                            a = 0;
                        }
                        // The patch never runs past this step's output run; when s is beyond the
                        // centre quarter L falls to zero or below and nothing is patched.
                        L = std::min(L, n - a);
                        if (L > 0) {
                            std::copy(cmin + o, cmin + o + L, minOut + d + a);
                            std::copy(cmax + o, cmax + o + L, maxOut + d + a);
                        }
                    }
                    ++j;
                } else {
                    std::copy(smin + s, smin + s + n, minOut + d);
                    std::copy(smax + s, smax + s + n, maxOut + d);
                }
            }
            if (n > 0) {
                d += n;
                remaining -= n;
            }
            s = 0;
        }
    }
    return 0;
}

int SweepEngine::GetNoiseRejectSweep(double* minOut, double* maxOut, int startBin, int count,
                                     const residualProc_t* residuals,
                                     const std::vector<double>& corrections) {
    const int H = halfStepBins;
    Captures caps = MakeCaptures(residuals);
    const int R = caps.count;
    std::vector<double> prevMin(H), prevMax(H);
    bool f = lowStart;
    int d = 0, remaining = std::max(0, count), s = std::clamp(startBin, 0, H);
    bool havePrev = false;
    for (int i = 0; i < ringSize; ++i) {
        const double* smin;
        const double* smax;
        int st = TakeStep(i, corrections, caps, smin, smax);
        if (st != 0) return st;
        if (i < R) continue;  // a capture, kept aside for the patch below
        // The first non-capture step emits nothing: its upper half is only kept to join with the
        // next step's lower half.
        if (!havePrev) {
            std::copy(smin + H, smin + 2 * H, prevMin.begin());
            std::copy(smax + H, smax + 2 * H, prevMax.begin());
            havePrev = true;
        } else {
            if (f) {
                std::copy(smin, smin + H, prevMin.begin());
                std::copy(smax, smax + H, prevMax.begin());
            } else {
                // Each output bin is the smaller of the two overlapping half steps, in both the
                // min and the max trace.
                for (int b = 0; b < H; ++b) {
                    prevMin[b] = std::min(prevMin[b], smin[b]);
                    prevMax[b] = std::min(prevMax[b], smax[b]);
                }
            }
            int n = std::min(H - s, remaining);
            if (n > 0) {
                std::copy(prevMin.begin() + s, prevMin.begin() + s + n, minOut + d);
                std::copy(prevMax.begin() + s, prevMax.begin() + s + n, maxOut + d);
                d += n;
                remaining -= n;
            }
            s = 0;
            f = false;
            // This step's upper half waits for the next step's lower half.
            std::copy(smin + H, smin + 2 * H, prevMin.begin());
            std::copy(smax + H, smax + 2 * H, prevMax.begin());
        }
    }
    const int q = H / 4;
    for (int jj = 0; jj < R; ++jj) {
        // c is the output bin where capture jj's step falls, in half steps after the captures and
        // shifted by startBin; its 2q-bin patch must lie wholly inside [0, count).
        long long c = static_cast<long long>(residuals->stepIndex[jj] - R) * H - startBin;
        if (c < q || c + q > count) continue;
        // Table row 0 uses capture bins q to 3q; with H = 512, q = 128, that is bins 128 to 383,
        // and any other row uses bins 384 to 639.
        const int o = residuals->tableRow[jj] == 0 ? q : H - q;
        const double* cmin = caps.min.data() + static_cast<size_t>(jj) * binsPerStep;
        const double* cmax = caps.max.data() + static_cast<size_t>(jj) * binsPerStep;
        for (int b = 0; b < 2 * q; ++b) {
            size_t idx = static_cast<size_t>(c - q + b);
            maxOut[idx] = std::min(maxOut[idx], cmax[o + b]);
            minOut[idx] = std::min(minOut[idx], cmin[o + b]);
        }
    }
    return 0;
}

int SweepEngine::GetCalSweep(double* out) {
    const int B = binsPerStep;
    // A calibration sweep yields one value per step, the peak of its max trace, for at most 288
    // steps; no corrections are applied.
    const int steps = std::min(288, ringSize);
    for (int k = 0; k < steps; ++k) {
        const int slot = readSlot;
        int st = WaitStep(slot);
        if (st != 0) return st;
        const double* mx = maxTraces + static_cast<size_t>(slot) * B;
        out[k] = *std::max_element(mx, mx + B);
        readSlot = slot + 1 == ringSize ? 0 : slot + 1;
        ++stepsTaken;
    }
    return 0;
}
