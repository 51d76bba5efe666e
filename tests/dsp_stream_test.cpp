// The streaming primitives of the signal-processing layer: decimating IIR and FIR filters, FFT
// convolution with decimation, the oscillator, table mixing and the phase discriminator. Each
// fast form is held against the straightforward computation (filter every sample, then keep
// every factor-th; direct convolution sums in double; exact sines), in whole and in chunked
// calls, and the filters' measured responses against their taps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "dsp_paths.h"

namespace {

namespace dsp = tq::dsp;
using dsp::cplx;
using dsp::cplxf;
using dsp::Signal;

const double kPi = 3.14159265358979323846;

// A test stream: noise plus tones at full scale or a little below.
std::vector<float> stream(std::size_t n, unsigned seed, double tone = 0.013) {
  std::vector<float> x(n);
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 0.2);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.5 * std::cos(2.0 * kPi * tone * i + seed) + 0.2 * std::sin(2.0 * kPi * 0.31 * i) + g(rng));
  return x;
}

// Chunk sizes that cross every boundary the filters have: single samples, primes, and long runs.
std::vector<std::size_t> chunking(std::size_t n, unsigned seed) {
  std::vector<std::size_t> c;
  std::mt19937 rng(seed);
  const std::size_t sizes[] = {1, 2, 3, 7, 24, 25, 26, 97, 128, 1000, 4099, 20000};
  for (std::size_t pos = 0; pos < n;) {
    const std::size_t k = std::min(n - pos, sizes[rng() % (sizeof sizes / sizeof sizes[0])]);
    c.push_back(k);
    pos += k;
  }
  return c;
}

std::vector<double> keep(const std::vector<double>& y, int factor, int phase) {
  std::vector<double> k;
  for (std::size_t i = static_cast<std::size_t>(phase); i < y.size(); i += static_cast<std::size_t>(factor))
    k.push_back(y[i]);
  return k;
}

