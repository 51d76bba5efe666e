#include "engine_narrow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "device.h"
#include "settings.h"
#include "tq_api.h"
#if __has_include("video_dsiir.h")
#include "video_dsiir.h"
#define TQ_NARROW_HAVE_VIDEO 1
#endif

namespace {

constexpr int kPacketSamples = 18688;
constexpr int kPairPackets = 16;
constexpr int kTableLen = 98688;  // 80,000 (one period of any whole-kHz tone) + one chunk
constexpr int kIdleLimitMs = 1200;
// How long the transport may wait for the worker to free a ring chunk before the sweep is
// given up as overrun (the worker normally needs a fraction of a chunk's 233.6 us).
constexpr int kCreditWaitMs = 1000;

// Third-order low-pass shared by every stage; un-normalised (DC gain ~1.815e6), which the
// output scale factors undo.
constexpr double kB[4] = {1.0, 3.0, 3.0, 1.0};
constexpr double kA[4] = {1.0, -2.9742242332, 2.9489610998, -0.9747324599};
constexpr double kScale16 = 3.89495e-07;
constexpr double kScale256 = 2.14545e-13;

double* alloc_doubles(size_t n) {
    if (n == 0) n = 1;
    void* p = nullptr;
    if (posix_memalign(&p, 64, n * sizeof(double)) != 0) throw std::bad_alloc();
    return static_cast<double*>(p);
}

}  // namespace

long long NarrowSweep::BytesFor(const SweepInfo& info) {
    const long long dec = info.decimation == 256 ? 256 : 16;
    const long long n = std::max<long long>(16, info.fftSize / dec);
    const long long passes = std::clamp(info.stepCount, 1, 2);
    const long long perPass = static_cast<long long>(info.samplesPerStep) / dec + n;
    long long bytes = 16 * passes * perPass;                                 // baseband
    bytes += 2 * 8 * passes * (n / 4);                                       // pass traces
    bytes += 8LL * kRingChunks * kPacketSamples + 6LL * 8 * kPacketSamples;  // ring, mixers
    bytes += 4LL * 8 * kTableLen;                                            // oscillators
    bytes += 16 * 3 * n + 8 * 2 * (n / 4);                                   // spectrum stage
    return bytes;
}

NarrowSweep::NarrowSweep(const SweepInfo* info, const Settings* s)
    : sweepInfo(info),
      settings(s),
      rbwType(s->rbwType),
      rbw(s->rbw),
      vbw(s->vbw),
      nonNativeWindowParam(s->nonNativeWindowParam),
      detector(s->detector),
      videoUnits(s->videoUnits),
      logScale(s->logScale),
      window(s->window) {
    decimation = info->decimation == 256 ? 256 : 16;
    fftSize = std::max(16, static_cast<int>(info->fftSize) / decimation);
    binCount = fftSize / 4;
    samplesPerStep = info->samplesPerStep;
    chunksPerPass = std::max(1, samplesPerStep / kPacketSamples);
    passes = std::clamp(static_cast<int>(info->stepCount), 1, 2);

    const int perChunk = kPacketSamples / decimation;  // 1168 or 73
    const int skip = kSkipChunks * kPacketSamples / decimation;
    const int produced = chunksPerPass * perChunk;
    usableValues = std::max(produced - skip, fftSize);
    passStride = static_cast<size_t>(skip) + static_cast<size_t>(usableValues);

    try {
        for (int p = 0; p < 2; ++p) {
            cosTable[p] = alloc_doubles(kTableLen);
            sinTable[p] = alloc_doubles(kTableLen);
        }
        rawRing = alloc_doubles(static_cast<size_t>(kRingChunks) * kPacketSamples);
        baseband = alloc_doubles(2 * passStride * passes);
        std::memset(baseband, 0, 2 * passStride * passes * sizeof(double));
        maxTraces = alloc_doubles(static_cast<size_t>(passes) * binCount);
        minTraces = alloc_doubles(static_cast<size_t>(passes) * binCount);
        mixI = alloc_doubles(kPacketSamples);
        mixQ = alloc_doubles(kPacketSamples);
        stageI = alloc_doubles(kPacketSamples);
        stageQ = alloc_doubles(kPacketSamples);
    } catch (...) {
        for (int p = 0; p < 2; ++p) {
            free(cosTable[p]);
            free(sinTable[p]);
        }
        free(rawRing);
        free(baseband);
        free(maxTraces);
        free(minTraces);
        free(mixI);
        free(mixQ);
        free(stageI);
        free(stageQ);
        throw;
    }
    passReady = std::vector<tq::StepEvent>(static_cast<size_t>(passes));
    // Tables for the default oscillators, so a sweep posted without a plan still mixes sensibly.
    SetupDownsamplingLOs();
    running.store(true, std::memory_order_release);
    worker = std::thread(&NarrowSweep::ProcessThread, this);
}

