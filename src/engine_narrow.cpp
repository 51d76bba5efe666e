/*
 * Builds a narrow-span spectrum from one long step of 80 MS/s samples. The transport thread
 * converts each packet into a 256-chunk ring of doubles. A worker thread mixes each chunk with its
 * pass's oscillator table, low-passes and decimates it into that pass's baseband region, then runs
 * the spectrum stage and the flatness correction and signals the pass ready. The chunksStored and
 * chunksConsumed counts, changed under ringMutex, hand chunks between the two threads. The
 * caller's Get methods wait on the pass events, apply corrections and copy bins out; a failed wait
 * sets `failed` until Restart, which runs only while no Store can.
 */
#include "engine_narrow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plan.h"
#include "tq_api.h"
#include "video_dsiir.h"

namespace {

using tq::engine::kPacketSamples;
using tq::engine::kPairPackets;
// With kPacketSamples at 18,688, the worker reads a whole chunk starting anywhere below 80,000
// without wrapping inside the table.
constexpr int kTableLen = 98688;  // 80,000 (one period of any whole-kHz tone) + one chunk
// How long the transport may wait for the worker to free a ring chunk before the sweep is
// given up as overrun (the worker normally needs a fraction of a chunk's 233.6 us).
constexpr int kCreditWaitMs = 1000;

// Third-order low-pass shared by every stage; un-normalised (DC gain ~1.815e6), which the
// output scale factors undo.
constexpr double kB[4] = {1.0, 3.0, 3.0, 1.0};
// Denominator of the low-pass; kA[0] is 1, so Iir3::step subtracts only kA[1..3].
constexpr double kA[4] = {1.0, -2.9742242332, 2.9489610998, -0.9747324599};
// Output scales: kScale16 after the first stage alone (decimation 16), kScale256 after both stages
// (decimation 256).
constexpr double kScale16 = 3.89495e-07;
constexpr double kScale256 = 2.14545e-13;

// HoldStageBuilds (tests).
std::mutex g_holdMutex;
std::condition_variable g_holdCv;
// Guarded by g_holdMutex; BuildStage sleeps on g_holdCv while this is true.
bool g_holdBuilds = false;

double* alloc_doubles(size_t n) { return tq::engine::alloc_array<double>(n); }

// |H(f)| / |H(0)| of the low-pass at `cycles` per input sample.
double lowpass_gain(double cycles) {
    // Evaluates H(e^jw) = sum kB[k]e^-jkw / sum kA[k]e^-jkw term by term, then divides its
    // magnitude by the DC gain; at cycles = 0 the ratio is exactly 1.
    const double w = 2 * M_PI * cycles;
    double nr = 0, ni = 0, dr = 0, di = 0;
    for (int k = 0; k < 4; ++k) {
        nr += kB[k] * std::cos(k * w);
        ni -= kB[k] * std::sin(k * w);
        dr += kA[k] * std::cos(k * w);
        di -= kA[k] * std::sin(k * w);
    }
    const double dc = (kB[0] + kB[1] + kB[2] + kB[3]) / (kA[0] + kA[1] + kA[2] + kA[3]);
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di)) / dc;
}

}  // namespace

long long NarrowSweep::BytesFor(const SweepInfo& info) {
    // Mirrors the constructor's geometry: any decimation other than 256 counts as 16, and there
    // are one or two passes.
    const long long dec = info.decimation == 256 ? 256 : 16;
    const long long n = std::max<long long>(16, info.fftSize / dec);
    const long long passes = std::clamp(info.stepCount, 1, 2);
    // Complex values per pass region, estimated as the decimated step plus one frame of padding;
    // at 16 bytes a value this gives the baseband line below.
    const long long perPass = static_cast<long long>(info.samplesPerStep) / dec + n;
    long long bytes = 16 * passes * perPass;                                 // baseband
    // Min and max traces, binCount = n/4 doubles per pass each.
    bytes += 2 * 8 * passes * (n / 4);                                       // pass traces
    bytes += 8LL * kRingChunks * kPacketSamples + 6LL * 8 * kPacketSamples;  // ring, mixers
    // Cosine and sine table for each of the two passes.
    bytes += 4LL * 8 * kTableLen;                                            // oscillators
    bytes += 16 * 3 * n + 8 * 2 * (n / 4);                                   // spectrum stage
    return bytes;
}

double NarrowSweep::FilterResponseDb(int decimation, double cyclesPerSample) {
    double g = lowpass_gain(cyclesPerSample);
    // The second stage runs at 1/16 of the input rate, so the same offset is 16 times as many
    // cycles per sample there.
    if (decimation == 256) g *= lowpass_gain(16 * cyclesPerSample);
    return 20 * std::log10(g);
}

