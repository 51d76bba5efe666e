#include "engine_timegate.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "plan.h"
#include "settings.h"
#include "tq_api.h"

namespace {

using tq::engine::thread_cpu_ns;

// Triggers at or before this sample of a capture may still be replaced by a later one.
constexpr int64_t kLatchAfter = 317989;

}  // namespace

int64_t TimeGateEngine::BytesFor(const SweepInfo& info) {
    const int64_t pairs = std::max(0, info.packetsPerStep) / PACKETS_PER_PAIR;
    const int64_t n = std::max(info.fftSize, 16);
    // The capture, the two traces and the spectrum stage's window, frames and transform.
    return 2 * pairs * PAIR_SAMPLES + 2 * 8 * (n / 4) + 8 * (4 * n + 8);
}

TimeGateEngine::TimeGateEngine(const Settings& s, const SweepInfo& info, int delay, unsigned int length,
                               const tq::FetchControl* fetchControl)
    : transfersPerCapture(static_cast<uint32_t>(std::max(0, info.packetsPerStep) / PACKETS_PER_PAIR)),
      captureSamples(static_cast<uint64_t>(transfersPerCapture) * PAIR_SAMPLES),
      fftSize(info.fftSize),
      binCount(info.fftSize / 4),
      gateDelay(delay),
      gateLength(std::min<int64_t>(length, static_cast<int64_t>(captureSamples))),
      ifOffsetBins(info.ifOffsetBins),
      videoUnits(s.videoUnits),
      detector(s.detector),
      linearScale(s.logScale ? 0 : 1),
      capture(tq::engine::make_stream_buffer<int16_t>(std::max<uint64_t>(captureSamples, 1))),
      minTrace(static_cast<size_t>(std::max(binCount, 1)), 0.0),
      maxTrace(static_cast<size_t>(std::max(binCount, 1)), 0.0),
      spectrum(info.fftSize, s.rbwType, s.rbw, s.vbw, s.nonNativeWindowParam,
               static_cast<int>(std::max<int64_t>(gateLength, 1)), s.window),
      handOver(fetchControl) {
    handOver.Start([this] { ProcessThread(); });
}

TimeGateEngine::~TimeGateEngine() { handOver.Stop(); }

void TimeGateEngine::Restart() {
    handOver.Stop();
    triggerPos = -1;
    captureTrigger[0] = captureTrigger[1] = -1;
    capturesDone.store(0, std::memory_order_relaxed);
    handOver.Restart([this] { ProcessThread(); });
}

void TimeGateEngine::SetTriggerPos(int position) {
    if (transfersPerCapture == 0) return;
    // Each mark replaces the one before until one beyond the first pair and a packet (about
    // 3.97 ms) is latched; that one stays.
    if (triggerPos > kLatchAfter) return;
    const uint64_t stored = handOver.pairsStored.load(std::memory_order_relaxed) % transfersPerCapture;
    triggerPos = position + static_cast<int64_t>(stored) * PAIR_SAMPLES;
}

void TimeGateEngine::Store(const int16_t* block) {
    if (transfersPerCapture == 0) return;
    const uint64_t g = handOver.pairsStored.load(std::memory_order_relaxed);
    const uint64_t index = g / transfersPerCapture;
    // The worker still reads the previous capture: never write under it. The next capture is
    // posted only after the fetch took the spectrum, so this does not happen; if it did, the
    // capture is lost rather than silently wrong.
    if (index > capturesDone.load(std::memory_order_acquire)) {
        handOver.overrun.store(true, std::memory_order_release);
        return;
    }
    const uint64_t slot = g % transfersPerCapture;
    std::memcpy(capture.get() + slot * PAIR_SAMPLES, block, sizeof(int16_t) * PAIR_SAMPLES);
    if (slot + 1 == transfersPerCapture) {
        captureTrigger[index & 1] = triggerPos;
        triggerPos = -1;
    }
    handOver.Stored(g + 1, slot + 1 == transfersPerCapture);
}

void TimeGateEngine::ProcessThread() {
    if (transfersPerCapture == 0) return;
    for (uint64_t index = 0;; ++index) {
        if (!handOver.WaitPairs((index + 1) * transfersPerCapture)) return;
        handOver.busy.store(1, std::memory_order_relaxed);
        const int64_t t0 = thread_cpu_ns();
        // Without a trigger the gate starts gateDelay after the capture's start; a gate that
        // would run past the end (a trigger too late for it) ends with the capture, and the
        // fetch says it was moved.
        const int64_t t = captureTrigger[index & 1];
        int64_t start = std::max<int64_t>(t, 0) + gateDelay;
        if (start < 0) start = 0;
        const bool moved = start + gateLength > static_cast<int64_t>(captureSamples);
        if (moved) start = static_cast<int64_t>(captureSamples) - gateLength;
        {
            std::lock_guard<std::mutex> lk(handOver.mutex);
            spectrum.Process(capture.get() + start, minTrace.data(), maxTrace.data(), ifOffsetBins, videoUnits,
                             detector, linearScale);
            lastGateStart.store(start, std::memory_order_release);
            gateMoved.store(moved, std::memory_order_release);
            lastGateNs.store(thread_cpu_ns() - t0, std::memory_order_release);
            // The capture is free for the next one before the fetch can post it.
            capturesDone.store(index + 1, std::memory_order_release);
            handOver.Publish();
        }
        handOver.busy.store(0, std::memory_order_relaxed);
        handOver.Notify();
    }
}

int TimeGateEngine::Get(int n, double* outMin, double* outMax, const std::vector<double>& corrections) {
    std::unique_lock<std::mutex> lk;
    const int st = handOver.Take(lk, transfersPerCapture, capturesDone);
    if (st != TQ_NO_ERROR) return st;
    // The corrections belong to the N/4 analysed bins; the trace is the n in their middle.
    tq::engine::apply_corrections(minTrace.data(), maxTrace.data(), 0, binCount, corrections, linearScale == 0);
    const int count = std::clamp(n, 0, binCount);
    const int off = (binCount - count) / 2;
    std::copy(minTrace.begin() + off, minTrace.begin() + off + count, outMin);
    std::copy(maxTrace.begin() + off, maxTrace.begin() + off + count, outMax);
    return gateMoved.load(std::memory_order_acquire) ? TQ_WARN_ADJUSTED_PARAMETER : TQ_NO_ERROR;
}