NarrowSweep::~NarrowSweep() {
    running.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lk(ringMutex);
        ringCv.notify_all();
    }
    for (auto& e : passReady) e.wake_all();
    if (worker.joinable()) worker.join();
    for (int p = 0; p < 2; ++p) {
        free(cosTable[p]);
        free(sinTable[p]);
    }
    free(rawRing);
    free(baseband);
    free(maxTraces);
    free(minTraces);
    free(mixI);
    free(mixQ);
    free(stageI);
    free(stageQ);
}

void NarrowSweep::SetupDownsamplingLOs() {
    for (int p = 0; p < 2; ++p) {
        if (loKHz[p] == builtLoKHz[p]) continue;
        builtLoKHz[p] = loKHz[p];
        const double w = 6.2831853071796 * loKHz[p] / 80000.0;
        for (int i = 0; i < kTableLen; ++i) {
            cosTable[p][i] = std::cos(i * w);
            sinTable[p][i] = std::sin(i * w);
        }
    }
}

int NarrowSweep::Store(const int16_t* block, int /*packetsPerStep*/, int position) {
    const double scale = 1.0 / 32768.0;
    for (int p = 0; p < kPairPackets; ++p) {
        const uint64_t n = chunksStored.load(std::memory_order_relaxed);
        if (n - chunksConsumed.load(std::memory_order_acquire) >= kRingChunks) {
            std::unique_lock<std::mutex> lk(ringMutex);
            bool room = ringCv.wait_for(lk, std::chrono::milliseconds(kCreditWaitMs), [&] {
                return n - chunksConsumed.load(std::memory_order_acquire) < kRingChunks ||
                       !running.load(std::memory_order_acquire);
            });
            if (!running.load(std::memory_order_acquire)) return position + kPairPackets;
            // No room: the chunk the worker has yet to read is overwritten, so this sweep's
            // result is unusable; the counts stay aligned for the next sweep.
            if (!room) overrun.store(true, std::memory_order_release);
        }
        const int16_t* src = block + static_cast<size_t>(p) * kPacketSamples;
        double* dst = rawRing + static_cast<size_t>(writeChunk) * kPacketSamples;
        for (int i = 0; i < kPacketSamples; ++i) dst[i] = src[i] * scale;
        writeChunk = writeChunk + 1 == kRingChunks ? 0 : writeChunk + 1;
        {
            std::lock_guard<std::mutex> lk(ringMutex);
            chunksStored.store(n + 1, std::memory_order_release);
            ringCv.notify_all();
        }
    }
    return position + kPairPackets;
}

