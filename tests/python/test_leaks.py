"""Memory stays flat: every function of the module, on success and on each
road to an error, called 10^3 times after a warm-up, leaves the reference
counts of its arguments as they were, leaves no Python object behind, and
does not grow the process's resident memory by more than RSS_TOLERANCE."""

import gc
import sys

import numpy as np
import pytest

import api
import strikeline as sl

pytestmark = pytest.mark.primary

CALLS = 1000
WARM_UP = 100
# Objects that may stay behind over CALLS calls without a per-call leak
# (fewer than one per ten calls): one lost object per call leaves CALLS.
BLOCK_SLACK = 100
# Resident memory that all cases of one function may add: a lost result of
# N doubles per call would add 2 MB.
RSS_TOLERANCE = 1 << 20
N = 256

ROWS = {name: (model, quantity, is_array) for name, model, quantity, is_array
        in api.registration_order()}


def fresh(value):
    """A float, int or str object of its own, never a shared or immortal
    constant, so that its reference count tells about this test alone."""
    return type(value)(str(value)) if not isinstance(value, str) else "".join(list(value))


class Boom(Exception):
    pass


class FloatRaises:
    def __float__(self):
        raise Boom("no float")


class FloatReturnsText:
    def __float__(self):
        return "1.0"


def premium(model, S, K, t, r, sigma, q, array):
    suffix = "_array" if array else ""
    base = api.PREMIUM[model] + suffix
    extra = (q,) if model == "bsm" else ()
    return getattr(sl, base)("c", S, K, t, r, sigma, *extra)


def good_values(model, quantity, array):
    if array:
        S = np.linspace(80.0, 120.0, N)
        K, t, sigma = np.full(N, 95.0), np.linspace(0.1, 2.0, N), np.full(N, 0.25)
    else:
        S, K, t, sigma = fresh(100.0), fresh(95.0), fresh(0.5), fresh(0.25)
    values = {"S": S, "F": S, "K": K, "t": t, "sigma": sigma, "r": fresh(0.03),
              "q": fresh(0.01), "flag": fresh("call")}
    if quantity == "implied_volatility":
        values["price"] = premium(model, S, K, t, values["r"], sigma, values["q"], array)
    return values


def cases(name):
    """(road, positional arguments, keyword arguments, exception or None)."""
    model, quantity, array = ROWS[name]
    params = api.params(model, quantity)
    values = good_values(model, quantity, array)
    args = tuple(values[p] for p in params)

    def changed(param, value):
        return tuple(value if p == param else values[p] for p in params)

    roads = [
        ("by position", args, {}, None),
        ("by keyword", (), {p: values[p] for p in params}, None),
        ("too many positional", args + (fresh(1.0),), {}, TypeError),
        ("multiple values", args, {params[0]: values[params[0]]}, TypeError),
        ("unexpected keyword", args[:-1], {"vol": args[-1]}, TypeError),
        ("missing", (), {}, TypeError),
        ("rate as text", changed("r", fresh("0.03")), {}, TypeError),
        ("rate too large", changed("r", 10 ** 400), {}, OverflowError),
        ("rate whose __float__ raises", changed("r", FloatRaises()), {}, Boom),
        ("rate whose __float__ returns text", changed("r", FloatReturnsText()), {}, TypeError),
        ("flag not a str", changed("flag", 10 ** 30), {}, TypeError),
        ("flag not encodable", changed("flag", "\ud800c"), {}, UnicodeEncodeError),
        ("bad flag text", changed("flag", fresh("\tx\u00e9\u0301\"")), {}, ValueError),
        ("empty flag", changed("flag", fresh("")), {}, ValueError),
    ]
    if array:
        first = api.ARRAY_PARAMS[(model, quantity == "implied_volatility")][0]
        second = api.ARRAY_PARAMS[(model, quantity == "implied_volatility")][1]
        vector = values[first]
        roads += [
            ("list for an array", changed(first, vector.tolist()), {}, TypeError),
            ("float32 array", changed(first, vector.astype(np.float32)), {}, TypeError),
            ("two-dimensional array", changed(first, vector.reshape(2, -1)), {}, TypeError),
            ("strided array", changed(second, np.repeat(values[second], 2)[::2]), {},
             TypeError),
            ("unequal lengths", changed(second, values[second][:-1]), {}, ValueError),
        ]
        if quantity == "implied_volatility":
            # Elements the solver refuses give NaN, not an error.
            prices = values["price"].copy()
            prices[::3] = 0.0
            prices[1::3] = 1e6
            roads.append(("failing elements", changed("price", prices), {}, None))
    elif quantity == "implied_volatility":
        roads += [
            ("below intrinsic", changed("price", fresh(1e-3)), {}, ValueError),
            ("above maximum", changed("price", fresh(1e6)), {}, ValueError),
        ]
    return roads


