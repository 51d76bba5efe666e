// Our signal-processing layer. The only file that talks to FFTW.
#include "dsp_kit.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only on x86 targets; every intrinsic path, the CPU detection and the vector kernels below
// build only under it, and elsewhere each dispatcher falls to the plain loops.
#define TQ_DSP_X86 1
#endif

namespace tq {
namespace dsp {

// ======================================================================================
// Set-up and FFT plan cache
// ======================================================================================
namespace {

// FFTW's planner is not thread-safe; every plan is made under this lock.
std::mutex& planner_mutex() {
  // A function-local static, so the lock exists on first use, whichever thread or initialiser asks
  // first.
  static std::mutex m;
  return m;
}

// Three transform shapes: real to half-complex forward, its inverse, and complex forward; no
// complex inverse is planned here.
enum class PlanKind { R2C, C2R, C2C };

// Everything a plan depends on: kind, precision (dbl true for double), length, whether input and
// output share storage, and whether both pointers meet FFTW's alignment; requests differing in any
// field get separate plans.
struct PlanKey {
  PlanKind kind;
  bool dbl;
  int n;
  bool inplace;
  bool aligned;
  // Lexicographic order over all five fields through std::tie, so the map in plan_cache treats two
  // keys as one only when every field matches.
  bool operator<(const PlanKey& o) const {
    return std::tie(kind, dbl, n, inplace, aligned) < std::tie(o.kind, o.dbl, o.n, o.inplace, o.aligned);
  }
};

// Plans live for the process: engines come and go with the same few sizes. The cache is
// never destroyed, so no exit-time destructor frees it while another thread still plans.
std::map<PlanKey, const void*>& plan_cache() {
  // The map's values are FFTW plan handles held as const void*, so one map serves both precisions.
  static auto* m = new std::map<PlanKey, const void*>();
  return *m;
}

// Measured plans are noticeably faster for the frame sizes the engines run per frame; the
// planner's time limit (set in init) keeps each measurement to a fraction of a second, and
// above 2^16 points estimated plans are used.
unsigned plan_flags(int n, bool aligned) {
  // Example: n = 4096 gets FFTW_MEASURE, n = 131072 (2^17) FFTW_ESTIMATE. An unaligned key adds
  // FFTW_UNALIGNED so the plan may run on pointers without FFTW's alignment.
  unsigned f = n <= (1 << 16) ? FFTW_MEASURE : FFTW_ESTIMATE;
  if (!aligned) f |= FFTW_UNALIGNED;
  return f;
}

const void* make_plan(const PlanKey& k) {
  // The cell count covers the largest layout any kind needs: n/2 + 1 complex r2c outputs, n
  // complex values of a c2c buffer, and spare for the offset; n = 8 gives 2*5 + 16 + 4 = 30
  // elements.
  const std::size_t n = static_cast<std::size_t>(k.n);
  // Scratch buffers: MEASURE overwrites them. One spare element so an unaligned plan can
  // be made on deliberately misaligned pointers.
  const std::size_t cells = 2 * (n / 2 + 1) + 2 * n + 4;
  // Stays null when FFTW cannot make the plan; the check after both branches turns that into
  // std::bad_alloc.
  const void* plan = nullptr;
  if (k.dbl) {
    // FFTW's own allocator, so the aligned case plans on pointers FFTW itself counts as aligned.
    double* a = fftw_alloc_real(cells);
    double* b = fftw_alloc_real(cells);
    // A failed allocation releases both buffers and throws before any planning.
    if (!a || !b) {
      fftw_free(a);
      fftw_free(b);
      throw std::bad_alloc();
    }
    // The unaligned variant is offset by one double, which is why the cell count keeps spare
    // elements.
    double* in = k.aligned ? a : a + 1;
    // An in-place key plans with the output on the input buffer; otherwise b holds the output,
    // offset the same way when unaligned.
    double* out = k.inplace ? in : (k.aligned ? b : b + 1);
    const unsigned flags = plan_flags(k.n, k.aligned);
    // Only planning happens here; with FFTW_MEASURE the planner runs trial transforms on these
    // buffers, which is why they are scratch.
    switch (k.kind) {
      case PlanKind::R2C:
        plan = fftw_plan_dft_r2c_1d(k.n, in, reinterpret_cast<fftw_complex*>(out), flags);
        break;
      case PlanKind::C2R:
        plan = fftw_plan_dft_c2r_1d(k.n, reinterpret_cast<fftw_complex*>(in), out, flags);
        break;
      case PlanKind::C2C:
        plan = fftw_plan_dft_1d(k.n, reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out),
                                FFTW_FORWARD, flags);
        break;
    }
    // The buffers can go now: every execution below uses FFTW's new-array execute calls with the
    // caller's own pointers.
    fftw_free(a);
    fftw_free(b);
  } else {
    // Single precision mirrors the double branch with the fftwf_ calls; only the unaligned offset
    // differs.
    float* a = fftwf_alloc_real(cells);
    float* b = fftwf_alloc_real(cells);
    if (!a || !b) {
      fftwf_free(a);
      fftwf_free(b);
      throw std::bad_alloc();
    }
    // A float offset of 2 keeps complex elements naturally aligned but off FFTW's SIMD alignment.
    float* in = k.aligned ? a : a + 2;
    float* out = k.inplace ? in : (k.aligned ? b : b + 2);
    const unsigned flags = plan_flags(k.n, k.aligned);
    switch (k.kind) {
      case PlanKind::R2C:
        plan = fftwf_plan_dft_r2c_1d(k.n, in, reinterpret_cast<fftwf_complex*>(out), flags);
        break;
      case PlanKind::C2R:
        plan = fftwf_plan_dft_c2r_1d(k.n, reinterpret_cast<fftwf_complex*>(in), out, flags);
        break;
      case PlanKind::C2C:
        plan = fftwf_plan_dft_1d(k.n, reinterpret_cast<fftwf_complex*>(in), reinterpret_cast<fftwf_complex*>(out),
                                 FFTW_FORWARD, flags);
        break;
    }
    fftwf_free(a);
    fftwf_free(b);
  }
  // Both precisions end here; a null plan throws, so no null handle ever enters the cache.
  if (!plan) throw std::bad_alloc();
  return plan;
}

const void* cached_plan(const PlanKey& k) {
  // The lookup and the creation both run under the planner lock, so two threads asking for the
  // same new key make it once and the second finds it in the map.
  std::lock_guard<std::mutex> lock(planner_mutex());
  auto& cache = plan_cache();
  auto it = cache.find(k);
  if (it != cache.end()) return it->second;
  // A throw from make_plan leaves the map unchanged, and the lock_guard releases the mutex on the
  // way out.
  const void* p = make_plan(k);
  cache.emplace(k, p);
  return p;
}

// True when FFTW reports offset 0 from its preferred alignment; the const_cast is only because
// FFTW's function takes a non-const pointer.
bool fftw_aligned(const double* p) { return fftw_alignment_of(const_cast<double*>(p)) == 0; }
bool fftw_aligned(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }

}  // namespace

// Its body runs once per process even when several engines start together; both FFT constructors
// and the overlap-save FIR set-up call it.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Held because the time limits are planner state, which must not change while another thread
    // plans.
    std::lock_guard<std::mutex> lock(planner_mutex());
#if TQ_DSP_X86
    __builtin_cpu_init();
#endif
    // Each measured plan gets at most 0.1 s of planning, in both precisions.
    fftw_set_timelimit(0.1);
    fftwf_set_timelimit(0.1);
    // Touching the cache builds the map now instead of on the first plan request.
    plan_cache();
  });
}

// ======================================================================================
// Memory
// ======================================================================================
void* alloc_bytes(std::size_t bytes) {
  constexpr std::size_t kAlign = 64;
  // Keeps the rounding below from wrapping: a request within 64 bytes of the size_t maximum would
  // round past it.
  if (bytes > static_cast<std::size_t>(-1) - kAlign) throw std::bad_alloc();
  // std::aligned_alloc wants a size that is a multiple of the alignment. Examples: 100 bytes
  // become 128, 64 stay 64, and 0 becomes 64 so the result is never a zero-size block.
  const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + kAlign - 1) / kAlign * kAlign;
  void* p = std::aligned_alloc(kAlign, rounded);
  if (!p) throw std::bad_alloc();
  return p;
}

// std::free matches std::aligned_alloc; memory from alloc_bytes comes back here, not through
// delete.
void dealloc(void* p) noexcept { std::free(p); }

