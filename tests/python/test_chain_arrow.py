"""Arrow tables and columns as the chain's inputs: every kind of table (as
data, or its columns given apart, cut into batches at their own
boundaries) with every kind of flag column and with nulls, each against the
bits of the NumPy road on the same values."""

import decimal

import numpy as np
import pytest

from strikeline import chain

pa = pytest.importorskip("pyarrow")

NAN_BITS = 0x7FF8000000000000
FLAGS = ["c", "P", "put", "Call", "p", "C", "call"]
N = len(FLAGS)
# The numbers in several Arrow types: float64 (read in place), int32, float32
# and a decimal (DuckDB's type for a literal such as 100.0), widened exactly.
S = [90.0, 95.5, 100.0, 101.25, 104.0, 108.0, 112.5]
K = [100, 95, 105, 100, 110, 90, 100]
T = [0.25, 0.5, 0.75, 1.0, 0.1, 2.0, 0.5]
R = ["0.0100", "0.0125", "0.0300", "-0.0050", "0.0000", "0.0200", "0.0333"]
SIGMA = [0.2, 0.25, 0.3, 0.15, 0.4, 0.22, 0.18]
QUANTITIES = ["premium", "delta", "gamma", "vega"]


def greeks(*args, **kwargs):
    """The chain's results as NumPy arrays, whatever library the inputs come
    from: the tables here are read, and their results compared bit for bit."""
    return chain.greeks(*args, as_frame=False, **kwargs)


def arrow_table(flags, null):
    """The chain as a PyArrow table, its flag column of Arrow type `flags`,
    with a null in row 2 of S or of the flag when `null` says so."""
    spots = [None if null == "number" and i == 2 else s for i, s in enumerate(S)]
    texts = [None if null == "flag" and i == 2 else f for i, f in enumerate(FLAGS)]
    if flags == "dictionary":
        flag = pa.array(texts).dictionary_encode()
    else:
        flag = pa.array(texts, type=getattr(pa, flags)())
    return pa.table({
        "flag": flag,
        "S": pa.array(spots, pa.float64()),
        "K": pa.array(K, pa.int32()),
        "t": pa.array(T, pa.float32()),
        "r": pa.array([decimal.Decimal(r) for r in R], pa.decimal128(6, 4)),
        "sigma": pa.array(SIGMA, pa.float64()),
        "volume": pa.array(range(N)),   # a column the model does not take
    })


def numpy_road(null):
    """The same chain on the NumPy road: the values as NumPy holds them,
    a missing spot masked."""
    spots = np.ma.masked_array(S, mask=[null == "number" and i == 2 for i in range(N)])
    return greeks("bs", QUANTITIES, flag=np.array(FLAGS), S=spots,
                        K=np.array(K, np.int32), t=np.array(T, np.float32),
                        r=np.array([float(decimal.Decimal(r)) for r in R]),
                        sigma=np.array(SIGMA))


def rechunked(column, cuts):
    """A column cut into batches at `cuts`."""
    column = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    edges = [0, *cuts, len(column)]
    return pa.chunked_array([column[a:b] for a, b in zip(edges, edges[1:])], type=column.type)


def polars_frame(table, flags):
    pl = pytest.importorskip("polars")
    frame = pl.from_arrow(table.cast(table.schema.set(0, pa.field("flag", pa.string()))))
    kinds = {"string": pl.String, "categorical": pl.Categorical,
             "enum": pl.Enum(sorted(set(FLAGS)))}
    frame = frame.with_columns(pl.col("flag").cast(kinds[flags]))
    # two chunks, as a concatenation leaves them
    return pl.concat([frame[:3], frame[3:]], rechunk=False)


def duckdb_relation(table, flags):
    duckdb = pytest.importorskip("duckdb")
    connection = duckdb.connect()
    connection.register("chain", table.cast(table.schema.set(0, pa.field("flag", pa.string()))))
    kind = "VARCHAR" if flags == "varchar" else "ENUM ('C', 'P', 'c', 'call', 'Call', 'p', 'put')"
    # DuckDB makes the literal 0.5 a decimal of its own
    return connection.sql(f"SELECT CAST(flag AS {kind}) AS flag, S, K, 0.5 AS t2, t, r, sigma "
                          "FROM chain")


