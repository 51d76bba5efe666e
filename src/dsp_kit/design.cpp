// Filter design: windowed-sinc FIR low-passes and Butterworth / Chebyshev type I IIRs, all
// computed in double.
#include <cmath>
#include <vector>

#include "internal.h"

namespace tq {
namespace dsp {

template <class T>
bool design_fir_lowpass(int taps, double cutoff, FirWindow window, T* out) {
  // Taps of at least 5 keep pi/(n-1) at or below pi/4, so c is at least cos(pi/4) and alpha stays
  // finite.
  if (taps < 5 || !(cutoff > 0.0 && cutoff < 0.5) || !out) return false;
  const int n = taps;
  const double pi = 3.14159265358979323846;
  const double half = (n - 1) / 2.0;
  const double c = std::cos(pi / (n - 1));
  const double alpha = -0.25 / (c * c);
  std::vector<double> h(static_cast<std::size_t>(n));
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double m = k - half;
    // At m = 0 the sinc takes its limit 2*cutoff. Only odd tap counts reach this point; for
    // example, n = 5 gives half = 2 and m = 0 at k = 2.
    const double sinc = m == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * m) / (pi * m);
    double w;
    if (window == FirWindow::Blackman) {
      w = (alpha + 1.0) / 2.0 - 0.5 * std::cos(2.0 * pi * k / (n - 1)) - (alpha / 2.0) * std::cos(4.0 * pi * k / (n - 1));
    } else {
      // The triangle is 0 at k = 0 and k = n-1, and 1 at the centre.
      w = 1.0 - std::fabs(2.0 * k / (n - 1) - 1.0);
    }
    h[static_cast<std::size_t>(k)] = sinc * w;
    sum += h[static_cast<std::size_t>(k)];
  }
  // A zero, NaN or infinite sum is rejected before anything reaches out, because h is a local
  // scratch vector. Dividing by the sum gives unit DC gain.
  if (!(sum != 0.0) || !std::isfinite(sum)) return false;
  for (int k = 0; k < n; ++k) out[k] = static_cast<T>(h[static_cast<std::size_t>(k)] / sum);
  return true;
}

namespace {

using zvec = std::vector<cplx>;

// Polynomial with the given roots, highest power first (like numpy.poly).
std::vector<cplx> poly(const zvec& roots) {
  // Each root r multiplies the coefficients by (x - r). For example, roots {1, 2} give {1, -3, 2}.
  std::vector<cplx> c{1.0};
  for (const cplx& r : roots) {
    std::vector<cplx> next(c.size() + 1, 0.0);
    for (std::size_t i = 0; i < c.size(); ++i) {
      next[i] += c[i];
      next[i + 1] -= r * c[i];
    }
    c.swap(next);
  }
  return c;
}

}  // namespace

template <class T>
bool design_iir(IirResponse response, IirFamily family, int order, double cutoff, double ripple_db, T* out) {
  if (order < 1 || order > 5 || !(cutoff > 0.0 && cutoff < 0.5) || !out) return false;
  if (family == IirFamily::Chebyshev1 && !(ripple_db > 0.0 && std::isfinite(ripple_db))) return false;
  const double pi = 3.14159265358979323846;
  const int N = order;

  // Analog prototype with its cut-off (or ripple-band edge) at 1 rad/s.
  zvec z, p;
  double k = 1.0;
  if (family == IirFamily::Butterworth) {
    // N poles, evenly spaced on the unit circle in the left half-plane. For example, N = 2 gives m
    // = -1 and 1, so the poles are -e^(-j pi/4) and -e^(j pi/4).
    for (int m = -N + 1; m < N; m += 2) p.push_back(-std::exp(cplx(0.0, pi * m / (2.0 * N))));
  } else {
    const double eps = std::sqrt(std::pow(10.0, 0.1 * ripple_db) - 1.0);
    const double mu = std::asinh(1.0 / eps) / N;
    for (int m = -N + 1; m < N; m += 2) p.push_back(-std::sinh(cplx(mu, pi * m / (2.0 * N))));
    cplx prod = 1.0;
    // The product of the negated poles is the analog DC gain denominator, so k makes the DC gain
    // 1. Even orders then drop to -ripple dB.
    for (const cplx& q : p) prod *= -q;
    k = prod.real();
    if (N % 2 == 0) k /= std::sqrt(1.0 + eps * eps);
  }

  // Prewarp for the bilinear transform at fs = 2 (frequencies normalised to Nyquist).
  const double fs = 2.0;
  // With fs = 2 this is 4 tan(pi*cutoff). For example, cutoff 0.25 gives 4.
  const double warped = 2.0 * fs * std::tan(pi * (2.0 * cutoff) / fs);
  const int degree = static_cast<int>(p.size() - z.size());
  if (response == IirResponse::LowPass) {
    for (cplx& q : z) q *= warped;
    for (cplx& q : p) q *= warped;
    k *= std::pow(warped, degree);
  } else {
    cplx pz = 1.0, pp = 1.0;
    for (const cplx& q : z) pz *= -q;
    for (const cplx& q : p) pp *= -q;
    // s -> warped/s turns the low-pass into a high-pass. Each zero at infinity becomes a zero at
    // the origin.
    for (cplx& q : z) q = warped / q;
    for (cplx& q : p) q = warped / q;
    for (int i = 0; i < degree; ++i) z.push_back(0.0);
    k *= (pz / pp).real();
  }

  // Bilinear transform.
  const double fs2 = 2.0 * fs;
  cplx num = 1.0, den = 1.0;
  for (const cplx& q : z) num *= fs2 - q;
  for (const cplx& q : p) den *= fs2 - q;
  const int deg2 = static_cast<int>(p.size() - z.size());
  // z = (4 + s)/(4 - s). High-pass zeros at 0 land at z = 1.
  for (cplx& q : z) q = (fs2 + q) / (fs2 - q);
  for (cplx& q : p) q = (fs2 + q) / (fs2 - q);
  // Low-pass zeros at infinity map to z = -1.
  for (int i = 0; i < deg2; ++i) z.push_back(-1.0);
  k *= (num / den).real();

  // poly of N roots yields N+1 coefficients with a leading 1, so a0 = 1. Roots come in conjugate
  // pairs, so the dropped imaginary parts are rounding only.
  const std::vector<cplx> b = poly(z), a = poly(p);
  for (int i = 0; i <= N; ++i) {
    out[i] = static_cast<T>(k * b[static_cast<std::size_t>(i)].real());
    out[N + 1 + i] = static_cast<T>(a[static_cast<std::size_t>(i)].real());
  }
  return true;
}


template bool design_fir_lowpass<float>(int, double, FirWindow, float*);
template bool design_fir_lowpass<double>(int, double, FirWindow, double*);
template bool design_iir<float>(IirResponse, IirFamily, int, double, double, float*);
template bool design_iir<double>(IirResponse, IirFamily, int, double, double, double*);

}  // namespace dsp
}  // namespace tq
