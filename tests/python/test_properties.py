"""Property tests over generated calls.

The binder: calls with random mixes of positional and keyword arguments,
keywords that repeat a positional argument or name no parameter, and values
of every kind (str subclasses, huge ints, objects whose float conversion
raises or returns a non-float, bytes, None, NumPy scalars, 0-d arrays,
arrays of the wrong type, shape or stride) must raise exactly the exception
type, message and cause that the model in binding_model.py gives, or else
return the very bits of the same call made with plain arguments.

The numbers: doubles over the whole range (signed zeros, subnormals,
infinities, NaN with any payload, huge and tiny) must give a float from every
scalar function, or one of the two documented ValueErrors from implied
volatility; every array element must equal the scalar result bit for bit,
with NaN where the scalar implied volatility raises; every bs_ result must
equal the bsm_ result at a dividend yield of +0.0; and every NaN result is
the standard quiet NaN, 0x7ff8000000000000.

Example counts are modest so that the file takes a few seconds on each
interpreter and NumPy leg, with a fixed sequence of examples. For a large
run, with fresh random examples each time, set the count per property:

    STRIKELINE_HYPOTHESIS_EXAMPLES=20000 build/venv/test/bin/python -P -m pytest \\
        tests/python/test_properties.py

(The settings profiles are registered in conftest.py.)
"""

import decimal
import fractions
import functools
import math
import struct
import unicodedata
import warnings

import numpy as np
import pytest
from hypothesis import event, given, strategies as st

import api
import binding_model
import strikeline as sl

ROWS = api.registration_order()            # (name, model, quantity, is_array)
SCALAR_ROWS = [row for row in ROWS if not row[3]]
IV_MESSAGES = {"price is below intrinsic value", "price exceeds theoretical maximum"}
NAN_BITS = 0x7FF8000000000000


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def is_nan(b):
    return b & 0x7FFFFFFFFFFFFFFF > 0x7FF0000000000000


# ------------------------------------------------------------------ values

class FloatRaises:
    """An object whose float conversion raises the given error."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __repr__(self):
        return f"FloatRaises({self.error!r})"


class FloatReturns:
    """An object whose __float__ returns the given object, float or not."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"FloatReturns({self.value!r})"


