// Windows, sample unpacking, the level-crossing search, the video settling count and the
// binary event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tq_lib.h"

namespace {

// Adds left to right. The window tests compare the result with the length n, because each window
// is scaled so that its samples add up to n.
double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// ---------------------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------------------
TEST(SignalWindow, HammingOfFourIsNormalisedToItsLength) {
  std::vector<double> w(4);
  // Mode 0, type 2 is Hamming. Scaling by 4/1.7 turns the ends into about 0.1882 and the middle
  // pair into about 1.8118.
  ASSERT_TRUE(tq::build_window(0, w.data(), 2, 4, 0.0));
  // 0.08, 0.77, 0.77, 0.08 before normalisation (sum 1.7).
  const double k = 4.0 / 1.7;
  EXPECT_NEAR(w[0], 0.08 * k, 1e-12);
  EXPECT_NEAR(w[1], 0.77 * k, 1e-12);
  EXPECT_NEAR(w[2], 0.77 * k, 1e-12);
  EXPECT_NEAR(w[3], 0.08 * k, 1e-12);
  EXPECT_NEAR(sum(w), 4.0, 1e-12);
}

TEST(SignalWindow, EveryTypeSumsToItsLengthAndIsSymmetric) {
  struct Case {
    int mode, type, n;
    double p;
  };
  // The cases cover the listed types and the out-of-range types 7 and -1. They include FIR
  // cut-offs p/n from 40/16384 up to 1/9. They also include the two-point Hamming, whose 0.08,
  // 0.08 scales to 1, 1.
  const Case cases[] = {{0, 0, 1024, 0}, {0, 1, 1024, 0}, {0, 2, 1024, 0}, {0, 3, 1024, 0}, {0, 7, 256, 0},
                        {0, -1, 256, 0}, {1, 0, 1024, 4.0}, {1, 3, 16384, 40.0}, {1, 0, 9, 1.0}, {0, 2, 2, 0}};
  for (const auto& c : cases) {
    std::vector<double> w(c.n);
    ASSERT_TRUE(tq::build_window(c.mode, w.data(), c.type, c.n, c.p)) << c.mode << " " << c.type << " " << c.n;
    // The tolerance grows with n because rounding error builds up over n additions.
    EXPECT_NEAR(sum(w), c.n, 1e-9 * c.n);
    // Sample i is paired with sample n-1-i. For the odd length 9, the middle sample has no partner
    // and is not checked.
    for (int i = 0; i < c.n / 2; ++i) ASSERT_NEAR(w[i], w[c.n - 1 - i], 1e-9) << c.type << " " << i;
    for (double v : w) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(SignalWindow, NuttallEndsAreZeroAndUnknownTypesAreNuttall) {
  std::vector<double> nut(512), seven(512), fir0(512), fir3(512);
  ASSERT_TRUE(tq::build_window(0, nut.data(), 0, 512, 0.0));
  ASSERT_TRUE(tq::build_window(0, seven.data(), 7, 512, 0.0));
  // Scaling by n/sum cannot move a zero, so the raw window itself must end at zero.
  EXPECT_NEAR(nut[0], 0.0, 1e-12);
  EXPECT_NEAR(nut[511], 0.0, 1e-12);
  // Exact equality requires type 7 to take the same arithmetic as type 0, not just a close one.
  EXPECT_EQ(nut, seven);
  // In FIR mode the window type does not matter.
  ASSERT_TRUE(tq::build_window(1, fir0.data(), 0, 512, 3.0));
  ASSERT_TRUE(tq::build_window(1, fir3.data(), 3, 512, 3.0));
  EXPECT_EQ(fir0, fir3);
  EXPECT_NE(fir0, nut);
}

TEST(SignalWindow, FirModeIsTheOptimalBlackmanSinc) {
  const int n = 64;
  // Here p is the cut-off in cycles per n samples, so fc = 5/64, about 0.078 cycles per sample.
  const double p = 5.0, fc = p / n, pi = 3.14159265358979323846;
  std::vector<double> w(n), ref(n);
  ASSERT_TRUE(tq::build_window(1, w.data(), 0, n, p));
  // For n = 64, cos(pi/63)^2 is about 0.99752, so a is about -0.2506.
  const double a = -0.25 / std::pow(std::cos(pi / (n - 1)), 2);
  for (int k = 0; k < n; ++k) {
    // Because n is even, m runs over odd multiples of 0.5 and is never 0, so sin/(pi*m) never
    // divides by zero.
    const double m = k - (n - 1) / 2.0;
    ref[k] = std::sin(2 * pi * fc * m) / (pi * m) *
             ((a + 1) / 2 - 0.5 * std::cos(2 * pi * k / (n - 1)) - (a / 2) * std::cos(4 * pi * k / (n - 1)));
  }
  const double s = sum(ref);
  // The reference gets the same scaling as the library, to a sum of n.
  for (int k = 0; k < n; ++k) EXPECT_NEAR(w[k], ref[k] * n / s, 1e-12);
}

TEST(SignalWindow, RefusesLengthsThatWouldDivideByZero) {
  // Filled with 42 so that any write by a refused call would show.
  std::vector<double> w(8, 42.0);
  // Length 1 is refused because the window formulas divide by n-1.
  EXPECT_FALSE(tq::build_window(0, w.data(), 0, 1, 0.0));
  EXPECT_FALSE(tq::build_window(0, w.data(), 2, 0, 0.0));
  EXPECT_FALSE(tq::build_window(0, w.data(), 2, -5, 0.0));
  EXPECT_FALSE(tq::build_window(0, w.data(), 0, 2, 0.0));   // two-point Nuttall is all zeros
  EXPECT_FALSE(tq::build_window(1, w.data(), 0, 3, 0.5));   // FIR needs five taps
  // The cut-off p/n must lie strictly between 0 and 0.5. Here 0/8 and 4/8 sit exactly on the two
  // edges.
  EXPECT_FALSE(tq::build_window(1, w.data(), 0, 8, 0.0));   // cut-off 0
  EXPECT_FALSE(tq::build_window(1, w.data(), 0, 8, 4.0));   // cut-off 0.5
  // The double buffer is reused as floats. Only the refusal of n = 1 matters here, since nothing
  // may be written.
  EXPECT_FALSE(tq::build_rt_window(reinterpret_cast<float*>(w.data()), 1));
  EXPECT_FALSE(tq::build_cplx_window(w.data(), 0, 0, 1, 0.0));
  for (double v : w) EXPECT_EQ(v, 42.0);  // nothing written
}

TEST(SignalWindow, RealTimeAndComplexFormsFollowTheRealWindow) {
  const int n = 1024;
  std::vector<double> w(n), c(2 * n);
  std::vector<float> f(n);
  ASSERT_TRUE(tq::build_window(0, w.data(), 0, n, 0.0));
  ASSERT_TRUE(tq::build_rt_window(f.data(), n));
  ASSERT_TRUE(tq::build_cplx_window(c.data(), 0, 0, n, 0.0));
  float fs = 0.0f;
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(f[i], w[i], 1e-6);
    // The complex form repeats each real value in both the real and imaginary slots, bit for bit.
    EXPECT_EQ(c[2 * i], w[i]);
    EXPECT_EQ(c[2 * i + 1], w[i]);
    fs += f[i];
  }
  // The float window is summed in single precision over 1024 terms, hence the loose 1e-3.
  EXPECT_NEAR(fs, n, 1e-3);
}

// ---------------------------------------------------------------------------------------
// Unpacking
// ---------------------------------------------------------------------------------------
// Packs eight left-justified 14-bit samples into seven words from the bit layout: word k
// carries sample k+1 in its upper 14 bits and bits (15-2k, 14-2k) of sample 0 in its low two.
void pack_group(const std::uint16_t s[8], std::uint16_t w[7]) {
  for (int k = 0; k < 7; ++k) {
    // k = 0 shifts by 14 to take the top two bits of s[0], and k = 6 shifts by 2 to take bits 3-2.
    // Bits 1-0 are never stored, so the samples must be multiples of 4.
    const unsigned low = (static_cast<unsigned>(s[0]) >> (14 - 2 * k)) & 3u;
    // The 0xFFFC mask clears the sample's low two bits so they can carry s[0]'s pair.
    w[k] = static_cast<std::uint16_t>((s[k + 1] & 0xFFFCu) | low);
  }
}

TEST(SignalUnpack, RoundTripsRandomSamples) {
  // The fixed seed makes the random samples the same on every run.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> d(-8192, 8191);
  std::vector<short> samples(tq::UNPACKED_SAMPLES), packed(tq::PACKED_WORDS), out(tq::UNPACKED_SAMPLES, 1);
  // The range -8192..8191 times 4 gives -32768..32764, the full left-justified span.
  for (auto& s : samples) s = static_cast<short>(d(rng) * 4);  // 14 bits, left-justified
  // The extremes too.
  samples[0] = -32768;
  samples[1] = 32764;
  // Sample 8 is s[0] of group 1, so -4 (0xFFFC) puts ones in every one of its stored bit pairs.
  samples[8] = -4;
  // Each group of 8 samples packs into 7 words. The casts to uint16 keep the bit patterns of
  // negative samples.
  for (int g = 0; g < tq::PACKED_GROUPS; ++g)
    pack_group(reinterpret_cast<const std::uint16_t*>(samples.data()) + 8 * g,
               reinterpret_cast<std::uint16_t*>(packed.data()) + 7 * g);
  tq::unpack_to_short(packed.data(), out.data());
  EXPECT_EQ(out, samples);
}

TEST(SignalUnpack, EdgeGroups) {
  // The output starts at 99 so that any sample the unpacker skips would fail.
  std::vector<short> packed(tq::PACKED_WORDS, 0), out(tq::UNPACKED_SAMPLES, 99);
  for (int k = 0; k < 7; ++k) packed[k] = 3;             // group 0: all low bits 3
  for (int k = 0; k < 7; ++k) packed[7 + k] = 1;         // group 1: words 0x0001
  packed[14] = static_cast<short>(0x8003);               // group 2: word 0 = 0x8003
  tq::unpack_to_short(packed.data(), out.data());
  EXPECT_EQ(out[0], -4);  // 0xFFFC
  for (int k = 1; k < 8; ++k) EXPECT_EQ(out[k], 0);
  // Low bits 01 in all seven words stack as 01 01 01 01 01 01 01 00, which is 0x5554.
  EXPECT_EQ(out[8], 0x5554);
  for (int k = 9; k < 16; ++k) EXPECT_EQ(out[k], 0);
  // The upper bits 0x8000 of word 0 in group 2 become sample 1 of that group, index 17.
  EXPECT_EQ(out[17], -32768);
  EXPECT_EQ(out[16], static_cast<short>(0xC000));  // bits 3 from word 0 land at the top of s0
  // Groups 3 and beyond were packed from zeros, so they must stay zero.
  for (int i = 24; i < tq::UNPACKED_SAMPLES; ++i) ASSERT_EQ(out[i], 0);
}

// ---------------------------------------------------------------------------------------
// Level-crossing search
// ---------------------------------------------------------------------------------------
TEST(SignalTrigger, FirstCrossingOnly) {
  struct Case {
    std::vector<float> x;
    float level;
    bool rising;
    int expect;
  };
  // A crossing needs an earlier sample strictly on the other side of the level. So {5,1,7,0,9} at
  // level 5 skips the leading 5 and returns 2. Index 0 can never be a crossing, which lets 0 also
  // mean "none found".
  const Case cases[] = {
      {{5, 1, 7, 0, 9}, 3, true, 2},
      {{5, 1, 7, 0, 9}, 5, true, 2},
      {{1, 2, 3}, 5, true, 0},
      {{9, 9}, 5, true, 0},
      {{5, 5, 5}, 5, true, 0},      // equal counts neither way
      {{1, 5, 5, 6}, 5, true, 3},   // equal values wait for strictly above
      {{1, 9, 2}, 5, false, 2},
      {{1, 2, 3}, 0, false, 0},
      {{9, 5, 1}, 5, false, 2},
      {{}, 5, true, 0},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.x.size());
    const int got = c.rising ? tq::find_rising_trigger(c.x.data(), c.level, n)
                             : tq::find_falling_trigger(c.x.data(), c.level, n);
    EXPECT_EQ(got, c.expect) << "level " << c.level << " rising " << c.rising << " n " << n;
  }
  const float x[3] = {1, 9, 2};
  // A negative count and a null pointer are expected to give 0, as for no crossing.
  EXPECT_EQ(tq::find_rising_trigger(x, 5, -1), 0);
  EXPECT_EQ(tq::find_falling_trigger(nullptr, 5, 3), 0);
}

// ---------------------------------------------------------------------------------------
// Video settling count
// ---------------------------------------------------------------------------------------
TEST(SignalVideo, SettleFramesFollowAlpha) {
  struct Case {
    int n;
    double vbw;
    int expect;
  };
  // The expected counts fit alpha = n*vbw/3.2e8, capped at 1, with a count of ceil(1/alpha). For
  // example, 0.32 gives 3.125, which rounds up to 4. A bandwidth of zero or below gives INT_MAX.
  const Case cases[] = {
      {16384, 10e3, 2},      // alpha 0.512: frame 1 is the first settled frame
      {1024, 312500.0, 1},   // alpha exactly 1
      {1024, 312499.0, 2},   // just below 1
      {4096, 25000.0, 4},    // alpha 0.32
      {65536, 1e9, 1},       // alpha limited to 1
      {256, 1.0, 1250000},   // tiny VBW
      {1024, 0.0, INT_MAX},  // never settles
      {1024, -5.0, INT_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(tq::video_settle_frames(c.n, c.vbw), c.expect) << c.n << " " << c.vbw;
}

// ---------------------------------------------------------------------------------------
// Binary event
// ---------------------------------------------------------------------------------------
void wait_until_blocked(const tq::semaphore& s, int waiters) {
  while (s.waiters() < waiters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SignalSemaphore, NotifyBeforeWaitIsAbsorbedIntoOne) {
  tq::semaphore s;
  // Two notifies with no waiter leave a single pending setting, not two.
  s.notify();
  s.notify();
  s.wait();  // returns at once
  std::atomic<bool> passed{false};
  std::thread t([&] {
    s.wait();  // the second notify was absorbed: this blocks
    passed = true;
  });
  // The thread must be counted as blocked before passed is checked. Otherwise the check could run
  // before the thread even reaches wait().
  wait_until_blocked(s, 1);
  EXPECT_FALSE(passed.load());
  s.notify();
  t.join();
  EXPECT_TRUE(passed.load());
}

TEST(SignalSemaphore, EachSettingReleasesOneWaiter) {
  tq::semaphore s;
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] {
    s.wait();
    ++released;
  });
  wait_until_blocked(s, 3);
  for (int k = 1; k <= 3; ++k) {
    s.notify();
    while (released.load() < k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The extra pause gives a wrongly woken second waiter time to raise the count before it is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(released.load(), k);
  }
  for (auto& t : ts) t.join();
}

TEST(SignalSemaphore, DestructionWakesWaiters) {
  // The semaphore is held through unique_ptr so that it can be destroyed while both threads still
  // wait on it.
  auto s = std::make_unique<tq::semaphore>();
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) ts.emplace_back([&] {
    s->wait();
    ++woke;
  });
  // Both threads must already be inside wait(). Otherwise one could call wait() on a semaphore
  // that no longer exists.
  wait_until_blocked(*s, 2);
  s.reset();  // returns only once both waiters have left wait()
  for (auto& t : ts) t.join();  // each counts its wake-up after wait() returned
  EXPECT_EQ(woke.load(), 2);
}

}  // namespace