NarrowSweep::NarrowSweep(const SweepInfo* info, const Settings* s, const tq::FetchControl* fetchControl)
    : control(fetchControl),
      sweepInfo(info),
      settings(s),
      spectrum(s) {
    // Decimation, FFT size and pass count are all clamped, so an odd plan still yields at least 16
    // points and one pass.
    decimation = info->decimation == 256 ? 256 : 16;
    fftSize = std::max(16, static_cast<int>(info->fftSize) / decimation);
    binCount = fftSize / 4;
    samplesPerStep = info->samplesPerStep;
    chunksPerPass = std::max(1, samplesPerStep / kPacketSamples);
    passes = std::clamp(static_cast<int>(info->stepCount), 1, 2);

    // Example at decimation 16: perChunk 1168, skip 4 * 1168 = 4672; with 10 chunks per pass,
    // produced = 11,680 and usableValues = max(7008, fftSize).
    const int perChunk = kPacketSamples / decimation;  // 1168 or 73
    const int skip = kSkipChunks * kPacketSamples / decimation;
    const int produced = chunksPerPass * perChunk;
    // At least one full frame is handed to the spectrum stage; when too few values were produced,
    // the rest of the region stays zero from the memset below.
    usableValues = std::max(produced - skip, fftSize);
    passStride = static_cast<size_t>(skip) + static_cast<size_t>(usableValues);

    try {
        for (int p = 0; p < 2; ++p) {
            cosTable[p] = alloc_doubles(kTableLen);
            sinTable[p] = alloc_doubles(kTableLen);
        }
        rawRing = alloc_doubles(static_cast<size_t>(kRingChunks) * kPacketSamples);
        baseband = alloc_doubles(2 * passStride * passes);
        // The zero padding is what a short pass's frame reads past its produced values.
        std::memset(baseband, 0, 2 * passStride * passes * sizeof(double));
        maxTraces = alloc_doubles(static_cast<size_t>(passes) * binCount);
        minTraces = alloc_doubles(static_cast<size_t>(passes) * binCount);
        mixI = alloc_doubles(kPacketSamples);
        mixQ = alloc_doubles(kPacketSamples);
        stageI = alloc_doubles(kPacketSamples);
        stageQ = alloc_doubles(kPacketSamples);
    } catch (...) {
        FreeBuffers();
        throw;
    }
    passReady = std::vector<tq::StepEvent>(static_cast<size_t>(passes));
    // Output bin b lies (b - binCount/2) / fftSize of the decimated rate from the oscillator.
    flatness.resize(static_cast<size_t>(binCount));
    for (int b = 0; b < binCount; ++b) {
        // Bin b sits (b - binCount/2) / fftSize of the decimated rate from centre, here converted
        // to cycles per 80 MS/s sample by also dividing by decimation.
        const double loss = FilterResponseDb(decimation, (b - binCount / 2) / (static_cast<double>(fftSize) * decimation));
        // In log scale the correction is added as +dB; in linear scale it multiplies as the
        // voltage ratio 10^(-loss/20).
        flatness[b] = spectrum.logScale ? -loss : std::pow(10.0, -loss / 20);
    }
    // Tables for the default oscillators, so a sweep posted without a plan still mixes sensibly.
    SetupDownsamplingLOs();
    try {
        // The stage must exist before the worker starts, since ProcessThread calls video->Process;
        // this may block while HoldStageBuilds is held.
        BuildStage();
        StartWorker();
    } catch (...) {
        FreeBuffers();
        throw;
    }
}

NarrowSweep::~NarrowSweep() {
    StopWorker();
    FreeBuffers();
}

void NarrowSweep::HoldStageBuilds(bool hold) {
    {
        std::lock_guard<std::mutex> lk(g_holdMutex);
        g_holdBuilds = hold;
    }
    g_holdCv.notify_all();
}

void NarrowSweep::BuildStage() {
    {
        std::unique_lock<std::mutex> lk(g_holdMutex);
        // The predicate form also absorbs spurious wake-ups.
        g_holdCv.wait(lk, [] { return !g_holdBuilds; });
    }
    video = std::make_unique<VideoNarrow>(fftSize, spectrum.rbwType, spectrum.rbw * decimation,
                                          spectrum.vbw * decimation, spectrum.windowParam, usableValues,
                                          spectrum.window);
}

void NarrowSweep::StartWorker() {
    // Set before the thread exists, so its loop condition cannot see the previous false.
    running.store(true, std::memory_order_release);
    worker = std::thread(&NarrowSweep::ProcessThread, this);
}

