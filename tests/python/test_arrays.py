"""The array frame: which arguments are accepted, the order of the checks,
the result array, agreement with the scalar functions, and that nothing
leaks."""

import gc
import math
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import api
import strikeline as sl

ARRAY_TYPE = "ndarray[float64, ndim=1]"
NAN_BITS = 0x7FF8000000000000


def present(rows):
    return [row for row in rows if hasattr(sl, row[0])]


ARRAY_ROWS = present([row for row in api.registration_order() if row[3]])


def arrays(n=3, start=1.0):
    return [np.linspace(start, start + 1.0, n) for _ in range(4)]


def good_args(model, quantity, n=3):
    """Valid arguments of an array function, in parameter order."""
    S = np.linspace(90.0, 110.0, n)
    K = np.full(n, 100.0)
    t = np.linspace(0.25, 1.0, n)
    sigma = np.full(n, 0.25)
    values = {"S": S, "F": S, "K": K, "t": t, "sigma": sigma, "r": 0.03, "q": 0.01,
              "flag": "c"}
    if quantity == "implied_volatility":
        premium = {"bs": sl.bs_black_scholes_array, "bsm": sl.bsm_black_scholes_merton_array,
                   "black76": sl.black76_black_array}[model]
        extra = (0.01,) if model == "bsm" else ()
        values["price"] = premium("c", S, K, t, 0.03, sigma, *extra)
    return [values[p] for p in api.params(model, quantity)]


def call_with(name, model, quantity, **changes):
    args = good_args(model, quantity)
    names = api.params(model, quantity)
    for key, value in changes.items():
        args[names.index(key)] = value
    return getattr(sl, name)(*args)


# ---------------------------------------------------------------- conversion

NOT_ARRAYS = [
    ([1.0, 2.0, 3.0], "list"),
    (1.0, "float"),
    (np.ones(3, dtype=np.float32), "ndarray"),
    (np.ones(3, dtype=np.int64), "ndarray"),
    (np.ones(3, dtype=">f8"), "ndarray"),          # not the native byte order
    (np.ones((3, 1)), "ndarray"),                  # two dimensions, contiguous
    (np.array(1.0), "ndarray"),                    # zero dimensions
    (np.ones(3).tolist(), "list"),
    (memoryview(np.ones(3)), "memoryview"),
]


@pytest.mark.parametrize("name, model, quantity, _", ARRAY_ROWS, ids=[r[0] for r in ARRAY_ROWS])
def test_each_array_parameter_must_be_a_float64_vector(name, model, quantity, _):
    for param in api.ARRAY_PARAMS[(model, quantity == "implied_volatility")]:
        for value, type_name in NOT_ARRAYS:
            with pytest.raises(TypeError) as raised:
                call_with(name, model, quantity, **{param: value})
            assert type(raised.value) is TypeError
            assert str(raised.value) == (
                f"argument '{param}': '{type_name}' object cannot be converted to '{ARRAY_TYPE}'")


def test_single_parameters_are_floats_not_arrays():
    S, K, t, sigma = arrays()
    with pytest.raises(TypeError, match="^argument 'r': "):
        sl.bs_black_scholes_array("c", S, K, t, np.ones(3), sigma)
    with pytest.raises(TypeError, match="^argument 'q': "):
        sl.bsm_black_scholes_merton_array("c", S, K, t, 0.0, sigma, [0.0])
    with pytest.raises(TypeError, match="^argument 'flag': 'list' object cannot be converted to 'str'$"):
        sl.bs_black_scholes_array(["c"], S, K, t, 0.0, sigma)


def test_subclasses_and_equivalent_types_are_accepted():
    class Prices(np.ndarray):
        pass

    S, K, t, sigma = arrays()
    expected = sl.bs_black_scholes_array("c", S, K, t, 0.0, sigma)
    got = sl.bs_black_scholes_array("c", S.view(Prices), K, t, 0.0, sigma)
    assert type(got) is np.ndarray
    assert np.array_equal(got, expected)
    assert np.array_equal(sl.bs_black_scholes_array("c", S.astype("=f8"), K, t, 0.0, sigma),
                          expected)


