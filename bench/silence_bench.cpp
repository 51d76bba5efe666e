// How soon a silent analyser is reported, at the analyser's own pace (pace=realtime, where every
// transfer without data takes its full 250 ms time-out): the open of an analyser that sends
// nothing, a sweep fetch and a narrow sweep fetch whose analyser falls silent three pairs in, and
// a stream (raw 20 MHz, real time, audio) whose analyser stops sending.
// Counters: the acquisition time the fetch would have taken (analyser_s) and the report time as a
// ratio of the allowance max(2 s, twice that acquisition time) (goal < 1); for the streams, the
// time from the last fetch that brought data to the one that reported the stop (after_data_s, the
// README's "about 1.2 s") and its ratio to 2 s (goal < 1).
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
        tqsim::set_scene("analyser=lumor;pace=realtime;tone=900e6,-30");
        if (tqOpenDevice(&h) != 0) h = -1;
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

// Arg 0: raw 20 MHz; 1: real time; 2: audio. The analyser stops about 1 s into the stream.
void BM_StoppedStream(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        tqsim::set_scene("analyser=lumor;pace=realtime;tone=1e9,-30;fm=97.1e6,-30,75e3,1000;fault=silent@350");
        int h = -1, len = 1;
        double bin, start;
        int s = tqOpenDevice(&h);
        if (s == 0) {
            if (mode == 2) {
                s = tqConfigureDemod(h, TQ_DEMOD_FM, 97.1e6, 160e3, 8000, 50, 75);
                if (s == 0) s = tqInitiate(h, TQ_MODE_AUDIO_DEMOD, 0);
            } else {
                s = tqConfigureCenterSpan(h, 1e9, 20e6);
                if (s == 0) s = tqInitiate(h, mode == 0 ? TQ_MODE_RAW_STREAM : TQ_MODE_REAL_TIME, 0);
                if (s == 0 && mode == 1) s = tqQueryTraceInfo(h, &len, &bin, &start);
            }
        }
        if (s != 0) {
            state.SkipWithError("open or initiate failed");
            if (h >= 0) tqCloseDevice(h);
            break;
        }
        std::vector<float> block(299008);
        std::vector<double> mn(static_cast<size_t>(len)), mx(static_cast<size_t>(len));
        state.ResumeTiming();
        auto lastData = Clock::now();
        int st = 0;
        for (;;) {
            st = mode == 0 ? tqFetchRaw(h, block.data(), nullptr)
                 : mode == 1 ? tqFetchTrace(h, len, mn.data(), mx.data())
                             : tqFetchAudio(h, block.data());
            if (st == TQ_ERR_DEVICE_NOT_STREAMING && Clock::now() - lastData > std::chrono::milliseconds(200)) break;
            if (st < 0 && st != TQ_ERR_PACKET_FRAMING && st != TQ_ERR_DEVICE_NOT_STREAMING) break;
            lastData = Clock::now();
        }
        const double dt = std::chrono::duration<double>(Clock::now() - lastData).count();
        state.SetIterationTime(dt);
        tqCloseDevice(h);
        if (st != TQ_ERR_DEVICE_NOT_STREAMING) {
            state.SkipWithError("the stopped stream was not reported");
            break;
        }
        state.counters["after_data_s"] = dt;
        state.counters["ratio"] = dt / 2.0;
    }
}
BENCHMARK(BM_StoppedStream)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
