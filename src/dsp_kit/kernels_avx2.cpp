// The hot loops built for AVX2 with FMA, picked at run time on processors that have them; the
// natural logarithm is written out with intrinsics.
#include "loops.h"

#if TQ_DSP_X86
#include <immintrin.h>

#include <limits>

#define TQ_ISA __attribute__((target("avx2,fma")))
#define TQ_ISA_TABLE kAvx2Loops
#define TQ_ISA_VD v4d
#define TQ_ISA_VF v8f
#define TQ_ISA_VI v8i

namespace tq {
namespace dsp {
namespace detail {
namespace {

// fdlibm's reduction: x = 2^e * m, sqrt(2)/2 <= m < sqrt(2), f = m - 1, s = f / (2 + f),
// ln(m) = f - hfsq + s*(hfsq + R(s^2)). Accurate to about 1 ulp for positive normal x;
// zero, negative, subnormal, inf and NaN lanes are redone with std::log.
__attribute__((target("avx2,fma"))) inline __m256d log4_avx2(__m256d x) {
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256i mant_mask = _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL);
  const __m256i one_bits = _mm256_set1_epi64x(0x3FF0000000000000LL);
  __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, mant_mask), one_bits));
  // Biased exponent as a double through the 2^52 trick (AVX2 has no int64 -> double).
  const __m256i eb = _mm256_srli_epi64(bits, 52);
  const __m256i two52 = _mm256_set1_epi64x(0x4330000000000000LL);
  __m256d e = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(eb, two52)), _mm256_set1_pd(4503599627370496.0));
  e = _mm256_sub_pd(e, _mm256_set1_pd(1023.0));
  const __m256d big = _mm256_cmp_pd(m, _mm256_set1_pd(1.4142135623730951), _CMP_GT_OQ);
  m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), big);
  e = _mm256_add_pd(e, _mm256_and_pd(big, _mm256_set1_pd(1.0)));

  const __m256d f = _mm256_sub_pd(m, _mm256_set1_pd(1.0));
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
  const __m256d z = _mm256_mul_pd(s, s);
  const __m256d w = _mm256_mul_pd(z, z);
  __m256d t1 = _mm256_fmadd_pd(w, _mm256_set1_pd(1.479819860511658591e-01), _mm256_set1_pd(1.818357216161805012e-01));
  t1 = _mm256_fmadd_pd(w, t1, _mm256_set1_pd(2.857142874366239149e-01));
  t1 = _mm256_fmadd_pd(w, t1, _mm256_set1_pd(6.666666666666735130e-01));
  t1 = _mm256_mul_pd(z, t1);
  __m256d t2 = _mm256_fmadd_pd(w, _mm256_set1_pd(1.531383769920937332e-01), _mm256_set1_pd(2.222219843214978396e-01));
  t2 = _mm256_fmadd_pd(w, t2, _mm256_set1_pd(3.999999999940941908e-01));
  t2 = _mm256_mul_pd(w, t2);
  const __m256d R = _mm256_add_pd(t1, t2);
  const __m256d hfsq = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(f, f));
  // e*ln2_hi - ((hfsq - (s*(hfsq+R) + e*ln2_lo)) - f)
  const __m256d sr = _mm256_fmadd_pd(s, _mm256_add_pd(hfsq, R), _mm256_mul_pd(e, _mm256_set1_pd(1.90821492927058770002e-10)));
  const __m256d inner = _mm256_sub_pd(_mm256_sub_pd(hfsq, sr), f);
  return _mm256_fmsub_pd(e, _mm256_set1_pd(6.93147180369123816490e-01), inner);
}

// Lanes outside [DBL_MIN, +inf) need the library's special-case handling.
__attribute__((target("avx2,fma"))) inline int special_lanes(__m256d x) {
  const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(std::numeric_limits<double>::min()), _CMP_GE_OQ),
                                   _mm256_cmp_pd(x, _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ));
  return (~_mm256_movemask_pd(ok)) & 0xF;
}

__attribute__((target("avx2,fma"))) void ln_avx2(const double* a, double* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(a + i);
    const int bad = special_lanes(x);
    double keep[4];
    if (bad) _mm256_storeu_pd(keep, x);
    _mm256_storeu_pd(dst + i, log4_avx2(x));
    if (bad) {
      for (int l = 0; l < 4; ++l)
        if (bad & (1 << l)) dst[i + l] = std::log(keep[l]);
    }
  }
  for (; i < n; ++i) dst[i] = std::log(a[i]);
}

__attribute__((target("avx2,fma"))) void ln_avx2(const float* a, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + i));
    const int bad = special_lanes(x);
    float keep[4];
    if (bad) _mm_storeu_ps(keep, _mm_loadu_ps(a + i));
    _mm_storeu_ps(dst + i, _mm256_cvtpd_ps(log4_avx2(x)));
    if (bad) {
      for (int l = 0; l < 4; ++l)
        if (bad & (1 << l)) dst[i + l] = std::log(keep[l]);
    }
  }
  for (; i < n; ++i) dst[i] = std::log(a[i]);
}

TQ_ISA void isa_ln(const double* a, double* dst, std::size_t n) { ln_avx2(a, dst, n); }
TQ_ISA void isa_ln(const float* a, float* dst, std::size_t n) { ln_avx2(a, dst, n); }

}  // namespace
}  // namespace detail
}  // namespace dsp
}  // namespace tq

#include "isa_loops.inc"

#endif
