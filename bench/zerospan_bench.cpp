// Zero-span worker throughput: captures planned by the first model's own zero-span plan (on a
// device without a transport), fed to the engine pair by pair as the transport would, timed by
// the worker thread's CPU time for the whole capture (mixing, filtering, detection, video filter,
// positioning): one core's work.
// Counters: capture_MSps is analyser samples per second of worker CPU; x_realtime divides it by
// the analyser's 80 MS/s (goal >= 2); rbw_Hz is the RBW benchmarked. "Narrowest" is the lowest
// RBW (VBW = RBW, sweep time 1 ms, trigger time-out 10 ms) the plan accepts for each trigger
// type, found by asking the plan.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "device.h"
#include "device_lumor.h"
#include "engine_zerospan.h"
#include "settings.h"
#include "tq_api.h"

namespace {

struct Plan {
    std::unique_ptr<DeviceLumo> dev{new DeviceLumo(nullptr)};
    int status = 0;
    Plan(double rbw, double vbw, double sweepTime, int trigger) {
        dev->InitDevice();
        Settings& s = *dev->settings;
        s.ConfigSweepCoupling(rbw, vbw, sweepTime, TQ_RBW_NON_NATIVE, 0);
        s.triggerType = trigger;
        s.triggerTimeout = 0.01;
        s.triggerLevel = -200.0;  // the video trigger finds the noise's first rise
        status = dev->Initiate(&s, TQ_MODE_ZERO_SPAN, 0);
    }
};

// The lowest RBW the plan accepts, to 1 %.
double narrowest_rbw(int trigger) {
    double lo = 0.61, hi = 1000.0;  // refused, accepted
    while (hi / lo > 1.01) {
        const double mid = std::sqrt(lo * hi);
        (Plan(mid, mid, 1e-3, trigger).status == 0 ? hi : lo) = mid;
    }
    return hi;
}

void run(benchmark::State& state, double rbw, double vbw, int trigger = TQ_TRIGGER_NONE) {
    Plan p(rbw, vbw, 1e-3, trigger);
    if (p.status != 0 || !p.dev->zsEngine) {
        state.SkipWithError("plan refused");
        return;
    }
    ZSEngine& e = *p.dev->zsEngine;
    e.SetupDownsamplingLOs(20100);
    // Noise with a carrier, as the converter delivers it (14 bits, left-justified).
    std::vector<int16_t> pair(PAIR_SAMPLES);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 40.0);
    for (int i = 0; i < PAIR_SAMPLES; ++i)
        pair[static_cast<size_t>(i)] =
            static_cast<int16_t>(static_cast<int>(std::lround(8000 * std::cos(0.25 * M_PI * i) + noise(rng))) & ~3);
    const int pairs = e.BlockCount() / PACKETS_PER_PAIR;
    const int len = p.dev->sweepInfo.traceLength;
    std::vector<double> mn(static_cast<size_t>(len)), mx(static_cast<size_t>(len));
    auto capture = [&] {
        for (int k = 0; k < pairs; ++k) {
            // An external mark in the middle of the capture.
            if (trigger == TQ_TRIGGER_EXTERNAL && k == pairs / 2) e.SetTriggerPos(1000);
            e.Store(pair.data(), 0, 0);
        }
        return e.GetSweep(mn.data(), mx.data(), len, {}) >= 0;
    };
    // One capture first: the filters' transforms are planned and their buffers touched once.
    if (!capture()) {
        state.SkipWithError("capture failed");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        if (!capture()) {
            state.SkipWithError("capture failed");
            return;
        }
        const double t = e.LastCaptureSeconds();
        cpu += t;
        state.SetIterationTime(t);
    }
    const double samples = static_cast<double>(state.iterations()) * pairs * PAIR_SAMPLES;
    state.counters["rbw_Hz"] = rbw;
    state.counters["capture_MSps"] = samples / cpu / 1e6;
    state.counters["x_realtime"] = samples / cpu / 80e6;
    state.counters["capture_s"] = pairs * PAIR_SAMPLES / 80e6;
}

void BM_ZeroSpan_Rbw100k(benchmark::State& state) { run(state, 100e3, 100e3); }
void BM_ZeroSpan_Rbw100k_Vbw10k(benchmark::State& state) { run(state, 100e3, 10e3); }
void BM_ZeroSpan_Rbw100k_External(benchmark::State& state) { run(state, 100e3, 100e3, TQ_TRIGGER_EXTERNAL); }
void BM_ZeroSpan_Rbw1M_FullRate(benchmark::State& state) { run(state, 1e6, 1e6); }
void BM_ZeroSpan_Narrowest(benchmark::State& state) {
    const int trigger = static_cast<int>(state.range(0));
    const double rbw = narrowest_rbw(trigger);
    run(state, rbw, rbw, trigger);
}

BENCHMARK(BM_ZeroSpan_Rbw100k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeroSpan_Rbw100k_Vbw10k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeroSpan_Rbw100k_External)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeroSpan_Rbw1M_FullRate)->UseManualTime()->Unit(benchmark::kMillisecond);
// Argument: the trigger type (none, video, external).
BENCHMARK(BM_ZeroSpan_Narrowest)
    ->Arg(TQ_TRIGGER_NONE)
    ->Arg(TQ_TRIGGER_VIDEO)
    ->Arg(TQ_TRIGGER_EXTERNAL)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