def resident_bytes():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096
    except OSError:  # no /proc: the peak, which a leak raises as well
        import resource
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024


def call_many(function, args, kwargs, error, count):
    if error is None:
        for _ in range(count):
            function(*args, **kwargs)
    else:
        for _ in range(count):
            try:
                function(*args, **kwargs)
            except error:
                pass
            else:
                raise AssertionError(f"no {error.__name__}")


@pytest.fixture
def collector_paused():
    """The cyclic collector off: the calls make no cycles, and a collection
    in the middle of a count would only blur it."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


@pytest.mark.parametrize("name", list(ROWS))
def test_memory_stays_flat(name, collector_paused):
    function = getattr(sl, name)
    roads = cases(name)
    for road, args, kwargs, error in roads:
        call_many(function, args, kwargs, error, WARM_UP)
    rss_before = resident_bytes()

    for road, args, kwargs, error in roads:
        held = [function, *args, *kwargs.values()]
        counts = [sys.getrefcount(o) for o in held]
        blocks = sys.getallocatedblocks()
        call_many(function, args, kwargs, error, CALLS)
        left = sys.getallocatedblocks() - blocks
        if left > BLOCK_SLACK:
            # The interpreter's free lists and caches fill up to their bounds
            # on roads that run Python code; a leak goes on growing.
            gc.collect()
            blocks = sys.getallocatedblocks()
            call_many(function, args, kwargs, error, CALLS)
            left = sys.getallocatedblocks() - blocks
        assert left <= BLOCK_SLACK, f"{road}: {left} objects left after {CALLS} calls"
        assert [sys.getrefcount(o) for o in held] == counts, f"{road}: reference counts"

    growth = resident_bytes() - rss_before
    assert growth <= RSS_TOLERANCE, f"resident memory grew by {growth} bytes"


def engine_roads():
    """(road, function, positional arguments, exception or None) of the chain
    engine's functions: every reference it takes and every buffer and Arrow
    stream it reads must be let go on every road."""
    from strikeline import _engine
    n = N
    floats = [np.linspace(80.0, 120.0, n), np.full(n, 95.0), np.linspace(0.1, 2.0, n),
              np.full(n, 0.03), np.full(n, 0.25)]
    flags = np.array(["c", "p"] * (n // 2))
    greeks = dict(flag=flags, S=floats[0], K=floats[1], t=floats[2], r=floats[3], sigma=floats[4])
    priced = dict(greeks, price=floats[4])
    del priced["sigma"]
    objects = flags.astype(object)
    refused = objects.copy()
    refused[n // 2] = fresh("x")
    widened = dict(greeks, K=floats[1].astype(np.float32), t=floats[2].tolist(),
                   r=np.ma.masked_array(floats[3], mask=np.arange(n) % 5 == 0), flag=objects)

    def prepared(model, road, quantities, values, threads):
        return _engine.prepare(model, road, quantities, values, None, None, None, None,
                               None).run(threads)

    from strikeline import chain

    def public(inputs):
        return chain.greeks("bs", ("delta",), **inputs)

    def python_road(inputs):
        return chain.greeks("bs", ("delta",), data=inputs, as_frame=False)

    def householder_quotes(inputs):
        return chain.greeks("bs", ("delta",), **inputs, solver="householder")

    def into(inputs, delta):
        return chain.greeks("bs", ("delta",), out={"delta": delta}, **inputs)

    def python_road_into(inputs, delta):
        return chain.greeks("bs", ("delta",), data=inputs, out={"delta": delta})

    roads = [
        ("the public call", public, (greeks,), None),
        ("the public call, refused", public, (dict(greeks, flag=refused),), ValueError),
        ("the public call's Python road", python_road, (greeks,), None),
        ("the public quotes call, householder", householder_quotes, (priced,), None),
        ("results into out=", into, (greeks, np.empty(n)), None),
        ("results into out= on the Python road", python_road_into, (greeks, np.empty(n)), None),
        ("out= refused", into, (greeks, np.empty(n, np.float32)), TypeError),
        ("out= refused on the Python road", python_road_into, (greeks, floats[0]), ValueError),
        ("all sixteen", _engine.chain, (False, "bs", None, 2, greeks), None),
        ("two of them", _engine.chain, (False, "bs", ("rho", "delta"), 1, greeks), None),
        ("implied volatility", _engine.chain, (True, "bs", None, 2, priced), None),
        ("quotes", _engine.chain, (False, "bs", ["delta", "vega"], 2, priced), None),
        ("widened, listed and masked inputs", _engine.chain,
         (False, "bs", ("delta",), 1, widened), None),
        ("a refused flag", _engine.chain,
         (False, "bs", ("delta",), 1, dict(greeks, flag=refused)), ValueError),
        ("an input that is no number", _engine.chain,
         (False, "bs", ("delta",), 1, dict(greeks, sigma=[fresh("x")] * n)), TypeError),
        ("inputs that do not broadcast", _engine.chain,
         (False, "bs", ("delta",), 1, dict(greeks, K=floats[1][:-1])), ValueError),
        ("a bad thread count", _engine.chain, (False, "bs", ("delta",), 0, greeks), ValueError),
        ("a call for the Python side", _engine.chain, (False, "bs", ("delta",), 1, priced | greeks),
         None),
        ("prepared", prepared, ("bsm", "greeks", ("delta",), (
            flags, *floats, fresh(0.01)), 1), None),
        ("prepared, an unknown solver", _engine.prepare, ("bs", "implied", (), (
            floats[4], *floats[:4], flags), None, None, None, None, None, "brent"), ValueError),
        ("str flags", _engine.flag_kinds, (flags,), None),
        ("object flags", _engine.flag_kinds, (objects,), None),
        ("a refused flag among objects", _engine.flag_kinds, (refused,), None),
        ("a list of flags", _engine.flag_kinds, (objects.tolist(),), None),
        ("flags of numbers", _engine.flag_kinds, (floats[0],), None),
    ]
    try:
        import pyarrow as pa
    except ImportError:
        return roads
    column = pa.chunked_array([pa.array(["c", None, "p"] * (n // 3), type=pa.large_string()),
                               pa.array(["p"] * (n - 3 * (n // 3)), type=pa.large_string())])
    table = pa.table({"S": floats[0], "K": pa.array(floats[1].astype(np.int32)),
                      "flag": flags.tolist()})

    def from_table(producer):
        data = _engine.arrow_table(producer)
        columns = [data.column(i) for i in range(3)]
        return _engine.prepare("bs", "greeks", ("delta",), (
            columns[2], columns[0], columns[1], 0.5, 0.0, 0.2), None, None, None, None,
            None).run(1)

    roads += [
        ("Arrow flags", _engine.flag_kinds, (column,), None),
        ("an Arrow table", from_table, (table,), None),
        ("an Arrow column of text for a number", _engine.prepare,
         ("bs", "greeks", ("delta",), (flags, column, 1.0, 1.0, 0.0, 0.2), None, None, None, None,
          None), TypeError),
    ]
    return roads


@pytest.mark.parametrize("road", [road[0] for road in engine_roads()])
def test_the_chain_engine_leaves_memory_flat(road, collector_paused):
    _, function, args, error = next(r for r in engine_roads() if r[0] == road)
    call_many(function, args, {}, error, WARM_UP)
    rss_before = resident_bytes()
    counts = [sys.getrefcount(o) for o in args]
    blocks = sys.getallocatedblocks()
    call_many(function, args, {}, error, CALLS)
    left = sys.getallocatedblocks() - blocks
    if left > BLOCK_SLACK:
        # Counted again: the count is the whole process's, and another
        # thread (the event loop an earlier test's Dask cluster leaves
        # behind) may allocate meanwhile; a leak goes on growing.
        blocks = sys.getallocatedblocks()
        call_many(function, args, {}, error, CALLS)
        left = sys.getallocatedblocks() - blocks
    assert left <= BLOCK_SLACK, f"{left} objects left after {CALLS} calls"
    assert [sys.getrefcount(o) for o in args] == counts, "reference counts"
    assert resident_bytes() - rss_before <= RSS_TOLERANCE
