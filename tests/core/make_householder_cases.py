"""Writes householder_cases.inc: implied volatilities from mpmath at 60
digits, for the second solver's test (test_householder_implied_volatility.cpp).

Run with any Python that has mpmath:  python make_householder_cases.py

Every case is an undiscounted premium (r = 0, so U is the premium as
given), a forward F and a strike K, all doubles, and the expiry t. Its true
volatility is that of these doubles exactly: the root in sigma of the
Black-76 premium equal to U, found by mpmath. Its condition number is
  kappa = (beta + |d beta/dx| (1 + |x|)) / (s d beta/ds),
with x = ln(F/K), s = sigma sqrt(t) and beta = U / sqrt(F K): the premium's
share and that of x, which the solver forms from F and K in doubles.

Each row: kind, premium, F, K, t (hexadecimal doubles, exact), the true
volatility and kappa (decimal, 20 digits), and where the case comes from.
"""

import math
import pathlib
import random

import mpmath
from mpmath import mp, mpf

mp.dps = 60

HERE = pathlib.Path(__file__).resolve().parent


def black_terms(call, F, K, s):
    """The two terms whose difference is the undiscounted Black-76 premium."""
    F, K, s = mpf(F), mpf(K), mpf(s)
    d1 = mp.log(F / K) / s + s / 2
    d2 = d1 - s
    if call:
        return F * mp.ncdf(d1), K * mp.ncdf(d2)
    return K * mp.ncdf(-d2), F * mp.ncdf(-d1)


def black(call, F, K, s):
    """The undiscounted Black-76 premium at total volatility s, to 60
    digits: where the two terms cancel, they are formed with as many more
    digits as the cancellation takes."""
    if s == 0:
        return max(mpf(F) - K, 0) if call else max(mpf(K) - F, 0)
    first, second = black_terms(call, F, K, s)
    premium = first - second
    lost = 2000 if premium <= 0 else int(mp.log10(first / premium))
    if lost > 0:
        with mp.workdps(mp.dps + min(lost, 2000) + 20):
            first, second = black_terms(call, F, K, s)
            premium = first - second
    return +premium


def true_total_volatility(call, U, F, K):
    """The s whose premium is U, by bisection on ln s then Newton."""
    U = mpf(U)
    lo, hi = mpf("1e-12"), mpf(1)
    while black(call, F, K, lo) > U:
        lo /= 16
    while black(call, F, K, hi) < U:
        hi *= 2
    # Bisection in ln s to a few digits, then Newton's iteration.
    for _ in range(60):
        mid = mp.sqrt(lo * hi)
        if black(call, F, K, mid) < U:
            lo = mid
        else:
            hi = mid
    s = mp.sqrt(lo * hi)
    for _ in range(100):
        d1 = mp.log(mpf(F) / K) / s + s / 2
        vega = mpf(F) * mp.npdf(d1)
        step = (black(call, F, K, s) - U) / vega
        s -= step
        if abs(step) < s * mpf(10) ** -50:
            break
    return s


def kappa(call, U, F, K, s):
    F, K = mpf(F), mpf(K)
    x = mp.log(F / K)
    beta = mpf(U) / mp.sqrt(F * K)
    d1 = x / s + s / 2
    d2 = d1 - s
    if call:
        dx = (mp.exp(x / 2) * mp.ncdf(d1) + mp.exp(-x / 2) * mp.ncdf(d2)) / 2
    else:
        dx = -(mp.exp(-x / 2) * mp.ncdf(-d2) + mp.exp(x / 2) * mp.ncdf(-d1)) / 2
    ds = mp.exp(x / 2) * mp.npdf(d1)
    return (beta + abs(dx) * (1 + abs(x))) / (s * ds)


rows = []


def add(call, F, K, t, U, source):
    F, K, t, U = float(F), float(K), float(t), float(U)
    intrinsic = max(F - K, 0.0) if call else max(K - F, 0.0)
    bound = F if call else K
    # Only premiums that some volatility reproduces, from the least normal
    # double up.
    if not (intrinsic < U < bound) or U < 2.2250738585072014e-308:
        return
    s = true_total_volatility(call, U, F, K)
    sigma = s / mp.sqrt(mpf(t))
    k = kappa(call, U, F, K, s)
    rows.append((call, U, F, K, t, sigma, k, source))