// Polynomial product (for filters of higher order than the designs give).
std::vector<double> conv(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> c(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
  return c;
}

// ---------------------------------------------------------------------------------------
// IIR with decimation
// ---------------------------------------------------------------------------------------
struct IirCase {
  const char* name;
  int order;  // 1..5 designed directly; 7 and 9 as products of two designs; 0 a plain gain
  dsp::IirFamily family;
  dsp::IirResponse response;
  double cutoff, ripple;
  int factor, phase;
};

// The chains' filters, then the edges of the block form: a gain, the highest order it takes
// (one output per block) and one beyond it (sample by sample).
const IirCase kIirCases[] = {
    {"7 MHz I/Q: Cheb 5 at 4 MHz, /4 from 3", 5, dsp::IirFamily::Chebyshev1, dsp::IirResponse::LowPass, 0.05, 0.2, 4, 3},
    {"audio mixer: Cheb 3 at 200 kHz, /25 from 24", 3, dsp::IirFamily::Chebyshev1, dsp::IirResponse::LowPass, 0.0025,
     0.2, 25, 24},
    {"zero span /16: Cheb 2 at 200 kHz, /16 from 15", 2, dsp::IirFamily::Chebyshev1, dsp::IirResponse::LowPass, 0.0025,
     0.2, 16, 15},
    {"zero span /1: Cheb 2 at 0.3 RBW of 2 MHz", 2, dsp::IirFamily::Chebyshev1, dsp::IirResponse::LowPass, 0.0075, 0.1, 1,
     0},
    {"first-order high-pass, /3 from 1", 1, dsp::IirFamily::Butterworth, dsp::IirResponse::HighPass, 0.01, 0.0, 3, 1},
    {"gain only, /2 from 1", 0, dsp::IirFamily::Butterworth, dsp::IirResponse::LowPass, 0.1, 0.0, 2, 1},
    {"order 7, /2 from 0", 7, dsp::IirFamily::Butterworth, dsp::IirResponse::LowPass, 0.05, 0.0, 2, 0},
    {"order 9 (sample by sample), /5 from 2", 9, dsp::IirFamily::Butterworth, dsp::IirResponse::LowPass, 0.08, 0.0, 5, 2},
    {"factor beyond one block (2000), from 1999", 2, dsp::IirFamily::Butterworth, dsp::IirResponse::LowPass, 0.0002, 0.0,
     2000, 1999},
};

std::vector<double> iir_taps(const IirCase& c) {
  auto design = [&](int order) {
    std::vector<double> t(2 * order + 2);
    EXPECT_TRUE(dsp::design_iir(c.response, c.family, order, c.cutoff, c.ripple, t.data()));
    return t;
  };
  if (c.order == 0) return {0.75, 1.0};
  if (c.order <= 5) return design(c.order);
  // Product of a fifth-order design and one of order - 5.
  const auto a = design(5), b = design(c.order - 5);
  const std::vector<double> nb = conv({a.begin(), a.begin() + 6}, {b.begin(), b.begin() + (c.order - 5) + 1});
  const std::vector<double> na = conv({a.begin() + 6, a.end()}, {b.begin() + (c.order - 5) + 1, b.end()});
  std::vector<double> t = nb;
  t.insert(t.end(), na.begin(), na.end());
  return t;
}

// The straightforward chain: every sample through the sample-by-sample filter in double,
// then every factor-th kept.
std::vector<double> iir_reference(const std::vector<double>& taps, int order, const std::vector<float>& x, int factor,
                                  int phase) {
  dsp::IirFilter<double> f(taps.data(), order);
  std::vector<double> in(x.begin(), x.end()), y(x.size());
  f.process(in.data(), y.data(), in.size());
  return keep(y, factor, phase);
}

// Float rounding of a signal of unit scale.
constexpr double kFloatTol = 2e-6;

TEST(DspStream, IirDecimatorMatchesFilteringEverySampleThenKeeping) {
  const std::size_t n = 60000;
  for (const auto& c : kIirCases) {
    SCOPED_TRACE(c.name);
    const auto taps = iir_taps(c);
    const auto re = stream(n, 1), im = stream(n, 2, 0.002);
    const auto ref_re = iir_reference(taps, c.order, re, c.factor, c.phase);
    const auto ref_im = iir_reference(taps, c.order, im, c.factor, c.phase);
    auto check = [&](const std::vector<float>& y, const std::vector<double>& ref, const char* form) {
      ASSERT_EQ(y.size(), ref.size()) << form;
      for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], kFloatTol) << form << " output " << i;
    };
    // Real stream, whole and chunked (in place).
    {
      dsp::IirDecimator whole(taps.data(), c.order, c.factor, c.phase);
      std::vector<float> y(n);
      y.resize(whole.process(re.data(), n, y.data()));
      check(y, ref_re, "real");
      dsp::IirDecimator chunked(taps.data(), c.order, c.factor, c.phase);
      std::vector<float> buf = re, z;
      std::size_t pos = 0;
      for (std::size_t k : chunking(n, 3)) {
        const std::size_t w = chunked.process(buf.data() + pos, k, buf.data() + pos);
        z.insert(z.end(), buf.begin() + static_cast<long>(pos), buf.begin() + static_cast<long>(pos + w));
        pos += k;
      }
      check(z, ref_re, "real, chunked in place");
      // After reset it starts over.
      whole.reset();
      std::vector<float> y2(n);
      y2.resize(whole.process(re.data(), n, y2.data()));
      check(y2, ref_re, "real after reset");
    }
    // Complex stream, planar and interleaved, chunked.
    {
      dsp::IirDecimator planar(taps.data(), c.order, c.factor, c.phase, Signal::Complex);
      dsp::IirDecimator inter(taps.data(), c.order, c.factor, c.phase, Signal::Complex);
      std::vector<cplxf> z(n);
      for (std::size_t i = 0; i < n; ++i) z[i] = cplxf(re[i], im[i]);
      std::vector<float> yr(n), yi(n);
      std::vector<cplxf> yz(n);
      std::size_t pos = 0, wp = 0, wz = 0;
      for (std::size_t k : chunking(n, 4)) {
        wp += planar.process(re.data() + pos, im.data() + pos, k, yr.data() + wp, yi.data() + wp);
        wz += inter.process(z.data() + pos, k, yz.data() + wz);
        pos += k;
      }
      yr.resize(wp);
      yi.resize(wp);
      check(yr, ref_re, "planar re");
      check(yi, ref_im, "planar im");
      std::vector<float> zr(wz), zi(wz);
      for (std::size_t i = 0; i < wz; ++i) {
        zr[i] = yz[i].real();
        zi[i] = yz[i].imag();
      }
      check(zr, ref_re, "interleaved re");
      check(zi, ref_im, "interleaved im");
    }
  }
}

// |H(e^{j 2 pi f})| of the taps.
double iir_gain(const std::vector<double>& taps, int order, double f) {
  cplx num = 0.0, den = 0.0;
  for (int k = 0; k <= order; ++k) {
    const cplx e = std::exp(cplx(0.0, -2.0 * kPi * f * k));
    num += taps[static_cast<std::size_t>(k)] * e;
    den += taps[static_cast<std::size_t>(order + 1 + k)] * e;
  }
  return std::abs(num / den);
}

