// IIR filtering: the sample-by-sample direct form II transposed (IirFilter), and the block
// form with built-in decimation (IirDecimator).
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "internal.h"

namespace tq {
namespace dsp {

namespace {

// One step of direct form II transposed of order N >= 1; returns the output.
inline double df2t_step(int N, const double* b, const double* a, double* z, double x) {
  const double y = b[0] * x + z[0];
  for (int i = 0; i + 1 < N; ++i) z[i] = b[i + 1] * x - a[i + 1] * y + z[i + 1];
  z[N - 1] = b[N] * x - a[N] * y;
  return y;
}

template <int N, class T>
void iir_run(const double* b, const double* a, double* z, const T* in, T* out, std::size_t n) {
  double s[N > 0 ? N : 1];
  for (int i = 0; i < N; ++i) s[i] = z[i];
  for (std::size_t t = 0; t < n; ++t) {
    const double x = in[t];
    const double y = b[0] * x + (N > 0 ? s[0] : 0.0);
    for (int i = 0; i + 1 < N; ++i) s[i] = b[i + 1] * x - a[i + 1] * y + s[i + 1];
    if (N > 0) s[N - 1] = b[N] * x - a[N] * y;
    out[t] = static_cast<T>(y);
  }
  for (int i = 0; i < N; ++i) z[i] = s[i];
}

template <class T>
void iir_generic(int N, const double* b, const double* a, double* z, const T* in, T* out, std::size_t n) {
  for (std::size_t t = 0; t < n; ++t) out[t] = static_cast<T>(df2t_step(N, b, a, z, in[t]));
}

// Checks the taps and writes them normalised to a0 = 1 into b and a (17 each, zero-filled).
void load_taps(const double* taps, int order, double* b, double* a) {
  if (order < 0 || order > 16 || !taps) throw std::invalid_argument("IIR order out of range");
  const double a0 = taps[order + 1];
  if (!(a0 != 0.0) || !std::isfinite(a0)) throw std::invalid_argument("IIR a0 must be finite and non-zero");
  for (int i = 0; i <= 16; ++i) b[i] = a[i] = 0.0;
  for (int i = 0; i <= order; ++i) {
    b[i] = taps[i] / a0;
    a[i] = taps[order + 1 + i] / a0;
  }
}

}  // namespace

// ======================================================================================
// IIR filter, sample by sample
// ======================================================================================
template <class T>
IirFilter<T>::IirFilter(const double* taps, int order) {
  set_taps(taps, order);
}

template <class T>
IirFilter<T>::IirFilter(const float* taps, int order) {
  if (order < 0 || order > 16 || !taps) throw std::invalid_argument("IIR order out of range");
  double t[34];
  for (int i = 0; i < 2 * order + 2; ++i) t[i] = taps[i];
  set_taps(t, order);
}

template <class T>
void IirFilter<T>::set_taps(const double* taps, int order) {
  load_taps(taps, order, b_, a_);
  order_ = order;
  for (double& v : z_) v = 0.0;
}

template <class T>
void IirFilter<T>::reset() {
  for (double& v : z_) v = 0.0;
}

template <class T>
void IirFilter<T>::process(const T* in, T* out, std::size_t n) {
  switch (order_) {
    case 0:
      for (std::size_t t = 0; t < n; ++t) out[t] = static_cast<T>(b_[0] * in[t]);
      break;
    case 1: iir_run<1>(b_, a_, z_, in, out, n); break;
    case 2: iir_run<2>(b_, a_, z_, in, out, n); break;
    case 3: iir_run<3>(b_, a_, z_, in, out, n); break;
    case 4: iir_run<4>(b_, a_, z_, in, out, n); break;
    case 5: iir_run<5>(b_, a_, z_, in, out, n); break;
    default: iir_generic(order_, b_, a_, z_, in, out, n); break;
  }
}

template class IirFilter<float>;
template class IirFilter<double>;

// ======================================================================================
// IIR with decimation, in block form
// ======================================================================================
// With the state s before a kept sample and the samples x_0 .. x_{B-1} of a block (B = K
// factor samples, K kept), every kept output and the state after the block are linear in s
// and x: y_m = c_m s + sum_k h[m factor - k] x_k and s' = A^B s + sum_k g_k x_k. The
// coefficients come from running the recursion itself, in long double, once from each unit
// state and once from an impulse; the block loop then only sums columns times samples, and
// the dependency from one block to the next is a single small matrix product.
namespace {

constexpr int kLanes = detail::IirBlocks::kLanes;

void build_blocks(int N, int factor, const double* b, const double* a, int kept, int span, double* cols) {
  using real = long double;
  const int B = span;
  for (int i = 0; i < (N + B) * kLanes; ++i) cols[i] = 0.0;
  // One step of the recursion on state s (N values) and input x; returns the output.
  auto step = [&](real* s, real x) {
    const real y = static_cast<real>(b[0]) * x + (N > 0 ? s[0] : 0.0L);
    for (int i = 0; i + 1 < N; ++i) s[i] = static_cast<real>(b[i + 1]) * x - static_cast<real>(a[i + 1]) * y + s[i + 1];
    if (N > 0) s[N - 1] = static_cast<real>(b[N]) * x - static_cast<real>(a[N]) * y;
    return y;
  };
  // State columns: from a unit state, no input.
  for (int j = 0; j < N; ++j) {
    real s[16] = {};
    s[j] = 1.0L;
    double* col = cols + j * kLanes;
    for (int t = 0; t < B; ++t) {
      const real y = step(s, 0.0L);
      if (t % factor == 0) col[t / factor] = static_cast<double>(y);
    }
    for (int i = 0; i < N; ++i) col[kept + i] = static_cast<double>(s[i]);
  }
  // Input columns: the response to an impulse at block offset k is the impulse response
  // shifted by k, and its final state the state B - k steps after an impulse.
  std::unique_ptr<real[]> h(new real[B]);
  std::unique_ptr<real[]> states(new real[static_cast<std::size_t>(B + 1) * 16]);
  {
    real s[16] = {};
    for (int i = 0; i < N; ++i) states[i] = 0.0L;
    for (int t = 0; t < B; ++t) {
      h[t] = step(s, t == 0 ? 1.0L : 0.0L);
      for (int i = 0; i < N; ++i) states[static_cast<std::size_t>(t + 1) * 16 + i] = s[i];
    }
  }
  for (int k = 0; k < B; ++k) {
    double* col = cols + (N + k) * kLanes;
    for (int m = 0; m < kept; ++m) {
      const int lag = m * factor - k;
      if (lag >= 0) col[m] = static_cast<double>(h[lag]);
    }
    for (int i = 0; i < N; ++i) col[kept + i] = static_cast<double>(states[static_cast<std::size_t>(B - k) * 16 + i]);
  }
}

}  // namespace

IirDecimator::IirDecimator(const double* taps, int order, int factor, int phase, Signal signal)
    : StreamFilter(signal, factor, phase), order_(order) {
  load_taps(taps, order, b_, a_);
  // As many kept outputs per block as the 8 lanes leave beside the state, within the block
  // length the loop's buffers hold.
  if (order < kLanes) {
    const int room = detail::IirBlocks::kMaxSpan / factor;
    kept_ = std::min(kLanes - order, room);
    if (kept_ >= 1) {
      span_ = kept_ * factor;
      cols_ = make_buffer<double>(static_cast<std::size_t>(order + span_) * kLanes);
      build_blocks(order, factor, b_, a_, kept_, span_, cols_.get());
    } else {
      kept_ = 0;
    }
  }
}

IirDecimator::~IirDecimator() = default;

void IirDecimator::clear() {
  for (auto& z : z_)
    for (double& v : z) v = 0.0;
}

std::size_t IirDecimator::run(int channels, const float* const* in, std::size_t step, std::size_t n,
                              float* const* out) {
  return channels == 1 ? run_channels<1>(in, step, n, out) : run_channels<2>(in, step, n, out);
}

template <int C>
std::size_t IirDecimator::run_channels(const float* const* in, std::size_t step, std::size_t n, float* const* out) {
  const int N = order_;
  std::size_t i = 0, written = 0;
  auto plain = [&](int c, float x) {
    return N > 0 ? df2t_step(N, b_, a_, z_[c], x) : b_[0] * static_cast<double>(x);
  };
  while (i < n) {
    if (next_ > 0) {
      // Samples before the next kept one: the recursion alone.
      const std::size_t k = std::min(n - i, static_cast<std::size_t>(next_));
      for (int c = 0; c < C; ++c)
        for (std::size_t t = 0; t < k; ++t) plain(c, in[c][(i + t) * step]);
      i += k;
      next_ -= static_cast<int>(k);
      continue;
    }
    if (span_ > 0 && n - i >= static_cast<std::size_t>(span_)) {
      const std::size_t blocks = (n - i) / static_cast<std::size_t>(span_);
      detail::IirBlocks p;
      p.cols = cols_.get();
      p.order = N;
      p.kept = kept_;
      p.span = span_;
      const float* ip[2];
      float* op[2];
      double* st[2];
      for (int c = 0; c < C; ++c) {
        ip[c] = in[c] + i * step;
        op[c] = out[c] + written * step;
        st[c] = z_[c];
      }
      detail::loops().iir_blocks(p, C, step, ip, st, op, blocks);
      i += blocks * static_cast<std::size_t>(span_);
      written += blocks * static_cast<std::size_t>(kept_);
      continue;  // a block ends just before a kept sample
    }
    // A kept sample near the end of the call.
    for (int c = 0; c < C; ++c) out[c][written * step] = static_cast<float>(plain(c, in[c][i * step]));
    ++written;
    ++i;
    next_ = factor_ - 1;
  }
  return written;
}

}  // namespace dsp
}  // namespace tq
