"""What every price and sensitivity gives for the inputs the README's
reference lists: expiry in and out of the money and at it, no volatility,
negative time, NaN in any input; and the implied volatility at its edges. The
rows state the documented outcome for all three models, scalar and array."""

import math

import numpy as np
import pytest

import api
import strikeline as sl

R, Q = 0.05, 0.02
NAN = "nan"
VALUES = ("price",) + tuple(q for q in api.FIRST + api.HIGHER if q not in ("price",
                                                                          "implied_volatility"))


def call(model, quantity, kind, X, K, t, sigma, array=False):
    function = getattr(sl, api.function_name(model, quantity, array))
    if array:
        X, K, t, sigma = (np.array([v]) for v in (X, K, t, sigma))
    args = (kind, X, K, t, R, sigma) + ((Q,) if model == "bsm" else ())
    result = function(*args)
    return float(result[0]) if array else result


def forward(model, X, t):
    return X if model == "black76" else X * math.exp(t * (R - (Q if model == "bsm" else 0.0)))


def carry_discount(model, t):
    """The factor of a deep in-the-money delta: exp(-q t), exp(-r t) for Black-76."""
    return {"bs": 1.0, "bsm": math.exp(-Q * t), "black76": math.exp(-R * t)}[model]


def limits(model, kind, X, K, t):
    """The finite values at t = 0, or at sigma = 0 with t > 0, away from the
    money: the option is worth its discounted intrinsic value on the forward."""
    D, F, w = math.exp(-R * t), forward(model, X, t), 1.0 if kind == "c" else -1.0
    in_the_money = w * (F - K) > 0
    premium = D * max(w * (F - K), 0.0)
    rho = (-0.01 * t * premium if model == "black76"
           else 0.01 * D * K * t * w if in_the_money else 0.0)
    return {
        "price": premium,
        "delta": w * carry_discount(model, t) if in_the_money else 0.0,
        "vega": 0.0,
        "rho": rho,
        "dual_delta": -w * D if in_the_money else 0.0,
    }


# (case, kind, X, K, t, sigma): away from the money the premium, delta, vega,
# rho and dual delta take their limits, theta is NaN at t = 0 and finite at
# sigma = 0, and every other quantity is NaN.
EDGES = [
    ("expiry, in the money", "c", 110.0, 100.0, 0.0, 0.2),
    ("expiry, in the money", "p", 90.0, 100.0, 0.0, 0.2),
    ("expiry, out of the money", "c", 90.0, 100.0, 0.0, 0.2),
    ("expiry, out of the money", "p", 110.0, 100.0, 0.0, 0.2),
    ("no volatility, in the money", "c", 110.0, 100.0, 0.5, 0.0),
    ("no volatility, out of the money", "p", 110.0, 100.0, 0.5, 0.0),
]
AT_THE_MONEY = [
    ("expiry at the money", "c", 100.0, 100.0, 0.0, 0.2),
    ("expiry at the money", "p", 100.0, 100.0, 0.0, 0.2),
    ("negative time", "c", 110.0, 100.0, -0.5, 0.2),
]


def same(got, want):
    return math.isnan(got) if want == NAN else math.isclose(got, want, rel_tol=1e-15, abs_tol=0)


@pytest.mark.parametrize("array", [False, True], ids=["scalar", "array"])
@pytest.mark.parametrize("model", api.MODELS)
@pytest.mark.parametrize("case, kind, X, K, t, sigma", EDGES, ids=[f"{e[0]}-{e[1]}" for e in EDGES])
def test_away_from_the_money_the_option_is_worth_its_limit(case, kind, X, K, t, sigma, model, array):
    want = limits(model, kind, X, K, t)
    for quantity in VALUES:
        got = call(model, quantity, kind, X, K, t, sigma, array)
        if quantity == "theta":
            assert math.isnan(got) == (t == 0.0), (quantity, got)
        else:
            assert same(got, want.get(quantity, NAN)), (quantity, got, want.get(quantity))


@pytest.mark.parametrize("model", api.MODELS)
@pytest.mark.parametrize("case, kind, X, K, t, sigma", AT_THE_MONEY,
                         ids=[f"{e[0]}-{e[1]}" for e in AT_THE_MONEY])
def test_at_the_money_expiry_and_negative_time_give_nan_throughout(case, kind, X, K, t, sigma,
                                                                   model):
    for quantity in VALUES:
        for array in (False, True):
            assert math.isnan(call(model, quantity, kind, X, K, t, sigma, array)), quantity


