// Spectrum stage of the swept and gated modes: overlapping windowed FFT frames of real
// 80 MS/s samples, detected, video-filtered and reduced to a minimum and a maximum trace
// (or the average in both) of the N/4 bins from 10 to 30 MHz.
#pragma once

#include "dsp_kit.h"

namespace tq {

// Units, detector and scale of Process, as the settings hold them.
enum VideoUnits { VIDEO_UNITS_LOG = 0, VIDEO_UNITS_VOLTAGE = 1, VIDEO_UNITS_POWER = 2, VIDEO_UNITS_SINGLE_FFT = 3 };
enum VideoDetector { VIDEO_DETECTOR_MIN_MAX = 0, VIDEO_DETECTOR_AVERAGE = 1 };

namespace video {

// What both spectrum stages share once a frame's N/4 bins are known: detection, the video
// filter with its warm-up, min/max or average, and the conversion to the output scale.
class Detector {
 public:
  Detector(int fftSize, double vbw, int sampleCount);
  int bins() const { return binCount; }
  int frames() const { return frameCount; }
  int settleFrames() const { return settleCount; }
  double alphaValue() const { return alpha; }

  // Bins into `value` by units: 0 -> 10*log10(|X|^2), 1 -> |X|, else |X|^2.
  void detect(const dsp::cplx* bins, double* value, int n, int units) const;
  // Per call: begin, then one fold per frame (j counts from 0), then finish.
  void begin(double* outMin, double* outMax);
  void fold(int j, const double* value, double* outMin, double* outMax, int detector);
  void finish(double* outMin, double* outMax, int detector, int frames);
  // In-place conversion of one trace by units and scale (0 log, otherwise linear).
  static void convert(double* v, int n, int units, int scale);

  double* valueBuffer() { return value.get(); }

 private:
  int binCount;
  int frameCount;
  int settleCount;
  double alpha;
  double oneMinusAlpha;
  bool settledOnce = false;
  dsp::Buffer<double> state;
  dsp::Buffer<double> value;
};

}  // namespace video

class VideoIIR {
 public:
  // N (a power of two, at least 16), RBW type, rbw (unused), vbw, window parameter,
  // samples per Process call, window type. Throws std::invalid_argument when no window can
  // be built from them.
  VideoIIR(int fftSize, int rbwType, double rbw, double vbw, double windowParam, int sampleCount, int windowType);
  ~VideoIIR();
  VideoIIR(const VideoIIR&) = delete;
  VideoIIR& operator=(const VideoIIR&) = delete;

  // x: sampleCount samples (fewer than N are zero-padded to one frame); outMin/outMax: N/4
  // values each. offset shifts the kept bins and is limited to [-N/8, N/8].
  void Process(const double* x, double* outMin, double* outMax, int offset, int units, int detector, int scale);

  int frames() const { return det.frames(); }
  int settleFrames() const { return det.settleFrames(); }
  double alphaValue() const { return det.alphaValue(); }

 private:
  int fftSize;
  int binCount;
  int firstBin;
  int sampleCount;
  dsp::Buffer<double> window;  // analysis window times 1/N (the FFT's scale folded in)
  // Two buffers of N + 2 that take turns as the FFT's input and output (N/2 + 1 complex
  // bins): the next frame is windowed into the one the FFT has just written, which is still
  // in cache.
  dsp::Buffer<double> frame;
  dsp::Buffer<double> spectrum;
  dsp::RealFft<double> fft;
  video::Detector det;

  // Windows samples [start, start + N) into `to`, zero-padding past sampleCount.
  void windowFrame(const double* x, int start, double* to);
};

}  // namespace tq

using tq::VideoIIR;
