"""The chain's native pass: every element against the scalar function's bits
(NaN included) for any mix of kinds, rates, layouts and thread counts; the
interpreter lock left free while it computes; a process forked after a
threaded call; and the flag columns that pandas and NumPy make."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest

import api
import strikeline as sl
from strikeline import chain

QUANTITIES = chain._evaluate.QUANTITIES
NAN_BITS = 0x7FF8000000000000


def scalar_bits(model, quantity, inputs, shape):
    """The scalar function over the broadcast of `inputs`, as bits; the
    standard NaN where the implied volatility raises."""
    name = api.function_name(model, "price" if quantity == "premium" else quantity)
    function = getattr(sl, name)
    names = api.params(model, quantity)
    values = [np.broadcast_to(np.asarray(inputs[p], dtype=object), shape) for p in names]
    out = np.empty(shape, np.uint64)
    for index in np.ndindex(shape):
        args = [v[index] if isinstance(v[index], str) else float(v[index]) for v in values]
        try:
            out[index] = np.float64(function(*args)).view(np.uint64)
        except ValueError:
            assert quantity == "implied_volatility"
            out[index] = NAN_BITS
    return out


def assert_bits(got, want):
    assert got.dtype == np.float64 and got.shape == want.shape
    differ = got.view(np.uint64) != want
    assert not differ.any(), (np.argwhere(differ)[:5].tolist(), got[differ][:5])


def edge_chain(model, shape, rng):
    """Inputs that vary per element in every field, kinds and rates
    included, with NaNs of both signs, signed zeros and infinities, laid out
    in a 2-D shape with broadcasting and other dtypes and strides."""
    rows, cols = shape
    n = rows * cols
    special = np.array([np.nan, -np.nan, 0.0, -0.0, np.inf, -np.inf])

    def sprinkle(values, share=0.03):
        values = values.copy()
        hit = rng.random(values.shape) < share
        values[hit] = rng.choice(special, hit.sum())
        return values

    inputs = {
        "flag": rng.choice(["c", "p", "C", "Put", "call"], shape),
        "F" if model == "black76" else "S": sprinkle(rng.uniform(60.0, 140.0, shape)),
        "K": rng.uniform(80.0, 120.0, cols).astype(np.float32),      # per column, float32
        "t": sprinkle(rng.choice([0.0, 1 / 365, 0.25, 1.0, 3.0], (rows, 1))),  # per row
        "r": sprinkle(rng.uniform(-0.01, 0.06, shape)),               # its own rate each
        "sigma": sprinkle(rng.uniform(0.05, 1.0, 2 * n)[::-2].reshape(shape)),  # reversed view
    }
    if model == "bsm":
        inputs["q"] = sprinkle(rng.uniform(-0.01, 0.04, shape))
    return inputs


@pytest.fixture(scope="module", params=["bs", "bsm", "black76"])
def model_chain(request):
    """A chain of three blocks' worth of elements and its scalar bits."""
    model = request.param
    shape = (3, 1500)
    inputs = edge_chain(model, shape, np.random.default_rng(len(model)))
    want = {q: scalar_bits(model, q, inputs, shape) for q in QUANTITIES}
    priced = dict(inputs)
    del priced["sigma"]
    premium = np.where(want["premium"] == NAN_BITS, 1.0, want["premium"].view(np.float64))
    priced["price"] = premium * np.random.default_rng(1).choice([1.0, 0.5, 2.0, -1.0], shape)
    want_iv = scalar_bits(model, "implied_volatility", priced, shape)
    return model, inputs, want, priced, want_iv


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_every_element_is_the_scalar_bits_on_any_number_of_threads(model_chain, threads):
    model, inputs, want, priced, want_iv = model_chain
    got = chain.greeks(model, **inputs, threads=threads)
    assert list(got) == list(QUANTITIES)
    for quantity in QUANTITIES:
        assert_bits(got[quantity], want[quantity])
    assert_bits(chain.implied_volatility(model, **priced, threads=threads), want_iv)
    assert (want_iv == NAN_BITS).any() and (want_iv != NAN_BITS).any()