def nanoarrow_columns(table):
    na = pytest.importorskip("nanoarrow")
    return {name: na.Array(rechunked(table[name], [1 + i]))
            for i, name in enumerate(["flag", "S", "K", "t", "r", "sigma"])}


# (kind of table, the flag kinds it has, a call of the chain on it)
TABLES = [
    ("pyarrow Table", ["string", "large_string", "string_view", "dictionary"],
     lambda table, flags: greeks("bs", QUANTITIES, data=table)),
    ("pyarrow Table in batches of 3", ["string", "large_string", "string_view", "dictionary"],
     lambda table, flags: greeks("bs", QUANTITIES, data=pa.Table.from_batches(
         table.to_batches(max_chunksize=3)))),
    ("pyarrow RecordBatch", ["string", "dictionary"],
     lambda table, flags: greeks("bs", QUANTITIES, data=table.to_batches()[0])),
    ("pyarrow columns cut apart", ["string", "large_string", "string_view", "dictionary"],
     lambda table, flags: greeks("bs", QUANTITIES, **{
         name: rechunked(table[name], cuts) for name, cuts in
         [("flag", [2, 5]), ("S", [1]), ("K", [3, 4]), ("t", [6]), ("r", []), ("sigma", [2, 3])]})),
    ("pyarrow Array", ["string", "string_view"],
     lambda table, flags: greeks("bs", QUANTITIES, **{
         name: table[name].combine_chunks() for name in ("flag", "S", "K", "t", "r", "sigma")})),
    ("Polars DataFrame", ["string", "categorical", "enum"],
     lambda table, flags: greeks("bs", QUANTITIES, data=polars_frame(table, flags))),
    ("Polars Series", ["string", "categorical"],
     lambda table, flags: greeks("bs", QUANTITIES, **{
         name: column for name, column in polars_frame(table, flags).to_dict().items()
         if name != "volume"})),
    ("DuckDB relation", ["varchar", "enum"],
     lambda table, flags: greeks("bs", QUANTITIES, data=duckdb_relation(table, flags))),
    ("nanoarrow arrays", ["string", "large_string"],
     lambda table, flags: greeks("bs", QUANTITIES, **nanoarrow_columns(table))),
]

CASES = [(kind, flags, null, call) for kind, flag_kinds, call in TABLES
         for flags in flag_kinds for null in ("no null", "number", "flag")]


@pytest.mark.parametrize("kind, flags, null, call", CASES,
                         ids=[f"{kind}-{flags}-{null}" for kind, flags, null, _ in CASES])
def test_every_table_gives_the_numpy_roads_bits(kind, flags, null, call):
    arrow_flags = {"varchar": "string", "categorical": "dictionary",
                   "enum": "dictionary"}.get(flags, flags)
    table = arrow_table(arrow_flags, null)
    if null == "flag":
        # a missing flag is refused with its row, as pandas' <NA> is
        with pytest.raises(TypeError) as raised:
            call(table, flags)
        assert str(raised.value) == "argument 'flag': 'NoneType' object cannot be converted to 'str'"
        assert raised.value.__notes__ == ["found in the flag of the element at index 2, where the "
                                          "flag is missing"]
        return
    got = call(table, flags)
    want = numpy_road(null)
    assert list(got) == QUANTITIES
    for quantity in QUANTITIES:
        bits = np.asarray(got[quantity]).view(np.uint64)
        assert bits.tolist() == want[quantity].view(np.uint64).tolist(), quantity
        if null == "number":
            assert bits[2] == NAN_BITS