class IndexOnly:
    """An integer-like object with __index__ and no __float__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"IndexOnly({self.value!r})"


class OwnFloat(float):
    """A float subclass: its value is read directly, never its __float__."""

    def __float__(self):
        raise AssertionError("a float subclass is read without __float__")


class Text(str):
    pass


class OwnTypeError(TypeError):
    pass


class NotAnError(BaseException):
    pass


class Prices(np.ndarray):
    pass


def _with_cause(error, cause):
    error.__cause__ = cause
    return error


# Characters whose category has stood unchanged since Unicode 3.2, so that
# the quoted flag text does not hang on which Unicode version the module's
# tables and this interpreter follow.
@functools.cache
def _stable_characters():
    old = unicodedata.ucd_3_2_0
    return [chr(c) for c in range(0x10000)
            if not 0xD800 <= c < 0xE000
            and old.category(chr(c)) != "Cn"
            and old.category(chr(c)) == unicodedata.category(chr(c))]


FLAG_CHARACTERS = st.one_of(
    st.sampled_from("cCpPx 1'\\\"\t\r\n\0é😀\x7f\x1b\xa0\u0301\u200b\u2028\u0903\u20dd\U000e0001"),
    st.deferred(lambda: st.sampled_from(_stable_characters())),
)

flag_texts = st.one_of(
    st.sampled_from(["c", "p", "C", "P", "call", "put", "", "x"]),
    st.text(FLAG_CHARACTERS, max_size=6),
    st.text(FLAG_CHARACTERS, max_size=3).map(lambda s: s + "\ud800"),   # not UTF-8
)

flags = st.one_of(
    flag_texts,
    flag_texts.map(Text),
    flag_texts.map(np.str_),
    st.sampled_from([b"c", bytearray(b"p"), None, 1, 1.0, ["c"], np.array("c"), np.bytes_(b"c")]),
)

doubles = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True)

float_errors = st.sampled_from([
    TypeError("no float here"), TypeError(), TypeError(1, 2), OwnTypeError("mine"),
    _with_cause(TypeError("with a cause"), KeyError("root")), ValueError("bad value"),
    OverflowError("too big"), ZeroDivisionError("zero"), NotAnError("not an Exception"),
])

plain_numbers = st.one_of(
    st.floats(0.01, 200.0),
    doubles,
    st.integers(-10, 10),
    st.integers(-2**1100, 2**1100),          # past the double range: OverflowError
    st.booleans(),
)

odd_numbers = st.one_of(
    doubles.map(OwnFloat),
    st.builds(FloatRaises, float_errors),
    st.builds(FloatReturns, st.one_of(doubles, st.sampled_from(
        [1, "1.5", None, np.float64(2.5), OwnFloat(3.5), True, [1.0]]))),
    st.builds(IndexOnly, st.one_of(st.integers(-2**1100, 2**1100), float_errors,
                                   st.sampled_from([1.5, "2"]))),
    st.sampled_from([np.float64, np.float32, np.float16, np.int64, np.uint8,
                     np.bool_, np.complex128]).flatmap(
        lambda t: st.integers(0, 200).map(lambda v: t(v))),
    doubles.map(np.float64),
    st.sampled_from(["f8", "f4", "i8", "?", "c16", "O", "U3"]).flatmap(
        lambda dt: st.integers(0, 9).map(lambda v: np.array(v).astype(dt))),   # 0-d arrays
    st.sampled_from([np.ones(1), np.ones(2), np.ones(0), np.ones((1, 1))]),
    st.sampled_from(["1.5", Text("2"), b"1.5", bytearray(b"1"), None, [1.0], (1.0,),
                     {}, 1 + 2j, decimal.Decimal("1.25"), decimal.Decimal("nan"),
                     fractions.Fraction(1, 3), object(), np.str_("1")]),
)

floats = st.one_of(plain_numbers, plain_numbers, odd_numbers)


def arrays_of(n):
    """A float64 vector of length n that every array parameter accepts."""
    return st.lists(st.floats(0.01, 200.0), min_size=n, max_size=n).map(np.array)


def read_only(array):
    array.setflags(write=False)
    return array


def odd_arrays(n):
    """Values that an array parameter refuses: objects that are not float64
    vectors, and floats and other things."""
    base = np.linspace(1.0, 2.0, n + 1)
    return st.one_of(floats, st.sampled_from([
        base[:n].astype(np.float32),
        base[:n].astype(np.int64),
        base[:n].astype(">f8"),                 # not the native byte order
        base[:n].reshape(1, n),                 # two dimensions, contiguous
        np.array(1.0),
        list(base[:n]),
        1.0,
        None,
    ]))


def misfit_arrays(n):
    """float64 vectors that pass the type test but not the later checks:
    not contiguous, or of another length."""
    base = np.linspace(1.0, 2.0, 2 * n + 2)
    return st.sampled_from([
        base[: 2 * n : 2],                      # a step of two
        base[n - 1 :: -1] if n else base[:0],   # reversed
        base[: n + 1],                          # another length
        base[:0] if n else base[:1],
    ])


def fitting_arrays(n):
    """float64 vectors of length n of every accepted make."""
    return st.one_of(
        arrays_of(n),
        arrays_of(n).map(read_only),
        arrays_of(n).map(lambda a: a.astype("=f8")),
        arrays_of(n).map(lambda a: a.view(Prices)),
        arrays_of(n).map(np.ma.masked_array),
        arrays_of(2 * n).map(lambda a: a.reshape(2, n)[0]),   # a contiguous row
    )


# Strategies built once.
GOOD_FLOATS = st.one_of(st.floats(0.01, 200.0), st.integers(-10, 10), st.booleans(), doubles)
GOOD_FLAGS = st.sampled_from(["c", "p", "C", "P", "call", "put"])
ARRAYS = {n: (fitting_arrays(n), odd_arrays(n), misfit_arrays(n)) for n in range(4)}
KEYWORD_NOISE = st.lists(st.sampled_from(
    ["vol", "Sigma", "s", "x", "sigma\0", "flag ", "σ", "sigma\ud800", "price_"]),
    min_size=0, max_size=2, unique=True)
# Keyword names as a caller may carry them: copies that are not interned,
# and str subclasses.
SPELLINGS = st.sampled_from([str, lambda k: "".join(list(k)), Text])
MOSTLY = st.integers(0, 9)       # 0 one time in ten
RARELY = st.integers(0, 5)       # 0 one time in six
# What goes wrong in a call: nothing; the binding; the values (of any kind);
# the flag text, with arrays that the later checks refuse; the arrays' layout;
# or all of these.
FAULTS = st.sampled_from(["none", "binding", "values", "flag", "layout", "all"])


@st.composite
def calls(draw):
    """(row, args, kwargs): the values of one call and how they are passed."""
    name, model, quantity, array = draw(st.sampled_from(ROWS))
    params = api.params(model, quantity)
    array_params = api.ARRAY_PARAMS[(model, quantity == "implied_volatility")] if array else ()
    fault = draw(FAULTS)
    n = draw(st.integers(0, 3))
    fitting, odd_array, misfit = ARRAYS[n]
    odd = set()
    if fault in ("values", "all"):
        odd = draw(st.sets(st.sampled_from(params), min_size=1, max_size=3))
    misfits = set()
    if fault in ("flag", "layout", "all") and array_params:
        misfits = draw(st.sets(st.sampled_from(array_params), min_size=1, max_size=2))
    values = {}
    for param in params:
        if param == "flag":
            values[param] = draw(flags if param in odd or fault == "flag" else GOOD_FLAGS)
        elif param in array_params:
            values[param] = draw(odd_array if param in odd
                                 else misfit if param in misfits else fitting)
        else:
            values[param] = draw(floats if param in odd else GOOD_FLOATS)
    noisy = fault in ("binding", "all")
    positional = draw(st.integers(0, len(params) + (2 if noisy else 0)))
    args = [values[p] for p in params[:positional]]
    args += [draw(floats) for _ in range(positional - len(params))]
    pairs = [(p, values[p]) for p in params[positional:] if not noisy or draw(MOSTLY)]
    if noisy:
        # some parameters left out, some given twice, some unknown names
        pairs += [(p, draw(floats)) for p in params[:positional] if not draw(RARELY)]
        pairs += [(k, draw(floats)) for k in draw(KEYWORD_NOISE)]
    kwargs = {draw(SPELLINGS)(k): v for k, v in draw(st.permutations(pairs))}
    return (name, model, quantity, array), args, kwargs


def run(thunk):
    """What a call did: ("ok", result) or ("raised", exception), with the
    warnings it issued."""
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        try:
            outcome = ("ok", thunk())
        except BaseException as error:    # noqa: B036 - the model covers every kind
            outcome = ("raised", error)
    return outcome, [(w.category, str(w.message)) for w in issued]


def same_result(got, want):
    if isinstance(want, np.ndarray):
        return (type(got) is np.ndarray and got.dtype == np.float64
                and got.tobytes() == want.tobytes())
    return type(got) is float and bits(got) == bits(want)


@given(calls())
def test_binding_and_conversion_follow_the_model(call):
    (name, model, quantity, array), args, kwargs = call
    function = getattr(sl, name)
    with warnings.catch_warnings(record=True) as model_warnings:
        warnings.simplefilter("always")
        expected = binding_model.expected_outcome(model, quantity, array, args, kwargs)
    (status, got), got_warnings = run(lambda: function(*args, **kwargs))
    assert got_warnings == [(w.category, str(w.message)) for w in model_warnings]
    if isinstance(expected, binding_model.Raises):
        event(f"{expected.stage} {expected.type.__name__}")
        assert status == "raised", f"returned {got!r}, expected {expected}"
        assert (type(got), str(got)) == (expected.type, expected.message)
        assert got.__cause__ is expected.cause
        return
    # Accepted: the call must do what the same call with plain arguments does.
    event("accepted")
    (want_status, want), _ = run(lambda: function(*expected))
    assert status == want_status, (got, want)
    if status == "raised":          # implied volatility out of bounds
        assert (type(got), str(got)) == (type(want), str(want)) == (ValueError, str(want))
        assert str(got) in IV_MESSAGES
    else:
        assert same_result(got, want), (got, want)


# ----------------------------------------------------------------- numbers

raw_doubles = st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", struct.pack("<Q", b))[0])
special_doubles = st.sampled_from([
    0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 5e-324, -5e-324, 2.2250738585072009e-308,
    2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308, 1e-300, 1e300,
    1.0, -1.0, 0.5, 1e-8, 1e8,
])
any_double = st.one_of(doubles, raw_doubles, special_doubles,
                       st.floats(-2.0, 2.0), st.floats(0.0, 500.0))


def scalar_outcome(function, quantity, values):
    """The scalar result's bits; None where implied volatility raises."""
    try:
        result = function(*values)
    except ValueError as error:
        assert quantity == "implied_volatility", (values, error)
        assert str(error) in IV_MESSAGES, (values, error)
        return None
    assert type(result) is float, (values, result)
    return bits(result)