// ======================================================================================
// Simple vector operations
// ======================================================================================
template <class T>
void fill(T* dst, T value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = value;
}
template <class T>
void copy(const T* src, T* dst, std::size_t n) {
  // A zero count or a copy onto itself does nothing; memcpy needs ranges that do not otherwise
  // overlap, which is what move is for.
  if (n && src != dst) std::memcpy(dst, src, n * sizeof(T));
}
template <class T>
void move(const T* src, T* dst, std::size_t n) {
  if (n && src != dst) std::memmove(dst, src, n * sizeof(T));
}
template <class T>
void reverse(T* x, std::size_t n) {
  if (n) std::reverse(x, x + n);
}


// When src and dst start at the same address (room for n doubles holding n floats), walking down
// works: dst[i] overwrites floats 2i and 2i+1, both at or above i, so every float still to be
// read, below i, survives.
void convert(const float* src, double* dst, std::size_t n) {
  // Widening in place would overwrite unread input if walked forwards.
  if (static_cast<const void*>(src) == static_cast<const void*>(dst)) {
    for (std::size_t i = n; i-- > 0;) dst[i] = src[i];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}
// Narrowing rounds each value to the nearest float. At the same address walking up works: float i
// lands inside the double already read.
void convert(const double* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

template <class T>
void join(const T* re, const T* im, std::complex<T>* dst, std::size_t n) {
  // Example n = 2 with re in slots 0-1 of dst: i = 1 reads re[1] from slot 1 and then writes slots
  // 2-3; i = 0 then writes slots 0-1.
  T* d = reinterpret_cast<T*>(dst);
  // Walk backwards so dst may share storage with re (re in the first half of dst).
  for (std::size_t i = n; i-- > 0;) {
    const T r = re[i], m = im[i];
    d[2 * i] = r;
    d[2 * i + 1] = m;
  }
}
template <class T>
void split(const std::complex<T>* src, T* re, T* im, std::size_t n) {
  // The inverse of join, walking up, so re may start at src: re[i] lands on slot i, which was read
  // when i/2 was reached.
  const T* s = reinterpret_cast<const T*>(src);
  for (std::size_t i = 0; i < n; ++i) {
    const T r = s[2 * i], m = s[2 * i + 1];
    re[i] = r;
    im[i] = m;
  }
}

// The hot element-wise loops are compiled three times, for the x86-64 baseline, AVX2+FMA and
// AVX-512, and picked at run time: the library must run on any x86-64, yet the per-frame
// work of the engines is dominated by these loops.
namespace {

// The integer value is the cap level that limit_vector_paths takes: 0 baseline, 1 AVX2+FMA, 2
// AVX-512.
enum class Isa { Base, Avx2, Avx512 };

// Upper bound on the path used, 2 by default so the detected path runs unrestricted; relaxed loads
// suffice because any value read selects a correct path.
std::atomic<int> g_isa_cap{2};

Isa detected_isa() {
#if TQ_DSP_X86
  // Detected once through the static initialiser; AVX-512 also requires avx512dq, avx2 and fma
  // because the kernels built for it use all of them.
  static const Isa isa = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx2") &&
        __builtin_cpu_supports("fma"))
      return Isa::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::Avx2;
    return Isa::Base;
  }();
  return isa;
#else
  return Isa::Base;
#endif
}

Isa cpu_isa() {
  const int cap = g_isa_cap.load(std::memory_order_relaxed);
  const Isa d = detected_isa();
  // The lower of detected and cap. Examples: an AVX2 machine with cap 2 runs Avx2; an AVX-512
  // machine with cap 1 runs Avx2; cap 0 gives Base everywhere.
  return static_cast<int>(d) < cap ? d : static_cast<Isa>(cap);
}

// Forces each kernel inline into the target-attributed wrappers, so the loop is built with that
// wrapper's instruction set rather than only the baseline's.
#define TQ_K inline __attribute__((always_inline))

template <class T>
TQ_K void k_mul(const T* a, const T* b, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] * b[i];
}
template <class T>
TQ_K void k_cmul(const T* x, const T* y, T* d, std::size_t n) {
  // Plain formula: std::complex's operator* carries NaN/inf recovery we do not want per sample.
  for (std::size_t i = 0; i < n; ++i) {
    // All four inputs are read before either output is written, so d may be x or y; the
    // overlap-save FIR multiplies in place.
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
  // dst may be a or b, since each element is read before it is written; log_power_smooth passes s
  // as both.
  for (std::size_t i = 0; i < n; ++i) dst[i] = wa * a[i] + wb * b[i];
}
template <class T>
TQ_K void k_min(const T* a, const T* b, T* dst, std::size_t n) {
  // A failed compare keeps a, so a NaN in b is dropped and a NaN in a kept.
  for (std::size_t i = 0; i < n; ++i) dst[i] = b[i] < a[i] ? b[i] : a[i];
}
template <class T>
TQ_K void k_max(const T* a, const T* b, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = b[i] > a[i] ? b[i] : a[i];
}
template <class T>
TQ_K void k_smooth_min_max(T* s, T ks, const T* v, T kv, T* lo, T* hi, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Example: ks 0.75, kv 0.25, s 10 and v 20 give 12.5; lo 11 stays 11 and hi 12 becomes 12.5.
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
    // Squared magnitude without a square root: n interleaved complex values in, n reals out.
    dst[i] = r * r + m * m;
  }
}
template <class T>
TQ_K void k_convert16(const std::int16_t* src, T* dst, std::size_t n) {
  // Scales int16 to [-1, 1): -32768 maps to -1.0 and 32767 to about 0.99997. The factor is a power
  // of two, so scaling is exact in both precisions.
  const T k = static_cast<T>(1.0 / 32768.0);
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<T>(src[i]) * k;
}
template <class T>
TQ_K void k_convert16_mul(const std::int16_t* src, const T* w, T* dst, std::size_t n) {
  const T k = static_cast<T>(1.0 / 32768.0);
  // Scaling, then the window, as two products, the order convert16_mul_zmm keeps, so the AVX-512
  // path gives the same values.
  for (std::size_t i = 0; i < n; ++i) dst[i] = (static_cast<T>(src[i]) * k) * w[i];
}

// One function per kernel and ISA; Base is the x86-64 baseline build of the same loop.
#if TQ_DSP_X86
#define TQ_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma,prefer-vector-width=512")))
// For each kernel k_name, makes three wrappers with different target attributes plus name_run,
// which picks one per call through cpu_isa.
#define TQ_VARIANTS(name, params, args)                                          \
  template <class T>                                                            \
  TQ_AVX512 void name##_avx512 params { k_##name args; }                        \
  template <class T>                                                            \
  __attribute__((target("avx2,fma"))) void name##_avx2 params { k_##name args; } \
  template <class T>                                                            \
  void name##_base params { k_##name args; }                                    \
  template <class T>                                                            \
  void name##_run params {                                                      \
    switch (cpu_isa()) {                                                        \
      case Isa::Avx512: name##_avx512<T> args; break;                           \
      case Isa::Avx2: name##_avx2<T> args; break;                               \
      default: name##_base<T> args; break;                                      \
    }                                                                           \
  }
#else
// Off x86 only name_run exists, calling the kernel directly.
#define TQ_VARIANTS(name, params, args) \
  template <class T>                    \
  void name##_run params { k_##name args; }
#endif

// Each line makes the wrappers of one kernel; params and args must follow k_name's parameter list
// in order.
TQ_VARIANTS(mul, (const T* a, const T* b, T* dst, std::size_t n), (a, b, dst, n))
TQ_VARIANTS(cmul, (const T* a, const T* b, T* dst, std::size_t n), (a, b, dst, n))
TQ_VARIANTS(add, (const T* a, const T* b, T* dst, std::size_t n), (a, b, dst, n))
TQ_VARIANTS(mul_const, (const T* a, T c, T* dst, std::size_t n), (a, c, dst, n))
TQ_VARIANTS(weighted_sum, (const T* a, T wa, const T* b, T wb, T* dst, std::size_t n), (a, wa, b, wb, dst, n))
TQ_VARIANTS(min, (const T* a, const T* b, T* dst, std::size_t n), (a, b, dst, n))
TQ_VARIANTS(max, (const T* a, const T* b, T* dst, std::size_t n), (a, b, dst, n))
TQ_VARIANTS(power, (const T* a, T* dst, std::size_t n), (a, dst, n))
TQ_VARIANTS(smooth_min_max, (T * s, T ks, const T* v, T kv, T* lo, T* hi, std::size_t n), (s, ks, v, kv, lo, hi, n))
TQ_VARIANTS(convert16, (const std::int16_t* a, T* dst, std::size_t n), (a, dst, n))
TQ_VARIANTS(convert16_mul, (const std::int16_t* a, const T* w, T* dst, std::size_t n), (a, w, dst, n))
#undef TQ_VARIANTS

