// Windows, sample unpacking, trigger search, the settling count of the video filter and the
// binary event (the signal section of tq_lib.h).
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tq_lib.h"
#include "tsan_ranges.h"

namespace tq {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

enum WindowType { kNuttall = 0, kBlackman = 1, kHamming = 2, kFlatTop = 3 };
constexpr int kNonNativeRbw = 1;

// One value of the cosine-sum windows; i runs 0..n-1 and the angle is 2*pi*i*m/(n-1).
double cosine_window(int type, int i, int n) {
  const double d = static_cast<double>(n - 1);
  const double c1 = std::cos(kTwoPi * i / d);
  const double c2 = std::cos(2.0 * kTwoPi * i / d);
  const double c3 = std::cos(3.0 * kTwoPi * i / d);
  switch (type) {
    case kHamming:
      return 0.54 - 0.46 * c1;
    case kFlatTop:
      return 1.0 - 1.93 * c1 + 1.29 * c2 - 0.388 * c3 + 0.028 * std::cos(4.0 * kTwoPi * i / d);
    case kBlackman:
      return 0.42659 - 0.49656 * c1 + 0.076849 * c2;
    default:
      return 0.355768 - 0.487396 * c1 + 0.144232 * c2 - 0.012604 * c3;
  }
}

// Fills tmp with the un-normalised window; false when the arguments cannot give one.
bool raw_window(int mode, std::vector<double>& tmp, int type, int n, double p) {
  if (n < 2) return false;
  tmp.resize(static_cast<std::size_t>(n));
  if (mode == kNonNativeRbw) {
    // Windowed sinc with the optimal Blackman window; n - 1 of 2 or 3 would put the window
    // formula's cos(pi/(n-1)) at zero, hence the five-tap minimum of filter designs.
    const double fc = p / n;
    if (n < 5 || !(fc > 0.0 && fc < 0.5)) return false;
    const double pi = kTwoPi / 2.0;
    const double d = static_cast<double>(n - 1);
    const double c = std::cos(pi / d);
    const double alpha = -0.25 / (c * c);
    for (int k = 0; k < n; ++k) {
      const double m = k - d / 2.0;
      // The centre tap of an odd length is the sinc's limit, not 0/0.
      const double sinc = m == 0.0 ? 2.0 * fc : std::sin(kTwoPi * fc * m) / (pi * m);
      const double w = (alpha + 1.0) / 2.0 - 0.5 * std::cos(kTwoPi * k / d) - (alpha / 2.0) * std::cos(2.0 * kTwoPi * k / d);
      tmp[static_cast<std::size_t>(k)] = sinc * w;
    }
  } else {
    for (int i = 0; i < n; ++i) tmp[static_cast<std::size_t>(i)] = cosine_window(type, i, n);
  }
  return true;
}

bool normalise(std::vector<double>& tmp) {
  double s = 0.0;
  for (double v : tmp) s += v;
  // A window that sums to (nearly) zero, like a two-point Nuttall, cannot be normalised.
  if (!(s > 1e-9 * static_cast<double>(tmp.size())) || !std::isfinite(s)) return false;
  const double k = static_cast<double>(tmp.size()) / s;
  for (double& v : tmp) v *= k;
  return true;
}

}  // namespace

bool build_window(int mode, double* w, int type, int n, double p) {
  std::vector<double> tmp;
  if (!w || !raw_window(mode, tmp, type, n, p) || !normalise(tmp)) return false;
  for (int i = 0; i < n; ++i) w[i] = tmp[static_cast<std::size_t>(i)];
  return true;
}

bool build_rt_window(float* w, int n) {
  if (!w || n < 2) return false;
  std::vector<float> tmp(static_cast<std::size_t>(n));
  float s = 0.0f;
  for (int i = 0; i < n; ++i) {
    tmp[static_cast<std::size_t>(i)] = static_cast<float>(cosine_window(kNuttall, i, n));
    s += tmp[static_cast<std::size_t>(i)];
  }
  if (!(s > 1e-6f * static_cast<float>(n)) || !std::isfinite(s)) return false;
  const float k = static_cast<float>(n) / s;
  for (int i = 0; i < n; ++i) w[i] = tmp[static_cast<std::size_t>(i)] * k;
  return true;
}

bool build_cplx_window(double* w, int mode, int type, int n, double p) {
  std::vector<double> tmp;
  if (!w || !raw_window(mode, tmp, type, n, p) || !normalise(tmp)) return false;
  for (int i = 0; i < n; ++i) {
    w[2 * i] = tmp[static_cast<std::size_t>(i)];
    w[2 * i + 1] = tmp[static_cast<std::size_t>(i)];
  }
  return true;
}

TQ_DECLARES_RANGES void unpack_to_short(const short* src, short* dst) {
  TQ_READS(src, PACKED_WORDS);
  TQ_WRITES(dst, UNPACKED_SAMPLES);
  // Unsigned throughout: the fields are bit patterns, and shifting signed words would be
  // undefined for negative samples.
  const std::uint16_t* s = reinterpret_cast<const std::uint16_t*>(src);
  std::uint16_t* d = reinterpret_cast<std::uint16_t*>(dst);
  for (int g = 0; g < PACKED_GROUPS; ++g, s += 7, d += 8) {
    unsigned low = 0;
    for (int k = 0; k < 7; ++k) low |= (static_cast<unsigned>(s[k]) & 3u) << (14 - 2 * k);
    d[0] = static_cast<std::uint16_t>(low);
    for (int k = 0; k < 7; ++k) d[k + 1] = static_cast<std::uint16_t>(s[k] & 0xFFFCu);
  }
}

int find_rising_trigger(const float* x, float level, int n) {
  if (!x || n <= 0) return 0;
  int i = 0;
  while (i < n && !(x[i] < level)) ++i;
  for (int j = i + 1; j < n; ++j)
    if (x[j] > level) return j;
  return 0;
}

int find_falling_trigger(const float* x, float level, int n) {
  if (!x || n <= 0) return 0;
  int i = 0;
  while (i < n && !(x[i] > level)) ++i;
  for (int j = i + 1; j < n; ++j)
    if (x[j] < level) return j;
  return 0;
}

int video_settle_frames(int n, double vbw) {
  if (n <= 0) return 1;
  if (!(vbw > 0.0)) return INT_MAX;  // no video bandwidth: the filter never settles
  const double r = 320e6 / (static_cast<double>(n) * vbw);
  if (!(r > 1.0)) return 1;  // alpha >= 1: every frame is settled
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(std::ceil(r));
}

semaphore::~semaphore() {
  std::unique_lock<std::mutex> lk(mtx);
  closed = true;
  cv.notify_all();
  cv.wait(lk, [this] { return waiting == 0; });
}

void semaphore::notify() {
  std::lock_guard<std::mutex> lk(mtx);
  if (!flag) {
    flag = true;
    cv.notify_all();
  }
}

void semaphore::wait() {
  std::unique_lock<std::mutex> lk(mtx);
  ++waiting;
  while (!flag && !closed) cv.wait(lk);
  if (!closed) flag = false;
  --waiting;
  if (closed && waiting == 0) cv.notify_all();
}

int semaphore::waiters() const {
  std::lock_guard<std::mutex> lk(mtx);
  return waiting;
}

}  // namespace tq