void NarrowSweep::StopWorker() {
    running.store(false, std::memory_order_release);
    {
        // Notifying under the lock means a waiter that has just tested its predicate cannot miss
        // the stop before sleeping.
        std::lock_guard<std::mutex> lk(ringMutex);
        ringCv.notify_all();
    }
    // Releases callers sleeping in WaitPass so they return instead of waiting on a joined worker.
    for (auto& e : passReady) e.wake_all();
    if (worker.joinable()) worker.join();
}

void NarrowSweep::Restart() {
    // The worker's chunk and loPosition are locals, so the new thread starts them at 0 again;
    // writeChunk is reset to keep chunk % kRingChunks equal to the write slot.
    StopWorker();
    chunksStored.store(0);
    chunksConsumed.store(0);
    writeChunk = 0;
    overrun.store(false);
    // Filter memory from the abandoned sweep would otherwise bleed into the first chunk.
    iirI = iirQ = iirI2 = iirQ2 = Iir3{};
    for (auto& e : passReady) e.reset();
    // Resets the count WaitPass uses to compute how many chunks a pass needs.
    sweepsTaken = 0;
    failed = false;
    StartWorker();
}

void NarrowSweep::FreeBuffers() {
    // Pointers not yet allocated are null, which free ignores.
    for (int p = 0; p < 2; ++p) {
        tq::engine::free_aligned(cosTable[p]);
        tq::engine::free_aligned(sinTable[p]);
    }
    tq::engine::free_aligned(rawRing);
    tq::engine::free_aligned(baseband);
    tq::engine::free_aligned(maxTraces);
    tq::engine::free_aligned(minTraces);
    tq::engine::free_aligned(mixI);
    tq::engine::free_aligned(mixQ);
    tq::engine::free_aligned(stageI);
    tq::engine::free_aligned(stageQ);
}

void NarrowSweep::SetupDownsamplingLOs() {
    for (int p = 0; p < 2; ++p) {
        // builtLoKHz starts at 0, so the first call builds both tables; later calls rebuild only a
        // changed oscillator.
        if (loKHz[p] == builtLoKHz[p]) continue;
        builtLoKHz[p] = loKHz[p];
        // Phase step per input sample; with a whole-kHz frequency 80,000 samples hold whole cycles
        // (20,000 kHz: a 4-sample period), so wrapping the index modulo 80,000 keeps the phase
        // continuous.
        const double w = 6.2831853071796 * loKHz[p] / 80000.0;
        for (int i = 0; i < kTableLen; ++i) {
            cosTable[p][i] = std::cos(i * w);
            sinTable[p][i] = std::sin(i * w);
        }
    }
}

int NarrowSweep::Store(const int16_t* block, int /*packetsPerStep*/, int position) {
    const double scale = 1.0 / 32768.0;
    // Counts arrivals for the activity check in WaitPass.
    pairsStored.fetch_add(1, std::memory_order_relaxed);
    for (int p = 0; p < kPairPackets; ++p) {
        // A sweep the worker fell a whole ring behind is lost: what remains of it is dropped
        // until the engine is restarted, and its fetch fails.
        if (overrun.load(std::memory_order_acquire)) return position + kPairPackets;
        const uint64_t n = chunksStored.load(std::memory_order_relaxed);
        // Unsigned difference of the counts is the number of chunks written but not yet consumed;
        // at kRingChunks the next write would land on an unread chunk.
        if (n - chunksConsumed.load(std::memory_order_acquire) >= kRingChunks) {
            std::unique_lock<std::mutex> lk(ringMutex);
            // n stays valid while waiting because Store is the ring's only writer.
            bool room = ringCv.wait_for(lk, std::chrono::milliseconds(kCreditWaitMs), [&] {
                return n - chunksConsumed.load(std::memory_order_acquire) < kRingChunks ||
                       !running.load(std::memory_order_acquire);
            });
            // A stop takes precedence over both room and overrun.
            if (!running.load(std::memory_order_acquire)) return position + kPairPackets;
            // No room: the only free place is the chunk the worker is yet to read (or reading).
            // It is never overwritten.
            if (!room) {
                overruns.fetch_add(1, std::memory_order_relaxed);
                overrun.store(true, std::memory_order_release);
                return position + kPairPackets;
            }
        }
        const int16_t* src = block + static_cast<size_t>(p) * kPacketSamples;
        double* dst = rawRing + static_cast<size_t>(writeChunk) * kPacketSamples;
        // Converts to [-1, 1) full scale.
        for (int i = 0; i < kPacketSamples; ++i) dst[i] = src[i] * scale;
        writeChunk = writeChunk + 1 == kRingChunks ? 0 : writeChunk + 1;
        {
            std::lock_guard<std::mutex> lk(ringMutex);
            // The release store, paired with the worker's acquire, makes the chunk's samples
            // visible before the count says they exist.
            chunksStored.store(n + 1, std::memory_order_release);
            ringCv.notify_all();
        }
    }
    return position + kPairPackets;
}

