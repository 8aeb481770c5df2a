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

    python bench/iv_accuracy.py
"""

import math

import numpy as np

import strikeline as sl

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


if __name__ == "__main__":
    from tables import table
    report(table)