def premium_at(call, F, K, s):
    return float(black(call, F, K, s))


# A moneyness grid by total volatility, calls and puts.
for x in (0.0, 1e-3, 0.03, 0.3, 1.0, 3.0, 10.0):
    for sign in ((1,) if x == 0 else (1, -1)):
        F, K = 100.0 * math.exp(sign * x), 100.0
        for s in (1e-3, 0.01, 0.05, 0.2, 0.6, 1.5, 3.0, 5.0):
            for call in (True, False):
                add(call, F, K, 1.0, premium_at(call, F, K, s), "grid")

# Random draws: ln(F/K) in [-5, 5], s log-uniform in [1e-3, 5], t in
# (1/365, 3), either kind.
rng = random.Random(27)
for _ in range(100):
    x = rng.uniform(-5.0, 5.0)
    F, K = 100.0 * math.exp(x), 100.0
    t = rng.choice((4 / 365, 0.25, 1.0, 2.75))
    s = math.exp(rng.uniform(math.log(1e-3), math.log(5.0)))
    call = rng.random() < 0.5
    add(call, F, K, t, premium_at(call, F, K, s), "random")

# Far from the money: ln(F/K) in [-50, 50], s up to 8, either kind.
for _ in range(30):
    x = rng.uniform(-50.0, 50.0)
    F, K = 100.0 * math.exp(x / 2), 100.0 * math.exp(-x / 2)
    s = math.exp(rng.uniform(math.log(0.05), math.log(8.0)))
    call = rng.random() < 0.5
    add(call, F, K, 1.0, premium_at(call, F, K, s), "far")

# Out-of-the-money premiums on a log scale down to 1e-300, moneyness up to 50.
for x in (0.0, -1e-3, -0.1, -1.0, -5.0, -20.0, -50.0):
    F, K = 100.0 * math.exp(x / 2), 100.0 * math.exp(-x / 2)
    for e in range(-300, 0, 23):
        U = 10.0 ** e * min(F, K)
        call = (e // 23) % 2 == 0
        # A call at x is out of the money; a put is at -x: swap F and K.
        add(call, F, K, 1.0, U, "tiny") if call else add(call, K, F, 1.0, U, "tiny")

# Just under the bound: U = bound (1 - 2^-k), both kinds, in and out of the
# money, out to |ln(F/K)| = 25, where e^(-|x|/2) and the in-the-money
# premium's time value must keep their digits.
for x in (0.0, 8e-4, 0.2, -0.2, 5.0, -5.0, 25.0, -25.0):
    F, K = 100.0 * math.exp(x), 100.0
    for k in (2, 8, 20, 35, 48, 51):
        for call in (True, False):
            bound = F if call else K
            add(call, F, K, 1.0, bound * (1 - 2.0**-k), "bound")

# A premium two ulps under its bound, in the money, where the time value
# over sqrt(F K) and e^(-x/2) round to the same double.
add(True, float.fromhex("0x1.9028dd6116edep+6"), float.fromhex("0x1.8fd726cb3d118p+6"), 1.0,
    float.fromhex("0x1.9028dd6116edcp+6"), "bound")

# The module's example of a premium that its tolerance cannot see.
for p in (1e-300, 1e-200, 1e-100, 1e-50, 1e-20, 1e-13):
    add(True, 99.38 * math.exp(3 / 365 * (0.0431 - 0.012)), 133.5, 3 / 365, p, "short")

with open(HERE / "householder_cases.inc", "w") as out:
    out.write("// kind, premium, F, K, t, sigma, kappa, source; from mpmath at 60\n")
    out.write("// digits, written by make_householder_cases.py\n")
    for call, U, F, K, t, sigma, k, source in rows:
        out.write(
            f"{{{'kCall' if call else 'kPut'}, {U.hex()}, {F.hex()}, {K.hex()}, {t.hex()}, "
            f"{mp.nstr(sigma, 20, min_fixed=0, max_fixed=0)}, "
            f"{mp.nstr(k, 20, min_fixed=0, max_fixed=0)}, \"{source}\"}},\n"
        )
print(len(rows), "cases")
