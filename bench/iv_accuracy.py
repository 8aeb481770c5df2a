"""How closely the implied-volatility solver recovers the volatility that made
a premium, over a grid of moneyness, expiry and volatility, binned by the
undiscounted premium.

The solver stops once the model's undiscounted premium is within
(|U| + 1) * 1e-12 of the target U, an absolute amount: where the premium hardly
moves with the volatility (tiny premiums), that leaves the volatility loosely
determined. Each grid point is priced with black76_black_array at a forward
of 100 and r = 0 (so the premium is its own undiscounted value), the
out-of-the-money option (a put below the forward, a call at and above it),
and solved with black76_implied_volatility_array.

Two cases more: one short out-of-the-money call under a run of tiny
premiums, where the tolerance is all there is to the answer; and a grid of
options whose premiums are quoted in ticks of 0.01 on an underlying of 100.
The volatility that truly gives a premium is found by bisection on the
scalar (array) premium function itself, to the last bits of sigma.

Last, the chain's two solvers side by side (solver="newton", the module's
own, and solver="householder"): their relative error in sigma against the
volatility that truly gives each premium as given, computed with mpmath, by
band of the problem's condition number kappa; the tiny premiums of the same
short call; and their speed.

    python bench/iv_accuracy.py
"""

import math
import os
import sys
import time

import numpy as np

import strikeline as sl
from strikeline import chain

FORWARD = 100.0
MONEYNESS = np.geomspace(0.5, 2.0, 41)        # K / F
EXPIRIES = np.geomspace(1 / 365, 5.0, 25)     # years
VOLATILITIES = np.geomspace(0.01, 4.0, 40)
LIMIT = 1e-8                                   # the error the summary line looks for
# Bin edges of the undiscounted premium, below the first of which come
# premiums that are exactly zero (the formula underflowed) and those under it.
EDGES = [10.0 ** e for e in range(-10, 3, 2)]
SCALES = (1.0, 100.0, 10000.0)                 # forwards of the summary line


def grid(forward):
    K, t, sigma = (a.ravel() for a in np.meshgrid(forward * MONEYNESS, EXPIRIES, VOLATILITIES,
                                                  indexing="ij"))
    F = np.full(K.shape, forward)
    return F, K, t, sigma


def errors(forward=FORWARD, in_the_money=False):
    """(undiscounted premium, |sigma found - sigma|) for every grid point,
    the out-of-the-money option of each strike or the in-the-money one."""
    F, K, t, sigma = grid(forward)
    premium = np.empty_like(K)
    found = np.empty_like(K)
    below, above = ("c", "p") if in_the_money else ("p", "c")
    for flag, part in ((below, K < F), (above, K >= F)):
        args = (F[part].copy(), K[part].copy(), t[part].copy())
        premium[part] = sl.black76_black_array(flag, *args, 0.0, sigma[part].copy())
        found[part] = sl.black76_implied_volatility_array(
            premium[part].copy(), args[0], args[1], 0.0, args[2], flag)
    return premium, np.abs(found - sigma)


def bins(premium, error):
    """[(label, count, largest error)] per premium bin."""
    rows = []
    cases = [("0 (underflow)", premium == 0.0),
             (f"(0, {EDGES[0]:.0e})", (premium > 0.0) & (premium < EDGES[0]))]
    for low, high in zip(EDGES, EDGES[1:] + [math.inf]):
        label = f"[{low:.0e}, {high:.0e})" if high != math.inf else f">= {low:.0e}"
        cases.append((label, (premium >= low) & (premium < high)))
    for label, inside in cases:
        if inside.any():
            rows.append((label, int(inside.sum()), float(error[inside].max())))
    return rows


def threshold(premium, error, limit=LIMIT):
    """The largest premium at which the error still exceeds `limit`: above
    it, every grid point is recovered to within `limit`."""
    worse = error > limit
    return float(premium[worse].max()) if worse.any() else 0.0


def bisect(premium_of, target, steps=200):
    """The sigma at which `premium_of(sigma)` (rising with sigma) meets
    `target`, element by element, by bisection on [1e-6, 5] down to the last
    bits of sigma: `steps` halvings of the bracket."""
    lo, hi = np.full(target.shape, 1e-6), np.full(target.shape, 5.0)
    for _ in range(steps):
        mid = (lo + hi) * 0.5
        below = premium_of(mid) < target
        lo, hi = np.where(below, mid, lo), np.where(below, hi, mid)
    return (lo + hi) * 0.5


