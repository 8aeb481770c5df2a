"""The chain on Dask: lazy block-wise evaluation that matches the one-process
chain bit for bit, on a cluster of worker processes too, through a worker's
death, with the chain's own errors raised at once or at compute time."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")

import dask  # noqa: E402

from strikeline import chain  # noqa: E402

pytestmark = pytest.mark.primary

SPOT = {"bs": "S", "bsm": "S", "black76": "F"}


@pytest.fixture(scope="module")
def client():
    """Two single-threaded worker processes, started once for the module. Not
    the default scheduler: the other tests run on Dask's local threads."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, worker_dashboard_address=None) as cluster:
        with distributed.Client(cluster, set_as_default=False) as c:
            yield c


def book(model, n=240, seed=7):
    """A mixed chain of n positions: calls and puts (in both cases and full
    words), strikes, expiries, and rates and yields drawn from a few values,
    signed zeros included."""
    rng = np.random.default_rng(seed)
    inputs = {
        "flag": rng.choice(np.array(["c", "p", "C", "Put"]), n),
        "K": rng.uniform(60.0, 140.0, n),
        "t": rng.choice([1 / 365, 0.1, 0.5, 2.0], n),
        "r": rng.choice([0.0, -0.0, 0.03, -0.01], n),
        "sigma": rng.uniform(0.05, 0.9, n),
    }
    if model == "bsm":
        inputs["q"] = rng.choice([0.0, 0.02, -0.0], n)
    return inputs


