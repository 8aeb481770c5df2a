"""Implied volatility under the three models: round trips through the module's
own premiums, repricing against mpmath, the range checks and their slack, zero
and negative premiums, expiry, NaN inputs, the Black-76 rate/time order, and
the flag's place as the last parameter."""

import math

import mpmath
import numpy as np
import pytest

import reference
import strikeline as sl

BELOW = "price is below intrinsic value"
ABOVE = "price exceeds theoretical maximum"
NAN = "nan"            # expected result: a NaN volatility, no exception
CAP = "cap"            # expected result: just below the 5.0 end of the bracket
LOW = 1e-6             # the volatility reported at (or a hair below) intrinsic value


# Each model by its own parameters, so that rows can be written once:
# (kind, X, K, t, r, q) with X the spot (bs, bsm) or the forward (black76).
def premium(model, kind, X, K, t, r, sigma, q=0.0):
    if model == "bs":
        return sl.bs_black_scholes(kind, X, K, t, r, sigma)
    if model == "bsm":
        return sl.bsm_black_scholes_merton(kind, X, K, t, r, sigma, q)
    return sl.black76_black(kind, X, K, t, r, sigma)


def solve(model, kind, price, X, K, t, r, q=0.0):
    if model == "bs":
        return sl.bs_implied_volatility(price, X, K, t, r, kind)
    if model == "bsm":
        return sl.bsm_implied_volatility(price, X, K, t, r, q, kind)
    return sl.black76_implied_volatility(price, X, K, r, t, kind)   # rate before time


def solve_array(model, kind, price, X, K, t, r, q=0.0):
    """The same values through the array form, one element."""
    price, X, K, t = (np.array([v], dtype=np.float64) for v in (price, X, K, t))
    if model == "bs":
        got = sl.bs_implied_volatility_array(price, X, K, t, r, kind)
    elif model == "bsm":
        got = sl.bsm_implied_volatility_array(price, X, K, t, r, q, kind)
    else:
        got = sl.black76_implied_volatility_array(price, X, K, r, t, kind)
    assert got.shape == (1,)
    return float(got[0])


def forward(model, X, t, r, q=0.0):
    if model == "bs":
        return X * math.exp(t * r)
    if model == "bsm":
        return X * math.exp(t * (r - q))
    return X


def undiscounted_vega(F, K, t, sigma):
    """F sqrt(t) phi(d1): how much the undiscounted premium moves per unit of
    volatility, written out here rather than taken from the module."""
    v = sigma * math.sqrt(t)
    d1 = (math.log(F / K) + t * sigma * sigma / 2) / v
    return F * math.sqrt(t) * math.exp(-d1 * d1 / 2) / math.sqrt(2 * math.pi)


def outcome(thunk):
    """The result of a solve as one comparable value: the volatility, or the
    message of the ValueError it raised."""
    try:
        return thunk()
    except ValueError as error:
        return str(error)


def matches(got, expected):
    if expected == NAN:
        return isinstance(got, float) and math.isnan(got)
    if expected == CAP:
        return isinstance(got, float) and 5.0 - 1e-14 < got < 5.0
    return got == expected


# ---------------------------------------------------------------- round trips

MONEYNESS = (0.5, 0.8, 0.95, 1.0, 1.05, 1.25, 2.0)       # K / X
EXPIRIES = (1 / 365, 0.1, 0.5, 1.0, 5.0)
VOLATILITIES = (0.01, 0.05, 0.2, 0.5, 1.0, 2.0, 4.0)