# ------------------------------------------------------------- order of checks

def test_order_conversion_then_flag_then_contiguity_then_length():
    S, K, t, sigma = arrays()
    strided = np.ones(6)[::2]
    short = np.ones(2)
    f = sl.bs_black_scholes_array
    # conversion of a later argument beats a bad flag text
    with pytest.raises(TypeError, match="^argument 't'"):
        f("x", S, K, [1.0], 0.0, sigma)
    # the flag text beats contiguity and length
    with pytest.raises(ValueError, match="^flag must be 'c' or 'p', got \"x\"$"):
        f("x", strided, K, t, 0.0, short)
    # contiguity beats length, and does not name the array
    with pytest.raises(TypeError) as raised:
        f("c", S, strided[:2], t, 0.0, short)
    assert str(raised.value) == "The given array is not contiguous"
    with pytest.raises(ValueError) as raised:
        f("c", S, K, t, 0.0, short)
    assert str(raised.value) == "S, K, t, sigma arrays must have equal length"


def test_non_contiguous_views_are_refused():
    base = np.linspace(1.0, 2.0, 6)
    S, K, t, sigma = arrays()
    for view in (base[::2], base[::-1][:3], base.reshape(3, 2)[:, 0]):
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            sl.black76_black_array("p", S, K, t, 0.0, view)
    # a single element is contiguous whatever its step
    single = base[::-5][:1]
    assert sl.black76_black_array("p", single, single, single, 0.0, single).shape == (1,)


@pytest.mark.parametrize("name, model, quantity, _", ARRAY_ROWS, ids=[r[0] for r in ARRAY_ROWS])
def test_length_messages(name, model, quantity, _):
    for param in api.ARRAY_PARAMS[(model, quantity == "implied_volatility")]:
        with pytest.raises(ValueError) as raised:
            call_with(name, model, quantity, **{param: np.ones(2)})
        assert str(raised.value) == api.length_message(model, quantity)


def test_empty_arrays():
    empty = np.empty(0)
    result = sl.bs_black_scholes_array("c", empty, empty, empty, 0.05, empty)
    assert result.dtype == np.float64 and result.shape == (0,)
    with pytest.raises(ValueError, match="^flag must be 'c' or 'p'$"):
        sl.bs_black_scholes_array("", empty, empty, empty, 0.05, empty)
    with pytest.raises(ValueError, match="must have equal length"):
        sl.bs_black_scholes_array("c", empty, np.ones(1), empty, 0.05, empty)


# ---------------------------------------------------------- inputs and result

def test_read_only_and_repeated_inputs_are_read_in_place():
    S = np.linspace(80.0, 120.0, 5)
    S.flags.writeable = False
    before = S.copy()
    result = sl.bsm_black_scholes_merton_array("c", S, S, np.ones(5), 0.01, np.full(5, 0.2), 0.0)
    assert np.array_equal(S, before)
    for i in range(5):
        assert result[i] == sl.bsm_black_scholes_merton("c", S[i], S[i], 1.0, 0.01, 0.2, 0.0)


def test_unaligned_input_is_read_correctly():
    raw = bytearray(8 * 4 + 1)
    S = np.frombuffer(raw, dtype=np.float64, offset=1, count=4)
    assert not S.flags.aligned
    S[:] = [90.0, 95.0, 100.0, 105.0]
    ones = np.ones(4)
    got = sl.bs_black_scholes_array("c", S, ones * 100.0, ones, 0.0, ones * 0.2)
    assert got.tolist() == [sl.bs_black_scholes("c", s, 100.0, 1.0, 0.0, 0.2) for s in S]