def random_requests(count, seed=5):
    """Random subsets of the sixteen, of every size, in random orders."""
    rng = np.random.default_rng(seed)
    return [list(rng.permutation(QUANTITIES)[:rng.integers(1, len(QUANTITIES) + 1)])
            for _ in range(count)]


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("quantities", [
    ["delta", "gamma"],                               # half of the common four
    ["vega", "premium", "delta"],                     # three of them, out of order
    ["rho", "theta", "vanna", "charm", "dual_delta"], # a quarter of all sixteen
    ["color", "premium", "ultima", "speed", "zomma", "veta", "vomma", "dual_gamma"],
    ["charm"], ["charm", "theta"], ["rho"], ["premium", "rho"],  # terms shared in other ways
    *random_requests(6),
], ids=lambda q: "+".join(q) if isinstance(q, list) else str(q))
def test_any_request_gives_its_quantities_in_its_order(model_chain, quantities, threads):
    model, inputs, want, _, _ = model_chain
    got = chain.greeks(model, quantities, **inputs, threads=threads)
    assert list(got) == quantities
    for quantity in quantities:
        assert_bits(got[quantity], want[quantity])


# ---------------------------------------------------------------- quotes

def quoted_chain(model, rng):
    """Quoted premiums of every kind a screen meets, for calls and puts:
    the model's own premiums, zero, below the intrinsic value, above the
    bound, NaN, and tiny and subnormal premiums; the rates vary per
    element."""
    n = 400
    names = api.GREEK_PARAMS[model]
    inputs = {"flag": rng.choice(["c", "p"], n),
              names[1]: rng.uniform(60.0, 140.0, n), "K": rng.uniform(80.0, 120.0, n),
              "t": rng.choice([1 / 365, 0.1, 0.5, 2.0], n), "r": rng.uniform(-0.01, 0.06, n)}
    if model == "bsm":
        inputs["q"] = rng.uniform(-0.01, 0.04, n)
    sigma = rng.uniform(0.05, 0.9, n)
    premium = chain.greeks(model, "premium", sigma=sigma, **inputs)["premium"]
    special = np.array([0.0, -1.0, 1e6, np.nan, 1e-13, 1e-300, 5e-324, -0.0])
    price = np.where(rng.random(n) < 0.3, rng.choice(special, n), premium)
    price[:len(special)] = special
    return inputs, price


@pytest.mark.parametrize("model", ["bs", "bsm", "black76"])
def test_quotes_give_the_implied_volatility_and_every_quantity_at_it(model):
    inputs, price = quoted_chain(model, np.random.default_rng(len(model)))
    requested = ["vega", "premium", "charm", "delta", "rho"]
    got = chain.greeks(model, requested, price=price, **inputs, threads=2)
    assert list(got) == ["implied_volatility", *requested]
    implied = chain.implied_volatility(model, price=price, **inputs, threads=1)
    shape = price.shape
    assert_bits(got["implied_volatility"],
                scalar_bits(model, "implied_volatility", dict(inputs, price=price), shape))
    assert_bits(got["implied_volatility"], implied.view(np.uint64))
    at_implied = dict(inputs, sigma=got["implied_volatility"])
    for quantity in requested:
        assert_bits(got[quantity], scalar_bits(model, quantity, at_implied, shape))
    iv = got["implied_volatility"]
    assert np.isnan(iv).any() and (iv == 1e-6).any() and (np.isfinite(iv) & (iv > 1e-6)).any()


def test_the_road_is_chosen_by_the_inputs():
    base = dict(flag=["c", "p"], S=100.0, K=[95.0, 105.0], t=0.5, r=0.01)
    quotes = chain.greeks("bs", ["delta"], price=[7.0, 6.0], **base)
    assert list(quotes) == ["implied_volatility", "delta"]
    at_sigma = chain.greeks("bs", ["delta"], sigma=quotes["implied_volatility"], **base)
    assert_bits(quotes["delta"], at_sigma["delta"].view(np.uint64))
    # a column of quotes, as a frame with the implied volatility first
    frame = pd.DataFrame(dict(base, price=[7.0, 6.0]), index=["a", "b"])
    got = chain.greeks("bs", ["delta"], data=frame)
    assert list(got.columns) == ["implied_volatility", "delta"] and list(got.index) == ["a", "b"]
    assert_bits(got["delta"].to_numpy(), at_sigma["delta"].view(np.uint64))
    # volatilities given: today's road, and the price column is left unused
    frame["sigma"] = 0.2
    assert list(chain.greeks("bs", ["delta"], data=frame).columns) == ["delta"]
    assert list(chain.greeks("bs", ["delta"], data=frame.drop(columns="sigma"),
                             sigma=0.2).columns) == ["delta"]
    # a keyword before a column: price=... takes the quotes road past a sigma column
    assert list(chain.greeks("bs", ["delta"], data=frame, price=7.0).columns) == \
        ["implied_volatility", "delta"]
    with pytest.raises(TypeError, match=r"^greeks\(\) got both 'sigma' and 'price'"):
        chain.greeks("bs", ["delta"], price=7.0, sigma=0.2, **base)
    with pytest.raises(ValueError, match=r"^unknown quantity 'implied_volatility'"):
        chain.greeks("bs", ["implied_volatility", "delta"], price=7.0, **base)