# One short out-of-the-money call (Black-Scholes-Merton) and a run of tiny
# premiums for it.
TINY = {"S": 99.38, "K": 133.5, "t": 3 / 365, "r": 0.0431, "q": 0.012}
TINY_PREMIUMS = (1e-300, 1e-200, 1e-100, 1e-50, 1e-20, 1e-13, 1e-12, 1e-11, 1e-10, 1e-8, 1e-6)


def tiny_premiums():
    """[(premium, the solver's sigma, the sigma that gives the premium)] for
    the short call TINY."""
    S, K, t, r, q = TINY["S"], TINY["K"], TINY["t"], TINY["r"], TINY["q"]
    price = np.array(TINY_PREMIUMS)
    ones = np.ones(price.size)
    found = sl.bsm_implied_volatility_array(price, S * ones, K * ones, t * ones, r, q, "c")
    true = bisect(lambda sigma: sl.bsm_black_scholes_merton_array(
        "c", S * ones, K * ones, t * ones, r, sigma, q), price)
    return list(zip(TINY_PREMIUMS, found.tolist(), true.tolist()))


# Premiums quoted in ticks: spot 100, r = 0.03, Black-Scholes; strikes 70 to
# 130 every 2.5, eight expiries from a week to two years, seven volatilities;
# each option's model premium rounded to the tick, and those that round to 0
# left out (they give 1e-6).
TICK = 0.01
TICK_SPOT, TICK_RATE = 100.0, 0.03
TICK_STRIKES = np.arange(70.0, 130.0 + 1e-9, 2.5)
TICK_EXPIRIES = np.array([7, 14, 30, 60, 91, 182, 365, 730]) / 365
TICK_VOLATILITIES = np.array([0.1, 0.15, 0.2, 0.3, 0.45, 0.6, 0.8])


def tick_quotes(in_the_money=False):
    """(options solved, options refused, largest |sigma found - sigma that
    gives the quoted premium|) over the tick grid, its out-of-the-money
    options (calls at and above the spot, puts below) or its in-the-money
    ones."""
    K, t, sigma = (a.ravel() for a in np.meshgrid(TICK_STRIKES, TICK_EXPIRIES, TICK_VOLATILITIES,
                                                  indexing="ij"))
    solved, refused, largest = 0, 0, 0.0
    for flag, part in (("c", K >= TICK_SPOT), ("p", K < TICK_SPOT)):
        if in_the_money:
            flag = "p" if flag == "c" else "c"
        S, Kp, tp = np.full(int(part.sum()), TICK_SPOT), K[part].copy(), t[part].copy()
        premium = sl.bs_black_scholes_array(flag, S, Kp, tp, TICK_RATE, sigma[part].copy())
        price = np.round(premium / TICK) * TICK
        quoted = price > 0.0
        S, Kp, tp, price = S[quoted], Kp[quoted], tp[quoted], price[quoted]
        found = sl.bs_implied_volatility_array(price, S, Kp, tp, TICK_RATE, flag)
        true = bisect(lambda s: sl.bs_black_scholes_array(flag, S, Kp, tp, TICK_RATE, s), price)
        fine = ~np.isnan(found)  # a premium rounded below the intrinsic value is refused
        solved += int(fine.sum())
        refused += int((~fine).sum())
        if fine.any():
            largest = max(largest, float(np.abs(found - true)[fine].max()))
    return solved, refused, largest


