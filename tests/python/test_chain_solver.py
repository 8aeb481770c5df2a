"""The chain's second implied-volatility solver (solver="householder") on
every road: its range against the module's functions on a quoted chain, the
quantities at its volatility bit for bit the scalar functions' on any number
of threads, the solver's keyword and its refusals, Polars, Dask and
Ctrl-C."""

import math
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest

import api
import strikeline as sl
from strikeline import chain

QUANTITIES = chain._evaluate.QUANTITIES
NAN_BITS = 0x7FF8000000000000
SLACK = 1e-14  # the module's slack at the intrinsic value and at the bound


def scalar(model, quantity, inputs, index):
    """The scalar function of `quantity` at element `index` of `inputs`
    (arrays of one shape); None where it raises."""
    name = api.function_name(model, "price" if quantity == "premium" else quantity)
    args = [inputs[p][index] for p in api.params(model, quantity)]
    args = [a if isinstance(a, str) else float(a) for a in args]
    try:
        return getattr(sl, name)(*args)
    except ValueError:
        assert quantity == "implied_volatility"
        return None


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def assert_bits(got, want):
    assert got.dtype == np.float64 and got.shape == want.shape
    differ = got.view(np.uint64) != want.view(np.uint64)
    assert not differ.any(), (np.argwhere(differ)[:5].tolist(), got[differ][:5], want[differ][:5])


def exp(x):
    # The C library's exp, as the solvers call it.
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def edge_of(model, inputs, i):
    """What the range rules give element i before any search: "nan" for an
    input that is not finite, t <= 0, a forward <= 0 or K <= 0; 0.0 for a
    premium at or within the slack below the intrinsic value; +inf at or
    within the slack above the bound; None otherwise. The undiscounted
    premium and the forward are formed as the module forms them."""
    names = api.params(model, "implied_volatility")
    values = {n: float(inputs[n][i]) for n in names if n != "flag"}
    price, X, K, t, r = (values[n] for n in ("price", "F" if model == "black76" else "S",
                                             "K", "t", "r"))
    q = values.get("q", 0.0)
    if not all(math.isfinite(v) for v in values.values()):
        return "nan"
    F = X if model == "black76" else X * exp(t * (r - q))
    if not (t > 0.0 and F > 0.0 and K > 0.0 and math.isfinite(F)):
        return "nan"
    U = price * exp(t * r)
    call = inputs["flag"][i] == "c"
    intrinsic = max(F - K if call else K - F, 0.0)
    bound = F if call else K
    if U <= intrinsic:
        return 0.0
    if U >= bound:
        return math.inf
    return None


TICK = 0.01


def quoted_chain(model, n=3000, seed=7):
    """A chain of `n` calls and puts quoted as a screen quotes them: model
    premiums rounded to ticks of 0.01 (so some are zero and some fall below
    the intrinsic value), with zero, negative, NaN and infinite quotes,
    quotes below the intrinsic value and above the bound, and inputs that
    are NaN, infinite, zero or negative sprinkled in; then, by hand, quotes
    exactly at and within the slack of the intrinsic value and the bound,
    and the smallest normal premium. Rates vary per element. Three blocks of the engine's work."""
    rng = np.random.default_rng(seed)
    X = "F" if model == "black76" else "S"
    inputs = {"flag": rng.choice(["c", "p"], n), X: rng.uniform(60.0, 140.0, n),
              "K": rng.uniform(80.0, 120.0, n), "t": rng.choice([4 / 365, 0.1, 0.5, 2.0], n),
              "r": rng.choice([-0.01, 0.0, 0.03, 0.05], n)}
    if model == "bsm":
        inputs["q"] = rng.uniform(-0.01, 0.04, n)
    sigma = rng.uniform(0.05, 1.0, n)
    premium = chain.greeks(model, "premium", sigma=sigma, **inputs)["premium"]
    price = np.round(premium / TICK) * TICK
    # Quotes of every kind.
    odd = rng.random(n) < 0.15
    price[odd] = rng.choice([0.0, -0.0, -TICK, -1.0, 1e6, np.nan, np.inf, -np.inf],
                            int(odd.sum()))
    below = rng.random(n) < 0.05  # a tick under the discounted intrinsic value
    F = inputs[X] * (1.0 if model == "black76" else
                     np.exp(inputs["t"] * (inputs["r"] - inputs.get("q", 0.0))))
    intrinsic = np.maximum(np.where(inputs["flag"] == "c", F - inputs["K"], inputs["K"] - F), 0)
    price[below] = intrinsic[below] * np.exp(-inputs["t"][below] * inputs["r"][below]) - TICK
    # Inputs outside the solver's range.
    for name, specials in ((X, [0.0, -1.0, np.nan, np.inf]), ("K", [0.0, -5.0, np.nan, np.inf]),
                           ("t", [0.0, -0.0, -0.5, np.nan, np.inf]), ("r", [np.nan, np.inf]),
                           *((("q", [np.nan, -np.inf]),) if model == "bsm" else ())):
        hit = rng.random(n) < 0.01
        inputs[name][hit] = rng.choice(specials, int(hit.sum()))
    # By hand: no carry, no discount, F = 1.5 and K = 1, so that the
    # undiscounted premium is the quote itself.
    up = np.nextafter
    edges = [("c", 0.5), ("c", up(0.5, 0.0)), ("c", 0.5 - 0.9e-14), ("c", 0.5 - 2e-14),
             ("c", 1.5), ("c", up(1.5, 2.0)), ("c", 1.5 + 2e-14),
             ("p", 0.0), ("p", 2.2250738585072014e-308), ("p", 1.0), ("p", up(1.0, 2.0)),
             ("p", 1.0 + 2e-14)]
    for k, (flag, quote) in enumerate(edges):
        inputs["flag"][k], price[k] = flag, quote
        inputs[X][k], inputs["K"][k], inputs["t"][k], inputs["r"][k] = 1.5, 1.0, 0.5, 0.0
        if model == "bsm":
            inputs["q"][k] = 0.0
    return inputs, price