def test_result_is_a_new_writeable_float64_array():
    S, K, t, sigma = arrays(4)
    inputs = (S, K, t, sigma)
    first = sl.bs_black_scholes_array("c", S, K, t, 0.0, sigma)
    second = sl.bs_black_scholes_array("c", S, K, t, 0.0, sigma)
    assert first is not second
    for result in (first, second):
        assert type(result) is np.ndarray
        assert result.dtype == np.float64 and result.ndim == 1 and result.shape == (4,)
        assert result.strides == (8,)
        assert result.flags.writeable and result.flags.c_contiguous
        assert result.flags.owndata or result.base is not None
        assert not any(np.shares_memory(result, a) for a in inputs)
    copies = [a.copy() for a in inputs]
    first[:] = -1.0
    assert all(np.array_equal(a, c) for a, c in zip(inputs, copies))
    assert not np.shares_memory(first, second)


def test_arguments_changed_while_converting_are_tested_again():
    """A float argument converted after an array may run code that reshapes
    the array; the call must notice rather than read stale memory."""
    K, t, sigma = (np.linspace(90.0, 110.0, 4) for _ in range(3))
    S = np.linspace(90.0, 110.0, 4).copy()

    class Reshapes:
        def __float__(self):
            S.resize((2, 2), refcheck=False)
            return 0.05

    with pytest.raises(TypeError, match="^argument 'S': 'ndarray' object cannot be converted"):
        sl.bs_black_scholes_array("c", S, K, t, Reshapes(), sigma)

    S = np.linspace(90.0, 110.0, 4).copy()

    class Shrinks:
        def __float__(self):
            S.resize(0, refcheck=False)
            return 0.05

    with pytest.raises(ValueError, match="must have equal length"):
        sl.bs_black_scholes_array("c", S, K, t, Shrinks(), sigma)


# ------------------------------------------------- agreement with the scalars

def random_inputs(rng, n, model, quantity):
    S = rng.uniform(40.0, 160.0, n)
    K = rng.uniform(40.0, 160.0, n)
    t = rng.uniform(0.0, 3.0, n)
    t[::17] = 0.0                                  # expiry
    sigma = rng.uniform(0.01, 1.5, n)
    r, q = rng.uniform(-0.02, 0.1), rng.uniform(0.0, 0.06)
    values = {"S": S, "F": S, "K": K, "t": t, "sigma": sigma, "r": r, "q": q}
    if quantity == "implied_volatility":
        premium = getattr(sl, api.function_name(model, "price", array=True))
        extra = (q,) if model == "bsm" else ()
        price = premium("p", S, K, t, r, sigma, *extra)
        price[::5] *= rng.uniform(-0.5, 3.0, len(price[::5]))   # some out of bounds
        price[::23] = 0.0
        values["price"] = price
    return values


@pytest.mark.parametrize("name, model, quantity, _", ARRAY_ROWS, ids=[r[0] for r in ARRAY_ROWS])
def test_elements_equal_scalar_calls_bit_for_bit(name, model, quantity, _):
    rng = np.random.default_rng(20261216)
    n = 400
    values = random_inputs(rng, n, model, quantity)
    names = api.params(model, quantity)
    array_function = getattr(sl, name)
    scalar_function = getattr(sl, api.function_name(model, quantity))
    for flag in "cp":
        values["flag"] = flag
        got = array_function(*[values[p] for p in names])
        for i in range(n):
            element = [values[p][i] if isinstance(values[p], np.ndarray) else values[p]
                       for p in names]
            try:
                want = scalar_function(*element)
            except ValueError:
                assert quantity == "implied_volatility"
                assert got[i:i + 1].view(np.uint64)[0] == NAN_BITS, element
                continue
            assert got[i:i + 1].view(np.uint64)[0] == np.float64(want).view(np.uint64), (
                element, got[i], want)


@pytest.mark.parametrize("quantity", sorted({q for _, m, q, _ in ARRAY_ROWS if m == "bs"}))
def test_bs_arrays_are_bsm_arrays_at_zero_yield(quantity):
    rng = np.random.default_rng(7)
    values = random_inputs(rng, 200, "bs", quantity)
    values["flag"] = "p"
    bs = getattr(sl, api.function_name("bs", quantity, True))(
        *[values[p] for p in api.params("bs", quantity)])
    values["q"] = 0.0
    bsm = getattr(sl, api.function_name("bsm", quantity, True))(
        *[values[p] for p in api.params("bsm", quantity)])
    assert bs.tobytes() == bsm.tobytes()


