// Shared by the files of the signal-processing layer, and by nothing else: the run-time choice
// of instruction set, the tables of hot loops each instruction set provides, and the FFT plan
// cache. Callers include dsp_kit/dsp_kit.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dsp_kit.h"

#if defined(__x86_64__) || defined(__i386__)
#define TQ_DSP_X86 1
#endif

namespace tq {
namespace dsp {
namespace detail {

// ---- instruction sets ----------------------------------------------------------------
enum class Isa { Base, Avx2, Avx512 };
Isa detected_isa();
Isa cpu_isa();  // detected, capped by limit_vector_paths

// The block form of an IIR filter (made in iir.cpp, run by the iir_blocks loop). A block is
// `span` input samples that starts at a kept sample; `kept` outputs are kept per block, one
// every span / kept samples. `cols` holds order + span columns of 8 doubles, the columns of
// the state first, then one per input sample: the sum of each column times its state element
// or sample gives, in lanes 0..kept-1, the kept outputs and, in lanes kept..kept+order-1, the
// state after the block.
struct IirBlocks {
  static constexpr int kLanes = 8;
  static constexpr int kMaxSpan = 1024;
  const double* cols = nullptr;
  int order = 0;
  int kept = 0;
  int span = 0;
};

// Hot loops of one element type, compiled once per instruction set.
template <class T>
struct Loops {
  void (*mul)(const T* a, const T* b, T* dst, std::size_t n);
  void (*cmul)(const T* a, const T* b, T* dst, std::size_t n);  // interleaved complex
  void (*add)(const T* a, const T* b, T* dst, std::size_t n);
  void (*mul_const)(const T* a, T c, T* dst, std::size_t n);
  void (*weighted_sum)(const T* a, T wa, const T* b, T wb, T* dst, std::size_t n);
  void (*min)(const T* a, const T* b, T* dst, std::size_t n);
  void (*max)(const T* a, const T* b, T* dst, std::size_t n);
  void (*power)(const T* a, T* dst, std::size_t n);  // interleaved complex in
  void (*smooth_min_max)(T* s, T ks, const T* v, T kv, T* lo, T* hi, std::size_t n);
  void (*convert16)(const std::int16_t* src, T* dst, std::size_t n);
  void (*ln)(const T* a, T* dst, std::size_t n);
};

struct IsaLoops {
  Loops<float> f;
  Loops<double> d;
  void (*convert16_mul)(const std::int16_t* src, const double* w, double* dst, std::size_t n);
  // scale * ln(a); where the instruction set allows, the scale rides along with the log.
  void (*ln_scaled)(const double* a, double* dst, std::size_t n, double scale);
  // The fused detection step of log_power_smooth, or null where vector.cpp composes it.
  void (*log_power_smooth)(const double* a, double scale, double* s, double ks, double kv, double* lo, double* hi,
                           std::size_t n);
  // atan2(im, re) in float; samples `step` floats apart (1 planar, 2 interleaved).
  void (*phase_f)(const float* re, const float* im, std::size_t step, float* dst, std::size_t n);
  // `blocks` blocks of the IIR block form on `channels` (1 or 2) channels; samples of a channel
  // lie `step` floats apart (1 planar, 2 interleaved complex), in and out alike.
  void (*iir_blocks)(const IirBlocks& p, int channels, std::size_t step, const float* const* in,
                     double* const* state, float* const* out, std::size_t blocks);
  // count outputs of an FIR: out[c][m * step] = sum_j rtaps[j] * x[c][m * factor + j], the taps
  // reversed so each output is one dot product; channels 1 or 2, x planar.
  void (*fir_dot)(const float* rtaps, int ntaps, int channels, const float* const* x, std::size_t factor,
                  float* const* out, std::size_t step, std::size_t count);
  // The oscillator's segment loop: with c[k] = p * w[k] (p = pr + j pi, w = wr + j wi):
  //   mode 0: out0 = c (interleaved complex), in unused;
  //   mode 1: out0 = x c, real x, interleaved complex out;
  //   mode 2: out0 = x Re c, out1 = x Im c (planar I and Q);
  //   mode 3: out0 = x c, interleaved complex x and out.
  void (*nco)(int mode, float pr, float pi, const float* wr, const float* wi, const float* in, float* out0,
              float* out1, std::size_t n);
};

extern const IsaLoops kBaseLoops;
#if TQ_DSP_X86
extern const IsaLoops kAvx2Loops;
extern const IsaLoops kAvx512Loops;
#endif

// The loops of the instruction set in use.
const IsaLoops& loops();
template <class T>
const Loops<T>& loops_of();
template <>
inline const Loops<float>& loops_of<float>() {
  return loops().f;
}
template <>
inline const Loops<double>& loops_of<double>() {
  return loops().d;
}

// ---- FFT plans (fft.cpp) ---------------------------------------------------------------
enum class PlanKind { R2C, C2R, C2C, C2CInverse };

struct PlanKey {
  PlanKind kind;
  bool dbl;
  int n;
  bool inplace;
  bool aligned;
  bool operator<(const PlanKey& o) const;
};

// FFTW's planner is not thread-safe; every plan is made or destroyed under this lock.
std::mutex& planner_mutex();
// A plan from the process-wide cache (made on first use); throws std::bad_alloc.
const void* cached_plan(const PlanKey& k);

}  // namespace detail
}  // namespace dsp
}  // namespace tq