TEST(DspStream, IirDecimatorPassesAndStopsComplexTonesAsDesigned) {
  // A complex tone e^{j 2 pi f n} leaves a linear filter as H(f) times itself: once settled
  // every kept output has magnitude |H(f)|, decimated or not. Chebyshev 0.2 dB designs: the
  // pass band within the ripple, the cut-off at -0.2 dB, the stop band far down.
  for (const auto& c : {kIirCases[0], kIirCases[1], kIirCases[2]}) {
    SCOPED_TRACE(c.name);
    const auto taps = iir_taps(c);
    for (double rel : {0.3, 1.0, 4.0}) {
      const double f = rel * c.cutoff;
      const std::size_t n = static_cast<std::size_t>(40.0 / c.cutoff) + 1000;
      std::vector<cplxf> x(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = std::polar(1.0f, static_cast<float>(std::fmod(f * i, 1.0) * 2.0 * kPi));
      dsp::IirDecimator filt(taps.data(), c.order, c.factor, c.phase, Signal::Complex);
      const std::size_t w = filt.process(x.data(), n, x.data());
      const double expect = iir_gain(taps, c.order, f);
      double lo = 1e9, hi = 0.0;
      for (std::size_t i = w / 2; i < w; ++i) {
        lo = std::min(lo, static_cast<double>(std::abs(x[i])));
        hi = std::max(hi, static_cast<double>(std::abs(x[i])));
      }
      // The float input's own rounding noise bounds what can be seen in the stop band.
      EXPECT_NEAR(lo, expect, 1e-4 * expect + 2e-7) << "f = " << f;
      EXPECT_NEAR(hi, expect, 1e-4 * expect + 2e-7) << "f = " << f;
      const double db = 20.0 * std::log10(expect);
      if (rel < 1.0) {
        EXPECT_NEAR(db, -0.1, 0.1 + 1e-9) << f;
      } else if (rel == 1.0) {
        EXPECT_NEAR(db, -0.2, 1e-6) << f;
      } else {
        EXPECT_LT(db, -15.0) << f;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// FIR with decimation, direct and by FFT
// ---------------------------------------------------------------------------------------
struct FirCase {
  const char* name;
  bool fft;  // FftFir, else FirDecimator
  int taps;
  dsp::FirWindow window;
  double cutoff;
  int factor, phase;
  bool complex;
  std::size_t typical_call;  // FftFir: the transforms sized for calls of this many samples (0: not)
};

// Direct convolution in double of the float stream with the given taps, kept outputs only.
std::vector<double> fir_reference(const std::vector<double>& h, const std::vector<float>& x, int factor, int phase) {
  std::vector<double> y;
  for (std::size_t i = static_cast<std::size_t>(phase); i < x.size(); i += static_cast<std::size_t>(factor)) {
    double s = 0.0;
    for (std::size_t k = 0; k < h.size() && k <= i; ++k) s += h[k] * x[i - k];
    y.push_back(s);
  }
  return y;
}

std::vector<double> design(const FirCase& c) {
  std::vector<double> h(static_cast<std::size_t>(c.taps));
  if (c.taps >= 5) {
    EXPECT_TRUE(dsp::design_fir_lowpass(c.taps, c.cutoff, c.window, h.data()));
  } else {
    for (int i = 0; i < c.taps; ++i) h[static_cast<std::size_t>(i)] = 0.5 - 0.2 * i;
  }
  return h;
}

std::unique_ptr<dsp::StreamFilter> make_fir(const FirCase& c, const std::vector<double>& h) {
  const Signal sig = c.complex ? Signal::Complex : Signal::Real;
  if (c.fft) return std::make_unique<dsp::FftFir>(h.data(), c.taps, c.factor, c.phase, sig, c.typical_call);
  return std::make_unique<dsp::FirDecimator>(h.data(), c.taps, c.factor, c.phase, sig);
}

// Runs re (and im for a complex case) through `whole` in one call and through `chunked` in
// uneven calls in place (interleaved for a complex case), as the engines use them.
void run_forms(dsp::StreamFilter& whole, dsp::StreamFilter& chunked, bool complex, const std::vector<float>& re,
               const std::vector<float>& im, std::vector<float>& yr, std::vector<float>& yi, std::vector<float>& zr,
               std::vector<float>& zi) {
  const std::size_t n = re.size();
  yr.assign(n, 0.0f);
  yi.assign(n, 0.0f);
  if (!complex) {
    yr.resize(whole.process(re.data(), n, yr.data()));
    std::vector<float> buf = re;
    std::size_t pos = 0, w = 0;
    for (std::size_t k : chunking(n, 5)) {
      w += chunked.process(buf.data() + pos, k, buf.data() + w);
      pos += k;
    }
    zr.assign(buf.begin(), buf.begin() + static_cast<long>(w));
    return;
  }
  const std::size_t w = whole.process(re.data(), im.data(), n, yr.data(), yi.data());
  yr.resize(w);
  yi.resize(w);
  std::vector<cplxf> z(n);
  for (std::size_t i = 0; i < n; ++i) z[i] = cplxf(re[i], im[i]);
  std::size_t pos = 0, wz = 0;
  for (std::size_t k : chunking(n, 6)) {
    wz += chunked.process(z.data() + pos, k, z.data() + wz);
    pos += k;
  }
  zr.resize(wz);
  zi.resize(wz);
  for (std::size_t i = 0; i < wz; ++i) {
    zr[i] = z[i].real();
    zi[i] = z[i].imag();
  }
}

void expect_close(const std::vector<float>& y, const std::vector<double>& ref, double tol, const char* what) {
  ASSERT_EQ(y.size(), ref.size()) << what;
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], tol) << what << " output " << i;
}

TEST(DspStream, DecimatingFirsMatchDirectSumsAtTheKeptSamples) {
  const FirCase cases[] = {
      {"7 MHz I/Q: 128 taps at 3.5 MHz of 20 MS/s, /2 from 1", false, 128, dsp::FirWindow::Blackman, 0.175, 2, 1, false, 0},
      {"audio mixer: 1,023 taps at 100 kHz of 3.2 MS/s, /5 from 4", false, 1023, dsp::FirWindow::Blackman, 0.03125, 5, 4,
       false, 0},
      {"IF filter: 1,023 taps, complex, no decimation", false, 1023, dsp::FirWindow::Blackman, 0.125, 1, 0, true, 0},
      {"31 taps, complex, /3 from 2", false, 31, dsp::FirWindow::Bartlett, 0.1, 3, 2, true, 0},
      {"one tap, /7 from 6", false, 1, dsp::FirWindow::Blackman, 0.1, 7, 6, false, 0},
      {"FFT: zero-span channel, 2,047 taps, complex", true, 2047, dsp::FirWindow::Bartlett, 0.01, 1, 0, true, 0},
      {"FFT: video, 3,001 taps, /4 from 1", true, 3001, dsp::FirWindow::Bartlett, 0.002, 4, 1, false, 0},
      {"FFT: complex, /16 from 9", true, 700, dsp::FirWindow::Bartlett, 0.02, 16, 9, true, 0},
      {"FFT: factor 7 (transform of 7 * 2^k points), from 3", true, 100, dsp::FirWindow::Blackman, 0.05, 7, 3, false, 0},
      {"FFT: five taps, complex, /3 from 0", true, 5, dsp::FirWindow::Blackman, 0.1, 3, 0, true, 0},
      {"FFT: 2,047 taps, complex, sized for calls of 18,688", true, 2047, dsp::FirWindow::Bartlett, 0.01, 1, 0, true,
       18688},
      {"FFT: 3,001 taps, /5 from 2, sized for calls of 30,000", true, 3001, dsp::FirWindow::Bartlett, 0.002, 5, 2, false,
       30000},
  };
  const std::size_t n = 30000;
  const auto re = stream(n, 7), im = stream(n, 8, 0.05);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = design(c);
    // The direct form holds float taps (the reference uses the same, summed in double); the
    // FFT form transforms the double taps. Float rounding at the signal's level: the sums'
    // own rounding for the direct form, the transforms' for the FFT form.
    std::vector<double> ht = h;
    if (!c.fft)
      for (double& v : ht) v = static_cast<float>(v);
    double l1 = 0.0;
    for (double v : ht) l1 += std::fabs(v);
    const double tol = c.fft ? 2e-5 : 1e-6 * std::max(1.0, l1);
    const Signal sig = c.complex ? Signal::Complex : Signal::Real;
    auto whole = make_fir(c, h), chunked = make_fir(c, h);
    if (c.fft) {
      // Transforms of factor * 2^a * (1, 3 or 5) points, at least twice the filter.
      const auto& f = static_cast<const dsp::FftFir&>(*whole);
      EXPECT_GT(f.fft_size(), 2 * c.taps);
      ASSERT_EQ(f.fft_size() % (2 * c.factor), 0);
      int odd = f.fft_size() / c.factor;
      while (odd % 2 == 0) odd /= 2;
      EXPECT_TRUE(odd == 1 || odd == 3 || odd == 5) << f.fft_size();
      if (c.typical_call > 0) {
        // Sized for the typical call: its pieces are of even size, with no nearly empty one.
        const std::size_t pairs = (c.typical_call + f.block() - 1) / f.block();
        EXPECT_LE(pairs * f.block() - c.typical_call, f.block() / 2) << "a nearly empty last piece";
        EXPECT_EQ(dsp::FftFir::memory_bytes(c.taps, c.factor, sig, c.typical_call) > 0, true);
      }
    }
    std::vector<float> yr, yi, zr, zi;
    run_forms(*whole, *chunked, c.complex, re, im, yr, yi, zr, zi);
    const auto ref_re = fir_reference(ht, re, c.factor, c.phase);
    expect_close(yr, ref_re, tol, "whole");
    expect_close(zr, ref_re, tol, "chunked");
    if (c.complex) {
      const auto ref_im = fir_reference(ht, im, c.factor, c.phase);
      expect_close(yi, ref_im, tol, "whole im");
      expect_close(zi, ref_im, tol, "chunked im");
    }
    if (!c.fft) {
      // New taps (the old ones reversed) replace the old and start from a clean history.
      std::vector<double> hr(ht.rbegin(), ht.rend());
      static_cast<dsp::FirDecimator&>(*whole).set_taps(hr.data());
      std::vector<float> y2(n), zero(n, 0.0f);
      y2.resize(c.complex ? whole->process(re.data(), zero.data(), n, y2.data(), zero.data())
                          : whole->process(re.data(), n, y2.data()));
      expect_close(y2, fir_reference(hr, re, c.factor, c.phase), tol, "new taps");
    }
  }
}

TEST(DspStream, StreamFiltersRefuseBadArgumentsAndTheOtherForm) {
  const double h[3] = {0.25, 0.5, 0.25};
  const double t[4] = {1.0, 0.5, 1.0, -0.5};      // first-order IIR
  const double zero_a0[4] = {1.0, 0.5, 0.0, 1.0};  // a0 = 0
  EXPECT_THROW(dsp::FirDecimator(h, 0, 1, 0), std::invalid_argument);
  EXPECT_THROW(dsp::FirDecimator(h, 3, 2, 2), std::invalid_argument);
  EXPECT_THROW(dsp::FftFir(h, 3, 0, 0), std::invalid_argument);
  EXPECT_THROW(dsp::FftFir(static_cast<const double*>(nullptr), 3, 1, 0), std::invalid_argument);
  EXPECT_THROW(dsp::IirDecimator(t, 1, 4, -1), std::invalid_argument);
  EXPECT_THROW(dsp::IirDecimator(t, 17, 1, 0), std::invalid_argument);
  EXPECT_THROW(dsp::IirDecimator(zero_a0, 1, 1, 0), std::invalid_argument);
  dsp::FftFir real_fft(h, 3, 1, 0);
  dsp::IirDecimator real_iir(t, 1, 1, 0);
  dsp::FirDecimator cx_fir(h, 3, 1, 0, Signal::Complex);
  dsp::IirDecimator cx_iir(t, 1, 1, 0, Signal::Complex);
  cplxf z[4] = {};
  float f[4] = {};
  for (dsp::StreamFilter* r : {static_cast<dsp::StreamFilter*>(&real_fft), static_cast<dsp::StreamFilter*>(&real_iir)})
    EXPECT_THROW(r->process(z, 4, z), std::logic_error);
  for (dsp::StreamFilter* c : {static_cast<dsp::StreamFilter*>(&cx_fir), static_cast<dsp::StreamFilter*>(&cx_iir)}) {
    EXPECT_THROW(c->process(f, 4, f), std::logic_error);
    EXPECT_EQ(c->process(f, f, 4, f, f), 4u);
  }
  // Memory grows with the taps, a complex stream needs about twice a real one's, and what
  // no transform could hold is reported as 0.
  const std::size_t small = dsp::FftFir::memory_bytes(2047, 1, Signal::Real);
  EXPECT_GT(small, 3 * 8192 * sizeof(float));
  EXPECT_GT(dsp::FftFir::memory_bytes(2047, 1, Signal::Complex), small * 3 / 2);
  EXPECT_GT(dsp::FftFir::memory_bytes(1000000, 1, Signal::Real), 1000000 * 3 * sizeof(float));
  EXPECT_EQ(dsp::FftFir::memory_bytes(0, 1, Signal::Real), 0u);
  EXPECT_EQ(dsp::FftFir::memory_bytes(std::numeric_limits<int>::max(), 1, Signal::Real), 0u);
}

// ---------------------------------------------------------------------------------------
// The chains, fast against straightforward
// ---------------------------------------------------------------------------------------
// IIR at the input rate, keep every first-th, FIR, keep every second-th: as the 7 MHz I/Q
// branch and the audio mixers run it, once with IirFilter + decimate + FirFilter + decimate
// over whole blocks, once with the decimating forms in uneven calls.
struct ChainCase {
  const char* name;
  int iir_order;
  double iir_cutoff;
  int d1, p1;
  int fir_taps;
  double fir_cutoff;
  int d2, p2;
};

TEST(DspStream, DecimatingChainsGiveTheStraightforwardChainsSamples) {
  const ChainCase cases[] = {
      {"7 MHz I/Q branch", 5, 0.05, 4, 3, 128, 0.175, 2, 1},
      {"audio mixer", 3, 0.0025, 25, 24, 1023, 0.03125, 5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double it[12];
    ASSERT_TRUE(dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, c.iir_order, c.iir_cutoff, 0.2, it));
    std::vector<double> ft(static_cast<std::size_t>(c.fir_taps));
    ASSERT_TRUE(dsp::design_fir_lowpass(c.fir_taps, c.fir_cutoff, dsp::FirWindow::Blackman, ft.data()));
    const std::size_t n = 250000;
    const auto x = stream(n, 12, 0.0011);
    // Straightforward.
    dsp::IirFilter<float> iir(it, c.iir_order);
    std::vector<float> a(n);
    iir.process(x.data(), a.data(), n);
    int ph = c.p1;
    std::vector<float> b(n);
    b.resize(dsp::decimate(a.data(), n, c.d1, ph, b.data()));
    dsp::FirFilter fir(ft.data(), c.fir_taps);
    fir.process(b.data(), b.data(), b.size());
    ph = c.p2;
    std::vector<float> ref(b.size());
    ref.resize(dsp::decimate(b.data(), b.size(), c.d2, ph, ref.data()));
    // Decimating forms, in uneven calls.
    dsp::IirDecimator fi(it, c.iir_order, c.d1, c.p1);
    dsp::FirDecimator ff(ft.data(), c.fir_taps, c.d2, c.p2);
    std::vector<float> mid(n), out;
    std::size_t pos = 0;
    for (std::size_t k : chunking(n, 13)) {
      const std::size_t m = fi.process(x.data() + pos, k, mid.data());
      std::vector<float> o(m + 1);
      o.resize(ff.process(mid.data(), m, o.data()));
      out.insert(out.end(), o.begin(), o.end());
      pos += k;
    }
    ASSERT_EQ(out.size(), ref.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref[i], 5e-6) << i;
  }
}

// ---------------------------------------------------------------------------------------
// Oscillator, table mixing, phase steps
// ---------------------------------------------------------------------------------------
TEST(DspStream, NcoStaysOnTheExactPhaseOverLongStreams) {
  // 10.3 million samples (0.13 s at 80 MS/s) in uneven calls; samples checked against exact
  // sines at the start, at segment edges and at the end, and the phase read back.
  const double f = 0.1234567891234, p0 = 0.3;
  dsp::Nco nco(f, p0);
  const std::size_t n = 10300000;
  std::vector<cplxf> y(n);
  std::size_t pos = 0;
  for (std::size_t k : {1u, 1023u, 1025u, 7u, 5000000u}) {
    nco.generate(y.data() + pos, k);
    pos += k;
  }
  nco.generate(y.data() + pos, n - pos);
  for (std::size_t i : {0ul, 1ul, 1023ul, 1024ul, 1025ul, 2049ul, 5000000ul, n - 1}) {
    const double turns = std::fmod(p0 + std::fmod(f * static_cast<double>(i), 1.0), 1.0);
    const cplx e = std::polar(1.0, 2.0 * kPi * turns);
    EXPECT_NEAR(y[i].real(), e.real(), 3e-7) << i;
    EXPECT_NEAR(y[i].imag(), e.imag(), 3e-7) << i;
  }
  double worst = 0.0;
  for (std::size_t i = 0; i < n; i += 997) {
    const double turns = p0 + std::fmod(f * static_cast<double>(i), 1.0);
    worst = std::max(worst, std::abs(cplx(y[i]) - std::polar(1.0, 2.0 * kPi * turns)));
  }
  EXPECT_LT(worst, 4e-7);
  EXPECT_NEAR(nco.phase(), std::fmod(p0 + std::fmod(f * static_cast<double>(n), 1.0), 1.0), 1e-9);
  // Whole cycles per sample change nothing.
  dsp::Nco a(0.25, 0.1), b(3.25, 0.1);
  std::vector<cplxf> ya(3000), yb(3000);
  a.generate(ya.data(), ya.size());
  b.generate(yb.data(), yb.size());
  EXPECT_EQ(ya, yb);
}

TEST(DspStream, NcoMixesEveryFormAndRetunesWithoutAPhaseStep) {
  const std::size_t n = 5000;
  const auto x = stream(n, 14);
  const double f = -0.0371;
  dsp::Nco a(f), b(f), c(f), d(f);
  std::vector<cplxf> z(n), w(n);
  std::vector<float> i_out(n), q_out(n);
  a.mix(x.data(), z.data(), n);
  b.mix(x.data(), i_out.data(), q_out.data(), n);
  for (std::size_t k = 0; k < n; ++k) w[k] = cplxf(x[k], 0.5f * x[k]);
  std::vector<cplxf> wz = w;
  c.mix(wz.data(), wz.data(), n);  // in place
  std::vector<cplxf> osc(n);
  d.generate(osc.data(), n);
  for (std::size_t k = 0; k < n; ++k) {
    const cplx e = std::polar(1.0, 2.0 * kPi * std::fmod(f * static_cast<double>(k), 1.0));
    ASSERT_NEAR(z[k].real(), x[k] * e.real(), 3e-7) << k;
    ASSERT_NEAR(z[k].imag(), x[k] * e.imag(), 3e-7) << k;
    ASSERT_EQ(i_out[k], z[k].real()) << k;
    ASSERT_EQ(q_out[k], z[k].imag()) << k;
    const cplx m = cplx(w[k]) * e;
    ASSERT_NEAR(wz[k].real(), m.real(), 5e-7) << k;
    ASSERT_NEAR(wz[k].imag(), m.imag(), 5e-7) << k;
  }
  // Retune after 1,500 samples: the next sample carries on from the phase reached, then
  // advances at the new rate.
  dsp::Nco r(0.01, 0.0);
  std::vector<cplxf> y(3000);
  r.generate(y.data(), 1500);
  const double reached = r.phase();
  EXPECT_NEAR(reached, std::fmod(0.01 * 1500, 1.0), 1e-12);
  r.set_frequency(0.2);
  r.generate(y.data() + 1500, 1500);
  for (std::size_t k : {1500u, 1501u, 2999u}) {
    const cplx e = std::polar(1.0, 2.0 * kPi * (reached + 0.2 * static_cast<double>(k - 1500)));
    EXPECT_NEAR(y[k].real(), e.real(), 3e-7) << k;
    EXPECT_NEAR(y[k].imag(), e.imag(), 3e-7) << k;
  }
  EXPECT_THROW(r.set_frequency(std::nan("")), std::invalid_argument);
  EXPECT_THROW(r.set_phase(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(DspStream, PeriodicTableMixingWrapsAndCarriesItsPosition) {
  // A 7-entry table over uneven calls equals in[i] * table[(3 + i) mod 7].
  const float table[7] = {1, 2, 3, 4, 5, 6, 7};
  std::vector<float> x(100), y(100);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f + static_cast<float>(i);
  std::size_t pos = 3, at = 0;
  for (std::size_t k : {1u, 6u, 7u, 20u, 66u}) {
    pos = dsp::mul_periodic(x.data() + at, table, 7, pos, y.data() + at, k);
    at += k;
  }
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], x[i] * table[(3 + i) % 7]) << i;
  EXPECT_EQ(pos, (3 + x.size()) % 7);
  // The same for a complex table, in place.
  const cplxf ct[3] = {{0, 1}, {1, 0}, {0, -1}};
  std::vector<cplxf> z(10, cplxf(2, 1));
  EXPECT_EQ(dsp::mul_periodic(z.data(), ct, 3, 1, z.data(), z.size()), 2u);
  for (std::size_t i = 0; i < z.size(); ++i) EXPECT_EQ(z[i], cplxf(2, 1) * ct[(1 + i) % 3]) << i;
  EXPECT_THROW(dsp::mul_periodic(x.data(), table, 0, 0, y.data(), 1), std::invalid_argument);
}

TEST(DspStream, PhaseStepsFoldIntoPlusMinusPiAndCarryTheLastPhase) {
  // Constant phase gives 0; a raw step of +3.2 becomes 3.2 - 2 pi and one of -3.7 becomes
  // 2 pi - 3.7; steps of exactly +pi and -pi stay; the first sample is measured against `last`.
  const double pi = kPi;
  const std::vector<double> ph = {0.5, 0.5, 3.7, 0.0, pi, 0.0, -3.0, 3.0};
  const std::vector<double> expect = {0.5, 0.0, 3.2 - 2 * pi, 2 * pi - 3.7, pi, -pi, -3.0, 6.0 - 2 * pi};
  std::vector<double> d(ph.size());
  double last = 0.0;
  dsp::phase_step(ph.data(), d.data(), 2, last);  // two calls carry the phase across
  dsp::phase_step(ph.data() + 2, d.data() + 2, ph.size() - 2, last);
  for (std::size_t i = 0; i < ph.size(); ++i) EXPECT_NEAR(d[i], expect[i], 1e-12) << i;
  EXPECT_EQ(last, 3.0);
  // Float, in place: a tone's unwrapped steps are its frequency in radians per sample.
  std::vector<float> re(1000), im(1000), p(1000);
  for (std::size_t i = 0; i < re.size(); ++i) {
    re[i] = static_cast<float>(std::cos(-0.9 * i));
    im[i] = static_cast<float>(std::sin(-0.9 * i));
  }
  dsp::phase(re.data(), im.data(), p.data(), p.size());
  float lastf = 0.0f;
  dsp::phase_step(p.data(), p.data(), p.size(), lastf);
  for (std::size_t i = 1; i < p.size(); ++i) ASSERT_NEAR(p[i], -0.9f, 2e-6f) << i;
}

// ---------------------------------------------------------------------------------------
// Every instruction set gives the same samples
// ---------------------------------------------------------------------------------------
// A fixture of its own: test files of one area share a program, and a second instantiation of
// DspPaths there would run dsp_kit_test's tests twice.
class DspStreamPaths : public DspPaths {};
INSTANTIATE_TEST_SUITE_P(Dsp, DspStreamPaths, ::testing::Values(0, 1, 2));

// The outputs of the new loops, to compare one path with another.
struct PathOutputs {
  std::vector<float> iir, fir, phase;
  std::vector<cplxf> nco;
};

PathOutputs run_paths_kernels() {
  PathOutputs o;
  const std::size_t n = 3001;
  const auto x = stream(n, 15), y = stream(n, 16, 0.2);
  double it[12];
  dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 5, 0.05, 0.2, it);
  dsp::IirDecimator iir(it, 5, 4, 3, Signal::Complex);
  std::vector<float> a(n), b(n);
  const std::size_t m = iir.process(x.data(), y.data(), n, a.data(), b.data());
  o.iir.assign(a.begin(), a.begin() + static_cast<long>(m));
  o.iir.insert(o.iir.end(), b.begin(), b.begin() + static_cast<long>(m));
  std::vector<double> h(127);
  dsp::design_fir_lowpass(127, 0.1, dsp::FirWindow::Blackman, h.data());
  dsp::FirDecimator fir(h.data(), 127, 3, 1);
  o.fir.resize(n);
  o.fir.resize(fir.process(x.data(), n, o.fir.data()));
  o.phase.resize(n);
  dsp::phase(x.data(), y.data(), o.phase.data(), n);
  dsp::Nco nco(0.0123);
  o.nco.resize(n);
  nco.mix(x.data(), o.nco.data(), n);
  return o;
}

TEST_P(DspStreamPaths, NewLoopsGiveTheBaselineSamples) {
  // The same operations in the same order on every path; the vector paths may fuse a
  // multiply and an add, so equal within float rounding.
  dsp::limit_vector_paths(0);
  const PathOutputs base = run_paths_kernels();
  dsp::limit_vector_paths(GetParam());
  const PathOutputs here = run_paths_kernels();
  auto same = [](const std::vector<float>& a, const std::vector<float>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6f) << what << " " << i;
  };
  same(here.iir, base.iir, "iir");
  same(here.fir, base.fir, "fir");
  same(here.phase, base.phase, "phase");
  ASSERT_EQ(here.nco.size(), base.nco.size());
  for (std::size_t i = 0; i < here.nco.size(); ++i) ASSERT_LT(std::abs(here.nco[i] - base.nco[i]), 1e-6f) << i;
}

TEST_P(DspStreamPaths, FloatPhaseIsAtan2) {
  std::vector<float> re, im;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_real_distribution<float> e(-30.0f, 30.0f);
  for (int i = 0; i < 5000; ++i) {
    const float s = std::pow(10.0f, e(rng));
    re.push_back(u(rng) * s);
    im.push_back(u(rng) * s);
  }
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, 1e-40f, -1e-40f};
  for (float a : specials)
    for (float b : specials) {
      re.push_back(a);
      im.push_back(b);
    }
  re.push_back(std::nanf(""));
  im.push_back(1.0f);
  re.push_back(1.0f);
  im.push_back(std::nanf(""));
  std::vector<float> p(re.size());
  dsp::phase(re.data(), im.data(), p.data(), p.size());
  std::vector<cplxf> z(re.size());
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = cplxf(re[i], im[i]);
  std::vector<float> pz(z.size());
  dsp::phase(z.data(), pz.data(), pz.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const float r = std::atan2(im[i], re[i]);
    if (std::isnan(r)) {
      EXPECT_TRUE(std::isnan(p[i])) << i;
    } else {
      EXPECT_NEAR(p[i], r, 3e-7f) << re[i] << " " << im[i];
      EXPECT_EQ(std::signbit(p[i]), std::signbit(r)) << re[i] << " " << im[i];
    }
    EXPECT_EQ(std::isnan(pz[i]), std::isnan(p[i])) << i;
    if (!std::isnan(p[i])) {
      EXPECT_EQ(pz[i], p[i]) << i;
    }
  }
}

}  // namespace
