// Time gate measured against the scene: every trace point at the frequency tqQueryTraceInfo
// gives it, and the resolution bandwidth the gate's spectrum really has, both as the noise it
// lets through and as the -3 dB width of one bin's filter.
//
// The expectations come from physics and from the analysis windows' definitions: an N-point FFT
// of the 80 MS/s stream has bins 80e6 / N apart, one of them on the tuned frequency, and the
// window w (mean 1) makes every bin a filter of power response |sum w[k] e^(-2 pi i x k / N)|^2 / N^2
// (x in bins from the bin), whose noise-equivalent width is N sum w^2 / (sum w)^2 bins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zs_util.h"

namespace {

using zstest::Analyser;
using zstest::Trace;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 80e6;

struct Gate {
    double centre = 900e6, span = 10e6;
    double rbw = 39453.125;
    unsigned rbwType = TQ_RBW_NATIVE;
    unsigned window = TQ_WINDOW_NUTTALL;
    unsigned detector = TQ_DETECTOR_AVERAGE;
    double refLevel = -20.0;
    double length = 4e-3, timeout = 0.01;
};

// Power units: the average detector then averages power, which is what noise is measured in.
int configure(Analyser& a, const Gate& g) {
    int s;
    if ((s = tqConfigureCenterSpan(a.handle, g.centre, g.span)) != 0) return s;
    if ((s = tqConfigureLevel(a.handle, g.refLevel, TQ_ATTEN_AUTO)) != 0) return s;
    if ((s = tqConfigureGain(a.handle, TQ_GAIN_AUTO)) != 0) return s;
    if ((s = tqConfigureSweepCoupling(a.handle, g.rbw, g.rbw, 1e-3, g.rbwType, TQ_REJECTION_OFF)) != 0)
        return s;
    if ((s = tqConfigureWindow(a.handle, g.window)) != 0) return s;
    if ((s = tqConfigureAcquisition(a.handle, g.detector, TQ_SCALE_LOG)) != 0) return s;
    if ((s = tqConfigureProcUnits(a.handle, TQ_UNITS_POWER)) != 0) return s;
    if ((s = tqConfigureTimeGate(a.handle, 0.0, g.length, g.timeout)) != 0) return s;
    return tqInitiate(a.handle, TQ_MODE_TIME_GATE, 0);
}

int peak_index(const Trace& t) {
    return static_cast<int>(std::max_element(t.mx.begin(), t.mx.end()) - t.mx.begin());
}

// ---- Frequency axis --------------------------------------------------------------------------

TEST(TimeGateMeasure, EveryPointIsAtTheFrequencyTheTraceInfoGivesIt) {
    // The analyser tunes the 400 kHz grid point nearest the centre (here 900 MHz on its own clock)
    // to the IF centre at 20 MHz, which is bin N/4 of every FFT: a tone at 900 MHz on the
    // analyser's clock (900 MHz x the oscillator ratio in true frequency) lies exactly on a bin,
    // whatever the span and wherever the centre lies near it. That bin must be the trace's peak and
    // its frequency start + index x bin the tone's; a tone on a bin shows by its neighbours, which
    // read alike.
    struct Scene {
        double osc;
        const char* text;
    };
    const Scene scenes[] = {{1.0, "analyser=lumor,osc=1;tone=900e6,-30"},
                            {1.0000015, "analyser=lumor,osc=1.0000015;tone=900001350,-30"},
                            {0.999997, "analyser=lumor,osc=0.999997;tone=899997300,-30"},
                            {1.0, "analyser=vesk;tone=900e6,-30"}};
    struct Rbw {
        double rbw;
        unsigned type;
        int fft;
    };
    const Rbw rbws[] = {{39453.125, TQ_RBW_NATIVE, 4096},
                        {9863.28125, TQ_RBW_NATIVE, 16384},
                        {62500, TQ_RBW_NON_NATIVE, 4096}};
    const double spans[] = {20e6, 10e6, 2e6, 1e6, 333e3, 200e3};
    const double centres[] = {900e6, 900.06e6, 899.95e6};
    for (const Scene& sc : scenes) {
        SCOPED_TRACE(sc.text);
        Analyser a(sc.text);
        ASSERT_EQ(a.status, 0);
        const double tone = 900e6 * sc.osc;
        for (const Rbw& r : rbws) {
            const double bin = kRate / r.fft * sc.osc;
            for (double centre : centres) {
                for (double span : spans) {
                    SCOPED_TRACE(testing::Message()
                                 << "RBW " << r.rbw << ", centre " << centre << ", span " << span);
                    Gate g;
                    g.centre = centre;
                    g.span = span;
                    g.rbw = r.rbw;
                    g.rbwType = r.type;
                    g.detector = TQ_DETECTOR_MIN_MAX;
                    g.length = 1e-3;
                    ASSERT_EQ(configure(a, g), 0);
                    const Trace t = a.Fetch();
                    ASSERT_EQ(t.status, 0);
                    EXPECT_NEAR(t.bin, bin, 1e-9 * bin);
                    const int p = peak_index(t);
                    ASSERT_GT(p, 0);
                    ASSERT_LT(p, t.length - 1);
                    const size_t i = static_cast<size_t>(p);
                    ASSERT_NEAR(t.mx[i - 1], t.mx[i + 1], 0.1) << "the tone is not on a bin";
                    EXPECT_NEAR(t.mx[i], -30.0, 1.0);
                    EXPECT_NEAR(t.start + p * t.bin, tone, 0.02 * bin);
                    // The points fill the span, the trace's middle within half a bin of the
                    // requested centre (a true frequency, like the trace's): with an even number of
                    // points it lies between the two middle points.
                    EXPECT_NEAR(t.length * t.bin, span, bin);
                    EXPECT_NEAR(t.start + (t.length - 1) / 2.0 * t.bin, centre, 0.501 * bin);
                }
            }
        }
    }
}

// ---- Resolution bandwidth --------------------------------------------------------------------

// The analysis window of N points, before its scaling to mean 1 (which no width depends on).
std::vector<double> window_of(unsigned type, unsigned rbwType, double rbw, int n) {
    std::vector<double> w(static_cast<size_t>(n));
    const double d = n - 1;
    for (int k = 0; k < n; ++k) {
        const double t = 2 * kPi * k / d;
        double v;
        if (rbwType == TQ_RBW_NON_NATIVE) {
            // A low-pass of +-0.625 RBW: sinc taps under the optimal Blackman window.
            const double fc = 0.625 * rbw / kRate;
            const double m = k - d / 2;
            const double sinc = m == 0 ? 2 * fc : std::sin(2 * kPi * fc * m) / (kPi * m);
            const double c = std::cos(kPi / d);
            const double alpha = -0.25 / (c * c);
            v = sinc * ((alpha + 1) / 2 - 0.5 * std::cos(t) - alpha / 2 * std::cos(2 * t));
        } else if (type == TQ_WINDOW_BLACKMAN) {
            v = 0.42659 - 0.49656 * std::cos(t) + 0.076849 * std::cos(2 * t);
        } else if (type == TQ_WINDOW_HAMMING) {
            v = 0.54 - 0.46 * std::cos(t);
        } else if (type == TQ_WINDOW_FLAT_TOP) {
            v = 1 - 1.93 * std::cos(t) + 1.29 * std::cos(2 * t) - 0.388 * std::cos(3 * t) +
                0.028 * std::cos(4 * t);
        } else {
            v = 0.355768 - 0.487396 * std::cos(t) + 0.144232 * std::cos(2 * t) - 0.012604 * std::cos(3 * t);
        }
        w[static_cast<size_t>(k)] = v;
    }
    return w;
}

// Noise-equivalent width in bins.
double noise_bins(const std::vector<double>& w) {
    double s = 0, s2 = 0;
    for (double v : w) {
        s += v;
        s2 += v * v;
    }
    return static_cast<double>(w.size()) * s2 / (s * s);
}

// Power response at x bins from the bin, relative to the response at the bin.
double response(const std::vector<double>& w, double x) {
    std::complex<double> a = 0, dc = 0;
    const double n = static_cast<double>(w.size());
    for (size_t k = 0; k < w.size(); ++k) {
        a += w[k] * std::polar(1.0, -2 * kPi * x * static_cast<double>(k) / n);
        dc += w[k];
    }
    return std::norm(a) / std::norm(dc);
}

// Full width in bins where the response is 3 dB down (the windows are symmetric).
double half_power_bins(const std::vector<double>& w) {
    double lo = 0, hi = 0.25;
    while (response(w, hi) > 0.5) hi += 0.25;
    for (int i = 0; i < 40; ++i) {
        const double m = (lo + hi) / 2;
        (response(w, m) > 0.5 ? lo : hi) = m;
    }
    return 2 * lo;
}

struct RbwCase {
    const char* what;
    double rbw;
    unsigned rbwType;
    unsigned window;
    int fft;  // the FFT length this RBW plans (80e6 / fft is the bin)
};

const RbwCase kRbwCases[] = {
    {"native 39.5 kHz, Nuttall", 39453.125, TQ_RBW_NATIVE, TQ_WINDOW_NUTTALL, 4096},
    {"native 39.5 kHz, Blackman", 39453.125, TQ_RBW_NATIVE, TQ_WINDOW_BLACKMAN, 4096},
    {"native 39.5 kHz, Hamming", 39453.125, TQ_RBW_NATIVE, TQ_WINDOW_HAMMING, 4096},
    {"native 39.5 kHz, flat top", 39453.125, TQ_RBW_NATIVE, TQ_WINDOW_FLAT_TOP, 4096},
    {"native 9.9 kHz, Nuttall", 9863.28125, TQ_RBW_NATIVE, TQ_WINDOW_NUTTALL, 16384},
    {"non-native 10 kHz", 10e3, TQ_RBW_NON_NATIVE, TQ_WINDOW_NUTTALL, 32768},
    {"non-native 30 kHz", 30e3, TQ_RBW_NON_NATIVE, TQ_WINDOW_NUTTALL, 16384},
    {"non-native 62.5 kHz", 62.5e3, TQ_RBW_NON_NATIVE, TQ_WINDOW_NUTTALL, 4096},
    {"non-native 100 kHz", 100e3, TQ_RBW_NON_NATIVE, TQ_WINDOW_NUTTALL, 4096},
};

Gate gate_for(const RbwCase& c) {
    Gate g;
    g.rbw = c.rbw;
    g.rbwType = c.rbwType;
    g.window = c.window;
    return g;
}

TEST(TimeGateMeasure, NoiseEquivalentBandwidthIsTheWindows) {
    // Input noise of -130 dBm/Hz lies some 40 dB above the converter's own at this reference
    // level, so each bin shows the density times its filter's noise-equivalent width. The mean
    // of a few thousand bins and gates of 4 ms pins it to a few hundredths of a dB; 0.3 dB (7 %)
    // leaves the calibration its share and still tells an RBW of 0.8x (-0.97 dB) apart.
    constexpr double kDensity = -130.0;
    Analyser a("analyser=lumor,osc=1;noise=-130");
    ASSERT_EQ(a.status, 0);
    for (const RbwCase& c : kRbwCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(configure(a, gate_for(c)), 0);
        double sum = 0;
        long count = 0;
        for (int fetch = 0; fetch < 3; ++fetch) {
            const Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0);
            ASSERT_NEAR(t.bin, kRate / c.fft, 1e-6);
            for (double v : t.mx) {
                sum += std::pow(10.0, v / 10);
                ++count;
            }
        }
        const double shown = 10 * std::log10(sum / count);
        const double bandwidth = noise_bins(window_of(c.window, c.rbwType, c.rbw, c.fft)) * kRate / c.fft;
        EXPECT_NEAR(shown, kDensity + 10 * std::log10(bandwidth), 0.3)
            << "noise bandwidth " << bandwidth << " Hz";
    }
}

