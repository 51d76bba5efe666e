// The signal-processing layer against NumPy/SciPy reference vectors (tests/fixtures/dsp,
// made by make_fixtures.py there), plus streaming, response and vector-operation checks.
#include "dsp_kit/dsp_kit.h"
#include "dsp_paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tq::dsp::cplx;
using tq::dsp::cplxf;
namespace dsp = tq::dsp;

const double kPi = 3.14159265358979323846;

// Parses the fixture file into named vectors. A block starts with a line "@name n" and is followed
// by n lines, one number each. Other lines outside a block are skipped. If the file cannot be
// opened, the first getline fails and the map stays empty, so every lookup through G reports a
// missing fixture. A name seen twice keeps its last block. A block cut short keeps zeros in its
// unread slots.
std::map<std::string, std::vector<double>> load_golden() {
  std::map<std::string, std::vector<double>> m;
  std::ifstream f(std::string(TQ_FIXTURES_DIR) + "/dsp/golden.txt");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] != '@') continue;
    std::istringstream hdr(line.substr(1));
    std::string name;
    std::size_t n = 0;
    // A header without a count leaves n at 0, which gives an empty vector under that name.
    hdr >> name >> n;
    std::vector<double> v(n);
    // Value lines are consumed here, not by the outer loop, so a value line is never mistaken for
    // a header; std::stod throws on a line that is not a number.
    for (std::size_t i = 0; i < n && std::getline(f, line); ++i) v[i] = std::stod(line);
    m[name] = std::move(v);
  }
  return m;
}

// Parsed once, on first use, through a function-local static whose initialisation C++ makes
// thread-safe; every test then shares the same map.
const std::map<std::string, std::vector<double>>& golden() {
  static const auto g = load_golden();
  return g;
}

// A missing name records a non-fatal failure and returns a shared empty vector, so the calling
// test keeps running; the size assertions in the callers stop it before indexing.
const std::vector<double>& G(const std::string& name) {
  auto it = golden().find(name);
  if (it == golden().end()) {
    ADD_FAILURE() << "missing fixture " << name;
    static const std::vector<double> empty;
    return empty;
  }
  return it->second;
}

// |H(e^{j 2 pi f})| of b/a (a empty for FIR).
double response(const std::vector<double>& b, const std::vector<double>& a, double f) {
  // Evaluates the polynomial sum c[k]·e^{-j2πfk}, with f in cycles per sample, so 0.5 is Nyquist.
  // For example, b = {1, 1} at f = 0.5 gives 1 + e^{-jπ} = 0.
  auto eval = [f](const std::vector<double>& c) {
    cplx s = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) s += c[k] * std::exp(cplx(0.0, -2.0 * kPi * f * k));
    return s;
  };
  // The denominator includes a[0], matching the layout design_iir writes (numerator taps, then
  // denominator taps).
  cplx den = a.empty() ? cplx(1.0) : eval(a);
  return std::abs(eval(b) / den);
}

// Amplitude decibels; a zero magnitude gives -inf.
double db(double v) { return 20.0 * std::log10(v); }

// ---------------------------------------------------------------------------------------
// FFTs
// ---------------------------------------------------------------------------------------
TEST(DspFft, RealDoubleMatchesNumpy) {
  // A real transform of n points yields n/2 + 1 complex bins, stored re, im interleaved, so the
  // reference holds n + 2 values (18 for n = 16).
  for (int n : {16, 512}) {
    const auto& in = G("rfft_in_" + std::to_string(n));
    const auto& ref = G("rfft_out_" + std::to_string(n));
    ASSERT_EQ(ref.size(), static_cast<std::size_t>(n + 2));
    dsp::RealFft<double> fft(n);
    // make_buffer returns 64-byte aligned storage (checked in AlignedBuffers); n + 2 slots let the
    // same buffer also receive the in-place result.
    auto x = dsp::make_buffer<double>(n + 2);
    auto y = dsp::make_buffer<double>(n + 2);
    for (int i = 0; i < n; ++i) x[i] = in[i];
    fft.forward(x.get(), y.get());
    for (int i = 0; i < n + 2; ++i) EXPECT_NEAR(y[i], ref[i], 1e-12) << "n=" << n << " i=" << i;
    // In place and on a misaligned buffer give the same result.
    fft.forward(x.get(), x.get());
    for (int i = 0; i < n + 2; ++i) EXPECT_NEAR(x[i], ref[i], 1e-12);
    // Starting one element past the vector's start removes any alignment wider than a double that
    // the allocator gave, so the unaligned code path is exercised.
    std::vector<double> u(n + 3), v(n + 3);
    for (int i = 0; i < n; ++i) u[i + 1] = in[i];
    fft.forward(u.data() + 1, v.data() + 1);
    for (int i = 0; i < n + 2; ++i) EXPECT_NEAR(v[i + 1], ref[i], 1e-12);
  }
}

TEST(DspFft, RealFloatMatchesNumpy) {
  const int n = 512;
  const auto& in = G("rfft_in_512");
  const auto& ref = G("rfft_out_512");
  // Single precision is checked against the double reference with an absolute bound of 2e-6.
  dsp::RealFft<float> fft(n);
  auto x = dsp::make_buffer<float>(n + 2);
  auto y = dsp::make_buffer<float>(n + 2);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(in[i]);
  fft.forward(x.get(), y.get());
  for (int i = 0; i < n + 2; ++i) EXPECT_NEAR(y[i], ref[i], 2e-6) << i;
}

