// Time-gate worker: the time from a complete capture to the gated spectrum (gate placement, the
// spectrum stage over the gate straight from the capture's samples), timed by the worker
// thread's CPU time, for the native RBWs of 1,024- to 16,384-point FFTs with VBW = RBW.
// Arguments: FFT length, gate length in samples (0: the shortest gate the plan accepts, one FFT
// and the video filter's warm-up frames). Counters: gate_us (goal < 1000 for N <= 16,384),
// frames (FFT frames in the gate).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "device.h"
#include "engine_timegate.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_lib.h"

namespace {

void BM_GateToSpectrum(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    SettingsLumoR settings;
    settings.ConfigSweepCoupling(80e6 / n * 2.02, 80e6 / n * 2.02, 1e-3, TQ_RBW_NATIVE, 0);
    SweepInfo info;
    info.fftSize = n;
    info.packetsPerStep = 32;  // two pairs, the shortest capture the plan makes
    info.ifOffsetBins = 0;
    const int settle = tq::video_settle_frames(n, settings.vbw);
    const int gate = state.range(1) > 0 ? static_cast<int>(state.range(1)) : n + (settle - 1) * (n / 4);
    TimeGateEngine e(settings, info, 1000, static_cast<unsigned>(gate));

    std::vector<int16_t> pair(PAIR_SAMPLES);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 40.0);
    for (int i = 0; i < PAIR_SAMPLES; ++i)
        pair[static_cast<size_t>(i)] =
            static_cast<int16_t>(static_cast<int>(std::lround(8000 * std::cos(0.3 * i) + noise(rng))) & ~3);
    const int bins = n / 4;
    std::vector<double> mn(static_cast<size_t>(bins)), mx(static_cast<size_t>(bins));
    const std::vector<double> corr(static_cast<size_t>(bins), 0.5);
    auto capture = [&] {
        for (int k = 0; k < 2; ++k) e.Store(pair.data());
        return e.Get(bins, mn.data(), mx.data(), corr) == 0;
    };
    capture();  // the transform's plan is made once per process
    double cpu = 0;
    for (auto _ : state) {
        if (!capture()) {
            state.SkipWithError("capture failed");
            return;
        }
        const double t = e.LastGateSeconds();
        cpu += t;
        state.SetIterationTime(t);
    }
    state.counters["gate_us"] = cpu / static_cast<double>(state.iterations()) * 1e6;
    state.counters["gate_samples"] = gate;
    state.counters["frames"] = (gate - n) / (n / 4) + 1;
}

// The shortest gate, the default 96 us one where it holds an FFT, and a 1 ms gate.
BENCHMARK(BM_GateToSpectrum)
    ->Args({1024, 0})
    ->Args({1024, 7680})
    ->Args({1024, 80000})
    ->Args({4096, 0})
    ->Args({4096, 7680})
    ->Args({4096, 80000})
    ->Args({16384, 0})
    ->Args({16384, 80000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
