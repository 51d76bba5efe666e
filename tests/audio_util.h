// Helpers of the audio tests: a sine fit with its SINAD, and an analyser on a simulator scene
// whose audio is fetched through the public interface.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace audiotest {

constexpr int kBlock = 4096;
constexpr double kRate = 32000.0;

// How soon an audio fetch, abort or close must return whatever happened to the analyser: the
// 2 s promise in the optimised build, the sweeps' slack under the address sanitizer. Under the
// thread sanitizer on a busy machine a single 128 ms block takes several seconds to compute, so
// the bound there only shows that nothing hangs.
#if defined(__SANITIZE_THREAD__)
constexpr auto kStatusWithin = std::chrono::milliseconds(30000);
#else
using sweeptest::kStatusWithin;
#endif

// The best sine a cos(w t) + b sin(w t) + c through x (sample rate `rate`), by least squares.
struct SineFit {
    double freq = 0, amplitude = 0, phase = 0, offset = 0;
    double sinadDb = 0;  // power of x about its mean over the power of what the sine leaves
    double residualRms = 0;
};

namespace detail {

// Least squares of a, b, c at one frequency; returns the residual power.
inline double solve(const std::vector<double>& x, double rate, double f, double* abc) {
    double S[3][3] = {}, r[3] = {};
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * f * i / rate;
        const double v[3] = {std::cos(w), std::sin(w), 1.0};
        for (int p = 0; p < 3; ++p) {
            r[p] += v[p] * x[i];
            for (int q = 0; q < 3; ++q) S[p][q] += v[p] * v[q];
        }
    }
    // Gaussian elimination of the 3 x 3 system.
    for (int c = 0; c < 3; ++c) {
        for (int rr = c + 1; rr < 3; ++rr) {
            const double m = S[rr][c] / S[c][c];
            for (int q = c; q < 3; ++q) S[rr][q] -= m * S[c][q];
            r[rr] -= m * r[c];
        }
    }
    for (int c = 2; c >= 0; --c) {
        double s = r[c];
        for (int q = c + 1; q < 3; ++q) s -= S[c][q] * abc[q];
        abc[c] = s / S[c][c];
    }
    double res = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * f * i / rate;
        const double e = x[i] - (abc[0] * std::cos(w) + abc[1] * std::sin(w) + abc[2]);
        res += e * e;
    }
    return res / static_cast<double>(n);
}

}  // namespace detail

// Fits a sine near `guessHz` (the strongest spectral line within +-searchHz when guessHz is 0).
inline SineFit fit_sine(const std::vector<double>& x, double rate = kRate, double guessHz = 0,
                        double searchHz = 50) {
    const size_t n = x.size();
    double f0 = guessHz;
    if (f0 <= 0) {
        // Coarse: the strongest of a fine grid of correlations up to 8 kHz.
        double best = -1;
        for (double f = 20; f < 8000; f += rate / n / 4) {
            std::complex<double> acc = 0;
            for (size_t i = 0; i < n; i += 1) acc += x[i] * std::polar(1.0, -2 * M_PI * f * i / rate);
            if (std::abs(acc) > best) {
                best = std::abs(acc);
                f0 = f;
            }
        }
        searchHz = rate / n;
    }
    // Golden-section search of the residual over frequency.
    double lo = f0 - searchHz, hi = f0 + searchHz, abc[3];
    const double g = (std::sqrt(5.0) - 1) / 2;
    double c = hi - g * (hi - lo), d = lo + g * (hi - lo);
    double fc = detail::solve(x, rate, c, abc), fd = detail::solve(x, rate, d, abc);
    for (int it = 0; it < 60 && hi - lo > 1e-4; ++it) {
        if (fc < fd) {
            hi = d;
            d = c;
            fd = fc;
            c = hi - g * (hi - lo);
            fc = detail::solve(x, rate, c, abc);
        } else {
            lo = c;
            c = d;
            fc = fd;
            d = lo + g * (hi - lo);
            fd = detail::solve(x, rate, d, abc);
        }
    }
    SineFit s;
    s.freq = (lo + hi) / 2;
    const double res = detail::solve(x, rate, s.freq, abc);
    s.amplitude = std::hypot(abc[0], abc[1]);
    s.phase = std::atan2(-abc[1], abc[0]);
    s.offset = abc[2];
    double mean = 0, pw = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(n);
    for (double v : x) pw += (v - mean) * (v - mean);
    pw /= static_cast<double>(n);
    s.residualRms = std::sqrt(res);
    s.sinadDb = 10 * std::log10(pw / std::max(res, 1e-300));
    return s;
}

