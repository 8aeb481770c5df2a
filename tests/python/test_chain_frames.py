"""Results in the caller's library, and the chain as a Polars expression.

Each kind of input gives its library's form (pandas, Polars, PyArrow, or
NumPy for plain inputs), every value the bits of the NumPy road, which the
other chain tests hold to the scalar functions; frames take the engine's
block without a copy. The Polars expressions give the eager chain's bits on
DataFrames and LazyFrames, streaming included, and their errors surface in
Polars' own with the module's type and message."""

import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")
duckdb = pytest.importorskip("duckdb")
na = pytest.importorskip("nanoarrow")

from strikeline import chain  # noqa: E402
from strikeline import polars as slp  # noqa: E402

# Polars, PyArrow, DuckDB and nanoarrow are installed on the primary leg.
pytestmark = pytest.mark.primary

FOUR = ["premium", "delta", "gamma", "vega"]
NAN_BITS = 0x7FF8000000000000


def columns(n=12, seed=3):
    """A Black-Scholes-Merton chain, calls and puts mixed, as NumPy columns."""
    rng = np.random.default_rng(seed)
    return {
        "flag": np.where(rng.random(n) < 0.5, "c", "p"),
        "S": rng.uniform(80.0, 120.0, n),
        "K": rng.choice([90.0, 100.0, 110.0], n),
        "t": rng.choice([0.1, 0.5, 1.0], n),
        "r": rng.choice([0.01, 0.03], n),
        "sigma": rng.uniform(0.1, 0.5, n),
        "q": np.full(n, 0.01),
    }


def quoted(inputs):
    """The chain with quoted premiums (the model's, of calls) in place of
    volatilities."""
    priced = {**inputs, "flag": np.full(len(inputs["S"]), "c")}
    priced["price"] = chain.greeks("bsm", "premium", **priced, as_frame=False)["premium"]
    del priced["sigma"]
    return priced


def values_of(result, name):
    """One quantity of a result in any form, as NumPy."""
    if isinstance(result, (dict, pd.DataFrame, pl.DataFrame)):
        column = result[name]
    elif isinstance(result, pa.Table):
        column = result.column(name)
    else:
        column = result
    return column if isinstance(column, np.ndarray) else np.asarray(column.to_numpy())


def assert_same_bits(result, reference):
    for name, want in reference.items():
        got = values_of(result, name)
        assert got.dtype == np.float64 and got.shape == want.shape, name
        assert (got.view(np.uint64) == want.view(np.uint64)).all(), name


# How each kind of input is given: (id, the call's keywords from NumPy
# columns, the greeks type, the implied volatility's type).
def as_table(build):
    return lambda inputs: {"data": build(inputs)}


def as_duckdb(inputs):
    frame = pa.table(inputs)  # noqa: F841 - DuckDB reads the local by its name
    return duckdb.sql("select * from frame")


KINDS = [
    ("pandas DataFrame", as_table(lambda c: pd.DataFrame(c, index=[f"o{i}" for i in range(len(c["S"]))])),
     pd.DataFrame, pd.Series),
    ("pandas Series", lambda c: {**c, "S": pd.Series(c["S"])}, pd.DataFrame, pd.Series),
    ("Polars DataFrame", as_table(pl.DataFrame), pl.DataFrame, pl.Series),
    ("Polars Series", lambda c: {**c, "K": pl.Series(c["K"])}, pl.DataFrame, pl.Series),
    ("PyArrow Table", as_table(pa.table), pa.Table, pa.Array),
    ("PyArrow RecordBatch", as_table(pa.record_batch), pa.Table, pa.Array),
    ("DuckDB relation", as_table(as_duckdb), pa.Table, pa.Array),
    ("nanoarrow stream", as_table(lambda c: na.ArrayStream(pa.table(c))), pa.Table, pa.Array),
    ("plain columns", lambda c: dict(c), dict, np.ndarray),
    ("a mapping as data", as_table(dict), dict, np.ndarray),
    ("Arrow columns", lambda c: {**c, "S": pa.array(c["S"]), "K": pa.chunked_array([c["K"]])},
     dict, np.ndarray),
]


