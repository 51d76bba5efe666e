// Our signal-processing layer: aligned buffers, vector arithmetic, FFTs, filter design and
// streaming filters. FFTW does the transforms; everything else is our own code.
//
// Conventions
// - Lengths are size_t element counts; a null pointer with a zero length is fine.
// - Unless a function says otherwise, the destination may be the same buffer as a source
//   (in-place use); partial overlaps are not supported.
// - Complex data is interleaved (real, imaginary) as std::complex<T>.
// - Samples from the analyser are int16 scaled by 2^-15 (full scale +-1).
// - Forward FFTs use the kernel e^(-j*2*pi*k*n/N) and are scaled by 1/N.
// - Filter cut-offs are fractions of the sample rate (0 < f < 0.5).
// - Streaming objects (filters, decimators, oscillators) carry their state from call to call:
//   a stream cut into chunks of any sizes gives the output of one call over the whole stream
//   (the same samples within float rounding). Each object serves one stream at a time; they
//   allocate only when constructed. The decimating ones keep input samples phase, phase +
//   factor, phase + 2 factor, ... (0 <= phase < factor, counted from the first sample they
//   see) and compute only the samples they keep.
// - IIR taps are b0..bN followed by a0..aN (2*order + 2 values), normalised so a0 = 1.
//   Designs use the analog prototype, the bilinear transform with prewarped cut-off, and
//   for Chebyshev type I the cut-off is the edge of the ripple band (the common textbook /
//   SciPy convention); even-order Chebyshev low-passes therefore have DC gain -ripple dB.
#pragma once

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tq {
namespace dsp {

using cplx = std::complex<double>;
using cplxf = std::complex<float>;

// One-time set-up of the FFT back end; idempotent and thread-safe. Every FFT constructor
// calls it too, so calling it is optional.
void init();

// Caps the vector code paths (0 baseline x86-64, 1 AVX2, 2 AVX-512) so tests can run each
// path on one machine; returns the path now in use. The default is the best the CPU has.
int limit_vector_paths(int level);

// ---- aligned memory (64-byte alignment) -------------------------------------------
void* alloc_bytes(std::size_t bytes);  // throws std::bad_alloc on failure or overflow
void dealloc(void* p) noexcept;        // null is fine

template <class T>
T* alloc(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  return static_cast<T*>(alloc_bytes(n * sizeof(T)));
}

struct Dealloc {
  void operator()(void* p) const noexcept { dealloc(p); }
};
// Owning aligned array (contents uninitialised).
template <class T>
using Buffer = std::unique_ptr<T[], Dealloc>;
template <class T>
Buffer<T> make_buffer(std::size_t n) {
  return Buffer<T>(alloc<T>(n));
}

// ---- fill, copy, move, reverse -------------------------------------------------------
template <class T> void fill(T* dst, T value, std::size_t n);
template <class T> void copy(const T* src, T* dst, std::size_t n);   // no overlap
template <class T> void move(const T* src, T* dst, std::size_t n);   // overlap allowed
template <class T> void reverse(T* x, std::size_t n);                // in place

// ---- conversions ---------------------------------------------------------------------
void convert(const std::int16_t* src, float* dst, std::size_t n);   // x * 2^-15
void convert(const std::int16_t* src, double* dst, std::size_t n);  // x * 2^-15
void convert(const float* src, double* dst, std::size_t n);
void convert(const double* src, float* dst, std::size_t n);
// Conversion and windowing in one pass: dst = (src * 2^-15) * w, the same numbers as
// convert followed by mul, without the intermediate buffer.
void convert_mul(const std::int16_t* src, const double* w, double* dst, std::size_t n);

// ---- complex packing -----------------------------------------------------------------
// join: dst may reuse the storage of re (re in the first half of dst), not that of im.
template <class T> void join(const T* re, const T* im, std::complex<T>* dst, std::size_t n);
template <class T> void split(const std::complex<T>* src, T* re, T* im, std::size_t n);

// ---- element-wise arithmetic (T = float or double) ---------------------------------
template <class T> void mul(const T* a, const T* b, T* dst, std::size_t n);
template <class T> void mul(const std::complex<T>* a, const std::complex<T>* b, std::complex<T>* dst, std::size_t n);
template <class T> void add(const T* a, const T* b, T* dst, std::size_t n);
template <class T> void sub(const T* a, const T* b, T* dst, std::size_t n);  // a - b
template <class T> void add_const(const T* a, T c, T* dst, std::size_t n);
template <class T> void mul_const(const T* a, T c, T* dst, std::size_t n);
// dst = wa * a + wb * b (a one-pole smoothing step, for example)
template <class T> void weighted_sum(const T* a, T wa, const T* b, T wb, T* dst, std::size_t n);
// One smoothing step and the running extremes in one pass:
//   s = ks * s + kv * v;  lo = min(lo, s);  hi = max(hi, s)
template <class T> void smooth_min_max(T* s, T ks, const T* v, T kv, T* lo, T* hi, std::size_t n);
template <class T> void min(const T* a, const T* b, T* dst, std::size_t n);
template <class T> void max(const T* a, const T* b, T* dst, std::size_t n);
template <class T> void sqr(const T* a, T* dst, std::size_t n);
template <class T> void sqrt(const T* a, T* dst, std::size_t n);
// Natural log: ln(0) = -inf, ln(x < 0) = NaN, ln(+inf) = +inf. Vectorised where the CPU allows.
template <class T> void ln(const T* a, T* dst, std::size_t n);
template <class T> void exp(const T* a, T* dst, std::size_t n);

// Magnitude, power (re^2 + im^2) and phase (-pi..pi, atan2(im, re)). The float phase is
// vectorised and within 3e-7 rad of atan2 (signed zeros, infinities and NaN as atan2 gives
// them); the double phase is the C library's.
template <class T> void magnitude(const std::complex<T>* a, T* dst, std::size_t n);
template <class T> void magnitude(const T* re, const T* im, T* dst, std::size_t n);
template <class T> void power(const std::complex<T>* a, T* dst, std::size_t n);
template <class T> void power(const T* re, const T* im, T* dst, std::size_t n);
template <class T> void phase(const std::complex<T>* a, T* dst, std::size_t n);
template <class T> void phase(const T* re, const T* im, T* dst, std::size_t n);
// Phase steps of a stream of phases: dst[i] = phase[i] - phase[i - 1], folded into
// [-pi, pi] (a step of exactly +-pi is kept), with phase[-1] = last; last becomes the final
// phase, so the next call continues seamlessly. The discriminator of frequency traces and FM
// (multiply by rate / 2 pi for Hz). dst may be phase.
template <class T> void phase_step(const T* phase, T* dst, std::size_t n, T& last);
// scale * ln(re^2 + im^2) in one pass (10*log10 of power with scale = 10/ln 10).
template <class T> void log_power(const std::complex<T>* a, T scale, T* dst, std::size_t n);
// A video-filter step on detected bins in one pass, no intermediate buffer:
//   v = scale * ln(re^2 + im^2);  s = ks * s + kv * v;  lo = min(lo, s);  hi = max(hi, s)
// lo and hi may both be null (a warm-up step: the state only). ks = 0 takes s = kv * v
// without reading s (so an old -inf never meets 0 * -inf). Meant for levels in dB: v may
// differ from the exact value by about 1e-11 * |scale| absolute (3e-11 dB for 10*log10).
void log_power_smooth(const cplx* a, double scale, double* s, double ks, double kv, double* lo, double* hi,
                      std::size_t n);

// ---- FFTs ----------------------------------------------------------------------------
// Plans are cached per size and precision for the life of the process; planning is
// serialised process-wide, execution is thread-safe (one object may be shared by threads).
// Buffers from alloc() give the fastest path; any alignment works.

// Forward real FFT of even length n (powers of two from 16 to 2^25 are what we use).
// Output: n/2 + 1 complex bins, bin k's real part at out[2k] and imaginary part at
// out[2k + 1], so `out` holds n + 2 values. in == out is allowed (buffer of n + 2).
template <class T>
class RealFft {
 public:
  explicit RealFft(int n);  // throws std::invalid_argument for odd n or n < 2
  int size() const { return n_; }
  void forward(const T* in, T* out) const;           // scaled by 1/n
  void forward_unscaled(const T* in, T* out) const;  // no scaling (callers that fold 1/n elsewhere)

 private:
  const void* plan(bool inplace, bool aligned) const;
  int n_;
  // Out-of-place/in-place x aligned/unaligned; made on first use from the process cache.
  mutable std::atomic<const void*> plans_[4];
};

// Forward complex FFT of length n >= 1, scaled by 1/n. in == out is allowed.
template <class T>
class ComplexFft {
 public:
  explicit ComplexFft(int n);  // throws std::invalid_argument for n < 1
  int size() const { return n_; }
  void forward(const std::complex<T>* in, std::complex<T>* out) const;
  void forward_unscaled(const std::complex<T>* in, std::complex<T>* out) const;

 private:
  const void* plan(bool inplace, bool aligned) const;
  int n_;
  // Out-of-place/in-place x aligned/unaligned; made on first use from the process cache.
  mutable std::atomic<const void*> plans_[4];
};

// ---- filter design (computed in double, taps handed out as T) -----------------------
enum class FirWindow { Blackman, Bartlett };
enum class IirFamily { Butterworth, Chebyshev1 };
enum class IirResponse { LowPass, HighPass };

// Windowed-sinc low-pass of `taps` >= 5 taps, 0 < cutoff < 0.5, normalised to unit DC gain.
// Blackman is the "optimal" Blackman window:
//   (a + 1)/2 - 0.5 cos(2 pi k/(n-1)) - (a/2) cos(4 pi k/(n-1)),  a = -0.25 / cos^2(pi/(n-1));
// Bartlett is the triangle 1 - |2k/(n-1) - 1|.
// Returns false (and writes nothing) on bad arguments.
template <class T>
bool design_fir_lowpass(int taps, double cutoff, FirWindow window, T* out);

// IIR low- or high-pass of order 1..5; ripple_db is used by Chebyshev only (> 0).
// Writes 2*order + 2 taps (b0..bN, a0..aN with a0 = 1). Returns false on bad arguments.
template <class T>
bool design_iir(IirResponse response, IirFamily family, int order, double cutoff, double ripple_db,
                T* out);

// ---- streaming filters ---------------------------------------------------------------
// FIR on float samples with its history carried from call to call. Short filters run
// directly; long ones (from kFftThreshold taps) by FFT overlap-save. Allocates only in the
// constructor and in set_taps; in == out is allowed.
class FirFilter {
 public:
  static constexpr int kFftThreshold = 64;
  FirFilter(const float* taps, int count);   // count >= 1; throws std::invalid_argument
  FirFilter(const double* taps, int count);
  ~FirFilter();
  FirFilter(const FirFilter&) = delete;
  FirFilter& operator=(const FirFilter&) = delete;

  void process(const float* in, float* out, std::size_t n);
  void reset();  // clears the history
  // New taps; clears the history.
  void set_taps(const float* taps, int count);
  void set_taps(const double* taps, int count);
  int taps() const { return count_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int count_ = 0;
};

// IIR in direct form II transposed with double taps and double state, on T = float or
// double samples. in == out is allowed. Taps as produced by design_iir (a0 need not be 1:
// it is normalised on load).
template <class T>
class IirFilter {
 public:
  IirFilter(const double* taps, int order);  // 0 <= order <= 16; throws std::invalid_argument
  IirFilter(const float* taps, int order);
  void process(const T* in, T* out, std::size_t n);
  void reset();
  void set_taps(const double* taps, int order);  // clears the history
  int order() const { return order_; }

 private:
  int order_ = 0;
  double b_[17] = {};
  double a_[17] = {};
  double z_[17] = {};
};

// Keeps every factor-th sample. `phase` is the index in `in` of the next sample to keep
// (0 <= phase < factor on entry) and is updated so decimation continues seamlessly into
// the next call. Returns the number of samples written. in == out is allowed.
template <class T>
std::size_t decimate(const T* in, std::size_t n, int factor, int& phase, T* out);

// ---- streaming chains: decimating filters and long FIRs ---------------------------------
// The filters below take one real stream or one complex stream, chosen when they are built;
// a complex stream's real and imaginary parts go through the same real taps, and it comes
// either interleaved (std::complex) or as two planar arrays. Calling a form of the other kind
// throws std::logic_error. Each process() returns the number of outputs written (at most
// n / factor + 1 per call) and allows in == out (re == re_out, im == im_out). Constructors
// throw std::invalid_argument on bad arguments and std::bad_alloc when memory runs out.
enum class Signal { Real, Complex };

// What the three filters share: the process forms, the decimation and its phase.
class StreamFilter {
 public:
  virtual ~StreamFilter();
  StreamFilter(const StreamFilter&) = delete;
  StreamFilter& operator=(const StreamFilter&) = delete;

  std::size_t process(const float* in, std::size_t n, float* out);  // Signal::Real
  std::size_t process(const cplxf* in, std::size_t n, cplxf* out);  // Signal::Complex
  std::size_t process(const float* re, const float* im, std::size_t n, float* re_out, float* im_out);
  void reset();  // clears the history and returns to the constructor's phase
  Signal signal() const { return signal_; }
  int factor() const { return factor_; }
  int phase() const { return next_; }  // index, in the next call's input, of the next kept sample

 protected:
  StreamFilter(Signal signal, int factor, int phase);  // factor >= 1, 0 <= phase < factor
  // The filter's work on 1 (real) or 2 channels; a channel's samples lie `step` floats apart
  // (1 planar, 2 interleaved complex), in and out alike.
  virtual std::size_t run(int channels, const float* const* in, std::size_t step, std::size_t n,
                          float* const* out) = 0;
  virtual void clear() = 0;  // the history
  const Signal signal_;
  const int factor_, phase0_;
  int next_;
};

// FIR filter that keeps every factor-th output and computes only those: output m is
// sum_k taps[k] x[i - k] for the m-th kept input index i (a polyphase decimator; factor 1 is
// a plain FIR). Direct dot products in float, vectorised: meant for up to a few thousand
// taps at the kept rate (the 128-tap and 1,023-tap channel filters); longer ones belong in
// FftFir.
class FirDecimator : public StreamFilter {
 public:
  // count >= 1, factor >= 1, 0 <= phase < factor.
  FirDecimator(const float* taps, int count, int factor, int phase, Signal signal = Signal::Real);
  FirDecimator(const double* taps, int count, int factor, int phase, Signal signal = Signal::Real);
  ~FirDecimator() override;
  // New taps, as many as before (taps() of them), without allocating; clears the history and
  // returns to the constructor's phase. For swapping a filter at a block boundary.
  void set_taps(const float* taps);
  void set_taps(const double* taps);
  int taps() const { return count_; }

 private:
  std::size_t run(int channels, const float* const* in, std::size_t step, std::size_t n, float* const* out) override;
  void clear() override;
  template <int C>
  std::size_t run_channels(const float* const* in, std::size_t step, std::size_t n, float* const* out);
  int count_ = 0;
  std::size_t chunk_ = 0;
  Buffer<float> rtaps_;    // reversed, so each output is one dot product
  Buffer<float> work_[2];  // per channel: [history (count - 1) | chunk]
};

// Long FIR by FFT overlap-save, optionally keeping every factor-th output: the kept outputs
// come from an inverse transform factor times shorter (the product spectrum is folded), so
// decimating makes it cheaper. For filters of thousands to millions of taps (the zero-span
// channel and video filters); the same outputs as FirDecimator within float rounding of
// the signal's level. The transforms are sized from the tap count (about 8 times it, at
// least twice); every call costs at least one transform pair, so feed a long filter whole
// captures or collect samples until block() of them are waiting. A caller that knows how
// many samples it will usually pass per call (a capture, say) gives typical_call, and the
// transforms are sized for the least work on calls of that size.
class FftFir : public StreamFilter {
 public:
  // count >= 1, factor >= 1, 0 <= phase < factor.
  FftFir(const double* taps, int count, int factor, int phase, Signal signal = Signal::Real,
         std::size_t typical_call = 0);
  FftFir(const float* taps, int count, int factor, int phase, Signal signal = Signal::Real,
         std::size_t typical_call = 0);
  ~FftFir() override;
  int taps() const { return count_; }
  int fft_size() const { return fft_; }
  // The most new samples one transform pair takes: calls of this many samples (or multiples)
  // use the transforms fully; shorter calls pay a whole pair each.
  std::size_t block() const;
  // The most memory a filter of these parameters holds at once (bytes, its construction
  // included), so that a plan can check its allocation limit before building one; 0 when
  // the arguments are bad or the size overflows.
  static std::size_t memory_bytes(int count, int factor, Signal signal, std::size_t typical_call = 0);

 private:
  struct Impl;
  std::size_t run(int channels, const float* const* in, std::size_t step, std::size_t n, float* const* out) override;
  void clear() override;
  void piece(std::size_t k, float* const* out, std::size_t step, std::size_t& written);
  std::unique_ptr<Impl> impl_;
  int count_ = 0, fft_ = 0;
};

// IIR filter (taps and state in double, as IirFilter) followed by keeping every factor-th
// output, computing only those; factor 1 keeps every output. Up to order 7 it runs in block
// form: the state is advanced over whole blocks of samples by one precomputed matrix, so
// the work is vector arithmetic with no sample-to-sample dependency (at orders 2 to 5 about
// twice as fast as IirFilter keeping every output, 4 to 6 times when decimating by 4 to 25);
// higher orders run sample by sample. The same outputs as IirFilter followed by decimate(),
// within float rounding. Two channels (a complex stream) cost well under twice one.
class IirDecimator : public StreamFilter {
 public:
  // Taps as IirFilter (b0..bN, a0..aN, a0 != 0), 0 <= order <= 16, factor >= 1,
  // 0 <= phase < factor.
  IirDecimator(const double* taps, int order, int factor, int phase, Signal signal = Signal::Real);
  ~IirDecimator() override;
  int order() const { return order_; }

 private:
  std::size_t run(int channels, const float* const* in, std::size_t step, std::size_t n, float* const* out) override;
  void clear() override;
  template <int C>
  std::size_t run_channels(const float* const* in, std::size_t step, std::size_t n, float* const* out);
  int order_ = 0;
  double b_[17] = {};
  double a_[17] = {};
  double z_[2][17] = {};
  int kept_ = 0, span_ = 0;  // block form: outputs and samples per block (0: none)
  Buffer<double> cols_;
};

// ---- oscillators -----------------------------------------------------------------------
// Numerically controlled oscillator e^(j 2 pi (phase + freq * n)) for mixing a stream to or
// from baseband. The phase is kept in double, in turns, and moves on by whole segments of
// 1,024 samples, each started from an exact sine and cosine; within a segment the samples are
// the start phasor times a table of e^(j 2 pi freq k), all in float. So the phase never
// drifts however long the stream runs, and the samples are exact to float rounding (about
// 2e-7) at any frequency, tuned to the hertz or not. Phase-continuous across calls and
// across set_frequency. A non-finite frequency or phase throws std::invalid_argument.
class Nco {
 public:
  explicit Nco(double freq = 0.0, double phase = 0.0);  // cycles per sample, turns
  void set_frequency(double freq);                      // the phase continues
  void set_phase(double turns);                         // of the next sample
  double frequency() const { return freq_; }
  double phase() const;  // of the next sample, turns in [0, 1)

  void generate(cplxf* out, std::size_t n);                                   // the oscillator
  void mix(const float* in, cplxf* out, std::size_t n);                       // x e^(j..)
  void mix(const float* in, float* i_out, float* q_out, std::size_t n);       // x cos, x sin
  void mix(const cplxf* in, cplxf* out, std::size_t n);                       // x e^(j..), in == out allowed

 private:
  static constexpr int kSegment = 1024;
  void run(int mode, const float* in, float* o0, float* o1, std::size_t n);
  void start_segment();
  double freq_ = 0.0;
  double seg_phase_ = 0.0;  // turns at the current segment's first sample
  double seg_step_ = 0.0;   // turns a segment moves the phase, in [0, 1)
  int pos_ = 0;             // samples of the current segment already produced
  float pr_ = 1.0f, pi_ = 0.0f;
  alignas(64) float wr_[kSegment];
  alignas(64) float wi_[kSegment];
};

// Multiplies a stream by a periodic table (an oscillator of whole cycles tabulated over one
// period): dst[i] = in[i] * table[(pos + i) mod period]. pos (< period) is the table index of
// in[0]; returns the index for the sample after the last, to pass to the next call.
// in == dst is allowed; a period of 0 throws std::invalid_argument.
template <class T>
std::size_t mul_periodic(const T* in, const T* table, std::size_t period, std::size_t pos, T* dst, std::size_t n);

}  // namespace dsp
}  // namespace tq
