// Oscillators: the numerically controlled oscillator and mixing by a tabulated period.
#include <cmath>
#include <stdexcept>

#include "internal.h"

namespace tq {
namespace dsp {

namespace {

const double kTwoPi = 6.283185307179586476925286766559;

// The fractional part, in [0, 1).
double frac(double x) {
  // For x = -1e-20 the floor is -1 and x - floor(x) rounds to exactly 1.0, so that case maps to 0
  // to keep the result in [0, 1).
  x -= std::floor(x);
  return x < 1.0 ? x : 0.0;
}

}  // namespace

Nco::Nco(double freq, double phase) {
  set_phase(phase);
  set_frequency(freq);
}

// The segment's starting phase plus the fractional cycles advanced over pos_ samples; e.g.
// seg_phase_ 0.9, freq 0.25 and pos_ 2 give 0.9 + 0.5 = 1.4, reported as 0.4.
double Nco::phase() const { return frac(seg_phase_ + frac(frac(freq_) * pos_)); }

void Nco::set_phase(double turns) {
  if (!std::isfinite(turns)) throw std::invalid_argument("oscillator phase must be finite");
  seg_phase_ = frac(turns);
  pos_ = 0;
  start_segment();
}

void Nco::set_frequency(double freq) {
  if (!std::isfinite(freq)) throw std::invalid_argument("oscillator frequency must be finite");
  // The current phase is taken before freq_ changes, so the output continues without a phase jump
  // from the sample where the new frequency starts.
  const double now = phase();
  freq_ = freq;
  // Whole cycles per sample do not change the samples; the table and the segment step are
  // made from the fraction alone, each entry from its own exact angle.
  const double f = frac(freq);
  for (int k = 0; k < kSegment; ++k) {
    const double a = kTwoPi * frac(f * k);
    wr_[k] = static_cast<float>(std::cos(a));
    wi_[k] = static_cast<float>(std::sin(a));
  }
  // The phase gained over a whole table, added to seg_phase_ each time run() passes a segment
  // boundary.
  seg_step_ = frac(f * kSegment);
  seg_phase_ = now;
  pos_ = 0;
  start_segment();
}

// The loops rotate each table entry by this segment's start, so sample pos_ of a segment has angle
// 2π(seg_phase_ + f·pos_).
void Nco::start_segment() {
  const double a = kTwoPi * seg_phase_;
  pr_ = static_cast<float>(std::cos(a));
  pi_ = static_cast<float>(std::sin(a));
}

void Nco::run(int mode, const float* in, float* o0, float* o1, std::size_t n) {
  // Floats per sample of the input and of each output, by mode (see IsaLoops::nco).
  static const std::size_t kIn[4] = {0, 1, 1, 2}, kOut[4] = {2, 2, 1, 2};
  const auto nco = detail::loops().nco;
  while (n > 0) {
    // The boundary is checked before each chunk, so a call ending exactly at kSegment leaves pos_
    // there and the next call starts the new segment.
    if (pos_ == kSegment) {
      seg_phase_ = frac(seg_phase_ + seg_step_);
      pos_ = 0;
      start_segment();
    }
    const std::size_t k = std::min(n, static_cast<std::size_t>(kSegment - pos_));
    nco(mode, pr_, pi_, wr_ + pos_, wi_ + pos_, in, o0, o1, k);
    // in is null for mode 0 and o1 is null except in mode 2, so only the pointers given advance.
    if (in) in += kIn[mode] * k;
    o0 += kOut[mode] * k;
    if (o1) o1 += kOut[mode] * k;
    pos_ += static_cast<int>(k);
    n -= k;
  }
}

void Nco::generate(cplxf* out, std::size_t n) { run(0, nullptr, reinterpret_cast<float*>(out), nullptr, n); }
void Nco::mix(const float* in, cplxf* out, std::size_t n) { run(1, in, reinterpret_cast<float*>(out), nullptr, n); }
void Nco::mix(const float* in, float* i_out, float* q_out, std::size_t n) { run(2, in, i_out, q_out, n); }
void Nco::mix(const cplxf* in, cplxf* out, std::size_t n) {
  run(3, reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out), nullptr, n);
}

template <class T>
std::size_t mul_periodic(const T* in, const T* table, std::size_t period, std::size_t pos, T* dst, std::size_t n) {
  if (period == 0) throw std::invalid_argument("table period must be at least 1");
  // Example: period 4, pos 6 and n 5 start at table[2], take 2 samples, wrap, take 3 from
  // table[0], and return 3 for the next call.
  pos %= period;
  while (n > 0) {
    const std::size_t k = std::min(n, period - pos);
    mul(in, table + pos, dst, k);
    in += k;
    dst += k;
    n -= k;
    pos += k;
    if (pos == period) pos = 0;
  }
  return pos;
}

template std::size_t mul_periodic<float>(const float*, const float*, std::size_t, std::size_t, float*, std::size_t);
template std::size_t mul_periodic<double>(const double*, const double*, std::size_t, std::size_t, double*,
                                          std::size_t);
template std::size_t mul_periodic<cplxf>(const cplxf*, const cplxf*, std::size_t, std::size_t, cplxf*, std::size_t);
template std::size_t mul_periodic<cplx>(const cplx*, const cplx*, std::size_t, std::size_t, cplx*, std::size_t);

}  // namespace dsp
}  // namespace tq
