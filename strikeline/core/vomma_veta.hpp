// Vomma and veta, the derivatives of the unscaled vega by the volatility and
// by the time to expiry, and the unscaled vega and gamma terms that they and
// the third-order quantities are built on. One formula in the underlying X
// and the carry rate b serves every model: X = S, b = r - q for
// Black-Scholes-Merton (Black-Scholes is q = +0.0), X = F, b = 0 for Black-76.
//
// Both are plain derivatives, per unit of volatility and per year of time to
// expiry; veta is positive where vega grows with a longer expiry. Neither
// depends on the option kind.
//
// Products and sums are written in the order that fixes the last bit; do not
// regroup.
#pragma once

#include "conventions.hpp"

namespace strikeline::core {

namespace finish {

// The unscaled vega V = s * ((X * c) * phi) and gamma (c * phi) / (X * v)
// from their terms.
inline double carry_vega(double X, double sqrt_t, double c, double phi1) noexcept {
    return sqrt_t * ((X * c) * phi1);
}

inline double carry_gamma(double X, double v, double c, double phi1) noexcept {
    return (c * phi1) / (X * v);
}

// Vomma = V * d1 * d2 / sigma.
inline double vomma(double sigma, double d1, double d2, double V) noexcept {
    return (d2 * (d1 * V)) / sigma;
}

// Veta = V * ((b - r) - b * d1 / v + (d1 * d2 + 1) / (2t)). For b = 0 the
// middle term is still evaluated; it is zero for finite d1.
inline double veta(double t, double v, double d1, double d2, double V,
                   const Rates& rates) noexcept {
    return ((rates.b_minus_r - (rates.b * d1) / v) + ((d1 * d2) + 1.0) / (t + t)) * V;
}

}  // namespace finish

// The terms shared by vomma, veta, speed, zomma, color and ultima, formed
// once per option: one square root, one logarithm and two exponentials.
struct CarryTerms {
    double sqrt_t;  // s, the square root that also forms v
    double v;       // sigma * s
    double d1;
    double d2;
    double c;       // carry factor exp(t * (b - r))
    double phi;     // norm_pdf(d1)
    double V;       // unscaled vega, s * ((X * c) * phi)
    double Gamma;   // unscaled gamma, (c * phi) / (X * v)
};

inline CarryTerms carry_terms(double X, double K, double t, double sigma,
                              const Rates& rates) noexcept {
    const Terms m = model_terms(X, K, t, rates.b, sigma);
    const double c = carry_factor(rates, t);
    const double phi = norm_pdf(m.d1);
    return {m.sqrt_t, m.v, m.d1, m.d2, c, phi,
            finish::carry_vega(X, m.sqrt_t, c, phi), finish::carry_gamma(X, m.v, c, phi)};
}

inline double vomma(OptionKind, double X, double K, double t, double sigma,
                    const Rates& rates) noexcept {
    const CarryTerms k = carry_terms(X, K, t, sigma, rates);
    return finish::vomma(sigma, k.d1, k.d2, k.V);
}

inline double veta(OptionKind, double X, double K, double t, double sigma,
                   const Rates& rates) noexcept {
    const CarryTerms k = carry_terms(X, K, t, sigma, rates);
    return finish::veta(t, k.v, k.d1, k.d2, k.V, rates);
}

inline double bsm_vomma(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    return vomma(kind, S, K, t, sigma, rates);
}

inline double black76_vomma(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    return vomma(kind, F, K, t, sigma, rates);
}

inline double bsm_veta(OptionKind kind, double S, double K, double t,
                       double sigma, const Rates& rates) noexcept {
    return veta(kind, S, K, t, sigma, rates);
}

inline double black76_veta(OptionKind kind, double F, double K, double t,
                           double sigma, const Rates& rates) noexcept {
    return veta(kind, F, K, t, sigma, rates);
}

}  // namespace strikeline::core