def report(table):
    premium, error = errors()
    rows = [(label, f"{count:,}", f"{largest:.1e}") for label, count, largest in bins(premium, error)]
    table(f"Implied volatility recovered, largest |sigma found - sigma| by undiscounted premium "
          f"(F = {FORWARD:g}, K/F {MONEYNESS[0]:g} to {MONEYNESS[-1]:g}, "
          f"t {EXPIRIES[0] * 365:.0f} day to {EXPIRIES[-1]:g} years, "
          f"sigma {VOLATILITIES[0]:g} to {VOLATILITIES[-1]:g})",
          ("undiscounted premium", "options", "largest error"), rows)
    # The tolerance is absolute while the vega grows with the forward: the
    # premium below which the volatility is loose depends on the scale.
    for forward in SCALES:
        premium, error = errors(forward)
        print(f"forward {forward:>7g}: error above {LIMIT:.0e} only for undiscounted premiums "
              f"up to {threshold(premium, error):.1e}")
    # In the money the premium carries the intrinsic value: the tolerance
    # grows with it, and the model's own premium can round below intrinsic
    # value by more than the solver's 1e-14 slack, which it refuses (NaN).
    premium, error = errors(FORWARD, in_the_money=True)
    F, K, _, _ = grid(FORWARD)
    time_value = premium - np.abs(F - K)
    refused = np.isnan(error)
    print(f"in the money, forward {FORWARD:g}: error above {LIMIT:.0e} only for time values up to "
          f"{threshold(time_value[~refused], error[~refused]):.1e}; "
          f"{refused.sum()} of {refused.size:,} model premiums refused as below intrinsic value")
    table(f"Tiny premiums of one call (S = {TINY['S']:g}, K = {TINY['K']:g}, t = 3 days, "
          f"r = {TINY['r']:g}, q = {TINY['q']:g}): the solver's sigma and the sigma that gives "
          "the premium", ("premium", "solver", "true sigma"),
          [(f"{p:.0e}", f"{found:.6g}", f"{true:.6g}") for p, found, true in tiny_premiums()])
    for in_the_money in (False, True):
        solved, refused, largest = tick_quotes(in_the_money)
        print(f"premiums in ticks of {TICK:g}, {'in' if in_the_money else 'out of'} the money: "
              f"{solved} options solved, largest error {largest:.1e}; {refused} refused")


# ------------------------------------------------------------------ the two solvers

EPS = 2.0 ** -53
SOLVERS = ("newton", "householder")
# The bands of kappa; past 0.01 / EPS the doubles do not fix sigma.
KAPPA_EDGES = (10.0, 100.0, 1e4, 1e8, 0.01 / EPS)
KAPPA_LABELS = ("<= 10", "10 to 100", "100 to 1e4", "1e4 to 1e8", "1e8 to 0.01/eps",
                "> 0.01/eps")
BOUND = 8.0                                    # the bound in units of EPS (1 + kappa)
DIGITS = 50                                    # mpmath's working precision
# The cases: a grid of moneyness x = ln(F/K) by total volatility s, random
# draws, out-of-the-money premiums on a log scale and premiums just under
# the bound.
GRID_X = (-8.0, -3.0, -1.0, -0.25, -0.01, 0.0, 0.01, 0.25, 1.0, 3.0, 8.0)
GRID_S = np.geomspace(1e-3, 5.0, 12)
DRAWS = 150
OTM_EXPONENTS = (-300, -250, -200, -150, -100, -50, -30, -20, -15, -10, -5)
BELOW_BOUND = (1e-1, 1e-3, 1e-6, 1e-9, 1e-12, 1e-14)
SPEED_OPTIONS, SPEED_ROUNDS = 200_000, 5


def _mpmath():
    import mpmath
    return mpmath


def _normalised(mp, x, s):
    """The normalised call premium b(x, s) = e^(x/2) N(x/s + s/2) -
    e^(-x/2) N(x/s - s/2), and its derivatives by s and by x."""
    d1, d2 = x / s + s / 2, x / s - s / 2
    up, down = mp.exp(x / 2), mp.exp(-x / 2)
    n1, n2 = mp.ncdf(d1), mp.ncdf(d2)
    b = up * n1 - down * n2
    by_s = up * mp.npdf(d1)
    by_x = (up * n1 + down * n2) / 2
    return b, by_s, by_x


