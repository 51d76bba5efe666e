// Helpers of the audio tests: an analyser on a simulator scene whose audio is fetched through the
// public interface (the sine fit with its SINAD is in sine_fit.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "sine_fit.h"
#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace audiotest {

// How soon an audio fetch, abort or close must return whatever happened to the analyser: the
// 2 s promise in the optimised build, the sweeps' slack under the address sanitizer. Under the
// thread sanitizer on a busy machine a single 128 ms block takes several seconds to compute, so
// the bound there only shows that nothing hangs.
#if defined(__SANITIZE_THREAD__)
constexpr auto kStatusWithin = std::chrono::milliseconds(30000);
#else
using sweeptest::kStatusWithin;
#endif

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