@pytest.mark.parametrize("r, q", [(0.03, 0.015), (-0.01, 0.04)])
@pytest.mark.parametrize("kind", ["c", "p"])
@pytest.mark.parametrize("model", ["bs", "bsm", "black76"])
def test_round_trip_through_the_module_premiums(model, kind, r, q):
    """Price at sigma, solve, and get sigma back.

    The solver stops once the undiscounted premium is within
    eps = (|U| + 1) * 1e-12; each of the two premium evaluations (the one that
    made the price, the one inside the solver) adds rounding of a few ulps of
    F and K, allowed generously as 1e-13 * (F + K). Divided by the vega that
    is a volatility error; the Newton step test adds (s + 1) * 1e-12 and the
    bisection width 1e-14, covered by 2e-12 * (sigma + 1). Where that
    allowance exceeds 1e-6 the premium barely depends on sigma (deep in or
    out of the money), and the row is checked in premium terms instead: the
    volatility returned must reprice within the same tolerances.

    Deep in the money the rounded model premium can sit a fraction of an ulp
    below intrinsic value, beyond the 1e-14 slack; that BelowIntrinsic is the
    only failure accepted, and only within 4 ulps of the intrinsic value."""
    S = 100.0
    problems = []
    checked_in_sigma = rows = 0
    for m in MONEYNESS:
        K = S * m
        for t in EXPIRIES:
            F = forward(model, S, t, r, q)
            intrinsic = max(F - K, 0.0) if kind == "c" else max(K - F, 0.0)
            for sigma in VOLATILITIES:
                rows += 1
                row = (model, kind, S, K, t, r, q, sigma)
                price = premium(model, kind, S, K, t, r, sigma, q)
                U = price * math.exp(t * r)
                got = outcome(lambda: solve(model, kind, price, S, K, t, r, q))
                if isinstance(got, str):
                    if not (got == BELOW and intrinsic - U <= 4 * math.ulp(max(F, K))):
                        problems.append((row, got, intrinsic - U))
                    continue
                eps = (abs(U) + 1.0) * 1e-12
                rounding = 1e-13 * (F + K)
                vega = undiscounted_vega(F, K, t, sigma)   # may underflow to 0
                allowance = (eps + rounding) / vega if vega > 0.0 else math.inf
                if allowance <= 1e-6:
                    checked_in_sigma += 1
                    if abs(got - sigma) > allowance + 2e-12 * (sigma + 1.0):
                        problems.append((row, got, allowance))
                    continue
                repriced = premium(model, kind, S, K, t, r, got, q) * math.exp(t * r)
                slack = undiscounted_vega(F, K, t, got) * 2e-12 * (got + 1.0)
                if not abs(repriced - U) <= eps + rounding + slack:
                    problems.append((row, got, repriced - U))
    assert problems == []
    # The grid must mostly test volatilities, not just repricing.
    assert checked_in_sigma >= 0.7 * rows, (checked_in_sigma, rows)


# -------------------------------------------------- an independent repricing

# (model, kind, price, X, K, t, r, q), prices chosen by hand rather than made
# by the module: at, in and out of the money, tiny premiums (where the absolute
# part of the tolerance decides), very short and long expiries, negative rates,
# high volatility, and a deep in-the-money option at a tiny expiry whose first
# Newton step leaves the bracket.
SAMPLE = [
    ("bs", "c", 10.0, 100.0, 100.0, 1.0, 0.05, 0.0),
    ("bs", "p", 0.01, 100.0, 60.0, 0.25, 0.02, 0.0),
    ("bs", "c", 60.0, 100.0, 100.0, 4.0, 0.05, 0.0),
    ("bs", "p", 25.0, 100.0, 120.0, 2.0, -0.01, 0.0),
    ("bs", "p", 1e-12, 100.0, 90.0, 1e-4, 0.05, 0.0),
    ("bsm", "c", 3.5, 50.0, 55.0, 0.5, 0.03, 0.02),
    ("bsm", "p", 1e-6, 1000.0, 500.0, 0.1, 0.01, 0.05),
    ("bsm", "c", 0.4, 100.0, 100.0, 1 / 365, 0.1, 0.05),
    ("bsm", "p", 40.0, 100.0, 100.0, 10.0, 0.0, 0.03),
    ("black76", "c", 2.0, 80.0, 100.0, 3.0, 0.05, 0.0),
    ("black76", "p", 20.5, 80.0, 100.0, 0.5, 0.0, 0.0),
    ("black76", "c", 1e-20, 1.0, 2.0, 1.0, 0.0, 0.0),
    ("black76", "p", 1.3, 1.0, 2.0, 1.0, 0.0, 0.0),
    ("black76", "c", 0.123456789, 1.0, 1.0, 0.75, 0.02, 0.0),
    ("black76", "c", 1e-4, 1e4, 1e4, 1e-6, 0.0, 0.0),
    ("black76", "p", 3000.0, 1e4, 1e4, 30.0, 0.0, 0.0),
    ("black76", "c", 10.001, 100.0, 90.0, 1e-4, 0.0, 0.0),
]