def true_volatility(flag, U, F, K, t):
    """(sigma, kappa) for the undiscounted premium U of a call ("c") or a
    put ("p") on the forward F at strike K, as the doubles given: the
    volatility that gives U exactly, and the condition number
    kappa = (beta + |db/dx| (1 + |x|)) / (s db/ds), with x = ln(F/K),
    beta = U / sqrt(F K) and s = sigma sqrt(t). A put at x is a call at -x;
    an in-the-money call is its intrinsic value and the out-of-the-money
    call at -x, whose premium the search matches. None for a premium at or
    beyond its bounds."""
    mpmath = _mpmath()
    with mpmath.workdps(DIGITS):
        mp = mpmath.mp
        x = mp.log(mp.mpf(F) / mp.mpf(K))
        xc = x if flag == "c" else -x
        beta = mp.mpf(U) / mp.sqrt(mp.mpf(F) * mp.mpf(K))
        time_value = beta - max(mp.exp(xc / 2) - mp.exp(-xc / 2), 0)
        if time_value <= 0 or beta >= mp.exp(xc / 2):
            return None
        out = -abs(xc)
        target = mp.log(time_value)

        def g(s):
            return mp.log(_normalised(mp, out, s)[0]) - target

        # Bisection on ln s, then Newton's steps on ln b, which converge at
        # once from there. Below s = time value / 2 the time value is under
        # a fifth of its target, and below |x| / 50 under e^-1250: either
        # starts the bracket below the root.
        lo, hi = mp.log(max(time_value / 2, abs(x) / 50)), mp.log(mp.mpf(400))
        assert g(mp.exp(lo)) < 0 < g(mp.exp(hi))
        for _ in range(32):
            mid = (lo + hi) / 2
            if g(mp.exp(mid)) < 0:
                lo = mid
            else:
                hi = mid
        s = mp.exp((lo + hi) / 2)
        for _ in range(12):
            b, by_s, _ = _normalised(mp, out, s)
            step = (mp.log(b) - target) * b / by_s
            s -= step
            if abs(step) < s * mp.mpf(10) ** (10 - DIGITS):
                break
        else:
            raise ArithmeticError(f"no convergence for {(flag, U, F, K, t)}")
        _, by_s, by_x = _normalised(mp, xc, s)
        kappa = (beta + abs(by_x) * (1 + abs(x))) / (s * by_s)
        return float(s / mp.sqrt(mp.mpf(t))), float(kappa)


def _grid_cases():
    """(flag, price, F, K, t): a moneyness grid by total volatility, priced
    by the module at F = 100, t = 1 and r = 0 (so that the price is its own
    undiscounted premium); random draws; out-of-the-money premiums on a log
    scale down to 1e-300; and premiums just under the bound."""
    cases = []
    for x in GRID_X:
        for s in GRID_S:
            for flag in ("c", "p"):
                K = 100.0 * math.exp(-x)
                price = sl.black76_black(flag, 100.0, K, 1.0, 0.0, float(s))
                cases.append((flag, price, 100.0, K, 1.0))
    rng = np.random.default_rng(27)
    for _ in range(DRAWS):
        x, s = rng.uniform(-3.0, 3.0), math.exp(rng.uniform(math.log(1e-2), math.log(3.0)))
        t = math.exp(rng.uniform(math.log(4 / 365), math.log(2.0)))
        flag = str(rng.choice(["c", "p"]))
        K = 100.0 * math.exp(-x)
        price = sl.black76_black(flag, 100.0, K, t, 0.0, s / math.sqrt(t))
        cases.append((flag, price, 100.0, K, t))
    for x in (-0.3, -2.0, -10.0, 0.3, 2.0):
        flag = "c" if x < 0 else "p"  # out of the money
        for exponent in OTM_EXPONENTS:
            cases.append((flag, 10.0 ** exponent, 100.0 * math.exp(x), 100.0, 0.25))
    for x in (-1.0, 0.0, 1.0):
        F = 100.0 * math.exp(x)
        for flag in ("c", "p"):
            bound = F if flag == "c" else 100.0
            for delta in BELOW_BOUND:
                cases.append((flag, bound * (1.0 - delta), F, 100.0, 1.0))
    return cases


def solve_both(cases):
    """Each solver's sigma for each case, through the chain (Black-76, r =
    0): solver -> array."""
    flag, price, F, K, t = (np.array(column) for column in zip(*cases))
    return {solver: chain.implied_volatility("black76", price=price, F=F, K=K, r=0.0, t=t,
                                             flag=flag, solver=solver, as_frame=False)
            for solver in SOLVERS}


