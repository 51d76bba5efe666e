// The hot loops of the signal-processing layer, written once as plain (always inlined) loops
// and compiled by kernels_base.cpp, kernels_avx2.cpp and kernels_avx512.cpp into one table
// per instruction set. Anything that needs the wider registers is spelled with GCC's vector
// types: each instruction set then gets its own code from the same source, and every
// instruction set computes the same operations in the same order, so all give the same bits.
// No helper here takes or returns a vector by value (that would change ABIs between files).
#pragma once

#include <cmath>
#include <cstring>

#include "internal.h"

#define TQ_K inline __attribute__((always_inline))

namespace tq {
namespace dsp {
namespace detail {

typedef double v8d __attribute__((vector_size(64)));
typedef float v16f __attribute__((vector_size(64)));
typedef int v16i __attribute__((vector_size(64)));

// ---- element-wise --------------------------------------------------------------------
template <class T>
TQ_K void k_mul(const T* a, const T* b, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] * b[i];
}
template <class T>
TQ_K void k_cmul(const T* x, const T* y, T* d, std::size_t n) {
  // Plain formula: std::complex's operator* carries NaN/inf recovery we do not want per sample.
  for (std::size_t i = 0; i < n; ++i) {
    const T ar = x[2 * i], ai = x[2 * i + 1], br = y[2 * i], bi = y[2 * i + 1];
    d[2 * i] = ar * br - ai * bi;
    d[2 * i + 1] = ar * bi + ai * br;
  }
}
template <class T>
TQ_K void k_add(const T* a, const T* b, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] + b[i];
}
template <class T>
TQ_K void k_mul_const(const T* a, T c, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] * c;
}
template <class T>
TQ_K void k_weighted_sum(const T* a, T wa, const T* b, T wb, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = wa * a[i] + wb * b[i];
}
template <class T>
TQ_K void k_min(const T* a, const T* b, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = b[i] < a[i] ? b[i] : a[i];
}
template <class T>
TQ_K void k_max(const T* a, const T* b, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = b[i] > a[i] ? b[i] : a[i];
}
template <class T>
TQ_K void k_smooth_min_max(T* s, T ks, const T* v, T kv, T* lo, T* hi, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const T x = ks * s[i] + kv * v[i];
    s[i] = x;
    lo[i] = x < lo[i] ? x : lo[i];
    hi[i] = x > hi[i] ? x : hi[i];
  }
}
template <class T>
TQ_K void k_power(const T* s, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const T r = s[2 * i], m = s[2 * i + 1];
    dst[i] = r * r + m * m;
  }
}
template <class T>
TQ_K void k_convert16(const std::int16_t* src, T* dst, std::size_t n) {
  const T k = static_cast<T>(1.0 / 32768.0);
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<T>(src[i]) * k;
}
template <class T>
TQ_K void k_convert16_mul(const std::int16_t* src, const T* w, T* dst, std::size_t n) {
  const T k = static_cast<T>(1.0 / 32768.0);
  for (std::size_t i = 0; i < n; ++i) dst[i] = (static_cast<T>(src[i]) * k) * w[i];
}
template <class T>
TQ_K void k_ln(const T* a, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::log(a[i]);
}

