// The hot loops built for AVX-512 (F and DQ, with AVX2 and FMA), picked at run time on
// processors that have them. Besides the shared loops at full register width, this path has
// its own natural logarithm, the detector's fused log-power-smoothing step and the sweep's
// windowing conversion, written out with intrinsics.
#include "loops.h"

#if TQ_DSP_X86
#include <immintrin.h>

#define TQ_ISA __attribute__((target("avx512f,avx512dq,avx2,fma,prefer-vector-width=512")))
#define TQ_ISA_TABLE kAvx512Loops
#define TQ_ISA_VD v8d
#define TQ_ISA_VF v16f
#define TQ_ISA_VI v16i
#define TQ_ISA_OWN_DETECTION 1

namespace tq {
namespace dsp {
namespace detail {
namespace {

// GCC 12's AVX-512 headers start intrinsics from an "undefined" register that its
// uninitialised-use analysis flags; the value is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Written out because the compiler vectorises the int16 -> double widening at 256 bits only;
// full registers halve the instructions of the sweep's windowing. Same arithmetic as the
// generic loop (exact widening and scaling, one rounding in the window product).
TQ_ISA void isa_convert16_mul(const std::int16_t* src, const double* w, double* dst, std::size_t n) {
  const __m512d k = _mm512_set1_pd(1.0 / 32768.0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i q = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    const __m512d a = _mm512_cvtepi32_pd(_mm512_castsi512_si256(q));
    const __m512d b = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(q, 1));
    _mm512_storeu_pd(dst + i, _mm512_mul_pd(_mm512_mul_pd(a, k), _mm512_loadu_pd(w + i)));
    _mm512_storeu_pd(dst + i + 8, _mm512_mul_pd(_mm512_mul_pd(b, k), _mm512_loadu_pd(w + i + 8)));
  }
  const double ks = 1.0 / 32768.0;
  for (; i < n; ++i) dst[i] = (static_cast<double>(src[i]) * ks) * w[i];
}

// Eight lanes: x = 2^e * m (getexp/getmant), m in [1, 2); the top four mantissa bits pick
// c = 1 + (i + 0.5)/16 from a 16-entry table held in registers; r = m/c - 1 is within
// +-1/32, where ln(1 + r) needs only a short series. Absolute error about 1e-16, which is
// all a level in dB needs, and no division.
struct LogTable {
  alignas(64) double invc[16];
  alignas(64) double logc[16];
  LogTable() {
    for (int i = 0; i < 16; ++i) {
      invc[i] = 1.0 / (1.0 + (i + 0.5) / 16.0);
      logc[i] = static_cast<double>(-std::log(static_cast<long double>(invc[i])));
    }
  }
};
const LogTable& log_table() {
  static const LogTable t;
  return t;
}

__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline __m512d log8_avx512(__m512d x, __m512d inv_lo,
                                                                                __m512d inv_hi, __m512d log_lo,
                                                                                __m512d log_hi) {
  const __m512d m = _mm512_getmant_pd(x, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src);
  const __m512d e = _mm512_getexp_pd(x);
  // vpermt2pd reads only the low four bits of each index.
  const __m512i idx = _mm512_srli_epi64(_mm512_castpd_si512(m), 48);
  const __m512d invc = _mm512_permutex2var_pd(inv_lo, idx, inv_hi);
  const __m512d logc = _mm512_permutex2var_pd(log_lo, idx, log_hi);
  const __m512d r = _mm512_fmsub_pd(m, invc, _mm512_set1_pd(1.0));
  __m512d p = _mm512_fmadd_pd(r, _mm512_set1_pd(-1.0 / 10), _mm512_set1_pd(1.0 / 9));
  p = _mm512_fmadd_pd(r, p, _mm512_set1_pd(-1.0 / 8));
  p = _mm512_fmadd_pd(r, p, _mm512_set1_pd(1.0 / 7));
  p = _mm512_fmadd_pd(r, p, _mm512_set1_pd(-1.0 / 6));
  p = _mm512_fmadd_pd(r, p, _mm512_set1_pd(1.0 / 5));
  p = _mm512_fmadd_pd(r, p, _mm512_set1_pd(-1.0 / 4));
  p = _mm512_fmadd_pd(r, p, _mm512_set1_pd(1.0 / 3));
  p = _mm512_fmadd_pd(r, p, _mm512_set1_pd(-0.5));
  const __m512d r2 = _mm512_mul_pd(r, r);
  // e*ln2_hi is exact; the small parts are summed first.
  const __m512d lo = _mm512_fmadd_pd(e, _mm512_set1_pd(1.90821492927058770002e-10), logc);
  const __m512d tail = _mm512_add_pd(_mm512_fmadd_pd(r2, p, r), lo);
  return _mm512_fmadd_pd(e, _mm512_set1_pd(6.93147180369123816490e-01), tail);
}

// NaN, zero, infinity and negative lanes (getexp/getmant handle subnormals themselves).
__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline unsigned special_lanes8(__m512d x) {
  return static_cast<unsigned>(_mm512_fpclass_pd_mask(x, 0xDF));
}

__attribute__((target("avx512f,avx512dq,avx2,fma"))) void ln_avx512(const double* a, double* dst, std::size_t n,
                                                                   double scale) {
  const __m512d k = _mm512_set1_pd(scale);
  const LogTable& tab = log_table();
  const __m512d inv_lo = _mm512_load_pd(tab.invc), inv_hi = _mm512_load_pd(tab.invc + 8);
  const __m512d log_lo = _mm512_load_pd(tab.logc), log_hi = _mm512_load_pd(tab.logc + 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = _mm512_loadu_pd(a + i);
    const unsigned bad = special_lanes8(x);
    double keep[8];
    if (bad) _mm512_storeu_pd(keep, x);
    _mm512_storeu_pd(dst + i, _mm512_mul_pd(k, log8_avx512(x, inv_lo, inv_hi, log_lo, log_hi)));
    if (bad) {
      for (int l = 0; l < 8; ++l)
        if (bad & (1u << l)) dst[i + l] = scale * std::log(keep[l]);
    }
  }
  for (; i < n; ++i) dst[i] = scale * std::log(a[i]);
}

__attribute__((target("avx512f,avx512dq,avx2,fma"))) void ln_avx512(const float* a, float* dst, std::size_t n) {
  const LogTable& tab = log_table();
  const __m512d inv_lo = _mm512_load_pd(tab.invc), inv_hi = _mm512_load_pd(tab.invc + 8);
  const __m512d log_lo = _mm512_load_pd(tab.logc), log_hi = _mm512_load_pd(tab.logc + 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xf = _mm256_loadu_ps(a + i);
    const __m512d x = _mm512_cvtps_pd(xf);
    const unsigned bad = special_lanes8(x);
    float keep[8];
    if (bad) _mm256_storeu_ps(keep, xf);
    _mm256_storeu_ps(dst + i, _mm512_cvtpd_ps(log8_avx512(x, inv_lo, inv_hi, log_lo, log_hi)));
    if (bad) {
      for (int l = 0; l < 8; ++l)
        if (bad & (1u << l)) dst[i + l] = std::log(keep[l]);
    }
  }
  for (; i < n; ++i) dst[i] = std::log(a[i]);
}


// The detector's log. Its output is a level in dB, where an absolute error of 1e-9 dB is far
// below anything a caller can see, so it gets by with much less than dsp::ln: the same
// 16-entry table (|r| <= 1/33), then ln(1 + r) = r + r^2 g(r) with g a cubic fitted for the
// least maximum error on that interval (6.4e-12, i.e. 3e-11 dB), two degrees shorter than
// ln's series. The caller's gain K (dB scale times the filter weight) is folded into the
// coefficients and the table, so the result is K*ln(x) with no multiplies left over.
struct ScaledLog {
  __m512d logc_lo, logc_hi, c1, ln2, g0, g1, g2, g3;
};

__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline ScaledLog scaled_log(double K) {
  const LogTable& tab = log_table();
  ScaledLog c;
  const __m512d k = _mm512_set1_pd(K);
  c.logc_lo = _mm512_mul_pd(k, _mm512_load_pd(tab.logc));
  c.logc_hi = _mm512_mul_pd(k, _mm512_load_pd(tab.logc + 8));
  c.ln2 = _mm512_set1_pd(K * 0.69314718055994530942);
  c.c1 = k;
  c.g0 = _mm512_set1_pd(K * -0.499999929658471913);
  c.g1 = _mm512_set1_pd(K * 0.33333327303828723575);
  c.g2 = _mm512_set1_pd(K * -0.25022975301247938392);
  c.g3 = _mm512_set1_pd(K * 0.20019693701684284117);
  return c;
}

// K*ln(x) for x >= 0 (ln 0 = -inf through getexp), +inf and NaN; negative x is not handled.
__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline __m512d scaled_log8(__m512d x, const ScaledLog& c,
                                                                               __m512d inv_lo, __m512d inv_hi) {
  const __m512d m = _mm512_getmant_pd(x, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src);
  const __m512d e = _mm512_getexp_pd(x);
  const __m512i idx = _mm512_srli_epi64(_mm512_castpd_si512(m), 48);
  const __m512d invc = _mm512_permutex2var_pd(inv_lo, idx, inv_hi);
  const __m512d logc = _mm512_permutex2var_pd(c.logc_lo, idx, c.logc_hi);
  const __m512d r = _mm512_fmsub_pd(m, invc, _mm512_set1_pd(1.0));
  __m512d q = _mm512_fmadd_pd(r, c.g3, c.g2);
  q = _mm512_fmadd_pd(r, q, c.g1);
  q = _mm512_fmadd_pd(r, q, c.g0);
  q = _mm512_fmadd_pd(r, q, c.c1);  // K*(1 + r g(r))
  return _mm512_fmadd_pd(e, c.ln2, _mm512_fmadd_pd(r, q, logc));
}

// Eight bins per step, everything in registers: the bins are split into real and imaginary
// parts, squared and summed, logged with the scale and weight folded in, then the smoothing
// step (or, for a weight-1 frame, the value itself) and the extremes.
template <bool kExtremes, bool kTake>
__attribute__((target("avx512f,avx512dq,avx2,fma"))) void log_power_smooth_avx512(
    const double* a, double scale, double* s, double ks, double kv, double* lo, double* hi, std::size_t n) {
  const ScaledLog c = scaled_log(scale * kv);
  const __m512d vks = _mm512_set1_pd(ks);
  const LogTable& tab = log_table();
  const __m512d inv_lo = _mm512_load_pd(tab.invc), inv_hi = _mm512_load_pd(tab.invc + 8);
  // The in-lane unpacks leave the bins in the order 0 4 1 5 2 6 3 7; one single-source
  // permute of the result restores it, cheaper than two two-source permutes up front.
  const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d b0 = _mm512_loadu_pd(a + 2 * i), b1 = _mm512_loadu_pd(a + 2 * i + 8);
    const __m512d re = _mm512_unpacklo_pd(b0, b1);
    const __m512d im = _mm512_unpackhi_pd(b0, b1);
    const __m512d p = _mm512_fmadd_pd(re, re, _mm512_mul_pd(im, im));
    // No special lanes here: p >= 0 or NaN, and getexp/getmant already give K*ln 0 = -inf,
    // K*ln inf = +inf and NaN for NaN (K > 0) through the same arithmetic.
    const __m512d v = _mm512_permutexvar_pd(order, scaled_log8(p, c, inv_lo, inv_hi));
    // A weight-1 frame takes the value itself: a silent bin's -inf must not meet 0 * -inf.
    const __m512d x = kTake ? v : _mm512_fmadd_pd(vks, _mm512_loadu_pd(s + i), v);
    _mm512_storeu_pd(s + i, x);
    if (kExtremes) {
      _mm512_storeu_pd(lo + i, _mm512_min_pd(x, _mm512_loadu_pd(lo + i)));
      _mm512_storeu_pd(hi + i, _mm512_max_pd(x, _mm512_loadu_pd(hi + i)));
    }
  }
  for (; i < n; ++i) {
    const double r = a[2 * i], m = a[2 * i + 1];
    const double v = kv * (scale * std::log(r * r + m * m));
    const double x = kTake ? v : ks * s[i] + v;
    s[i] = x;
    if (kExtremes) {
      lo[i] = x < lo[i] ? x : lo[i];
      hi[i] = x > hi[i] ? x : hi[i];
    }
  }
}

TQ_ISA void isa_log_power_smooth(const double* a, double scale, double* s, double ks, double kv, double* lo,
                                 double* hi, std::size_t n) {
  const bool extremes = lo != nullptr;
  if (ks == 0.0) {
    if (extremes)
      log_power_smooth_avx512<true, true>(a, scale, s, ks, kv, lo, hi, n);
    else
      log_power_smooth_avx512<false, true>(a, scale, s, ks, kv, lo, hi, n);
  } else {
    if (extremes)
      log_power_smooth_avx512<true, false>(a, scale, s, ks, kv, lo, hi, n);
    else
      log_power_smooth_avx512<false, false>(a, scale, s, ks, kv, lo, hi, n);
  }
}

TQ_ISA void isa_ln(const double* a, double* dst, std::size_t n) { ln_avx512(a, dst, n, 1.0); }
TQ_ISA void isa_ln(const float* a, float* dst, std::size_t n) { ln_avx512(a, dst, n); }
TQ_ISA void isa_ln_scaled(const double* a, double* dst, std::size_t n, double scale) {
  ln_avx512(a, dst, n, scale);
}
constexpr auto kIsaLogPowerSmooth = &isa_log_power_smooth;

#pragma GCC diagnostic pop

}  // namespace
}  // namespace detail
}  // namespace dsp
}  // namespace tq

#include "isa_loops.inc"

#endif