def test_columns_and_refusals_of_a_table():
    """A table's columns by name (a keyword first), its unused columns in the
    message of a missing input, and what is refused as a number or a flag."""
    table = arrow_table("string", "no null")
    want = numpy_road("no null")["delta"]
    got = greeks("bs", ["delta"], data=table.drop_columns(["K"]), K=np.array(K))
    assert (got["delta"].view(np.uint64) == want.view(np.uint64)).all()
    with pytest.raises(TypeError, match=r"missing 1 required input: 'sigma' .*columns of data "
                                        r"not used: 'Sigma', 'volume'; did you mean 'Sigma'"):
        greeks("bs", data=table.rename_columns(
            ["flag", "S", "K", "t", "r", "Sigma", "volume"]))
    with pytest.raises(ValueError, match=r"^data has 2 columns named 'K'; keep one"):
        greeks("bs", data=table.append_column("K", pa.array(K)))
    # Text where numbers belong: the row whose text is no number, else the first.
    for texts, row in ((["100", "n/a", "x"], 1), (["100", "95"], 0), ([None, "95"], 1)):
        with pytest.raises(TypeError, match=rf"^argument 'K': a column of text \(Arrow type "
                                            rf"string\) where numbers belong; row {row} holds "
                                            rf"'{texts[row]}'$"):
            greeks("bs", data=table.slice(0, len(texts)).set_column(2, "K", pa.array(texts)))
    with pytest.raises(TypeError, match=r"^argument 'K': a column of text \(Arrow type "
                                        r"dictionary<values=string>\) where numbers belong; row "
                                        r"0 holds '100'$"):
        greeks("bs", data=table.set_column(2, "K", pa.array(map(str, K)).dictionary_encode()))
    with pytest.raises(TypeError, match=r"^argument 'flag': values of Arrow type timestamp are "
                                        r"not text$"):
        greeks("bs", data=table.set_column(0, "flag", pa.array(
            np.arange(N).astype("datetime64[s]"))))
    # bytes are no text, as the module refuses them
    with pytest.raises(TypeError, match=r"^argument 'flag': 'bytes' object cannot be converted"):
        greeks("bs", data=table.set_column(0, "flag", pa.array([f.encode() for f in FLAGS])))


def test_decimals_become_the_nearest_double_as_float_does():
    """Decimals beyond the exact fast road (a long unscaled value, a large
    scale, 256 bits, a negative scale) give float(Decimal)'s double: a
    call's premium at a zero strike is its spot, read back to the bit."""
    cases = [
        (pa.decimal128(38, 3), ["12345678901234567.891", "99999999999999999999999999999999999.999",
                                "0.001", "9007199254740993.000"]),
        (pa.decimal128(38, 30), ["0.000000000000000000000000000123",
                                 "1.000000000000000000000000000001",
                                 "7.123456789012345678901234567891"]),
        (pa.decimal256(76, 35), ["12345678901234567890123456789012345678901.12345678901234567890"
                                 "123456789012345", "0.00000000000000000000000000000000001"]),
        (pa.decimal128(9, 2), ["1234567.89", "0.01", "0.10"]),
        (pa.decimal128(5, -3), ["1.2345E+7", "9.9999E+7"]),
    ]
    for decimal_type, texts in cases:
        values = [decimal.Decimal(text) for text in texts]

        def column(numbers):
            return pa.concat_arrays([pa.array([number], decimal_type) for number in numbers])

        got = greeks("bs", ["premium"], flag="c", S=column(values), K=0.0, t=1.0, r=0.0,
                           sigma=0.2)["premium"]
        assert got.tolist() == [float(v) for v in values], decimal_type
        negated = greeks("bs", ["delta"], flag="p", S=column([v.copy_negate() for v in values]), K=1.0,
                               t=1.0, r=0.0, sigma=0.2)["delta"]
        want = greeks("bs", ["delta"], flag="p", S=[-float(v) for v in values], K=1.0,
                            t=1.0, r=0.0, sigma=0.2)["delta"]
        assert negated.view(np.uint64).tolist() == want.view(np.uint64).tolist(), decimal_type


def test_a_stream_is_read_once():
    """The stream of a table-like producer is asked for once: DuckDB would
    run its query again on a second call."""
    table = arrow_table("string", "no null")

    class Once:
        calls = 0

        def __arrow_c_stream__(self, requested_schema=None):
            Once.calls += 1
            return table.__arrow_c_stream__(requested_schema)

    got = greeks("bs", QUANTITIES, data=Once())
    assert Once.calls == 1
    assert (got["vega"].view(np.uint64) == numpy_road("no null")["vega"].view(np.uint64)).all()


def test_an_interrupt_in_a_producer_comes_out_as_one():
    """Ctrl-C while a producer runs Python code to make a batch: the
    producer reports it as a failure, which the chain raises as the
    interrupt it was."""
    def batches():
        yield pa.record_batch([pa.array([100.0])], names=["K"])
        raise KeyboardInterrupt
    reader = pa.RecordBatchReader.from_batches(pa.schema([("K", pa.float64())]), batches())
    with pytest.raises(KeyboardInterrupt):
        greeks("bs", ["delta"], flag="c", S=100.0, K=reader, t=0.5, r=0.01, sigma=0.2)