# ---------------------------------------------------------------- the lock

def test_another_thread_runs_while_a_long_chain_computes():
    """One quantity of a uniform chain on one thread: the pass holds the
    interpreter lock only to convert the inputs and to make the outputs."""
    S = np.linspace(50.0, 150.0, 4_000_000)
    ticks, running = [], threading.Event()

    def tick():
        running.set()
        while running.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        running.wait()
        time.sleep(0.01)
        start = time.perf_counter()
        chain.greeks("bs", ["delta"], flag="c", S=S, K=100.0, t=0.5, r=0.01, sigma=0.2,
                     threads=1)
        stop = time.perf_counter()
    finally:
        running.clear()
        ticker.join()
    during = [t for t in ticks if start <= t <= stop]
    gaps = np.diff([start, *during, stop])
    assert len(during) > 10, (stop - start, len(during))
    assert gaps.max() < 0.25 * (stop - start), (gaps.max(), stop - start)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_process_pool_after_a_threaded_call():
    """No thread outlives a call: forking afterwards draws no warning about a
    multi-threaded process, and the children compute."""
    script = textwrap.dedent("""
        import multiprocessing, warnings
        from concurrent.futures import ProcessPoolExecutor
        import numpy as np
        from strikeline import chain

        def premium(spot):
            return float(chain.greeks("bs", "premium", flag="c", S=spot, K=100.0, t=0.5,
                                      r=0.01, sigma=0.2)["premium"])

        if __name__ == "__main__":
            warnings.simplefilter("error")
            S = np.linspace(50.0, 150.0, 200_000)
            chain.greeks("bs", flag="p", S=S, K=100.0, t=0.5, r=0.01, sigma=0.2, threads=2)
            fork = multiprocessing.get_context("fork")
            with ProcessPoolExecutor(2, mp_context=fork) as pool:
                print(list(pool.map(premium, [90.0, 110.0])))
    """)
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Warning" not in done.stderr
    assert done.stdout.startswith("[")


# ---------------------------------------------------------------- flags

FLAGS = ["c", "P", "put", "C", "p", "call"]


def flag_columns():
    """Every form a text column of flags arrives in, with the same texts."""
    columns = {
        "list": FLAGS,
        "NumPy str": np.array(FLAGS),
        "NumPy str, big-endian, strided": np.array(np.repeat(FLAGS, 2), dtype=">U4")[::2],
        "NumPy object": np.array(FLAGS, dtype=object),
        "pandas object": pd.Series(FLAGS, dtype=object),
        "pandas string (Python)": pd.Series(FLAGS, dtype="string[python]"),
        "pandas categorical": pd.Series(FLAGS, dtype="category"),
    }
    if hasattr(np.dtypes, "StringDType"):  # NumPy 2
        columns["NumPy StringDType"] = np.array(FLAGS, dtype=np.dtypes.StringDType())
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        pass
    else:
        columns["pandas string (Arrow)"] = pd.Series(FLAGS, dtype="string[pyarrow]")
        columns["pandas str"] = pd.Series(FLAGS, dtype=pd.StringDtype("pyarrow"))
        columns["pandas Arrow large string, two chunks"] = pd.Series(pd.arrays.ArrowExtensionArray(
            pyarrow.chunked_array([FLAGS[:2], FLAGS[2:]], type=pyarrow.large_string())))
    return columns


@pytest.mark.parametrize("form", list(flag_columns()))
def test_every_text_column_gives_the_kinds_of_its_texts(form):
    flags = flag_columns()[form]
    S = np.linspace(90.0, 110.0, len(FLAGS))
    got = chain.greeks("bs", ["delta"], flag=flags, S=S, K=100.0, t=0.5, r=0.01, sigma=0.2,
                       as_frame=False)["delta"]
    assert_bits(got, scalar_bits("bs", "delta", {"flag": np.array(FLAGS), "S": S, "K": 100.0,
                                                 "t": 0.5, "r": 0.01, "sigma": 0.2}, S.shape))


def module_error(flag):
    with pytest.raises(Exception) as raised:
        sl.bs_delta(flag, 100.0, 100.0, 0.5, 0.0, 0.2)
    return raised.value