#if TQ_DSP_X86
// GCC 12's AVX-512 headers trip its uninitialised-use analysis (see the log kernels below).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Written out because the compiler vectorises the int16 -> double widening at 256 bits only;
// full registers halve the instructions of the sweep's windowing. Same arithmetic as the
// generic loop (exact widening and scaling, one rounding in the window product).
TQ_AVX512 void convert16_mul_zmm(const std::int16_t* src, const double* w, double* dst, std::size_t n) {
  const __m512d k = _mm512_set1_pd(1.0 / 32768.0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Sixteen int16 per step: one 256-bit load widened to sixteen int32, whose two halves each
    // become eight doubles exactly.
    const __m512i q = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    const __m512d a = _mm512_cvtepi32_pd(_mm512_castsi512_si256(q));
    const __m512d b = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(q, 1));
    // Scale, then window, two separate multiplies, keeping the generic loop's single rounding in
    // the window product.
    _mm512_storeu_pd(dst + i, _mm512_mul_pd(_mm512_mul_pd(a, k), _mm512_loadu_pd(w + i)));
    _mm512_storeu_pd(dst + i + 8, _mm512_mul_pd(_mm512_mul_pd(b, k), _mm512_loadu_pd(w + i + 8)));
  }
  const double ks = 1.0 / 32768.0;
  // The remainder under sixteen values, scalar, same arithmetic.
  for (; i < n; ++i) dst[i] = (static_cast<double>(src[i]) * ks) * w[i];
}
#pragma GCC diagnostic pop
#endif

}  // namespace

int limit_vector_paths(int level) {
  // Clamps level to 0..2 and returns the path now in use, which is lower when the CPU lacks it:
  // limit_vector_paths(5) on an AVX2 machine stores 2 and returns 1. Every later call in every
  // thread sees the new cap.
  g_isa_cap.store(level < 0 ? 0 : (level > 2 ? 2 : level), std::memory_order_relaxed);
  return static_cast<int>(cpu_isa());
}

template <class T>
void mul(const T* a, const T* b, T* dst, std::size_t n) {
  mul_run<T>(a, b, dst, n);
}
template <class T>
void mul(const std::complex<T>* a, const std::complex<T>* b, std::complex<T>* dst, std::size_t n) {
  // std::complex<T> is laid out as two T, real first, so the arrays go to the kernel as
  // interleaved reals; n counts complex values.
  cmul_run<T>(reinterpret_cast<const T*>(a), reinterpret_cast<const T*>(b), reinterpret_cast<T*>(dst), n);
}
template <class T>
void add(const T* a, const T* b, T* dst, std::size_t n) {
  add_run<T>(a, b, dst, n);
}
template <class T>
void sub(const T* a, const T* b, T* dst, std::size_t n) {
  // Not dispatched: a plain loop in this file's baseline build, as are add_const, sqr and sqrt.
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] - b[i];
}
template <class T>
void add_const(const T* a, T c, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] + c;
}
template <class T>
void mul_const(const T* a, T c, T* dst, std::size_t n) {
  mul_const_run<T>(a, c, dst, n);
}
template <class T>
void weighted_sum(const T* a, T wa, const T* b, T wb, T* dst, std::size_t n) {
  weighted_sum_run<T>(a, wa, b, wb, dst, n);
}
template <class T>
void smooth_min_max(T* s, T ks, const T* v, T kv, T* lo, T* hi, std::size_t n) {
  smooth_min_max_run<T>(s, ks, v, kv, lo, hi, n);
}
template <class T>
void min(const T* a, const T* b, T* dst, std::size_t n) {
  min_run<T>(a, b, dst, n);
}
template <class T>
void max(const T* a, const T* b, T* dst, std::size_t n) {
  max_run<T>(a, b, dst, n);
}
template <class T>
void sqr(const T* a, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] * a[i];
}
template <class T>
void sqrt(const T* a, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::sqrt(a[i]);
}
// Both precisions go through the dispatched kernel; only the windowed double conversion has a
// hand-written AVX-512 loop.
void convert(const std::int16_t* src, float* dst, std::size_t n) { convert16_run<float>(src, dst, n); }
void convert(const std::int16_t* src, double* dst, std::size_t n) { convert16_run<double>(src, dst, n); }
void convert_mul(const std::int16_t* src, const double* w, double* dst, std::size_t n) {
#if TQ_DSP_X86
  // AVX-512 bypasses the generic dispatch for the hand-written 512-bit loop.
  if (cpu_isa() == Isa::Avx512) {
    convert16_mul_zmm(src, w, dst, n);
    return;
  }
#endif
  convert16_mul_run<double>(src, w, dst, n);
}

template <class T>
void exp(const T* a, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::exp(a[i]);
}

template <class T>
void magnitude(const std::complex<T>* a, T* dst, std::size_t n) {
  const T* s = reinterpret_cast<const T*>(a);
  for (std::size_t i = 0; i < n; ++i) {
    const T r = s[2 * i], m = s[2 * i + 1];
    dst[i] = std::sqrt(r * r + m * m);
  }
}
template <class T>
void magnitude(const T* re, const T* im, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
}
template <class T>
void power(const std::complex<T>* a, T* dst, std::size_t n) {
  power_run<T>(reinterpret_cast<const T*>(a), dst, n);
}
template <class T>
void power(const T* re, const T* im, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = re[i] * re[i] + im[i] * im[i];
}
template <class T>
void phase(const std::complex<T>* a, T* dst, std::size_t n) {
  const T* s = reinterpret_cast<const T*>(a);
  for (std::size_t i = 0; i < n; ++i) {
    const T r = s[2 * i], m = s[2 * i + 1];
    // atan2(im, re) gives radians in [-pi, pi].
    dst[i] = std::atan2(m, r);
  }
}
template <class T>
void phase(const T* re, const T* im, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::atan2(im[i], re[i]);
}

// ======================================================================================
// Natural logarithm, vectorised on AVX2 and AVX-512 (runtime dispatch; scalar elsewhere)
// ======================================================================================
namespace {

#if TQ_DSP_X86
// fdlibm's reduction: x = 2^e * m, sqrt(2)/2 <= m < sqrt(2), f = m - 1, s = f / (2 + f),
// ln(m) = f - hfsq + s*(hfsq + R(s^2)). Accurate to about 1 ulp for positive normal x;
// zero, negative, subnormal, inf and NaN lanes are redone with std::log.
__attribute__((target("avx2,fma"))) inline __m256d log4_avx2(__m256d x) {
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256i mant_mask = _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL);
  const __m256i one_bits = _mm256_set1_epi64x(0x3FF0000000000000LL);
  // Keeps the mantissa bits under the exponent field of 1.0, so m lies in [1, 2) for normal x.
  __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, mant_mask), one_bits));
  // Biased exponent as a double through the 2^52 trick (AVX2 has no int64 -> double).
  const __m256i eb = _mm256_srli_epi64(bits, 52);
  const __m256i two52 = _mm256_set1_epi64x(0x4330000000000000LL);
  // Example: x = 8 has biased exponent 1026; ORed into 2^52's pattern it reads 2^52 + 1026, and
  // subtracting 2^52 and then 1023 gives e = 3.
  __m256d e = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(eb, two52)), _mm256_set1_pd(4503599627370496.0));
  e = _mm256_sub_pd(e, _mm256_set1_pd(1023.0));
  // Halves m above sqrt(2) and raises e by one, so f = m - 1 stays within about -0.29..0.41.
  // Example: x = 1.5 keeps m 1.5, e 0; x = 1.9 gives m 0.95, e 1.
  const __m256d big = _mm256_cmp_pd(m, _mm256_set1_pd(1.4142135623730951), _CMP_GT_OQ);
  m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), big);
  e = _mm256_add_pd(e, _mm256_and_pd(big, _mm256_set1_pd(1.0)));

  const __m256d f = _mm256_sub_pd(m, _mm256_set1_pd(1.0));
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
  const __m256d z = _mm256_mul_pd(s, s);
  const __m256d w = _mm256_mul_pd(z, z);
  // R(s^2) split into odd and even powers of z, evaluated in w = z^2 as two short Horner chains
  // that do not wait on each other.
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
  // ln 2 is split in two so that e*ln2_hi is exact and the low part is added with the small terms
  // in sr.
  return _mm256_fmsub_pd(e, _mm256_set1_pd(6.93147180369123816490e-01), inner);
}

// Lanes outside [DBL_MIN, +inf) need the library's special-case handling.
__attribute__((target("avx2,fma"))) inline int special_lanes(__m256d x) {
  // Ordered compares are false for NaN, so a NaN lane fails ok; zero, negatives, subnormals and
  // +inf fail one bound.
  const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(std::numeric_limits<double>::min()), _CMP_GE_OQ),
                                   _mm256_cmp_pd(x, _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ));
  // Bit l set for each lane l needing std::log. Example: x = {1, 0, 2, NaN} gives 0b1010.
  return (~_mm256_movemask_pd(ok)) & 0xF;
}