@pytest.fixture(scope="module", params=["bs", "bsm", "black76"])
def quoted(request):
    model = request.param
    inputs, price = quoted_chain(model, seed=len(model))
    return model, inputs, price


def test_the_range_against_the_module_functions(quoted):
    """NaN exactly where the module's function raises and for inputs out of
    range, 0 at the intrinsic value and +inf at the bound (each within the
    slack), a finite positive volatility everywhere else; solver="newton"
    is the module's function bit for bit."""
    model, inputs, price = quoted
    priced = dict(inputs, price=price)
    got = chain.implied_volatility(model, **priced, solver="householder")
    newton = chain.implied_volatility(model, **priced, solver="newton")
    module = np.empty(price.shape, np.uint64)
    seen = {"raises": 0, "out of range": 0, "zero": 0, "inf": 0, "finite": 0}
    for i in range(price.size):
        found = scalar(model, "implied_volatility", priced, i)
        module[i] = NAN_BITS if found is None else bits(found)
        edge = edge_of(model, priced, i)
        where = (i, got[i], found, {n: priced[n][i] for n in priced})
        if found is None or edge == "nan":
            seen["raises" if found is None else "out of range"] += 1
            assert got.view(np.uint64)[i] == NAN_BITS, where
        elif edge is not None:
            seen["zero" if edge == 0.0 else "inf"] += 1
            assert bits(got[i]) == bits(edge), where
        else:
            seen["finite"] += 1
            assert math.isfinite(got[i]) and got[i] > 0.0, where
    assert_bits(newton, module.view(np.float64))
    assert_bits(chain.implied_volatility(model, **priced), module.view(np.float64))
    assert min(seen.values()) >= 4, seen


def test_the_volatility_reprices_the_quote(quoted):
    """Where the quote is well inside its bounds, the volatility found gives
    the quote back (a sanity check of the search; its precision is the
    core's tests')."""
    model, inputs, price = quoted
    priced = dict(inputs, price=price)
    iv = chain.implied_volatility(model, **priced, solver="householder")
    premium = chain.greeks(model, "premium", **dict(inputs, sigma=iv))["premium"]
    vega = chain.greeks(model, "vega", **dict(inputs, sigma=iv))["vega"]
    fine = np.isfinite(iv) & (iv > 0.01) & (iv < 3.0) & (vega > 1e-3) & (price > 0.05)
    assert fine.sum() > price.size // 4
    assert np.all(np.abs(premium[fine] - price[fine]) <= 1e-9 * (1.0 + price[fine]))


@pytest.mark.parametrize("threads", [1, 2])
def test_quotes_road_is_each_scalar_function_at_the_volatility(quoted, threads):
    """Every quantity on the quotes road is, to the bit, the scalar function
    called with the returned volatility as sigma (0 and +inf included), and
    the volatility is the implied volatility road's on any threads."""
    model, inputs, price = quoted
    got = chain.greeks(model, price=price, **inputs, solver="householder", threads=threads)
    assert list(got) == ["implied_volatility", *QUANTITIES]
    iv = got["implied_volatility"]
    alone = chain.implied_volatility(model, price=price, **inputs, solver="householder",
                                     threads=3 - threads)
    assert_bits(iv, alone)
    assert (iv == 0.0).any() and np.isinf(iv).any() and np.isnan(iv).any()
    at = dict(inputs, sigma=iv)
    for quantity in QUANTITIES:
        want = np.array([scalar(model, quantity, at, i) for i in range(iv.size)])
        assert_bits(got[quantity], want)
    # A request of a few, in its own order, gives the same bits.
    few = chain.greeks(model, ["vega", "delta"], price=price, **inputs, solver="householder",
                       threads=threads)
    assert list(few) == ["implied_volatility", "vega", "delta"]
    for quantity in ("implied_volatility", "vega", "delta"):
        assert_bits(few[quantity], got[quantity])