@given(row=st.sampled_from(SCALAR_ROWS), flag=st.sampled_from("cp"),
       data=st.data(), n=st.integers(0, 6))
def test_array_elements_are_scalar_results_bit_for_bit(row, flag, data, n):
    name, model, quantity, _ = row
    params = api.params(model, quantity)
    array_params = api.ARRAY_PARAMS[(model, quantity == "implied_volatility")]
    values = {p: np.array(data.draw(st.lists(any_double, min_size=n, max_size=n)))
              if p in array_params else data.draw(any_double)
              for p in params if p != "flag"}
    values["flag"] = flag
    scalar = getattr(sl, name)
    got = getattr(sl, name + "_array")(*[values[p] for p in params])
    assert got.dtype == np.float64 and got.shape == (n,)
    for i in range(n):
        element = [values[p][i] if p in array_params else values[p] for p in params]
        want = scalar_outcome(scalar, quantity, element)
        element_bits = int(got.view(np.uint64)[i])
        if want is None:
            assert element_bits == NAN_BITS, (element, got[i])
        else:
            assert element_bits == want, (element, got[i])
            assert not is_nan(want) or want == NAN_BITS, (element, hex(want))


# Which NaN an operation passes on is the compiler's choice of operand order,
# so an inlined array loop and a scalar call could reach NaNs of other signs
# or payloads from the same inputs; both frames hand out the standard NaN.
# These inputs gave NaNs of opposite signs before that last step existed.
SIGNALLING_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000001))[0]
NAN_CASES = [
    ("bs_rho", ["c", 0.0, 0.0, 1.0, 1.0, math.nan]),
    ("bsm_charm", ["c", 1.0, math.nan, 0.0, 1.0, 1.0, 1.0]),
    ("black76_color", ["c", 1.0, 1.0, 0.0, math.nan, 1.0]),
    ("bsm_theta", ["c", 0.0, 0.0, 0.0, SIGNALLING_NAN, math.nan, 0.0]),
]


