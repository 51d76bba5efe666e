// Helpers of the end-to-end raw-data tests: spectra of fetched blocks and the analyser's oscillator
// ratio. (raw_dump.h adds the simulator's dump of every sample it delivered.)
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace rawtest {

constexpr int kPacket = 18688;
constexpr int kPair = 16 * kPacket;  // 299,008

using sweeptest::kSanitized;

// The analyser's oscillator ratio (the scenes here keep the default), which its image records and
// the library scales frequencies by.
inline double analyser_osc_ratio() { return tqsim::CalTruth{}.oscRatio; }

// Amplitude of a sinusoid in a spectrum: from the energy of its main lobe (Blackman-Harris, mean-1
// window, FFT scaled by 1/N), so it does not matter where between bins the tone falls.
struct Peak {
    double freq;       // Hz
    double amplitude;  // of the complex exponential (a real tone A cos: A / 2)
};

inline std::vector<double> blackman_harris(size_t n) {
    std::vector<double> w(n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        w[i] = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        sum += w[i];
    }
    for (double& v : w) v *= static_cast<double>(n) / sum;
    return w;
}

// Spectrum of n complex samples at `rate` (bins from -rate/2 to rate/2 after the shift).
class Spectrum {
public:
    Spectrum(const std::complex<double>* x, size_t n, double rate) : n_(n), rate_(rate), bins_(n) {
        const std::vector<double> w = blackman_harris(n);
        std::vector<tq::dsp::cplx> in(n);
        for (size_t i = 0; i < n; ++i) in[i] = x[i] * w[i];
        tq::dsp::ComplexFft<double> fft(static_cast<int>(n));
        fft.forward(in.data(), bins_.data());
        for (double v : w) w2_ += v * v;
        w2_ /= static_cast<double>(n);
    }
    double bin_freq(long k) const { return static_cast<double>(k) * rate_ / static_cast<double>(n_); }
    long bin_of(double f) const { return std::lround(f / rate_ * static_cast<double>(n_)); }
    double power(long k) const { return std::norm(bins_[static_cast<size_t>((k % long(n_) + long(n_)) % long(n_))]); }
    // The strongest bin between f0 and f1, and the tone's amplitude from its main lobe.
    Peak peak(double f0, double f1) const {
        long best = bin_of(f0);
        for (long k = bin_of(f0); k <= bin_of(f1); ++k)
            if (power(k) > power(best)) best = k;
        return {bin_freq(best), std::sqrt(lobe(best) / w2_)};
    }
    // Energy within +-5 bins of k.
    double lobe(long k) const {
        double e = 0;
        for (long j = k - 5; j <= k + 5; ++j) e += power(j);
        return e;
    }

private:
    size_t n_;
    double rate_;
    std::vector<tq::dsp::cplx> bins_;
    double w2_ = 0;
};

// The sweep tests' analyser, which opens again when a loaded machine made the open's
// self-calibration lose pairs at the analyser's pace.
using sweeptest::Analyser;

// A step record's words as the analyser reads them: first and second LO, LO step, packets per
// step, steps.
struct Rec {
    int lo1, lo2, step, ppf, steps;
    bool operator==(const Rec& o) const {
        return lo1 == o.lo1 && lo2 == o.lo2 && step == o.step && ppf == o.ppf && steps == o.steps;
    }
};
inline std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "{" << r.lo1 << ", " << r.lo2 << ", " << r.step << ", " << r.ppf << ", " << r.steps << "}";
}

// Linear interpolation in a raw-correction array at a fractional index.
inline double correction_at(const std::vector<float>& c, double index) {
    const int i = static_cast<int>(std::floor(index));
    const double w = index - i;
    return (1 - w) * c[static_cast<size_t>(i)] + w * c[static_cast<size_t>(i) + 1];
}

}  // namespace rawtest
