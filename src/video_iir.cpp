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
      state(dsp::make_buffer<double>(static_cast<std::size_t>(fftSize / 4))),
      value(dsp::make_buffer<double>(static_cast<std::size_t>(fftSize / 4))) {
  double a = static_cast<double>(fftSize) * vbw / 320e6;
  if (!(a > 0.0)) a = 0.0;
  if (a > 1.0) a = 1.0;
  alpha = a;
  oneMinusAlpha = 1.0 - a;
  dsp::fill(state.get(), 0.0, static_cast<std::size_t>(binCount));
  dsp::fill(value.get(), 0.0, static_cast<std::size_t>(binCount));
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

void Detector::fold(int j, const double* v, double* outMin, double* outMax, int detector) {
  const std::size_t m = static_cast<std::size_t>(binCount);
  if (detector == VIDEO_DETECTOR_AVERAGE) {
    dsp::add(outMin, v, outMin, m);
    return;
  }
  double* s = state.get();
  const bool warmUp = j + 1 < settleCount;
  const bool takeValue = j == 0 || (!warmUp && alpha >= 1.0);
  if (!warmUp && settledOnce && !takeValue) {
    // The common settled frame: filter step and running extremes in one pass.
    dsp::smooth_min_max(s, oneMinusAlpha, v, alpha, outMin, outMax, m);
    return;
  }
  if (takeValue) {
    // Weight 1: take the value itself, so a silent bin (-inf dB) never meets 0 * -inf.
    dsp::copy(v, s, m);
  } else {
    const double w = warmUp ? 1.0 / (j + 1) : alpha;
    const double keep = warmUp ? 1.0 - w : oneMinusAlpha;
    dsp::weighted_sum(s, keep, v, w, s, m);
  }
  if (warmUp) return;
  if (!settledOnce) {
    dsp::copy(s, outMin, m);
    dsp::copy(s, outMax, m);
    settledOnce = true;
  } else {
    dsp::min(outMin, s, outMin, m);
    dsp::max(outMax, s, outMax, m);
  }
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

}  // namespace video

namespace {
int checked_fft_size(int n) {
  if (n < 16 || n % 8 != 0) throw std::invalid_argument("spectrum stage needs an FFT length of at least 16");
  return n;
}
}  // namespace

VideoIIR::VideoIIR(int n, int rbwType, double /*rbw*/, double vbw, double windowParam, int samples, int windowType)
    : fftSize(checked_fft_size(n)),
      binCount(n / 4),
      firstBin(n / 8),
      sampleCount(samples),
      window(dsp::make_buffer<double>(static_cast<std::size_t>(n))),
      frame(dsp::make_buffer<double>(static_cast<std::size_t>(n) + 2)),
      spectrum(dsp::make_buffer<double>(static_cast<std::size_t>(n) + 2)),
      fft(n),
      det(n, vbw, samples) {
  if (!build_window(rbwType, window.get(), windowType, n, windowParam))
    throw std::invalid_argument("no analysis window for these settings");
  // Fold the FFT's 1/N into the window: one multiply per sample instead of two.
  dsp::mul_const(window.get(), 1.0 / n, window.get(), static_cast<std::size_t>(n));
}

VideoIIR::~VideoIIR() = default;

void VideoIIR::windowFrame(const double* x, int start, double* to) {
  const std::size_t n = static_cast<std::size_t>(fftSize);
  const long avail = static_cast<long>(sampleCount) - start;
  const std::size_t valid = avail <= 0 ? 0 : std::min(n, static_cast<std::size_t>(avail));
  dsp::mul(x + start, window.get(), to, valid);
  dsp::fill(to + valid, 0.0, n - valid);
}

void VideoIIR::Process(const double* x, double* outMin, double* outMax, int offset, int units, int detector,
                       int scale) {
  // Bins outside the spectrum would be read for a larger shift.
  offset = std::max(-fftSize / 8, std::min(fftSize / 8, offset));
  const int first = firstBin + offset;
  const std::size_t m = static_cast<std::size_t>(binCount);
  double* in = frame.get();
  double* out = spectrum.get();

  if (units == VIDEO_UNITS_SINGLE_FFT) {
    windowFrame(x, 0, in);
    fft.forward_unscaled(in, out);
    dsp::power(reinterpret_cast<const dsp::cplx*>(out) + first, outMin, m);
    dsp::copy(outMin, outMax, m);
  } else {
    const int frames = det.frames();
    const int hop = fftSize / 4;
    double* value = det.valueBuffer();
    det.begin(outMin, outMax);
    for (int j = 0; j < frames; ++j) {
      windowFrame(x, j * hop, in);
      fft.forward_unscaled(in, out);
      det.detect(reinterpret_cast<const dsp::cplx*>(out) + first, value, binCount, units);
      det.fold(j, value, outMin, outMax, detector);
      std::swap(in, out);
    }
    det.finish(outMin, outMax, detector, frames);
  }
  video::Detector::convert(outMin, binCount, units, scale);
  video::Detector::convert(outMax, binCount, units, scale);
}

}  // namespace tq
