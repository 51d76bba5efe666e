// VideoNarrow: the complex counterpart of VideoIIR for decimated baseband.
#include "video_dsiir.h"

#include <algorithm>
#include <stdexcept>

#include "tq_lib.h"

namespace tq {

// Throws std::invalid_argument, through checked_fft_size, for N under 16 or not a multiple of 8,
// and when no window can be built.
VideoNarrow::VideoNarrow(int n, int rbwType, double /*rbw*/, double vbw, double windowParam, int samples,
                         int windowType)
    : fftSize(video::checked_fft_size(n)),
      binCount(n / 4),
      sampleCount(samples),
      window(dsp::make_buffer<dsp::cplx>(static_cast<std::size_t>(n))),
      frame(dsp::make_buffer<dsp::cplx>(static_cast<std::size_t>(n))),
      spectrum(dsp::make_buffer<dsp::cplx>(static_cast<std::size_t>(n))),
      fft(n),
      det(n, vbw, samples) {
  double* w = reinterpret_cast<double*>(window.get());
  // The complex buffer is viewed as 2N doubles, and build_cplx_window stores each window value in
  // both the real and the imaginary slot.
  if (!build_cplx_window(w, rbwType, windowType, n, windowParam))
    throw std::invalid_argument("no analysis window for these settings");
  // Scales all 2N doubles by 1/N, so the unscaled FFT gives normalised bins.
  dsp::mul_const(w, 1.0 / n, w, 2 * static_cast<std::size_t>(n));
}

VideoNarrow::~VideoNarrow() = default;

void VideoNarrow::windowFrame(const dsp::cplx* x, int start) {
  const std::size_t n = static_cast<std::size_t>(fftSize);
  const long avail = static_cast<long>(sampleCount) - start;
  // For example, N = 64, sampleCount = 100 and start = 48 give 52 windowed samples and 12 zeros; a
  // start at or past sampleCount leaves the frame all zeros.
  const std::size_t valid = avail <= 0 ? 0 : std::min(n, static_cast<std::size_t>(avail));
  dsp::mul(x + start, window.get(), frame.get(), valid);
  dsp::fill(frame.get() + valid, dsp::cplx(0.0, 0.0), n - valid);
}

void VideoNarrow::Process(const dsp::cplx* x, double* outMin, double* outMax, int units, int detector, int scale) {
  // A hop of N/4 overlaps consecutive frames by three quarters.
  const int hop = fftSize / 4;
  const int eighth = fftSize / 8;
  det.run(
      [&](int j) {
        windowFrame(x, j * hop);
        fft.forward_unscaled(frame.get(), spectrum.get());
        // Negative frequencies first: X[7N/8 .. N) then X[0 .. N/8).
        video::BinRuns bins;
        // For N = 64 the kept bins are 56..63, then 0..7.
        bins.at[0] = spectrum.get() + (fftSize - eighth);
        bins.count[0] = eighth;
        bins.at[1] = spectrum.get();
        bins.count[1] = eighth;
        return bins;
      },
      outMin, outMax, units, detector, scale);
}

}  // namespace tq