__attribute__((target("avx2,fma"))) void ln_avx2(const double* a, double* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(a + i);
    const int bad = special_lanes(x);
    double keep[4];
    // The input is kept only when a lane is special, because dst may be a (log_power calls ln on
    // dst in place) and the store below would overwrite the values std::log needs.
    if (bad) _mm256_storeu_pd(keep, x);
    // The whole vector is stored first and the special lanes then overwritten, so normal lanes
    // keep the vector result.
    _mm256_storeu_pd(dst + i, log4_avx2(x));
    if (bad) {
      for (int l = 0; l < 4; ++l)
        if (bad & (1 << l)) dst[i + l] = std::log(keep[l]);
    }
  }
  // Tail of fewer than four values, scalar.
  for (; i < n; ++i) dst[i] = std::log(a[i]);
}

__attribute__((target("avx2,fma"))) void ln_avx2(const float* a, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Floats are widened for the double kernel; a float subnormal becomes a normal double, so only
    // zero, negative, infinite and NaN floats are special.
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + i));
    const int bad = special_lanes(x);
    float keep[4];
    if (bad) _mm_storeu_ps(keep, _mm_loadu_ps(a + i));
    // Narrowing to float rounds the double result once.
    _mm_storeu_ps(dst + i, _mm256_cvtpd_ps(log4_avx2(x)));
    if (bad) {
      for (int l = 0; l < 4; ++l)
        if (bad & (1 << l)) dst[i + l] = std::log(keep[l]);
    }
  }
  for (; i < n; ++i) dst[i] = std::log(a[i]);
}

// GCC 12's AVX-512 headers start intrinsics from an "undefined" register that its
// uninitialised-use analysis flags; the value is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Eight lanes: x = 2^e * m (getexp/getmant), m in [1, 2); the top four mantissa bits pick
// c = 1 + (i + 0.5)/16 from a 16-entry table held in registers; r = m/c - 1 is within
// +-1/32, where ln(1 + r) needs only a short series. Absolute error about 1e-16, which is
// all a level in dB needs, and no division.
struct LogTable {
  alignas(64) double invc[16];
  alignas(64) double logc[16];
  LogTable() {
    for (int i = 0; i < 16; ++i) {
      // invc[i] is 1/c for the centre c = 1 + (i + 0.5)/16 of the i-th sixteenth of [1, 2); i = 0
      // gives c = 1.03125.
      invc[i] = 1.0 / (1.0 + (i + 0.5) / 16.0);
      // The log of the rounded reciprocal, in long double, so that ln(m) = ln(m*invc) - ln(invc)
      // holds for the stored invc rather than the exact c.
      logc[i] = static_cast<double>(-std::log(static_cast<long double>(invc[i])));
    }
  }
};
const LogTable& log_table() {
  // Built once on first use; alignas(64) lets the kernels load each half with aligned 512-bit
  // loads.
  static const LogTable t;
  return t;
}

__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline __m512d log8_avx512(__m512d x, __m512d inv_lo,
                                                                                __m512d inv_hi, __m512d log_lo,
                                                                                __m512d log_hi) {
  // getmant gives m in [1, 2) and getexp floor(log2 x) as a double, both also for subnormals.
  const __m512d m = _mm512_getmant_pd(x, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src);
  const __m512d e = _mm512_getexp_pd(x);
  // vpermt2pd reads only the low four bits of each index.
  const __m512i idx = _mm512_srli_epi64(_mm512_castpd_si512(m), 48);
  // Picks entry idx of the 16-entry table held in two registers: 0-7 from the low half, 8-15 from
  // the high.
  const __m512d invc = _mm512_permutex2var_pd(inv_lo, idx, inv_hi);
  const __m512d logc = _mm512_permutex2var_pd(log_lo, idx, log_hi);
  // r = m*(1/c) - 1 in one rounding.
  const __m512d r = _mm512_fmsub_pd(m, invc, _mm512_set1_pd(1.0));
  // ln(1 + r) = r - r^2/2 + r^3/3 - ... up to r^10/10 in Horner form: p holds the coefficients
  // from -1/2 on, and r + r^2*p is the sum. The first term left out, r^11/11, is below 3e-18 for
  // |r| <= 1/32.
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
  // e*ln2_hi plus the tail; the small parts were summed first, so the large term is added last.
  return _mm512_fmadd_pd(e, _mm512_set1_pd(6.93147180369123816490e-01), tail);
}

// NaN, zero, infinity and negative lanes (getexp/getmant handle subnormals themselves).
__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline unsigned special_lanes8(__m512d x) {
  // A bit per lane whose value is in one of the classes the immediate selects; those lanes are
  // redone with std::log.
  return static_cast<unsigned>(_mm512_fpclass_pd_mask(x, 0xDF));
}

// scale multiplies every result, after the vector log on normal lanes and after std::log on
// special lanes, so both give scale*ln(x); ln passes 1.0.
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
    // Kept for the same reason as in ln_avx2: dst may be a.
    if (bad) _mm512_storeu_pd(keep, x);
    _mm512_storeu_pd(dst + i, _mm512_mul_pd(k, log8_avx512(x, inv_lo, inv_hi, log_lo, log_hi)));
    if (bad) {
      for (int l = 0; l < 8; ++l)
        if (bad & (1u << l)) dst[i + l] = scale * std::log(keep[l]);
    }
  }
  // Tail of fewer than eight values, scalar, with the same scale.
  for (; i < n; ++i) dst[i] = scale * std::log(a[i]);
}

__attribute__((target("avx512f,avx512dq,avx2,fma"))) void ln_avx512(const float* a, float* dst, std::size_t n) {
  const LogTable& tab = log_table();
  const __m512d inv_lo = _mm512_load_pd(tab.invc), inv_hi = _mm512_load_pd(tab.invc + 8);
  const __m512d log_lo = _mm512_load_pd(tab.logc), log_hi = _mm512_load_pd(tab.logc + 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xf = _mm256_loadu_ps(a + i);
    // Widened to double; float subnormals become normal doubles and need no special handling.
    const __m512d x = _mm512_cvtps_pd(xf);
    const unsigned bad = special_lanes8(x);
    float keep[8];
    if (bad) _mm256_storeu_ps(keep, xf);
    // Narrowed back to float in one rounding before the special lanes are patched.
    _mm256_storeu_ps(dst + i, _mm512_cvtpd_ps(log8_avx512(x, inv_lo, inv_hi, log_lo, log_hi)));
    if (bad) {
      for (int l = 0; l < 8; ++l)
        if (bad & (1u << l)) dst[i + l] = std::log(keep[l]);
    }
  }
  for (; i < n; ++i) dst[i] = std::log(a[i]);
}

#pragma GCC diagnostic pop
#endif

}  // namespace