// Samples from..to of a block, as doubles.
inline std::vector<double> slice(const std::vector<float>& b, size_t from, size_t to) {
    return std::vector<double>(b.begin() + from, b.begin() + std::min(to, b.size()));
}

inline double db(double ratio) { return 20 * std::log10(ratio); }

// ---- what the audio of a tone should be, from the definitions of the demodulators and filters ----

constexpr double kChannelRate = 640000.0;  // the demodulators' rate; the audio is every 20th sample

// A digital filter of corner fc at rate fs made from its analog prototype by the bilinear
// transform with the corner prewarped has at f the prototype's gain at this normalised frequency
// (a high-pass at its reciprocal).
inline double warped(double f, double corner, double rate) {
    return std::tan(M_PI * f / rate) / std::tan(M_PI * corner / rate);
}
// Chebyshev type I with 0.2 dB ripple: |H|^2 = 1 / (1 + eps^2 T_n(w)^2), the corner at the edge
// of the ripple band.
inline double chebyshev_eps2() { return std::pow(10.0, 0.2 / 10) - 1; }
// The audio low-pass: third order at 640 kS/s.
inline double lowpass_gain(double f, double corner) {
    const double x = warped(f, corner, kChannelRate), t3 = 4 * x * x * x - 3 * x;
    return 1 / std::sqrt(1 + chebyshev_eps2() * t3 * t3);
}
// The audio high-pass: first order at 32 kS/s.
inline double highpass_gain(double f, double corner) {
    const double x = 1 / warped(f, corner, kRate);
    return 1 / std::sqrt(1 + chebyshev_eps2() * x * x);
}
// The FM de-emphasis: first-order Butterworth low-pass at 640 kS/s, its corner 1 / (2 pi tau).
inline double deemphasis_gain(double f, double tauUs) {
    const double x = warped(f, 1e6 / (2 * M_PI * tauUs), kChannelRate);
    return 1 / std::sqrt(1 + x * x);
}

// The demodulation settings of one test, in tqConfigureDemod's argument order.
struct Demod {
    int type = TQ_DEMOD_FM;
    double centre = 97.1e6;
    float ifBandwidth = 160000.0f;
    float lowPass = 8000.0f;
    float highPass = 50.0f;
    float deemphasis = 75.0f;
};

inline Demod demod_of(int type) {
    Demod d;
    d.type = type;
    return d;
}

// FM: the discriminator's output is the phase step per 640 kS/s sample times 160 kHz / IF
// bandwidth. A tone fa with peak deviation d is the phase (d / fa) sin(2 pi fa t), whose step
// per sample is a sine of amplitude 2 (d / fa) sin(pi fa / 640,000); the low-pass, the
// de-emphasis and the high-pass then weigh it with their gains at fa.
inline double fm_amplitude(const Demod& d, double deviation, double tone) {
    return 2 * (deviation / tone) * std::sin(M_PI * tone / kChannelRate) * (160000.0 / d.ifBandwidth) *
           lowpass_gain(tone, d.lowPass) * deemphasis_gain(tone, d.deemphasis) *
           highpass_gain(tone, d.highPass);
}

// AM: the envelope of a carrier of amplitude A modulated to depth m is A (1 + m sin); the
// level follows its mean, A, and the output is the envelope's relative deviation from it,
// m sin, whatever A and the gains before the detector are. The low-pass and the high-pass
// weigh it with their gains at the tone.
inline double am_amplitude(const Demod& d, double depth, double tone) {
    return depth * lowpass_gain(tone, d.lowPass) * highpass_gain(tone, d.highPass);
}

// An analyser opened on a scene (closed at the end), whose audio is fetched block by block.
class Listener : public sweeptest::Analyser {
public:
    using sweeptest::Analyser::Analyser;

    int Configure(const Demod& d) {
        return tqConfigureDemod(handle, d.type, d.centre, d.ifBandwidth, d.lowPass, d.highPass, d.deemphasis);
    }
    int Start(const Demod& d, double refLevel = -20.0) {
        int s;
        if ((s = tqConfigureLevel(handle, refLevel, TQ_ATTEN_AUTO)) != 0) return s;
        if ((s = Configure(d)) != 0) return s;
        return tqInitiate(handle, TQ_MODE_AUDIO_DEMOD, 0);
    }
    // One block; its status in `lastStatus`.
    std::vector<float> Fetch() {
        std::vector<float> b(kBlock, NAN);
        lastStatus = tqFetchAudio(handle, b.data());
        return b;
    }

    int lastStatus = 0;
};

}  // namespace audiotest
