"""The chain's door: what it takes and what it refuses, column by column,
with errors that name the argument (and the row, for frames), on the NumPy
road and, where it applies, the Dask road; and a failed call that lets go of
its inputs at once."""

import decimal
import gc
import re
import tracemalloc
import weakref

import numpy as np
import pandas as pd
import pytest

import strikeline as sl
from strikeline import chain

NAN_BITS = 0x7FF8000000000000
BASE = dict(flag="c", S=[95.0, 100.0, 105.0], K=100.0, t=0.5, r=0.01, sigma=0.2)


def frame(**columns):
    return pd.DataFrame({**{k: v for k, v in BASE.items() if k != "flag"},
                         "flag": ["c", "p", "c"], **columns}, index=["A", "B", "C"])


def scalar(quantity, **inputs):
    values = {**BASE, **inputs}
    name = "bs_black_scholes" if quantity == "premium" else f"bs_{quantity}"
    return getattr(sl, name)(values["flag"], values["S"], values["K"], values["t"],
                             values["r"], values["sigma"])


# (case, call on the NumPy road, expected). Expected is either a dict of
# quantity -> per-element expectation (a float for the scalar's bits, None
# for the standard NaN of a missing element), or (exception, message
# pattern, notes or None).
CASES = [
    ("a masked spot is a missing element",
     lambda: chain.greeks("bs", ["premium", "delta"], **{
         **BASE, "S": np.ma.masked_array([95.0, 1e6, 105.0], mask=[0, 1, 0])}),
     {"premium": [scalar("premium", S=95.0), None, scalar("premium", S=105.0)],
      "delta": [scalar("delta", S=95.0), None, scalar("delta", S=105.0)]}),
    ("pandas' <NA> in a nullable column is a missing element",
     lambda: chain.greeks("bs", ["vega"], data=frame(S=pd.array([95.0, None, 105.0], "Float64")),
                          as_frame=False),
     {"vega": [scalar("vega", S=95.0), None, scalar("vega", S=105.0)]}),
    ("pandas' <NA> among objects is a missing element",
     lambda: chain.greeks("bs", ["vega"], **{**BASE, "K": np.array([100.0, pd.NA, 100], object)}),
     {"vega": [scalar("vega", S=95.0), None, scalar("vega", S=105.0)]}),
    ("a missing premium has no implied volatility, not 1e-6",
     lambda: {"iv": chain.implied_volatility("bs", price=np.ma.masked_array([0.0, 0.0], mask=[1, 0]),
                                             S=90.0, K=100.0, t=0.5, r=0.0, flag="c")},
     {"iv": [None, 1e-6]}),
    ("duplicate columns",
     lambda: chain.greeks("bs", data=pd.concat([frame(), frame()[["K"]]], axis=1)),
     (ValueError, r"^data has 2 columns named 'K'; keep one \(or pass it as the keyword K=\.\.\.\)$",
      None)),
    ("MultiIndex columns",
     lambda: chain.greeks("bs", data=frame().assign(K2=101.0).set_axis(pd.MultiIndex.from_tuples(
         [("S", ""), ("K", "bid"), ("t", ""), ("r", ""), ("sigma", ""), ("flag", ""),
          ("K", "ask")]), axis=1)),
     (ValueError, r"^data has 2 columns named 'K'", None)),
    ("a column under another name",
     lambda: chain.greeks("bs", data=frame().rename(columns={"sigma": "iv"}).assign(volume=1)),
     (TypeError, r"^greeks\(\) missing 1 required input: 'sigma' \(give each as a keyword or as "
                 r"a column of data\); columns of data not used: 'iv', 'volume'$", None)),
    ("a column near the name",
     lambda: chain.implied_volatility("bs", data=frame(price=1.0).rename(columns={"S": "s"})),
     (TypeError, r"missing 1 required input: 'S' .*; columns of data not used: 's', 'sigma'; "
                 r"did you mean 's' for 'S'\?$", None)),
    ("a bad flag in a frame, by its row's label",
     lambda: chain.greeks("bs", data=frame(flag=["c", "p", "x"])),
     (ValueError, r"^flag must be 'c' or 'p', got \"x\"$",
      ["found in the flag of the row labelled 'C' (row 2)"])),
    ("a missing flag in a frame",
     lambda: chain.greeks("bs", data=frame(flag=pd.array(["c", None, "p"], "string"))),
     (TypeError, r"^argument 'flag': 'NAType' object cannot be converted to 'str'$",
      ["found in the flag of the row labelled 'B' (row 1), where the flag is missing"])),
    ("a masked flag is a missing one",
     lambda: chain.greeks("bs", **{**BASE, "flag": np.ma.masked_array(["c", "p", "c"],
                                                                     mask=[0, 0, 1])}),
     (TypeError, r"^argument 'flag': 'NoneType' object cannot be converted to 'str'$",
      ["found in the flag of the element at index 2, where the flag is missing"])),
    ("a bad flag of a single element",
     lambda: chain.greeks("bs", flag=np.array("x"), S=1.0, K=1.0, t=1.0, r=0.0, sigma=0.2),
     (ValueError, r"^flag must be 'c' or 'p', got \"x\"$", ["found in the flag"])),
    ("a number among the flags",
     lambda: chain.greeks("bs", **{**BASE, "flag": ["c", 1, "p"]}),
     (TypeError, r"^argument 'flag': 'int' object cannot be converted to 'str'$",
      ["found in the flag of the element at index 1"])),
    ("an int too large for a double",
     lambda: chain.greeks("bs", **{**BASE, "K": [10**400, 1, 2]}),
     (OverflowError, r"^argument 'K': int too large to convert to float$", ["found at index 0"])),
    ("a signalling NaN of decimal",
     lambda: chain.greeks("bs", **{**BASE, "t": [decimal.Decimal("sNaN")] * 3}),
     (ValueError, r"^argument 't': cannot convert signaling NaN to float$", ["found at index 0"])),
    ("no quantities",
     lambda: chain.greeks("bs", [], **BASE),
     {}),
    ("pandas' <NA> for a single spot",
     lambda: chain.greeks("bs", ["delta"], **{**BASE, "S": pd.NA}),
     {"delta": [None]}),
    ("an unused refused category that sorts before the flags",
     lambda: chain.greeks("bs", ["premium"], **{**BASE, "flag": pd.Series(pd.Categorical(
         ["p", "c", "p"], categories=["-", "c", "p"]))}, as_frame=False),
     {"premium": [scalar("premium", flag="p", S=95.0), scalar("premium", flag="c", S=100.0),
                  scalar("premium", flag="p", S=105.0)]}),
    ("bytes in an Arrow column are not text",
     lambda: chain.greeks("bs", ["delta"], **{**BASE, "flag": pd.Series(
         pd.arrays.ArrowExtensionArray(pytest.importorskip("pyarrow").array([b"c", b"p", b"c"])))}),
     (TypeError, r"^argument 'flag': 'bytes' object cannot be converted to 'str'$",
      ["found in the flag of the row labelled 0 (row 0)"])),
    ("a thread count beyond any machine",
     lambda: chain.greeks("bs", ["delta"], **BASE, threads=2**64),
     {"delta": [scalar("delta", S=95.0), scalar("delta", S=100.0), scalar("delta", S=105.0)]}),
]


