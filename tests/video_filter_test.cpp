// The spectrum stages VideoIIR and VideoNarrow: tone levels and positions for every window,
// the detectors, the video filter's settling, and the cases that used to give wrong output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "video_dsiir.h"
#include "video_iir.h"

namespace {

using tq::dsp::cplx;
const double kPi = 3.14159265358979323846;
const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> real_tone(int samples, int n, int bin, double amp) {
  std::vector<double> x(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) x[i] = amp * std::cos(2.0 * kPi * bin * (i % n) / n);
  return x;
}

std::vector<cplx> complex_tone(int samples, int n, int bin, double amp) {
  std::vector<cplx> x(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) x[i] = std::polar(amp, 2.0 * kPi * bin * (i % n) / n);
  return x;
}

int argmax(const std::vector<double>& v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

struct WindowCase {
  int mode, type;
  double p;  // window parameter (FIR mode)
};
const WindowCase kWindows[] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {1, 0, 6.0}};

// A tone of amplitude A on a kept bin reads 20*log10(A/2) dB (window mean 1, 1/N FFT).
TEST(VideoIIR, ToneOnABinReadsHalfItsAmplitudeWithEveryWindow) {
  const int n = 1024, samples = n + 7 * n / 4;
  const double amp = 0.5, expectDb = 20.0 * std::log10(amp / 2.0);
  for (const auto& w : kWindows) {
    for (int offset : {0, 5, -7}) {
      const int i = 40;
      const auto x = real_tone(samples, n, n / 8 + offset + i, amp);
      for (double vbw : {1e3, 1e9}) {
        tq::VideoIIR v(n, w.mode, 0.0, vbw, w.p, samples, w.type);
        std::vector<double> mn(n / 4), mx(n / 4);
        v.Process(x.data(), mn.data(), mx.data(), offset, tq::VIDEO_UNITS_LOG, tq::VIDEO_DETECTOR_MIN_MAX, 0);
        // The flat-top's and the FIR window's responses are flat within ripple around the tone,
        // so the peak may sit a few bins beside it; the level is checked on the tone's bin.
        EXPECT_LE(std::abs(argmax(mx) - i), w.mode == 1 ? w.p : (w.type == 3 ? 4 : 0)) << w.mode << "/" << w.type << " offset " << offset;
        EXPECT_NEAR(mx[i], expectDb, 0.01) << w.mode << "/" << w.type;
        EXPECT_NEAR(mn[i], expectDb, 0.01) << w.mode << "/" << w.type;
      }
    }
  }
}

TEST(VideoIIR, UnitsAndScalesAgreeOnATone) {
  const int n = 2048, samples = 3 * n, i = 100;
  const double amp = 0.3;
  const auto x = real_tone(samples, n, n / 8 + i, amp);
  tq::VideoIIR v(n, 0, 0.0, 1e9, 0.0, samples, 0);
  struct Case {
    int units, scale;
    double expect;
  };
  const Case cases[] = {
      {tq::VIDEO_UNITS_LOG, 0, 20 * std::log10(amp / 2)},   {tq::VIDEO_UNITS_VOLTAGE, 0, 20 * std::log10(amp / 2)},
      {tq::VIDEO_UNITS_POWER, 0, 20 * std::log10(amp / 2)}, {tq::VIDEO_UNITS_SINGLE_FFT, 0, 20 * std::log10(amp / 2)},
      {tq::VIDEO_UNITS_LOG, 1, 223.6 * amp / 2},            {tq::VIDEO_UNITS_VOLTAGE, 1, 223.6 * amp / 2},
      {tq::VIDEO_UNITS_POWER, 1, 223.6 * amp / 2},          {tq::VIDEO_UNITS_SINGLE_FFT, 1, 223.6 * amp / 2},
  };
  for (const auto& c : cases) {
    for (int det : {tq::VIDEO_DETECTOR_MIN_MAX, tq::VIDEO_DETECTOR_AVERAGE}) {
      std::vector<double> mn(n / 4), mx(n / 4);
      v.Process(x.data(), mn.data(), mx.data(), 0, c.units, det, c.scale);
      const double tol = c.scale == 0 ? 0.01 : c.expect * 0.002;
      EXPECT_NEAR(mx[i], c.expect, tol) << "units " << c.units << " scale " << c.scale << " det " << det;
      EXPECT_NEAR(mn[i], c.expect, tol) << "units " << c.units << " scale " << c.scale << " det " << det;
    }
  }
  // A single FFT ignores detector and video filter: both traces are the same frame.
  std::vector<double> mn(n / 4), mx(n / 4);
  v.Process(x.data(), mn.data(), mx.data(), 0, tq::VIDEO_UNITS_SINGLE_FFT, tq::VIDEO_DETECTOR_MIN_MAX, 0);
  EXPECT_EQ(mn, mx);
}

TEST(VideoIIR, FrameCountFollowsTheSampleCount) {
  const int n = 1024;
  struct Case {
    int samples, frames;
  };
  for (auto c : {Case{n, 1}, Case{n + n / 4 - 1, 1}, Case{n + n / 4, 2}, Case{4 * n, 13}, Case{700, 1}})
    EXPECT_EQ(tq::VideoIIR(n, 0, 0.0, 1e3, 0.0, c.samples, 0).frames(), c.frames) << c.samples;
}

// The detectors on known per-frame values (every bin the same).
class Detector : public ::testing::Test {
 protected:
  static constexpr int kN = 16384;
  std::vector<double> run(double vbw, const std::vector<double>& frames, int detector, double* outMax = nullptr) {
    const int count = static_cast<int>(frames.size());
    tq::video::Detector d(kN, vbw, kN + (count - 1) * kN / 4);
    EXPECT_EQ(d.frames(), count);
    std::vector<double> mn(kN / 4), mx(kN / 4), v(kN / 4);
    d.begin(mn.data(), mx.data());
    for (int j = 0; j < count; ++j) {
      std::fill(v.begin(), v.end(), frames[j]);
      d.fold(j, v.data(), mn.data(), mx.data(), detector);
    }
    d.finish(mn.data(), mx.data(), detector, count);
    for (int i = 1; i < kN / 4; ++i) EXPECT_TRUE(mn[i] == mn[0] || (std::isnan(mn[i]) && std::isnan(mn[0])));
    if (outMax) *outMax = mx[0];
    return {mn[0], mx[0]};
  }
};

TEST_F(Detector, SettlesAfterOneWarmUpFrameAtAlphaHalf) {
  // N = 16384, VBW 10 kHz: alpha 0.512; frame 0 warms up, frame 1 is the first settled frame.
  const auto r = run(10e3, {0.0, 10.0, -10.0}, tq::VIDEO_DETECTOR_MIN_MAX);
  const double s1 = 0.512 * 10.0;
  const double s2 = 0.488 * s1 + 0.512 * -10.0;
  EXPECT_NEAR(r[0], s2, 1e-12);
  EXPECT_NEAR(r[1], s1, 1e-12);
}

TEST_F(Detector, AlphaOneGivesRawExtremes) {
  const auto r = run(1e9, {3.0, -1.0, 7.0, 2.0}, tq::VIDEO_DETECTOR_MIN_MAX);
  EXPECT_EQ(r[0], -1.0);
  EXPECT_EQ(r[1], 7.0);
}

TEST_F(Detector, AverageOfDecibelsNotOfPower) {
  const auto r = run(10e3, {-10.0, -20.0}, tq::VIDEO_DETECTOR_AVERAGE);
  EXPECT_DOUBLE_EQ(r[0], -15.0);
  EXPECT_DOUBLE_EQ(r[1], -15.0);
}

TEST_F(Detector, SilentBinsStayMinusInfinityNotNaN) {
  // With alpha 1 the old update computed 0 * -inf.
  auto r = run(1e9, {-kInf, -kInf, -kInf}, tq::VIDEO_DETECTOR_MIN_MAX);
  EXPECT_EQ(r[0], -kInf);
  EXPECT_EQ(r[1], -kInf);
  r = run(1e9, {-kInf, 5.0, -kInf}, tq::VIDEO_DETECTOR_MIN_MAX);
  EXPECT_EQ(r[0], -kInf);
  EXPECT_EQ(r[1], 5.0);
}

TEST_F(Detector, TooFewFramesToSettleGiveTheFilteredState) {
  // VBW 10 Hz needs thousands of frames; with three the output is their mean, not zero.
  const auto r = run(10.0, {1.0, 2.0, 6.0}, tq::VIDEO_DETECTOR_MIN_MAX);
  EXPECT_NEAR(r[0], 3.0, 1e-12);
  EXPECT_NEAR(r[1], 3.0, 1e-12);
}

TEST(VideoIIR, SilenceGivesMinusInfinityDecibels) {
  const int n = 1024, samples = 3 * n;
  const std::vector<double> x(samples, 0.0);
  for (double vbw : {1e9, 1e4}) {
    tq::VideoIIR v(n, 0, 0.0, vbw, 0.0, samples, 0);
    std::vector<double> mn(n / 4, 1.0), mx(n / 4, 1.0);
    v.Process(x.data(), mn.data(), mx.data(), 0, tq::VIDEO_UNITS_LOG, tq::VIDEO_DETECTOR_MIN_MAX, 0);
    for (int i = 0; i < n / 4; ++i) {
      ASSERT_EQ(mn[i], -kInf) << vbw;
      ASSERT_EQ(mx[i], -kInf) << vbw;
    }
    v.Process(x.data(), mn.data(), mx.data(), 0, tq::VIDEO_UNITS_LOG, tq::VIDEO_DETECTOR_MIN_MAX, 1);
    for (int i = 0; i < n / 4; ++i) ASSERT_EQ(mx[i], 0.0);  // 0 mV
  }
}

TEST(VideoIIR, UnsettledBlockStillReadsTheTone) {
  // One frame and a VBW far below the frame rate: the level is the frame's, not 0 dB.
  const int n = 4096, i = 300;
  const auto x = real_tone(n, n, n / 8 + i, 0.1);
  tq::VideoIIR v(n, 0, 0.0, 100.0, 0.0, n, 0);
  std::vector<double> mn(n / 4), mx(n / 4);
  v.Process(x.data(), mn.data(), mx.data(), 0, tq::VIDEO_UNITS_LOG, tq::VIDEO_DETECTOR_MIN_MAX, 0);
  EXPECT_NEAR(mx[i], 20 * std::log10(0.05), 0.01);
  EXPECT_LT(mx[0], -100.0);
}

TEST(VideoIIR, ShortBlocksAndLargeOffsetsStayInsideTheBuffers) {
  const int n = 1024;
  // Exactly sized heap blocks so an overread is caught by the address sanitizer.
  for (int samples : {1, 700, n - 1}) {
    auto x = std::make_unique<double[]>(samples);
    for (int k = 0; k < samples; ++k) x[k] = std::cos(2.0 * kPi * 200 * k / n);
    tq::VideoIIR v(n, 0, 0.0, 1e9, 0.0, samples, 0);
    std::vector<double> mn(n / 4), mx(n / 4);
    v.Process(x.get(), mn.data(), mx.data(), 0, tq::VIDEO_UNITS_LOG, tq::VIDEO_DETECTOR_MIN_MAX, 0);
    v.Process(x.get(), mn.data(), mx.data(), 0, tq::VIDEO_UNITS_SINGLE_FFT, 0, 0);
    if (samples > n / 2) {
      EXPECT_EQ(argmax(mx), 200 - n / 8);
    }
  }
  const auto x = real_tone(2 * n, n, n / 2 - 3, 0.5);
  tq::VideoIIR v(n, 0, 0.0, 1e9, 0.0, 2 * n, 0);
  std::vector<double> mn(n / 4), mx(n / 4);
  v.Process(x.data(), mn.data(), mx.data(), 100000, tq::VIDEO_UNITS_LOG, 0, 0);  // limited to N/8
  EXPECT_EQ(argmax(mx), n / 4 - 3);
  v.Process(x.data(), mn.data(), mx.data(), -100000, tq::VIDEO_UNITS_LOG, 0, 0);  // limited to -N/8
  for (double m : mx) EXPECT_TRUE(std::isfinite(m));
}

TEST(VideoIIR, RefusesWhatCannotBeAnalysed) {
  EXPECT_THROW(tq::VideoIIR(12, 0, 0.0, 1e3, 0.0, 100, 0), std::invalid_argument);
  EXPECT_THROW(tq::VideoIIR(1024, 1, 0.0, 1e3, 0.0, 2048, 0), std::invalid_argument);  // FIR cut-off 0
  EXPECT_THROW(tq::VideoNarrow(8, 0, 0.0, 1e3, 0.0, 100, 0), std::invalid_argument);
}

// VideoNarrow: a complex tone of amplitude B reads 20*log10(B*sqrt(2)) (the window is
// w + jw); with the narrow sweep's 1/sqrt(2) that is the same level as VideoIIR.
TEST(VideoNarrow, ToneLandsCentredWithEveryWindow) {
  const int n = 1024, samples = n + 5 * n / 4;
  const double amp = 0.5, b = amp / 2.0 / std::sqrt(2.0), expectDb = 20.0 * std::log10(amp / 2.0);
  for (const auto& w : kWindows) {
    for (int bin : {0, 3, -5, n / 8 - 1, -n / 8}) {
      const auto x = complex_tone(samples, n, bin, b);
      tq::VideoNarrow v(n, w.mode, 0.0, 1e9, w.p, samples, w.type);
      std::vector<double> mn(n / 4), mx(n / 4);
      v.Process(x.data(), mn.data(), mx.data(), tq::VIDEO_UNITS_LOG, tq::VIDEO_DETECTOR_MIN_MAX, 0);
      EXPECT_LE(std::abs(argmax(mx) - (n / 8 + bin)), w.mode == 1 ? w.p : (w.type == 3 ? 4 : 0)) << w.mode << "/" << w.type << " bin " << bin;
      EXPECT_NEAR(mx[n / 8 + bin], expectDb, 0.01) << w.mode << "/" << w.type << " bin " << bin;
    }
  }
}

TEST(VideoNarrow, AverageAndShortBlocks) {
  const int n = 256;
  for (int samples : {n - 60, n, 3 * n}) {
    auto x = std::make_unique<cplx[]>(samples);
    for (int k = 0; k < samples; ++k) x[k] = std::polar(0.1, 2.0 * kPi * 7 * k / n);
    tq::VideoNarrow v(n, 0, 0.0, 1e3, 0.0, samples, 2);
    std::vector<double> mn(n / 4), mx(n / 4);
    v.Process(x.get(), mn.data(), mx.data(), tq::VIDEO_UNITS_POWER, tq::VIDEO_DETECTOR_AVERAGE, 0);
    EXPECT_EQ(mn, mx);
    EXPECT_EQ(argmax(mx), n / 8 + 7);
    if (samples >= n) {
      EXPECT_NEAR(mx[n / 8 + 7], 20 * std::log10(0.1 * std::sqrt(2.0)), 0.01);
    }
  }
}

}  // namespace