@pytest.mark.parametrize("kind, given, frame, series", KINDS, ids=[k[0] for k in KINDS])
def test_each_kind_of_input_gives_its_librarys_form_with_the_numpy_bits(kind, given, frame,
                                                                          series):
    inputs = columns()
    reference = chain.greeks("bsm", FOUR, **inputs, as_frame=False)
    got = chain.greeks("bsm", FOUR, **given(inputs))
    assert type(got) is frame
    assert_same_bits(got, reference)
    if frame is pd.DataFrame and "data" in given(inputs):
        assert list(got.index) == [f"o{i}" for i in range(len(inputs["S"]))]
    # as_frame=False is always NumPy; as_frame=True a frame, pandas' for plain inputs
    assert_same_bits(chain.greeks("bsm", FOUR, **given(inputs), as_frame=False), reference)
    framed = chain.greeks("bsm", FOUR, **given(inputs), as_frame=True)
    assert type(framed) is (pd.DataFrame if frame is dict else frame)
    assert_same_bits(framed, reference)

    # The quotes road: the implied volatility first, then the quantities.
    priced = quoted(inputs)
    reference = chain.greeks("bsm", FOUR, **priced, as_frame=False)
    got = chain.greeks("bsm", FOUR, **given(priced))
    assert type(got) is frame
    names = list(got.keys()) if isinstance(got, dict) else list(
        got.column_names if isinstance(got, pa.Table) else got.columns)
    assert names == ["implied_volatility", *FOUR]
    assert_same_bits(got, reference)

    implied = chain.implied_volatility("bsm", **given(priced))
    assert isinstance(implied, series)
    if series is not np.ndarray and series is not pa.Array:
        assert implied.name == "implied_volatility"
    assert_same_bits(implied, {"iv": chain.implied_volatility("bsm", **priced, as_frame=False)})


def test_frames_hold_the_engines_block_without_a_copy(monkeypatch):
    blocks = []
    prepare = chain._evaluate.prepare

    class Kept:
        """The prepared chain, its block kept when it runs."""

        def __init__(self, prepared):
            self.prepared, self.shape, self.names = prepared, prepared.shape, prepared.names
            self.missing = prepared.missing

        def run(self, threads=None):
            block, outputs = self.prepared.run(threads)
            blocks.append(block)
            return block, outputs

    monkeypatch.setattr(chain._evaluate, "prepare", lambda *a, **k: Kept(prepare(*a, **k)))
    inputs = columns(50)
    held = {
        "pandas": lambda r, q: r[q].to_numpy(),
        "Polars": lambda r, q: r[q].to_numpy(allow_copy=False),
        "PyArrow": lambda r, q: r.column(q).chunk(0).to_numpy(zero_copy_only=True),
    }
    for library, data in [("pandas", pd.DataFrame(inputs)), ("Polars", pl.DataFrame(inputs)),
                          ("PyArrow", pa.table(inputs))]:
        result = chain.greeks("bsm", FOUR, data=data)
        for row, quantity in enumerate(FOUR):
            values = held[library](result, quantity)
            assert values.ctypes.data == blocks[-1][row].ctypes.data, (library, quantity)
    implied = chain.implied_volatility("bsm", data=pl.DataFrame(quoted(inputs)))
    assert implied.to_numpy(allow_copy=False).ctypes.data == blocks[-1][0].ctypes.data
    implied = chain.implied_volatility("bsm", data=pa.table(quoted(inputs)))
    assert implied.to_numpy(zero_copy_only=True).ctypes.data == blocks[-1][0].ctypes.data


def nulls_of(column):
    """Where a Polars or PyArrow column holds a null."""
    if isinstance(column, pl.Series):
        return column.is_null().to_numpy()
    return np.array(column.is_null().to_pylist(), dtype=bool)


@pytest.mark.parametrize("table", [pl.DataFrame, pa.table])
def test_no_quantity_of_a_table_with_nulls_is_an_empty_table(table):
    result = chain.greeks("bs", [], data=table({"K": [100.0, None]}), flag="c", S=100.0, t=0.5,
                          r=0.02, sigma=0.2)
    assert result.num_columns == 0 if table is pa.table else result.width == 0


