// Speed, zomma, color and ultima: the derivatives of the unscaled gamma by
// the underlying, the volatility and the time to expiry, and of vomma by the
// volatility. One formula in the underlying X and the carry rate b serves
// every model: X = S, b = r - q for Black-Scholes-Merton (Black-Scholes is
// q = +0.0), X = F, b = 0 for Black-76, where speed is the derivative by the
// forward.
//
// All four are plain derivatives, per unit of X, of volatility and per year
// of time to expiry; color is positive where gamma grows with a longer
// expiry. None depends on the option kind.
//
// Where a formula needs -phi, the sign is taken with the density's constant:
// -phi below is exactly neg_norm_pdf(d1), so (c * -phi) / (X * v) is exactly
// -Gamma and s * ((X * c) * -phi) exactly -V, without a further exponential.
//
// Products and sums are written in the order that fixes the last bit; do not
// regroup.
#pragma once

#include "conventions.hpp"
#include "vomma_veta.hpp"

namespace strikeline::core {

namespace finish {

// Speed = -(Gamma / X) * (1 + d1 / v), from neg_phi1 = -phi(d1).
inline double speed(double X, double v, double d1, double c, double neg_phi1) noexcept {
    return ((d1 / v) + 1.0) * (((c * neg_phi1) / (X * v)) / X);
}

// Zomma = Gamma * (d1 * d2 - 1) / sigma.
inline double zomma(double sigma, double d1, double d2, double Gamma) noexcept {
    const double p = d1 * d2;
    return ((p + (-1.0)) * Gamma) / sigma;
}

// Color = Gamma * ((b - r) - b * d1 / v + (d1 * d2 - 1) / (2t)). For b = 0
// the middle term is still evaluated; it is zero for finite d1.
inline double color(double t, double v, double d1, double d2, double Gamma,
                    const Rates& rates) noexcept {
    const double p = d1 * d2;
    return ((rates.b_minus_r - (rates.b * d1) / v) + (p + (-1.0)) / (t + t)) * Gamma;
}

// Ultima = -(V / sigma^2) * (d1 * d2 * (1 - d1 * d2) + d1^2 + d2^2), with
// -V = s * ((X * c) * -phi) from neg_phi1 = -phi(d1).
inline double ultima(double X, double sigma, double sqrt_t, double d1, double d2,
                     double c, double neg_phi1) noexcept {
    const double p = d1 * d2;
    return ((d2 * d2) + ((d1 * d1) + (p * (1.0 - p)))) *
           ((sqrt_t * ((X * c) * neg_phi1)) / (sigma * sigma));
}

}  // namespace finish

inline double speed(OptionKind, double X, double K, double t, double sigma,
                    const Rates& rates) noexcept {
    const CarryTerms k = carry_terms(X, K, t, sigma, rates);
    return finish::speed(X, k.v, k.d1, k.c, -k.phi);
}

inline double zomma(OptionKind, double X, double K, double t, double sigma,
                    const Rates& rates) noexcept {
    const CarryTerms k = carry_terms(X, K, t, sigma, rates);
    return finish::zomma(sigma, k.d1, k.d2, k.Gamma);
}

inline double color(OptionKind, double X, double K, double t, double sigma,
                    const Rates& rates) noexcept {
    const CarryTerms k = carry_terms(X, K, t, sigma, rates);
    return finish::color(t, k.v, k.d1, k.d2, k.Gamma, rates);
}

inline double ultima(OptionKind, double X, double K, double t, double sigma,
                     const Rates& rates) noexcept {
    const CarryTerms k = carry_terms(X, K, t, sigma, rates);
    return finish::ultima(X, sigma, k.sqrt_t, k.d1, k.d2, k.c, -k.phi);
}

inline double bsm_speed(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    return speed(kind, S, K, t, sigma, rates);
}

inline double black76_speed(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    return speed(kind, F, K, t, sigma, rates);
}

inline double bsm_zomma(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    return zomma(kind, S, K, t, sigma, rates);
}

inline double black76_zomma(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    return zomma(kind, F, K, t, sigma, rates);
}

inline double bsm_color(OptionKind kind, double S, double K, double t,
                        double sigma, const Rates& rates) noexcept {
    return color(kind, S, K, t, sigma, rates);
}

inline double black76_color(OptionKind kind, double F, double K, double t,
                            double sigma, const Rates& rates) noexcept {
    return color(kind, F, K, t, sigma, rates);
}

inline double bsm_ultima(OptionKind kind, double S, double K, double t,
                         double sigma, const Rates& rates) noexcept {
    return ultima(kind, S, K, t, sigma, rates);
}

inline double black76_ultima(OptionKind kind, double F, double K, double t,
                             double sigma, const Rates& rates) noexcept {
    return ultima(kind, F, K, t, sigma, rates);
}

}  // namespace strikeline::core