@pytest.mark.parametrize("model, kind, price, X, K, t, r, q", SAMPLE)
def test_volatility_reprices_at_high_precision(model, kind, price, X, K, t, r, q):
    """The volatility returned reproduces the undiscounted premium
    U = price * exp(r t) in 40-digit arithmetic, to the solver's tolerance
    eps = (|U| + 1) * 1e-12, plus vega * 1e-14 for a bisection that ends on
    the width of its bracket, plus 1e-15 * (F + K) for the solver's own
    double-precision evaluation of the premium."""
    sigma = solve(model, kind, price, X, K, t, r, q)
    assert 1e-6 < sigma < 5.0
    mp = mpmath.mpf
    F = mp(X) if model == "black76" else mp(X) * mpmath.exp((mp(r) - mp(q)) * mp(t))
    U = mp(price) * mpmath.exp(mp(r) * mp(t))
    repriced = reference.black_premium(kind, F, K, t, 0.0, sigma)   # r = 0: undiscounted
    s = mp(sigma)
    d1 = (mpmath.log(F / K) + t * s * s / 2) / (s * mpmath.sqrt(t))
    vega = F * mpmath.sqrt(t) * mpmath.npdf(d1)
    tolerance = (abs(U) + 1) * mp("1e-12") + vega * mp("1e-14") + mp("1e-15") * (F + K)
    assert abs(repriced - U) < tolerance, (float(repriced - U), float(tolerance))


# ----------------------------------------------------------- the range checks

# With r = q = 0 the premium is its own undiscounted value and every model's
# forward is X, so the slack of 1e-14 can be placed exactly. (kind, price, X,
# K, expected).
RANGE = [
    # at intrinsic value, and up to the slack below it
    ("c", 0.5, 1.0, 0.5, LOW),
    ("c", 0.5 - 1e-14, 1.0, 0.5, LOW),
    ("c", 0.5 - 2e-14, 1.0, 0.5, BELOW),
    ("p", 0.5 - 1e-14, 0.5, 1.0, LOW),
    ("p", 0.5 - 2e-14, 0.5, 1.0, BELOW),
    # the maximum (F for a call, K for a put), and up to the slack above it:
    # accepted, but no volatility in the bracket reaches it
    ("c", 1.0, 1.0, 0.5, CAP),
    ("c", 1.0 + 1e-14, 1.0, 0.5, CAP),
    ("c", 1.0 + 2e-14, 1.0, 0.5, ABOVE),
    ("p", 1.0 + 1e-14, 0.5, 1.0, CAP),
    ("p", 1.0 + 2e-14, 0.5, 1.0, ABOVE),
    # zero premiums: out of and at the money give the low volatility
    ("c", 0.0, 1.0, 2.0, LOW),
    ("p", 0.0, 2.0, 1.0, LOW),
    ("c", -0.0, 1.0, 2.0, LOW),
    ("c", 0.0, 1.0, 1.0, LOW),
    ("p", 0.0, 1.0, 0.5, LOW),
    ("c", 0.0, 1.0, 0.5, BELOW),          # in the money
    # negative premiums: within the slack of zero, then beyond it
    ("c", -1e-15, 1.0, 2.0, LOW),
    ("p", -1e-14, 2.0, 1.0, LOW),
    ("c", -2e-14, 1.0, 2.0, BELOW),
    ("p", -1.0, 2.0, 1.0, BELOW),
    # a negative strike puts intrinsic value (110) above the maximum (100):
    # the checks run below intrinsic, above maximum, at intrinsic, in order
    ("c", 105.0, 100.0, -10.0, BELOW),
    ("c", 110.0, 100.0, -10.0, ABOVE),
    ("p", 110.0, -10.0, 100.0, ABOVE),
]


@pytest.mark.parametrize("model", ["bs", "bsm", "black76"])
@pytest.mark.parametrize("kind, price, X, K, expected", RANGE)
def test_range_checks_and_their_slack(model, kind, price, X, K, expected):
    got = outcome(lambda: solve(model, kind, price, X, K, 1.0, 0.0, 0.0))
    assert matches(got, expected), got


def discount(r, t):
    return math.exp(-r * t)