def test_nulls_and_kinds_of_polars_and_arrow_columns():
    """A null is a missing element: a null in every result of its row in
    Polars and PyArrow (the standard NaN in NumPy's); a NaN the formula
    gives stays NaN. A Categorical or dictionary flag column is read by its
    texts; a null flag is refused with its row."""
    inputs = columns(4)
    inputs["t"][3] = np.nan  # a NaN input: NaN, not null
    spots = [float(s) for s in inputs["S"]]
    spots[1] = None
    flags = list(inputs["flag"])
    reference = chain.greeks("bsm", ["delta", "vega"], **inputs, as_frame=False)
    assert np.isnan(reference["delta"][3])
    for data in [pl.DataFrame({**inputs, "S": spots}).with_columns(pl.col("flag").cast(pl.Categorical)),
                 pa.table({**inputs, "S": pa.array(spots),
                           "flag": pa.array(flags).dictionary_encode()})]:
        got = chain.greeks("bsm", ["delta", "vega"], data=data)
        numpy = chain.greeks("bsm", ["delta", "vega"], data=data, as_frame=False)
        for quantity in ("delta", "vega"):
            column = got[quantity] if isinstance(got, pl.DataFrame) else got.column(quantity)
            assert nulls_of(column).tolist() == [False, True, False, False]
            bits = values_of(got, quantity).view(np.uint64)
            assert (np.delete(bits, 1) == np.delete(reference[quantity].view(np.uint64), 1)).all()
            assert numpy[quantity].view(np.uint64)[1] == NAN_BITS
    # The implied volatility, eager and by the expressions of strikeline.polars.
    priced = quoted(columns(4))
    prices = list(priced["price"])
    prices[2] = None
    want = chain.implied_volatility("bsm", **priced, as_frame=False).view(np.uint64)
    frame = pl.DataFrame({**priced, "price": prices})
    for got in (chain.implied_volatility("bsm", data=frame),
                chain.implied_volatility("bsm", data=frame.to_arrow()),
                frame.lazy().select(slp.implied_volatility("bsm")).collect(
                    engine="streaming")["implied_volatility"],
                frame.select(slp.greeks("bsm", ["delta"], price="price"))
                .unnest("greeks")["delta"]):
        assert nulls_of(got).tolist() == [False, False, True, False]
    got = chain.implied_volatility("bsm", data=frame)
    assert (np.delete(got.to_numpy().view(np.uint64), 2) == np.delete(want, 2)).all()
    for flag in [pl.Series([flags[0], None, flags[2], flags[3]]), pa.array([flags[0], None, *flags[2:]])]:
        with pytest.raises(TypeError, match="'NoneType' object cannot be converted to 'str'") as raised:
            chain.greeks("bsm", "delta", **{**inputs, "flag": flag})
        assert raised.value.__notes__ == ["found in the flag of the element at index 1, where the "
                                          "flag is missing"]


def test_a_frame_result_is_refused_what_it_cannot_hold():
    inputs = columns(3)
    with pytest.raises(TypeError, match=r"more than one library \(data is a Polars DataFrame, "
                                        r"'K' is a pandas Series\).*as_frame=False"):
        chain.greeks("bsm", FOUR, data=pl.DataFrame(inputs), K=pd.Series(inputs["K"]))
    mixed = chain.greeks("bsm", FOUR, data=pl.DataFrame(inputs), K=pd.Series(inputs["K"]),
                         as_frame=False)
    assert_same_bits(mixed, chain.greeks("bsm", FOUR, **inputs, as_frame=False))
    with pytest.raises(TypeError, match=r"data is a PyArrow Table, 'S' is a Polars Series"):
        chain.greeks("bsm", FOUR, data=pa.table(inputs), S=pl.Series(inputs["S"]))
    for data in (pl.DataFrame(inputs), pa.table(inputs)):
        with pytest.raises(ValueError, match=r"one-dimensional .* shape \(2, 3\)"):
            chain.greeks("bsm", FOUR, data=data, t=np.array([[0.5], [1.0]]))
    with pytest.raises(TypeError, match=r"^data is a Polars LazyFrame, whose rows are not computed "
                                        r"yet; .* strikeline.polars$"):
        chain.greeks("bsm", FOUR, data=pl.LazyFrame(inputs))


def test_without_pyarrow_another_arrow_table_gives_numpy():
    """A table from another Arrow producer comes back as NumPy arrays when
    pyarrow is missing; asked for a frame, the error names the extra."""
    script = textwrap.dedent("""
        import sys
        sys.modules["pyarrow"] = None          # as if pyarrow were not installed
        from strikeline import chain

        class Producer:                        # any Arrow table, read by the door
            def __arrow_c_stream__(self, requested_schema=None):
                raise AssertionError("not read here")

        print(chain._result_form(Producer(), {}, {}, None).library)
        try:
            chain._check_frame((3,), chain._result_form(Producer(), {}, {}, True))
        except ImportError as error:
            print(error)
    """)
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["numpy", "a frame result needs pyarrow; install the extra strikeline[pyarrow], "
                            "or pass as_frame=False"]


# ---------------------------------------------------------------- the expressions

def polars_chain(n):
    inputs = columns(n, seed=5)
    frame = pl.DataFrame(inputs).rename({"K": "strike"})
    return inputs, frame