template <class T>
void ln(const T* a, T* dst, std::size_t n) {
#if TQ_DSP_X86
  // Avx512 and Avx2 use their kernels; Base falls through to the scalar loop, as do builds off
  // x86.
  switch (cpu_isa()) {
    case Isa::Avx512:
      // Only the double kernel takes a scale; 1.0 leaves the log as is.
      if constexpr (std::is_same<T, double>::value)
        ln_avx512(a, dst, n, 1.0);
      else
        ln_avx512(a, dst, n);
      return;
    case Isa::Avx2:
      ln_avx2(a, dst, n);
      return;
    case Isa::Base:
      break;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::log(a[i]);
}

template <class T>
void log_power(const std::complex<T>* a, T scale, T* dst, std::size_t n) {
  // dst gets |a|^2, then is logged in place with the scale. Example: scale 10/ln 10 (about 4.343)
  // and a = 3+4i give 25 and about 13.98.
  power(a, dst, n);
#if TQ_DSP_X86
  if constexpr (std::is_same<T, double>::value) {
    if (cpu_isa() == Isa::Avx512) {
      ln_avx512(dst, dst, n, scale);  // the scale rides along with the log
      return;
    }
  }
#endif
  // Other paths need two passes: log, then multiply by scale.
  ln(dst, dst, n);
  mul_const(dst, scale, dst, n);
}

namespace {
#if TQ_DSP_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The detector's log. Its output is a level in dB, where an absolute error of 1e-9 dB is far
// below anything a caller can see, so it gets by with much less than dsp::ln: the same
// 16-entry table (|r| <= 1/33), then ln(1 + r) = r + r^2 g(r) with g a cubic fitted for the
// least maximum error on that interval (6.4e-12, i.e. 3e-11 dB), two degrees shorter than
// ln's series. The caller's gain K (dB scale times the filter weight) is folded into the
// coefficients and the table, so the result is K*ln(x) with no multiplies left over.
struct ScaledLog {
  // Per-call constants of scaled_log8, each already multiplied by K: the table's logs, ln 2 and
  // the cubic's coefficients; c1 is K itself, the coefficient of r.
  __m512d logc_lo, logc_hi, c1, ln2, g0, g1, g2, g3;
};

// The reciprocal table is not scaled: r = m/c - 1 must stay a pure ratio.
__attribute__((target("avx512f,avx512dq,avx2,fma"))) inline ScaledLog scaled_log(double K) {
  const LogTable& tab = log_table();
  ScaledLog c;
  const __m512d k = _mm512_set1_pd(K);
  c.logc_lo = _mm512_mul_pd(k, _mm512_load_pd(tab.logc));
  c.logc_hi = _mm512_mul_pd(k, _mm512_load_pd(tab.logc + 8));
  // ln 2 in one constant, not split as in dsp::ln; the detector's error allowance covers it.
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
  // Horner: q = K*(1 + r*(g0 + r*(g1 + r*(g2 + r*g3)))), then K*ln x = e*K*ln2 + K*logc + r*q.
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
  // K = scale*kv folds the dB scale and the new value's weight into the log, so v below is already
  // kv*scale*ln(power).
  const ScaledLog c = scaled_log(scale * kv);
  const __m512d vks = _mm512_set1_pd(ks);
  const LogTable& tab = log_table();
  const __m512d inv_lo = _mm512_load_pd(tab.invc), inv_hi = _mm512_load_pd(tab.invc + 8);
  // The in-lane unpacks leave the bins in the order 0 4 1 5 2 6 3 7; one single-source
  // permute of the result restores it, cheaper than two two-source permutes up front.
  const __m512i order = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Sixteen doubles: eight interleaved complex bins.
    const __m512d b0 = _mm512_loadu_pd(a + 2 * i), b1 = _mm512_loadu_pd(a + 2 * i + 8);
    const __m512d re = _mm512_unpacklo_pd(b0, b1);
    const __m512d im = _mm512_unpackhi_pd(b0, b1);
    // Power of the eight bins, re^2 + im^2 in one fused multiply-add.
    const __m512d p = _mm512_fmadd_pd(re, re, _mm512_mul_pd(im, im));
    // No special lanes here: p >= 0 or NaN, and getexp/getmant already give K*ln 0 = -inf,
    // K*ln inf = +inf and NaN for NaN (K > 0) through the same arithmetic.
    const __m512d v = _mm512_permutexvar_pd(order, scaled_log8(p, c, inv_lo, inv_hi));
    // A weight-1 frame takes the value itself: a silent bin's -inf must not meet 0 * -inf.
    const __m512d x = kTake ? v : _mm512_fmadd_pd(vks, _mm512_loadu_pd(s + i), v);
    _mm512_storeu_pd(s + i, x);
    if (kExtremes) {
      // min_pd and max_pd return the second operand when either is NaN, so a NaN x leaves the
      // stored extreme, as the scalar tail does.
      _mm512_storeu_pd(lo + i, _mm512_min_pd(x, _mm512_loadu_pd(lo + i)));
      _mm512_storeu_pd(hi + i, _mm512_max_pd(x, _mm512_loadu_pd(hi + i)));
    }
  }
  // Scalar tail for the last n mod 8 bins; its log comes from std::log, so its values may differ
  // slightly from the vector lanes'.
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
#pragma GCC diagnostic pop
#endif
}  // namespace

void log_power_smooth(const cplx* a, double scale, double* s, double ks, double kv, double* lo, double* hi,
                      std::size_t n) {
  // A null lo means no extremes; hi is then not touched either.
  const bool extremes = lo != nullptr;
  // The weight-1 form is taken only for ks exactly 0.0; any other ks, however small, still reads
  // s.
  const bool take = ks == 0.0;
#if TQ_DSP_X86
  if (cpu_isa() == Isa::Avx512) {
    const double* x = reinterpret_cast<const double*>(a);
    // Four instantiations, so neither choice is tested per bin.
    if (take) {
      if (extremes)
        log_power_smooth_avx512<true, true>(x, scale, s, ks, kv, lo, hi, n);
      else
        log_power_smooth_avx512<false, true>(x, scale, s, ks, kv, lo, hi, n);
    } else {
      if (extremes)
        log_power_smooth_avx512<true, false>(x, scale, s, ks, kv, lo, hi, n);
      else
        log_power_smooth_avx512<false, false>(x, scale, s, ks, kv, lo, hi, n);
    }
    return;
  }
#endif
  // Elsewhere the passes a block at a time, the detected block still in L1.
  constexpr std::size_t kBlock = 512;
  alignas(64) double v[kBlock];
  // Blocks of 512 bins; v holds one block of levels, 4 KiB on the stack. Example: n = 1300 runs
  // blocks of 512, 512 and 276.
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t m = std::min(kBlock, n - i);
    log_power(a + i, scale, v, m);
    if (take) {
      // Weight-1 frame: s = kv*level, then the extremes from the new s.
      mul_const(v, kv, s + i, m);
      if (extremes) {
        min(lo + i, s + i, lo + i, m);
        max(hi + i, s + i, hi + i, m);
      }
    } else if (extremes) {
      // Smoothing and extremes fused in one pass.
      smooth_min_max(s + i, ks, v, kv, lo + i, hi + i, m);
    } else {
      // s is both input and output, which k_weighted_sum allows as it reads each element before
      // writing it.
      weighted_sum(s + i, ks, v, kv, s + i, m);
    }
  }
}

// ======================================================================================
// FFTs
// ======================================================================================
namespace {
// Index into the four plan slots: 0 out-of-place aligned, 1 in-place aligned, 2 out-of-place
// unaligned, 3 in-place unaligned.
inline int plan_slot(bool inplace, bool aligned) { return (inplace ? 1 : 0) + (aligned ? 0 : 2); }
}  // namespace

template <class T>
RealFft<T>::RealFft(int n) : n_(n) {
  // Even n of at least 2; forward then writes n/2 + 1 complex bins, n + 2 reals, into out.
  if (n < 2 || (n & 1)) throw std::invalid_argument("real FFT length must be even and at least 2");
  init();
  // Every slot starts empty; plan() fills them on demand.
  for (auto& p : plans_) p.store(nullptr, std::memory_order_relaxed);
  // The out-of-place aligned plan is made here, so a measured plan's planning time falls in the
  // constructor and not in the first frame.
  plan(false, true);  // the common case is ready before the first frame
}

template <class T>
const void* RealFft<T>::plan(bool inplace, bool aligned) const {
  auto& slot = plans_[plan_slot(inplace, aligned)];
  // No lock on the slot: two threads may both miss and both call cached_plan, but the cache hands
  // both the same handle, so their stores agree; acquire pairs with the release below.
  const void* p = slot.load(std::memory_order_acquire);
  if (!p) {
    p = cached_plan(PlanKey{PlanKind::R2C, std::is_same<T, double>::value, n_, inplace, aligned});
    slot.store(p, std::memory_order_release);
  }
  return p;
}

template <class T>
void RealFft<T>::forward_unscaled(const T* in, T* out) const {
  const bool inplace = static_cast<const void*>(in) == static_cast<const void*>(out);
  // Both pointers must be aligned for the aligned plan; one unaligned pointer selects slot 2 or 3,
  // planned with FFTW_UNALIGNED.
  const bool aligned = fftw_aligned(in) && fftw_aligned(out);
  const void* p = plan(inplace, aligned);
  if constexpr (std::is_same<T, double>::value) {
    // The cached plan runs on the caller's arrays through the new-array execute call; const_cast
    // because FFTW takes a non-const input pointer.
    fftw_execute_dft_r2c(static_cast<fftw_plan>(const_cast<void*>(p)), const_cast<double*>(in),
                         reinterpret_cast<fftw_complex*>(out));
  } else {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(const_cast<void*>(p)), const_cast<float*>(in),
                          reinterpret_cast<fftwf_complex*>(out));
  }
}

template <class T>
void RealFft<T>::forward(const T* in, T* out) const {
  forward_unscaled(in, out);
  // Scales all n + 2 output reals by 1/n. Example: n = 4, input all 1: bin 0 is 4 unscaled, 1
  // scaled.
  mul_const(out, static_cast<T>(1.0 / n_), out, static_cast<std::size_t>(n_) + 2);
}

template <class T>
ComplexFft<T>::ComplexFft(int n) : n_(n) {
  // Any length of at least 1, odd included.
  if (n < 1) throw std::invalid_argument("complex FFT length must be at least 1");
  init();
  for (auto& p : plans_) p.store(nullptr, std::memory_order_relaxed);
  plan(false, true);
}

