"""Every sensitivity function of the module, through the function table:
values against mpmath derivatives of the premium, and the exact relations
between the models and between calls and puts."""

import math

import numpy as np
import pytest

import api
import reference
import strikeline as sl

GREEKS = tuple(q for q in api.FIRST + api.HIGHER if q not in ("price", "implied_volatility"))

# (X, K, t, r, sigma, q), chosen so that no sensitivity is close to zero.
POINTS = [
    (105.0, 100.0, 0.75, 0.04, 0.3, 0.015),
    (90.0, 100.0, 0.3, 0.02, 0.45, 0.03),
]


def value(model, quantity, kind, X, K, t, r, sigma, q):
    function = getattr(sl, api.function_name(model, quantity))
    args = (kind, X, K, t, r, sigma) + ((q,) if model == "bsm" else ())
    return function(*args)


@pytest.mark.parametrize("quantity", GREEKS)
@pytest.mark.parametrize("model", api.MODELS)
def test_values_against_high_precision_derivatives(model, quantity):
    for point in POINTS:
        for kind in "cp":
            got = value(model, quantity, kind, *point)
            want = float(reference.sensitivity(model, quantity, kind, *point))
            assert got == pytest.approx(want, rel=1e-9, abs=1e-13), (kind, point, got, want)


@pytest.mark.parametrize("quantity", GREEKS + ("price",))
def test_bs_is_bsm_at_zero_yield_bit_for_bit(quantity):
    rng = np.random.default_rng(11)
    for _ in range(200):
        S, K = rng.uniform(50.0, 150.0, 2)
        t, r, sigma = rng.uniform(0.0, 2.0), rng.uniform(-0.02, 0.1), rng.uniform(0.05, 1.0)
        for kind in "cp":
            bs = value("bs", quantity, kind, S, K, t, r, sigma, None)
            bsm = value("bsm", quantity, kind, S, K, t, r, sigma, 0.0)
            assert np.float64(bs).tobytes() == np.float64(bsm).tobytes(), (S, K, t, r, sigma)


# Black-76 rho holds the forward fixed, so it alone differs.
B76_LIKE_BSM = ("delta", "gamma", "vega", "theta") + api.HIGHER[:8]


@pytest.mark.parametrize("quantity", B76_LIKE_BSM)
def test_black76_is_bsm_on_the_forward_with_yield_equal_to_rate(quantity):
    rng = np.random.default_rng(12)
    for _ in range(200):
        F, K = rng.uniform(50.0, 150.0, 2)
        t, r, sigma = rng.uniform(0.0, 2.0), rng.uniform(-0.02, 0.1), rng.uniform(0.05, 1.0)
        for kind in "cp":
            b76 = value("black76", quantity, kind, F, K, t, r, sigma, None)
            bsm = value("bsm", quantity, kind, F, K, t, r, sigma, r)
            assert np.float64(b76).tobytes() == np.float64(bsm).tobytes()


def test_black76_rho_is_the_premium_times_t_times_minus_a_hundredth():
    for F, K, t, r, sigma in ((100.0, 90.0, 0.5, 0.03, 0.2), (80.0, 100.0, 2.5, -0.01, 0.6)):
        for kind in "cp":
            premium = sl.black76_black(kind, F, K, t, r, sigma)
            assert sl.black76_rho(kind, F, K, t, r, sigma) == premium * t * -0.01


@pytest.mark.parametrize("quantity", api.KIND_FREE)
@pytest.mark.parametrize("model", api.MODELS)
def test_kind_free_quantities_are_the_same_for_calls_and_puts(model, quantity):
    for point in POINTS:
        assert value(model, quantity, "c", *point) == value(model, quantity, "p", *point)
    S = np.linspace(80.0, 120.0, 9)
    ones = np.ones(9)
    extra = (0.01,) if model == "bsm" else ()
    array = getattr(sl, api.function_name(model, quantity, True))
    assert np.array_equal(array("c", S, 100.0 * ones, ones, 0.03, 0.2 * ones, *extra),
                          array("p", S, 100.0 * ones, ones, 0.03, 0.2 * ones, *extra))