# The discounted no-arbitrage range of each model, written out independently:
# (model, kind, X, K, t, r, q, lowest premium, highest premium).
DISCOUNTED_BOUNDS = [
    ("bs", "c", 100.0, 80.0, 2.0, 0.05, 0.0,
     100.0 - 80.0 * discount(0.05, 2.0), 100.0),
    ("bs", "p", 80.0, 100.0, 2.0, 0.05, 0.0,
     100.0 * discount(0.05, 2.0) - 80.0, 100.0 * discount(0.05, 2.0)),
    ("bsm", "c", 100.0, 80.0, 2.0, 0.05, 0.03,
     100.0 * discount(0.03, 2.0) - 80.0 * discount(0.05, 2.0), 100.0 * discount(0.03, 2.0)),
    ("bsm", "p", 80.0, 100.0, 2.0, 0.05, 0.03,
     100.0 * discount(0.05, 2.0) - 80.0 * discount(0.03, 2.0), 100.0 * discount(0.05, 2.0)),
    ("black76", "c", 100.0, 80.0, 2.0, 0.05, 0.0,
     20.0 * discount(0.05, 2.0), 100.0 * discount(0.05, 2.0)),
    ("black76", "p", 80.0, 100.0, 2.0, 0.05, 0.0,
     20.0 * discount(0.05, 2.0), 100.0 * discount(0.05, 2.0)),
    # a negative rate discounts upward
    ("black76", "c", 100.0, 80.0, 2.0, -0.02, 0.0,
     20.0 * discount(-0.02, 2.0), 100.0 * discount(-0.02, 2.0)),
    ("bs", "p", 80.0, 100.0, 2.0, -0.02, 0.0,
     100.0 * discount(-0.02, 2.0) - 80.0, 100.0 * discount(-0.02, 2.0)),
]


@pytest.mark.parametrize("model, kind, X, K, t, r, q, lowest, highest", DISCOUNTED_BOUNDS)
def test_discounted_bounds_of_each_model(model, kind, X, K, t, r, q, lowest, highest):
    """A relative step of 1e-9 inside or outside each end decides the answer;
    it is far larger than the slack and the rounding of the bounds."""
    def at(price):
        return outcome(lambda: solve(model, kind, price, X, K, t, r, q))

    assert at(lowest * (1 - 1e-9)) == BELOW
    assert at(highest * (1 + 1e-9)) == ABOVE
    for inside in (lowest * (1 + 1e-9), highest * (1 - 1e-9)):
        got = at(inside)
        assert isinstance(got, float) and 1e-6 <= got < 5.0, (inside, got)


# ----------------------------------------------------------------- expiry

# t = 0: (model, kind, price, X, K, r, expected). With no time left every
# volatility gives the intrinsic value, so a premium above it by more than the
# tolerance walks the bisection up to the top of its bracket; exp(0 * r) = 1
# leaves the premium undiscounted whatever the rate.
EXPIRED = [
    ("bs", "c", 11.0, 110.0, 100.0, 0.05, CAP),          # in the money
    ("bs", "p", 1.0, 110.0, 100.0, 0.05, CAP),           # out of the money
    ("bsm", "c", 2.0, 90.0, 100.0, 0.05, CAP),
    ("bsm", "p", 10.5, 90.0, 100.0, -0.01, CAP),
    ("black76", "c", 1e-6, 90.0, 100.0, 0.05, CAP),
    ("black76", "p", 15.0, 90.0, 100.0, 0.05, CAP),
    ("black76", "c", 10.0, 110.0, 100.0, 0.05, LOW),     # exactly intrinsic
    ("black76", "p", 0.0, 110.0, 100.0, 0.05, LOW),
    ("bs", "c", 9.0, 110.0, 100.0, 0.05, BELOW),
]


@pytest.mark.parametrize("model, kind, price, X, K, r, expected", EXPIRED)
def test_at_expiry(model, kind, price, X, K, r, expected):
    got = outcome(lambda: solve(model, kind, price, X, K, 0.0, r, 0.02))
    assert matches(got, expected), got


# ------------------------------------------------------------------ NaN inputs