# --------------------------------------------------------------- resources

def test_reference_counts_are_unchanged():
    S, K, t, sigma = arrays(5)
    flag, r = "c", 0.05
    objects = (flag, S, K, t, sigma)
    before = [sys.getrefcount(o) for o in objects]
    result = sl.bs_black_scholes_array(flag, S, K, t, r, sigma)
    failures = [
        lambda: sl.bs_black_scholes_array("x", S, K, t, r, sigma),
        lambda: sl.bs_black_scholes_array(flag, S, K[::2], t, r, sigma),
        lambda: sl.bs_black_scholes_array(flag, S, K, t[:2], r, sigma),
        lambda: sl.bs_black_scholes_array(flag, S, K, t, "r", sigma),
        lambda: sl.bs_black_scholes_array(flag, S, K, t, r, [1.0]),
        lambda: sl.bs_black_scholes_array(flag, S, K, t, r, sigma, extra=1),
    ]
    for failure in failures:
        with pytest.raises((TypeError, ValueError)):
            failure()
    assert [sys.getrefcount(o) for o in objects] == before
    assert sys.getrefcount(result) == 2


def test_no_memory_growth_over_many_calls():
    S, K, t, sigma = (np.linspace(50.0, 150.0, 1000) for _ in range(4))

    def work():
        for _ in range(200):
            sl.bs_black_scholes_array("c", S, K, t, 0.05, sigma)
            sl.black76_black("p", 100.0, 100.0, 1.0, 0.05, 0.2)
            try:
                sl.bs_black_scholes_array("c", S, K, t[:10], 0.05, sigma)
            except ValueError:
                pass

    work()
    gc.collect()
    tracemalloc.start()
    try:
        baseline = tracemalloc.get_traced_memory()[0]
        for _ in range(10):
            work()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    # 2000 leaked results of 8000 bytes would be 16 MB.
    assert growth < 100_000


WITHOUT_NUMPY = textwrap.dedent("""
    import sys

    class HideNumpy:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy" or name.startswith("numpy."):
                raise ModuleNotFoundError("No module named 'numpy'", name=name)
            return None

    sys.meta_path.insert(0, HideNumpy())
    import strikeline as sl
    assert "numpy" not in sys.modules
    value = sl.bs_black_scholes("c", 100.0, 100.0, 1.0, 0.05, 0.2)
    assert abs(value - 10.450583572185565) < 1e-12, value
    for attempt in range(2):
        try:
            sl.bs_black_scholes_array("c", [1.0], [1.0], [1.0], 0.05, [0.2])
        except BaseException as error:
            print(type(error).__name__, "|", error)
        else:
            print("no error")
    # A flag of the wrong type is found before NumPy is needed.
    try:
        sl.bs_black_scholes_array(1, [1.0], [1.0], [1.0], 0.05, [0.2])
    except TypeError as error:
        print("TypeError |", error)
    assert "numpy" not in sys.modules
""")


def test_without_numpy_scalars_work_and_arrays_raise():
    done = subprocess.run([sys.executable, "-P", "-c", WITHOUT_NUMPY],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3, done.stdout
    for line in lines[:2]:
        kind, message = line.split(" | ", 1)
        assert message.startswith("Failed to access NumPy array API capsule")
    assert lines[2] == "TypeError | argument 'flag': 'int' object cannot be converted to 'str'"


def test_numpy_interface_comes_from_the_module_of_the_running_major():
    """NumPy 2 keeps its core in numpy._core and warns when numpy.core is
    imported; the interface must be fetched without touching it there."""
    code = textwrap.dedent("""
        import sys, numpy as np
        import strikeline as sl
        sl.bs_black_scholes_array("c", np.ones(1), np.ones(1), np.ones(1), 0.0, np.ones(1))
        print(np.__version__.split(".")[0], "numpy.core" in sys.modules)
    """)
    done = subprocess.run([sys.executable, "-P", "-W", "error::DeprecationWarning", "-c", code],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    major, imported_core = done.stdout.split()
    assert int(major) < 2 or imported_core == "False"