def test_no_volatility_at_the_forward():
    """With sigma = 0 it is the forward, not the spot, that meets the strike.
    The premium, formed on the forward, is NaN there; the spot models'
    sensitivities form ln(S/K) + (r - q) t instead, which rounds to either
    side of zero, so only Black-76 (given the forward) is NaN throughout."""
    for model in api.MODELS:
        K = forward(model, 100.0, 0.5)
        assert math.isnan(call(model, "price", "c", 100.0, K, 0.5, 0.0)), model
    for quantity in VALUES:
        assert math.isnan(call("black76", quantity, "p", 100.0, 100.0, 0.5, 0.0)), quantity
    # a spot at the strike is not at the money when the rate carries the forward
    assert call("bs", "price", "c", 100.0, 100.0, 0.5, 0.0) == \
        math.exp(-R * 0.5) * (forward("bs", 100.0, 0.5) - 100.0)


def test_a_negative_volatility_is_not_refused():
    """No error and no NaN: the formulas run as written, to values that mean
    nothing, such as a negative call premium."""
    for model in api.MODELS:
        premium = call(model, "price", "c", 110.0, 100.0, 1.0, -0.2)
        assert premium < 0.0
        for quantity in VALUES:
            assert math.isfinite(call(model, quantity, "c", 110.0, 100.0, 1.0, -0.2)), quantity


@pytest.mark.parametrize("model", api.MODELS)
def test_nan_in_any_input_gives_nan_in_that_element_only(model):
    X, K, t, sigma = 105.0, 100.0, 0.5, 0.3
    inputs = {"X": X, "K": K, "t": t, "sigma": sigma, "r": R, "q": Q}
    names = ("X", "K", "t", "r", "sigma") + (("q",) if model == "bsm" else ())
    for quantity in VALUES:
        scalar = getattr(sl, api.function_name(model, quantity))
        array = getattr(sl, api.function_name(model, quantity, True))
        for name in names:
            args = {**inputs, name: math.nan}
            values = [args[n] for n in names]
            assert math.isnan(scalar("p", *values)), (quantity, name)
            if name in ("r", "q"):
                continue
            # the NaN in the first element leaves the second one alone
            columns = [np.array([v, inputs[n]]) if n not in ("r", "q") else v
                       for n, v in zip(names, values)]
            got = array("p", *columns)
            assert math.isnan(got[0]) and got[1] == scalar("p", *(inputs[n] for n in names))


# Implied volatility at its edges: (case, model, kind, price, X, K, t, expected)
# with expected a volatility, a range (low, high) or the message raised.
IMPLIED = [
    ("at intrinsic value", "bs", "c", 10.0, 110.0, 100.0, 0.0, (1e-6, 1e-6)),
    ("above intrinsic value at expiry", "black76", "p", 12.0, 90.0, 100.0, 0.0, (5.0 - 1e-14, 5.0)),
    ("any premium at the money at expiry", "bsm", "c", 1.0, 100.0, 100.0, 0.0, (1e-6, 1e-6 + 1e-14)),
    ("a volatility above 5", "black76", "c", sl.black76_black("c", 100.0, 100.0, 1.0, R, 8.0),
     100.0, 100.0, 1.0, (5.0 - 1e-14, 5.0)),
    ("NaN premium", "bs", "c", math.nan, 100.0, 100.0, 1.0, NAN),
    ("NaN time", "black76", "p", 5.0, 100.0, 100.0, math.nan, NAN),
    ("below intrinsic value", "bs", "c", 9.0, 110.0, 100.0, 0.0, "price is below intrinsic value"),
    ("above the maximum", "bsm", "c", 101.0, 100.0, 100.0, 1.0, "price exceeds theoretical maximum"),
]


@pytest.mark.parametrize("case, model, kind, price, X, K, t, expected", IMPLIED,
                         ids=[row[0] for row in IMPLIED])
def test_implied_volatility_at_its_edges(case, model, kind, price, X, K, t, expected):
    args = {"bs": (price, X, K, t, R, kind), "bsm": (price, X, K, t, R, Q, kind),
            "black76": (price, X, K, R, t, kind)}[model]
    scalar = getattr(sl, f"{model}_implied_volatility")
    element = getattr(sl, f"{model}_implied_volatility_array")(
        *(a if name in ("r", "q", "flag") else np.array([a])
          for name, a in zip(api.IMPLIED_PARAMS[model], args)))[0]
    if isinstance(expected, str) and expected != NAN:
        with pytest.raises(ValueError, match=f"^{expected}$"):
            scalar(*args)
        assert math.isnan(element)
        return
    got = scalar(*args)
    assert got == element or math.isnan(got) and math.isnan(element)
    if expected == NAN:
        assert math.isnan(got)
    else:
        assert expected[0] <= got <= expected[1], got