inline double NarrowSweep::Iir3::step(double x) {
    // Direct form I: three past inputs and three past outputs, updated after each sample.
    const double y = kB[0] * x + kB[1] * x1 + kB[2] * x2 + kB[3] * x3 - kA[1] * y1 - kA[2] * y2 - kA[3] * y3;
    x3 = x2; x2 = x1; x1 = x;
    y3 = y2; y2 = y1; y1 = y;
    return y;
}

void NarrowSweep::DownsampleChunk(const double* in, double* out, const double* cosines,
                                  const double* sines, int outIndex) {
    // Mixer and first low-pass fused, both branches interleaved so their recursions overlap.
    Iir3 fi = iirI, fq = iirQ;
    for (int i = 0; i < kPacketSamples; ++i) {
        mixI[i] = fi.step(in[i] * cosines[i]);
        mixQ[i] = fq.step(in[i] * sines[i]);
    }
    iirI = fi;
    iirQ = fq;
    double* o = out + 2 * static_cast<size_t>(outIndex);
    const int n16 = kPacketSamples / 16;  // 1168
    if (decimation == 16) {
        for (int k = 0; k < n16; ++k) {
            // Decimates by taking every 16th filtered sample and stores each value as the pair (Q,
            // I).
            o[2 * k] = mixQ[16 * k + 15] * kScale16;
            o[2 * k + 1] = mixI[16 * k + 15] * kScale16;
        }
        return;
    }
    // Second stage filters the 5 MS/s stream; taking every 16th of its 1168 outputs leaves 73
    // values.
    Iir3 gi = iirI2, gq = iirQ2;
    for (int k = 0; k < n16; ++k) {
        stageI[k] = gi.step(mixI[16 * k + 15]);
        stageQ[k] = gq.step(mixQ[16 * k + 15]);
    }
    iirI2 = gi;
    iirQ2 = gq;
    for (int k = 0; k < n16 / 16; ++k) {  // 73
        o[2 * k] = stageQ[16 * k + 15] * kScale256;
        o[2 * k + 1] = stageI[16 * k + 15] * kScale256;
    }
}

int NarrowSweep::ProcessThread() {
    // Passed to Process as the scale flag: 0 in log scale, 1 in linear.
    const int scale = spectrum.logScale ? 0 : 1;
    const int perChunk = kPacketSamples / decimation;
    const int skip = kSkipChunks * kPacketSamples / decimation;
    uint64_t chunk = 0;
    // Advances 18,688 samples per chunk modulo 80,000 across both passes and all sweeps, so each
    // oscillator's phase matches the sample's position in the stream.
    int loPosition = 0;
    while (running.load(std::memory_order_acquire)) {
        for (int p = 0; p < passes; ++p) {
            double* region = baseband + 2 * passStride * p;
            for (int c = 0; c < chunksPerPass; ++c) {
                {
                    std::unique_lock<std::mutex> lk(ringMutex);
                    // Waits on the count itself, so a notification sent before the wait began is
                    // not lost.
                    ringCv.wait(lk, [&] {
                        return chunksStored.load(std::memory_order_acquire) > chunk ||
                               !running.load(std::memory_order_acquire);
                    });
                }
                if (!running.load(std::memory_order_acquire)) return 0;
                workerBusy.store(1, std::memory_order_relaxed);
                // Same slot Store filled, since both sides start at 0 and step once per chunk.
                const double* in = rawRing + static_cast<size_t>(chunk % kRingChunks) * kPacketSamples;
                // Chunks of a pass that is longer than its region (never from a sound plan)
                // are mixed but not kept.
                int outIndex = c * perChunk;
                if (static_cast<size_t>(outIndex + perChunk) <= passStride)
                    DownsampleChunk(in, region, cosTable[p] + loPosition, sinTable[p] + loPosition,
                                    outIndex);
                loPosition = (loPosition + kPacketSamples) % 80000;
                ++chunk;
                {
                    std::lock_guard<std::mutex> lk(ringMutex);
                    // Frees this ring slot for Store and wakes it if it is waiting for room.
                    chunksConsumed.store(chunk, std::memory_order_release);
                    ringCv.notify_all();
                }
                workerBusy.store(0, std::memory_order_relaxed);
            }
        }
        if (!running.load(std::memory_order_acquire)) return 0;
        for (int p = 0; p < passes; ++p) {
            workerBusy.store(1, std::memory_order_relaxed);
            // Skips the first kSkipChunks chunks' worth of values, which hold the filter settling
            // after a retune.
            const double* x = baseband + 2 * (passStride * p + skip);
            video->Process(reinterpret_cast<const tq::dsp::cplx*>(x), minTraces + static_cast<size_t>(p) * binCount,
                          maxTraces + static_cast<size_t>(p) * binCount, spectrum.videoUnits, spectrum.detector, scale);
            tq::engine::apply_corrections(minTraces + static_cast<size_t>(p) * binCount,
                                          maxTraces + static_cast<size_t>(p) * binCount, 0, binCount, flatness,
                                          spectrum.logScale);
            workerBusy.store(0, std::memory_order_relaxed);
            // Signalled only after traces and flatness correction are written.
            passReady[p].notify();
        }
    }
    return 0;
}