def check(result, expected):
    if isinstance(expected, dict):
        assert list(result) == list(expected)
        for quantity, elements in expected.items():
            got = np.atleast_1d(np.asarray(result[quantity])).view(np.uint64)
            want = [NAN_BITS if e is None else np.float64(e).view(np.uint64) for e in elements]
            assert got.tolist() == want, quantity
        return
    raise AssertionError(f"no error: {result!r}")


def check_error(raised, expected):
    error_type, pattern, notes = expected
    assert type(raised.value) is error_type
    assert re.search(pattern, str(raised.value)), str(raised.value)
    assert getattr(raised.value, "__notes__", None) == notes


@pytest.mark.parametrize("case, call, expected", CASES, ids=[c[0] for c in CASES])
def test_the_door_takes_or_refuses_each_column_clearly(case, call, expected):
    if isinstance(expected, tuple):
        with pytest.raises(Exception) as raised:
            call()
        check_error(raised, expected)
    else:
        check(call(), expected)


# ------------------------------------------------------------------ Dask

@pytest.mark.primary
class TestTheDaskRoadAgrees:
    @pytest.fixture(autouse=True)
    def dask(self):
        self.da = pytest.importorskip("dask.array")
        self.dd = pytest.importorskip("dask.dataframe")

    def test_a_number_among_the_flags_is_the_same_type_error(self):
        S = self.da.from_array(np.array(BASE["S"]), chunks=2)
        lazy = chain.greeks("bs", ["delta"], **{**BASE, "S": S, "flag": ["c", 1, "p"]})
        with pytest.raises(TypeError) as raised:
            lazy["delta"].compute(scheduler="sync")
        check_error(raised, (TypeError, r"^argument 'flag': 'int' object cannot be converted",
                             ["found in the flag of the element at index 1"]))

    def test_a_masked_element_is_missing_on_the_dask_road_too(self):
        K = self.da.from_array(np.full(3, 100.0), chunks=2)
        S = np.ma.masked_array(BASE["S"], mask=[0, 1, 0])
        got = chain.greeks("bs", ["delta"], **{**BASE, "S": S, "K": K})["delta"]
        check({"delta": got.compute(scheduler="sync")},
              {"delta": [scalar("delta", S=95.0), None, scalar("delta", S=105.0)]})

    def test_numpy_variable_width_flags_on_the_dask_road(self):
        if not hasattr(np.dtypes, "StringDType"):
            pytest.skip("NumPy 1.x has no StringDType")
        flags = np.array(["c", "p", "c"], dtype=np.dtypes.StringDType())
        S = self.da.from_array(np.array(BASE["S"]), chunks=2)
        got = chain.greeks("bs", ["delta"], **{**BASE, "S": S, "flag": flags})["delta"]
        check({"delta": got.compute(scheduler="sync")},
              {"delta": [scalar("delta", S=95.0), scalar("delta", flag="p", S=100.0),
                         scalar("delta", S=105.0)]})

    def test_a_bad_thread_count_is_refused_at_once(self):
        S = self.da.from_array(np.array(BASE["S"]), chunks=2)
        with pytest.raises(TypeError, match="threads must be a positive integer or None"):
            chain.greeks("bs", ["delta"], **{**BASE, "S": S}, threads="four")

    def test_no_quantities_give_nothing(self):
        S = self.da.from_array(np.array(BASE["S"]), chunks=2)
        assert chain.greeks("bs", [], **{**BASE, "S": S}) == {}

    # Both partitions are computed; the second holds the bad and the missing
    # flags, and the first of them in its rows is reported.
    @pytest.mark.parametrize("flags, error, pattern, row", [
        (["c", "p", "x", None], ValueError, r"^flag must be 'c' or 'p', got \"x\"$",
         "'c' (row 0 of partition 1)"),
        (["c", "p", None, "x"], TypeError, r"^argument 'flag': '\w+' object cannot", "'c' (row 0 "),
        (["c", "p", "p", 7], TypeError, r"^argument 'flag': 'int' object", "'d' (row 1 "),
    ])
    def test_a_bad_or_missing_flag_in_a_partition_names_its_row(self, flags, error, pattern, row):
        import dask
        frame = pd.DataFrame({"flag": pd.array(flags, dtype=object), "S": [1.0, 2.0, 3.0, 4.0]},
                             index=list("abcd"))
        # Dask would make text of every object column, the number 7 included.
        with dask.config.set({"dataframe.convert-string": False}):
            lazy = chain.greeks("bs", ["delta"], data=self.dd.from_pandas(frame, npartitions=2),
                                K=1.0, t=1.0, r=0.0, sigma=0.2)
        with pytest.raises(error) as raised:
            lazy.compute(scheduler="sync")
        assert re.search(pattern, str(raised.value))
        assert raised.value.__notes__[0].startswith(f"found in the flag of the row labelled {row}")