# (column, the element as the module sees it, the note: a Series' rows by
# their labels, an array's elements by index, and a missing value told as one)
BAD_COLUMNS = [
    (lambda: pd.Series(["c", "x", "p"], dtype="category", index=list("abc")), "x",
     "found in the flag of the row labelled 'b' (row 1)"),
    (lambda: pd.Series(["c", None, "x"], dtype="category"), np.nan,       # a missing category
     "found in the flag of the row labelled 1 (row 1), where the flag is missing"),
    (lambda: pd.Series(["c", "p", None], dtype="string[python]"), pd.NA,
     "found in the flag of the row labelled 2 (row 2), where the flag is missing"),
    (lambda: np.array(["c", "p", "c\ud800"]), "c\ud800",                  # no UTF-8 form
     "found in the flag of the element at index 2"),
    (lambda: pd.Series(["c", "p", "q"], dtype="category").cat.add_categories("z"), "q",
     "found in the flag of the row labelled 2 (row 2)"),
]


@pytest.mark.parametrize("make, element, note", BAD_COLUMNS, ids=range(len(BAD_COLUMNS)))
def test_a_refused_flag_in_any_column_raises_the_module_error_at_its_row(make, element, note):
    want = module_error(element)
    with pytest.raises(type(want)) as raised:
        chain.greeks("bs", ["delta"], flag=make(), S=100.0, K=100.0, t=0.5, r=0.0, sigma=0.2,
                     as_frame=False)
    assert str(raised.value) == str(want)
    assert raised.value.__notes__ == [note]


def unused_bad_categories():
    """Categorical flags whose categories hold an unused refused one. The
    two forms order their categories differently, so that neither can pass on
    kinds left in memory by the other."""
    texts = [f"{kind}{i}" for i in range(500) for kind in "pc"]
    yield "plain", pd.Series(pd.Categorical.from_codes(np.arange(1000), [*texts[::-1], "x"]))
    try:
        import pyarrow
    except ImportError:
        return
    # The categories in two Arrow chunks, the refused one in the first.
    categories = pd.Index(pd.arrays.ArrowExtensionArray(
        pyarrow.chunked_array([["x"], texts])))
    yield "Arrow, two chunks", pd.Series(pd.Categorical.from_codes(np.arange(1, 1001),
                                                                   categories))


@pytest.mark.parametrize("form, flags", list(unused_bad_categories()),
                         ids=[form for form, _ in unused_bad_categories()])
def test_an_unused_bad_category_is_not_refused(form, flags):
    S = np.linspace(90.0, 110.0, len(flags))
    got = chain.greeks("bs", ["delta"], flag=flags, S=S, K=100.0, t=0.5, r=0.0, sigma=0.2,
                       as_frame=False)["delta"]
    assert_bits(got, scalar_bits("bs", "delta", {"flag": np.asarray(flags, dtype=str), "S": S,
                                                 "K": 100.0, "t": 0.5, "r": 0.0, "sigma": 0.2},
                                 S.shape))


# ---------------------------------------------------------------- threads

@pytest.mark.parametrize("threads, error, pattern", [
    (0, ValueError, r"^threads must be a positive integer or None, not 0$"),
    (-2, ValueError, r"not -2$"),
    (1.5, TypeError, r"^threads must be a positive integer or None, not 'float'$"),
    (True, TypeError, r"not 'bool'$"),
    ("2", TypeError, r"not 'str'$"),
])
def test_a_bad_thread_count_is_refused(threads, error, pattern):
    with pytest.raises(error, match=pattern):
        chain.greeks("bs", ["delta"], flag="c", S=[100.0], K=100.0, t=0.5, r=0.0, sigma=0.2,
                     threads=threads)


def test_the_environment_sets_the_default_thread_count(monkeypatch):
    S = np.linspace(50.0, 150.0, 100_000)
    want = chain.greeks("bs", ["vega"], flag="c", S=S, K=100.0, t=0.5, r=0.0, sigma=0.2,
                        threads=1)["vega"]
    monkeypatch.setenv("STRIKELINE_NUM_THREADS", "3")
    got = chain.greeks("bs", ["vega"], flag="c", S=S, K=100.0, t=0.5, r=0.0, sigma=0.2)
    assert_bits(got["vega"], want.view(np.uint64))
    monkeypatch.setenv("STRIKELINE_NUM_THREADS", "many")
    with pytest.raises(ValueError, match="STRIKELINE_NUM_THREADS must be a positive integer, "
                                         "not 'many'"):
        chain.greeks("bs", ["vega"], flag="c", S=S, K=100.0, t=0.5, r=0.0, sigma=0.2)
    # A count beyond any machine's is clamped, as threads= is.
    monkeypatch.setenv("STRIKELINE_NUM_THREADS", "99999999999999999999")
    got = chain.greeks("bs", ["vega"], flag="c", S=S, K=100.0, t=0.5, r=0.0, sigma=0.2)
    assert_bits(got["vega"], want.view(np.uint64))
