#include "engine_realtime.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "engine_common.h"
#include "plan.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_lib.h"

namespace {

using tq::dsp::cplxf;

static_assert(RealTimeEngine::kRingSize % RealTimeEngine::kPairSamples == 0,
              "pairs never straddle the ring's end");
static_assert(RealTimeEngine::kPairSamples == PAIR_SAMPLES, "one Store is one transfer pair");

constexpr int64_t kNone = INT64_MAX;

}  // namespace

RealTimeEngine::RealTimeEngine(const Settings* settings, const SweepInfo* info, int frames,
                               const tq::FetchControl* control)
    : control(control),
      fftSize(info->fftSize),
      binsPerFrame(info->fftSize / 4),
      framesPerTrace(std::max(frames, 1)),
      detector(settings->detector),
      logScale(settings->logScale),
      fft((TQ_ASSERT(tq::is_pow_two(info->fftSize) && info->fftSize >= 16 && info->fftSize <= 65536),
           info->fftSize)) {
    const int N = fftSize;
    const int q = binsPerFrame;
    traceLength = std::clamp(info->traceLength, 0, q);
    // The kept quarter of the spectrum (10 to 30 MHz around the 20 MHz IF), moved by the IF
    // offset but never past the spectrum's ends.
    firstBin = std::clamp(N / 8 + info->ifOffsetBins, 0, N / 2 + 1 - q);

    // A claim covers at least 1,024 hop samples, so the claim lock is taken rarely.
    framesPerGroup = N >= 4096 ? 1 : 4096 / N;
    // A trace shorter than a group still needs one slot (the doubling below would never end).
    groupSlots = std::max(1, framesPerTrace / framesPerGroup);
    traceSlots = 32;
    while (groupSlots <= 127) {
        groupSlots *= 2;
        traceSlots *= 2;
    }
    // Few, larger groups for long traces, as long as a group's overhang fits the guard.
    while (groupSlots > 2048 && 2 * framesPerGroup * q + 3 * N / 4 <= kGuardSize) {
        groupSlots >>= 1;
        framesPerGroup *= 2;
    }
    binsPerGroup = q * framesPerGroup;
    groupSpan = (framesPerGroup - 1) * q + N;

    ring = MakeArray(static_cast<size_t>(kRingSize) + kGuardSize);
    window = MakeArray(static_cast<size_t>(N));
    groups = MakeArray(static_cast<size_t>(groupSlots) * binsPerGroup);
    maxTraces = MakeArray(static_cast<size_t>(traceSlots) * q);
    minTraces = MakeArray(static_cast<size_t>(traceSlots) * q);
    scratchMin = MakeArray(static_cast<size_t>(q));
    scratchMax = MakeArray(static_cast<size_t>(q));
    for (Worker& w : work) {
        w.frame = MakeArray(static_cast<size_t>(N));
        w.spectrum = MakeArray(static_cast<size_t>(N) + 2);
    }
    // The forward transform runs unscaled: its 1/N lives in the window.
    tq::build_rt_window(window.get(), N);
    tq::dsp::mul_const(window.get(), 1.0f / static_cast<float>(N), window.get(), static_cast<size_t>(N));

    groupDone = std::vector<std::atomic<int64_t>>(static_cast<size_t>(groupSlots));
    for (auto& d : groupDone) d.store(-1, std::memory_order_relaxed);
    groupFlags.assign(static_cast<size_t>(groupSlots), 0);
    slotSeq.assign(static_cast<size_t>(traceSlots), -1);
    slotFlags.assign(static_cast<size_t>(traceSlots), 0);
    for (auto& f : inFlight) f.store(kNone, std::memory_order_relaxed);

    int started = 0;
    try {
        threads[0] = std::thread(&RealTimeEngine::AccumulateThread, this);
        ++started;
        threads[1] = std::thread(&RealTimeEngine::FFTThread, this, 0);
        ++started;
        threads[2] = std::thread(&RealTimeEngine::FFTThread, this, 1);
        ++started;
    } catch (...) {
        Stop();
        for (int i = 0; i < started; ++i) threads[i].join();
        throw;
    }
}

