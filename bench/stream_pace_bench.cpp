// Streams at the analyser's own pace (pace=realtime: 80 MS/s into a FIFO of 7.5 ms per endpoint)
// through the public interface, each for TQ_BENCH_PACED_SECONDS (default 60), the first stream
// after an open:
// - PacedRealTime: real-time traces (RBW 10 kHz, 16 ms sweep time);
// - PacedRaw20: raw 20 MHz blocks.
// Counters: fetched (traces or blocks), failed (fetches that did not return 0), skipped (pairs the
// engine left out because it, or the caller, fell behind), lost (packets the analyser's FIFOs
// lost because the host had no transfer queued in time). The goal for the last three is 0 on an
// idle machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "device.h"
#include "engine_raw.h"
#include "engine_realtime.h"
#include "tq_api.h"
#include "tqsim.h"

namespace tq_api_testing {
Device* device_of(int handle);
}

namespace {

using Clock = std::chrono::steady_clock;

double paced_seconds() {
    const char* env = std::getenv("TQ_BENCH_PACED_SECONDS");
    return env ? std::atof(env) : 60.0;
}

// Opens the analyser of a paced scene and starts `start`; fetches with `fetch` for the run's
// length and reports the counters.
template <class Start, class Fetch, class Skipped>
void paced_run(benchmark::State& state, Start start, Fetch fetch, Skipped skippedOf) {
    tqsim::set_scene("analyser=lumor;pace=realtime;tone=1.0031e9,-30");
    int h = -1;
    if (tqOpenDevice(&h) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    const uint64_t lostBefore = tqsim::fifo_lost_packets(0);
    double fetched = 0, failed = 0, skipped = 0;
    for (auto _ : state) {
        if (start(h) != 0) {
            state.SkipWithError("initiate failed");
            break;
        }
        const auto until = Clock::now() + std::chrono::duration<double>(paced_seconds());
        while (Clock::now() < until) {
            if (fetch(h) != 0) ++failed;
            ++fetched;
        }
        if (const Device* d = tq_api_testing::device_of(h)) skipped = skippedOf(*d);
        tqAbort(h);
    }
    tqCloseDevice(h);
    state.counters["fetched"] = fetched;
    state.counters["failed"] = failed;
    state.counters["skipped"] = skipped;
    state.counters["lost"] = static_cast<double>(tqsim::fifo_lost_packets(0) - lostBefore);
}

void PacedRealTime(benchmark::State& state) {
    std::vector<double> mn(1 << 16), mx(1 << 16);
    paced_run(
        state,
        [](int h) {
            int s;
            if ((s = tqConfigureCenterSpan(h, 1e9, 20e6)) != 0) return s;
            if ((s = tqConfigureLevel(h, -20.0, TQ_ATTEN_AUTO)) != 0) return s;
            if ((s = tqConfigureSweepCoupling(h, 10e3, 10e3, 0.016, TQ_RBW_NATIVE, TQ_REJECTION_OFF)) != 0) return s;
            return tqInitiate(h, TQ_MODE_REAL_TIME, 0);
        },
        [&](int h) { return tqFetchTrace(h, static_cast<int>(mn.size()), mn.data(), mx.data()); },
        [](const Device& d) { return d.realTimeEngine ? static_cast<double>(d.realTimeEngine->DroppedPairs()) : 0.0; });
}
BENCHMARK(PacedRealTime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PacedRaw20(benchmark::State& state) {
    std::vector<float> block(299008);
    paced_run(
        state,
        [](int h) {
            int s;
            if ((s = tqConfigureCenterSpan(h, 1000.1e6, 20e6)) != 0) return s;
            if ((s = tqConfigureLevel(h, -10.0, TQ_ATTEN_AUTO)) != 0) return s;
            return tqInitiate(h, TQ_MODE_RAW_STREAM, TQ_RAW_STREAM_20MHZ);
        },
        [&](int h) { return tqFetchRaw(h, block.data(), nullptr); },
        [](const Device& d) { return d.rawEngine ? static_cast<double>(d.rawEngine->Dropped()) : 0.0; });
}
BENCHMARK(PacedRaw20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
