// How soon a silent analyser is reported, at the analyser's own pace (pace=realtime, where every
// transfer without data takes its full 250 ms time-out): the open of an analyser that sends
// nothing, and a sweep fetch and a narrow sweep fetch whose analyser falls silent three pairs in.
// Counters: the acquisition time the fetch would have taken (analyser_s) and the report time as a
// ratio of the allowance max(2 s, twice that acquisition time) (goal < 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tq_api.h"
#include "tqsim.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_SilentOpen(benchmark::State& state) {
    for (auto _ : state) {
        tqsim::set_scene("analyser=lumor;pace=realtime;fault=silent@0");
        int h = -1;
        const auto t0 = Clock::now();
        const int s = tqOpenDevice(&h);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(dt);
        if (s != TQ_ERR_DEVICE_NOT_STREAMING) {
            state.SkipWithError("the silent analyser was not reported");
            if (h >= 0) tqCloseDevice(h);
            break;
        }
        state.counters["ratio"] = dt / 2.0;
    }
}
BENCHMARK(BM_SilentOpen)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Arg 0: full-rate sweep 100 MHz - 1.1 GHz at RBW 1 MHz; 1: narrow 10 kHz at RBW 0.7 Hz.
void BM_SilentFetch(benchmark::State& state) {
    const bool narrow = state.range(0) != 0;
    const double centre = narrow ? 900e6 : 600e6, span = narrow ? 10e3 : 1e9, rbw = narrow ? 0.7 : 1e6;
    // Packets the analyser would send, at 233.6 us each plus 266 us per step.
    const double analyserSeconds = narrow ? 32768 * 233.6e-6 + 266e-6 : 0.1;
    for (auto _ : state) {
        state.PauseTiming();
        int h = -1, len = 0;
        double bin, start;
        // At the analyser's pace a busy machine can make the healthy open lose data (and fail):
        // try a few times.
        for (int attempt = 0; attempt < 5 && h < 0; ++attempt) {
            tqsim::set_scene("analyser=lumor;pace=realtime;tone=900e6,-30");
            if (tqOpenDevice(&h) != 0) h = -1;
        }
        if (h < 0 || tqConfigureCenterSpan(h, centre, span) != 0 ||
            tqConfigureSweepCoupling(h, rbw, rbw, 0.1, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF) != 0 ||
            tqInitiate(h, TQ_MODE_SWEEP, 0) != 0 || tqQueryTraceInfo(h, &len, &bin, &start) != 0) {
            state.SkipWithError("open or plan failed");
            if (h >= 0) tqCloseDevice(h);
            break;
        }
        std::vector<double> mn(len), mx(len);
        tqsim::inject_fault(0, tqsim::Fault::Silent, tqsim::pairs_sent(0) + 3);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        const int s = tqFetchTrace(h, len, mn.data(), mx.data());
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(dt);
        tqCloseDevice(h);
        if (s != TQ_ERR_DEVICE_NOT_STREAMING) {
            state.SkipWithError("the silent analyser was not reported");
            break;
        }
        state.counters["analyser_s"] = analyserSeconds;
        state.counters["ratio"] = dt / std::max(2.0, 2 * analyserSeconds);
    }
}
BENCHMARK(BM_SilentFetch)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