RealTimeEngine::~RealTimeEngine() {
    Stop();
    // Workers first, then the accumulator, which may still be handing a slot back to them.
    if (threads[1].joinable()) threads[1].join();
    if (threads[2].joinable()) threads[2].join();
    if (threads[0].joinable()) threads[0].join();
}

void RealTimeEngine::Stop() {
    {
        // Under the trace lock, so a Get between its test and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lk(traceMutex);
        running.store(false, std::memory_order_release);
    }
    traceCv.notify_all();
}

bool RealTimeEngine::Nap() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return running.load(std::memory_order_acquire);
}

int64_t RealTimeEngine::Backlog() const {
    return written.load(std::memory_order_acquire) - claimPos.load(std::memory_order_acquire);
}

int64_t RealTimeEngine::TracesPublished() const {
    std::lock_guard<std::mutex> lk(traceMutex);
    return published;
}

bool RealTimeEngine::Drained() const {
    // Without the claim lock, which a worker holds while it waits for samples. No claim can
    // follow once too few samples are left, and then every group claimed so far has a number
    // below nextGroup.
    if (written.load(std::memory_order_acquire) - claimPos.load(std::memory_order_seq_cst) >= groupSpan) return false;
    return groupsConsumed.load(std::memory_order_acquire) == nextGroup.load(std::memory_order_seq_cst);
}

// ---- transport thread -----------------------------------------------------------------------

void RealTimeEngine::Store(const int16_t* samples, bool outOfSequence, bool overflow) {
    pairsStored.fetch_add(1, std::memory_order_relaxed);
    const int64_t at = written.load(std::memory_order_relaxed);
    // The oldest sample still needed: the next claim, or a group a worker is reading. Each
    // worker publishes its group's start before it moves the claim position on, so whichever
    // value is read here, no sample a worker reads is overwritten.
    int64_t needed = claimPos.load(std::memory_order_seq_cst);
    needed = std::min(needed, inFlight[0].load(std::memory_order_seq_cst));
    needed = std::min(needed, inFlight[1].load(std::memory_order_seq_cst));
    // Once the workers are a whole ring behind, pairs are dropped (rather than written over
    // samples they still read, so every frame stays whole) until they have caught up to within
    // kResumeBacklog. Dropping one pair whenever one fits would leave a hole in every trace of an
    // overloaded host; this way the stream resumes in runs of at least 12 pairs (45 ms), long
    // enough for whole traces between the holes. The traces across a hole report it.
    const bool full = at + kPairSamples - kRingSize > needed;
    if (full || (dropping && at - needed > kResumeBacklog)) {
        dropping = true;
        droppedPairs.fetch_add(1, std::memory_order_relaxed);
        // A warning the dropped pair carried goes with the next pair kept.
        holeKind |= kDroppedBefore | (overflow ? kOverflow : 0);
        return;
    }
    dropping = false;
    const int64_t pos = at % kRingSize;
    if (pos == 0) tq::dsp::convert(samples, ring.get() + kRingSize, static_cast<size_t>(kGuardSize));
    tq::dsp::convert(samples, ring.get() + pos, static_cast<size_t>(kPairSamples));
    pairFlags[(at / kPairSamples) % kPairFlagSlots] =
        static_cast<uint8_t>(holeKind | (outOfSequence ? kOutOfSequence : 0) | (overflow ? kOverflow : 0));
    holeKind = 0;
    written.store(at + kPairSamples, std::memory_order_release);
}

void RealTimeEngine::Lost() { holeKind |= kLostBefore; }

// ---- workers ----------------------------------------------------------------------------------

