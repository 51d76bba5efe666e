// VideoIIR and the detection and video filtering it shares with VideoNarrow.
#include "video_iir.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tq_lib.h"

namespace tq {
namespace video {

namespace {
constexpr double kTenOverLn10 = 4.342944819032518;  // 10 / ln 10
constexpr double kMilliVolts = 223.6;                // sqrt(50 ohm * 1000): sqrt(mW) -> mV
constexpr double kMilliVoltsDb = 46.9897;            // 20 log10(223.6)
constexpr double kLn10Over20 = 0.115129255;          // ln(10) / 20
}  // namespace

Detector::Detector(int fftSize, double vbw, int sampleCount)
    : binCount(fftSize / 4),
      frameCount(std::max(1, (sampleCount - fftSize) / (fftSize / 4) + 1)),
      settleCount(video_settle_frames(fftSize, vbw)),
      state(dsp::make_buffer<double>(static_cast<std::size_t>(fftSize / 4))) {
  double a = static_cast<double>(fftSize) * vbw / 320e6;
  if (!(a > 0.0)) a = 0.0;
  if (a > 1.0) a = 1.0;
  alpha = a;
  oneMinusAlpha = 1.0 - a;
  dsp::fill(state.get(), 0.0, static_cast<std::size_t>(binCount));
}

void Detector::detect(const dsp::cplx* bins, double* v, int n, int units) const {
  const std::size_t m = static_cast<std::size_t>(n);
  if (units == VIDEO_UNITS_VOLTAGE) {
    dsp::magnitude(bins, v, m);
  } else if (units == VIDEO_UNITS_LOG) {
    dsp::log_power(bins, kTenOverLn10, v, m);
  } else {
    dsp::power(bins, v, m);
  }
}

void Detector::begin(double* outMin, double* outMax) {
  const std::size_t m = static_cast<std::size_t>(binCount);
  dsp::fill(outMin, 0.0, m);
  dsp::fill(outMax, 0.0, m);
  dsp::fill(state.get(), 0.0, m);
  settledOnce = false;
}

Detector::Step Detector::step(int j) const {
  Step st;
  st.warmUp = j + 1 < settleCount;
  st.takeValue = j == 0 || (!st.warmUp && alpha >= 1.0);
  st.smooth = !st.warmUp && settledOnce && !st.takeValue;
  st.w = st.warmUp ? 1.0 / (j + 1) : alpha;
  st.keep = st.warmUp ? 1.0 - st.w : oneMinusAlpha;
  return st;
}

// Bins [at, at + m) of one frame; every update is per bin, so a frame may come in blocks.
void Detector::foldBlock(const Step& st, const double* v, std::size_t at, std::size_t m, double* outMin,
                         double* outMax, int detector) {
  double* lo = outMin + at;
  double* hi = outMax + at;
  if (detector == VIDEO_DETECTOR_AVERAGE) {
    dsp::add(lo, v, lo, m);
    return;
  }
  double* s = state.get() + at;
  if (st.smooth) {
    dsp::smooth_min_max(s, oneMinusAlpha, v, alpha, lo, hi, m);
    return;
  }
  if (st.takeValue) {
    // Weight 1: take the value itself, so a silent bin (-inf dB) never meets 0 * -inf.
    dsp::copy(v, s, m);
  } else {
    dsp::weighted_sum(s, st.keep, v, st.w, s, m);
  }
  if (st.warmUp) return;
  if (!settledOnce) {
    dsp::copy(s, lo, m);
    dsp::copy(s, hi, m);
  } else {
    dsp::min(lo, s, lo, m);
    dsp::max(hi, s, hi, m);
  }
}

void Detector::endFrame(const Step& st, int detector) {
  if (detector != VIDEO_DETECTOR_AVERAGE && !st.warmUp) settledOnce = true;
}

void Detector::fold(int j, const double* v, double* outMin, double* outMax, int detector) {
  const Step st = step(j);
  foldBlock(st, v, 0, static_cast<std::size_t>(binCount), outMin, outMax, detector);
  endFrame(st, detector);
}

void Detector::foldBins(int j, const BinRuns& bins, double* outMin, double* outMax, int units, int detector) {
  // 512 values (4 KiB) stay in L1 between detection and filtering.
  constexpr int kBlock = 512;
  alignas(64) double v[kBlock];
  const Step st = step(j);
  std::size_t at = 0;
  if (units == VIDEO_UNITS_LOG && detector != VIDEO_DETECTOR_AVERAGE) {
    // The common mode: one pass from the bins to the state and extremes. A weight-1 frame
    // passes keep = 0, which the kernel treats as taking the value itself.
    const bool extremes = !st.warmUp && settledOnce;
    const double keep = st.takeValue ? 0.0 : st.keep;
    const double w = st.takeValue ? 1.0 : st.w;
    for (int r = 0; r < 2; ++r) {
      const std::size_t n = static_cast<std::size_t>(bins.count[r]);
      dsp::log_power_smooth(bins.at[r], kTenOverLn10, state.get() + at, keep, w, extremes ? outMin + at : nullptr,
                            extremes ? outMax + at : nullptr, n);
      at += n;
    }
    if (!st.warmUp && !settledOnce) {
      // The first settled frame starts the extremes.
      dsp::copy(state.get(), outMin, static_cast<std::size_t>(binCount));
      dsp::copy(state.get(), outMax, static_cast<std::size_t>(binCount));
    }
    endFrame(st, detector);
    return;
  }
  for (int r = 0; r < 2; ++r) {
    const dsp::cplx* x = bins.at[r];
    for (int done = 0; done < bins.count[r];) {
      const int n = std::min(kBlock, bins.count[r] - done);
      detect(x + done, v, n, units);
      foldBlock(st, v, at, static_cast<std::size_t>(n), outMin, outMax, detector);
      done += n;
      at += static_cast<std::size_t>(n);
    }
  }
  endFrame(st, detector);
}

void Detector::finish(double* outMin, double* outMax, int detector, int frames) {
  const std::size_t m = static_cast<std::size_t>(binCount);
  if (detector == VIDEO_DETECTOR_AVERAGE) {
    dsp::mul_const(outMin, 1.0 / frames, outMin, m);
    dsp::copy(outMin, outMax, m);
  } else if (!settledOnce) {
    // Too few frames for the filter to settle: the filtered state so far (the mean of the
    // frames) is the best estimate we have, better than leaving the zero start values.
    dsp::copy(state.get(), outMin, m);
    dsp::copy(state.get(), outMax, m);
  }
}

void Detector::convert(double* v, int n, int units, int scale) {
  const std::size_t m = static_cast<std::size_t>(n);
  const bool log = scale == 0;
  switch (units) {
    case VIDEO_UNITS_LOG:
      if (!log) {
        dsp::add_const(v, kMilliVoltsDb, v, m);
        dsp::mul_const(v, kLn10Over20, v, m);
        dsp::exp(v, v, m);
      }
      break;
    case VIDEO_UNITS_VOLTAGE:
      if (log) {
        dsp::sqr(v, v, m);
        dsp::ln(v, v, m);
        dsp::mul_const(v, kTenOverLn10, v, m);
      } else {
        dsp::mul_const(v, kMilliVolts, v, m);
      }
      break;
    default:
      if (log) {
        dsp::ln(v, v, m);
        dsp::mul_const(v, kTenOverLn10, v, m);
      } else {
        dsp::sqrt(v, v, m);
        dsp::mul_const(v, kMilliVolts, v, m);
      }
      break;
  }
}

int checked_fft_size(int n) {
  if (n < 16 || n % 8 != 0) throw std::invalid_argument("spectrum stage needs an FFT length of at least 16");
  return n;
}

}  // namespace video

namespace {
// From this length on the in-place transform is the faster one here (measured; the
// out-of-place plans win while a frame fits in L1).
constexpr int kInPlaceFrom = 8192;
}  // namespace

VideoIIR::VideoIIR(int n, int rbwType, double /*rbw*/, double vbw, double windowParam, int samples, int windowType)
    : fftSize(video::checked_fft_size(n)),
      binCount(n / 4),
      firstBin(n / 8),
      sampleCount(samples),
      inPlace(n >= kInPlaceFrom),
      window(dsp::make_buffer<double>(static_cast<std::size_t>(n))),
      frame(dsp::make_buffer<double>(static_cast<std::size_t>(n) + 2)),
      spectrum(inPlace ? nullptr : dsp::make_buffer<double>(static_cast<std::size_t>(n) + 2)),
      fft(n),
      det(n, vbw, samples) {
  if (!build_window(rbwType, window.get(), windowType, n, windowParam))
    throw std::invalid_argument("no analysis window for these settings");
  // Fold the FFT's 1/N into the window: one multiply per sample instead of two.
  dsp::mul_const(window.get(), 1.0 / n, window.get(), static_cast<std::size_t>(n));
}

VideoIIR::~VideoIIR() = default;

namespace {
// Samples of a frame starting at `start` that lie inside the block.
std::size_t valid_samples(int sampleCount, int start, int n) {
  const long avail = static_cast<long>(sampleCount) - start;
  return avail <= 0 ? 0 : std::min(static_cast<std::size_t>(n), static_cast<std::size_t>(avail));
}
}  // namespace

void VideoIIR::windowFrame(const double* x, int start, double* to) {
  const std::size_t valid = valid_samples(sampleCount, start, fftSize);
  dsp::mul(x + start, window.get(), to, valid);
  if (valid < static_cast<std::size_t>(fftSize)) dsp::fill(to + valid, 0.0, static_cast<std::size_t>(fftSize) - valid);
}

void VideoIIR::windowFrame(const std::int16_t* x, int start, double* to) {
  const std::size_t valid = valid_samples(sampleCount, start, fftSize);
  dsp::convert_mul(x + start, window.get(), to, valid);
  if (valid < static_cast<std::size_t>(fftSize)) dsp::fill(to + valid, 0.0, static_cast<std::size_t>(fftSize) - valid);
}

template <class Sample>
void VideoIIR::run(const Sample* x, double* outMin, double* outMax, int offset, int units, int detector,
                   int scale) {
  // Bins outside the spectrum would be read for a larger shift.
  offset = std::max(-fftSize / 8, std::min(fftSize / 8, offset));
  const int first = firstBin + offset;
  const int hop = fftSize / 4;
  double* in = frame.get();
  double* out = inPlace ? in : spectrum.get();
  det.run(
      [&](int j) {
        if (!inPlace && j > 0) std::swap(in, out);
        windowFrame(x, j * hop, in);
        fft.forward_unscaled(in, out);
        video::BinRuns bins;
        bins.at[0] = reinterpret_cast<const dsp::cplx*>(out) + first;
        bins.count[0] = binCount;
        return bins;
      },
      outMin, outMax, units, detector, scale);
}

void VideoIIR::Process(const double* x, double* outMin, double* outMax, int offset, int units, int detector,
                       int scale) {
  run(x, outMin, outMax, offset, units, detector, scale);
}

void VideoIIR::Process(const std::int16_t* x, double* outMin, double* outMax, int offset, int units, int detector,
                       int scale) {
  run(x, outMin, outMax, offset, units, detector, scale);
}

}  // namespace tq
