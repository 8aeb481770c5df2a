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


if __name__ == "__main__":
    from tables import table
    report(table)
