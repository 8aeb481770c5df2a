"""strikeline.chain: whole chains in one call. Every element is checked bit
for bit against the scalar function called with that element's inputs."""

import subprocess
import sys
import textwrap
import types

import numpy as np
import pandas as pd
import pytest

import api
import strikeline as sl
from strikeline import chain

QUANTITIES = ("premium", "delta", "gamma", "vega", "theta", "rho", "vanna", "charm", "vomma",
              "veta", "speed", "zomma", "color", "ultima", "dual_delta", "dual_gamma")
MODELS = ("bs", "bsm", "black76")


def scalar_function(model, quantity):
    return getattr(sl, api.function_name(model, "price" if quantity == "premium" else quantity))


def expected(model, quantity, inputs):
    """The scalar function over the broadcast of `inputs`, element by
    element; NaN where an implied volatility raises."""
    names = api.params(model, quantity)
    function = scalar_function(model, quantity)
    values = [np.asarray(inputs[name], dtype=object) for name in names]
    values = np.broadcast_arrays(*values)
    out = np.empty(values[0].shape)
    for index in np.ndindex(out.shape):
        args = [v[index] for v in values]
        args = [a if isinstance(a, str) else float(a) for a in args]
        try:
            out[index] = function(*args)
        except ValueError:
            assert quantity == "implied_volatility"
            out[index] = np.nan
    return out


def assert_bits(got, want):
    got = np.asarray(got)
    assert got.dtype == np.float64
    assert got.shape == want.shape
    differ = got.view(np.uint64) != want.view(np.uint64)
    assert not differ.any(), (np.argwhere(differ)[:5].tolist(), got[differ][:5], want[differ][:5])


def random_chain(model, n, rng):
    """A chain with mixed flag spellings, strikes around the spot, and
    rates and yields that vary per element, signed zeros among them."""
    underlying = "F" if model == "black76" else "S"
    inputs = {
        "flag": rng.choice(["c", "p", "C", "P", "call", "Put"], n),
        underlying: rng.uniform(60.0, 140.0, n),
        "K": rng.choice([80.0, 95.0, 100.0, 105.0, 120.0], n),
        "t": rng.choice([1 / 365, 0.1, 0.5, 2.0, 0.0], n),
        "r": rng.choice([0.05, 0.01, 0.0, -0.0, -0.005], n),
        "sigma": rng.uniform(0.05, 0.9, n),
    }
    if model == "bsm":
        inputs["q"] = rng.choice([0.0, -0.0, 0.02, 0.035], n)
    return inputs


# ---------------------------------------------------------------- exactness

@pytest.mark.parametrize("model", MODELS)
def test_random_mixed_chain_is_bit_identical_to_the_scalar_functions(model):
    inputs = random_chain(model, 300, np.random.default_rng(9))
    got = chain.greeks(model, **inputs)
    assert list(got) == list(QUANTITIES)
    for quantity in QUANTITIES:
        assert_bits(got[quantity], expected(model, quantity, inputs))


@pytest.mark.parametrize("model", MODELS)
def test_implied_volatility_of_a_mixed_chain_with_unsolvable_elements(model):
    rng = np.random.default_rng(5)
    inputs = random_chain(model, 200, rng)
    del inputs["sigma"]
    inputs["r"] = rng.choice([0.05, 0.01, 0.0, -0.0], 200)
    price = rng.uniform(0.0, 30.0, 200)
    price[:10] = 0.0           # below any call's or put's intrinsic value near the money
    price[10:20] = 1e6         # above the theoretical maximum
    inputs["price"] = price
    got = chain.implied_volatility(model, **inputs)
    want = expected(model, "implied_volatility", inputs)
    assert np.isnan(want).sum() >= 20 and np.isfinite(want).sum() >= 50
    assert_bits(got, want)


def test_signed_zero_rates_are_separate_groups():
    # A put's theta on a zero strike is +0.0 at r = +0.0 and -0.0 at r = -0.0:
    # rates grouped by float equality would give one of them the other's sign.
    r = np.array([0.0, -0.0, 0.0, -0.0, 0.01, -0.0])
    flag = np.array(["p", "p", "c", "p", "p", "c"])
    inputs = dict(flag=flag, S=100.0, K=0.0, t=1.0, r=r, sigma=0.2)
    want = expected("bs", "theta", inputs)
    assert want[0].view(np.uint64) != want[1].view(np.uint64)
    assert_bits(chain.greeks("bs", ["theta"], **inputs)["theta"], want)
    q = np.array([0.0, -0.0, 0.0, -0.0, 0.0, -0.0])
    got = chain.greeks("bsm", ["theta"], **inputs, q=q[::-1])["theta"]
    assert_bits(got, expected("bsm", "theta", {**inputs, "q": q[::-1]}))