template <class T>
const void* ComplexFft<T>::plan(bool inplace, bool aligned) const {
  auto& slot = plans_[plan_slot(inplace, aligned)];
  const void* p = slot.load(std::memory_order_acquire);
  if (!p) {
    p = cached_plan(PlanKey{PlanKind::C2C, std::is_same<T, double>::value, n_, inplace, aligned});
    slot.store(p, std::memory_order_release);
  }
  return p;
}

template <class T>
void ComplexFft<T>::forward_unscaled(const std::complex<T>* in, std::complex<T>* out) const {
  // In-place is judged on the complex pointers; alignment needs the T view.
  const bool inplace = in == out;
  const T* ri = reinterpret_cast<const T*>(in);
  T* ro = reinterpret_cast<T*>(out);
  const bool aligned = fftw_aligned(ri) && fftw_aligned(ro);
  const void* p = plan(inplace, aligned);
  if constexpr (std::is_same<T, double>::value) {
    fftw_execute_dft(static_cast<fftw_plan>(const_cast<void*>(p)),
                     reinterpret_cast<fftw_complex*>(const_cast<double*>(ri)), reinterpret_cast<fftw_complex*>(ro));
  } else {
    fftwf_execute_dft(static_cast<fftwf_plan>(const_cast<void*>(p)),
                      reinterpret_cast<fftwf_complex*>(const_cast<float*>(ri)), reinterpret_cast<fftwf_complex*>(ro));
  }
}

template <class T>
void ComplexFft<T>::forward(const std::complex<T>* in, std::complex<T>* out) const {
  forward_unscaled(in, out);
  T* ro = reinterpret_cast<T*>(out);
  // 2n reals, both parts of every bin, scaled by 1/n.
  mul_const(ro, static_cast<T>(1.0 / n_), ro, 2 * static_cast<std::size_t>(n_));
}

// ======================================================================================
// Filter design
// ======================================================================================
template <class T>
bool design_fir_lowpass(int taps, double cutoff, FirWindow window, T* out) {
  // At least 5 taps, a cutoff strictly between 0 and 0.5 of the sample rate and a non-null out;
  // otherwise false with out untouched.
  if (taps < 5 || !(cutoff > 0.0 && cutoff < 0.5) || !out) return false;
  const int n = taps;
  const double pi = 3.14159265358979323846;
  // Centre of symmetry; a half-integer for even n, where m is then never 0.
  const double half = (n - 1) / 2.0;
  const double c = std::cos(pi / (n - 1));
  // alpha depends on n. For n = 5, cos(pi/4)^2 = 0.5 gives alpha = -0.5, and the window 0.25 -
  // 0.5cos(2pi k/4) + 0.25cos(4pi k/4) is 0 at both ends and 1 at k = 2; the end values are 0 for
  // every n.
  const double alpha = -0.25 / (c * c);
  std::vector<double> h(static_cast<std::size_t>(n));
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double m = k - half;
    // The ideal low-pass impulse response, sin(2 pi fc m)/(pi m), with its limit 2*fc at m = 0.
    const double sinc = m == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * m) / (pi * m);
    double w;
    if (window == FirWindow::Blackman) {
      w = (alpha + 1.0) / 2.0 - 0.5 * std::cos(2.0 * pi * k / (n - 1)) - (alpha / 2.0) * std::cos(4.0 * pi * k / (n - 1));
    } else {
      // Any other window value gives a triangle, 0 at both ends and peaking at the centre.
      w = 1.0 - std::fabs(2.0 * k / (n - 1) - 1.0);
    }
    h[static_cast<std::size_t>(k)] = sinc * w;
    sum += h[static_cast<std::size_t>(k)];
  }
  // Normalising to unit sum gives gain 1 at DC; a zero or non-finite sum returns false with out
  // untouched.
  if (!(sum != 0.0) || !std::isfinite(sum)) return false;
  for (int k = 0; k < n; ++k) out[k] = static_cast<T>(h[static_cast<std::size_t>(k)] / sum);
  return true;
}

namespace {

using zvec = std::vector<cplx>;

// Polynomial with the given roots, highest power first (like numpy.poly).
std::vector<cplx> poly(const zvec& roots) {
  // Multiplies the running polynomial by (x - r) for each root. Example roots {1, 2}: {1} -> {1,
  // -1} -> {1, -3, 2}, that is x^2 - 3x + 2.
  std::vector<cplx> c{1.0};
  for (const cplx& r : roots) {
    std::vector<cplx> next(c.size() + 1, 0.0);
    for (std::size_t i = 0; i < c.size(); ++i) {
      next[i] += c[i];
      next[i + 1] -= r * c[i];
    }
    c.swap(next);
  }
  return c;
}

}  // namespace

template <class T>
bool design_iir(IirResponse response, IirFamily family, int order, double cutoff, double ripple_db, T* out) {
  // Orders 1..5 and cutoff in (0, 0.5) of the sample rate; out gets 2*order + 2 values, the order
  // + 1 numerator coefficients and then the denominator's, whose first is 1, the layout
  // IirFilter::set_taps reads.
  if (order < 1 || order > 5 || !(cutoff > 0.0 && cutoff < 0.5) || !out) return false;
  // Chebyshev1 needs a positive finite passband ripple in dB; Butterworth ignores ripple_db.
  if (family == IirFamily::Chebyshev1 && !(ripple_db > 0.0 && std::isfinite(ripple_db))) return false;
  const double pi = 3.14159265358979323846;
  const int N = order;

  // Analog prototype with its cut-off (or ripple-band edge) at 1 rad/s.
  zvec z, p;
  double k = 1.0;
  if (family == IirFamily::Butterworth) {
    // Butterworth poles, N points on the left half of the unit circle. Example N = 2: m = -1 and 1
    // give -0.707 +- 0.707i.
    for (int m = -N + 1; m < N; m += 2) p.push_back(-std::exp(cplx(0.0, pi * m / (2.0 * N))));
  } else {
    // eps from the ripple: 1 dB gives sqrt(10^0.1 - 1), about 0.509.
    const double eps = std::sqrt(std::pow(10.0, 0.1 * ripple_db) - 1.0);
    const double mu = std::asinh(1.0 / eps) / N;
    // Poles at -sinh(mu + i theta), on an ellipse with semi-axes sinh(mu) and cosh(mu); a larger
    // ripple makes mu, and so the real parts, smaller.
    for (int m = -N + 1; m < N; m += 2) p.push_back(-std::sinh(cplx(mu, pi * m / (2.0 * N))));
    // With no zeros H(0) = k/prod(-p), so k = prod(-p) gives H(0) = 1; even orders then start from
    // the ripple trough, 1/sqrt(1 + eps^2).
    cplx prod = 1.0;
    for (const cplx& q : p) prod *= -q;
    k = prod.real();
    if (N % 2 == 0) k /= std::sqrt(1.0 + eps * eps);
  }

  // Prewarp for the bilinear transform at fs = 2 (frequencies normalised to Nyquist).
  const double fs = 2.0;
  // Prewarping puts the digital edge exactly at cutoff: with fs = 2, warped = 4 tan(pi*cutoff).
  // Example: cutoff 0.25 gives 4 tan(pi/4) = 4.
  const double warped = 2.0 * fs * std::tan(pi * (2.0 * cutoff) / fs);
  // The prototypes have no zeros, so degree is N for both families.
  const int degree = static_cast<int>(p.size() - z.size());
  if (response == IirResponse::LowPass) {
    // Low-pass: every root scaled by warped and the gain by warped^degree, which keeps the DC
    // gain.
    for (cplx& q : z) q *= warped;
    for (cplx& q : p) q *= warped;
    k *= std::pow(warped, degree);
  } else {
    // High-pass: s -> warped/s maps each root q to warped/q and adds degree zeros at the origin;
    // the ratio of the root products keeps the passband level, now at high frequency.
    cplx pz = 1.0, pp = 1.0;
    for (const cplx& q : z) pz *= -q;
    for (const cplx& q : p) pp *= -q;
    for (cplx& q : z) q = warped / q;
    for (cplx& q : p) q = warped / q;
    for (int i = 0; i < degree; ++i) z.push_back(0.0);
    k *= (pz / pp).real();
  }

  // Bilinear transform.
  const double fs2 = 2.0 * fs;
  // Bilinear gain factor prod(fs2 - z)/prod(fs2 - p), taken before the roots are mapped below
  // because it needs the analog roots.
  cplx num = 1.0, den = 1.0;
  for (const cplx& q : z) num *= fs2 - q;
  for (const cplx& q : p) den *= fs2 - q;
  const int deg2 = static_cast<int>(p.size() - z.size());
  for (cplx& q : z) q = (fs2 + q) / (fs2 - q);
  for (cplx& q : p) q = (fs2 + q) / (fs2 - q);
  // Zeros at infinity go to z = -1; a low-pass thus gets N zeros there and H(-1) = 0 at Nyquist.
  for (int i = 0; i < deg2; ++i) z.push_back(-1.0);
  k *= (num / den).real();

  const std::vector<cplx> b = poly(z), a = poly(p);
  // Real parts only: conjugate root pairs make the imaginary parts vanish up to rounding.
  for (int i = 0; i <= N; ++i) {
    out[i] = static_cast<T>(k * b[static_cast<std::size_t>(i)].real());
    out[N + 1 + i] = static_cast<T>(a[static_cast<std::size_t>(i)].real());
  }
  return true;
}