// The fixture stores complex values as interleaved real/imaginary pairs, unpacked here into cplx.
TEST(DspFft, ComplexMatchesNumpy) {
  const int n = 256;
  const auto& in = G("cfft_in_256");
  const auto& ref = G("cfft_out_256");
  dsp::ComplexFft<double> fft(n);
  auto x = dsp::make_buffer<cplx>(n);
  auto y = dsp::make_buffer<cplx>(n);
  for (int i = 0; i < n; ++i) x[i] = cplx(in[2 * i], in[2 * i + 1]);
  fft.forward(x.get(), y.get());
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(y[i].real(), ref[2 * i], 1e-12);
    EXPECT_NEAR(y[i].imag(), ref[2 * i + 1], 1e-12);
  }
  fft.forward(x.get(), x.get());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i].real(), ref[2 * i], 1e-12);

  // The float plan transforms in place and is checked on both parts against the same double
  // reference.
  dsp::ComplexFft<float> ff(n);
  auto xf = dsp::make_buffer<cplxf>(n);
  for (int i = 0; i < n; ++i) xf[i] = cplxf(static_cast<float>(in[2 * i]), static_cast<float>(in[2 * i + 1]));
  ff.forward(xf.get(), xf.get());
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(xf[i].real(), ref[2 * i], 2e-6);
    EXPECT_NEAR(xf[i].imag(), ref[2 * i + 1], 2e-6);
  }
}

TEST(DspFft, LargestSizeHasTheRightKernelAndScale) {
  // An impulse of height N at n = 1 transforms to exp(-j 2 pi k / N) after the 1/N scaling.
#ifdef __SANITIZE_THREAD__
  const int n = 1 << 22;  // a single-threaded transform gives the race detector nothing; keep it quick
#else
  // 2^25 points: the float buffer of n + 2 values is about 128 MiB.
  const int n = 1 << 25;
#endif
  dsp::RealFft<float> fft(n);
  auto x = dsp::make_buffer<float>(n + 2);
  dsp::fill(x.get(), 0.0f, static_cast<std::size_t>(n) + 2);
  x[1] = static_cast<float>(n);
  fft.forward(x.get(), x.get());
  // The list ends with k = n/2, the Nyquist bin at x[n] and x[n+1], which is why the buffer has n
  // + 2 slots. For k = n/4, a = -π/2, so the expected bin is (0, -1).
  for (int k : {0, 1, 12345, n / 4, n / 2 - 1, n / 2}) {
    const double a = -2.0 * kPi * k / n;
    EXPECT_NEAR(x[2 * k], std::cos(a), 1e-5) << k;
    EXPECT_NEAR(x[2 * k + 1], std::sin(a), 1e-5) << k;
  }
}

// Six threads each build their own plan, with sizes 64, 128 and 256 in turn, and run 50 transforms
// on it. Each thread writes only its own slot of ok, and the slots are read after every join.
TEST(DspFft, PlansAndRunsFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &ok] {
      const int n = 64 << (t % 3);
      dsp::RealFft<double> fft(n);
      auto x = dsp::make_buffer<double>(n + 2);
      int good = 0;
      for (int rep = 0; rep < 50; ++rep) {
        // The input is rebuilt on every repetition because the in-place transform overwrote it.
        for (int i = 0; i < n; ++i) x[i] = std::cos(2.0 * kPi * 5 * i / n);
        fft.forward(x.get(), x.get());
        // A cosine at 5 cycles per block puts half of its amplitude into bin 5's real part (index
        // 10) after the 1/N scaling, so 0.5 is expected.
        good += std::fabs(x[10] - 0.5) < 1e-12;
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 50);
}

