"""Independent high-precision values of the model premiums, from mpmath."""

import mpmath

mpmath.mp.dps = 40


def black_premium(kind, F, K, t, r, sigma):
    """The discounted Black-76 premium on a forward, in mpmath."""
    F, K, t, r, sigma = map(mpmath.mpf, (F, K, t, r, sigma))
    w = 1 if kind == "c" else -1
    v = sigma * mpmath.sqrt(t)
    d1 = (mpmath.log(F / K) + t * sigma**2 / 2) / v
    d2 = d1 - v
    return mpmath.exp(-r * t) * w * (F * mpmath.ncdf(w * d1) - K * mpmath.ncdf(w * d2))


def bsm_premium(kind, S, K, t, r, sigma, q):
    S, t, r, q = map(mpmath.mpf, (S, t, r, q))
    return black_premium(kind, S * mpmath.exp((r - q) * t), K, t, r, sigma)