def lazy_grid(model, n=240, scenarios=6):
    """The book under `scenarios` spot levels: the spot is a column of Dask
    scenarios and the positions a row of Dask arrays, so the result is 2-D
    and cut in both directions."""
    positions = {name: da.from_array(value, chunks=n // 3) for name, value in book(model, n).items()}
    spots = np.linspace(70.0, 130.0, scenarios)[:, None]
    positions[SPOT[model]] = da.from_array(spots, chunks=(scenarios // 2, 1))
    return positions


def computed(inputs):
    return {name: np.asarray(value) for name, value in inputs.items()}


def assert_same_bits(actual, expected):
    assert actual.shape == expected.shape
    assert actual.dtype == expected.dtype == np.float64
    mismatch = np.flatnonzero(actual.view(np.uint64) != expected.view(np.uint64))
    assert mismatch.size == 0, (
        f"{mismatch.size} elements differ, first at {np.unravel_index(mismatch[0], actual.shape)}: "
        f"{actual.flat[mismatch[0]]!r} != {expected.flat[mismatch[0]]!r}")


def refuse_compute(*args, **kwargs):
    raise AssertionError("something was computed before it was asked for")


@pytest.mark.parametrize("model", ["bs", "bsm", "black76"])
def test_greeks_on_worker_processes_match_the_one_process_chain(client, model):
    inputs = lazy_grid(model)
    with dask.config.set(scheduler=refuse_compute):
        lazy = chain.greeks(model, **inputs)
    assert list(lazy) == list(chain.greeks(model, **computed(book(model, 3)), **{SPOT[model]: 1.0}))
    for value in lazy.values():
        assert isinstance(value, da.Array)
        assert value.shape == (6, 240)
        assert value.chunks == ((3, 3), (80, 80, 80))
    expected = chain.greeks(model, **computed(inputs))
    results = client.gather(client.compute(list(lazy.values())))
    for (name, value), result in zip(expected.items(), results):
        assert_same_bits(result, value)


@pytest.mark.parametrize("model", ["bs", "bsm", "black76"])
def test_implied_volatility_matches_the_one_process_chain(client, model):
    """Prices from the chain itself, some out of reach (NaN results), one
    scalar input and a NumPy input broadcast against the Dask ones."""
    inputs = computed(lazy_grid(model))
    greeks_inputs = dict(inputs)
    price = chain.greeks(model, ("premium",), **greeks_inputs)["premium"]
    price[:, ::7] = -1.0
    price[0, 5] = np.nan
    implied = {name: value for name, value in inputs.items() if name != "sigma"}
    implied["price"] = da.from_array(price, chunks=(2, 60))
    implied["K"] = inputs["K"]  # a NumPy array, cut to the Dask chunks
    if "q" in implied:
        implied["q"] = 0.02
    lazy = chain.implied_volatility(model, **implied)
    assert isinstance(lazy, da.Array)
    # Dask cuts differently chunked inputs to one of their layouts.
    assert lazy.chunks in (implied["price"].chunks, ((3, 3), (80, 80, 80)))
    expected = chain.implied_volatility(model, **computed(implied))
    assert np.isnan(expected).sum() >= 6 * 240 // 7
    assert_same_bits(client.compute(lazy).result(), expected)


def test_quotes_on_dask_arrays_and_frames_match_the_one_process_chain(client):
    """The quotes road: the implied volatility first, then the quantities at
    it, from Dask arrays and from a Dask DataFrame's price column."""
    model = "bsm"
    inputs = book(model, 240)
    sigma = inputs.pop("sigma")
    inputs["S"] = np.linspace(80.0, 120.0, 240)
    price = chain.greeks(model, ("premium",), sigma=sigma, **inputs)["premium"]
    price[::9] = -1.0
    expected = chain.greeks(model, ("delta", "vega"), price=price, **inputs)
    lazy = chain.greeks(model, ("delta", "vega"), price=da.from_array(price, chunks=80),
                        **{k: da.from_array(v, chunks=60) for k, v in inputs.items()})
    assert list(lazy) == ["implied_volatility", "delta", "vega"]
    for name, value in client.compute(lazy).result().items():
        assert_same_bits(value, expected[name])
    frame = dd.from_pandas(pd.DataFrame(dict(inputs, price=price)), npartitions=3)
    result = client.compute(chain.greeks(model, ("delta", "vega"), data=frame)).result()
    assert list(result.columns) == ["implied_volatility", "delta", "vega"]
    for name in result.columns:
        assert_same_bits(result[name].to_numpy(), expected[name])


def die_once(block, marker, block_info=None):
    """Ends its own worker process the first time it runs on the middle
    block; the file marks that the death has happened, so the retry lives."""
    if block_info[0]["chunk-location"] == (1,):
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return block
        os._exit(1)
    return block


def test_a_worker_killed_mid_run_leaves_a_complete_identical_result(client, tmp_path):
    model = "bsm"
    inputs = lazy_grid(model)
    marker = str(tmp_path / "died")
    inputs["K"] = inputs["K"].map_blocks(die_once, marker, dtype=np.float64)
    lazy = chain.greeks(model, **inputs)
    workers_before = set(client.scheduler_info()["workers"])
    results = client.gather(client.compute(list(lazy.values())))
    assert os.path.exists(marker), "the worker was not killed"
    assert set(client.scheduler_info()["workers"]) != workers_before
    expected = chain.greeks(model, **computed(lazy_grid(model)))
    for result, value in zip(results, expected.values()):
        assert_same_bits(result, value)


def module_flag_error(model, flag):
    """The module's own message for a bad flag."""
    import strikeline
    try:
        getattr(strikeline, f"{model}_delta")(flag, 100.0, 100.0, 0.5, 0.01, 0.2,
                                               *((0.0,) if model == "bsm" else ()))
    except ValueError as error:
        return str(error)
    raise AssertionError(f"{flag!r} was accepted")


@pytest.mark.parametrize("shape, chunks, bad", [
    ((240,), 80, (197,)),
    ((6, 40), (3, 20), (4, 27)),
])
def test_a_bad_flag_raises_the_chains_error_at_compute_time(client, shape, chunks, bad):
    flags = np.full(shape, "p")
    flags[bad] = "x"
    inputs = {"flag": da.from_array(flags, chunks=chunks), "S": 100.0, "K": 95.0,
              "t": 0.5, "r": 0.01, "sigma": 0.2}
    with dask.config.set(scheduler=refuse_compute):
        lazy = chain.greeks("bs", ("delta",), **inputs)["delta"]
    with pytest.raises(ValueError) as caught:
        client.compute(lazy).result()
    assert str(caught.value) == module_flag_error("bs", "x")
    where = bad[0] if len(bad) == 1 else bad
    assert any(str(where) in note for note in getattr(caught.value, "__notes__", ())), \
        getattr(caught.value, "__notes__", None)


@pytest.mark.parametrize("strikes, place", [
    (lambda K: {"K": da.from_array(K, chunks=5)}, "at index 13"),
    (lambda K: {"K": da.from_array(K.reshape(4, 5), chunks=(2, 2))}, "at index (2, 3)"),
    (lambda K: {"data": dd.from_pandas(pd.DataFrame({"K": K}), npartitions=4)},
     "in the row labelled 13 (row 3 of partition 2)"),
])
def test_a_number_refused_in_a_block_is_told_where_it_is_in_the_whole(strikes, place):
    """A block's own index would say 3 for element 13 of chunks of 5: the
    place is counted in the whole array, or given in the partition's terms."""
    K = np.full(20, 100.0, dtype=object)
    K[13] = "n/a"
    with dask.config.set({"dataframe.convert-string": False}):
        lazy = chain.greeks("bs", ("delta",), flag="c", S=100.0, t=0.5, r=0.02, sigma=0.2,
                            **strikes(K))
        with pytest.raises(TypeError) as caught:
            dask.compute(lazy, scheduler="synchronous")
    assert str(caught.value) == f"argument 'K': 'str' object is not a number: 'n/a' {place}"


def test_errors_known_at_once_are_raised_at_once():
    S = da.from_array(np.linspace(80.0, 120.0, 12), chunks=4)
    good = {"flag": "c", "S": S, "K": 100.0, "t": 0.5, "r": 0.01, "sigma": 0.2}
    cases = [
        (lambda: chain.greeks("heston", **good), ValueError, "black76"),
        (lambda: chain.greeks("bs", ("delta", "lambda"), **good), ValueError, "dual_gamma"),
        (lambda: chain.greeks("bs", **{k: v for k, v in good.items() if k != "t"}), TypeError, "'t'"),
        (lambda: chain.greeks("bs", q=0.01, **good), TypeError, "'q'"),
        (lambda: chain.greeks("bs", **dict(good, K=da.ones(5, chunks=5))), ValueError, r"S \(12,\), K \(5,\)"),
        (lambda: chain.greeks("bs", **dict(good, sigma=da.from_array(np.array(["a"] * 12), chunks=4))),
         TypeError, "'sigma'"),
        (lambda: chain.greeks("bs", **dict(good, K=pd.Series(np.full(12, 100.0)))), TypeError, "Series"),
        (lambda: chain.greeks("bs", as_frame=True, **dict(good, K=S[:, None])), ValueError,
         r"shape \(12, 12\)"),
        (lambda: chain.greeks("bs", data=dd.from_pandas(pd.DataFrame({"S": np.ones(4)}), npartitions=2),
                              flag="c", K=S[:4], t=0.5, r=0.01, sigma=0.2), TypeError, "'K'"),
        (lambda: chain.implied_volatility("bs", price=S, S=100.0, K=100.0, t=0.5, r=0.01,
                                          flag="c", sigma=0.2), TypeError, "'sigma'"),
    ]
    with dask.config.set(scheduler=refuse_compute):
        for call, error, match in cases:
            with pytest.raises(error, match=match):
                call()


def test_a_dask_dataframe_gives_a_dask_dataframe(client):
    """Columns of a Dask DataFrame in, one out with the rows' labels kept; and
    a bad flag named by its label, the one name of a row that a lazily cut
    frame knows."""
    model = "bsm"
    frame = pd.DataFrame(book(model, 300), index=pd.Index(np.arange(300) * 10 + 5, name="position"))
    frame["S"] = np.linspace(80.0, 120.0, 300)
    lazy_frame = dd.from_pandas(frame, npartitions=3)
    with dask.config.set(scheduler=refuse_compute):
        lazy = chain.greeks(model, data=lazy_frame, r=0.02)
    assert isinstance(lazy, dd.DataFrame)
    expected = chain.greeks(model, data=frame, r=0.02)
    result = client.compute(lazy).result()
    assert list(result.columns) == list(expected.columns)
    assert result.index.equals(frame.index)
    for name in expected.columns:
        assert_same_bits(result[name].to_numpy(), expected[name].to_numpy())

    frame.loc[frame.index[211], "flag"] = "straddle"
    lazy = chain.greeks(model, ("gamma",), data=dd.from_pandas(frame, npartitions=3))
    with pytest.raises(ValueError) as caught:
        client.compute(lazy).result()
    assert str(caught.value) == module_flag_error(model, "straddle")
    assert any(str(frame.index[211]) in note for note in caught.value.__notes__)


def test_dask_arrays_as_a_frame():
    inputs = {name: da.from_array(value, chunks=50) for name, value in book("black76", 120).items()}
    inputs["F"] = 101.5
    lazy = chain.greeks("black76", ("vega", "speed"), as_frame=True, **inputs)
    assert isinstance(lazy, dd.DataFrame)
    expected = chain.greeks("black76", ("vega", "speed"), as_frame=True, **computed(inputs))
    result = lazy.compute()
    assert list(result.columns) == ["vega", "speed"]
    for name in result.columns:
        assert_same_bits(result[name].to_numpy(), expected[name].to_numpy())
    single = chain.greeks("black76", "gamma", as_frame=True, **inputs).compute()
    assert list(single.columns) == ["gamma"]
    assert_same_bits(single["gamma"].to_numpy(),
                     chain.greeks("black76", "gamma", **computed(inputs))["gamma"])
    implied = chain.implied_volatility("black76", price=inputs["K"] * 0.01, as_frame=True,
                                       **{k: inputs[k] for k in ("F", "K", "r", "t", "flag")})
    assert isinstance(implied, dd.Series) and implied.name == "implied_volatility"


def test_dask_is_imported_only_for_dask_inputs():
    code = ("import sys; import numpy as np; from strikeline import chain; "
            "chain.greeks('bs', flag=['c', 'p'], S=np.array([90.0, 110.0]), K=100.0, t=0.5, "
            "r=0.01, sigma=0.2); chain.implied_volatility('bs', price=5.0, S=100.0, K=100.0, "
            "t=0.5, r=0.01, flag='c'); print(sorted(m for m in sys.modules if m.startswith('dask')))")
    out = subprocess.run([sys.executable, "-P", "-c", code], check=True, capture_output=True,
                         text=True).stdout
    assert out.strip() == "[]"


@pytest.fixture(scope="module")
def risk_run():
    """examples/risk_run.py, loaded as a module."""
    import types
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "risk_run.py")
    module = types.ModuleType("risk_run")
    module.__file__ = path
    with open(path, encoding="utf-8") as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


def test_the_risk_run_example_on_the_cluster(client, risk_run):
    """The example's book run on the cluster, checked by finite differences
    of its own P&L over tiny shifts: its size-weighted delta, gamma and vega
    (the Black-76 ones turned to spot) are the slopes of the book's value,
    and with no shift the book is worth today's value."""
    book = risk_run.make_book(400)
    assert {"bs", "bsm", "black76"} == set(book)
    h = 1e-4
    shifts = np.array([-h, 0.0, h])
    totals = risk_run.lazy_totals(book, shifts, shifts)
    value, delta, gamma, vega = client.gather(
        client.compute([totals[q] for q in ("premium", "delta", "gamma", "vega")]))
    spot_step = h * risk_run.SPOT
    assert value[1, 1] == pytest.approx(risk_run.todays_value(book), rel=1e-12)
    assert (value[2, 1] - value[0, 1]) / (2 * spot_step) == pytest.approx(delta[1, 1], rel=1e-5)
    assert ((value[2, 1] - 2 * value[1, 1] + value[0, 1]) / spot_step**2
            == pytest.approx(gamma[1, 1], rel=1e-3))
    # vega is per volatility point
    assert (value[1, 2] - value[1, 0]) / (2 * h * 100) == pytest.approx(vega[1, 1], rel=1e-5)


@pytest.mark.parametrize("value, form, shown", [
    (-0.0, ",.1f", "0.0"),
    (-4e-11, ",.1f", "0.0"),  # the P&L of no shift: today's value less itself
    (-0.049, ",.1f", "0.0"),
    (-0.051, ",.1f", "-0.1"),
    (-2.8e-17, "+.1%", "0.0%"),  # a spot shift of none, as linspace makes it
    (0.0, "+.3g", "0"),
    (0.02, "+.1%", "+2.0%"),
    (-10.000000000000002, "+.3g", "-10"),
    (-1234.56, ",.1f", "-1,234.6"),
])
def test_the_risk_run_prints_no_negative_zero(risk_run, value, form, shown):
    assert risk_run.number(value, form) == shown


def test_the_risk_run_prints_grids_and_draws_only_when_asked(client, risk_run, tmp_path,
                                                            monkeypatch, capsys):
    """The whole script on the cluster: the P&L as a grid of spot shifts by
    volatility shifts (in thousands) and the Greeks by spot shift at today's
    volatility, each figure the computed one rounded, no -0 anywhere; nothing
    written without --out, a PNG with it."""
    monkeypatch.chdir(tmp_path)
    positions, spots, vols = 300, 5, 3
    args = ["--scheduler", client.scheduler.address, "--positions", str(positions),
            "--spot-steps", str(spots), "--vol-steps", str(vols)]
    assert risk_run.main(args) == 0
    out = capsys.readouterr().out
    assert list(tmp_path.iterdir()) == []

    book = risk_run.make_book(positions)
    spot_shift, vol_shift = np.linspace(-0.2, 0.2, spots), np.linspace(-0.1, 0.1, vols)
    totals = risk_run.lazy_totals(book, spot_shift, vol_shift)
    value, delta, gamma, vega = client.gather(
        client.compute([totals[q] for q in ("premium", "delta", "gamma", "vega")]))
    pnl = value - risk_run.todays_value(book)

    grids = out[out.index("P&L in thousands"):].split("\n\n")
    pnl_lines = grids[0].splitlines()
    assert pnl_lines[1].split() == ["spot", "-10", "0", "+10"]
    rows = [line.split() for line in pnl_lines[2:]]
    assert [row[0] for row in rows] == ["-20.0%", "-10.0%", "0.0%", "+10.0%", "+20.0%"]
    shown = np.array([[float(cell.replace(",", "")) for cell in row[1:]] for row in rows])
    np.testing.assert_allclose(shown, pnl / 1000, rtol=0, atol=0.05 + 1e-9)
    assert rows[2][2] == "0.0"  # no shift, no P&L

    greek_lines = grids[1].splitlines()
    assert greek_lines[0].endswith("at today's volatility")
    assert greek_lines[1].split() == ["spot", "delta", "gamma", "vega"]
    shown = np.array([[float(cell.replace(",", "")) for cell in line.split()[1:]]
                      for line in greek_lines[2:]])
    assert shown.shape == (spots, 3)
    for column, (greek, decimals) in enumerate([(delta, 1), (gamma, 2), (vega, 1)]):
        np.testing.assert_allclose(shown[:, column], greek[:, 1], rtol=0,
                                   atol=0.5 * 10.0**-decimals + 1e-9)
    # Every figure printed, the grids' labels included: none is a negative zero.
    figures = re.findall(r"(?<!\S)[+-]?[\d,]*\d(?:\.\d+)?%?(?!\S)", "\n\n".join(grids))
    assert len(figures) == vols + spots * (1 + vols) + spots * (1 + 3)
    assert [figure for figure in figures
            if figure.startswith("-") and not re.search("[1-9]", figure)] == []

    picture = tmp_path / "pnl.png"
    assert risk_run.main(args + ["--out", str(picture)]) == 0
    assert f"heat map: {picture}" in capsys.readouterr().out
    assert [p.name for p in tmp_path.iterdir()] == ["pnl.png"]
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
