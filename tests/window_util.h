// The analysis windows as their definitions give them, and what follows from a window alone: its
// noise-equivalent bandwidth, the power response of a bin to a tone off its centre, its -3 dB
// width. Expected values of the tests that measure a realised RBW or a burst's level come from
// here, never from the library.
#pragma once

#include <cmath>
#include <complex>
#include <vector>

#include "tq_api.h"

namespace wintest {

// A window of n samples normalised to a mean of 1. With `fir` set it is the non-native RBW's
// window: a windowed sinc whose cutoff is p / n cycles per sample (p = 0.625 RBW in bins, so the
// low-pass reaches 0.625 RBW either side of the bin), tapered by the optimal Blackman window;
// otherwise the cosine sum of the window type (TqWindow).
inline std::vector<double> window(unsigned type, bool fir, int n, double p = 0) {
    std::vector<double> w(static_cast<size_t>(n));
    const double d = n - 1.0;
    for (int i = 0; i < n; ++i) {
        const double t = 2 * M_PI * i / d;
        double v;
        if (fir) {
            const double fc = p / n, m = i - d / 2;
            const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
            const double c = std::cos(M_PI / d), a = -0.25 / (c * c);
            v = sinc * ((a + 1) / 2 - 0.5 * std::cos(t) - a / 2 * std::cos(2 * t));
        } else if (type == TQ_WINDOW_HAMMING) {
            v = 0.54 - 0.46 * std::cos(t);
        } else if (type == TQ_WINDOW_FLAT_TOP) {
            v = 1 - 1.93 * std::cos(t) + 1.29 * std::cos(2 * t) - 0.388 * std::cos(3 * t) +
                0.028 * std::cos(4 * t);
        } else if (type == TQ_WINDOW_BLACKMAN) {
            v = 0.42659 - 0.49656 * std::cos(t) + 0.076849 * std::cos(2 * t);
        } else {
            v = 0.355768 - 0.487396 * std::cos(t) + 0.144232 * std::cos(2 * t) - 0.012604 * std::cos(3 * t);
        }
        w[static_cast<size_t>(i)] = v;
    }
    double s = 0;
    for (double v : w) s += v;
    for (double& v : w) v *= n / s;
    return w;
}

// Noise-equivalent bandwidth in bins: white noise of variance v gives v / n times this per bin of
// an FFT scaled by 1/n.
inline double enbw_bins(const std::vector<double>& w) {
    double s = 0, s2 = 0;
    for (double v : w) s += v, s2 += v * v;
    return s2 * static_cast<double>(w.size()) / (s * s);
}

// Power a bin shows of a tone `delta` bins from its centre, relative to the tone on the centre.
inline double response(const std::vector<double>& w, double delta) {
    const double n = static_cast<double>(w.size());
    std::complex<double> acc = 0;
    double s = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        acc += w[i] * std::polar(1.0, -2 * M_PI * delta * (static_cast<double>(i) - (n - 1) / 2) / n);
        s += w[i];
    }
    return std::norm(acc) / (s * s);
}

// Full width in bins between the points where the response is half its on-centre value (the
// windows are symmetric, so is the response).
inline double width_3db_bins(const std::vector<double>& w) {
    double lo = 0, hi = 1;
    while (response(w, hi) > 0.5) hi *= 2;
    for (int k = 0; k < 50; ++k) {
        const double m = (lo + hi) / 2;
        (response(w, m) > 0.5 ? lo : hi) = m;
    }
    return 2 * lo;
}

// Bins a tone must be away before its response, and that of everything further out, stays below
// `below` (a power ratio): scanned in quarter bins over the next two bins at each distance.
inline int skirt_bins(const std::vector<double>& w, double below) {
    for (int g = 1; g < 400; ++g) {
        bool quiet = true;
        for (int k = 0; k < 8 && quiet; ++k) quiet = response(w, g + k * 0.25) < below;
        if (quiet) return g;
    }
    return 400;
}

}  // namespace wintest
