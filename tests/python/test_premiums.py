"""Premiums under the three models against mpmath, put-call parity, and the
expiry and zero-volatility limits."""

import math

import pytest

import reference
import strikeline as sl

# (S or F, K, t, r, sigma, q): at, in and out of the money; short and long;
# negative rates; high volatility.
CASES = [
    (100.0, 100.0, 1.0, 0.05, 0.2, 0.0),
    (100.0, 90.0, 0.5, 0.03, 0.25, 0.01),
    (100.0, 120.0, 2.0, 0.01, 0.4, 0.02),
    (50.0, 45.0, 0.0833, 0.0, 0.15, 0.0),
    (1000.0, 1250.0, 5.0, -0.005, 0.3, 0.03),
    (100.0, 100.0, 0.0027, 0.1, 0.8, 0.05),
    (25.0, 40.0, 1.5, 0.07, 1.2, 0.0),
    (100.0, 60.0, 0.25, 0.02, 0.1, 0.04),
]


def close(got, want, scale):
    """Relative 1e-12 of the value, or 1e-13 of the size of its terms."""
    want = float(want)
    return abs(got - want) <= 1e-12 * abs(want) + 1e-13 * scale


@pytest.mark.parametrize("S, K, t, r, sigma, q", CASES)
@pytest.mark.parametrize("kind", ["c", "p"])
def test_premiums_against_high_precision(kind, S, K, t, r, sigma, q):
    scale = S + K
    want = reference.bsm_premium(kind, S, K, t, r, sigma, q)
    got = sl.bsm_black_scholes_merton(kind, S, K, t, r, sigma, q)
    assert close(got, want, scale), (got, want)

    want = reference.bsm_premium(kind, S, K, t, r, sigma, 0.0)
    got = sl.bs_black_scholes(kind, S, K, t, r, sigma)
    assert close(got, want, scale), (got, want)

    want = reference.black_premium(kind, S, K, t, r, sigma)
    got = sl.black76_black(kind, S, K, t, r, sigma)
    assert close(got, want, scale), (got, want)


@pytest.mark.parametrize("S, K, t, r, sigma, q", CASES)
def test_put_call_parity(S, K, t, r, sigma, q):
    D = math.exp(-(r * t))
    for premium, F in (
        (lambda k: sl.bsm_black_scholes_merton(k, S, K, t, r, sigma, q), S * math.exp(t * (r - q))),
        (lambda k: sl.bs_black_scholes(k, S, K, t, r, sigma), S * math.exp(t * r)),
        (lambda k: sl.black76_black(k, S, K, t, r, sigma), S),
    ):
        parity = premium("c") - premium("p")
        assert parity == pytest.approx(D * (F - K), rel=1e-12, abs=1e-12 * (F + K))


@pytest.mark.parametrize("S, K, t, r, sigma, q", CASES)
def test_bsm_at_zero_yield_is_bs_bit_for_bit(S, K, t, r, sigma, q):
    for kind in "cp":
        assert sl.bsm_black_scholes_merton(kind, S, K, t, r, sigma, 0.0) == \
            sl.bs_black_scholes(kind, S, K, t, r, sigma)


def bits(x):
    return math.copysign(1.0, x), x


@pytest.mark.parametrize("t, sigma", [(0.0, 0.2), (1.0, 0.0)])
def test_no_time_or_no_volatility_gives_the_discounted_intrinsic_value(t, sigma):
    r = 0.05
    D = math.exp(-(r * t))
    # Black-76: F above, below and at the strike.
    assert sl.black76_black("c", 110.0, 100.0, t, r, sigma) == D * (110.0 - 100.0)
    assert bits(sl.black76_black("c", 90.0, 100.0, t, r, sigma)) == (1.0, 0.0)
    assert sl.black76_black("p", 90.0, 100.0, t, r, sigma) == D * (100.0 - 90.0)
    assert bits(sl.black76_black("p", 110.0, 100.0, t, r, sigma)) == (-1.0, 0.0)
    # At the strike d1 is 0/0.
    assert math.isnan(sl.black76_black("c", 100.0, 100.0, t, r, sigma))
    assert math.isnan(sl.black76_black("p", 100.0, 100.0, t, r, sigma))
    # The spot models take the same road on their forward.
    F = 110.0 * math.exp(t * r)
    assert sl.bs_black_scholes("c", 110.0, 100.0, t, r, sigma) == D * (F - 100.0)


@pytest.mark.parametrize("position", range(6))
def test_a_nan_input_gives_nan(position):
    args = [100.0, 100.0, 1.0, 0.05, 0.2, 0.01]
    args[position] = math.nan
    assert math.isnan(sl.bsm_black_scholes_merton("c", *args))
    if position < 5:
        assert math.isnan(sl.black76_black("p", *args[:5]))
