// The hot loops of the signal-processing layer, written once as plain (always inlined) loops
// and compiled by kernels_base.cpp, kernels_avx2.cpp and kernels_avx512.cpp into one table
// per instruction set. Anything that needs the wide registers is spelled with GCC's vector
// types at the width the including file names (VD doubles, VF floats, VI ints: 2/4/4 lanes
// for the baseline, 4/8/8 for AVX2, 8/16/16 for AVX-512), so every instruction set gets code
// for its own registers from the same source and computes the same operations in the same
// order (the wider paths may fuse a multiply and an add). No helper here takes or returns a
// vector by value (that would change calling conventions between the files).
#pragma once

#include <cmath>
#include <cstring>

#include "internal.h"

#define TQ_K inline __attribute__((always_inline))

namespace tq {
namespace dsp {
namespace detail {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));
typedef int v4i __attribute__((vector_size(16)));
typedef int v8i __attribute__((vector_size(32)));
typedef int v16i __attribute__((vector_size(64)));

// Loads and stores of whole vectors at any alignment.
template <class V, class T>
TQ_K void vload(V& v, const T* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V, class T>
TQ_K void vstore(T* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// The sum of a float vector's lanes, halving the width each step.
template <class V>
TQ_K float hsum(const V& t) {
  constexpr int kLanes = sizeof(V) / sizeof(float);
  if constexpr (kLanes == 16) {
    v8f a, b;
    std::memcpy(&a, &t, sizeof a);
    std::memcpy(&b, reinterpret_cast<const char*>(&t) + sizeof a, sizeof b);
    const v8f s = a + b;
    return hsum(s);
  } else if constexpr (kLanes == 8) {
    v4f a, b;
    std::memcpy(&a, &t, sizeof a);
    std::memcpy(&b, reinterpret_cast<const char*>(&t) + sizeof a, sizeof b);
    const v4f s = a + b;
    return hsum(s);
  } else {
    return (t[0] + t[2]) + (t[1] + t[3]);
  }
}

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
template <std::size_t S, class VF, class VI>
TQ_K void k_phase_f(const float* re, const float* im, float* dst, std::size_t n) {
  constexpr std::size_t kL = sizeof(VF) / sizeof(float);
  const VI absmask = VI{} + 0x7fffffff;
  const VI signbit = VI{} + static_cast<int>(0x80000000u);
  const VF inf = VF{} + INFINITY;
  for (std::size_t i = 0; i < n; i += kL) {
    const std::size_t m = n - i < kL ? n - i : kL;
    VF x = {}, y = {};
    for (std::size_t l = 0; l < m; ++l) {
      x[l] = re[(i + l) * S];
      y[l] = im[(i + l) * S];
    }
    const VI xb = (VI)x, yb = (VI)y;
    const VF ax = (VF)(xb & absmask), ay = (VF)(yb & absmask);
    const VI swap = ay > ax;
    const VF mx = swap ? ay : ax, mn = swap ? ax : ay;
    VF t = mn / mx;
    t = mx == 0.0f ? VF{} : t;
    t = (ax == inf) & (ay == inf) ? VF{} + 1.0f : t;
    const VI big = t > 0.41421356f;
    const VF u = big ? (t - 1.0f) / (t + 1.0f) : t;
    const VF z = u * u;
    VF r = (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * u + u;
    r = big ? r + 0.785398163f : r;
    r = swap ? 1.57079633f - r : r;
    r = (xb & signbit) != 0 ? 3.14159265f - r : r;
    const VF out = (VF)((VI)r | (yb & signbit));
    for (std::size_t l = 0; l < m; ++l) dst[i + l] = out[l];
  }
}

// ---- IIR in block form -----------------------------------------------------------------
// Blocks go in batches: a batch's samples are widened to double in one pass; per block the
// columns are summed lane-parallel (two partial sums for the inputs, then the state, so the
// chain from one block to the next is only `order` multiply-adds and a store forwarded to the
// next block's broadcasts), and all 8 lanes are stored twice: aligned, for the next block's
// state, and at the block's place in a double output buffer, where the kept outputs land
// (the lanes after them are overwritten by the next block). The batch's outputs leave
// narrowed to float in one pass.
template <int C, std::size_t S, class VD>
TQ_K void k_iir_blocks(const IirBlocks& p, const float* const* in, double* const* state, float* const* out,
                       std::size_t blocks) {
  constexpr int kBatch = IirBlocks::kMaxSpan;
  constexpr int kL = sizeof(VD) / sizeof(double), kW = IirBlocks::kLanes / kL;
  const int N = p.order, K = p.kept, B = p.span;
  const double* cols = p.cols;
  const std::size_t per = static_cast<std::size_t>(kBatch / B);  // blocks per batch, >= 1
  alignas(64) double x[C][kBatch];
  alignas(64) double y[C][kBatch + IirBlocks::kLanes];
  alignas(64) double lanes[C][IirBlocks::kLanes];  // the last block's sums: lanes K.. hold the state
  const float* ip[C];
  float* op[C];
  for (int c = 0; c < C; ++c) {
    ip[c] = in[c];
    op[c] = out[c];
    for (int j = 0; j < N; ++j) lanes[c][K + j] = state[c][j];
  }
  for (std::size_t done = 0; done < blocks;) {
    const std::size_t nb = blocks - done < per ? blocks - done : per;
    const std::size_t ns = nb * static_cast<std::size_t>(B), ny = nb * static_cast<std::size_t>(K);
    for (int c = 0; c < C; ++c)
      for (std::size_t i = 0; i < ns; ++i) x[c][i] = static_cast<double>(ip[c][i * S]);
    for (std::size_t b = 0; b < nb; ++b) {
      VD acc[C][kW], acc2[C][kW];
      const double* xb[C];
      double* yb[C];
      for (int c = 0; c < C; ++c) {
        for (int w = 0; w < kW; ++w) acc[c][w] = acc2[c][w] = VD{};
        xb[c] = x[c] + b * static_cast<std::size_t>(B);
        yb[c] = y[c] + b * static_cast<std::size_t>(K);
      }
      int k = 0;
      for (; k + 1 < B; k += 2) {
        const double* c0 = cols + (N + k) * IirBlocks::kLanes;
        for (int w = 0; w < kW; ++w) {
          VD v0, v1;
          vload(v0, c0 + w * kL);
          vload(v1, c0 + IirBlocks::kLanes + w * kL);
          for (int c = 0; c < C; ++c) {
            acc[c][w] += v0 * xb[c][k];
            acc2[c][w] += v1 * xb[c][k + 1];
          }
        }
      }
      if (k < B) {
        const double* c0 = cols + (N + k) * IirBlocks::kLanes;
        for (int w = 0; w < kW; ++w) {
          VD v0;
          vload(v0, c0 + w * kL);
          for (int c = 0; c < C; ++c) acc[c][w] += v0 * xb[c][k];
        }
      }
      for (int c = 0; c < C; ++c) {
        VD a[kW];
        for (int w = 0; w < kW; ++w) a[w] = acc[c][w] + acc2[c][w];
        for (int j = 0; j < N; ++j) {
          const double sj = lanes[c][K + j];
          for (int w = 0; w < kW; ++w) {
            VD v;
            vload(v, cols + j * IirBlocks::kLanes + w * kL);
            a[w] += v * sj;
          }
        }
        for (int w = 0; w < kW; ++w) {
          vstore(lanes[c] + w * kL, a[w]);
          vstore(yb[c] + w * kL, a[w]);
        }
      }
    }
    for (int c = 0; c < C; ++c) {
      for (std::size_t m = 0; m < ny; ++m) op[c][m * S] = static_cast<float>(y[c][m]);
      ip[c] += ns * S;
      op[c] += ny * S;
    }
    done += nb;
  }
  for (int c = 0; c < C; ++c)
    for (int j = 0; j < N; ++j) state[c][j] = lanes[c][K + j];
}

// ---- FIR outputs as dot products ---------------------------------------------------------
// Four partial sums per channel, so that four multiply-adds are in flight (the channels share
// the tap loads), folded by halving, then the taps past the last whole vector.
template <int C, class VF>
TQ_K void k_fir_dot(const float* h, int nt, const float* const* x, std::size_t factor, float* const* out,
                    std::size_t step, std::size_t count) {
  constexpr int kL = sizeof(VF) / sizeof(float);
  const int nv = nt / kL * kL;
  for (std::size_t m = 0; m < count; ++m) {
    const float* xp[C];
    VF a[C][4];
    for (int c = 0; c < C; ++c) {
      xp[c] = x[c] + m * factor;
      for (int r = 0; r < 4; ++r) a[c][r] = VF{};
    }
    int j = 0;
    for (; j + 4 * kL <= nv; j += 4 * kL) {
      // Separate loads: as an array they would be merged into one copy through the stack.
      VF h0, h1, h2, h3;
      vload(h0, h + j);
      vload(h1, h + j + kL);
      vload(h2, h + j + 2 * kL);
      vload(h3, h + j + 3 * kL);
      for (int c = 0; c < C; ++c) {
        VF x0, x1, x2, x3;
        vload(x0, xp[c] + j);
        vload(x1, xp[c] + j + kL);
        vload(x2, xp[c] + j + 2 * kL);
        vload(x3, xp[c] + j + 3 * kL);
        a[c][0] += h0 * x0;
        a[c][1] += h1 * x1;
        a[c][2] += h2 * x2;
        a[c][3] += h3 * x3;
      }
    }
    for (; j < nv; j += kL) {
      VF hv;
      vload(hv, h + j);
      for (int c = 0; c < C; ++c) {
        VF xv;
        vload(xv, xp[c] + j);
        a[c][0] += hv * xv;
      }
    }
    for (int c = 0; c < C; ++c) {
      const VF t = (a[c][0] + a[c][1]) + (a[c][2] + a[c][3]);
      float sum = hsum(t);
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