@pytest.mark.parametrize("name, values", NAN_CASES, ids=[c[0] for c in NAN_CASES])
def test_nan_elements_keep_the_scalar_bits(name, values):
    model = name.split("_")[0]
    quantity = name[len(model) + 1:]
    array_params = api.ARRAY_PARAMS[(model, False)]
    params = api.params(model, quantity)
    arrays = [np.array([v]) if p in array_params else v for p, v in zip(params, values)]
    got = getattr(sl, name + "_array")(*arrays)
    assert hex(got.view(np.uint64)[0]) == hex(bits(getattr(sl, name)(*values))) == hex(NAN_BITS)


# NaNs of both signs, with a payload, and signalling, in each input in turn.
NAN_INPUTS = [struct.unpack("<d", struct.pack("<Q", b))[0]
              for b in (0xFFF8000000000000, 0x7FF80000DEADBEEF, 0xFFF4000000000001)]


@pytest.mark.parametrize("row", SCALAR_ROWS, ids=[row[0] for row in SCALAR_ROWS])
def test_every_nan_result_is_the_standard_quiet_nan(row):
    """A NaN in any input of any function: the scalar result and the array
    element are NaN (or the implied volatility refuses the premium), and a
    NaN is always the standard quiet NaN, whatever NaN went in."""
    name, model, quantity, _ = row
    params = api.params(model, quantity)
    array_params = api.ARRAY_PARAMS[(model, quantity == "implied_volatility")]
    plain = {"flag": "p", "S": 100.0, "F": 100.0, "K": 95.0, "t": 0.5, "r": 0.03,
             "q": 0.01, "sigma": 0.25, "price": 4.0}
    nans = 0
    for param in params:
        if param == "flag":
            continue
        for nan in NAN_INPUTS:
            values = [nan if p == param else plain[p] for p in params]
            want = scalar_outcome(getattr(sl, name), quantity, values)
            arrays = [np.array([v]) if p in array_params else v for p, v in zip(params, values)]
            element = int(getattr(sl, name + "_array")(*arrays).view(np.uint64)[0])
            assert element == (NAN_BITS if want is None else want), (param, hex(element))
            if want is not None and is_nan(want):
                assert want == NAN_BITS, (param, hex(want))
                nans += 1
    assert nans >= len(NAN_INPUTS)  # some input's NaN reaches the result


BS_ROWS = [row for row in SCALAR_ROWS if row[1] == "bs"]


@given(row=st.sampled_from(BS_ROWS), flag=st.sampled_from("cp"),
       values=st.lists(any_double, min_size=5, max_size=5))
def test_bs_is_bsm_at_zero_yield(row, flag, values):
    _, _, quantity, _ = row
    bs = getattr(sl, api.function_name("bs", quantity))
    bsm = getattr(sl, api.function_name("bsm", quantity))
    if quantity == "implied_volatility":
        got = scalar_outcome(bs, quantity, values + [flag])
        want = scalar_outcome(bsm, quantity, values + [0.0, flag])
    else:
        got = scalar_outcome(bs, quantity, [flag] + values)
        want = scalar_outcome(bsm, quantity, [flag] + values + [0.0])
    # The same bits: a NaN is the standard NaN however each model reached it.
    assert got == want, values