# (model, kind, price, X, K, t, r, q, expected). Past the range checks a NaN
# premium, forward, strike, time or rate, or a NaN undiscounted premium, has
# no volatility: NaN, not a number near the low end of the bracket. A NaN
# forward or strike makes the intrinsic value 0 and the maximum NaN or the
# other input, so some rows are still decided by a range check first.
nan, inf = math.nan, math.inf
NAN_CASES = [
    ("black76", "c", nan, 100.0, 100.0, 1.0, 0.05, 0.0, NAN),
    ("black76", "c", 5.0, nan, 100.0, 1.0, 0.05, 0.0, NAN),
    ("black76", "p", 5.0, 100.0, nan, 1.0, 0.05, 0.0, NAN),
    ("black76", "c", 5.0, 100.0, 100.0, nan, 0.05, 0.0, NAN),
    ("black76", "p", 5.0, 100.0, 100.0, 1.0, nan, 0.0, NAN),
    ("black76", "c", 0.0, 100.0, 100.0, nan, 0.05, 0.0, NAN),   # 0 * exp(NaN) is NaN
    ("black76", "c", 5.0, 100.0, 100.0, 0.0, inf, 0.0, NAN),    # U is NaN: 0 * inf
    ("bs", "p", 5.0, nan, 100.0, 1.0, 0.05, 0.0, NAN),          # forward from S
    ("bs", "c", nan, 100.0, 100.0, 1.0, 0.05, 0.0, NAN),
    ("bsm", "c", 5.0, 100.0, 100.0, 1.0, 0.05, nan, NAN),       # forward from q
    ("bsm", "p", 5.0, 100.0, 100.0, 1.0, nan, 0.01, NAN),
    # decided by a range check before the NaN is looked at
    ("black76", "c", 0.0, nan, 100.0, 1.0, 0.05, 0.0, LOW),
    ("black76", "p", 0.0, 100.0, nan, 1.0, 0.05, 0.0, LOW),
    ("black76", "c", -1e-13, nan, 100.0, 1.0, 0.0, 0.0, BELOW),
    ("black76", "p", -1.0, 100.0, nan, 1.0, 0.05, 0.0, BELOW),
    ("black76", "p", 150.0, nan, 100.0, 1.0, 0.0, 0.0, ABOVE),
    ("black76", "c", 150.0, 100.0, nan, 1.0, 0.0, 0.0, ABOVE),
    ("bs", "p", 150.0, nan, 100.0, 1.0, 0.0, 0.0, ABOVE),
    ("bsm", "c", 0.0, 100.0, 100.0, 1.0, 0.05, nan, LOW),
    # the bound is the NaN input itself: nothing stops it before the search
    ("black76", "p", 150.0, 100.0, nan, 1.0, 0.0, 0.0, NAN),
    ("black76", "c", 150.0, nan, 100.0, 1.0, 0.0, 0.0, NAN),
]


@pytest.mark.parametrize("model, kind, price, X, K, t, r, q, expected", NAN_CASES)
def test_nan_inputs(model, kind, price, X, K, t, r, q, expected):
    got = outcome(lambda: solve(model, kind, price, X, K, t, r, q))
    assert matches(got, expected), got
    # the array form stores the same volatility, and NaN for an error
    element = solve_array(model, kind, price, X, K, t, r, q)
    if expected in (BELOW, ABOVE, NAN):
        assert math.isnan(element)
    else:
        assert element == expected


# ------------------------------------------------------ model to solver mapping

@pytest.mark.parametrize("kind, price, S, K, t, r, q", [
    ("c", 7.5, 100.0, 105.0, 0.75, 0.04, 0.02),
    ("p", 25.0, 100.0, 110.0, 2.5, -0.01, 0.03),
    ("c", 30.0, 100.0, 80.0, 0.1, 0.2, 0.0),
])
def test_spot_models_solve_on_their_forward(kind, price, S, K, t, r, q):
    """The spot models hand the solver the forward S exp(t (r - q)) and the
    rate r, so they give exactly what Black-76 gives on that forward, and
    Black-Scholes is Black-Scholes-Merton at q = 0."""
    bsm = sl.bsm_implied_volatility(price, S, K, t, r, q, kind)
    assert bsm == sl.black76_implied_volatility(price, S * math.exp(t * (r - q)), K, r, t, kind)
    bs = sl.bs_implied_volatility(price, S, K, t, r, kind)
    assert bs == sl.black76_implied_volatility(price, S * math.exp(t * r), K, r, t, kind)
    assert bs == sl.bsm_implied_volatility(price, S, K, t, r, 0.0, kind)
    if q:
        assert bsm != bs      # the yield really enters


def test_black76_takes_the_rate_before_the_time():
    F, K, t, r, sigma = 100.0, 110.0, 2.0, 0.05, 0.3
    price = sl.black76_black("c", F, K, t, r, sigma)      # premiums take t before r
    positional = sl.black76_implied_volatility(price, F, K, r, t, "c")
    assert positional == sl.black76_implied_volatility(price, F, K, t=t, r=r, flag="c")
    assert positional == sl.black76_implied_volatility(
        flag="c", t=t, r=r, K=K, F=F, price=price)
    assert positional == pytest.approx(sigma, abs=1e-12)
    # The time in the rate's place is another question with another answer.
    swapped = sl.black76_implied_volatility(price, F, K, t, r, "c")
    assert abs(swapped - sigma) > 0.01
    # The array form keeps the same order.
    one = np.ones(1)
    got = sl.black76_implied_volatility_array(one * price, one * F, one * K, r, one * t, "c")
    assert got[0] == positional


