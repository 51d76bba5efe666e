// Throughput of the streaming primitives and of the chains the streaming modes build from
// them, in the order those chains run. Speeds are multiples of the analyser's 80 MS/s on one
// core: x80 is input samples per second of the measuring thread's own CPU time / 80e6, so
// that a machine busy with other work does not count against the code (x80_wall is the same
// per second of wall time). With 2 cores each thread runs one branch and x80 uses the busier
// thread's CPU time. Where a straightforward form exists (filter every sample, then keep every
// factor-th) it is timed in the same run and `ratio` is fast / straightforward.
//
// Goals: 7 MHz I/Q chain >= 1.5 x80 on 2 cores (Chain7MHz/2); zero span >= 2 x80 on one core
// at RBW 100 kHz and at the narrowest RBWs (ChainZeroSpan); each audio mixer (IIR at 80 MS/s,
// /25, 1,023-tap FIR, /5) >= 2 x80 on one core (ChainAudioMixer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "dsp_kit/dsp_kit.h"

namespace {

namespace dsp = tq::dsp;
using dsp::cplxf;
using dsp::Signal;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 80e6;
constexpr std::size_t kPair = 299008;  // samples of one transfer pair
constexpr std::size_t kPeriod = 80000;  // the mixing tables' period (1 ms)

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of the calling thread.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Analyser-like samples (int16 scaled by 2^-15): a tone near the IF and noise.
std::vector<float> samples(std::size_t n, unsigned seed) {
  std::vector<float> x(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 0.01f);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = std::round((0.3f * static_cast<float>(std::cos(0.25 * 2.0 * 3.141592653589793 * i + 0.001 * i)) + g(rng)) *
                      8192.0f) /
           32768.0f;
  return x;
}

// One period of cos and sin at 20 MHz + k kHz, as the engines tabulate their oscillators.
void table(int khz, std::vector<float>& c, std::vector<float>& s) {
  c.resize(kPeriod);
  s.resize(kPeriod);
  const double f = (20000.0 + khz) / 80000.0;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    const double a = 2.0 * 3.141592653589793 * std::fmod(f * static_cast<double>(i), 1.0);
    c[i] = static_cast<float>(std::cos(a));
    s[i] = static_cast<float>(std::sin(a));
  }
}

std::vector<double> cheb(int order, double cutoff, double ripple) {
  std::vector<double> t(static_cast<std::size_t>(2 * order + 2));
  dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, order, cutoff, ripple, t.data());
  return t;
}

std::vector<double> lowpass(int taps, double cutoff, dsp::FirWindow w) {
  std::vector<double> h(static_cast<std::size_t>(taps));
  dsp::design_fir_lowpass(taps, cutoff, w, h.data());
  return h;
}

// Times `fast` and, when given, `ref` once per iteration; x80 from `inputs` samples at 80 MS/s
// per call of fast (or the rate-scaled equivalent the caller passes). `fast` returns the CPU
// seconds it counts, or a negative value for the calling thread's own.
void measure_cpu(benchmark::State& state, double inputs, const std::function<double()>& fast,
                 const std::function<void()>& ref = nullptr) {
  // One untimed round first: the first touch of large buffers is not the steady state.
  fast();
  if (ref) ref();
  double wall = 0.0, cpu = 0.0, cpu_ref = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = thread_seconds();
    const double own = fast();
    const double c1 = thread_seconds();
    const auto t1 = Clock::now();
    if (ref) ref();
    const double c2 = thread_seconds();
    wall += seconds(t0, t1);
    cpu += own >= 0.0 ? own : c1 - c0;
    cpu_ref += c2 - c1;
    state.SetIterationTime(seconds(t0, t1));
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["x80"] = inputs * it / cpu / kRate;
  state.counters["x80_wall"] = inputs * it / wall / kRate;
  if (ref) {
    state.counters["x80_ref"] = inputs * it / cpu_ref / kRate;
    state.counters["ratio"] = cpu_ref / cpu;
  }
}

