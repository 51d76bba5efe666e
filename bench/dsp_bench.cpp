// Speed of the sweep engine's per-frame work against FFTW's transform alone, and of the
// packet unpacking plus conversion on the transport thread.
//
// SweepFrame/N: VideoIIR::Process over 64 frames (window, real FFT in double, power, log,
// video filter, min/max), timed against FFTW executing the same 64 transforms in the same
// run. Counters: MSps (input samples per second and core, counted at the N/4 hop of each
// frame), fftw_MSps (the same for the transforms alone) and ratio (ours / FFTW alone;
// the goal is >= 0.8).
// UnpackConvert: 16 packets per iteration unpacked and converted to double (the sweep
// engine's Store) or to float; GSps is output samples per second and core (goal >= 1).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "tq_lib.h"
#include "video_iir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 64;

void SweepFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int hop = n / 4;
  const int samples = n + (kFrames - 1) * hop;
  // Aligned like the engines' sample rings.
  auto xb = tq::dsp::make_buffer<double>(static_cast<std::size_t>(samples));
  double* x = xb.get();
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0.0, 0.01);
  for (int i = 0; i < samples; ++i) x[i] = g(rng) + 0.3 * std::cos(0.7 * i);
  // VBW low enough that the video filter runs through warm-up and settled frames.
  tq::VideoIIR video(n, 0, 0.0, 320e6 / n / 8.0, 0.0, samples, 0);
  std::vector<double> mn(static_cast<std::size_t>(n / 4)), mx(static_cast<std::size_t>(n / 4));

  // FFTW alone on the same frames, with the same planner effort as the layer uses.
  tq::dsp::RealFft<double> warm(n);  // makes sure FFTW's wisdom holds the plan already
  double* in = fftw_alloc_real(static_cast<std::size_t>(n));
  fftw_complex* out = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  const unsigned flags = n <= (1 << 16) ? FFTW_MEASURE : FFTW_ESTIMATE;
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, flags);
  for (int i = 0; i < n; ++i) in[i] = x[i];

  double ours = 0.0, ref = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    video.Process(x, mn.data(), mx.data(), 0, tq::VIDEO_UNITS_LOG, tq::VIDEO_DETECTOR_MIN_MAX, 0);
    benchmark::DoNotOptimize(mn.data());
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    for (int f = 0; f < kFrames; ++f) {
      fftw_execute(plan);
      benchmark::DoNotOptimize(out);
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    ours += a;
    ref += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(a);
  }
  const double hopSamples = static_cast<double>(state.iterations()) * kFrames * hop;
  state.counters["MSps"] = hopSamples / ours / 1e6;
  state.counters["fftw_MSps"] = hopSamples / ref / 1e6;
  state.counters["ratio"] = ref / ours;
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(SweepFrame)->Arg(1024)->Arg(16384)->Arg(131072)->UseManualTime()->Unit(benchmark::kMicrosecond);

template <class T>
void UnpackConvert(benchmark::State& state) {
  constexpr int kPackets = 16;
  std::vector<std::int16_t> packed(static_cast<std::size_t>(kPackets) * tq::PACKED_WORDS);
  std::mt19937 rng(2);
  for (auto& w : packed) w = static_cast<std::int16_t>(rng());
  std::vector<std::int16_t> block(static_cast<std::size_t>(kPackets) * tq::UNPACKED_SAMPLES);
  auto out = tq::dsp::make_buffer<T>(block.size());
  for (auto _ : state) {
    for (int p = 0; p < kPackets; ++p)
      tq::unpack_to_short(packed.data() + static_cast<std::size_t>(p) * tq::PACKED_WORDS,
                          block.data() + static_cast<std::size_t>(p) * tq::UNPACKED_SAMPLES);
    tq::dsp::convert(block.data(), out.get(), block.size());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.counters["GSps"] = benchmark::Counter(static_cast<double>(block.size()) * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_TEMPLATE(UnpackConvert, double)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(UnpackConvert, float)->Unit(benchmark::kMicrosecond);

// The natural log alone, ours against the C library, on one frame's worth of bins.
void Ln(benchmark::State& state) {
  const bool libc = state.range(0) != 0;
  std::vector<double> x(4096), y(4096);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(1e-12, 1.0);
  for (auto& v : x) v = u(rng);
  for (auto _ : state) {
    if (libc) {
      for (std::size_t i = 0; i < x.size(); ++i) y[i] = std::log(x[i]);
    } else {
      tq::dsp::ln(x.data(), y.data(), x.size());
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["GSps"] =
      benchmark::Counter(static_cast<double>(x.size()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Ln)->Arg(0)->Arg(1)->ArgName("libc");

}  // namespace

BENCHMARK_MAIN();
