// VideoNarrow: the complex counterpart of VideoIIR for decimated baseband.
#include "video_dsiir.h"

#include <algorithm>
#include <stdexcept>

#include "tq_lib.h"

namespace tq {

namespace {
int checked_fft_size(int n) {
  if (n < 16 || n % 8 != 0) throw std::invalid_argument("spectrum stage needs an FFT length of at least 16");
  return n;
}
}  // namespace

VideoNarrow::VideoNarrow(int n, int rbwType, double /*rbw*/, double vbw, double windowParam, int samples,
                         int windowType)
    : fftSize(checked_fft_size(n)),
      binCount(n / 4),
      sampleCount(samples),
      window(dsp::make_buffer<dsp::cplx>(static_cast<std::size_t>(n))),
      frame(dsp::make_buffer<dsp::cplx>(static_cast<std::size_t>(n))),
      spectrum(dsp::make_buffer<dsp::cplx>(static_cast<std::size_t>(n))),
      fft(n),
      det(n, vbw, samples) {
  double* w = reinterpret_cast<double*>(window.get());
  if (!build_cplx_window(w, rbwType, windowType, n, windowParam))
    throw std::invalid_argument("no analysis window for these settings");
  dsp::mul_const(w, 1.0 / n, w, 2 * static_cast<std::size_t>(n));
}

VideoNarrow::~VideoNarrow() = default;

void VideoNarrow::windowFrame(const dsp::cplx* x, int start) {
  const std::size_t n = static_cast<std::size_t>(fftSize);
  const long avail = static_cast<long>(sampleCount) - start;
  const std::size_t valid = avail <= 0 ? 0 : std::min(n, static_cast<std::size_t>(avail));
  dsp::mul(x + start, window.get(), frame.get(), valid);
  dsp::fill(frame.get() + valid, dsp::cplx(0.0, 0.0), n - valid);
}

void VideoNarrow::detectFrame(double* value, int units) const {
  // Negative frequencies first: X[7N/8 .. N) then X[0 .. N/8).
  const int eighth = fftSize / 8;
  det.detect(spectrum.get() + (fftSize - eighth), value, eighth, units);
  det.detect(spectrum.get(), value + eighth, eighth, units);
}

void VideoNarrow::Process(const dsp::cplx* x, double* outMin, double* outMax, int units, int detector, int scale) {
  const std::size_t m = static_cast<std::size_t>(binCount);
  if (units == VIDEO_UNITS_SINGLE_FFT) {
    windowFrame(x, 0);
    fft.forward_unscaled(frame.get(), spectrum.get());
    detectFrame(outMin, VIDEO_UNITS_POWER);
    dsp::copy(outMin, outMax, m);
  } else {
    const int frames = det.frames();
    const int hop = fftSize / 4;
    double* value = det.valueBuffer();
    det.begin(outMin, outMax);
    for (int j = 0; j < frames; ++j) {
      windowFrame(x, j * hop);
      fft.forward_unscaled(frame.get(), spectrum.get());
      detectFrame(value, units);
      det.fold(j, value, outMin, outMax, detector);
    }
    det.finish(outMin, outMax, detector, frames);
  }
  video::Detector::convert(outMin, binCount, units, scale);
  video::Detector::convert(outMax, binCount, units, scale);
}

}  // namespace tq