# ---------------------------------------------------------------------- arrays

def test_array_stores_nan_where_the_scalar_raises():
    S, K, t, r = 100.0, 90.0, 1.0, 0.05
    intrinsic = S - K * math.exp(-r * t)
    prices = [premium("bs", "c", S, K, t, r, 0.2), intrinsic - 0.5,
              premium("bs", "c", S, K, t, r, 0.4)]
    n = len(prices)
    got = sl.bs_implied_volatility_array(np.array(prices), np.full(n, S), np.full(n, K),
                                         np.full(n, t), r, "c")
    assert got[0] == pytest.approx(0.2, abs=1e-12)
    assert math.isnan(got[1])
    assert got[2] == pytest.approx(0.4, abs=1e-12)
    with pytest.raises(ValueError) as raised:
        sl.bs_implied_volatility(prices[1], S, K, t, r, "c")
    assert str(raised.value) == BELOW
    assert [got[0], got[2]] == [sl.bs_implied_volatility(p, S, K, t, r, "c")
                                for p in prices[::2]]


# ------------------------------------------------------------------------ flag

def call(function, *args, **kwargs):
    return lambda: function(*args, **kwargs)


ONE = np.ones(2)

# The flag is the last parameter of these functions: a float that cannot be
# converted wins over a flag of the wrong type, which wins over a bad flag
# text (parsed only once everything is converted). In Black-76 the rate is
# converted before the time. (call, exception, message pattern)
FLAG_ORDER = [
    (call(sl.bs_implied_volatility, "10", 100.0, 100.0, 1.0, 0.05, "x"),
     TypeError, r"^argument 'price': "),
    (call(sl.bs_implied_volatility, "10", 100.0, 100.0, 1.0, 0.05, 1),
     TypeError, r"^argument 'price': "),
    (call(sl.bsm_implied_volatility, 10.0, 100.0, 100.0, 1.0, 0.05, None, 1),
     TypeError, r"^argument 'q': "),
    (call(sl.black76_implied_volatility, 10.0, 100.0, 100.0, "r", "t", "x"),
     TypeError, r"^argument 'r': "),
    (call(sl.black76_implied_volatility, 10.0, 100.0, 100.0, 0.05, "t", 1),
     TypeError, r"^argument 't': "),
    (call(sl.bs_implied_volatility, 10.0, 100.0, 100.0, 1.0, 0.05, 1),
     TypeError, r"^argument 'flag': 'int' object cannot be converted to "),
    (call(sl.bsm_implied_volatility, 10.0, 100.0, 100.0, 1.0, 0.05, 0.0, b"c"),
     TypeError, r"^argument 'flag': 'bytes' object cannot be converted to "),
    (call(sl.black76_implied_volatility, 10.0, 100.0, 100.0, 0.05, 1.0, "x"),
     ValueError, r"^flag must be 'c' or 'p', got \"x\"$"),
    (call(sl.bs_implied_volatility, 10.0, 100.0, 100.0, 1.0, 0.05, ""),
     ValueError, r"^flag must be 'c' or 'p'$"),
    # a bad flag text wins over a premium out of range
    (call(sl.bs_implied_volatility, -1.0, 100.0, 100.0, 1.0, 0.05, "x"),
     ValueError, r"^flag must be 'c' or 'p', got \"x\"$"),
    # the array forms convert in the same order
    (call(sl.bs_implied_volatility_array, [1.0, 1.0], ONE, ONE, ONE, 0.05, 1),
     TypeError, r"^argument 'price': 'list' object"),
    (call(sl.black76_implied_volatility_array, ONE, ONE, ONE, "r", [1.0], "c"),
     TypeError, r"^argument 'r': "),
    (call(sl.bsm_implied_volatility_array, ONE, ONE, ONE, ONE, 0.05, 0.0, 1),
     TypeError, r"^argument 'flag': "),
]


@pytest.mark.parametrize("thunk, error, pattern", FLAG_ORDER)
def test_flag_is_converted_last_and_parsed_after(thunk, error, pattern):
    with pytest.raises(error, match=pattern) as raised:
        thunk()
    assert type(raised.value) is error