def test_expressions_give_the_eager_bits_on_frames_and_streaming_batches(monkeypatch):
    inputs, frame = polars_chain(20_000)
    batches = []
    run = chain._run

    def counted(*args):
        batches.append(args[6])  # the threads of each batch's pass
        return run(*args)

    monkeypatch.setattr(chain, "_run", counted)
    expression = slp.greeks("bsm", FOUR, K="strike", r=pl.col("r") * 1.0)
    reference = chain.greeks("bsm", FOUR, **inputs, as_frame=False)
    eager = frame.with_columns(expression)
    assert eager.columns == [*frame.columns, "greeks"]
    assert_same_bits(eager["greeks"].struct.unnest(), reference)
    batches.clear()
    streamed = frame.lazy().select(expression.alias("g")).collect(engine="streaming")
    assert len(batches) > 1 and set(batches) == {1}, batches  # split by Polars, one thread each
    assert_same_bits(streamed["g"].struct.unnest(), reference)

    # A literal flag and a number; the quotes road; the implied volatility.
    calls = frame.lazy().select(slp.greeks("bsm", ["delta"], flag=pl.lit("c"), K="strike", q=0.0))
    assert_same_bits(calls.collect(engine="streaming").unnest("greeks"), chain.greeks(
        "bsm", ["delta"], **{**inputs, "flag": "c", "q": 0.0}, as_frame=False))
    # The flag's own texts, in any case, are a flag for every row; another
    # str names a column.
    for flag, kind in (("c", "c"), ("PUT", "p"), ("Call", "c"), ("P", "p")):
        got = frame.select(slp.greeks("bsm", ["delta"], flag=flag, K="strike"))
        assert_same_bits(got.unnest("greeks"), chain.greeks(
            "bsm", ["delta"], **{**inputs, "flag": kind}, as_frame=False))
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        frame.select(slp.greeks("bsm", ["delta"], flag="calls", K="strike"))
    priced = quoted(inputs)
    lazy = pl.LazyFrame(priced)
    got = lazy.select(slp.greeks("bsm", ["delta"], price="price")).collect(engine="streaming")
    assert got.schema["greeks"] == pl.Struct({"implied_volatility": pl.Float64,
                                              "delta": pl.Float64})
    assert_same_bits(got.unnest("greeks"),
                     chain.greeks("bsm", ["delta"], **priced, as_frame=False))
    got = lazy.with_columns(slp.implied_volatility("bsm")).collect(engine="streaming")
    assert_same_bits({"iv": got["implied_volatility"].to_numpy()},
                     {"iv": chain.implied_volatility("bsm", **priced, as_frame=False)})


@pytest.mark.parametrize("lazy", [False, True], ids=["DataFrame", "streaming"])
def test_an_error_computing_rows_surfaces_in_polars_with_the_modules_type(lazy):
    _, frame = polars_chain(6)
    bad_flag = frame.with_columns(flag=pl.Series(["c", "p", "c", "x", "p", "c"]))
    dates = frame.with_columns(strike=pl.date(2024, 1, 1))

    def computed(frame, expression):
        if lazy:
            return frame.lazy().select(expression).collect(engine="streaming")
        return frame.select(expression)

    with pytest.raises(ValueError) as raised:
        computed(bad_flag, slp.greeks("bsm", "delta", K="strike"))
    # Streaming splits even six rows: the index counts within the batch.
    # The row's inputs find it in the frame, whatever the batch.
    assert re.match(r"flag must be 'c' or 'p', got \"x\"\n"
                    rf"found in the flag of the element at index {'[0-3]' if lazy else 3}\n"
                    r"\(the index counts the rows of the batch that Polars passed\)\n"
                    rf"that row's inputs: flag='x', S={frame['S'][3]!r}, K={frame['strike'][3]!r}, "
                    rf"t={frame['t'][3]!r}, r={frame['r'][3]!r}, sigma={frame['sigma'][3]!r}, "
                    rf"q={frame['q'][3]!r}\n",
                    str(raised.value)), str(raised.value)
    text = str(raised.value)
    assert "This error occurred in the following expression" in text  # Polars' own part
    with pytest.raises(TypeError, match=r"^argument 'K': values of Arrow type date32 are not real "
                                        r"numbers"):
        computed(dates, slp.implied_volatility("bsm", K="strike", price=1.0))
    with pytest.raises(TypeError, match=r"^argument 'K': a column of text \(Arrow type "
                                        r"string_view\) where numbers belong; row 0 holds 'n/a'"):
        computed(frame.with_columns(strike=pl.lit("n/a")), slp.greeks("bsm", "delta", K="strike"))


