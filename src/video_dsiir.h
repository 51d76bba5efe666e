// Spectrum stage of the narrow sweep: overlapping windowed complex FFT frames of decimated
// baseband samples, the N/4 bins centred on 0 Hz, detected, video-filtered and reduced to a
// minimum and a maximum trace (or the average in both).
#pragma once

#include "dsp_kit/dsp_kit.h"
#include "video_iir.h"

namespace tq {

class VideoNarrow {
 public:
  // As VideoIIR; sampleCount counts complex samples.
  VideoNarrow(int fftSize, int rbwType, double rbw, double vbw, double windowParam, int sampleCount, int windowType);
  ~VideoNarrow();
  VideoNarrow(const VideoNarrow&) = delete;
  VideoNarrow& operator=(const VideoNarrow&) = delete;

  // x: sampleCount complex samples (fewer than N are zero-padded to one frame). Each sample
  // is multiplied by (w + jw), i.e. scaled by sqrt(2)*w and turned by 45 degrees. out[i] is
  // bin (i - N/8) mod N, so the band centre lands at out[N/8].
  void Process(const dsp::cplx* x, double* outMin, double* outMax, int units, int detector, int scale);

  int frames() const { return det.frames(); }
  int settleFrames() const { return det.settleFrames(); }

 private:
  int fftSize;
  int binCount;
  int sampleCount;
  dsp::Buffer<dsp::cplx> window;  // (w + jw) / N: the FFT's scale folded in
  dsp::Buffer<dsp::cplx> frame;
  dsp::Buffer<dsp::cplx> spectrum;
  dsp::ComplexFft<double> fft;
  video::Detector det;

  void windowFrame(const dsp::cplx* x, int start);
};

}  // namespace tq

using tq::VideoNarrow;
