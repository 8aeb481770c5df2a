"""Argument binding, conversion and the flag, through the scalar functions
(the array functions share the binder; their own checks are tested with
them)."""

import numpy as np
import pytest

import api
import strikeline as sl

GOOD = ("c", 100.0, 95.0, 0.5, 0.03, 0.2)       # bs_/black76_ parameter values
GOOD_BSM = GOOD + (0.01,)


class FloatRaises:
    """An object whose float conversion raises the given error."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class TypeErrorSubclass(TypeError):
    pass


def call(function, *args, **kwargs):
    return lambda: function(*args, **kwargs)


BINDING_ERRORS = [
    # too many positional arguments
    (call(sl.bs_black_scholes, *GOOD, 1.0),
     "bs_black_scholes() takes 6 positional arguments but 7 were given"),
    (call(sl.bsm_black_scholes_merton, *GOOD_BSM, 1.0, 2.0),
     "bsm_black_scholes_merton() takes 7 positional arguments but 9 were given"),
    # too many positional wins over a bad keyword
    (call(sl.black76_black, *GOOD, 1.0, vol=1.0),
     "black76_black() takes 6 positional arguments but 7 were given"),
    # a keyword naming a parameter filled by position
    (call(sl.bs_black_scholes, *GOOD, S=1.0),
     "bs_black_scholes() got multiple values for argument 'S'"),
    (call(sl.black76_black, "c", 1.0, 1.0, F=1.0, t=1.0, r=1.0, sigma=1.0),
     "black76_black() got multiple values for argument 'F'"),
    # keywords are judged in the caller's order
    (call(sl.bs_black_scholes, "c", 1.0, vol=1.0, S=2.0),
     "bs_black_scholes() got an unexpected keyword argument 'vol'"),
    (call(sl.bs_black_scholes, "c", 1.0, S=2.0, vol=1.0),
     "bs_black_scholes() got multiple values for argument 'S'"),
    # names are matched exactly
    (call(sl.bs_black_scholes, *GOOD[:5], Sigma=0.2),
     "bs_black_scholes() got an unexpected keyword argument 'Sigma'"),
    (call(sl.bs_black_scholes, *GOOD[:5], **{"sigma\0": 0.2}),
     "bs_black_scholes() got an unexpected keyword argument 'sigma\0'"),
    # unknown keywords win over missing parameters
    (call(sl.bs_black_scholes, vol=0.2),
     "bs_black_scholes() got an unexpected keyword argument 'vol'"),
    # missing parameters, listed in parameter order
    (call(sl.bs_black_scholes, *GOOD[:5]),
     "bs_black_scholes() missing 1 required positional argument: 'sigma'"),
    (call(sl.bs_black_scholes, *GOOD[:4]),
     "bs_black_scholes() missing 2 required positional arguments: 'r' and 'sigma'"),
    (call(sl.bs_black_scholes, *GOOD[:3]),
     "bs_black_scholes() missing 3 required positional arguments: 't', 'r', and 'sigma'"),
    (call(sl.bs_black_scholes),
     "bs_black_scholes() missing 6 required positional arguments: "
     "'flag', 'S', 'K', 't', 'r', and 'sigma'"),
    (call(sl.bsm_black_scholes_merton, "c", S=1.0, t=1.0, sigma=1.0, q=0.0),
     "bsm_black_scholes_merton() missing 2 required positional arguments: 'K' and 'r'"),
]


@pytest.mark.parametrize("thunk, message", BINDING_ERRORS)
def test_binding_errors(thunk, message):
    with pytest.raises(TypeError) as raised:
        thunk()
    assert type(raised.value) is TypeError
    assert str(raised.value) == message


def test_keywords_bind_by_name_in_any_order():
    by_position = sl.bsm_black_scholes_merton(*GOOD_BSM)
    assert sl.bsm_black_scholes_merton(
        q=0.01, sigma=0.2, r=0.03, t=0.5, K=95.0, S=100.0, flag="c") == by_position
    assert sl.bsm_black_scholes_merton("c", 100.0, 95.0, q=0.01, r=0.03, t=0.5,
                                       sigma=0.2) == by_position
    # keyword names that are not interned strings
    sigma = "".join(["sig", "ma"])
    assert sl.bsm_black_scholes_merton(*GOOD_BSM[:5], **{sigma: 0.2, "".join("q"): 0.01}) \
        == by_position


CONVERSION_ERRORS = [
    # the flag comes first in price and Greek functions, so its TypeError
    # wins over a bad float
    (call(sl.bs_black_scholes, 1, "S", 95.0, 0.5, 0.03, 0.2),
     "argument 'flag': 'int' object cannot be converted to 'str'"),
    (call(sl.black76_black, b"c", *GOOD[1:]),
     "argument 'flag': 'bytes' object cannot be converted to 'str'"),
    (call(sl.bs_black_scholes, None, *GOOD[1:]),
     "argument 'flag': 'NoneType' object cannot be converted to 'str'"),
    # a float that cannot be converted is reported before a bad flag text
    (call(sl.bs_black_scholes, "x", "100", 95.0, 0.5, 0.03, 0.2),
     "argument 'S': must be real number, not str"),
    (call(sl.bsm_black_scholes_merton, *GOOD[:6], [0.01]),
     "argument 'q': must be real number, not list"),
    (call(sl.black76_black, "c", 100.0, 95.0, 0.5, None, 0.2),
     "argument 'r': must be real number, not NoneType"),
    # conversion runs strictly in parameter order
    (call(sl.bs_black_scholes, "c", 100.0, "K", "t", 0.03, 0.2),
     "argument 'K': must be real number, not str"),
    (call(sl.bs_black_scholes, "c", 100.0, 95.0, 0.5, 0.03, FloatRaises(TypeError("no float"))),
     "argument 'sigma': no float"),
]


@pytest.mark.parametrize("thunk, message", CONVERSION_ERRORS)
def test_conversion_errors(thunk, message):
    with pytest.raises(TypeError) as raised:
        thunk()
    assert type(raised.value) is TypeError
    assert str(raised.value) == message


def test_only_an_exact_type_error_is_renamed():
    subclass = TypeErrorSubclass("my own")
    with pytest.raises(TypeErrorSubclass) as raised:
        sl.bs_black_scholes("c", FloatRaises(subclass), 95.0, 0.5, 0.03, 0.2)
    assert raised.value is subclass
    with pytest.raises(ValueError, match="^bad value$"):
        sl.bs_black_scholes("c", FloatRaises(ValueError("bad value")), 95.0, 0.5, 0.03, 0.2)
    with pytest.raises(OverflowError):
        sl.bs_black_scholes("c", 10**400, 95.0, 0.5, 0.03, 0.2)
    with pytest.raises(UnicodeEncodeError):
        sl.bs_black_scholes("c\ud800", *GOOD[1:])


def test_renamed_type_error_keeps_its_cause():
    root = KeyError("root")
    inner = TypeError("inner")
    inner.__cause__ = root
    with pytest.raises(TypeError) as raised:
        sl.bs_black_scholes("c", FloatRaises(inner), 95.0, 0.5, 0.03, 0.2)
    assert str(raised.value) == "argument 'S': inner"
    assert raised.value.__cause__ is root


def test_floats_ints_bools_and_float_like_objects_are_accepted():
    class Floaty:
        def __float__(self):
            return 100.0

    expected = sl.bs_black_scholes("c", 100.0, 95.0, 1.0, 0.0, 0.2)
    assert sl.bs_black_scholes("c", 100, 95, 1, 0, 0.2) == expected
    assert sl.bs_black_scholes("c", Floaty(), 95.0, True, False, 0.2) == expected
    # -1.0 is an ordinary value, not an error signal
    assert isinstance(sl.bs_black_scholes("c", 100.0, 95.0, 1.0, -1.0, 0.2), float)


CALL_FLAGS = ["c", "C", "call", "Call", "cheese", "c\0", "c\u0301"]
PUT_FLAGS = ["p", "P", "put", "PUT", "pizza", "pé"]


class FlagText(str):
    pass


@pytest.mark.parametrize("flag", CALL_FLAGS + [FlagText("call")])
def test_call_flags(flag):
    assert sl.bs_black_scholes(flag, *GOOD[1:]) == sl.bs_black_scholes("c", *GOOD[1:])


@pytest.mark.parametrize("flag", PUT_FLAGS + [FlagText("put")])
def test_put_flags(flag):
    assert sl.bs_black_scholes(flag, *GOOD[1:]) == sl.bs_black_scholes("p", *GOOD[1:])
    assert sl.bs_black_scholes("p", *GOOD[1:]) != sl.bs_black_scholes("c", *GOOD[1:])


BAD_FLAGS = [
    ("", "flag must be 'c' or 'p'"),
    ("x", 'flag must be \'c\' or \'p\', got "x"'),
    (" c", 'flag must be \'c\' or \'p\', got " c"'),
    ("1", 'flag must be \'c\' or \'p\', got "1"'),
    ("ç", 'flag must be \'c\' or \'p\', got "ç"'),
    ("\u0441all", 'flag must be \'c\' or \'p\', got "\u0441all"'),   # Cyrillic es
    # the two-character escapes
    ('a\\b"c\td\re\nf\0g', r'flag must be ' "'c' or 'p', got " r'"a\\b\"c\td\re\nf\0g"'),
    # single quotes and printable non-ASCII stay as they are
    ("it's", 'flag must be \'c\' or \'p\', got "it\'s"'),
    ("Straße 😀", 'flag must be \'c\' or \'p\', got "Straße 😀"'),
    # non-printable characters and combining marks as \u{hex}
    ("x\x7f\x1b", r'flag must be ' "'c' or 'p', got " r'"x\u{7f}\u{1b}"'),
    ("\u0301x", r'flag must be ' "'c' or 'p', got " r'"\u{301}x"'),
    ("a\xa0b\u200bc\u2028", r'flag must be ' "'c' or 'p', got " r'"a\u{a0}b\u{200b}c\u{2028}"'),
    ("\U000e0001", r'flag must be ' "'c' or 'p', got " r'"\u{e0001}"'),
]


@pytest.mark.parametrize("flag, message", BAD_FLAGS)
def test_bad_flag_texts(flag, message):
    for function, args in ((sl.bs_black_scholes, GOOD[1:]),
                           (sl.bsm_black_scholes_merton, GOOD_BSM[1:]),
                           (sl.black76_black, GOOD[1:])):
        with pytest.raises(ValueError) as raised:
            function(flag, *args)
        assert type(raised.value) is ValueError
        assert str(raised.value) == message


def _arguments(model, quantity, flag, array):
    """Valid arguments of any function with the given flag."""
    values = {"S": 100.0, "F": 100.0, "K": 95.0, "t": 0.5, "r": 0.03, "q": 0.01,
              "sigma": 0.2, "price": 8.0, "flag": flag}
    elements = {"S", "F", "K", "t", "sigma", "price"}
    return [np.full(2, values[p]) if array and p in elements else values[p]
            for p in api.params(model, quantity)]


EVERY_FUNCTION = api.registration_order()


@pytest.mark.parametrize("name, model, quantity, array", EVERY_FUNCTION,
                         ids=[row[0] for row in EVERY_FUNCTION])
def test_every_function_validates_its_flag(name, model, quantity, array):
    function = getattr(sl, name)
    function(*_arguments(model, quantity, "Call", array))
    with pytest.raises(ValueError, match="^flag must be 'c' or 'p'$"):
        function(*_arguments(model, quantity, "", array))
    with pytest.raises(ValueError, match="^flag must be 'c' or 'p', got \"x\"$"):
        function(*_arguments(model, quantity, "x", array))
    with pytest.raises(TypeError, match="^argument 'flag': 'int' object cannot be converted to 'str'$"):
        function(*_arguments(model, quantity, 1, array))