// The same for a `fast` that runs on the calling thread alone.
void measure(benchmark::State& state, double inputs, const std::function<void()>& fast,
             const std::function<void()>& ref = nullptr) {
  measure_cpu(
      state, inputs,
      [&] {
        fast();
        return -1.0;
      },
      ref);
}

// ---------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------
// IirDecimator/order/factor/channels at 80 MS/s: the 7 MHz I/Q branch (5, 4, 1), the audio
// mixer (3, 25, 1), zero span at /16 (2, 16, 2) and at full rate (2, 1, 2). Reference: the
// sample-by-sample IirFilter<float> over every sample of every channel, then decimate().
void IirDecimatorBench(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0)), factor = static_cast<int>(state.range(1));
  const int channels = static_cast<int>(state.range(2));
  const auto t = cheb(order, order == 5 ? 0.05 : 0.0025, 0.2);
  const std::size_t n = 1 << 20;
  const auto x = samples(n, 1), y = samples(n, 2);
  std::vector<float> a(n), b(n);
  const Signal sig = channels == 2 ? Signal::Complex : Signal::Real;
  dsp::IirDecimator fast(t.data(), order, factor, factor - 1, sig);
  dsp::IirFilter<float> r0(t.data(), order), r1(t.data(), order);
  measure(
      state, static_cast<double>(n),
      [&] {
        if (channels == 2)
          benchmark::DoNotOptimize(fast.process(x.data(), y.data(), n, a.data(), b.data()));
        else
          benchmark::DoNotOptimize(fast.process(x.data(), n, a.data()));
      },
      [&] {
        int p = factor - 1;
        r0.process(x.data(), a.data(), n);
        dsp::decimate(a.data(), n, factor, p, a.data());
        if (channels == 2) {
          p = factor - 1;
          r1.process(y.data(), b.data(), n);
          dsp::decimate(b.data(), n, factor, p, b.data());
        }
        benchmark::ClobberMemory();
      });
}
BENCHMARK(IirDecimatorBench)
    ->Args({5, 4, 1})
    ->Args({3, 25, 1})
    ->Args({2, 16, 2})
    ->Args({2, 1, 2})
    ->ArgNames({"order", "factor", "channels"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// FirDecimator/taps/factor/stage_decimation: the 7 MHz I/Q FIR (128 taps at 20 MS/s, /2) and
// the audio mixer's (1,023 taps at 3.2 MS/s, /5). x80 is the 80 MS/s input rate this FIR keeps
// up with (its own input rate times the decimation before it). Reference: FirFilter over
// every sample, then decimate().
void FirDecimatorBench(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0)), factor = static_cast<int>(state.range(1));
  const double before = static_cast<double>(state.range(2));
  const auto h = lowpass(taps, taps == 128 ? 0.175 : 0.03125, dsp::FirWindow::Blackman);
  const std::size_t n = 1 << 18;
  const auto x = samples(n, 3);
  std::vector<float> a(n);
  dsp::FirDecimator fast(h.data(), taps, factor, factor - 1);
  dsp::FirFilter ref(h.data(), taps);
  measure(
      state, static_cast<double>(n) * before, [&] { benchmark::DoNotOptimize(fast.process(x.data(), n, a.data())); },
      [&] {
        int p = factor - 1;
        ref.process(x.data(), a.data(), n);
        dsp::decimate(a.data(), n, factor, p, a.data());
        benchmark::ClobberMemory();
      });
}
BENCHMARK(FirDecimatorBench)
    ->Args({128, 2, 4})
    ->Args({1023, 5, 25})
    ->ArgNames({"taps", "factor", "before"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// FftFir/taps/factor/complex/before, fed block() samples per call: the zero-span channel
// filter at 5 MS/s (2,047 taps, complex), its video filter at 5 MS/s (3,001 taps), the video
// filter at 80 MS/s with a point decimation of 8 (4,801 taps), and the channel filters of
// RBW 100 Hz and 30 Hz (440,001 and 1,466,667 taps, complex, at 5 MS/s). x80 as above.
void FftFirBench(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0)), factor = static_cast<int>(state.range(1));
  const bool cx = state.range(2) != 0;
  const double before = static_cast<double>(state.range(3));
  const auto h = lowpass(taps, 0.4 / taps * 10.0, dsp::FirWindow::Bartlett);
  dsp::FftFir f(h.data(), taps, factor, 0, cx ? Signal::Complex : Signal::Real);
  const std::size_t n = f.block() * (taps > 100000 ? 1 : 4);
  const auto x = samples(n, 4), y = samples(n, 5);
  std::vector<float> a(n), b(n);
  measure(state, static_cast<double>(n) * before, [&] {
    if (cx)
      benchmark::DoNotOptimize(f.process(x.data(), y.data(), n, a.data(), b.data()));
    else
      benchmark::DoNotOptimize(f.process(x.data(), n, a.data()));
  });
  state.counters["fft"] = f.fft_size();
  state.counters["MB"] = static_cast<double>(dsp::FftFir::memory_bytes(taps, factor, cx ? Signal::Complex : Signal::Real)) / 1e6;
}
BENCHMARK(FftFirBench)
    ->Args({2047, 1, 1, 16})
    ->Args({3001, 1, 0, 16})
    ->Args({4801, 8, 0, 1})
    ->Args({440001, 1, 1, 16})
    ->Args({1466667, 1, 1, 16})
    ->ArgNames({"taps", "factor", "complex", "before"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Mixing a real 80 MS/s stream to planar I and Q: the oscillator, and a tabulated period.
void MixBench(benchmark::State& state) {
  const bool nco = state.range(0) != 0;
  const std::size_t n = kPair;
  const auto x = samples(n, 6);
  std::vector<float> i_out(n), q_out(n), c, s;
  table(1234, c, s);
  dsp::Nco osc(-(20000.0 + 1234) / 80000.0);
  std::size_t pos = 0;
  measure(state, static_cast<double>(n), [&] {
    if (nco) {
      osc.mix(x.data(), i_out.data(), q_out.data(), n);
    } else {
      dsp::mul_periodic(x.data(), c.data(), kPeriod, pos, i_out.data(), n);
      pos = dsp::mul_periodic(x.data(), s.data(), kPeriod, pos, q_out.data(), n);
    }
    benchmark::ClobberMemory();
  });
}
BENCHMARK(MixBench)->Arg(1)->Arg(0)->ArgName("nco")->UseManualTime()->Unit(benchmark::kMicrosecond);

// The float phase of planar I/Q against the C library's atan2 (x80: samples at 80 MS/s).
void PhaseBench(benchmark::State& state) {
  const std::size_t n = 1 << 16;
  const auto x = samples(n, 7), y = samples(n, 8);
  std::vector<float> p(n);
  measure(
      state, static_cast<double>(n), [&] { dsp::phase(x.data(), y.data(), p.data(), n); benchmark::ClobberMemory(); },
      [&] {
        for (std::size_t i = 0; i < n; ++i) p[i] = std::atan2(y[i], x[i]);
        benchmark::ClobberMemory();
      });
}
BENCHMARK(PhaseBench)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------
// Chains
// ---------------------------------------------------------------------------------------
// 7 MHz I/Q branch over one slot of four transfer pairs, in pieces of a quarter pair (the
// slot's samples stay in cache from one stage to the next): mix with the branch's table,
// Chebyshev 5 at 4 MHz with /4 from phase 3, 128-tap FIR with /2 from phase 1.
struct SevenBranch {
  const std::vector<float>& tab;
  dsp::IirDecimator iir;
  dsp::FirDecimator fir;
  std::size_t pos = 0;
  std::vector<float> mixed, mid;
  SevenBranch(const std::vector<float>& t, const std::vector<double>& it, const std::vector<double>& ft)
      : tab(t), iir(it.data(), 5, 4, 3), fir(ft.data(), 128, 2, 1), mixed(kPair / 4), mid(kPair / 16 + 1) {}
  void run(const float* in, std::size_t n, float* out) {
    for (std::size_t done = 0; done < n;) {
      const std::size_t k = std::min(n - done, mixed.size());
      pos = dsp::mul_periodic(in + done, tab.data(), kPeriod, pos, mixed.data(), k);
      const std::size_t m = iir.process(mixed.data(), k, mid.data());
      out += fir.process(mid.data(), m, out);
      done += k;
    }
  }
};

// Chain7MHz/cores: one branch on one core, or both branches at once on two cores. Reference
// (one core, one branch): the slot mixed whole, IirFilter over every sample, decimate,
// FirFilter, decimate.
void Chain7MHz(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  const std::size_t slot = 4 * kPair;
  const auto x = samples(slot, 9);
  std::vector<float> c, s;
  table(1, c, s);
  const auto it = cheb(5, 0.05, 0.2);
  const auto ft = lowpass(128, 0.175, dsp::FirWindow::Blackman);
  SevenBranch b0(c, it, ft), b1(s, it, ft);
  std::vector<float> o0(slot / 8 + 1), o1(slot / 8 + 1);
  // Straightforward, one branch.
  dsp::IirFilter<float> riir(it.data(), 5);
  dsp::FirFilter rfir(ft.data(), 128);
  std::vector<float> work(slot);
  std::size_t rpos = 0;
  auto ref = [&] {
    rpos = dsp::mul_periodic(x.data(), c.data(), kPeriod, rpos, work.data(), slot);
    riir.process(work.data(), work.data(), slot);
    int p = 3;
    const std::size_t m = dsp::decimate(work.data(), slot, 4, p, work.data());
    rfir.process(work.data(), work.data(), m);
    p = 1;
    dsp::decimate(work.data(), m, 2, p, o0.data());
    benchmark::ClobberMemory();
  };
  if (cores == 1) {
    measure(state, static_cast<double>(slot), [&] { b0.run(x.data(), slot, o0.data()); }, ref);
    return;
  }
  // Two cores: each worker runs its branch over the same slots; 8 slots per iteration so
  // starting the threads weighs little.
  constexpr int kSlots = 8;
  measure_cpu(state, static_cast<double>(slot) * kSlots, [&] {
    double other = 0.0;
    std::thread t([&] {
      const double c0 = thread_seconds();
      for (int k = 0; k < kSlots; ++k) b1.run(x.data(), slot, o1.data());
      other = thread_seconds() - c0;
    });
    const double c0 = thread_seconds();
    for (int k = 0; k < kSlots; ++k) b0.run(x.data(), slot, o0.data());
    const double mine = thread_seconds() - c0;
    t.join();
    return std::max(mine, other);
  });
}
BENCHMARK(Chain7MHz)->Arg(1)->Arg(2)->ArgName("cores")->UseManualTime()->Unit(benchmark::kMillisecond);

// Audio mixer over one eighth of a 128 ms block (1,280,000 samples), in runs of one table
// period: mix with the coarse table, Chebyshev 3 at 200 kHz with /25 from 24, 1,023-tap FIR
// at 3.2 MS/s with /5 from 4. Reference: the block mixed whole, IirFilter over every sample,
// decimate, FirFilter (by FFT) over every 3.2 MS/s sample, decimate.
void ChainAudioMixer(benchmark::State& state) {
  const std::size_t n = 1280000;
  const auto x = samples(n, 10);
  std::vector<float> c, s;
  table(-345, c, s);
  const auto it = cheb(3, 0.0025, 0.2);
  const auto ft = lowpass(1023, 0.03125, dsp::FirWindow::Blackman);
  dsp::IirDecimator iir(it.data(), 3, 25, 24);
  dsp::FirDecimator fir(ft.data(), 1023, 5, 4);
  std::vector<float> mixed(kPeriod), mid(kPeriod / 25 + 1), out(n / 125 + 1);
  std::size_t pos = 0;
  dsp::IirFilter<float> riir(it.data(), 3);
  dsp::FirFilter rfir(ft.data(), 1023);
  std::vector<float> work(n);
  measure(
      state, static_cast<double>(n),
      [&] {
        float* o = out.data();
        for (std::size_t done = 0; done < n; done += kPeriod) {
          pos = dsp::mul_periodic(x.data() + done, c.data(), kPeriod, pos, mixed.data(), kPeriod);
          const std::size_t m = iir.process(mixed.data(), kPeriod, mid.data());
          o += fir.process(mid.data(), m, o);
        }
        benchmark::ClobberMemory();
      },
      [&] {
        for (std::size_t done = 0; done < n; done += kPeriod) dsp::mul(x.data() + done, c.data(), work.data() + done, kPeriod);
        riir.process(work.data(), work.data(), n);
        int p = 24;
        const std::size_t m = dsp::decimate(work.data(), n, 25, p, work.data());
        rfir.process(work.data(), work.data(), m);
        p = 4;
        dsp::decimate(work.data(), m, 5, p, out.data());
        benchmark::ClobberMemory();
      });
}
BENCHMARK(ChainAudioMixer)->UseManualTime()->Unit(benchmark::kMillisecond);

// Zero span over one capture, on one core, in the order of the engine: per transfer pair,
// mix to I and Q by the tables; at decimation 16 (RBW below 250 kHz) Chebyshev 2 at 200 kHz
// with /16 from 15 and the channel FIR (FftFir sized for the capture, fed a block() of
// baseband at a time, the rest at the end); at decimation 1 Chebyshev 2 at 0.3 RBW forward, one block of overlap, and
// backward (reversed); then per capture: power, 10 log10 in float, the video FIR when
// RBW > VBW (with the point decimation folded in), and the point decimation otherwise.
// ChainZeroSpan/rbw/vbw/pairs/point: the capture is `pairs` transfer pairs (the plans' lead-in
// at that VBW); `point` the plan's point decimation.
void ChainZeroSpan(benchmark::State& state) {
  const double rbw = static_cast<double>(state.range(0)), vbw = static_cast<double>(state.range(1));
  const std::size_t pairs = static_cast<std::size_t>(state.range(2));
  const int point = static_cast<int>(state.range(3));
  const int u = rbw < 250000.0 ? 16 : 1;
  const std::size_t capture = pairs * kPair, nb = capture / static_cast<std::size_t>(u);
  const auto pair = samples(kPair, 11);  // every pair of the capture carries these samples
  std::vector<float> c, s;
  table(123, c, s);
  const auto it = u == 16 ? cheb(2, 0.0025, 0.2) : cheb(2, rbw * 0.6 / 160e6, 0.1);
  const int ctaps = rbw < 22000.0 ? 2 * static_cast<int>(std::floor(22e6 / rbw + 0.5)) + 1 : 2047;
  const auto ch = lowpass(ctaps, rbw * 0.5 * u / kRate, dsp::FirWindow::Bartlett);
  std::unique_ptr<dsp::FftFir> chan;
  // Both long filters sized for the capture's baseband, which they may take whole.
  if (u == 16) chan.reset(new dsp::FftFir(ch.data(), ctaps, 1, 0, Signal::Complex, nb));
  std::unique_ptr<dsp::FftFir> video;
  if (rbw > vbw) {
    const int vtaps = 2 * static_cast<int>(std::floor(240e6 / vbw / u + 0.5)) + 1;
    const auto vh = lowpass(vtaps, u * vbw / kRate, dsp::FirWindow::Bartlett);
    video.reset(new dsp::FftFir(vh.data(), vtaps, point, 0, Signal::Real, nb));
  }
  dsp::IirDecimator fi(it.data(), 2, u, u - 1, Signal::Complex);
  dsp::IirDecimator bi(it.data(), 2, 1, 0, Signal::Complex);
  const std::size_t blk = 18688;
  std::vector<float> wi(kPair + blk), wq(kPair + blk), si(blk, 0.0f), sq(blk, 0.0f);
  std::vector<float> bi_out(nb), bq_out(nb), det(nb);
  std::size_t pos = 0;
  measure(state, static_cast<double>(capture), [&] {
    std::size_t base = 0, filtered = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
      float* i_mix = wi.data() + blk;
      float* q_mix = wq.data() + blk;
      dsp::mul_periodic(pair.data(), c.data(), kPeriod, pos, i_mix, kPair);
      pos = dsp::mul_periodic(pair.data(), s.data(), kPeriod, pos, q_mix, kPair);
      if (u == 16) {
        base += fi.process(i_mix, q_mix, kPair, bi_out.data() + base, bq_out.data() + base);
        if (base - filtered >= chan->block()) {
          const std::size_t m = (base - filtered) / chan->block() * chan->block();
          chan->process(bi_out.data() + filtered, bq_out.data() + filtered, m, bi_out.data() + filtered,
                        bq_out.data() + filtered);
          filtered += m;
        }
      } else {
        fi.process(i_mix, q_mix, kPair, i_mix, q_mix);
        std::copy(si.begin(), si.end(), wi.begin());
        std::copy(sq.begin(), sq.end(), wq.begin());
        std::copy(wi.end() - static_cast<long>(blk), wi.end(), si.begin());
        std::copy(wq.end() - static_cast<long>(blk), wq.end(), sq.begin());
        dsp::reverse(wi.data(), wi.size());
        dsp::reverse(wq.data(), wq.size());
        bi.process(wi.data(), wq.data(), wi.size(), wi.data(), wq.data());
        // Reversed positions blk.. are the saved block and the chunk's first 15 blocks.
        std::reverse_copy(wi.begin() + static_cast<long>(blk), wi.end(), bi_out.begin() + static_cast<long>(base));
        std::reverse_copy(wq.begin() + static_cast<long>(blk), wq.end(), bq_out.begin() + static_cast<long>(base));
        base += kPair;
      }
    }
    if (u == 16 && filtered < base)
      chan->process(bi_out.data() + filtered, bq_out.data() + filtered, base - filtered, bi_out.data() + filtered,
                    bq_out.data() + filtered);
    dsp::power(bi_out.data(), bq_out.data(), det.data(), nb);
    dsp::ln(det.data(), det.data(), nb);
    dsp::mul_const(det.data(), 4.3429446f, det.data(), nb);
    if (video) {
      video->process(det.data(), nb, det.data());
    } else if (point > 1) {
      int p = 0;
      dsp::decimate(det.data(), nb, point, p, det.data());
    }
    benchmark::ClobberMemory();
  });
  state.counters["channel_taps"] = u == 16 ? ctaps : 0;
}
BENCHMARK(ChainZeroSpan)
    ->Args({100000, 10000, 16, 1})    // RBW 100 kHz, VBW 10 kHz (3,001-tap video filter)
    ->Args({100000, 100000, 16, 1})   // RBW = VBW 100 kHz (no video filter)
    ->Args({1000000, 100000, 16, 8})  // decimation 1: RBW 1 MHz, VBW 100 kHz, 10 ms sweep
    ->Args({100, 100, 201, 1})        // RBW = VBW 100 Hz: 440,001-tap channel filter
    ->Args({30, 30, 668, 1})          // RBW = VBW 30 Hz: 1,466,667-tap channel filter
    ->ArgNames({"rbw", "vbw", "pairs", "point"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