// ---- phase (atan2) in float, 16 lanes ------------------------------------------------
// Octant reduction to t = min/max in [0, 1], then t > tan(pi/8) folds to (t - 1)/(t + 1) and
// atan on |u| <= tan(pi/8) is a short odd polynomial (about 1e-7 relative); the octant and the
// signs are put back with selects. Zeros, infinities and NaN come out as std::atan2 gives
// them. The tail goes through the same lanes (zero-padded), so a sample's phase does not
// depend on where it sits in a call.
template <std::size_t S>
TQ_K void k_phase_f(const float* re, const float* im, float* dst, std::size_t n) {
  const v16i absmask = v16i{} + 0x7fffffff;
  const v16i signbit = v16i{} + static_cast<int>(0x80000000u);
  const v16f inf = v16f{} + INFINITY;
  for (std::size_t i = 0; i < n; i += 16) {
    const std::size_t m = n - i < 16 ? n - i : 16;
    v16f x = {}, y = {};
    for (std::size_t l = 0; l < m; ++l) {
      x[l] = re[(i + l) * S];
      y[l] = im[(i + l) * S];
    }
    const v16i xb = (v16i)x, yb = (v16i)y;
    const v16i axb = xb & absmask, ayb = yb & absmask;
    const v16f ax = (v16f)axb, ay = (v16f)ayb;
    const v16i swap = ay > ax;
    const v16f mx = swap ? ay : ax, mn = swap ? ax : ay;
    v16f t = mn / mx;
    t = mx == 0.0f ? v16f{} : t;
    t = (ax == inf) & (ay == inf) ? v16f{} + 1.0f : t;
    const v16i big = t > 0.41421356f;
    const v16f u = big ? (t - 1.0f) / (t + 1.0f) : t;
    const v16f z = u * u;
    v16f r = (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * u + u;
    r = big ? r + 0.785398163f : r;
    r = swap ? 1.57079633f - r : r;
    r = (xb & signbit) != 0 ? 3.14159265f - r : r;
    const v16f out = (v16f)((v16i)r | (yb & signbit));
    for (std::size_t l = 0; l < m; ++l) dst[i + l] = out[l];
  }
}

// ---- IIR in block form -----------------------------------------------------------------
// One block: the input samples of every channel widened to double, then the columns summed
// lane-parallel (two partial sums for the inputs, the state last so that the chain from one
// block to the next is only order multiply-adds long). See IirBlocks.
template <int C, std::size_t S>
TQ_K void k_iir_blocks(const IirBlocks& p, const float* const* in, double* const* state, float* const* out,
                       std::size_t blocks) {
  const int N = p.order, K = p.kept, B = p.span;
  const v8d* col = reinterpret_cast<const v8d*>(p.cols);
  alignas(64) double x[C][IirBlocks::kMaxSpan];
  double s[C][IirBlocks::kLanes];
  const float* ip[C];
  float* op[C];
  for (int c = 0; c < C; ++c) {
    ip[c] = in[c];
    op[c] = out[c];
    for (int j = 0; j < N; ++j) s[c][j] = state[c][j];
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    for (int c = 0; c < C; ++c)
      for (int k = 0; k < B; ++k) x[c][k] = static_cast<double>(ip[c][static_cast<std::size_t>(k) * S]);
    v8d acc[C], acc2[C];
    for (int c = 0; c < C; ++c) acc[c] = acc2[c] = v8d{};
    int k = 0;
    for (; k + 1 < B; k += 2) {
      const v8d c0 = col[N + k], c1 = col[N + k + 1];
      for (int c = 0; c < C; ++c) {
        acc[c] += c0 * x[c][k];
        acc2[c] += c1 * x[c][k + 1];
      }
    }
    if (k < B)
      for (int c = 0; c < C; ++c) acc[c] += col[N + k] * x[c][k];
    for (int c = 0; c < C; ++c) {
      v8d a = acc[c] + acc2[c];
      for (int j = 0; j < N; ++j) a += col[j] * s[c][j];
      for (int m = 0; m < K; ++m) op[c][static_cast<std::size_t>(m) * S] = static_cast<float>(a[m]);
      for (int j = 0; j < N; ++j) s[c][j] = a[K + j];
      ip[c] += static_cast<std::size_t>(B) * S;
      op[c] += static_cast<std::size_t>(K) * S;
    }
  }
  for (int c = 0; c < C; ++c)
    for (int j = 0; j < N; ++j) state[c][j] = s[c][j];
}

// ---- FIR outputs as dot products ---------------------------------------------------------
// Two partial sums of 16 lanes per channel (the channels share the tap loads), folded by a
// fixed tree, then the taps past the last whole vector.
template <int C>
TQ_K void k_fir_dot(const float* h, int nt, const float* const* x, std::size_t factor, float* const* out,
                    std::size_t step, std::size_t count) {
  const int nv = nt / 16 * 16;
  const v16i half = {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7};
  const v16i quarter = {4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11};
  const v16i eighth = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
  const v16i pair = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
  for (std::size_t m = 0; m < count; ++m) {
    const float* xp[C];
    v16f a[C], b[C];
    for (int c = 0; c < C; ++c) {
      xp[c] = x[c] + m * factor;
      a[c] = b[c] = v16f{};
    }
    int j = 0;
    for (; j + 32 <= nv; j += 32) {
      v16f h0, h1;
      std::memcpy(&h0, h + j, sizeof h0);
      std::memcpy(&h1, h + j + 16, sizeof h1);
      for (int c = 0; c < C; ++c) {
        v16f x0, x1;
        std::memcpy(&x0, xp[c] + j, sizeof x0);
        std::memcpy(&x1, xp[c] + j + 16, sizeof x1);
        a[c] += h0 * x0;
        b[c] += h1 * x1;
      }
    }
    if (j < nv) {
      v16f h0;
      std::memcpy(&h0, h + j, sizeof h0);
      for (int c = 0; c < C; ++c) {
        v16f x0;
        std::memcpy(&x0, xp[c] + j, sizeof x0);
        a[c] += h0 * x0;
      }
      j += 16;
    }
    for (int c = 0; c < C; ++c) {
      v16f t = a[c] + b[c];
      t += __builtin_shuffle(t, half);
      t += __builtin_shuffle(t, quarter);
      t += __builtin_shuffle(t, eighth);
      t += __builtin_shuffle(t, pair);
      float sum = t[0];
      for (int k = j; k < nt; ++k) sum += h[k] * xp[c][k];
      out[c][m * step] = sum;
    }
  }
}

// ---- oscillator segment ------------------------------------------------------------------
TQ_K void k_nco(int mode, float pr, float pi, const float* wr, const float* wi, const float* in, float* o0,
                float* o1, std::size_t n) {
  switch (mode) {
    case 0:
      for (std::size_t k = 0; k < n; ++k) {
        o0[2 * k] = pr * wr[k] - pi * wi[k];
        o0[2 * k + 1] = pr * wi[k] + pi * wr[k];
      }
      break;
    case 1:
      for (std::size_t k = 0; k < n; ++k) {
        const float x = in[k];
        o0[2 * k] = x * (pr * wr[k] - pi * wi[k]);
        o0[2 * k + 1] = x * (pr * wi[k] + pi * wr[k]);
      }
      break;
    case 2:
      for (std::size_t k = 0; k < n; ++k) {
        const float x = in[k];
        const float cr = pr * wr[k] - pi * wi[k], ci = pr * wi[k] + pi * wr[k];
        o0[k] = x * cr;
        o1[k] = x * ci;
      }
      break;
    default:
      for (std::size_t k = 0; k < n; ++k) {
        const float xr = in[2 * k], xi = in[2 * k + 1];
        const float cr = pr * wr[k] - pi * wi[k], ci = pr * wi[k] + pi * wr[k];
        o0[2 * k] = xr * cr - xi * ci;
        o0[2 * k + 1] = xr * ci + xi * cr;
      }
      break;
  }
}

}  // namespace detail
}  // namespace dsp
}  // namespace tq
