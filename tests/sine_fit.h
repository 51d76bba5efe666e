// The audio's block and rate, and the best sine through a stretch of it by least squares, with
// its SINAD. Needs nothing but the standard library, so the examples' check uses it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace audiotest {

constexpr int kBlock = 4096;
constexpr double kRate = 32000.0;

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

// The sine of frequency `hz` through x by least squares: its amplitude and its phase at x[0]
// (x[i] = amplitude cos(2 pi hz i / rate + phase) + offset), with the SINAD of what it leaves.
inline SineFit fit_at(const std::vector<double>& x, double hz, double rate = kRate) {
    double abc[3];
    const double res = detail::solve(x, rate, hz, abc);
    SineFit s;
    s.freq = hz;
    s.amplitude = std::hypot(abc[0], abc[1]);
    s.phase = std::atan2(-abc[1], abc[0]);
    s.offset = abc[2];
    double mean = 0, pw = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) pw += (v - mean) * (v - mean);
    pw /= static_cast<double>(x.size());
    s.residualRms = std::sqrt(res);
    s.sinadDb = 10 * std::log10(pw / std::max(res, 1e-300));
    return s;
}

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
    return fit_at(x, (lo + hi) / 2, rate);
}

}  // namespace audiotest