void NarrowSweep::DownsampleChunk(const double* in, double* out, const double* cosines,
                                  const double* sines, int outIndex) {
    // Mixer and first low-pass fused, both branches interleaved so their recursions overlap.
    Iir3 fi = iirI, fq = iirQ;
    for (int i = 0; i < kPacketSamples; ++i) {
        const double xi = in[i] * cosines[i];
        const double xq = in[i] * sines[i];
        const double yi = kB[0] * xi + kB[1] * fi.x1 + kB[2] * fi.x2 + kB[3] * fi.x3 -
                          kA[1] * fi.y1 - kA[2] * fi.y2 - kA[3] * fi.y3;
        const double yq = kB[0] * xq + kB[1] * fq.x1 + kB[2] * fq.x2 + kB[3] * fq.x3 -
                          kA[1] * fq.y1 - kA[2] * fq.y2 - kA[3] * fq.y3;
        fi.x3 = fi.x2; fi.x2 = fi.x1; fi.x1 = xi;
        fi.y3 = fi.y2; fi.y2 = fi.y1; fi.y1 = yi;
        fq.x3 = fq.x2; fq.x2 = fq.x1; fq.x1 = xq;
        fq.y3 = fq.y2; fq.y2 = fq.y1; fq.y1 = yq;
        mixI[i] = yi;
        mixQ[i] = yq;
    }
    iirI = fi;
    iirQ = fq;
    double* o = out + 2 * static_cast<size_t>(outIndex);
    const int n16 = kPacketSamples / 16;  // 1168
    if (decimation == 16) {
        for (int k = 0; k < n16; ++k) {
            o[2 * k] = mixQ[16 * k + 15] * kScale16;
            o[2 * k + 1] = mixI[16 * k + 15] * kScale16;
        }
        return;
    }
    Iir3 gi = iirI2, gq = iirQ2;
    for (int k = 0; k < n16; ++k) {
        const double xi = mixI[16 * k + 15];
        const double xq = mixQ[16 * k + 15];
        const double yi = kB[0] * xi + kB[1] * gi.x1 + kB[2] * gi.x2 + kB[3] * gi.x3 -
                          kA[1] * gi.y1 - kA[2] * gi.y2 - kA[3] * gi.y3;
        const double yq = kB[0] * xq + kB[1] * gq.x1 + kB[2] * gq.x2 + kB[3] * gq.x3 -
                          kA[1] * gq.y1 - kA[2] * gq.y2 - kA[3] * gq.y3;
        gi.x3 = gi.x2; gi.x2 = gi.x1; gi.x1 = xi;
        gi.y3 = gi.y2; gi.y2 = gi.y1; gi.y1 = yi;
        gq.x3 = gq.x2; gq.x2 = gq.x1; gq.x1 = xq;
        gq.y3 = gq.y2; gq.y2 = gq.y1; gq.y1 = yq;
        stageI[k] = yi;
        stageQ[k] = yq;
    }
    iirI2 = gi;
    iirQ2 = gq;
    for (int k = 0; k < n16 / 16; ++k) {  // 73
        o[2 * k] = stageQ[16 * k + 15] * kScale256;
        o[2 * k + 1] = stageI[16 * k + 15] * kScale256;
    }
}

int NarrowSweep::ProcessThread() {
    // Planning the stage's FFT counts as work for the bounded get waits.
    workerBusy.store(1, std::memory_order_relaxed);
#ifdef TQ_NARROW_HAVE_VIDEO
    VideoNarrow video(fftSize, rbwType, rbw * decimation, vbw * decimation, nonNativeWindowParam,
                      usableValues, window);
#endif
    workerBusy.store(0, std::memory_order_relaxed);
    const int scale = logScale ? 0 : 1;
    const int perChunk = kPacketSamples / decimation;
    const int skip = kSkipChunks * kPacketSamples / decimation;
    uint64_t chunk = 0;
    int loPosition = 0;
    while (running.load(std::memory_order_acquire)) {
        for (int p = 0; p < passes; ++p) {
            double* region = baseband + 2 * passStride * p;
            for (int c = 0; c < chunksPerPass; ++c) {
                {
                    std::unique_lock<std::mutex> lk(ringMutex);
                    ringCv.wait(lk, [&] {
                        return chunksStored.load(std::memory_order_acquire) > chunk ||
                               !running.load(std::memory_order_acquire);
                    });
                }
                if (!running.load(std::memory_order_acquire)) return 0;
                workerBusy.store(1, std::memory_order_relaxed);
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
                    chunksConsumed.store(chunk, std::memory_order_release);
                    ringCv.notify_all();
                }
                workerBusy.store(0, std::memory_order_relaxed);
            }
        }
        if (!running.load(std::memory_order_acquire)) return 0;
        for (int p = 0; p < passes; ++p) {
            workerBusy.store(1, std::memory_order_relaxed);
            const double* x = baseband + 2 * (passStride * p + skip);
#ifdef TQ_NARROW_HAVE_VIDEO
            video.Process(reinterpret_cast<const tq::dsp::cplx*>(x), minTraces + static_cast<size_t>(p) * binCount,
                          maxTraces + static_cast<size_t>(p) * binCount, videoUnits, detector, scale);
#else
            (void)x;
            (void)scale;
#endif
            workerBusy.store(0, std::memory_order_relaxed);
            passReady[p].notify();
        }
    }
    return 0;
}

