// Spectrum stage of the swept and gated modes: overlapping windowed FFT frames of real
// 80 MS/s samples, detected, video-filtered and reduced to a minimum and a maximum trace
// (or the average in both) of the N/4 bins from 10 to 30 MHz.
#pragma once

#include "dsp_kit/dsp_kit.h"

namespace tq {

// Units, detector and scale of Process, as the settings hold them.
enum VideoUnits { VIDEO_UNITS_LOG = 0, VIDEO_UNITS_VOLTAGE = 1, VIDEO_UNITS_POWER = 2, VIDEO_UNITS_SINGLE_FFT = 3 };
enum VideoDetector { VIDEO_DETECTOR_MIN_MAX = 0, VIDEO_DETECTOR_AVERAGE = 1 };

namespace video {

// Rejects FFT lengths a spectrum stage cannot use (fewer than 16 points, or not a multiple
// of 8); returns n.
int checked_fft_size(int n);

// The kept bins of one frame in output order: one run of the spectrum, or two when the band
// wraps around (the complex stage's negative frequencies come first).
struct BinRuns {
  const dsp::cplx* at[2] = {nullptr, nullptr};
  int count[2] = {0, 0};
};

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
  // fold on the detected bins, a cache-sized block at a time: detection and filtering in
  // one pass over the frame, with no frame-sized value buffer.
  void foldBins(int j, const BinRuns& bins, double* outMin, double* outMax, int units, int detector);
  void finish(double* outMin, double* outMax, int detector, int frames);
  // In-place conversion of one trace by units and scale (0 log, otherwise linear).
  static void convert(double* v, int n, int units, int scale);

  // A whole call: frame(j) transforms frame j and returns its kept bins.
  template <class Frame>
  void run(Frame&& frame, double* outMin, double* outMax, int units, int detector, int scale) {
    if (units == VIDEO_UNITS_SINGLE_FFT) {
      const BinRuns bins = frame(0);
      int at = 0;
      for (int r = 0; r < 2; ++r) {
        detect(bins.at[r], outMin + at, bins.count[r], VIDEO_UNITS_POWER);
        at += bins.count[r];
      }
      dsp::copy(outMin, outMax, static_cast<std::size_t>(binCount));
    } else {
      begin(outMin, outMax);
      for (int j = 0; j < frameCount; ++j) foldBins(j, frame(j), outMin, outMax, units, detector);
      finish(outMin, outMax, detector, frameCount);
    }
    convert(outMin, binCount, units, scale);
    convert(outMax, binCount, units, scale);
  }

 private:
  // How frame j updates the filter state and the extremes.
  struct Step {
    bool warmUp;
    bool takeValue;
    bool smooth;  // the common settled frame: filter step and extremes in one pass
    double w, keep;
  };
  Step step(int j) const;
  void foldBlock(const Step& st, const double* v, std::size_t at, std::size_t m, double* outMin, double* outMax,
                 int detector);
  void endFrame(const Step& st, int detector);

  int binCount;
  int frameCount;
  int settleCount;
  double alpha;
  double oneMinusAlpha;
  bool settledOnce = false;
  dsp::Buffer<double> state;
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
  // The same on the analyser's raw samples (scaled by 2^-15 as they are windowed), so a
  // caller needs no converted copy of the step.
  void Process(const std::int16_t* x, double* outMin, double* outMax, int offset, int units, int detector,
               int scale);

  int frames() const { return det.frames(); }
  int settleFrames() const { return det.settleFrames(); }
  double alphaValue() const { return det.alphaValue(); }

 private:
  int fftSize;
  int binCount;
  int firstBin;
  int sampleCount;
  // Large frames transform in place (one buffer of N + 2, fastest once a frame outgrows L1);
  // small ones alternate between two buffers, the next frame windowed into the one the FFT
  // has just written, which is still in cache.
  bool inPlace;
  dsp::Buffer<double> window;  // analysis window times 1/N (the FFT's scale folded in)
  dsp::Buffer<double> frame;
  dsp::Buffer<double> spectrum;  // only without inPlace
  dsp::RealFft<double> fft;
  video::Detector det;

  template <class Sample>
  void run(const Sample* x, double* outMin, double* outMax, int offset, int units, int detector, int scale);
  // Windows samples [start, start + N) into `to`, zero-padding past sampleCount.
  void windowFrame(const double* x, int start, double* to);
  void windowFrame(const std::int16_t* x, int start, double* to);
};

}  // namespace tq

using tq::VideoIIR;
