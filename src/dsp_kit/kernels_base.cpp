// The hot loops built for the x86-64 baseline (or whatever the target's baseline is): the
// fallback on processors without AVX2, and the reference the other paths are tested against.
#include "loops.h"

#define TQ_ISA
#define TQ_ISA_TABLE kBaseLoops

namespace tq {
namespace dsp {
namespace detail {
namespace {

template <class T>
void isa_ln(const T* a, T* dst, std::size_t n) {
  k_ln(a, dst, n);
}
void isa_ln_scaled(const double* a, double* dst, std::size_t n, double scale) {
  k_ln(a, dst, n);
  k_mul_const(dst, scale, dst, n);
}
void isa_convert16_mul(const std::int16_t* src, const double* w, double* dst, std::size_t n) {
  k_convert16_mul(src, w, dst, n);
}
constexpr void (*kIsaLogPowerSmooth)(const double*, double, double*, double, double, double*, double*,
                                     std::size_t) = nullptr;

}  // namespace
}  // namespace detail
}  // namespace dsp
}  // namespace tq

#include "isa_loops.inc"