void RealTimeEngine::FFTThread(int w) {
    Worker& me = work[w];
    const int N = fftSize;
    const int q = binsPerFrame;
    const size_t n = static_cast<size_t>(N);
    for (;;) {
        int64_t start, group;
        {
            // The claim lock is held while waiting for samples (1 ms polls), so the two workers
            // claim consecutive groups in turn.
            std::lock_guard<std::mutex> lk(claimMutex);
            for (;;) {
                if (!running.load(std::memory_order_acquire)) return;
                if (written.load(std::memory_order_acquire) - claimPos.load(std::memory_order_relaxed) >= groupSpan)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            start = claimPos.load(std::memory_order_relaxed);
            group = nextGroup.fetch_add(1, std::memory_order_seq_cst);
            inFlight[w].store(start, std::memory_order_seq_cst);
            claimPos.store(start + binsPerGroup, std::memory_order_seq_cst);
        }
        const int slot = static_cast<int>(group % groupSlots);
        // The slot is free once the accumulator has taken the group that used it a lap ago.
        while (groupsConsumed.load(std::memory_order_acquire) <= group - groupSlots) {
            if (!Nap()) {
                inFlight[w].store(kNone, std::memory_order_release);
                return;
            }
        }

        busyWorkers.fetch_add(1, std::memory_order_relaxed);
        const float* src = ring.get() + start % kRingSize;
        float* dst = groups.get() + static_cast<size_t>(slot) * binsPerGroup;
        const cplxf* bins = reinterpret_cast<const cplxf*>(me.spectrum.get()) + firstBin;
        for (int i = 0; i < framesPerGroup; ++i) {
            tq::dsp::mul(src + static_cast<size_t>(i) * q, window.get(), me.frame.get(), n);
            fft.forward_unscaled(me.frame.get(), me.spectrum.get());
            tq::dsp::power(bins, dst + static_cast<size_t>(i) * q, static_cast<size_t>(q));
        }

        // Holes the group's samples span: a pair boundary inside the group with a hole before
        // it, or a pair whose packets were out of sequence.
        const int64_t k0 = start / kPairSamples;
        const int64_t k1 = (start + groupSpan - 1) / kPairSamples;
        uint8_t flags = pairFlags[k0 % kPairFlagSlots] & (kOutOfSequence | kOverflow);
        for (int64_t k = k0 + 1; k <= k1; ++k) flags |= pairFlags[k % kPairFlagSlots];

        inFlight[w].store(kNone, std::memory_order_release);
        busyWorkers.fetch_sub(1, std::memory_order_relaxed);
        groupFlags[static_cast<size_t>(slot)] = flags;
        groupDone[static_cast<size_t>(slot)].store(group, std::memory_order_release);
    }
}

void RealTimeEngine::AccumulateThread() {
    const int q = binsPerFrame;
    const size_t nq = static_cast<size_t>(q);
    const bool average = detector == TQ_DETECTOR_AVERAGE;
    const float scale = 1.0f / static_cast<float>(framesPerTrace);
    int frameCount = 0;
    int64_t trace = 0;
    uint8_t flags = 0;
    for (int64_t group = 0;;) {
        if (!running.load(std::memory_order_acquire)) return;
        const int slot = static_cast<int>(group % groupSlots);
        if (groupDone[static_cast<size_t>(slot)].load(std::memory_order_acquire) != group) {
            Nap();
            continue;
        }
        const float* frames = groups.get() + static_cast<size_t>(slot) * binsPerGroup;
        const uint8_t groupFlag = groupFlags[static_cast<size_t>(slot)];
        for (int i = 0; i < framesPerGroup; ++i) {
            const float* f = frames + static_cast<size_t>(i) * q;
            const int ts = static_cast<int>(trace % traceSlots);
            float* mx = maxTraces.get() + static_cast<size_t>(ts) * q;
            float* mn = minTraces.get() + static_cast<size_t>(ts) * q;
            if (frameCount == 0) {
                // The slot's old trace is gone from here on: a fetch must not take it.
                {
                    std::lock_guard<std::mutex> lk(traceMutex);
                    slotSeq[static_cast<size_t>(ts)] = -1;
                }
                flags = 0;
                // The first frame is copied, so nothing of the slot's previous trace leaks in.
                if (average) {
                    tq::dsp::mul_const(f, scale, mx, nq);
                } else {
                    tq::dsp::copy(f, mx, nq);
                    tq::dsp::copy(f, mn, nq);
                }
            } else if (average) {
                tq::dsp::weighted_sum(mx, 1.0f, f, scale, mx, nq);
            } else {
                tq::dsp::max(mx, f, mx, nq);
                tq::dsp::min(mn, f, mn, nq);
            }
            flags |= groupFlag;
            if (++frameCount == framesPerTrace) {
                frameCount = 0;
                {
                    std::lock_guard<std::mutex> lk(traceMutex);
                    slotSeq[static_cast<size_t>(ts)] = trace;
                    slotFlags[static_cast<size_t>(ts)] = flags;
                    published = trace + 1;
                }
                traceCv.notify_all();
                ++trace;
            }
        }
        ++group;
        groupsConsumed.store(group, std::memory_order_release);
        groupsFolded.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---- caller's thread --------------------------------------------------------------------------

int RealTimeEngine::Get(int arraySize, double* minTrace, double* maxTrace, const std::vector<double>& corrections) {
    if (arraySize <= 0) return TQ_ERR_BUFFER_TOO_SMALL;
    const int q = binsPerFrame;
    const int n = std::min(arraySize, traceLength);
    const int off = (q - n) / 2;
    uint8_t flags = 0;
    bool stopped = false;
    auto take = [&](int ms) {
        std::unique_lock<std::mutex> lk(traceMutex);
        if (published <= nextTrace && ms > 0) traceCv.wait_for(lk, std::chrono::milliseconds(ms));
        if (!running.load(std::memory_order_acquire)) return stopped = true;
        if (published <= nextTrace) return false;
        // The slot of trace `published` is being rebuilt, which overwrote trace published -
        // traceSlots: a caller that fell that far behind resumes at the oldest trace still whole.
        const int64_t t = std::max(nextTrace, published - traceSlots + 1);
        const size_t ts = static_cast<size_t>(t % traceSlots);
        TQ_ASSERT(slotSeq[ts] == t);
        const float* mx = maxTraces.get() + ts * q + off;
        const float* mn = (detector == TQ_DETECTOR_AVERAGE ? maxTraces.get() : minTraces.get()) + ts * q + off;
        if (n > 0) {
            tq::dsp::copy(mx, scratchMax.get(), static_cast<size_t>(n));
            tq::dsp::copy(mn, scratchMin.get(), static_cast<size_t>(n));
        }
        flags = slotFlags[ts];
        tracesNotFetched.fetch_add(static_cast<uint64_t>(t - nextTrace), std::memory_order_relaxed);
        nextTrace = t + 1;
        return true;
    };
    // A stream never has all it needs: behind a device only pairs that brought data show the
    // analyser alive (workers busy with what was stored before it fell silent do not); an engine
    // driven directly counts its own work too.
    const tq::engine::Activity activity{tq::engine::arrivals_of(control, pairsStored), tq::engine::losses_of(control),
                                        control ? &pairsStored : nullptr, control ? UINT64_MAX : 0, &groupsFolded,
                                        &busyWorkers};
    const int r = tq::engine::wait_for(take, control, activity);
    if (stopped) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (r < 0) return r;

    // Convert outside the lock, in our own scratch: the slot may be rebuilt meanwhile.
    const size_t m = static_cast<size_t>(std::max(n, 0));
    for (float* v : {scratchMin.get(), scratchMax.get()}) {
        if (logScale) {
            tq::dsp::ln(v, v, m);
            tq::dsp::mul_const(v, 4.3429446f, v, m);  // 10 / ln 10
        } else {
            tq::dsp::sqrt(v, v, m);
            tq::dsp::mul_const(v, 223.6f, v, m);  // sqrt(50 ohm * 1000): mW to mV
        }
    }
    tq::dsp::convert(scratchMin.get(), minTrace, m);
    tq::dsp::convert(scratchMax.get(), maxTrace, m);
    // The plan's corrections: one per bin of the frame's kept quarter.
    const size_t have = corrections.size() > static_cast<size_t>(off) ? corrections.size() - off : 0;
    const size_t c = std::min(have, m);
    const double* corr = corrections.data() + (c ? off : 0);
    for (size_t i = 0; i < c; ++i) {
        if (logScale) {
            minTrace[i] += corr[i];
            maxTrace[i] += corr[i];
        } else {
            minTrace[i] *= corr[i];
            maxTrace[i] *= corr[i];
        }
    }

    // The analyser's own warning first, with the trace made of the pair that carried it.
    if (flags & kOverflow) return TQ_WARN_ADC_OVERFLOW;
    if (flags & kLostBefore) return TQ_ERR_DEVICE_NOT_STREAMING;
    if (flags & (kDroppedBefore | kOutOfSequence)) return TQ_ERR_PACKET_FRAMING;
    return TQ_NO_ERROR;
}