int NarrowSweep::WaitPass(int pass) {
    if (failed) return TQ_ERR_DEVICE_NOT_STREAMING;
    // Example: passes 2, sweepsTaken 1, pass 0 needs 3 * chunksPerPass chunks stored.
    const uint64_t needed = (sweepsTaken * static_cast<uint64_t>(passes) + static_cast<uint64_t>(pass) + 1) *
                            static_cast<uint64_t>(chunksPerPass);
    const tq::engine::Activity activity{tq::engine::arrivals_of(control, pairsStored),
                                        tq::engine::losses_of(control), &chunksStored, needed, &chunksConsumed,
                                        &workerBusy};
    int st = tq::engine::wait_for(
        [&](int ms) { return overrun.load(std::memory_order_acquire) || passReady[pass].wait_for(ms); }, control,
        activity);
    // An overrun turns even a completed wait into a failure.
    if (st == 0 && overrun.load(std::memory_order_acquire)) st = TQ_ERR_DEVICE_NOT_STREAMING;
    // The worker is now out of step with the analyser until the engine is restarted.
    if (st != 0) failed = true;
    return st;
}

int NarrowSweep::WaitSweep(int passesWanted) {
    int st = 0;
    // Stops at the first failure; sweepsTaken advances only when every wanted pass arrived.
    for (int p = 0; p < passesWanted && st == 0; ++p) st = WaitPass(p);
    if (st == 0) ++sweepsTaken;
    return st;
}

void NarrowSweep::CorrectPass(int pass, const std::vector<double>& corrections) {
    // Pass p's traces start at p * binCount.
    tq::engine::apply_corrections(minTraces, maxTraces, static_cast<size_t>(pass) * binCount, binCount, corrections,
                                  spectrum.logScale);
}

int NarrowSweep::GetStandardSweep(const std::vector<double>& corrections, double* minOut,
                                  double* maxOut, int startBin, int count) {
    // All passes are awaited to keep the chunk counts in step, though only pass 0 is returned.
    int st = WaitSweep(passes);
    if (st != 0) return st;
    CorrectPass(0, corrections);
    // Example: binCount 256, startBin 300 becomes 256 and count becomes 0, so nothing is copied.
    startBin = std::clamp(startBin, 0, binCount);
    count = std::clamp(count, 0, binCount - startBin);
    std::copy(minTraces + startBin, minTraces + startBin + count, minOut);
    std::copy(maxTraces + startBin, maxTraces + startBin + count, maxOut);
    return 0;
}

int NarrowSweep::GetNoiseRejectSweep(const std::vector<double>& corrections, double* minOut,
                                     double* maxOut, int startBin, int count) {
    int st = WaitSweep(passes);
    if (st != 0) return st;
    for (int p = 0; p < passes; ++p) CorrectPass(p, corrections);
    startBin = std::clamp(startBin, 0, binCount);
    count = std::clamp(count, 0, binCount - startBin);
    // With one pass both operands read the same trace and the minimum is that pass.
    const size_t o = passes > 1 ? static_cast<size_t>(binCount) : 0;
    for (int k = 0; k < count; ++k) {
        minOut[k] = std::min(minTraces[startBin + k], minTraces[o + startBin + k]);
        // Both traces take the minimum of the two passes, so a response present in only one of the
        // differently tuned passes drops out.
        maxOut[k] = std::min(maxTraces[startBin + k], maxTraces[o + startBin + k]);
    }
    return 0;
}
