// Sweep engine worker throughput: one step converted from the ring and run through the spectrum
// stage (window, real FFT, detection, video filter, min/max), against FFTW's transforms alone on
// the same frames. The "ratio" counter is worker MS/s over FFT-alone MS/s, measured in the same
// run (goal >= 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "dsp_kit.h"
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

double time_fft_alone(const Step& s, int reps) {
    tq::dsp::RealFft<double> fft(s.n);
    auto frame = tq::dsp::make_buffer<double>(s.n + 2);
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r)
        for (int j = 0; j < s.frames; ++j) {
            tq::dsp::copy(s.x.get() + static_cast<size_t>(j) * (s.n / 4), frame.get(), s.n);
            fft.forward(frame.get(), frame.get());
        }
    benchmark::DoNotOptimize(frame[1]);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void BM_SweepWorker(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Step s(n);
    VideoIIR video(n, TQ_RBW_NATIVE, 0, 1e7, 0, s.samples, TQ_WINDOW_NUTTALL);
    std::vector<double> mn(n / 4), mx(n / 4);
    double worker = 0;
    long long steps = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // What a worker does per step: convert the ring's samples, then the spectrum stage.
        for (int i = 0; i < s.samples; ++i) s.x[i] = s.raw[i] * (1.0 / 32768.0);
        video.Process(s.x.get(), mn.data(), mx.data(), 0, TQ_UNITS_LOG, TQ_DETECTOR_MIN_MAX, 0);
        worker += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++steps;
        benchmark::DoNotOptimize(mx.data());
    }
    const double perStep = worker / steps;
    const double fftAlone = time_fft_alone(s, 5);
    state.counters["worker_MSps"] = s.samples / perStep / 1e6;
    state.counters["fftw_MSps"] = s.samples / fftAlone / 1e6;
    state.counters["ratio"] = fftAlone / perStep;
    state.SetItemsProcessed(steps * s.samples);
}
BENCHMARK(BM_SweepWorker)->Arg(1024)->Arg(16384)->Arg(131072)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
