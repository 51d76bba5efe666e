// Sweep engine worker throughput: one step taken from the ring as the worker takes it (int16
// samples, converted as each frame is windowed) through the spectrum stage (window, real FFT,
// detection, video filter, min/max), against FFTW's transform alone on the same frames
// (out of place, no copy, no scaling), measured in the same run.
// Counters: worker_MSps and fftw_MSps are input samples per second and core; ratio is
// worker_MSps / fftw_MSps (goal >= 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "tq_api.h"
#include "video_iir.h"

namespace {

constexpr int kPacket = 18688;

struct Step {
    int n, samples, frames;
    tq::dsp::Buffer<double> x;
    std::vector<int16_t> raw;  // the step as the ring holds it
    explicit Step(int fft) : n(fft) {
        const int packets = std::max(1, (4 * fft + kPacket - 1) / kPacket);  // a few frames' worth
        samples = packets * kPacket;
        frames = (samples - n) / (n / 4) + 1;
        x = tq::dsp::make_buffer<double>(samples);
        std::mt19937 rng(3);
        std::normal_distribution<double> d(0, 0.01);
        raw.resize(samples);
        for (int i = 0; i < samples; ++i) {
            x[i] = d(rng) + 0.3 * std::cos(0.7 * i);
            raw[i] = static_cast<int16_t>(std::lrint(x[i] * 32767)) & ~3;
        }
    }
};

void BM_SweepWorker(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int n = static_cast<int>(state.range(0));
    Step s(n);
    VideoIIR video(n, TQ_RBW_NATIVE, 0, 1e7, 0, s.samples, TQ_WINDOW_NUTTALL);
    std::vector<double> mn(n / 4), mx(n / 4);
    tq::dsp::RealFft<double> fft(n);
    auto out = tq::dsp::make_buffer<double>(n + 2);
    // Worker and reference take turns in every iteration, so a load on the machine hits both.
    double worker = 0, fftAlone = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // What a worker does per step: the spectrum stage straight from the ring's samples.
        video.Process(s.raw.data(), mn.data(), mx.data(), 0, TQ_UNITS_LOG, TQ_DETECTOR_MIN_MAX, 0);
        benchmark::DoNotOptimize(mx.data());
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        for (int j = 0; j < s.frames; ++j) {
            fft.forward_unscaled(s.x.get() + static_cast<size_t>(j) * (n / 4), out.get());
            benchmark::DoNotOptimize(out.get());
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        const double w = std::chrono::duration<double>(t1 - t0).count();
        worker += w;
        fftAlone += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(w);
    }
    const double samples = static_cast<double>(state.iterations()) * s.samples;
    state.counters["worker_MSps"] = samples / worker / 1e6;
    state.counters["fftw_MSps"] = samples / fftAlone / 1e6;
    state.counters["ratio"] = fftAlone / worker;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
}
BENCHMARK(BM_SweepWorker)->Arg(1024)->Arg(16384)->Arg(131072)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