def test_nan_rates_of_either_sign_give_the_scalar_bits():
    # NaN equals nothing, itself included, and NaNs of either sign must give
    # what the scalar functions give: the standard NaN.
    nan = float("nan")
    r = np.array([nan, -nan, 0.01, nan, -nan, 0.01])
    flag = np.array(["c", "c", "p", "p", "c", "p"])
    inputs = dict(flag=flag, S=np.linspace(95.0, 105.0, 6), K=100.0, t=0.5, r=r, sigma=0.2)
    got = chain.greeks("bs", ["premium", "theta"], **inputs)
    for quantity in ("premium", "theta"):
        want = expected("bs", quantity, inputs)
        assert (want.view(np.uint64)[[0, 1, 3, 4]] == 0x7FF8000000000000).all()
        assert_bits(got[quantity], want)


@pytest.mark.parametrize("model", MODELS)
def test_broadcasting_a_scalar_strike_against_two_dimensional_spots(model):
    underlying = "F" if model == "black76" else "S"
    inputs = {
        underlying: np.linspace(80.0, 120.0, 12).reshape(3, 4),
        "K": 100.0,
        "t": np.array([0.25, 0.5, 1.0, 2.0]),               # per column
        "r": np.array([[0.01], [-0.0], [0.03]]),            # per row
        "flag": np.array([["c", "p", "c", "p"]]),
        "sigma": 0.3,
    }
    if model == "bsm":
        inputs["q"] = 0.02
    got = chain.greeks(model, ["premium", "delta", "dual_gamma"], **inputs)
    for quantity, array in got.items():
        assert array.shape == (3, 4)
        assert_bits(array, expected(model, quantity, inputs))


def test_any_real_dtype_layout_and_container_is_converted_once():
    base = np.linspace(80.0, 120.0, 12)
    inputs = {
        "flag": ("c", "p", "c", "p", "c", "p"),                    # a tuple of str
        "S": base.astype(np.float32)[::2],                         # float32, strided
        "K": np.arange(90, 102, 2, dtype=np.int16)[::-1],          # int16, reversed
        "t": np.asarray([0.5] * 6, dtype=">f8"),                   # big-endian
        "r": [0, 0, 0.01, 0.01, 0.02, 0.02],                       # a list, ints among floats
        "sigma": np.asfortranarray(np.full((6, 2), 0.25))[:, 1],   # a column of a 2-D array
    }
    plain = {name: (value if name == "flag" else np.asarray(value, dtype=np.float64))
             for name, value in inputs.items()}
    got = chain.greeks("bs", ["premium", "vega"], **inputs)
    for quantity in ("premium", "vega"):
        assert_bits(got[quantity], expected("bs", quantity, plain))
    # float32 is widened, not rounded again: the element is the float32 value
    assert float(np.float32(base[2])) != base[2]


@pytest.mark.parametrize("rates", [(0.01, 0.02, -0.0, 0.0),     # both signs
                                   (0.01, 0.02, 0.0, 0.03),      # one sign bit
                                   (-0.01, -0.02, -0.0, -0.03)])