def by_kappa():
    """([(band, cases, {solver: (largest relative error, largest in units
    of EPS (1 + kappa), cases beyond BOUND units)})], cases tried, cases
    inside their bounds) over the cases of _grid_cases that lie strictly
    inside their bounds; the last band, where EPS kappa > 0.01, with no
    errors (any sigma >= 0 is as good as another there)."""
    cases = _grid_cases()
    found = solve_both(cases)
    truths = [true_volatility(flag, price, F, K, t) for flag, price, F, K, t in cases]
    inside = np.array([i for i, truth in enumerate(truths) if truth is not None])
    sigma = np.array([truths[i][0] for i in inside])
    kappa = np.array([truths[i][1] for i in inside])
    rows = []
    for (low, high), label in zip(zip((0.0, *KAPPA_EDGES), (*KAPPA_EDGES, math.inf)),
                                  KAPPA_LABELS):
        band = (kappa > low) & (kappa <= high)
        errors = {}
        if band.any() and high != math.inf:
            for solver in SOLVERS:
                got = found[solver][inside][band]
                relative = np.abs(got - sigma[band]) / sigma[band]
                relative = np.where(np.isnan(relative), math.inf, relative)
                units = relative / (EPS * (1.0 + kappa[band]))
                errors[solver] = (float(relative.max()), float(units.max()),
                                  int((units > BOUND).sum()))
        rows.append((label, int(band.sum()), errors))
    return rows, len(cases), len(inside)


def tiny_premiums_both():
    """[(premium, {solver: sigma}, true sigma)] for the short call TINY: the
    forward and the undiscounted premium formed as the module forms them,
    the truth by mpmath."""
    S, K, t, r, q = TINY["S"], TINY["K"], TINY["t"], TINY["r"], TINY["q"]
    price = np.array(TINY_PREMIUMS)
    found = {solver: chain.implied_volatility("bsm", price=price, S=S, K=K, t=t, r=r, q=q,
                                              flag="c", solver=solver, as_frame=False)
             for solver in SOLVERS}
    F = S * math.exp(t * (r - q))
    rows = []
    for i, p in enumerate(TINY_PREMIUMS):
        truth = true_volatility("c", p * math.exp(t * r), F, K, t)
        rows.append((p, {solver: float(found[solver][i]) for solver in SOLVERS}, truth[0]))
    return rows


def speed(n=SPEED_OPTIONS, rounds=SPEED_ROUNDS):
    """{solver: best ns per option} of chain.implied_volatility on one
    thread over n quoted Black-Scholes-Merton options (bench/chain_solver.py's
    chain), the solvers timed in turn."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import chain_solver
    finally:
        sys.path.pop(0)
    inputs, _ = chain_solver.quoted(n)
    best = dict.fromkeys(SOLVERS, math.inf)
    for _ in range(rounds):
        for solver in SOLVERS:
            start = time.process_time()
            chain.implied_volatility("bsm", **inputs, solver=solver, threads=1)
            best[solver] = min(best[solver], (time.process_time() - start) / n * 1e9)
    return best


def report_solvers(table):
    rows, count, inside = by_kappa()
    table(f"The two solvers against mpmath, by kappa ({inside} of {count} cases inside their "
          f"bounds): largest relative error in sigma, largest in units of eps (1 + kappa), "
          f"cases beyond {BOUND:g} units",
          ("kappa", "cases", *(f"{s} {what}" for s in SOLVERS
                               for what in ("error", "units", "beyond"))),
          [(label, cases, *(cell for s in SOLVERS for cell in (
              (f"{errors[s][0]:.1e}", f"{errors[s][1]:.1e}", errors[s][2]) if errors
              else ("", "", ""))))
           for label, cases, errors in rows])
    table("Tiny premiums of the short call, both solvers", ("premium", *SOLVERS, "true sigma"),
          [(f"{p:.0e}", *(f"{found[s]:.9g}" for s in SOLVERS), f"{true:.9g}")
           for p, found, true in tiny_premiums_both()])
    best = speed()
    print("one thread, ns per option: " + ", ".join(f"{s} {best[s]:.0f}" for s in SOLVERS)
          + f"; householder / newton {best['householder'] / best['newton']:.2f}")


if __name__ == "__main__":
    from tables import table
    report(table)
    report_solvers(table)