# Mistakes a new user makes, each told where it is: the message's start
# names the argument, and the row (its label for pandas) and the value
# follow. (call, error, the whole message with its notes)
BOOK = dict(S=100.0, t=0.5, r=0.03, sigma=0.2)
WHERE = [
    ("text in a pandas column of strikes",
     lambda: chain.greeks("bs", "delta", data=pd.DataFrame(
         {"flag": ["c", "p"], "K": np.array([95.0, "n/a"], dtype=object)}, index=["a", "b"]),
         **BOOK),
     TypeError, "argument 'K': 'str' object is not a number: 'n/a' in the row labelled 'b' "
                "(row 1)"),
    ("text in a Polars column of strikes",
     lambda: chain.greeks("bs", "delta", data=pl.DataFrame({"flag": ["c", "p"],
                                                            "K": ["95", "n/a"]}), **BOOK),
     TypeError, "argument 'K': a column of text (Arrow type string_view) where numbers belong; "
                "row 1 holds 'n/a'"),
    ("text in an Arrow column of strikes",
     lambda: chain.greeks("bs", "delta", data=pa.table({"flag": ["c", "p"],
                                                        "K": ["95", "n/a"]}), **BOOK),
     TypeError, "argument 'K': a column of text (Arrow type string) where numbers belong; "
                "row 1 holds 'n/a'"),
    ("None in a pandas column of flags",
     lambda: chain.greeks("bs", "delta", data=pd.DataFrame(
         {"flag": np.array(["c", None], dtype=object), "K": [95.0, 105.0]}, index=["a", "b"]),
         **BOOK),
     # pandas keeps a missing text as NaN, which the module refuses as a float
     TypeError, "argument 'flag': 'float' object cannot be converted to 'str'\n"
                "found in the flag of the row labelled 'b' (row 1), where the flag is missing"),
    ("a misspelt quantity",
     lambda: chain.greeks("bs", "gama", flag="c", K=95.0, **BOOK),
     ValueError, "unknown quantity 'gama'; valid quantities: premium, delta, gamma, vega, theta, "
                 "rho, vanna, charm, vomma, veta, speed, zomma, color, ultima, dual_delta, "
                 "dual_gamma; did you mean 'gamma' for 'gama'?"),
]


@pytest.mark.parametrize("call, error, message", [row[1:] for row in WHERE],
                         ids=[row[0] for row in WHERE])
def test_a_mistake_is_told_where_it_is(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert "\n".join([str(raised.value), *getattr(raised.value, "__notes__", ())]) == message


@pytest.mark.parametrize("call, error, pattern", [
    (lambda: slp.greeks("bsm", FOUR, strike="K"), TypeError,
     r"^greeks\(\) got an unexpected input 'strike'; model 'bsm' takes flag, S, K, t, r, sigma, q$"),
    (lambda: slp.greeks("bs", FOUR, sigma="iv", price="quote"), TypeError,
     r"^greeks\(\) got both 'sigma' and 'price'"),
    (lambda: slp.greeks("bs", FOUR, K=[100.0]), TypeError,
     r"^argument 'K': give a column name, a Polars expression or a number, not 'list'$"),
    (lambda: slp.implied_volatility("bs", flag=1.0, price=1.0, S=1.0, K=1.0, t=1.0, r=0.0),
     TypeError, r"numbers alone, which make no rows"),
    (lambda: slp.greeks("bs", []), ValueError, r"needs at least one quantity"),
    (lambda: slp.greeks("heston", FOUR), ValueError, r"^unknown model 'heston'"),
    (lambda: slp.greeks("bs", ["delta", "rhoo"]), ValueError, r"^unknown quantity 'rhoo'"),
])
def test_an_expression_is_refused_when_made(call, error, pattern):
    with pytest.raises(error, match=pattern):
        call()


def test_polars_stays_optional():
    """The chain imports Polars for no input of its own; strikeline.polars
    without Polars names the extra."""
    script = textwrap.dedent("""
        import sys
        import pandas
        from strikeline import chain
        chain.greeks("bs", ["delta"], flag="c", S=[1.0], K=1.0, t=1.0, r=0.0, sigma=0.2)
        chain.greeks("bs", ["delta"], data=pandas.DataFrame(dict(flag=["c"], S=1.0, K=1.0,
                                                                  t=1.0, r=0.0, sigma=0.2)))
        print("polars" in sys.modules)
        sys.modules["polars"] = None          # as if Polars were not installed
        try:
            import strikeline.polars
        except ImportError as error:
            print(error)
    """)
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["False", "strikeline.polars needs Polars; install the extra strikeline[polars]"]