TEST(TimeGateMeasure, HalfPowerWidthIsTheWindows) {
    // A tone stepped across one bin's filter: a comb of 16 tones, 24 + 1/16 bins apart, puts one
    // tone at every sixteenth of a bin from the bins about it, so the bins near the tones sample
    // the filter's response every 1/16 bin. Its peak and -3 dB points, interpolated between
    // samples, give the width to about 1 %; 5 % tells an RBW of 0.8x apart.
    constexpr int kTones = 16;
    constexpr double kLevel = -40.0;
    int sceneFft = 0;
    std::unique_ptr<Analyser> a;
    for (const RbwCase& c : kRbwCases) {
        SCOPED_TRACE(c.what);
        const double bin = kRate / c.fft;
        const double spacing = (24 + 1.0 / kTones) * bin;
        const double first = 900e6 - (kTones - 1) / 2.0 * spacing;
        if (c.fft != sceneFft) {
            a.reset();
            char comb[128];
            std::snprintf(comb, sizeof comb, "analyser=lumor,osc=1;comb=%.6f,%.6f,%d,%g", first, spacing,
                          kTones, kLevel);
            a = std::make_unique<Analyser>(comb);
            ASSERT_EQ(a->status, 0);
            sceneFft = c.fft;
        }
        Gate g = gate_for(c);
        g.refLevel = -10.0;
        g.length = 1e-3;
        ASSERT_EQ(configure(*a, g), 0);
        const Trace t = a->Fetch();
        ASSERT_EQ(t.status, 0);
        ASSERT_NEAR(t.bin, bin, 1e-6);
        // (offset of the point from its tone in bins, level relative to the tone's)
        std::vector<std::pair<double, double>> shape;
        for (int j = 0; j < kTones; ++j) {
            const double f = first + j * spacing;
            for (int i = 0; i < t.length; ++i) {
                const double x = (t.start + i * t.bin - f) / t.bin;
                if (std::fabs(x) <= 8) shape.emplace_back(x, t.mx[static_cast<size_t>(i)] - kLevel);
            }
        }
        ASSERT_GE(shape.size(), static_cast<size_t>(kTones * 16));
        std::sort(shape.begin(), shape.end());
        size_t top = 0;
        for (size_t k = 0; k < shape.size(); ++k)
            if (shape[k].second > shape[top].second) top = k;
        EXPECT_NEAR(shape[top].second, 0.0, 1.0);
        const double half = shape[top].second - 10 * std::log10(2.0);
        // Where the samples cross the half-power level, walking out from the peak.
        auto crossing = [&](long dir) {
            const long last = static_cast<long>(shape.size()) - 1;
            for (long k = static_cast<long>(top); k + dir >= 0 && k + dir <= last; k += dir) {
                const auto& p = shape[static_cast<size_t>(k)];
                const auto& q = shape[static_cast<size_t>(k + dir)];
                if (q.second < half)
                    return p.first + (q.first - p.first) * (p.second - half) / (p.second - q.second);
            }
            return static_cast<double>(NAN);
        };
        const double right = crossing(+1), left = crossing(-1);
        const double measured = right - left;
        const double expected = half_power_bins(window_of(c.window, c.rbwType, c.rbw, c.fft));
        // The filter is symmetric about its bin.
        EXPECT_NEAR((left + right) / 2, 0.0, 0.05);
        EXPECT_NEAR(measured, expected, 0.05 * expected)
            << "in Hz: " << measured * bin << " against " << expected * bin;
    }
}

}  // namespace