// ======================================================================================
// FIR filter
// ======================================================================================
struct FirFilter::Impl {
  int count = 0;
  bool use_fft = false;
  // Direct form: reversed taps and a work area [history (count-1) | block].
  static constexpr std::size_t kBlock = 4096;
  // Taps reversed, so output i is the plain dot product of rtaps with work[i .. i+count-1].
  std::vector<float> rtaps;
  Buffer<float> work;
  // Overlap-save: segment [history | new samples] kept in `seg`, transformed copy in `fbuf`.
  int L = 0;
  // New samples per segment: L less the count-1 history samples.
  std::size_t hop = 0;
  Buffer<float> seg;
  Buffer<float> fbuf;      // L + 2 floats (in-place r2c/c2r)
  Buffer<float> spectrum;  // (L/2 + 1) complex, taps' transform scaled by 1/L
  const void* r2c = nullptr;
  const void* c2r = nullptr;

  void setup(const std::vector<float>& taps) {
    count = static_cast<int>(taps.size());
    // kFftThreshold decides: at or above it overlap-save, below it the direct form.
    use_fft = count >= FirFilter::kFftThreshold;
    const std::size_t hist = static_cast<std::size_t>(count - 1);
    if (!use_fft) {
      rtaps.assign(taps.rbegin(), taps.rend());
      work = make_buffer<float>(hist + kBlock);
      // Zeroed history: the first outputs see zeros before the first input.
      fill(work.get(), 0.0f, hist + kBlock);
      seg.reset();
      fbuf.reset();
      spectrum.reset();
      return;
    }
    rtaps.clear();
    work.reset();
    // L starts at 1024 and doubles while below 8*count (up to 2^22), then until it reaches
    // 2*(count-1) + 2. Example count 300: 1024 -> 2048 -> 4096, which is at least 600, so L = 4096
    // and hop 3797.
    int l = 1024;
    while (l < 8 * count && l < (1 << 22)) l <<= 1;
    while (static_cast<std::size_t>(l) < 2 * hist + 2) l <<= 1;
    L = l;
    hop = static_cast<std::size_t>(L) - hist;
    init();
    seg = make_buffer<float>(static_cast<std::size_t>(L));
    fbuf = make_buffer<float>(static_cast<std::size_t>(L) + 2);
    spectrum = make_buffer<float>(static_cast<std::size_t>(L) + 2);
    fill(seg.get(), 0.0f, static_cast<std::size_t>(L));
    // The forward and inverse plans come from the shared cache, so filters with the same L reuse
    // them.
    r2c = cached_plan(PlanKey{PlanKind::R2C, false, L, true, true});
    c2r = cached_plan(PlanKey{PlanKind::C2R, false, L, true, true});
    // The taps' spectrum in double for accuracy, then stored as float scaled by 1/L so that
    // the forward/backward pair returns unit gain.
    std::vector<double> t(static_cast<std::size_t>(L) + 2, 0.0);
    for (int i = 0; i < count; ++i) t[static_cast<std::size_t>(i)] = taps[static_cast<std::size_t>(i)];
    // A throwaway estimated double plan gives the taps' spectrum once; its creation and
    // destruction take the planner lock, its execution does not.
    fftw_plan pd = nullptr;
    {
      std::lock_guard<std::mutex> lock(planner_mutex());
      pd = fftw_plan_dft_r2c_1d(L, t.data(), reinterpret_cast<fftw_complex*>(t.data()), FFTW_ESTIMATE);
    }
    if (!pd) throw std::bad_alloc();
    fftw_execute(pd);
    {
      std::lock_guard<std::mutex> lock(planner_mutex());
      fftw_destroy_plan(pd);
    }
    // FFTW's inverse returns L times the input, so dividing by L here makes the
    // forward-multiply-inverse chain unit gain.
    for (std::size_t i = 0; i < static_cast<std::size_t>(L) + 2; ++i) spectrum[i] = static_cast<float>(t[i] / L);
  }

  // Clears only the history; taps and plans stay.
  void reset() {
    if (use_fft)
      fill(seg.get(), 0.0f, static_cast<std::size_t>(L));
    else
      fill(work.get(), 0.0f, static_cast<std::size_t>(count - 1) + kBlock);
  }

  void direct(const float* in, float* out, std::size_t n) {
    const std::size_t hist = static_cast<std::size_t>(count - 1);
    const float* h = rtaps.data();
    const std::size_t m = static_cast<std::size_t>(count);
    while (n > 0) {
      const std::size_t k = std::min(n, kBlock);
      float* w = work.get();
      // New samples go after the history; output i then uses w[i .. i+count-1], the count-1
      // samples before input i and input i itself.
      std::memcpy(w + hist, in, k * sizeof(float));
      for (std::size_t i = 0; i < k; ++i) {
        float acc = 0.0f;
        const float* x = w + i;
        // Float accumulation, taps in reversed order.
        for (std::size_t j = 0; j < m; ++j) acc += h[j] * x[j];
        out[i] = acc;
      }
      // The last count-1 samples become the next block's history; memmove since source and
      // destination overlap when k < count-1. Example: count 4 and a block of 10 move w[10..12] to
      // w[0..2].
      std::memmove(w, w + k, hist * sizeof(float));
      in += k;
      out += k;
      n -= k;
    }
  }

  void overlap_save(const float* in, float* out, std::size_t n) {
    const std::size_t hist = static_cast<std::size_t>(count - 1);
    const std::size_t Lz = static_cast<std::size_t>(L);
    while (n > 0) {
      // At the end of a call k may be below hop; the segment is then history plus k samples,
      // zero-padded.
      const std::size_t k = std::min(n, hop);
      float* s = seg.get();
      std::memcpy(s + hist, in, k * sizeof(float));
      float* f = fbuf.get();
      // fbuf, L + 2 floats in all, is transformed in place, so seg keeps the time samples for the
      // next history.
      std::memcpy(f, s, (hist + k) * sizeof(float));
      std::memset(f + hist + k, 0, (Lz + 2 - hist - k) * sizeof(float));
      fftwf_execute_dft_r2c(static_cast<fftwf_plan>(const_cast<void*>(r2c)), f, reinterpret_cast<fftwf_complex*>(f));
      // Multiplying by the taps' spectrum convolves circularly; the first count-1 outputs take
      // wrapped samples and are discarded below.
      mul(reinterpret_cast<const cplxf*>(f), reinterpret_cast<const cplxf*>(spectrum.get()), reinterpret_cast<cplxf*>(f),
          Lz / 2 + 1);
      fftwf_execute_dft_c2r(static_cast<fftwf_plan>(const_cast<void*>(c2r)), reinterpret_cast<fftwf_complex*>(f), f);
      // History for the next segment: the last count-1 of the hist + k samples.
      std::memmove(s, s + k, hist * sizeof(float));
      // Outputs hist .. hist+k-1 are the linear-convolution samples of the k new inputs.
      std::memcpy(out, f + hist, k * sizeof(float));
      in += k;
      out += k;
      n -= k;
    }
  }
};

FirFilter::FirFilter(const float* taps, int count) : impl_(new Impl) { set_taps(taps, count); }
// Both precisions reach Impl::setup as float taps.
FirFilter::FirFilter(const double* taps, int count) : impl_(new Impl) { set_taps(taps, count); }
FirFilter::~FirFilter() = default;

