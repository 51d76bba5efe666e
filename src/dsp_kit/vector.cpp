// Memory, element-wise operations, conversions and the detection helpers: the public entry
// points, which pick the loops of the instruction set in use (kernels_*.cpp).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "internal.h"

namespace tq {
namespace dsp {

// ======================================================================================
// Instruction-set choice
// ======================================================================================
namespace detail {

namespace {
// Upper bound on the level cpu_isa() may pick, compared with the Isa value as an int; 2 is the top
// of the range limit_vector_paths clamps to. It is read and written relaxed, as no other data is
// published through it.
std::atomic<int> g_isa_cap{2};
}  // namespace

// The hot loops are compiled three times, for the x86-64 baseline, AVX2+FMA and AVX-512, and
// picked at run time: the library must run on any x86-64, yet the per-frame work of the
// engines and the streaming chains is dominated by these loops.
Isa detected_isa() {
#if TQ_DSP_X86
  // The lambda runs once, under the language's guarded initialisation of function statics, and
  // every later call returns the cached choice; __builtin_cpu_init fills the data
  // __builtin_cpu_supports reads.
  static const Isa isa = [] {
    __builtin_cpu_init();
    // The AVX-512 table is chosen only when AVX2 and FMA are present too.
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

// The lower of the detected set and the cap: an AVX-512 machine capped at 1 returns
// static_cast<Isa>(1).
Isa cpu_isa() {
  const int cap = g_isa_cap.load(std::memory_order_relaxed);
  const Isa d = detected_isa();
  return static_cast<int>(d) < cap ? d : static_cast<Isa>(cap);
}

// The cap is read on every call, so each lookup follows the latest limit_vector_paths; a caller
// that keeps the returned table, as Nco::run does for a whole call, uses the old one until it
// looks again.
const IsaLoops& loops() {
#if TQ_DSP_X86
  switch (cpu_isa()) {
    case Isa::Avx512: return kAvx512Loops;
    case Isa::Avx2: return kAvx2Loops;
    case Isa::Base: break;
  }
#endif
  return kBaseLoops;
}

}  // namespace detail

using detail::loops;
using detail::loops_of;

// Levels outside 0..2 are clamped, e.g. 5 becomes 2; the return is the level now in use, which is
// lower than the one asked for when the processor lacks it.
int limit_vector_paths(int level) {
  detail::g_isa_cap.store(level < 0 ? 0 : (level > 2 ? 2 : level), std::memory_order_relaxed);
  return static_cast<int>(detail::cpu_isa());
}

// ======================================================================================
// Memory
// ======================================================================================
void* alloc_bytes(std::size_t bytes) {
  constexpr std::size_t kAlign = 64;
  // Rounding up adds at most 63 bytes, so larger requests would wrap around to a small size.
  if (bytes > static_cast<std::size_t>(-1) - kAlign) throw std::bad_alloc();
  // Zero bytes still get 64, and sizes become multiples of 64 as aligned_alloc expects: 100
  // becomes 128.
  const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + kAlign - 1) / kAlign * kAlign;
  void* p = std::aligned_alloc(kAlign, rounded);
  if (!p) throw std::bad_alloc();
  // A large block's pages are faulted in here, on the allocating thread (an engine's constructor),
  // rather than one by one on first use by the engine's workers while the stream runs. (What the
  // transport thread writes comes from the library's own allocator, tq::alloc_buffer, which
  // faults in its shadow under ThreadSanitizer too.)
  constexpr std::size_t kFaultInFrom = 64 * 1024, kPage = 4096;
  // One byte per 4 KiB page is written through a volatile pointer so the stores are not dropped;
  // the rest of the block stays unset.
  if (rounded >= kFaultInFrom) {
    volatile unsigned char* b = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < rounded; i += kPage) b[i] = 0;
  }
  return p;
}

// Memory from aligned_alloc is released with free, so this pairs with alloc_bytes.
void dealloc(void* p) noexcept { std::free(p); }

// ======================================================================================
// Fill, copy, conversions, complex packing
// ======================================================================================
template <class T>
void fill(T* dst, T value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = value;
}
template <class T>
void copy(const T* src, T* dst, std::size_t n) {
  // With n zero no memcpy happens, and src == dst is skipped; ranges that overlap any other way
  // need move instead.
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

void convert(const float* src, double* dst, std::size_t n) {
  // Widening in place would overwrite unread input if walked forwards.
  if (static_cast<const void*>(src) == static_cast<const void*>(dst)) {
    // Backwards, dst[i] covers src[2i] and src[2i+1], which are never earlier than i and so
    // already read; only dst == src is handled, not other overlaps.
    for (std::size_t i = n; i-- > 0;) dst[i] = src[i];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}
void convert(const double* src, float* dst, std::size_t n) {
  // Forwards works in place here: float i lands on bytes of a double already read.
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}
// Both int16 conversions scale by 1/32768, so -32768 maps to -1.0 and 32767 to just under 1.
void convert(const std::int16_t* src, float* dst, std::size_t n) { loops().f.convert16(src, dst, n); }
void convert(const std::int16_t* src, double* dst, std::size_t n) { loops().d.convert16(src, dst, n); }
// Only a double variant exists: each sample is scaled to (src/32768) and then multiplied by its
// weight.
void convert_mul(const std::int16_t* src, const double* w, double* dst, std::size_t n) {
  loops().convert16_mul(src, w, dst, n);
}

template <class T>
void join(const T* re, const T* im, std::complex<T>* dst, std::size_t n) {
  T* d = reinterpret_cast<T*>(dst);
  // Walk backwards so dst may share storage with re (re in the first half of dst).
  for (std::size_t i = n; i-- > 0;) {
    // Both values are read before either store; at i = 0, writing d[0] and d[1] over re[0] and
    // re[1] still reads re[0] first, and re[1] was read at i = 1.
    const T r = re[i], m = im[i];
    d[2 * i] = r;
    d[2 * i + 1] = m;
  }
}
template <class T>
void split(const std::complex<T>* src, T* re, T* im, std::size_t n) {
  const T* s = reinterpret_cast<const T*>(src);
  // Forwards lets re alias the start of src: re[i] overwrites s[i], which was read at step i / 2.
  for (std::size_t i = 0; i < n; ++i) {
    const T r = s[2 * i], m = s[2 * i + 1];
    re[i] = r;
    im[i] = m;
  }
}

// ======================================================================================
// Element-wise arithmetic
// ======================================================================================
template <class T>
void mul(const T* a, const T* b, T* dst, std::size_t n) {
  loops_of<T>().mul(a, b, dst, n);
}
template <class T>
void mul(const std::complex<T>* a, const std::complex<T>* b, std::complex<T>* dst, std::size_t n) {
  // std::complex<T> is laid out as a real/imaginary pair, so the arrays pass to the kernel as
  // interleaved T of length 2n.
  loops_of<T>().cmul(reinterpret_cast<const T*>(a), reinterpret_cast<const T*>(b), reinterpret_cast<T*>(dst), n);
}
template <class T>
void add(const T* a, const T* b, T* dst, std::size_t n) {
  loops_of<T>().add(a, b, dst, n);
}
template <class T>
void sub(const T* a, const T* b, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] - b[i];
}
template <class T>
void add_const(const T* a, T c, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] + c;
}
template <class T>
void mul_const(const T* a, T c, T* dst, std::size_t n) {
  loops_of<T>().mul_const(a, c, dst, n);
}
template <class T>
void weighted_sum(const T* a, T wa, const T* b, T wb, T* dst, std::size_t n) {
  loops_of<T>().weighted_sum(a, wa, b, wb, dst, n);
}
template <class T>
void smooth_min_max(T* s, T ks, const T* v, T kv, T* lo, T* hi, std::size_t n) {
  loops_of<T>().smooth_min_max(s, ks, v, kv, lo, hi, n);
}
template <class T>
void min(const T* a, const T* b, T* dst, std::size_t n) {
  loops_of<T>().min(a, b, dst, n);
}
template <class T>
void max(const T* a, const T* b, T* dst, std::size_t n) {
  loops_of<T>().max(a, b, dst, n);
}
template <class T>
void sqr(const T* a, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] * a[i];
}
template <class T>
void sqrt(const T* a, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::sqrt(a[i]);
}
template <class T>
void ln(const T* a, T* dst, std::size_t n) {
  loops_of<T>().ln(a, dst, n);
}
template <class T>
void exp(const T* a, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = std::exp(a[i]);
}

// ======================================================================================
// Magnitude, power, phase and detection
// ======================================================================================
template <class T>
void magnitude(const std::complex<T>* a, T* dst, std::size_t n) {
  // Computed as sqrt(r² + m²), so float parts above about 1e19 overflow the squares to infinity.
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
  loops_of<T>().power(reinterpret_cast<const T*>(a), dst, n);
}
template <class T>
void power(const T* re, const T* im, T* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = re[i] * re[i] + im[i] * im[i];
}
// Float phases are vectorised (zero-span frequency traces and the FM discriminator run them
// at the sample rate); double keeps the C library's atan2.
template <class T>
void phase(const std::complex<T>* a, T* dst, std::size_t n) {
  const T* s = reinterpret_cast<const T*>(a);
  if constexpr (std::is_same<T, float>::value) {
    // Stride 2 with s and s + 1 reads real and imaginary parts straight from the interleaved array
    // without splitting it first.
    loops().phase_f(s, s + 1, 2, dst, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const T r = s[2 * i], m = s[2 * i + 1];
      dst[i] = std::atan2(m, r);
    }
  }
}
template <class T>
void phase(const T* re, const T* im, T* dst, std::size_t n) {
  if constexpr (std::is_same<T, float>::value) {
    loops().phase_f(re, im, 1, dst, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = std::atan2(im[i], re[i]);
  }
}

template <class T>
void phase_step(const T* phase, T* dst, std::size_t n, T& last) {
  // The step between phases is folded into [-π, π] by adding or removing one turn, computed in
  // double; e.g. prev 3.0 and cur -3.0 give -6.0, returned as -6.0 + 2π ≈ 0.283.
  const double pi = 3.14159265358979323846, two_pi = 2.0 * pi;
  T prev = last;
  for (std::size_t i = 0; i < n; ++i) {
    const T cur = phase[i];
    const T d = cur - prev;
    const double dd = static_cast<double>(d);
    dst[i] = dd > pi ? static_cast<T>(dd - two_pi) : (dd < -pi ? static_cast<T>(dd + two_pi) : d);
    prev = cur;
  }
  // last keeps the final phase so the next call's first step continues across the call boundary;
  // with n zero it is unchanged.
  last = prev;
}

template <class T>
void log_power(const std::complex<T>* a, T scale, T* dst, std::size_t n) {
  // power writes |a|² into dst and the log and the scale then run in place over it; double hands
  // both steps to the table's ln_scaled loop, float runs a ln pass and a multiply pass.
  power(a, dst, n);
  if constexpr (std::is_same<T, double>::value) {
    loops().ln_scaled(dst, dst, n, scale);
  } else {
    ln(dst, dst, n);
    mul_const(dst, scale, dst, n);
  }
}

void log_power_smooth(const cplx* a, double scale, double* s, double ks, double kv, double* lo, double* hi,
                      std::size_t n) {
  // A table with a fused loop handles everything in one pass; a null entry falls back to the
  // blocked passes below.
  if (const auto fused = loops().log_power_smooth) {
    fused(reinterpret_cast<const double*>(a), scale, s, ks, kv, lo, hi, n);
    return;
  }
  // A null lo turns off the extremes; hi is then not touched.
  const bool extremes = lo != nullptr;
  // ks of zero replaces the smoothed value with kv times the new one instead of blending, and the
  // extremes compare against that replaced value.
  const bool take = ks == 0.0;
  // Elsewhere the passes a block at a time, the detected block still in L1.
  constexpr std::size_t kBlock = 512;
  // 512 doubles, 4 KiB, on the stack per call.
  alignas(64) double v[kBlock];
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t m = std::min(kBlock, n - i);
    log_power(a + i, scale, v, m);
    if (take) {
      mul_const(v, kv, s + i, m);
      if (extremes) {
        // min and max keep lo or hi when s is NaN, since their comparisons are then false.
        min(lo + i, s + i, lo + i, m);
        max(hi + i, s + i, hi + i, m);
      }
    } else if (extremes) {
      smooth_min_max(s + i, ks, v, kv, lo + i, hi + i, m);
    } else {
      // Without extremes only s = ks·s + kv·v is kept.
      weighted_sum(s + i, ks, v, kv, s + i, m);
    }
  }
}

// ======================================================================================
// Instantiations
// ======================================================================================
#define TQ_DSP_REAL_OPS(T)                                                                              \
  template void fill<T>(T*, T, std::size_t);                                                            \
  template void copy<T>(const T*, T*, std::size_t);                                                     \
  template void move<T>(const T*, T*, std::size_t);                                                     \
  template void reverse<T>(T*, std::size_t);                                                            \
  template void join<T>(const T*, const T*, std::complex<T>*, std::size_t);                             \
  template void split<T>(const std::complex<T>*, T*, T*, std::size_t);                                 \
  template void mul<T>(const T*, const T*, T*, std::size_t);                                            \
  template void mul<T>(const std::complex<T>*, const std::complex<T>*, std::complex<T>*, std::size_t);  \
  template void add<T>(const T*, const T*, T*, std::size_t);                                            \
  template void sub<T>(const T*, const T*, T*, std::size_t);                                            \
  template void add_const<T>(const T*, T, T*, std::size_t);                                             \
  template void mul_const<T>(const T*, T, T*, std::size_t);                                             \
  template void weighted_sum<T>(const T*, T, const T*, T, T*, std::size_t);                             \
  template void smooth_min_max<T>(T*, T, const T*, T, T*, T*, std::size_t);                             \
  template void min<T>(const T*, const T*, T*, std::size_t);                                            \
  template void max<T>(const T*, const T*, T*, std::size_t);                                            \
  template void sqr<T>(const T*, T*, std::size_t);                                                      \
  template void sqrt<T>(const T*, T*, std::size_t);                                                     \
  template void ln<T>(const T*, T*, std::size_t);                                                       \
  template void exp<T>(const T*, T*, std::size_t);                                                      \
  template void magnitude<T>(const std::complex<T>*, T*, std::size_t);                                  \
  template void magnitude<T>(const T*, const T*, T*, std::size_t);                                      \
  template void power<T>(const std::complex<T>*, T*, std::size_t);                                      \
  template void log_power<T>(const std::complex<T>*, T, T*, std::size_t);                               \
  template void power<T>(const T*, const T*, T*, std::size_t);                                          \
  template void phase<T>(const std::complex<T>*, T*, std::size_t);                                      \
  template void phase<T>(const T*, const T*, T*, std::size_t);                                          \
  template void phase_step<T>(const T*, T*, std::size_t, T&);

// Each real operation is instantiated for float and double; the complex and int16 types get only
// the memory helpers below.
TQ_DSP_REAL_OPS(float)
TQ_DSP_REAL_OPS(double)
#undef TQ_DSP_REAL_OPS

template void fill<cplx>(cplx*, cplx, std::size_t);
template void fill<cplxf>(cplxf*, cplxf, std::size_t);
template void copy<cplx>(const cplx*, cplx*, std::size_t);
template void copy<cplxf>(const cplxf*, cplxf*, std::size_t);
template void move<cplx>(const cplx*, cplx*, std::size_t);
template void move<cplxf>(const cplxf*, cplxf*, std::size_t);
template void reverse<cplx>(cplx*, std::size_t);
template void reverse<cplxf>(cplxf*, std::size_t);
template void fill<std::int16_t>(std::int16_t*, std::int16_t, std::size_t);
template void copy<std::int16_t>(const std::int16_t*, std::int16_t*, std::size_t);

}  // namespace dsp
}  // namespace tq
