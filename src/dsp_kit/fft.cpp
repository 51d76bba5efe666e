// FFTs: the FFTW plan cache and the forward transforms. With fir.cpp, the only code that
// talks to FFTW.
#include <fftw3.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "internal.h"

namespace tq {
namespace dsp {

// ======================================================================================
// Set-up and FFT plan cache
// ======================================================================================
namespace detail {

// The single mutex that serialises every FFTW planner call in this program: cached_plan holds it
// while looking up and making plans, and init holds it while setting the time limits.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

bool PlanKey::operator<(const PlanKey& o) const {
  // Compares all five fields in order, so keys that differ in any field, including in-place or
  // alignment, map to separate cached plans.
  return std::tie(kind, dbl, n, inplace, aligned) < std::tie(o.kind, o.dbl, o.n, o.inplace, o.aligned);
}

namespace {

// Plans live for the process: engines come and go with the same few sizes. The cache is
// never destroyed, so no exit-time destructor frees it while another thread still plans.
std::map<PlanKey, const void*>& plan_cache() {
  static auto* m = new std::map<PlanKey, const void*>();
  return *m;
}

// Measured plans are noticeably faster for the frame sizes the engines run per frame; the
// planner's time limit (set in init) keeps each measurement to a fraction of a second, and
// above 2^16 points estimated plans are used.
unsigned plan_flags(int n, bool aligned) {
  // For example, n = 65536 is measured, while any larger size is only estimated.
  unsigned f = n <= (1 << 16) ? FFTW_MEASURE : FFTW_ESTIMATE;
  if (!aligned) f |= FFTW_UNALIGNED;
  return f;
}

const void* make_plan(const PlanKey& k) {
  const std::size_t n = static_cast<std::size_t>(k.n);
  // Scratch buffers: MEASURE overwrites them. One spare element so an unaligned plan can
  // be made on deliberately misaligned pointers.
  const std::size_t cells = 2 * (n / 2 + 1) + 2 * n + 4;
  // The scratch size covers an out-of-place complex transform (2n floats), a real half-spectrum (2
  // * (n/2 + 1) floats) and the offsets; for n = 8 that is 10 + 16 + 4 = 30 cells.
  const void* plan = nullptr;
  if (k.dbl) {
    // FFTW's own allocator returns SIMD-aligned memory, so `a` and `b` give aligned plans, and the
    // one-element offset gives misaligned pointers for unaligned ones.
    double* a = fftw_alloc_real(cells);
    double* b = fftw_alloc_real(cells);
    if (!a || !b) {
      fftw_free(a);
      fftw_free(b);
      throw std::bad_alloc();
    }
    double* in = k.aligned ? a : a + 1;
    // An in-place key plans with output equal to input, so the plan matches the aliasing it will
    // later be executed with.
    double* out = k.inplace ? in : (k.aligned ? b : b + 1);
    const unsigned flags = plan_flags(k.n, k.aligned);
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
      case PlanKind::C2CInverse:
        plan = fftw_plan_dft_1d(k.n, reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out),
                                FFTW_BACKWARD, flags);
        break;
    }
    // Plans outlive these buffers: they are only run through the new-array execute calls on the
    // caller's arrays, which must match the alignment and in-place-ness used here.
    fftw_free(a);
    fftw_free(b);
  } else {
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
      case PlanKind::C2CInverse:
        plan = fftwf_plan_dft_1d(k.n, reinterpret_cast<fftwf_complex*>(in), reinterpret_cast<fftwf_complex*>(out),
                                 FFTW_BACKWARD, flags);
        break;
    }
    fftwf_free(a);
    fftwf_free(b);
  }
  // A null plan is reported as bad_alloc and nothing is cached, so a later request for the same
  // key plans again.
  if (!plan) throw std::bad_alloc();
  return plan;
}

}  // namespace