# ------------------------------------------------------------------ memory

@pytest.mark.parametrize("in_frame", [True, False], ids=["in a frame", "as keywords"])
def test_a_failed_call_lets_go_of_its_inputs_at_once(in_frame):
    """With the cyclic collector off and the error still held, the caller's
    inputs and the copies the door made of them are freed as soon as the
    caller drops them."""
    n = 1_000_000
    gc.collect()
    gc.disable()
    tracemalloc.start()
    try:
        S = np.linspace(50.0, 150.0, n)
        K = np.full(n, 100, dtype=np.int32)   # converted: a float64 copy
        flag = np.where(np.arange(n) % 7 == 6, "x", "c")
        held = weakref.ref(S)
        before = tracemalloc.get_traced_memory()[0]
        with pytest.raises(ValueError) as raised:
            inputs = {"S": S, "K": K, "flag": flag}
            if in_frame:
                inputs = {"data": pd.DataFrame(inputs)}
            chain.greeks("bs", **inputs, t=0.5, r=0.0, sigma=0.2)
        del S, K, flag, inputs
        assert held() is None
        left = tracemalloc.get_traced_memory()[0] - before
        # all of it, inputs included: less than what one input would hold
        assert left < -n, left
        assert "found in the flag" in raised.value.__notes__[0]
    finally:
        tracemalloc.stop()
        gc.enable()
