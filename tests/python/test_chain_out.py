"""Results into arrays the caller keeps (out=): the very bits of a call
without it on every road, and every refusal naming the array, with nothing
written before the refusal."""

import numpy as np
import pandas as pd
import pytest

from strikeline import chain

QUANTITIES = chain._evaluate.QUANTITIES
N = 5000  # two blocks and more: threads=2 runs on two threads


def mixed_chain(rng, n=N):
    """A bsm chain of calls and puts with edge values and two missing
    spots (a masked array)."""
    special = np.array([np.nan, -np.nan, 0.0, -0.0, np.inf, -np.inf])

    def sprinkle(values):
        hit = rng.random(n) < 0.02
        values[hit] = rng.choice(special, hit.sum())
        return values

    mask = np.zeros(n, bool)
    mask[[3, n - 2]] = True
    return {
        "flag": np.where(rng.random(n) < 0.5, "c", "p"),
        "S": np.ma.masked_array(sprinkle(rng.uniform(50.0, 150.0, n)), mask=mask),
        "K": sprinkle(rng.uniform(50.0, 150.0, n)),
        "t": sprinkle(rng.uniform(0.01, 2.0, n)),
        "r": rng.choice(np.linspace(0.005, 0.05, 20), n),
        "sigma": sprinkle(rng.uniform(0.05, 0.8, n)),
        "q": 0.01,
    }


def quoted(inputs):
    """The chain with quoted premiums in place of volatilities."""
    priced = dict(inputs, price=chain.greeks("bsm", "premium", **inputs)["premium"])
    del priced["sigma"]
    return priced


def assert_same_bits(got, want):
    assert got.shape == want.shape
    differ = got.view(np.uint64) != want.view(np.uint64)
    assert not differ.any(), np.argwhere(differ)[:5].tolist()


def garbage(names, shape):
    """Arrays full of a value no result has, so that an element left
    unwritten shows."""
    return {name: np.full(shape, 7.25e300) for name in names}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("road", ["greeks", "quotes", "implied", "frame", "previous"])
def test_out_holds_the_bits_of_fresh_results(road, threads):
    rng = np.random.default_rng(28)
    inputs = mixed_chain(rng)
    if road == "implied":
        inputs = quoted(inputs)
        fresh = chain.implied_volatility("bsm", threads=threads, **inputs)
        out = np.full(N, 7.25e300)
        assert chain.implied_volatility("bsm", threads=threads, out=out, **inputs) is out
        assert_same_bits(out, fresh)
        assert np.isnan(out[[3, N - 2]]).all()
        return
    quantities = list(QUANTITIES)
    if road == "quotes":
        inputs = quoted(inputs)
        quantities = ["delta", "vega", "ultima"]
    if road == "frame":  # the Python side's road: NumPy arrays, not a frame
        inputs["S"] = inputs["S"].filled(np.nan)
        fresh = chain.greeks("bsm", quantities, data=pd.DataFrame(inputs), threads=threads,
                             as_frame=False)
        out = garbage(fresh, N)
        assert chain.greeks("bsm", quantities, data=pd.DataFrame(inputs), threads=threads,
                            out=out) is out
    else:
        fresh = chain.greeks("bsm", quantities, threads=threads, **inputs)
        if road == "previous":  # the dict a call on other inputs returned
            out = chain.greeks("bsm", quantities, **mixed_chain(np.random.default_rng(1)))
        else:
            out = garbage(fresh, N)
        assert chain.greeks("bsm", quantities, threads=threads, out=out, **inputs) is out
    assert list(out) == list(fresh)
    for name in fresh:
        assert_same_bits(out[name], fresh[name])


def test_out_takes_arrow_inputs_and_gives_numpy():
    pa = pytest.importorskip("pyarrow")
    rng = np.random.default_rng(5)
    inputs = mixed_chain(rng, 300)
    inputs["S"] = inputs["S"].filled(np.nan)
    table = pa.table({**inputs, "q": np.full(300, 0.01),
                      "K": pa.array(inputs["K"], mask=rng.random(300) < 0.05)})
    fresh = chain.greeks("bsm", ["premium", "gamma"], data=table, as_frame=False)
    out = garbage(["premium", "gamma"], 300)
    assert chain.greeks("bsm", ["premium", "gamma"], data=table, out=out) is out
    for name in fresh:
        assert_same_bits(out[name], fresh[name])
    # Arrow read in place, in two batches: an array over the second is refused.
    strikes = np.linspace(90.0, 110.0, 600)
    column = pa.chunked_array([pa.array(strikes[:150]), pa.array(strikes[300:450])])
    with pytest.raises(ValueError, match=r"out\['gamma'\] overlaps the memory of the input 'K'"):
        chain.greeks("bsm", ["premium", "gamma"], data=table, K=column,
                     out={"premium": np.empty(300), "gamma": strikes[300:]})


