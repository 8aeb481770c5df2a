"""A pure-Python model of how a call's arguments are bound, converted and
checked, written from the documented rules rather than from the module.

`expected_outcome` tells what a call must do: raise a given exception type
with a given message (and cause), or go through with the canonical
arguments, that is plain floats, a plain `str` flag and the arrays as given,
all by position. The property tests compare the module against it.

Where the interpreter produces a message itself (its float conversion, the
UTF-8 encoding of the flag), the model asks the interpreter for it rather
than writing the text out: `math.ldexp(x, 0)` converts `x` the way every
float parameter is converted and returns the double unchanged (`float(x)`
would not do: it also parses text and bytes, which the conversion refuses).
"""

import math
import unicodedata
from dataclasses import dataclass

import numpy as np

import api

ARRAY_TYPE = "ndarray[float64, ndim=1]"
FLOAT64 = np.dtype(np.float64)

# Two-character escapes of the quoted flag text in the bad-flag message.
ESCAPES = {"\\": "\\\\", '"': '\\"', "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}


@dataclass
class Raises:
    """The exception a call must raise."""
    type: type
    message: str
    cause: BaseException | None = None
    stage: str = ""         # binding, conversion, flag, contiguity or length


class _Fail(Exception):
    def __init__(self, raises):
        self.raises = raises


def _fail(kind, message, cause=None):
    raise _Fail(Raises(kind, message, cause))


def _names_list(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return f"{quoted[0]} and {quoted[1]}"
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def bind(name, params, args, kwargs):
    """Parameter name -> value, or _Fail with the binding error."""
    if len(args) > len(params):
        verb = "was" if len(args) == 1 else "were"
        _fail(TypeError, f"{name}() takes {len(params)} positional arguments "
                         f"but {len(args)} {verb} given")
    bound = dict(zip(params, args))
    for key, value in kwargs.items():
        # Keyword names are matched by their text, whatever str subclass or
        # (non-interned) object carries it.
        text = str.__str__(key)
        if text in bound:
            _fail(TypeError, f"{name}() got multiple values for argument '{text}'")
        if text not in params:
            _fail(TypeError, f"{name}() got an unexpected keyword argument '{text}'")
        bound[text] = value
    missing = [p for p in params if p not in bound]
    if missing:
        noun = "argument" if len(missing) == 1 else "arguments"
        _fail(TypeError, f"{name}() missing {len(missing)} required positional {noun}: "
                         + _names_list(missing))
    return bound


def _renamed(param, error):
    """A conversion error as the caller sees it: an exact TypeError gets the
    argument's name in front and keeps its cause; anything else passes."""
    if type(error) is TypeError:
        _fail(TypeError, f"argument '{param}': {error}", error.__cause__)
    _fail(type(error), str(error), error.__cause__)


def to_double(param, value):
    try:
        return math.ldexp(value, 0)
    except BaseException as error:       # noqa: B036 - any error the object raises
        _renamed(param, error)


def to_text(value):
    if not isinstance(value, str):
        _fail(TypeError, f"argument 'flag': '{type(value).__qualname__}' object cannot be "
                         f"converted to 'str'")
    try:
        str.encode(value, "utf-8")
    except UnicodeEncodeError as error:
        _renamed("flag", error)
    return str.__str__(value)


def to_array(param, value):
    if not (isinstance(value, np.ndarray) and value.ndim == 1 and value.dtype == FLOAT64):
        _fail(TypeError, f"argument '{param}': '{type(value).__qualname__}' object cannot be "
                         f"converted to '{ARRAY_TYPE}'")
    return value


def quoted(text):
    out = []
    for ch in text:
        if ch in ESCAPES:
            out.append(ESCAPES[ch])
        elif not ch.isprintable() or unicodedata.category(ch).startswith("M"):
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def parse_flag(text):
    if not text:
        _fail(ValueError, "flag must be 'c' or 'p'")
    if text[0] in "cC":
        return "c"
    if text[0] in "pP":
        return "p"
    _fail(ValueError, "flag must be 'c' or 'p', got " + quoted(text))


def _contiguous(array):
    return array.flags.c_contiguous or array.flags.f_contiguous


def expected_outcome(model, quantity, array, args, kwargs):
    """A Raises, or the list of canonical positional arguments."""
    name = api.function_name(model, quantity, array)
    params = api.params(model, quantity)
    array_params = api.ARRAY_PARAMS[(model, quantity == "implied_volatility")] if array else ()
    stage = "binding"
    try:
        bound = bind(name, params, args, kwargs)
        stage = "conversion"
        converted = {}
        for param in params:
            value = bound[param]
            if param == "flag":
                converted[param] = to_text(value)
            elif param in array_params:
                converted[param] = to_array(param, value)
            else:
                converted[param] = to_double(param, value)
        stage = "flag"
        parse_flag(converted["flag"])
        stage = "contiguity"
        for param in array_params:
            if not _contiguous(converted[param]):
                _fail(TypeError, "The given array is not contiguous")
        stage = "length"
        lengths = {len(converted[param]) for param in array_params}
        if len(lengths) > 1:
            _fail(ValueError, api.length_message(model, quantity))
    except _Fail as failure:
        failure.raises.stage = stage
        return failure.raises
    return [converted[param] for param in params]