def test_chains_in_runs_alternating_or_shuffled_agree(rates):
    """A long chain sorted by rate and kind is called run by run in place;
    with calls and puts alternating, or shuffled, it is put in group order:
    all give the scalar bits."""
    rng = np.random.default_rng(3)
    n = 8192
    r = np.repeat(rates, n // 4)
    flag = np.tile(np.repeat(["c", "p"], n // 8), 4)
    inputs = dict(flag=flag, F=rng.uniform(80, 120, n), K=100.0, t=0.5, r=r,
                  sigma=rng.uniform(0.1, 0.5, n))
    want = expected("black76", "theta", inputs)
    for order in (np.arange(n),
                  np.arange(n).reshape(4, 2, n // 8).transpose(0, 2, 1).ravel(),  # c, p, c, p
                  rng.permutation(n)):
        moved = {name: value[order] if np.ndim(value) else value
                 for name, value in inputs.items()}
        assert_bits(chain.greeks("black76", ["theta"], **moved)["theta"], want[order])
    # one flag for all, rates in runs or shuffled
    inputs["flag"] = "p"
    want = expected("black76", "theta", inputs)
    for order in (np.arange(n), rng.permutation(n)):
        moved = {name: value[order] if np.ndim(value) else value
                 for name, value in inputs.items()}
        assert_bits(chain.greeks("black76", ["theta"], **moved)["theta"], want[order])


def _from_bits(*patterns):
    return np.array(patterns, dtype=np.uint64).view(np.float64)


def _rare_rates(rng, n):
    """One rate, but for three elements whose rates a sample of the chain
    is unlikely to see."""
    r = np.full(n, 0.02)
    r[rng.choice(n, 3, replace=False)] = (0.03, -0.0, 0.0)
    return r, 0.01


# Each case: the rates and yields of a chain of n elements in no order.
RATE_TABLES = {
    "rare rates": _rare_rates,
    # more than 256 groups of kind and rate
    "hundreds of rates": lambda rng, n: (rng.choice(np.linspace(-0.01, 0.05, 300), n), 0.01),
    # more than 65536 groups of kind, rate and yield
    "rates by yields": lambda rng, n: (rng.choice(np.linspace(0.0, 0.05, 400), n),
                                       rng.choice(np.linspace(0.0, 0.03, 400), n)),
    # rates that no 16 bits of their bit patterns tell apart
    "alike in every lane": lambda rng, n: (rng.choice(_from_bits(
        0x3F80000000000000, 0x3F80000100000000, 0x3F80000000010000, 0x3F80000000000001,
        0x3F80000100010001), n), 0.01),
}


@pytest.mark.parametrize("case", RATE_TABLES)
def test_shuffled_chains_with_hard_rate_tables(case):
    """The distinct rates of a chain in no order are found from a sample and
    looked up by a few of their bits; a rate the sample missed, codes that
    need wider integers, and rates no lookup tells apart still give every
    element its own rate's bits."""
    rng = np.random.default_rng(8)
    n = 20000
    r, q = RATE_TABLES[case](rng, n)
    inputs = dict(flag=rng.choice(["c", "p"], n), S=rng.uniform(80.0, 120.0, n), K=100.0,
                  t=rng.uniform(0.1, 2.0, n), r=r, sigma=0.25, q=q)
    got = chain.greeks("bsm", ["theta", "rho"], **inputs)
    for quantity in ("theta", "rho"):
        assert_bits(got[quantity], expected("bsm", quantity, inputs))


def test_uniform_inputs_and_empty_chains():
    S = np.linspace(90.0, 110.0, 5)
    got = chain.greeks("bsm", ["delta"], flag="P", S=S, K=100, t=0.5, r=0.01, sigma=0.2, q=0.0)
    assert_bits(got["delta"], sl.bsm_delta_array("p", S, np.full(5, 100.0), np.full(5, 0.5),
                                                 0.01, np.full(5, 0.2), 0.0))
    # every element a put, given per element or as a zero-dimensional array,
    # and a rate array of one value
    got = chain.greeks("bsm", ["delta"], flag=["p"] * 5, S=S, K=100, t=0.5, r=[0.01] * 5,
                       sigma=0.2, q=0.0)
    assert_bits(got["delta"], chain.greeks("bsm", ["delta"], flag=np.array("p"), S=S, K=100,
                                           t=0.5, r=0.01, sigma=0.2, q=0.0)["delta"])
    assert_bits(got["delta"], sl.bsm_delta_array("p", S, np.full(5, 100.0), np.full(5, 0.5),
                                                 0.01, np.full(5, 0.2), 0.0))
    # all scalars: zero-dimensional results
    got = chain.greeks("bs", ["vega"], flag="c", S=100, K=100, t=1, r=0, sigma=0.2)
    assert got["vega"].shape == () and got["vega"] == sl.bs_vega("c", 100, 100, 1, 0, 0.2)
    empty = chain.greeks("bs", flag=[], S=[], K=100.0, t=1.0, r=np.empty(0), sigma=0.2)
    assert all(a.shape == (0,) and a.dtype == np.float64 for a in empty.values())
    # a bad flag text is refused even with no element, as by the array functions
    with pytest.raises(ValueError, match="^flag must be 'c' or 'p', got \"x\"$"):
        chain.greeks("bs", flag="x", S=[], K=1.0, t=1.0, r=0.0, sigma=0.2)


# ---------------------------------------------------------------- pandas

def frame_chain():
    rng = np.random.default_rng(11)
    n = 40
    return pd.DataFrame({
        "flag": rng.choice(["c", "p"], n),
        "S": rng.uniform(90, 110, n).astype(np.float32),
        "K": rng.choice([95.0, 100.0, 105.0], n),
        "t": rng.choice([0.1, 0.5], n),
        "r": rng.choice([0.01, 0.03], n),
        "sigma": rng.uniform(0.1, 0.4, n),
        "q": 0.01,
        "volume": rng.integers(0, 100, n),     # columns the model does not take are ignored
    }, index=pd.Index([f"opt{i}" for i in rng.permutation(n)], name="symbol"))


def test_dataframe_in_dataframe_out_with_the_index_kept():
    df = frame_chain()
    got = chain.greeks("bsm", data=df)
    assert isinstance(got, pd.DataFrame)
    assert list(got.columns) == list(QUANTITIES)
    assert got.index.equals(df.index) and got.index.name == "symbol"
    inputs = {name: df[name].to_numpy() for name in api.GREEK_PARAMS["bsm"]}
    for quantity in QUANTITIES:
        assert_bits(got[quantity].to_numpy(), expected("bsm", quantity, inputs))
    # a keyword overrides the column of the same name
    got = chain.greeks("bsm", ["delta"], data=df, r=0.0)
    assert_bits(got["delta"].to_numpy(), expected("bsm", "delta", {**inputs, "r": 0.0}))


def test_series_inputs_give_frames_with_their_index():
    df = frame_chain()
    price = pd.Series(sl.bsm_black_scholes_merton_array(
        "c", df["S"].to_numpy(np.float64), df["K"].to_numpy(), df["t"].to_numpy(), 0.01,
        df["sigma"].to_numpy(), 0.01), index=df.index)
    got = chain.implied_volatility("bsm", price=price, S=df["S"], K=df["K"], t=df["t"],
                                   r=0.01, q=0.01, flag="c")
    assert isinstance(got, pd.Series) and got.name == "implied_volatility"
    assert got.index.equals(df.index)
    assert_bits(got.to_numpy(), expected("bsm", "implied_volatility", {
        "price": price.to_numpy(), "S": df["S"].to_numpy(), "K": df["K"].to_numpy(),
        "t": df["t"].to_numpy(), "r": 0.01, "q": 0.01, "flag": "c"}))
    # pandas' own dtypes: string flags, nullable floats with a missing value
    flags = df["flag"].astype("string")
    spots = df["S"].astype("Float64")
    spots.iloc[3] = pd.NA
    got = chain.greeks("bs", ["delta"], flag=flags, S=spots, K=df["K"], t=0.5, r=0.01, sigma=0.2)
    assert np.isnan(got["delta"].iloc[3]) and np.isfinite(got["delta"].drop(got.index[3])).all()


def test_frame_requests_and_their_refusals():
    df = frame_chain()
    arrays = chain.greeks("bsm", ["gamma"], data=df, as_frame=False)
    assert isinstance(arrays, dict) and isinstance(arrays["gamma"], np.ndarray)
    # a plain mapping of columns gives arrays, unless a frame is asked for
    columns = {name: df[name].to_numpy() for name in api.GREEK_PARAMS["bsm"]}
    assert isinstance(chain.greeks("bsm", ["gamma"], data=columns), dict)
    framed = chain.greeks("bsm", ["gamma"], data=columns, as_frame=True)
    assert framed.index.equals(pd.RangeIndex(len(df)))
    assert_bits(framed["gamma"].to_numpy(), arrays["gamma"])
    iv = chain.implied_volatility("bs", price=[5.0, 1e9], S=100, K=100, t=1, r=0, flag="c",
                                  as_frame=True)
    assert isinstance(iv, pd.Series) and np.isnan(iv.iloc[1])

    with pytest.raises(ValueError, match=r"one-dimensional .* shape \(2, 40\)"):
        chain.greeks("bsm", ["delta"], data=df, t=np.array([[0.5], [1.0]]))
    with pytest.raises(ValueError, match=r"shape \(2, 2\)"):
        chain.greeks("bs", ["delta"], flag="c", S=[[1.0], [2.0]], K=[1.0, 2.0], t=1, r=0,
                     sigma=0.2, as_frame=True)
    # Series with other labels, or the same labels in another order, would be
    # paired by position: refused
    shifted = df["K"].set_axis(df.index[::-1])
    with pytest.raises(ValueError, match="index of Series 'K' differs from the index of data"):
        chain.greeks("bsm", data=df, K=shifted)
    with pytest.raises(ValueError, match="index of Series 'S' differs from the index of 'flag'"):
        chain.greeks("bs", flag=pd.Series(["c", "p"]), S=pd.Series([1.0, 2.0], index=[1, 0]),
                     K=1.0, t=1.0, r=0.0, sigma=0.2)
    with pytest.raises(ValueError, match="index of 'K' has 1 labels for 3 results"):
        chain.greeks("bs", flag="c", S=[1.0, 2.0, 3.0], K=pd.Series([1.0]), t=1.0, r=0.0,
                     sigma=0.2)


def test_pandas_stays_optional_and_the_module_stays_as_it_was():
    script = textwrap.dedent("""
        import sys
        sys.modules["pandas"] = None          # as if pandas were not installed
        import strikeline
        assert "strikeline.chain" not in sys.modules
        before = list(strikeline.__all__)
        from strikeline import chain
        assert strikeline.__all__ == before
        got = chain.greeks("bs", ["delta"], flag="c", S=[1.0], K=1.0, t=1.0, r=0.0, sigma=0.2)
        assert got["delta"].shape == (1,)
        try:
            chain.greeks("bs", ["delta"], flag="c", S=[1.0], K=1.0, t=1.0, r=0.0, sigma=0.2,
                         as_frame=True)
        except ImportError as error:
            print(error)
    """)
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                         check=True).stdout
    assert "strikeline[pandas]" in out


# ---------------------------------------------------------------- errors

GREEK_INPUTS = dict(flag="c", S=[100.0, 101.0], K=100.0, t=0.5, r=0.01, sigma=0.2)

ERRORS = [
    # (call, exception, message pattern)
    (lambda: chain.greeks("heston", **GREEK_INPUTS), ValueError,
     r"^unknown model 'heston'; valid models: 'black76', 'bsm', 'bs'$"),
    (lambda: chain.implied_volatility(None), ValueError, r"unknown model None"),
    (lambda: chain.greeks("bs", ["delta", "gama"], **GREEK_INPUTS), ValueError,
     r"^unknown quantity 'gama'; valid quantities: premium, delta, gamma, .*, dual_gamma; "
     r"did you mean 'gamma' for 'gama'\?$"),
    (lambda: chain.greeks("bs", ["price"], **GREEK_INPUTS), ValueError, r"unknown quantity 'price'"),
    (lambda: chain.greeks("bs", **GREEK_INPUTS, q=0.0), TypeError,
     r"^greeks\(\) got an unexpected input 'q'; model 'bs' takes flag, S, K, t, r, sigma$"),
    (lambda: chain.greeks("black76", **GREEK_INPUTS), TypeError,
     r"unexpected input 'S'; model 'black76' takes flag, F, K, t, r, sigma$"),
    (lambda: chain.implied_volatility("bs", **{**GREEK_INPUTS, "sgima": 1}), TypeError,
     r"^implied_volatility\(\) got unexpected inputs 'sigma', 'sgima'"),
    (lambda: chain.greeks("bsm", **GREEK_INPUTS), TypeError,
     r"^greeks\(\) missing 1 required input: 'q' \(give each as a keyword or as a column of data\)$"),
    (lambda: chain.implied_volatility("black76", data={"F": [1.0]}, K=1.0), TypeError,
     r"missing 4 required inputs: 'price', 'r', 't', 'flag'"),
    (lambda: chain.greeks("bs", data=[1.0], **GREEK_INPUTS), TypeError,
     r"^data must be a DataFrame or a mapping from column name to column, not 'list'$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "K": [1.0, 2.0, 3.0], "t": np.ones((4, 1))}),
     ValueError, r"^inputs could not be broadcast together with shapes flag \(\), S \(2,\), "
     r"K \(3,\), t \(4, 1\), r \(\), sigma \(\)$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "K": ["100", "101"]}), TypeError,
     r"^argument 'K': 'str' object is not a number: '100' at index 0$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "K": [100.0, "n/a"]}), TypeError,
     r"^argument 'K': 'str' object is not a number: 'n/a' at index 1$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "K": [[100.0], [b"101"]]}), TypeError,
     r"^argument 'K': 'bytes' object is not a number: b'101' at index \(1, 0\)$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "K": np.array(["100", "101"])}), TypeError,
     r"^argument 'K': values of dtype <U3 are not real numbers$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "t": np.array([0.5, "1"], dtype=object)}),
     TypeError, r"^argument 't': 'str' object is not a number: '1' at index 1$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "r": None}), TypeError,
     r"^argument 'r': 'NoneType' object is not a number$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "sigma": [0.2, object()]}), TypeError,
     r"^argument 'sigma': must be real number, not object\nfound at index 1$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "sigma": np.ones(2, complex)}), TypeError,
     r"^argument 'sigma': values of dtype complex128 are not real numbers$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "t": np.array(["2026-01-01"], "M8[D]")}),
     TypeError, r"^argument 't': values of dtype datetime64\[D\] are not real numbers$"),
    (lambda: chain.greeks("bs", **{**GREEK_INPUTS, "S": [[1.0], [1.0, 2.0]]}), ValueError,
     r"^argument 'S': setting an array element with a sequence"),
]


@pytest.mark.parametrize("call, error, pattern", ERRORS, ids=range(len(ERRORS)))
def test_errors_name_the_problem(call, error, pattern):
    with pytest.raises(error, match=pattern) as raised:
        call()
    assert type(raised.value) is error


def module_error(flag):
    with pytest.raises(Exception) as raised:
        sl.bs_delta(flag, 100.0, 100.0, 0.5, 0.0, 0.2)
    return raised.value


BAD_FLAGS = [
    # (flag input, index of the first refused element in a result of shape (2, 3))
    (["c", "p", "x"], (0, 2)),
    ([["c", "p", "C"], ["P", "", "c"]], (1, 1)),
    ([["Put"], ["\u00e7all"]], (1, 0)),                    # broadcast along the rows
    (np.array([["c", "p", "c"], ["c", "p", "q"]]), (1, 2)),
    (np.array(["c", "p", None], dtype=object), (0, 2)),
    (["c", "p", b"c"], (0, 2)),                            # bytes are not str
    (np.array([b"c", b"p", b"c"]), (0, 0)),
    ([["c", 1.0, "p"], ["p", "p", "p"]], (0, 1)),
    (["c", "c\ud800", "p"], (0, 1)),                       # text the module cannot read
    (["p", "x\x00y", "c"], (0, 1)),
]


@pytest.mark.parametrize("flag, index", BAD_FLAGS, ids=range(len(BAD_FLAGS)))
def test_a_bad_flag_raises_the_module_error_with_the_element_index(flag, index):
    # The element as the caller's array holds it (a NumPy array's own scalar:
    # np.bytes_ for bytes), whose type the module names as the scalar
    # function does.
    holder = flag if isinstance(flag, np.ndarray) else np.asarray(flag, dtype=object)
    element = np.broadcast_to(holder, (2, 3))[index]
    want = module_error(element)
    with pytest.raises(type(want)) as raised:
        chain.greeks("bs", ["delta"], flag=flag, S=np.full((2, 3), 100.0), K=100.0, t=0.5,
                     r=0.0, sigma=0.2)
    assert str(raised.value) == str(want)
    missing = ", where the flag is missing" if element is None else ""
    assert raised.value.__notes__ == [f"found in the flag of the element at index {index}{missing}"]


def test_a_bad_flag_in_a_one_dimensional_chain_and_in_a_single_string():
    flags = pd.Series(["c"] * 5 + ["x"] + ["p"] * 4, index=range(100, 110))
    with pytest.raises(ValueError) as raised:
        chain.greeks("bs", data={"flag": flags}, S=100.0, K=100.0, t=0.5, r=0.0, sigma=0.2)
    assert str(raised.value) == "flag must be 'c' or 'p', got \"x\""
    assert raised.value.__notes__ == ["found in the flag of the row labelled 105 (row 5)"]
    with pytest.raises(TypeError) as raised:
        chain.implied_volatility("bs", price=[1.0, 2.0], S=100, K=100, t=1, r=0, flag=7)
    assert str(raised.value) == "argument 'flag': 'int' object cannot be converted to 'str'"
    assert raised.value.__notes__ == ["found in the flag of the element at index 0"]


# ------------------------------------------------------- the Dask engineer's hand-off

def test_input_names_follow_the_module_signatures():
    for model in MODELS:
        assert chain._input_names(model, "greeks") == api.GREEK_PARAMS[model]
        assert chain._input_names(model, "implied") == api.IMPLIED_PARAMS[model]


def test_broadcast_shape_of_named_shapes():
    assert chain._broadcast_shape({"S": (3, 1), "K": (), "t": (4,)}) == (3, 4)
    assert chain._broadcast_shape({"S": (0,), "K": (1,)}) == (0,)
    with pytest.raises(ValueError, match=r"^inputs could not be broadcast together with shapes "
                                         r"S \(3,\), K \(4,\)$"):
        chain._broadcast_shape({"S": (3,), "K": (4,)})


def test_block_evaluation_reports_the_global_index():
    inputs = dict(flag=[["c", "p"], ["x", "c"]], S=100.0, K=100.0, t=0.5, r=0.0, sigma=0.2)
    with pytest.raises(ValueError) as raised:
        chain._evaluate_greeks("bs", ("delta",), inputs, index_offset=(10, 20))
    assert raised.value.__notes__ == ["found in the flag of the element at index (11, 20)"]
    with pytest.raises(ValueError) as raised:
        chain._evaluate_implied("black76", dict(price=[1.0, 2.0], F=100.0, K=100.0, r=0.0, t=1.0,
                                                flag=["c", "z"]), index_offset=(1000,))
    assert raised.value.__notes__ == ["found in the flag of the element at index 1001"]
    got = chain._evaluate_implied("black76", dict(price=[1.0, 2.0], F=100.0, K=100.0, r=0.0,
                                                  t=1.0, flag="c"))
    assert isinstance(got, np.ndarray) and got.shape == (2,)


@pytest.fixture
def fake_dask(monkeypatch):
    """Stand-ins for dask.array and for the package's Dask road, recording
    what the chain hands over."""
    array_module = types.ModuleType("dask.array")
    array_module.Array = type("Array", (), {"shape": (2,)})
    road = types.ModuleType("strikeline._dask")
    road.calls = []
    road.greeks = lambda *args, **kwargs: road.calls.append(("greeks", args, kwargs)) or "lazy"
    road.implied_volatility = (
        lambda *args, **kwargs: road.calls.append(("implied", args, kwargs)) or "lazy")
    monkeypatch.setitem(sys.modules, "dask.array", array_module)
    monkeypatch.setitem(sys.modules, "strikeline._dask", road)
    # `from . import _dask` finds the package's attribute first, once the
    # real road has been imported by another test.
    monkeypatch.setattr(sl, "_dask", road, raising=False)
    return array_module.Array(), road


def test_dask_inputs_go_to_the_dask_road(fake_dask):
    lazy, road = fake_dask
    data = {"S": lazy, "K": 100.0, "t": 0.5}
    assert chain.greeks("bs", "delta", data=data, flag="c", r=0.0, sigma=0.2) == "lazy"
    name, args, kwargs = road.calls[-1]
    assert name == "greeks" and args[:2] == ("bs", ("delta",))
    assert args[2] == {"flag": "c", "S": lazy, "K": 100.0, "t": 0.5, "r": 0.0, "sigma": 0.2}
    assert kwargs == {"data": data, "as_frame": None, "threads": None, "road": "greeks",
                      "solver": "newton"}
    assert chain.implied_volatility("black76", price=lazy, F=1.0, K=1.0, r=0.0, t=1.0,
                                    flag="c", as_frame=False, solver="householder") == "lazy"
    assert road.calls[-1][1][0] == "black76" and road.calls[-1][2]["as_frame"] is False
    assert road.calls[-1][2]["solver"] == "householder"
    # names are checked before the hand-off; pandas Series cannot join a Dask chain
    with pytest.raises(TypeError, match="missing 1 required input: 'sigma'"):
        chain.greeks("bs", flag="c", S=lazy, K=1.0, t=1.0, r=0.0)
    with pytest.raises(TypeError, match=r"cannot mix pandas Series \('K'\) with Dask inputs"):
        chain.greeks("bs", flag="c", S=lazy, K=pd.Series([1.0, 2.0]), t=1.0, r=0.0, sigma=0.2)
