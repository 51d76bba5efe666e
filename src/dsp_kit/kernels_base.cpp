// The hot loops built for the x86-64 baseline (or whatever the target's baseline is): the
// fallback on processors without AVX2, and the reference the other paths are tested against.
#include "loops.h"

#define TQ_ISA
#define TQ_ISA_TABLE kBaseLoops
#define TQ_ISA_VD v2d
#define TQ_ISA_VF v4f
#define TQ_ISA_VI v4i

namespace tq {
namespace dsp {
namespace detail {
namespace {

template <class T>
void isa_ln(const T* a, T* dst, std::size_t n) {
  k_ln(a, dst, n);
}

}  // namespace
}  // namespace detail
}  // namespace dsp
}  // namespace tq

#include "isa_loops.inc"
