"""Independent high-precision values of the model premiums, from mpmath."""

import mpmath

mpmath.mp.dps = 40


def black_premium(kind, F, K, t, r, sigma):
    """The discounted Black-76 premium on a forward, in mpmath."""
    F, K, t, r, sigma = (mpmath.mpf(v) for v in (F, K, t, r, sigma))
    w = 1 if kind == "c" else -1
    v = sigma * mpmath.sqrt(t)
    d1 = (mpmath.log(F / K) + t * sigma**2 / 2) / v
    d2 = d1 - v
    return mpmath.exp(-r * t) * w * (F * mpmath.ncdf(w * d1) - K * mpmath.ncdf(w * d2))


def bsm_premium(kind, S, K, t, r, sigma, q):
    S, t, r, q = (mpmath.mpf(v) for v in (S, t, r, q))
    return black_premium(kind, S * mpmath.exp((r - q) * t), K, t, r, sigma)


# Each sensitivity as a partial derivative of the premium: the variables
# differentiated (X the underlying, K, t, r, sigma), their orders, and the
# scale the module reports the derivative in.
X, K, T, R, SIGMA = range(5)
SENSITIVITIES = {
    "delta": ({X: 1}, 1),
    "gamma": ({X: 2}, 1),
    "vega": ({SIGMA: 1}, mpmath.mpf("0.01")),
    "theta": ({T: 1}, -1 / mpmath.mpf(365)),
    "rho": ({R: 1}, mpmath.mpf("0.01")),
    "vanna": ({X: 1, SIGMA: 1}, 1),
    "charm": ({X: 1, T: 1}, 1),
    "vomma": ({SIGMA: 2}, 1),
    "veta": ({SIGMA: 1, T: 1}, 1),
    "speed": ({X: 3}, 1),
    "zomma": ({X: 2, SIGMA: 1}, 1),
    "color": ({X: 2, T: 1}, 1),
    "ultima": ({SIGMA: 3}, 1),
    "dual_delta": ({K: 1}, 1),
    "dual_gamma": ({K: 2}, 1),
}


def sensitivity(model, quantity, kind, X0, K0, t0, r0, sigma0, q0=0.0):
    """A sensitivity of the model premium, differentiated numerically at high
    precision. Black-76 holds the forward fixed; the spot models hold S and q
    fixed, so their forward moves with r and t."""
    orders, scale = SENSITIVITIES[quantity]

    def premium(x, k, t, r, sigma):
        if model == "black76":
            return black_premium(kind, x, k, t, r, sigma)
        return bsm_premium(kind, x, k, t, r, sigma, 0.0 if model == "bs" else q0)

    point = [mpmath.mpf(v) for v in (X0, K0, t0, r0, sigma0)]
    order = [orders.get(i, 0) for i in range(5)]
    with mpmath.workdps(60):
        return mpmath.diff(premium, point, order) * scale