// Lookup and planning share one lock, so concurrent requests for one key produce a single plan;
// cached plans are never destroyed, so returned pointers stay valid.
const void* cached_plan(const PlanKey& k) {
  std::lock_guard<std::mutex> lock(planner_mutex());
  auto& cache = plan_cache();
  auto it = cache.find(k);
  if (it != cache.end()) return it->second;
  const void* p = make_plan(k);
  cache.emplace(k, p);
  return p;
}

}  // namespace detail

using detail::cached_plan;
using detail::PlanKey;
using detail::PlanKind;
using detail::planner_mutex;

namespace {
// True only when the pointer has FFTW's SIMD alignment (alignment_of returns 0).
bool fftw_aligned(const double* p) { return fftw_alignment_of(const_cast<double*>(p)) == 0; }
bool fftw_aligned(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }
}  // namespace

void init() {
  static std::once_flag once;
  // Runs once per process, even if several engines are constructed at once on different threads.
  std::call_once(once, [] {
    std::lock_guard<std::mutex> lock(planner_mutex());
#if TQ_DSP_X86
    __builtin_cpu_init();
#endif
    // Caps planning time at a tenth of a second for the double and the float planner alike,
    // bounding the cost of FFTW_MEASURE.
    fftw_set_timelimit(0.1);
    fftwf_set_timelimit(0.1);
    // Creates the cache here, under the lock, instead of on the first planning request.
    detail::plan_cache();
  });
}

// ======================================================================================
// FFTs
// ======================================================================================
namespace {
// Slots: 0 aligned out-of-place, 1 aligned in-place, 2 unaligned out-of-place, 3 unaligned
// in-place.
inline int plan_slot(bool inplace, bool aligned) { return (inplace ? 1 : 0) + (aligned ? 0 : 2); }
}  // namespace

template <class T>
RealFft<T>::RealFft(int n) : n_(n) {
  // Only even lengths are accepted, so the output holds exactly n/2 + 1 bins.
  if (n < 2 || (n & 1)) throw std::invalid_argument("real FFT length must be even and at least 2");
  init();
  for (auto& p : plans_) p.store(nullptr, std::memory_order_relaxed);
  // Also makes a planning failure surface as an exception from the constructor instead of on the
  // first frame.
  plan(false, true);  // the common case is ready before the first frame
}

template <class T>
const void* RealFft<T>::plan(bool inplace, bool aligned) const {
  auto& slot = plans_[plan_slot(inplace, aligned)];
  // Two threads may both find the slot empty; both then get the same pointer from cached_plan, so
  // the duplicate store is harmless, and release/acquire publishes the plan.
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
  // An unaligned plan is used unless both pointers have SIMD alignment.
  const bool aligned = fftw_aligned(in) && fftw_aligned(out);
  const void* p = plan(inplace, aligned);
  if constexpr (std::is_same<T, double>::value) {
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
  // The output holds n/2 + 1 complex bins, i.e. n + 2 floats; for n = 8, ten floats are scaled by
  // 0.125.
  mul_const(out, static_cast<T>(1.0 / n_), out, static_cast<std::size_t>(n_) + 2);
}

template <class T>
ComplexFft<T>::ComplexFft(int n) : n_(n) {
  // Unlike the real transform, any positive length, odd included, is accepted.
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
  const bool inplace = in == out;
  const T* ri = reinterpret_cast<const T*>(in);
  T* ro = reinterpret_cast<T*>(out);
  // Alignment is checked on the underlying float or double arrays, since that is what the FFTW
  // alignment query inspects.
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
  // n complex values are 2n floats, each multiplied by 1/n.
  mul_const(ro, static_cast<T>(1.0 / n_), ro, 2 * static_cast<std::size_t>(n_));
}


// Only float and double instantiations exist for other translation units to link against.
template class RealFft<float>;
template class RealFft<double>;
template class ComplexFft<float>;
template class ComplexFft<double>;

}  // namespace dsp
}  // namespace tq