# ---------------------------------------------------------------- the keyword

BASE = dict(flag=["c", "p"], S=100.0, K=[95.0, 105.0], t=0.5, r=0.01)
FRAME = pd.DataFrame(dict(BASE, price=[7.0, 6.0]))


@pytest.mark.parametrize("call, error, pattern", [
    (lambda: chain.implied_volatility("bs", price=7.0, **BASE, solver="brent"), ValueError,
     r"^unknown solver 'brent'; valid solvers: 'newton', 'householder'$"),
    (lambda: chain.implied_volatility("bs", price=7.0, **BASE, solver="Householder"), ValueError,
     r"^unknown solver 'Householder'; valid solvers"),
    (lambda: chain.implied_volatility("bs", price=7.0, **BASE, solver=None), ValueError,
     r"^unknown solver None; valid solvers"),
    (lambda: chain.implied_volatility("bs", data=FRAME, solver=b"newton"), ValueError,
     r"^unknown solver b'newton'; valid solvers"),
    (lambda: chain.greeks("bs", "delta", price=7.0, **BASE, solver="brent"), ValueError,
     r"^unknown solver 'brent'; valid solvers: 'newton', 'householder'$"),
    (lambda: chain.greeks("bs", "delta", data=FRAME, solver=1), ValueError,
     r"^unknown solver 1; valid solvers"),
    (lambda: chain.greeks("bs", "delta", sigma=0.2, **BASE, solver="householder"), TypeError,
     r"^greeks\(\) got solver='householder' with volatilities \(sigma\), so there is nothing "
     r"to solve; give quoted premiums \(price\) in place of sigma"),
    (lambda: chain.greeks("bs", "delta", sigma=0.2, **BASE, solver="newton"), TypeError,
     r"^greeks\(\) got solver='newton' with volatilities \(sigma\)"),
    (lambda: chain.greeks("bs", "delta", data=FRAME.assign(sigma=0.2), solver="householder"),
     TypeError, r"^greeks\(\) got solver='householder' with volatilities \(sigma\)"),
    (lambda: chain.greeks("bs", "delta", **BASE, solver="householder"), TypeError,
     r"^greeks\(\) got solver='householder' but no quoted premiums \(price\) to solve"),
])
def test_the_solver_keyword_is_checked(call, error, pattern):
    with pytest.raises(error, match=pattern):
        call()


def python_side(call):
    """The names of chain.py's functions that `call` ran: none when the
    engine's entry took the call its quick way."""
    ran = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == chain.__file__:
            ran.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return ran


def test_the_solver_on_every_form_of_the_call():
    """The solver reaches the pass whether the call goes the engine's quick
    way (keywords alone) or through the package (a frame, a Series); it is
    no input of the chain; None on greeks is the module's solver."""
    inputs = dict(flag=["c", "c", "p"], S=100.0, K=[90.0, 110.0, 95.0], t=0.5, r=0.0)
    price = [10.0, 0.0, 100.0]  # at the intrinsic value, zero, above the bound
    module = chain.implied_volatility("bs", price=price, **inputs)
    assert module[0] == 1e-6 and module[1] == 1e-6 and np.isnan(module[2])
    frame = pd.DataFrame(dict(inputs, price=price))
    forms = {
        "quick": lambda **k: chain.implied_volatility("bs", price=price, **inputs, **k),
        "frame": lambda **k: chain.implied_volatility("bs", data=frame, **k).to_numpy(),
        "series": lambda **k: chain.implied_volatility("bs", price=frame["price"], **inputs,
                                                       **k).to_numpy(),
        "quotes": lambda **k: chain.greeks("bs", "delta", price=price, **inputs,
                                           **k)["implied_volatility"],
        "quotes frame": lambda **k: chain.greeks("bs", "delta", data=frame,
                                                 **k)["implied_volatility"].to_numpy(),
    }
    for name, call in forms.items():
        assert_bits(call(), module)
        assert_bits(call(solver="newton"), module)
        householder = call(solver="householder")
        assert householder[0] == 0.0 and householder[1] == 0.0 and np.isnan(householder[2]), name
    assert_bits(chain.greeks("bs", "delta", price=price, **inputs,
                             solver=None)["implied_volatility"], module)
    # Keywords alone go the engine's quick way with a solver too; a solver
    # it cannot take goes to the package, which writes the error.
    for name in ("quick", "quotes"):
        for solver in ("householder", "newton"):
            assert python_side(lambda: forms[name](solver=solver)) == [], (name, solver)
        with pytest.raises(ValueError, match="^unknown solver 'Newton'"):
            forms[name](solver="Newton")
    assert "greeks" in python_side(lambda: pytest.raises(TypeError, chain.greeks, "bs", "delta",
                                                         sigma=0.2, **inputs, solver="newton"))