// Both a size of 15 and a size of zero must make the constructor throw rather than produce a plan.
TEST(DspFft, RejectsUnusableSizes) {
  EXPECT_THROW(dsp::RealFft<double>(15), std::invalid_argument);
  EXPECT_THROW(dsp::RealFft<float>(0), std::invalid_argument);
  EXPECT_THROW(dsp::ComplexFft<double>(0), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// Filter design
// ---------------------------------------------------------------------------------------
TEST(DspDesign, IirMatchesScipy) {
  // Each case is five numbers: family (0 Butterworth, else Chebyshev I), response (0 low-pass,
  // else high-pass), order, ripple in dB, and cutoff as a fraction of the sample rate.
  const auto& cases = G("iir_cases");
  ASSERT_EQ(cases.size() % 5, 0u);
  for (std::size_t c = 0; c < cases.size() / 5; ++c) {
    const int fam = static_cast<int>(cases[5 * c]);
    const int resp = static_cast<int>(cases[5 * c + 1]);
    const int order = static_cast<int>(cases[5 * c + 2]);
    const double ripple = cases[5 * c + 3], cutoff = cases[5 * c + 4];
    const auto& ref = G("iir_taps_" + std::to_string(c));
    // A design of order N writes N + 1 numerator taps followed by N + 1 denominator taps, hence 2N
    // + 2.
    ASSERT_EQ(ref.size(), static_cast<std::size_t>(2 * order + 2));
    std::vector<double> taps(2 * order + 2);
    ASSERT_TRUE(dsp::design_iir(resp ? dsp::IirResponse::HighPass : dsp::IirResponse::LowPass,
                                fam ? dsp::IirFamily::Chebyshev1 : dsp::IirFamily::Butterworth, order, cutoff, ripple,
                                taps.data()));
    for (std::size_t i = 0; i < taps.size(); ++i)
      EXPECT_NEAR(taps[i], ref[i], 1e-9 * std::max(1.0, std::fabs(ref[i]))) << "case " << c << " tap " << i;
  }
}

TEST(DspDesign, FirMatchesReference) {
  const auto& cases = G("fir_cases");
  // Each case is three numbers: window (0 Blackman, else Bartlett), tap count and cutoff.
  for (std::size_t c = 0; c < cases.size() / 3; ++c) {
    const auto win = cases[3 * c] == 0 ? dsp::FirWindow::Blackman : dsp::FirWindow::Bartlett;
    const int taps = static_cast<int>(cases[3 * c + 1]);
    const double fc = cases[3 * c + 2];
    const auto& ref = G("fir_taps_" + std::to_string(c));
    std::vector<double> h(taps);
    ASSERT_TRUE(dsp::design_fir_lowpass(taps, fc, win, h.data()));
    for (int i = 0; i < taps; ++i) EXPECT_NEAR(h[i], ref[i], 1e-12) << "case " << c << " tap " << i;
    std::vector<float> hf(taps);
    // The float overload must produce the same design to within float rounding, an absolute 1e-7.
    ASSERT_TRUE(dsp::design_fir_lowpass(taps, fc, win, hf.data()));
    for (int i = 0; i < taps; ++i) EXPECT_NEAR(hf[i], ref[i], 1e-7);
  }
}

TEST(DspDesign, RefusesBadArguments) {
  // Twelve slots are enough for the largest accepted order here: 5 needs 2·5 + 2 = 12 taps.
  double t[12];
  EXPECT_FALSE(dsp::design_fir_lowpass(4, 0.1, dsp::FirWindow::Blackman, t));
  // Cutoffs of 0, 0.5 (Nyquist) and NaN are refused, as are 4 taps.
  EXPECT_FALSE(dsp::design_fir_lowpass(9, 0.0, dsp::FirWindow::Blackman, t));
  EXPECT_FALSE(dsp::design_fir_lowpass(9, 0.5, dsp::FirWindow::Bartlett, t));
  EXPECT_FALSE(dsp::design_fir_lowpass(9, std::nan(""), dsp::FirWindow::Bartlett, t));
  // Order 0 and order 6 are refused, as is a Chebyshev design with zero ripple and a high-pass
  // cutoff of 0.6, which lies above Nyquist.
  EXPECT_FALSE(dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Butterworth, 0, 0.1, 0, t));
  EXPECT_FALSE(dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Butterworth, 6, 0.1, 0, t));
  EXPECT_FALSE(dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 3, 0.1, 0.0, t));
  EXPECT_FALSE(dsp::design_iir(dsp::IirResponse::HighPass, dsp::IirFamily::Butterworth, 2, 0.6, 0, t));
}

// Measured responses at DC (or Nyquist), at the cut-off and in the stop band.
struct IirResponseCase {
  dsp::IirResponse resp;
  dsp::IirFamily fam;
  int order;
  // Ripple is in dB and is read only for Chebyshev designs; cutoff is in cycles per sample.
  double ripple, cutoff;
};

TEST(DspDesign, IirResponsesMatchTheDesign) {
  const IirResponseCase cases[] = {
      {dsp::IirResponse::LowPass, dsp::IirFamily::Butterworth, 3, 0, 0.1},
      {dsp::IirResponse::LowPass, dsp::IirFamily::Butterworth, 5, 0, 0.02},
      {dsp::IirResponse::HighPass, dsp::IirFamily::Butterworth, 2, 0, 0.2},
      {dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 5, 0.2, 0.05},
      {dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 2, 0.2, 0.0025},
      {dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 3, 0.2, 0.0025},
      {dsp::IirResponse::HighPass, dsp::IirFamily::Chebyshev1, 1, 0.2, 300.0 / 32000.0},
      {dsp::IirResponse::HighPass, dsp::IirFamily::Chebyshev1, 4, 0.5, 0.1},
  };
  for (const auto& c : cases) {
    std::vector<double> t(2 * c.order + 2);
    ASSERT_TRUE(dsp::design_iir(c.resp, c.fam, c.order, c.cutoff, c.ripple, t.data()));
    // Splits the taps at order + 1: numerator first, then the denominator with its leading
    // coefficient.
    std::vector<double> b(t.begin(), t.begin() + c.order + 1), a(t.begin() + c.order + 1, t.end());
    const bool low = c.resp == dsp::IirResponse::LowPass;
    const bool cheb = c.fam == dsp::IirFamily::Chebyshev1;
    // The pass band is measured at DC for a low-pass design and at Nyquist (0.5) for a high-pass
    // one.
    const double pass = response(b, a, low ? 0.0 : 0.5);
    const double edge = response(b, a, c.cutoff);
    // Even-order Chebyshev sits at the bottom of its ripple at DC.
    const double passExpect = (cheb && c.order % 2 == 0) ? -c.ripple : 0.0;
    EXPECT_NEAR(db(pass), passExpect, 1e-6) << c.order << " " << c.cutoff;
    // A Butterworth edge sits at 10·log10(0.5) = -3.0103 dB; a Chebyshev edge sits at -ripple. The
    // Chebyshev bound is the tighter one.
    EXPECT_NEAR(db(edge), cheb ? -c.ripple : -3.0103, cheb ? 1e-6 : 1e-3) << c.order << " " << c.cutoff;
    // Stop band: the analog prototype's magnitude at the prewarped frequency ratio.
    const double stop = low ? std::min(0.45, c.cutoff * 4) : c.cutoff / 4;
    // The bilinear transform maps digital frequency f to tan(πf). For order-3 Butterworth at 0.1
    // with stop 0.4: r = 3.078 / 0.325 ≈ 9.47, T = r³ ≈ 849, and the expected level is about -58.6
    // dB.
    double r = std::tan(kPi * stop) / std::tan(kPi * c.cutoff);
    // A high-pass design inverts the ratio, so that r ≥ 1 holds in both cases, as acosh needs.
    if (!low) r = 1.0 / r;
    // Setting eps² to 1 for Butterworth puts its edge at -3 dB; for Chebyshev, eps² follows from
    // the ripple, so the edge is at -ripple.
    const double eps2 = cheb ? std::pow(10.0, c.ripple / 10.0) - 1.0 : 1.0;
    const double T = cheb ? std::cosh(c.order * std::acosh(r)) : std::pow(r, c.order);
    const double expectDb = -10.0 * std::log10(1.0 + eps2 * T * T);
    EXPECT_NEAR(db(response(b, a, stop)), expectDb, 1e-6) << c.order << " " << c.cutoff;
    // Ensures the chosen point really lies in the stop band, so the check is not trivially
    // satisfied near the pass band.
    EXPECT_LT(expectDb, -2.0);
  }
}