int NarrowSweep::WaitPass(int pass) {
    if (failed) return TQ_ERR_DEVICE_NOT_STREAMING;
    uint64_t lastStored = chunksStored.load(std::memory_order_relaxed);
    uint64_t lastConsumed = chunksConsumed.load(std::memory_order_relaxed);
    auto lastMove = std::chrono::steady_clock::now();
    for (;;) {
        if (passReady[pass].wait_for(100)) return 0;
        uint64_t s = chunksStored.load(std::memory_order_relaxed);
        uint64_t c = chunksConsumed.load(std::memory_order_relaxed);
        auto now = std::chrono::steady_clock::now();
        if (s != lastStored || c != lastConsumed || workerBusy.load(std::memory_order_relaxed)) {
            lastStored = s;
            lastConsumed = c;
            lastMove = now;
        } else if (now - lastMove > std::chrono::milliseconds(kIdleLimitMs)) {
            // The worker is now a pass out of step with the analyser: give up on this engine.
            failed = true;
            return TQ_ERR_DEVICE_NOT_STREAMING;
        }
    }
}

void NarrowSweep::CorrectPass(int pass, const std::vector<double>& corrections) {
    const size_t base = static_cast<size_t>(pass) * binCount;
    size_t avail = corrections.size() > base ? corrections.size() - base : 0;
    int n = static_cast<int>(std::min<size_t>(avail, static_cast<size_t>(binCount)));
    double* mn = minTraces + base;
    double* mx = maxTraces + base;
    const double* c = corrections.data() + (avail ? base : 0);
    if (logScale) {
        for (int b = 0; b < n; ++b) {
            mn[b] += c[b];
            mx[b] += c[b];
        }
    } else {
        for (int b = 0; b < n; ++b) {
            mn[b] *= c[b];
            mx[b] *= c[b];
        }
    }
}

int NarrowSweep::GetStandardSweep(const std::vector<double>& corrections, double* minOut,
                                  double* maxOut, int startBin, int count) {
    int st = WaitPass(0);
    if (st != 0) return st;
    if (overrun.exchange(false)) return TQ_ERR_DEVICE_NOT_STREAMING;
    CorrectPass(0, corrections);
    startBin = std::clamp(startBin, 0, binCount);
    count = std::clamp(count, 0, binCount - startBin);
    std::copy(minTraces + startBin, minTraces + startBin + count, minOut);
    std::copy(maxTraces + startBin, maxTraces + startBin + count, maxOut);
    return 0;
}

int NarrowSweep::GetNoiseRejectSweep(const std::vector<double>& corrections, double* minOut,
                                     double* maxOut, int startBin, int count) {
    int st = WaitPass(0);
    if (st == 0 && passes > 1) st = WaitPass(1);
    if (st != 0) return st;
    if (overrun.exchange(false)) return TQ_ERR_DEVICE_NOT_STREAMING;
    for (int p = 0; p < passes; ++p) CorrectPass(p, corrections);
    startBin = std::clamp(startBin, 0, binCount);
    count = std::clamp(count, 0, binCount - startBin);
    const size_t o = passes > 1 ? static_cast<size_t>(binCount) : 0;
    for (int k = 0; k < count; ++k) {
        minOut[k] = std::min(minTraces[startBin + k], minTraces[o + startBin + k]);
        maxOut[k] = std::min(maxTraces[startBin + k], maxTraces[o + startBin + k]);
    }
    return 0;
}
