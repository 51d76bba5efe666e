// FIR filtering: the decimating direct form (dot products), the FFT overlap-save form with
// output decimation, the general FirFilter built on them, and plain decimation.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "internal.h"

namespace tq {
namespace dsp {

using detail::loops;

// ======================================================================================
// The streaming filters' shared face
// ======================================================================================
StreamFilter::StreamFilter(Signal signal, int factor, int phase)
    : signal_(signal), factor_(factor), phase0_(phase), next_(phase) {
  if (factor < 1 || phase < 0 || phase >= factor) throw std::invalid_argument("decimation factor or phase out of range");
}

StreamFilter::~StreamFilter() = default;

void StreamFilter::reset() {
  clear();
  next_ = phase0_;
}

namespace {
[[noreturn]] void wrong_signal() { throw std::logic_error("filter built for the other kind of signal"); }
}  // namespace

std::size_t StreamFilter::process(const float* in, std::size_t n, float* out) {
  if (signal_ != Signal::Real) wrong_signal();
  const float* i[1] = {in};
  float* o[1] = {out};
  return run(1, i, 1, n, o);
}
std::size_t StreamFilter::process(const cplxf* in, std::size_t n, cplxf* out) {
  if (signal_ != Signal::Complex) wrong_signal();
  const float* f = reinterpret_cast<const float*>(in);
  float* g = reinterpret_cast<float*>(out);
  const float* i[2] = {f, f + 1};
  float* o[2] = {g, g + 1};
  return run(2, i, 2, n, o);
}
std::size_t StreamFilter::process(const float* re, const float* im, std::size_t n, float* re_out, float* im_out) {
  if (signal_ != Signal::Complex) wrong_signal();
  const float* i[2] = {re, im};
  float* o[2] = {re_out, im_out};
  return run(2, i, 1, n, o);
}

namespace {

// Checks the taps before anything is sized from the count.
int checked_count(const void* taps, int count) {
  if (!taps || count < 1) throw std::invalid_argument("FIR filter needs at least one tap");
  return count;
}

// Float taps in double, for the constructors that take double; empty for bad arguments (which
// the double constructor then refuses).
std::vector<double> widen(const float* taps, int count) {
  std::vector<double> t;
  if (taps && count > 0) t.assign(taps, taps + count);
  return t;
}

}  // namespace

// ======================================================================================
// Decimating FIR, direct form
// ======================================================================================
FirDecimator::FirDecimator(const float* taps, int count, int factor, int phase, Signal signal)
    : FirDecimator(widen(taps, count).data(), taps ? count : 0, factor, phase, signal) {}

FirDecimator::FirDecimator(const double* taps, int count, int factor, int phase, Signal signal)
    : StreamFilter(signal, factor, phase), count_(checked_count(taps, count)) {
  const std::size_t m = static_cast<std::size_t>(count);
  rtaps_ = make_buffer<float>(m);
  // Chunks long against the history, so moving the history costs little.
  chunk_ = std::max<std::size_t>(4096, 4 * m);
  const int channels = signal == Signal::Complex ? 2 : 1;
  for (int c = 0; c < channels; ++c) work_[c] = make_buffer<float>(m - 1 + chunk_);
  set_taps(taps);
}

FirDecimator::~FirDecimator() = default;

void FirDecimator::set_taps(const double* taps) {
  if (!taps) throw std::invalid_argument("FIR filter needs taps");
  const std::size_t m = static_cast<std::size_t>(count_);
  for (std::size_t j = 0; j < m; ++j) rtaps_[j] = static_cast<float>(taps[m - 1 - j]);
  reset();
}

void FirDecimator::set_taps(const float* taps) {
  if (!taps) throw std::invalid_argument("FIR filter needs taps");
  const std::size_t m = static_cast<std::size_t>(count_);
  for (std::size_t j = 0; j < m; ++j) rtaps_[j] = taps[m - 1 - j];
  reset();
}

void FirDecimator::clear() {
  for (auto& w : work_)
    if (w) fill(w.get(), 0.0f, static_cast<std::size_t>(count_ - 1) + chunk_);
}

std::size_t FirDecimator::run(int channels, const float* const* in, std::size_t step, std::size_t n,
                              float* const* out) {
  return channels == 1 ? run_channels<1>(in, step, n, out) : run_channels<2>(in, step, n, out);
}

template <int C>
std::size_t FirDecimator::run_channels(const float* const* in, std::size_t step, std::size_t n, float* const* out) {
  const std::size_t hist = static_cast<std::size_t>(count_ - 1);
  const std::size_t d = static_cast<std::size_t>(factor_);
  std::size_t written = 0, pos = 0;
  while (pos < n) {
    const std::size_t k = std::min(n - pos, chunk_);
    for (int c = 0; c < C; ++c) {
      float* w = work_[c].get() + hist;
      const float* src = in[c] + pos * step;
      if (step == 1) {
        std::memcpy(w, src, k * sizeof(float));
      } else {
        for (std::size_t i = 0; i < k; ++i) w[i] = src[i * step];
      }
    }
    const std::size_t first = static_cast<std::size_t>(next_);
    if (first < k) {
      // The window of the output at chunk index i is work[i .. i + hist].
      const std::size_t count = (k - 1 - first) / d + 1;
      const float* x[2];
      float* o[2];
      for (int c = 0; c < C; ++c) {
        x[c] = work_[c].get() + first;
        o[c] = out[c] + written * step;
      }
      loops().fir_dot(rtaps_.get(), count_, C, x, d, o, step, count);
      written += count;
      next_ = static_cast<int>(first + count * d - k);
    } else {
      next_ = static_cast<int>(first - k);
    }
    for (int c = 0; c < C; ++c) std::memmove(work_[c].get(), work_[c].get() + k, hist * sizeof(float));
    pos += k;
  }
  return written;
}

// ======================================================================================
// FFT overlap-save with output decimation
// ======================================================================================
// A piece of k new samples is transformed as [pad zeros | history (count - 1) | k new | zeros]
// of L points; outputs count - 1 + pad .. are free of wrap-around. The pad (< factor) puts the
// kept outputs on multiples of factor, where folding the product spectrum into L / factor
// bins (summing bins k, k + L/factor, ...) and one inverse transform of that length give
// exactly them. The taps' transform is computed in double and stored scaled by 1/L.
namespace {

struct FftSizes {
  std::size_t L = 0, Lq = 0, hop = 0;
};

// The smallest factor * 2^a * m (a >= 1, m = 1, 3 or 5; sizes FFTW transforms fast) that is at
// least `need`, or 0 beyond `cap`.
std::size_t smooth_size(std::size_t d, std::size_t need, std::size_t cap) {
  std::size_t best = 0;
  for (std::size_t m : {1, 3, 5}) {
    std::size_t L = 2 * d * m;
    while (L < need && L <= cap) L *= 2;
    if (L <= cap && (best == 0 || L < best)) best = L;
  }
  return best;
}

bool fft_sizes(int count, int factor, std::size_t typical, FftSizes& s) {
  const std::size_t m = static_cast<std::size_t>(count), d = static_cast<std::size_t>(factor);
  const std::size_t over = (m - 1) + (d - 1);  // history and pad: what a transform spends besides new samples
  // Transforms of about 8 times the filter (capped at 2^22 points) amortise the history best;
  // and at least twice the history plus the pad.
  std::size_t target = std::max<std::size_t>(1024, std::min<std::size_t>(8 * m, std::size_t{1} << 22));
  target = std::max(target, 2 * (m - 1 + d));
  constexpr std::size_t kMaxPlan = std::size_t{1} << 30;  // beyond any FFT we can plan (int sizes)
  std::size_t L = 2 * d;
  while (L < target) {
    if (L > kMaxPlan) return false;
    L *= 2;
  }
  if (typical > 0) {
    // Calls of `typical` samples: the fewest transform points per call, over the piece counts
    // around what these transforms would need, with pieces cut evenly (no near-empty last
    // piece) and sizes of the form factor * 2^a * (1, 3 or 5).
    auto cost = [](std::size_t pieces, std::size_t len) {
      return static_cast<double>(pieces) * static_cast<double>(len) * std::log2(static_cast<double>(len));
    };
    const std::size_t p0 = (typical + (L - over) - 1) / (L - over);
    double best = cost(p0, L);
    const std::size_t cap = std::max(L, std::size_t{1} << 24);
    for (std::size_t p = p0 > 1 ? p0 - 1 : 1; p <= p0 + 1; ++p) {
      const std::size_t piece = (typical + p - 1) / p;
      const std::size_t len = smooth_size(d, std::max({std::size_t{1024}, 2 * (m - 1 + d), over + piece}), cap);
      if (len != 0 && cost(p, len) < best) {
        best = cost(p, len);
        L = len;
      }
    }
  }
  s.L = L;
  s.Lq = L / d;
  s.hop = L - over;
  return true;
}

std::size_t fft_bytes(const FftSizes& s, int count, int factor, Signal signal) {
  const std::size_t w = signal == Signal::Complex ? 2 : 1;
  const std::size_t seg = w * (static_cast<std::size_t>(count) - 1 + s.hop);
  const std::size_t f = signal == Signal::Complex ? 2 * s.L : s.L + 2;
  const std::size_t g = factor > 1 ? (signal == Signal::Complex ? 2 * s.Lq : s.Lq + 2) : 0;
  // Held: segment, transform buffer, taps' spectrum, folded buffer (floats); while building,
  // the taps' transform in double as well.
  return sizeof(float) * (seg + 2 * f + g) + sizeof(double) * (s.L + 2);
}

}  // namespace

struct FftFir::Impl {
  FftSizes sz;
  Buffer<float> seg;   // [history | new], interleaved for a complex stream
  Buffer<float> fbuf;  // the transform of a piece, in place
  Buffer<float> response;  // the taps' transform / L (L/2 + 1 bins for a real stream, L bins for complex)
  Buffer<float> gbuf;  // the folded spectrum and its inverse (factor > 1)
  const void* fwd = nullptr;
  const void* inv = nullptr;  // inverse of L points (factor 1) or of L / factor points
};

std::size_t FftFir::memory_bytes(int count, int factor, Signal signal, std::size_t typical_call) {
  FftSizes s;
  if (count < 1 || factor < 1 || !fft_sizes(count, factor, typical_call, s)) return 0;
  return fft_bytes(s, count, factor, signal);
}

FftFir::FftFir(const float* taps, int count, int factor, int phase, Signal signal, std::size_t typical_call)
    : FftFir(widen(taps, count).data(), taps ? count : 0, factor, phase, signal, typical_call) {}

FftFir::FftFir(const double* taps, int count, int factor, int phase, Signal signal, std::size_t typical_call)
    : StreamFilter(signal, factor, phase), impl_(new Impl), count_(checked_count(taps, count)) {
  Impl& p = *impl_;
  if (!fft_sizes(count, factor, typical_call, p.sz)) throw std::bad_alloc();
  const std::size_t L = p.sz.L, Lq = p.sz.Lq;
  if (L > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
  fft_ = static_cast<int>(L);
  const bool cx = signal == Signal::Complex;
  const std::size_t w = cx ? 2 : 1;
  init();
  p.seg = make_buffer<float>(w * (static_cast<std::size_t>(count) - 1 + p.sz.hop));
  p.fbuf = make_buffer<float>(cx ? 2 * L : L + 2);
  p.response = make_buffer<float>(cx ? 2 * L : L + 2);
  if (factor > 1) p.gbuf = make_buffer<float>(cx ? 2 * Lq : Lq + 2);
  using detail::PlanKey;
  using detail::PlanKind;
  const int li = static_cast<int>(L), lq = static_cast<int>(Lq);
  p.fwd = detail::cached_plan(PlanKey{cx ? PlanKind::C2C : PlanKind::R2C, false, li, true, true});
  p.inv = detail::cached_plan(
      PlanKey{cx ? PlanKind::C2CInverse : PlanKind::C2R, false, factor > 1 ? lq : li, true, true});

  // The taps' spectrum in double for accuracy.
  Buffer<double> t = make_buffer<double>(L + 2);
  fill(t.get(), 0.0, L + 2);
  for (int i = 0; i < count; ++i) t[static_cast<std::size_t>(i)] = taps[i];
  fftw_plan pd = nullptr;
  {
    std::lock_guard<std::mutex> lock(detail::planner_mutex());
    pd = fftw_plan_dft_r2c_1d(li, t.get(), reinterpret_cast<fftw_complex*>(t.get()), FFTW_ESTIMATE);
  }
  if (!pd) throw std::bad_alloc();
  fftw_execute(pd);
  {
    std::lock_guard<std::mutex> lock(detail::planner_mutex());
    fftw_destroy_plan(pd);
  }
  const double scale = 1.0 / static_cast<double>(L);
  float* sp = p.response.get();
  for (std::size_t i = 0; i < L + 2; ++i) sp[i] = static_cast<float>(t[i] * scale);
  if (cx) {
    // The other half of a real filter's spectrum is the mirror image, conjugated.
    for (std::size_t k = L / 2 + 1; k < L; ++k) {
      sp[2 * k] = static_cast<float>(t[2 * (L - k)] * scale);
      sp[2 * k + 1] = static_cast<float>(-t[2 * (L - k) + 1] * scale);
    }
  }
  clear();
}

FftFir::~FftFir() = default;

std::size_t FftFir::block() const { return impl_->sz.hop; }

void FftFir::clear() {
  const std::size_t w = signal_ == Signal::Complex ? 2 : 1;
  fill(impl_->seg.get(), 0.0f, w * (static_cast<std::size_t>(count_) - 1 + impl_->sz.hop));
}

// One piece: seg holds [history | k new samples]; writes the kept outputs among the new ones.
void FftFir::piece(std::size_t k, float* const* out, std::size_t step, std::size_t& written) {
  Impl& p = *impl_;
  const bool cx = signal_ == Signal::Complex;
  const std::size_t w = cx ? 2 : 1;
  const std::size_t hist = static_cast<std::size_t>(count_ - 1), d = static_cast<std::size_t>(factor_);
  const std::size_t L = p.sz.L, Lq = p.sz.Lq;
  const std::size_t next = static_cast<std::size_t>(next_);
  if (next < k) {
    const std::size_t count = (k - 1 - next) / d + 1;
    const std::size_t pad = (d - (hist + next) % d) % d;
    float* f = p.fbuf.get();
    const std::size_t fsize = cx ? 2 * L : L + 2;
    std::memset(f, 0, w * pad * sizeof(float));
    std::memcpy(f + w * pad, p.seg.get(), w * (hist + k) * sizeof(float));
    std::memset(f + w * (pad + hist + k), 0, (fsize - w * (pad + hist + k)) * sizeof(float));
    fftwf_complex* fc = reinterpret_cast<fftwf_complex*>(f);
    if (cx)
      fftwf_execute_dft(static_cast<fftwf_plan>(const_cast<void*>(p.fwd)), fc, fc);
    else
      fftwf_execute_dft_r2c(static_cast<fftwf_plan>(const_cast<void*>(p.fwd)), f, fc);
    const std::size_t bins = cx ? L : L / 2 + 1;
    loops().f.cmul(f, p.response.get(), f, bins);

    const float* y = f;  // the inverse's output, one value (or complex pair) per kept output
    std::size_t first = pad + hist + next;
    if (d > 1) {
      float* g = p.gbuf.get();
      const cplxf* Y = reinterpret_cast<const cplxf*>(f);
      cplxf* Z = reinterpret_cast<cplxf*>(g);
      if (cx) {
        copy(Y, Z, Lq);
        for (std::size_t q = 1; q < d; ++q) {
          const cplxf* src = Y + q * Lq;
          for (std::size_t i = 0; i < Lq; ++i) Z[i] += src[i];
        }
      } else {
        // Bins past L/2 of a real sequence are the conjugates of their mirror images.
        const std::size_t half = L / 2, nb = Lq / 2 + 1;
        fill(Z, cplxf(0.0f, 0.0f), nb);
        for (std::size_t q = 0; q < d; ++q) {
          const std::size_t base = q * Lq;
          for (std::size_t i = 0; i < nb; ++i) {
            const std::size_t b = base + i;
            Z[i] += b <= half ? Y[b] : std::conj(Y[L - b]);
          }
        }
      }
      fftwf_complex* gc = reinterpret_cast<fftwf_complex*>(g);
      if (cx)
        fftwf_execute_dft(static_cast<fftwf_plan>(const_cast<void*>(p.inv)), gc, gc);
      else
        fftwf_execute_dft_c2r(static_cast<fftwf_plan>(const_cast<void*>(p.inv)), gc, g);
      y = g;
      first /= d;
    } else {
      if (cx)
        fftwf_execute_dft(static_cast<fftwf_plan>(const_cast<void*>(p.inv)), fc, fc);
      else
        fftwf_execute_dft_c2r(static_cast<fftwf_plan>(const_cast<void*>(p.inv)), fc, f);
    }
    for (std::size_t c = 0; c < w; ++c) {
      float* o = out[c] + written * step;
      const float* src = y + w * first + c;
      for (std::size_t i = 0; i < count; ++i) o[i * step] = src[w * i];
    }
    written += count;
    next_ = static_cast<int>(next + count * d - k);
  } else {
    next_ = static_cast<int>(next - k);
  }
  std::memmove(p.seg.get(), p.seg.get() + w * k, w * hist * sizeof(float));
}

std::size_t FftFir::run(int channels, const float* const* in, std::size_t step, std::size_t n, float* const* out) {
  const std::size_t hist = static_cast<std::size_t>(count_ - 1);
  const std::size_t w = static_cast<std::size_t>(channels);  // floats per sample in seg
  std::size_t written = 0, pos = 0;
  while (pos < n) {
    const std::size_t k = std::min(n - pos, impl_->sz.hop);
    float* s = impl_->seg.get() + w * hist;
    if (channels == 1) {
      std::memcpy(s, in[0] + pos, k * sizeof(float));
    } else {
      const float* re = in[0] + pos * step;
      const float* im = in[1] + pos * step;
      for (std::size_t i = 0; i < k; ++i) {
        s[2 * i] = re[i * step];
        s[2 * i + 1] = im[i * step];
      }
    }
    piece(k, out, step, written);
    pos += k;
  }
  return written;
}

// ======================================================================================
// FIR filter: short filters directly, long ones by FFT
// ======================================================================================
struct FirFilter::Impl {
  std::unique_ptr<FirDecimator> direct;
  std::unique_ptr<FftFir> fft;
};

FirFilter::FirFilter(const float* taps, int count) : impl_(new Impl) { set_taps(taps, count); }
FirFilter::FirFilter(const double* taps, int count) : impl_(new Impl) { set_taps(taps, count); }
FirFilter::~FirFilter() = default;

void FirFilter::set_taps(const float* taps, int count) {
  if (count < 1 || !taps) throw std::invalid_argument("FIR filter needs at least one tap");
  set_taps(widen(taps, count).data(), count);
}
void FirFilter::set_taps(const double* taps, int count) {
  if (count < 1 || !taps) throw std::invalid_argument("FIR filter needs at least one tap");
  std::unique_ptr<FirDecimator> direct;
  std::unique_ptr<FftFir> fft;
  if (count < kFftThreshold)
    direct.reset(new FirDecimator(taps, count, 1, 0));
  else
    fft.reset(new FftFir(taps, count, 1, 0));
  impl_->direct = std::move(direct);
  impl_->fft = std::move(fft);
  count_ = count;
}
void FirFilter::reset() {
  if (impl_->direct)
    impl_->direct->reset();
  else
    impl_->fft->reset();
}
void FirFilter::process(const float* in, float* out, std::size_t n) {
  if (impl_->direct)
    impl_->direct->process(in, n, out);
  else
    impl_->fft->process(in, n, out);
}

// ======================================================================================
// Decimation
// ======================================================================================
template <class T>
std::size_t decimate(const T* in, std::size_t n, int factor, int& phase, T* out) {
  if (factor < 1) factor = 1;
  if (phase < 0) phase = 0;
  std::size_t w = 0;
  std::size_t i = static_cast<std::size_t>(phase);
  for (; i < n; i += static_cast<std::size_t>(factor)) out[w++] = in[i];
  phase = static_cast<int>(i - n);
  return w;
}

template std::size_t decimate<float>(const float*, std::size_t, int, int&, float*);
template std::size_t decimate<double>(const double*, std::size_t, int, int&, double*);
template std::size_t decimate<cplx>(const cplx*, std::size_t, int, int&, cplx*);
template std::size_t decimate<cplxf>(const cplxf*, std::size_t, int, int&, cplxf*);

}  // namespace dsp
}  // namespace tq