TEST(DspDesign, FirResponsesMatchTheDesign) {
  for (auto win : {dsp::FirWindow::Blackman, dsp::FirWindow::Bartlett}) {
    for (auto [taps, fc] : {std::pair<int, double>{128, 0.175}, {1023, 0.03125}, {201, 0.05}}) {
      std::vector<double> h(taps);
      ASSERT_TRUE(dsp::design_fir_lowpass(taps, fc, win, h.data()));
      // A unit DC gain to 1e-12 means the designer normalises the taps to sum to one.
      EXPECT_NEAR(response(h, {}, 0.0), 1.0, 1e-12);
      // A windowed sinc is about half amplitude at its cut-off.
      EXPECT_NEAR(db(response(h, {}, fc)), -6.02, 0.8);
      // The stop point lies past twice the cutoff plus a margin that shrinks with length. For 128
      // taps at 0.175, that is 0.35 + 0.0625 = 0.4125.
      const double stop = std::min(0.49, fc * 2.0 + 8.0 / taps);
      EXPECT_LT(db(response(h, {}, stop)), win == dsp::FirWindow::Blackman ? -50.0 : -20.0) << taps;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Streaming filters
// ---------------------------------------------------------------------------------------
const std::vector<std::size_t> kChunks = {1, 7, 64, 3, 200, 511, 13, 401};

// Feeds x through process in sizes cycling through kChunks, with the last call cut to what
// remains. Sizes of 1 and odd sizes force the filter's history to carry across calls. In place,
// each chunk is first copied into y, so input and output share memory.
template <class F>
std::vector<float> run_chunked(F& filter, const std::vector<float>& x, bool inplace) {
  std::vector<float> y(x.size());
  std::size_t pos = 0, c = 0;
  while (pos < x.size()) {
    const std::size_t k = std::min(kChunks[c++ % kChunks.size()], x.size() - pos);
    if (inplace) {
      std::copy(x.begin() + pos, x.begin() + pos + k, y.begin() + pos);
      filter.process(y.data() + pos, y.data() + pos, k);
    } else {
      filter.process(x.data() + pos, y.data() + pos, k);
    }
    pos += k;
  }
  return y;
}

TEST(DspFilter, FirDirectAndFftMatchConvolutionInAnyChunking) {
  const auto& in = G("filter_in");
  std::vector<float> x(in.begin(), in.end());
  for (int taps : {31, 300}) {  // 31 runs directly, 300 by overlap-save
    const auto& h = G("conv_taps_" + std::to_string(taps));
    const auto& ref = G("conv_out_" + std::to_string(taps));
    // One call over the whole input is the baseline; every chunked run must match the same
    // reference.
    dsp::FirFilter whole(h.data(), taps);
    std::vector<float> y(x.size());
    whole.process(x.data(), y.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], ref[i], 2e-5) << taps << " " << i;
    for (bool inplace : {false, true}) {
      dsp::FirFilter chunked(h.data(), taps);
      const auto z = run_chunked(chunked, x, inplace);
      for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(z[i], ref[i], 2e-5) << taps << " " << i;
    }
    // reset forgets the history: the second run equals the first.
    whole.reset();
    std::vector<float> y2(x.size());
    whole.process(x.data(), y2.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y2[i], y[i], 1e-6);
  }
}

TEST(DspFilter, LongFirStreamsAcrossManyBlocks) {
  // The zero-span video filter's length: 48,001 taps over more samples than one FFT block.
  const int taps = 48001;
  std::vector<double> h(taps);
  ASSERT_TRUE(dsp::design_fir_lowpass(taps, 1e-4, dsp::FirWindow::Bartlett, h.data()));
  const std::size_t n = 600000;
  std::vector<float> x(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (auto& v : x) v = 0.25f + u(rng);
  dsp::FirFilter f(h.data(), taps);
  std::vector<float> y(n);
  std::size_t pos = 0;
  // The call sizes sum to 600,000, with boundaries at 100,000, 100,001 and 399,009; one call
  // processes a single sample.
  for (std::size_t k : {100000u, 1u, 299008u, 200991u}) {
    f.process(x.data() + pos, y.data() + pos, k);
    pos += k;
  }
  ASSERT_EQ(pos, n);
  // Direct sums at a few places, including both sides of every call boundary.
  for (std::size_t t : {0ul, 99999ul, 100000ul, 100001ul, 399008ul, 399009ul, 599999ul}) {
    double s = 0.0;
    // The sum stops at k = t because samples before the stream start count as zero.
    for (int k = 0; k < taps && static_cast<std::size_t>(k) <= t; ++k) s += h[k] * x[t - k];
    EXPECT_NEAR(y[t], s, 2e-4) << t;
  }
  // Past the filter length the output settles at the input mean.
  EXPECT_NEAR(y[n - 1], 0.25, 0.05);

  // The same filter keeping every 16th output from sample 5 (a point decimation folded into
  // the transforms), in other uneven calls: direct sums at every 37th kept output and next to
  // each call boundary.
  const std::size_t factor = 16, phase = 5;
  // Keeps outputs at t = 16m + 5 only; process returns how many it wrote, and the running total w
  // is where the next call writes.
  dsp::FftFir d(h.data(), taps, static_cast<int>(factor), static_cast<int>(phase));
  std::vector<float> z(n / factor + 1);
  std::size_t w = 0;
  std::vector<std::size_t> check;
  pos = 0;
  // These sizes also sum to 600,000, but the boundaries fall at different places than in the first
  // run.
  for (std::size_t k : {100000u, 1u, 299008u, 15u, 200976u}) {
    w += d.process(x.data() + pos, k, z.data() + w);
    pos += k;
    // Records the two kept outputs on each side of every call boundary; indices past the final
    // count are dropped below.
    for (std::size_t m = w >= 2 ? w - 2 : 0; m < w + 2; ++m) check.push_back(m);
  }
  // The count of t = 16m + 5 below 600,000: (600,000 - 5 + 15) / 16 = 37,500, with the last at t =
  // 599,989.
  ASSERT_EQ(w, (n - phase + factor - 1) / factor);
  for (std::size_t m = 0; m < w; m += 37) check.push_back(m);
  for (std::size_t m : check) {
    if (m >= w) continue;
    const std::size_t t = m * factor + phase;
    double s = 0.0;
    for (int k = 0; k < taps && static_cast<std::size_t>(k) <= t; ++k) s += h[k] * x[t - k];
    ASSERT_NEAR(z[m], s, 2e-4) << m;
  }
}

TEST(DspFilter, IirMatchesLfilterInAnyChunking) {
  const auto& in = G("filter_in");
  const auto& ba = G("lfilter_ba");
  const auto& ref = G("lfilter_out");
  // The fixture stores b then a, each of length order + 1, so the order is half the size minus
  // one.
  const int order = static_cast<int>(ba.size() / 2 - 1);
  {
    dsp::IirFilter<double> f(ba.data(), order);
    std::vector<double> y(in.size());
    std::size_t pos = 0, c = 0;
    while (pos < in.size()) {
      const std::size_t k = std::min(kChunks[c++ % kChunks.size()], in.size() - pos);
      f.process(in.data() + pos, y.data() + pos, k);
      pos += k;
    }
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-12) << i;
  }
  {
    std::vector<float> x(in.begin(), in.end());
    dsp::IirFilter<float> f(ba.data(), order);
    // The float filter runs in place through the chunked driver; after reset, a single call must
    // again match the reference.
    const auto y = run_chunked(f, x, true);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-5) << i;
    f.reset();
    std::vector<float> y2(x.size());
    f.process(x.data(), y2.data(), x.size());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(y2[i], ref[i], 1e-5) << i;
  }
}

TEST(DspFilter, NarrowLowPassKeepsItsDcGainInDouble) {
  // The narrow sweep's unnormalised third-order taps: DC gain about 1.815e6.
  const double taps[8] = {1.0, 3.0, 3.0, 1.0, 1.0, -2.9742242332, 2.9489610998, -0.9747324599};
  // The numerator taps sum to 8. The denominator taps nearly cancel (their sum is about 4.4e-6),
  // so the gain is 8 / 4.4e-6 ≈ 1.815e6; small errors in the recursion would move this gain by a
  // large fraction.
  const double gain = 8.0 / (1.0 - 2.9742242332 + 2.9489610998 - 0.9747324599);
  dsp::IirFilter<double> f(taps, 3);
  // A constant 1e-3 input should settle at 1e-3 × gain ≈ 1815; 200,000 samples give the slow poles
  // time to settle.
  std::vector<double> x(200000, 1e-3), y(x.size());
  f.process(x.data(), y.data(), x.size());
  EXPECT_NEAR(y.back() / (1e-3 * gain), 1.0, 1e-6);
}

TEST(DspFilter, TonesPassAndStopAsDesigned) {
  // Cheb1 order 5, 0.2 dB, 0.05: a tone at 0.02 passes within the ripple, one at 0.15 is gone.
  double t[12];
  ASSERT_TRUE(dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 5, 0.05, 0.2, t));
  // A tone at 0.02 must stay between -0.25 and +0.05 dB, which is the 0.2 dB ripple plus a margin;
  // a tone at 0.15 must fall below -60 dB.
  for (auto [f, lo, hi] : {std::tuple<double, double, double>{0.02, -0.25, 0.05}, {0.15, -200.0, -60.0}}) {
    dsp::IirFilter<float> filt(t, 5);
    std::vector<float> x(20000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::cos(2.0 * kPi * f * i));
    filt.process(x.data(), x.data(), x.size());
    float peak = 0.0f;
    // Only the second half is measured, so the start-up transient does not set the peak.
    for (std::size_t i = 10000; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    EXPECT_GT(db(peak), lo) << f;
    EXPECT_LT(db(peak), hi) << f;
  }
}

// decimate keeps every 16th sample and updates phase in place, so the next chunk continues the
// same grid. Over 1000 samples from 3, it keeps 3, 19, …, 995, which is 63 values.
TEST(DspFilter, DecimatorCarriesItsPhase) {
  std::vector<int> whole;
  std::vector<double> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  for (std::size_t i = 3; i < x.size(); i += 16) whole.push_back(static_cast<int>(i));
  std::vector<double> out(x.size());
  int phase = 3;
  std::size_t pos = 0, written = 0, c = 0;
  while (pos < x.size()) {
    const std::size_t k = std::min(kChunks[c++ % kChunks.size()], x.size() - pos);
    written += dsp::decimate(x.data() + pos, k, 16, phase, out.data() + written);
    pos += k;
  }
  ASSERT_EQ(written, whole.size());
  for (std::size_t i = 0; i < written; ++i) EXPECT_EQ(out[i], whole[i]);
  // In place, as the engines use it.
  std::vector<double> y = x;
  phase = 15;
  // In-place decimation starting at phase 15 keeps 15, 31, …, 991, which is 62 values.
  const std::size_t n = dsp::decimate(y.data(), y.size(), 16, phase, y.data());
  EXPECT_EQ(n, 62u);
  EXPECT_EQ(y[0], 15.0);
  EXPECT_EQ(y[61], 991.0);
  // The next kept index would be 1007, which is 7 into the following block, so phase now holds the
  // offset for the next call.
  EXPECT_EQ(phase, 7);
}

// ---------------------------------------------------------------------------------------
// Vector operations
// ---------------------------------------------------------------------------------------
// Every vector path the CPU offers (baseline, AVX2, AVX-512) gives the same answers.
INSTANTIATE_TEST_SUITE_P(Dsp, DspPaths, ::testing::Values(0, 1, 2));

TEST_P(DspPaths, LnIsAccurateAndHandlesSpecialValues) {
  std::vector<double> x;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> e(-300.0, 300.0);
  // 20,000 values spread log-uniformly from 1e-300 to 1e300.
  for (int i = 0; i < 20000; ++i) x.push_back(std::pow(10.0, e(rng)));
  // Adds 1, 2 and 0.5, two neighbouring doubles next to √2 and one next to 1/√2, a subnormal, and
  // the smallest normal and largest finite doubles.
  for (double v : {1.0, 2.0, 0.5, 1.4142135623730951, 1.4142135623730950, 0.7071067811865476, 1e-310,
                   std::numeric_limits<double>::min(), std::numeric_limits<double>::max()})
    x.push_back(v);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> special = {0.0, -0.0, -1.0, inf, -inf, std::nan("")};
  // Specials at every lane position of a vector.
  for (int lane = 0; lane < 4; ++lane)
    for (double s : special) {
      // Each pass puts one more 3.0 before the special value, which shifts the special value's
      // position relative to the vector lanes.
      for (int k = 0; k < lane; ++k) x.push_back(3.0);
      x.push_back(s);
    }
  std::vector<double> y(x.size());
  dsp::ln(x.data(), y.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double r = std::log(x[i]);
    if (std::isnan(r)) {
      EXPECT_TRUE(std::isnan(y[i])) << x[i];
    } else if (std::isinf(r)) {
      EXPECT_EQ(y[i], r) << x[i];
    } else {
      // 4.5e-16 is about two units in the last place relative to the result, with an absolute
      // bound near zero.
      EXPECT_NEAR(y[i], r, 4.5e-16 * std::max(1.0, std::fabs(r))) << x[i];
    }
  }
  // Float, in place.
  std::vector<float> f = {0.0f, 1.0f, 2.0f, 1e-30f, 3e38f, -2.0f, 0.25f, 7.0f, 1e-3f};
  std::vector<float> g = f;
  dsp::ln(g.data(), g.data(), g.size());
  // ln of 0 is -inf and ln of -2 is NaN in float as well; the other entries are checked with a
  // 1e-6 relative bound.
  EXPECT_EQ(g[0], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(g[5]));
  for (std::size_t i : {1u, 2u, 3u, 4u, 6u, 7u, 8u}) EXPECT_NEAR(g[i], std::log(f[i]), 1e-6f * std::max(1.0f, std::fabs(g[i])));
}

TEST_P(DspPaths, ElementWiseOpsAndLogPower) {
  const std::size_t n = 37;  // not a multiple of any vector width
  std::vector<double> a(n), b(n), d(n), s(n), lo(n, 1e9), hi(n, -1e9);
  std::vector<cplx> z(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = 0.5 + i;
    b[i] = 2.0 - 0.25 * i;
    s[i] = static_cast<double>(i);
    z[i] = cplx(0.1 * i, -0.2 * i + 1.0);
  }
  dsp::mul(a.data(), b.data(), d.data(), n);
  // The element-wise product must match scalar multiplication exactly.
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(d[i], a[i] * b[i]);
  dsp::weighted_sum(a.data(), 0.25, b.data(), 0.75, d.data(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(d[i], 0.25 * a[i] + 0.75 * b[i]);
  // s becomes 0.5·s + 0.5·a. Starting lo at 1e9 and hi at -1e9 makes the first running min and max
  // both equal the new s.
  dsp::smooth_min_max(s.data(), 0.5, a.data(), 0.5, lo.data(), hi.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_DOUBLE_EQ(s[i], 0.5 * i + 0.5 * a[i]);
    EXPECT_EQ(lo[i], s[i]);
    EXPECT_EQ(hi[i], s[i]);
  }
  // The test expects 10·log10 of |z|², so this scale turns a natural log of power into decibels.
  dsp::log_power(z.data(), 4.342944819032518, d.data(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(d[i], 10.0 * std::log10(std::norm(z[i])), 1e-13) << i;
  std::vector<std::int16_t> q(n);
  for (std::size_t i = 0; i < n; ++i) q[i] = static_cast<std::int16_t>(1000 * i - 16000);
  std::vector<float> f(n);
  dsp::convert(q.data(), f.data(), n);
  // convert divides by 32768, so the full int16 range maps into [-1, 1).
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(f[i], q[i] / 32768.0f);
}

// The fused windowing and detection kernels of the sweep's hot path against plain arithmetic,
// on every path, with lengths that leave vector tails and a silent bin (ln 0 = -inf).
TEST_P(DspPaths, FusedWindowingAndDetection) {
  for (std::size_t n : {1u, 7u, 37u, 256u, 1031u}) {
    SCOPED_TRACE(n);
    std::vector<std::int16_t> q(n);
    std::vector<double> w(n), d(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The multiplier spreads the samples over the whole int16 range.
      q[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
      w[i] = 0.5 + 0.001 * i;
    }
    dsp::convert_mul(q.data(), w.data(), d.data(), n);
    // The result must be exact, so the kernel must use this order of operations: scale, then
    // multiply by the window.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(d[i], (q[i] * (1.0 / 32768.0)) * w[i]) << i;

    std::vector<cplx> z(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = cplx(1e-3 * std::cos(0.3 * i), 2e-4 * (i % 5));
    // A zero bin makes ln 0 = -inf, which must pass through both smoothing steps as -inf.
    z[0] = cplx(0.0, 0.0);
    const double scale = 4.342944819032518, ks = 0.75, kv = 0.25;
    std::vector<double> st(n), lo(n, 1e9), hi(n, -1e9), st0(n);
    for (std::size_t i = 0; i < n; ++i) st[i] = st0[i] = -60.0 + 0.01 * i;
    // A warm-up step (state only), then a detected one.
    dsp::log_power_smooth(z.data(), scale, st.data(), ks, kv, nullptr, nullptr, n);
    // The second step gives ks·(ks·st0 + kv·v) + kv·v, and only this step updates lo and hi.
    dsp::log_power_smooth(z.data(), scale, st.data(), ks, kv, lo.data(), hi.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = scale * std::log(std::norm(z[i]));
      double r = ks * st0[i] + kv * v;
      r = ks * r + kv * v;
      if (std::isinf(r)) {
        EXPECT_EQ(st[i], r) << i;
      } else {
        EXPECT_NEAR(st[i], r, 1e-12 * std::fabs(r)) << i;
      }
      // lo and hi start at ±1e9 and reflect the state only after the detected step.
      EXPECT_EQ(lo[i], std::min(1e9, st[i])) << i;
      EXPECT_EQ(hi[i], std::max(-1e9, st[i])) << i;
    }
  }
}

// The detection kernel's own log over the whole double range, its weight-1 step (keep = 0:
// the value itself, even over a -inf state) and its special bins, on every path. The levels
// are in dB, where 1e-9 absolute is the bound every caller relies on.
TEST_P(DspPaths, DetectionLogAndTakeStep) {
  std::vector<cplx> z;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> e(-150.0, 150.0), u(-1.0, 1.0);
  for (int i = 0; i < 4000; ++i) {
    // Magnitudes range from 1e-150 to 1e150, so the power spans roughly 1e-300 to 1e300.
    const double mag = std::pow(10.0, e(rng));
    z.emplace_back(mag * u(rng), mag * u(rng));
  }
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  z[3] = cplx(0.0, 0.0);
  z[8] = cplx(-0.0, 0.0);
  z[13] = cplx(1e-160, 0.0);  // power subnormal
  z[21] = cplx(inf, 1.0);
  z[34] = cplx(nan, 1.0);
  z[55] = cplx(1e200, 1e200);  // power overflows to +inf
  const double scale = 4.342944819032518;
  for (std::size_t n : {z.size(), std::size_t{37}, std::size_t{5}}) {
    SCOPED_TRACE(n);
    // The state starts at -inf, with st[1] set to NaN. Because that bin's power is finite, a keep
    // of 0 must replace even a NaN state with the new value.
    std::vector<double> st(n, -inf), lo(n, 1e300), hi(n, -1e300);
    st[1] = nan;
    dsp::log_power_smooth(z.data(), scale, st.data(), 0.0, 1.0, lo.data(), hi.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double v = scale * std::log(std::norm(z[i]));
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(st[i])) << i;
      } else if (std::isinf(v)) {
        EXPECT_EQ(st[i], v) << i;
      } else {
        EXPECT_NEAR(st[i], v, 1e-9) << i;
      }
      // A NaN bin (index 34) has no ordering, so lo and hi are compared only where the state is a
      // number.
      if (!std::isnan(st[i])) {
        EXPECT_EQ(lo[i], std::min(1e300, st[i])) << i;
        EXPECT_EQ(hi[i], std::max(-1e300, st[i])) << i;
      }
    }
    // Then a smoothing step with a weight, the state only.
    std::vector<double> prev = st;
    dsp::log_power_smooth(z.data(), scale, st.data(), 0.5, 0.5, nullptr, nullptr, n);
    for (std::size_t i = 0; i < n; ++i) {
      // The expected values follow IEEE rules: a -inf state gives -inf, and a NaN from z[34] stays
      // NaN.
      const double r = 0.5 * prev[i] + 0.5 * (scale * std::log(std::norm(z[i])));
      if (std::isnan(r)) {
        EXPECT_TRUE(std::isnan(st[i])) << i;
      } else if (std::isinf(r)) {
        EXPECT_EQ(st[i], r) << i;
      } else {
        EXPECT_NEAR(st[i], r, 1e-9) << i;
      }
    }
  }
}

TEST(DspVector, ComplexHelpersInPlace) {
  std::vector<cplx> a = {{1, 2}, {3, -4}, {0, 0}, {-1, 1}, {2, 0}};
  const std::vector<cplx> b = {{0, 1}, {2, 2}, {5, 5}, {-1, -1}, {0.5, 0}};
  std::vector<cplx> expect(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) expect[i] = a[i] * b[i];
  // Output aliases the first input; each product must still equal the separately computed one.
  dsp::mul(a.data(), b.data(), a.data(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], expect[i]);

  const std::vector<cplx> z = {{3, 4}, {-1, 0}, {0, -2}};
  std::vector<double> mag(3), pw(3), ph(3), re(3), im(3);
  dsp::magnitude(z.data(), mag.data(), 3);
  dsp::power(z.data(), pw.data(), 3);
  dsp::phase(z.data(), ph.data(), 3);
  // split and join are inverses: join must rebuild z exactly from the split parts, and power and
  // phase from the split parts must match the interleaved results.
  dsp::split(z.data(), re.data(), im.data(), 3);
  EXPECT_EQ(mag, (std::vector<double>{5, 1, 2}));
  EXPECT_EQ(pw, (std::vector<double>{25, 1, 4}));
  // Phase follows atan2, so (-1, 0) gives π and (0, -2) gives -π/2.
  EXPECT_DOUBLE_EQ(ph[1], kPi);
  EXPECT_DOUBLE_EQ(ph[2], -kPi / 2);
  std::vector<double> pw2(3), ph2(3);
  dsp::power(re.data(), im.data(), pw2.data(), 3);
  dsp::phase(re.data(), im.data(), ph2.data(), 3);
  EXPECT_EQ(pw2, pw);
  EXPECT_EQ(ph2, ph);
  std::vector<cplx> back(3);
  dsp::join(re.data(), im.data(), back.data(), 3);
  EXPECT_EQ(back, z);
}

TEST(DspVector, ConversionsAndReverse) {
  const std::int16_t s[5] = {-32768, -4, 0, 4, 32764};
  float f[5];
  double d[5];
  dsp::convert(s, f, 5);
  dsp::convert(s, d, 5);
  // -32768 / 32768 gives exactly -1.
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(d[4], 32764.0 / 32768.0);
  EXPECT_EQ(d[1], -4.0 / 32768.0);
  // Widening in place (float storage reused as double) keeps every value.
  std::vector<double> buf(5);
  float* fl = reinterpret_cast<float*>(buf.data());
  for (int i = 0; i < 5; ++i) fl[i] = f[i];
  // Output double i overlaps input floats 2i and 2i + 1, so a plain front-to-back pass would
  // overwrite floats before reading them; every value must still come through.
  dsp::convert(fl, buf.data(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buf[i], d[i]);
  // Reverses in place, so the first and last elements swap.
  dsp::reverse(d, 5);
  EXPECT_EQ(d[0], 32764.0 / 32768.0);
  EXPECT_EQ(d[4], -1.0);
}

TEST(DspVector, AlignedBuffers) {
  for (std::size_t n : {1u, 3u, 1000u}) {
    auto b = dsp::make_buffer<double>(n);
    // make_buffer must return storage aligned to 64 bytes, even for sizes as small as one element.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % 64, 0u);
  }
  // SIZE_MAX/4 doubles need more bytes than size_t can hold, so the request must fail with
  // bad_alloc instead of wrapping to a small allocation.
  EXPECT_THROW(dsp::alloc<double>(static_cast<std::size_t>(-1) / 4), std::bad_alloc);
}

}  // namespace