def refusal_cases():
    n = 6
    shared = np.empty(n + 1)
    as_int = np.arange(80, 80 + n, dtype=np.int64)
    read_only = np.empty(n)
    read_only.flags.writeable = False

    def arrays(**changed):
        return {"delta": np.empty(n), "gamma": np.empty(n), **changed}

    # (id, out, inputs changed, error, message)
    return [
        ("missing", {"delta": np.empty(n)}, {}, ValueError,
         r"out has no array for 'gamma'; it needs one for each of 'delta', 'gamma'$"),
        ("unasked", arrays(vanna=np.empty(n)), {}, ValueError,
         r"out has an array for 'vanna', which this call does not compute"),
        ("not a mapping", [np.empty(n), np.empty(n)], {}, TypeError,
         r"out must map each quantity to a float64 NumPy array, not 'list'"),
        ("not an array", arrays(gamma=[0.0] * n), {}, TypeError,
         r"out\['gamma'\] must be a float64 NumPy array, not 'list'"),
        ("float32", arrays(gamma=np.empty(n, np.float32)), {}, TypeError,
         r"out\['gamma'\] has dtype float32; it must be float64$"),
        ("swapped", arrays(delta=np.empty(n, np.dtype("f8").newbyteorder())), {}, TypeError,
         r"out\['delta'\] has dtype .f8; it must be float64 in the machine's byte order"),
        ("shape", arrays(gamma=np.empty((1, n))), {}, ValueError,
         r"out\['gamma'\] has shape \(1, 6\); the results have shape \(6,\)"),
        ("strided", arrays(delta=np.empty(2 * n)[::2]), {}, ValueError,
         r"out\['delta'\] is not C-contiguous"),
        ("read-only", arrays(gamma=read_only), {}, ValueError, r"out\['gamma'\] is read-only"),
        ("one array twice", arrays(delta=shared[:n], gamma=shared[:n]), {}, ValueError,
         r"out\['delta'\] and out\['gamma'\] share memory"),
        ("overlapping", arrays(delta=shared[:n], gamma=shared[1:]), {}, ValueError,
         r"out\['delta'\] and out\['gamma'\] share memory"),
        ("an input in place", arrays(gamma=np.linspace(80.0, 90.0, n)), "K=gamma", ValueError,
         r"out\['gamma'\] overlaps the memory of the input 'K'"),
        ("an input converted", arrays(delta=as_int.view(np.float64)), {"S": as_int}, ValueError,
         r"out\['delta'\] overlaps the memory of the input 'S'"),
    ]


REFUSALS = refusal_cases()


@pytest.mark.parametrize("way", ["keywords", "frame"])
@pytest.mark.parametrize("case, out, changed, error, message", REFUSALS,
                         ids=[case[0] for case in REFUSALS])
def test_out_refusals_name_the_array_and_write_nothing(way, case, out, changed, error, message):
    n = 6
    inputs = {"flag": ["c", "p"] * 3, "S": np.linspace(90.0, 110.0, n), "K": 100.0, "t": 0.5,
              "r": 0.03, "sigma": 0.2}
    if changed == "K=gamma":
        changed = {"K": out["gamma"]}
    inputs.update(changed)
    if way == "frame":
        inputs["K"] = np.broadcast_to(inputs["K"], n)
        inputs = {"data": pd.DataFrame({name: inputs.pop(name) for name in ("flag", "t")}),
                  **inputs}
    before = {name: np.array(value, copy=True) for name, value in (
        out.items() if isinstance(out, dict) else enumerate(out))}
    with pytest.raises(error, match=message):
        chain.greeks("bs", ["delta", "gamma"], out=out, **inputs)
    after = out.items() if isinstance(out, dict) else enumerate(out)
    for name, value in after:
        np.testing.assert_array_equal(np.ascontiguousarray(value).view(np.uint8),
                                      before[name].view(np.uint8))


@pytest.mark.parametrize("call, error, message", [
    (lambda: chain.implied_volatility("bs", out={"implied_volatility": np.empty(2)},
                                      flag="c", S=100.0, K=[95.0, 105.0], t=0.5, r=0.03,
                                      price=5.0),
     TypeError, r"out must be a float64 NumPy array, not 'dict'"),
    (lambda: chain.implied_volatility("bs", out=np.empty(3), flag="c", S=100.0,
                                      K=[95.0, 105.0], t=0.5, r=0.03, price=5.0),
     ValueError, r"out has shape \(3,\); the results have shape \(2,\)"),
    (lambda: chain.greeks("bs", "delta", out={"delta": np.empty(2)}, flag="c", S=100.0,
                          K=[95.0, 105.0], t=0.5, r=0.03, price=5.0),
     ValueError, r"out has no array for 'implied_volatility'"),
    (lambda: chain.greeks("bs", "delta", out={"delta": np.empty(2)}, as_frame=True, flag="c",
                          S=100.0, K=[95.0, 105.0], t=0.5, r=0.03, sigma=0.2),
     TypeError, r"greeks\(\) writes NumPy arrays into out=, so as_frame=True cannot be given"),
], ids=["implied: a mapping", "implied: shape", "quotes: no implied volatility",
        "with as_frame=True"])
def test_out_refusals_of_each_road(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.primary
def test_out_with_dask_inputs_is_a_type_error():
    da = pytest.importorskip("dask.array")
    with pytest.raises(TypeError, match=r"takes out= for NumPy arrays only, not with Dask"):
        chain.greeks("bs", "delta", out={"delta": np.empty(4)}, flag="c", S=100.0,
                     K=da.linspace(90.0, 110.0, 4, chunks=2), t=0.5, r=0.03, sigma=0.2)