# ---------------------------------------------------------------- Polars and Dask

@pytest.mark.primary
def test_polars_expressions_take_the_solver():
    pl = pytest.importorskip("polars")
    from strikeline import polars as slp
    inputs, price = quoted_chain("bsm", n=500)
    frame = pl.DataFrame({**inputs, "price": price})
    got = frame.lazy().select(
        slp.implied_volatility("bsm", solver="householder"),
        newton=slp.implied_volatility("bsm"),
        quotes=slp.greeks("bsm", ["delta", "gamma"], price="price", solver="householder"),
    ).collect(engine="streaming")
    want = chain.greeks("bsm", ["delta", "gamma"], price=price, **inputs, solver="householder")
    assert_bits(got["implied_volatility"].to_numpy(), want["implied_volatility"])
    quotes = got["quotes"].struct.unnest()
    assert quotes.columns == ["implied_volatility", "delta", "gamma"]
    for name in quotes.columns:
        assert_bits(quotes[name].to_numpy(), want[name])
    assert_bits(got["newton"].to_numpy(), chain.implied_volatility("bsm", price=price, **inputs))
    with pytest.raises(ValueError, match=r"^unknown solver 'brent'; valid solvers"):
        slp.implied_volatility("bs", solver="brent")
    with pytest.raises(TypeError, match=r"^greeks\(\) got solver='householder' with "
                                        r"volatilities \(sigma\)"):
        slp.greeks("bs", "delta", sigma="iv", solver="householder")
    with pytest.raises(TypeError, match=r"^greeks\(\) got solver='newton' but no quoted "
                                        r"premiums \(price\) to solve; name the column of "
                                        r"premiums, price='price', for"):
        slp.greeks("bs", "delta", solver="newton")


@pytest.mark.primary
def test_dask_roads_take_the_solver():
    """Dask arrays and DataFrames: each solver's results are the NumPy
    road's, and graphs that differ only by the solver are different graphs
    (computed together, each keeps its own results)."""
    dask = pytest.importorskip("dask")
    import dask.array as da
    import dask.dataframe as dd
    inputs, price = quoted_chain("bs", n=5000)
    want = {solver: chain.greeks("bs", ["delta", "vega"], price=price, **inputs, solver=solver)
            for solver in ("newton", "householder")}
    assert (want["newton"]["implied_volatility"].view(np.uint64)
            != want["householder"]["implied_volatility"].view(np.uint64)).any()
    lazy = {name: da.from_array(value, chunks=1200) for name, value in inputs.items()}
    lazy_price = da.from_array(price, chunks=1200)
    arrays = {solver: chain.implied_volatility("bs", price=lazy_price, **lazy, solver=solver,
                                               as_frame=False)
              for solver in want}
    frame = dd.from_pandas(pd.DataFrame({**inputs, "price": price}), npartitions=3)
    frames = {solver: chain.greeks("bs", ["delta", "vega"], data=frame, solver=solver)
              for solver in want}
    arrays, = dask.compute(arrays, scheduler="threads")
    frames, = dask.compute(frames, scheduler="threads")
    for solver, expected in want.items():
        assert_bits(arrays[solver], expected["implied_volatility"])
        result = frames[solver]
        assert list(result.columns) == ["implied_volatility", "delta", "vega"]
        for name in result.columns:
            assert_bits(result[name].to_numpy(), expected[name])
    with pytest.raises(TypeError, match=r"^greeks\(\) got solver='householder'"):
        chain.greeks("bs", "delta", sigma=lazy_price, **{k: v for k, v in lazy.items()},
                     solver="householder")


# ---------------------------------------------------------------- Ctrl-C

INTERRUPTED = """
import time
import numpy as np
from strikeline import chain
n = 30_000_000
price = np.broadcast_to(np.float64(4.0), (n,))
print("started", flush=True)
try:
    chain.greeks("bs", "delta", price=price, S=100.0, K=105.0, t=0.5, r=0.01, flag="c",
                 solver="householder", threads=2)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


@pytest.mark.primary
@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="POSIX signals")
def test_ctrl_c_stops_a_householder_pass():
    process = subprocess.Popen([sys.executable, "-P", "-c", INTERRUPTED],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "started"
        time.sleep(0.5)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
    said, when = out.split()
    assert said == "interrupted", err
    assert float(when) - sent < 0.2