def test_charm_put_minus_call_is_the_carry_term():
    S, K, t, r, sigma, q = 100.0, 95.0, 0.5, 0.05, 0.25, 0.02
    assert sl.bs_charm("p", S, K, t, r, sigma) == sl.bs_charm("c", S, K, t, r, sigma)
    bsm = sl.bsm_charm("p", S, K, t, r, sigma, q) - sl.bsm_charm("c", S, K, t, r, sigma, q)
    assert bsm == pytest.approx(q * math.exp(-q * t), rel=1e-12)
    b76 = sl.black76_charm("p", S, K, t, r, sigma) - sl.black76_charm("c", S, K, t, r, sigma)
    assert b76 == pytest.approx(r * math.exp(-r * t), rel=1e-12)


def test_dual_delta_call_minus_put_is_minus_the_discount_factor():
    for model in api.MODELS:
        for point in POINTS:
            call = value(model, "dual_delta", "c", *point)
            put = value(model, "dual_delta", "p", *point)
            assert call - put == pytest.approx(-math.exp(-point[3] * point[2]), rel=1e-12)
            assert -math.exp(-point[3] * point[2]) <= call <= 0.0 <= put


def test_zero_time_and_zero_volatility():
    """No time: d1 is infinite away from the money and NaN at it."""
    r = 0.05
    assert sl.bs_delta("c", 110.0, 100.0, 0.0, r, 0.2) == 1.0
    assert sl.bs_delta("c", 90.0, 100.0, 0.0, r, 0.2) == 0.0
    put_itm, put_otm = sl.bs_delta("p", 90.0, 100.0, 0.0, r, 0.2), sl.bs_delta("p", 110.0, 100.0, 0.0, r, 0.2)
    assert put_itm == -1.0 and put_otm == 0.0 and math.copysign(1.0, put_otm) == -1.0
    assert sl.bs_vega("c", 110.0, 100.0, 0.0, r, 0.2) == 0.0
    assert sl.bs_rho("c", 90.0, 100.0, 0.0, r, 0.2) == 0.0
    assert math.isnan(sl.bs_gamma("c", 110.0, 100.0, 0.0, r, 0.2))
    assert math.isnan(sl.bs_theta("c", 110.0, 100.0, 0.0, r, 0.2))
    for model in api.MODELS:
        for quantity in GREEKS:
            assert math.isnan(value(model, quantity, "c", 100.0, 100.0, 0.0, r, 0.2, 0.01)), (
                model, quantity)
        for quantity in api.HIGHER[:8]:
            assert math.isnan(value(model, quantity, "p", 120.0, 100.0, 0.0, r, 0.2, 0.01))
    # no volatility with time left: gamma NaN, vega 0
    assert math.isnan(sl.bs_gamma("c", 110.0, 100.0, 1.0, r, 0.0))
    assert sl.bs_vega("c", 110.0, 100.0, 1.0, r, 0.0) == 0.0


def test_deep_out_of_the_money_put_keeps_its_tail():
    delta = sl.bs_delta("p", 300.0, 100.0, 0.25, 0.0, 0.2)
    assert delta == pytest.approx(-1.2791780461300961e-28, rel=1e-12)


@pytest.mark.parametrize("model", api.MODELS)
def test_negative_volatility_symmetry(model):
    point = (105.0, 100.0, 0.75, 0.04, 0.3, 0.015)
    negated = point[:4] + (-point[4], point[5])
    for quantity in ("vomma", "speed", "color"):
        assert value(model, quantity, "c", *negated) == -value(model, quantity, "c", *point)
    for quantity in ("veta", "zomma", "ultima"):
        assert value(model, quantity, "c", *negated) == value(model, quantity, "c", *point)