void FirFilter::set_taps(const float* taps, int count) {
  // At least one tap; with one, the history is empty.
  if (count < 1 || !taps) throw std::invalid_argument("FIR filter needs at least one tap");
  impl_->setup(std::vector<float>(taps, taps + count));
  count_ = count;
}
void FirFilter::set_taps(const double* taps, int count) {
  if (count < 1 || !taps) throw std::invalid_argument("FIR filter needs at least one tap");
  std::vector<float> t(static_cast<std::size_t>(count));
  // Each tap is rounded to float once; the FFT path widens them back to double for its spectrum.
  for (int i = 0; i < count; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(taps[i]);
  impl_->setup(t);
  count_ = count;
}
void FirFilter::reset() { impl_->reset(); }
// Both paths carry their history across calls, so a stream split into blocks of any length gives
// the same output up to rounding.
void FirFilter::process(const float* in, float* out, std::size_t n) {
  if (impl_->use_fft)
    impl_->overlap_save(in, out, n);
  else
    impl_->direct(in, out, n);
}

// ======================================================================================
// IIR filter
// ======================================================================================
namespace {

template <int N, class T>
void iir_run(const double* b, const double* a, double* z, const T* in, T* out, std::size_t n) {
  // State in a fixed-size local array the compiler can keep in registers; copied back to z at the
  // end.
  double s[N > 0 ? N : 1];
  for (int i = 0; i < N; ++i) s[i] = z[i];
  for (std::size_t t = 0; t < n; ++t) {
    const double x = in[t];
    // Transposed direct form II; a[0] is 1 after set_taps and never read. Example order 1, b =
    // {0.5, 0.5}, a = {1, -0.5}, input 1, 1 from rest: y0 = 0.5, state 0.5 + 0.25 = 0.75, y1 = 0.5
    // + 0.75 = 1.25.
    const double y = b[0] * x + (N > 0 ? s[0] : 0.0);
    for (int i = 0; i + 1 < N; ++i) s[i] = b[i + 1] * x - a[i + 1] * y + s[i + 1];
    if (N > 0) s[N - 1] = b[N] * x - a[N] * y;
    out[t] = static_cast<T>(y);
  }
  for (int i = 0; i < N; ++i) z[i] = s[i];
}

template <class T>
void iir_generic(int N, const double* b, const double* a, double* z, const T* in, T* out, std::size_t n) {
  // The same recursion for orders 6..16, updating z in place.
  for (std::size_t t = 0; t < n; ++t) {
    const double x = in[t];
    const double y = b[0] * x + z[0];
    for (int i = 0; i + 1 < N; ++i) z[i] = b[i + 1] * x - a[i + 1] * y + z[i + 1];
    z[N - 1] = b[N] * x - a[N] * y;
    out[t] = static_cast<T>(y);
  }
}

}  // namespace

template <class T>
IirFilter<T>::IirFilter(const double* taps, int order) {
  set_taps(taps, order);
}

template <class T>
IirFilter<T>::IirFilter(const float* taps, int order) {
  if (order < 0 || order > 16 || !taps) throw std::invalid_argument("IIR order out of range");
  double t[34];
  // Float taps widened into room for 34 doubles, the layout of order 16, before the shared checks.
  for (int i = 0; i < 2 * order + 2; ++i) t[i] = taps[i];
  set_taps(t, order);
}

template <class T>
void IirFilter<T>::set_taps(const double* taps, int order) {
  if (order < 0 || order > 16 || !taps) throw std::invalid_argument("IIR order out of range");
  // taps hold b0..b_order and then a0..a_order; a0 divides them all, so a_[0] becomes 1. Example
  // order 1, taps {1, 1, 2, -1}: b = {0.5, 0.5}, a = {1, -0.5}.
  const double a0 = taps[order + 1];
  if (!(a0 != 0.0) || !std::isfinite(a0)) throw std::invalid_argument("IIR a0 must be finite and non-zero");
  order_ = order;
  // All 17 slots cleared, state included: new taps start from rest.
  for (int i = 0; i <= 16; ++i) b_[i] = a_[i] = z_[i] = 0.0;
  for (int i = 0; i <= order; ++i) {
    b_[i] = taps[i] / a0;
    a_[i] = taps[order + 1 + i] / a0;
  }
}

template <class T>
void IirFilter<T>::reset() {
  for (double& v : z_) v = 0.0;
}

template <class T>
void IirFilter<T>::process(const T* in, T* out, std::size_t n) {
  // Order 0 is a pure gain b0; 1..5 use the fixed-size loops, higher orders the generic one.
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

template <class T>
std::size_t decimate(const T* in, std::size_t n, int factor, int& phase, T* out) {
  // A factor below 1 becomes 1 and a negative phase 0.
  if (factor < 1) factor = 1;
  if (phase < 0) phase = 0;
  std::size_t w = 0;
  std::size_t i = static_cast<std::size_t>(phase);
  // Keeps in[phase], in[phase + factor], ... and carries the offset into the next block. Example
  // factor 3, phase 0, n = 10: keeps 0, 3, 6 and 9, i ends at 12 and phase becomes 2; a phase of
  // 12 with n = 10 keeps nothing and also leaves 2.
  for (; i < n; i += static_cast<std::size_t>(factor)) out[w++] = in[i];
  phase = static_cast<int>(i - n);
  return w;
}

// ======================================================================================
// Instantiations
// ======================================================================================
#define TQ_DSP_REAL_OPS(T)                                                                  \
  template void fill<T>(T*, T, std::size_t);                                                \
  template void copy<T>(const T*, T*, std::size_t);                                         \
  template void move<T>(const T*, T*, std::size_t);                                         \
  template void reverse<T>(T*, std::size_t);                                                \
  template void join<T>(const T*, const T*, std::complex<T>*, std::size_t);                 \
  template void split<T>(const std::complex<T>*, T*, T*, std::size_t);                     \
  template void mul<T>(const T*, const T*, T*, std::size_t);                                \
  template void mul<T>(const std::complex<T>*, const std::complex<T>*, std::complex<T>*, std::size_t); \
  template void add<T>(const T*, const T*, T*, std::size_t);                                \
  template void sub<T>(const T*, const T*, T*, std::size_t);                                \
  template void add_const<T>(const T*, T, T*, std::size_t);                                 \
  template void mul_const<T>(const T*, T, T*, std::size_t);                                 \
  template void weighted_sum<T>(const T*, T, const T*, T, T*, std::size_t);                 \
  template void smooth_min_max<T>(T*, T, const T*, T, T*, T*, std::size_t);                 \
  template void min<T>(const T*, const T*, T*, std::size_t);                                \
  template void max<T>(const T*, const T*, T*, std::size_t);                                \
  template void sqr<T>(const T*, T*, std::size_t);                                          \
  template void sqrt<T>(const T*, T*, std::size_t);                                         \
  template void ln<T>(const T*, T*, std::size_t);                                           \
  template void exp<T>(const T*, T*, std::size_t);                                          \
  template void magnitude<T>(const std::complex<T>*, T*, std::size_t);                      \
  template void magnitude<T>(const T*, const T*, T*, std::size_t);                          \
  template void power<T>(const std::complex<T>*, T*, std::size_t);                          \
  template void log_power<T>(const std::complex<T>*, T, T*, std::size_t);                   \
  template void power<T>(const T*, const T*, T*, std::size_t);                              \
  template void phase<T>(const std::complex<T>*, T*, std::size_t);                          \
  template void phase<T>(const T*, const T*, T*, std::size_t);                              \
  template class RealFft<T>;                                                                \
  template class ComplexFft<T>;                                                             \
  template bool design_fir_lowpass<T>(int, double, FirWindow, T*);                          \
  template bool design_iir<T>(IirResponse, IirFamily, int, double, double, T*);             \
  template class IirFilter<T>;                                                              \
  template std::size_t decimate<T>(const T*, std::size_t, int, int&, T*);

// Each template a caller links to is instantiated here for float and double, as the definitions
// exist only in this file.
TQ_DSP_REAL_OPS(float)
TQ_DSP_REAL_OPS(double)
#undef TQ_DSP_REAL_OPS

template void fill<cplx>(cplx*, cplx, std::size_t);
// For complex and int16 elements only the copying, reversing and decimating helpers are
// instantiated.
template void fill<cplxf>(cplxf*, cplxf, std::size_t);
template void copy<cplx>(const cplx*, cplx*, std::size_t);
template void copy<cplxf>(const cplxf*, cplxf*, std::size_t);
template void move<cplx>(const cplx*, cplx*, std::size_t);
template void move<cplxf>(const cplxf*, cplxf*, std::size_t);
template void reverse<cplx>(cplx*, std::size_t);
template void reverse<cplxf>(cplxf*, std::size_t);
template void fill<std::int16_t>(std::int16_t*, std::int16_t, std::size_t);
template void copy<std::int16_t>(const std::int16_t*, std::int16_t*, std::size_t);
template std::size_t decimate<cplx>(const cplx*, std::size_t, int, int&, cplx*);
template std::size_t decimate<cplxf>(const cplxf*, std::size_t, int, int&, cplxf*);

}  // namespace dsp
}  // namespace tq
