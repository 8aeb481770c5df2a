"""Whole option chains in one call.

``greeks`` and ``implied_volatility`` take a chain as it comes: numbers,
sequences, NumPy arrays of any real dtype, shape and strides, pandas Series
or the columns of a DataFrame, with the option kind and the rates free to
vary per element. The inputs are broadcast together, and each quantity comes
back with the broadcast shape, or as a pandas frame carrying the input's
index.

Every element is, to the bit, what the module's array function gives for
that element alone, which is what its scalar function returns. The array
functions take one flag and one ``r`` (and ``q``) per call, so the elements
are grouped by option kind and by the bit patterns of ``r`` and ``q``, each
group goes through one array call, and the results are put back in place.
Inputs that need no grouping go through a single array call; a chain in long
runs of one group is called run by run where it lies.

    from strikeline import chain
    chain.greeks("bsm", ["delta", "gamma"], data=frame)
"""

import functools
import inspect
import math
import sys
from collections.abc import Mapping

import numpy as np

from . import _strikeline

__all__ = ["greeks", "implied_volatility"]

# The sensitivities and the premium that `greeks` returns, in its order.
_QUANTITIES = (
    "premium", "delta", "gamma", "vega", "theta", "rho", "vanna", "charm", "vomma",
    "veta", "speed", "zomma", "color", "ultima", "dual_delta", "dual_gamma",
)
_IMPLIED = "implied_volatility"
# Inputs shared by the elements of one array call; every other input but
# the flag is an array of one value per element.
_GROUPED = ("r", "q")
_PANDAS_EXTRA = "strikeline[pandas]"


# ------------------------------------------------------------ the module's names

@functools.cache
def _models():
    """The model prefixes, read from the module: every model has an
    implied-volatility array function."""
    suffix = f"_{_IMPLIED}_array"
    return tuple(name[:-len(suffix)] for name in _strikeline.__all__ if name.endswith(suffix))


@functools.cache
def _array_functions(model):
    """Quantity name -> the model's array function, found by name in the
    module. The premium function is named after the model rather than the
    quantity: it is the one array function of the model left over."""
    prefix, suffix = f"{model}_", "_array"
    found, others = {}, []
    for name in _strikeline.__all__:
        if not (name.startswith(prefix) and name.endswith(suffix)):
            continue
        quantity = name[len(prefix):-len(suffix)]
        if quantity in _QUANTITIES or quantity == _IMPLIED:
            found[quantity] = getattr(_strikeline, name)
        else:
            others.append(name)
    if len(others) != 1 or "premium" in found:
        raise RuntimeError(f"cannot tell the {model} premium function among {others}")
    found["premium"] = getattr(_strikeline, others[0])
    return found


def _check_model(model):
    if not isinstance(model, str) or model not in _models():
        raise ValueError(f"unknown model {model!r}; valid models: "
                         + ", ".join(repr(m) for m in _models()))
    return model


def _check_quantities(quantities):
    if quantities is None:
        return _QUANTITIES
    if isinstance(quantities, str):
        quantities = (quantities,)
    chosen = tuple(dict.fromkeys(quantities))
    unknown = [q for q in chosen if q not in _QUANTITIES]
    if unknown:
        raise ValueError(f"unknown quantit{'y' if len(unknown) == 1 else 'ies'} "
                         + ", ".join(repr(q) for q in unknown)
                         + "; valid quantities: " + ", ".join(_QUANTITIES))
    return chosen


@functools.cache
def _input_names(model, implied):
    """The model's input names in the module's parameter order, read from
    the text signature of its premium (or implied-volatility) function."""
    function = _array_functions(_check_model(model))[_IMPLIED if implied else "premium"]
    return tuple(inspect.signature(function).parameters)


# --------------------------------------------------------------- shapes

def _broadcast_shape(shapes):
    """NumPy's broadcast of the named shapes; a ValueError names every
    argument with its shape when they do not broadcast."""
    distinct = {tuple(shape) for shape in shapes.values()} - {()}
    if len(distinct) <= 1:  # the common case, without NumPy's machinery
        return distinct.pop() if distinct else ()
    try:
        return tuple(np.broadcast_shapes(*shapes.values()))
    except ValueError:
        listed = ", ".join(f"{name} {tuple(shape)}" for name, shape in shapes.items())
        raise ValueError(f"inputs could not be broadcast together with shapes {listed}") from None


def _element_index(position, shape, offset):
    """The index of the element at flat `position` of `shape`, as Python
    prints it: an int for one dimension, a tuple otherwise; moved by
    `offset` when the inputs are a block of a larger chain."""
    index = tuple(int(i) for i in np.unravel_index(position, shape)) if shape else ()
    if offset is not None:
        index = tuple(i + int(o) for i, o in zip(index, offset))
    return index[0] if len(index) == 1 else index


# --------------------------------------------------------------- conversion

def _to_float64(name, value):
    """One input as float64, converted once and exactly: every real dtype
    is widened without rounding (only a wider float, such as a long double,
    is rounded to the nearest double, as the scalar function would)."""
    if isinstance(value, np.ndarray):
        array = value
    else:
        try:
            array = np.asarray(value)
        except ValueError as error:  # a ragged sequence
            raise ValueError(f"argument '{name}': {error}") from error
    kind = array.dtype.kind
    if kind in "fiub":
        return array.astype(np.float64, copy=False)
    if kind == "O":
        for element in array.flat:
            # float() would parse text, and NumPy's cast makes None a NaN
            if element is None or isinstance(element, (str, bytes, bytearray)):
                raise TypeError(f"argument '{name}': '{type(element).__name__}' "
                                "object is not a number")
        try:
            return array.astype(np.float64)
        except TypeError as error:
            raise TypeError(f"argument '{name}': {error}") from error
    raise TypeError(f"argument '{name}': values of dtype {array.dtype} are not real numbers")


_EMPTY = np.empty(0)


def _flag_error(function, names, element):
    """The module's own error for a flag element, or None if it takes it:
    the array function called on empty arrays with that flag."""
    arguments = {name: _EMPTY for name in names}
    arguments.update(dict.fromkeys(_GROUPED, 0.0))
    arguments["flag"] = element
    try:
        function(**{name: arguments[name] for name in names})
    except Exception as error:  # noqa: BLE001 - handed back to be raised
        return error
    return None


class _Flags:
    """The flag input: one string for every element, or an array judged
    per element by the module's rule (the first character, c or p in either
    case, of a str whose text the module can read)."""

    def __init__(self, value):
        self.value = value
        self.text = None
        self.array = None
        if isinstance(value, str):
            self.text = value
            self.shape = ()
            return
        # Objects as given: NumPy would make text of numbers and bytes.
        array = value if isinstance(value, np.ndarray) else np.asarray(value, dtype=object)
        if array.ndim == 0 and isinstance(array[()], str):
            self.text = array[()]
            self.shape = ()
            return
        self.array = array
        self.shape = array.shape

    def kinds(self):
        """(puts, refused): boolean arrays of the flag's own shape, true
        where the element is a put, and where the module refuses it."""
        array = self.array
        if array.dtype.kind == "O":
            flat = array.ravel()
            try:  # fails on any element that is not a str
                text = "".join(flat.tolist())
            except TypeError:
                kinds = np.fromiter(map(_object_kind, flat), np.uint8, flat.size)
                kinds = kinds.reshape(array.shape)
                return kinds == 1, kinds == 2
            # ASCII text has no surrogate: its first characters are enough
            array = flat.astype("U1" if text.isascii() else str).reshape(array.shape)
        if array.dtype.kind != "U" or array.dtype.itemsize == 0:
            return np.zeros(array.shape, bool), np.ones(array.shape, bool)
        array = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))
        points = array.view(np.uint32).reshape(array.shape + (array.dtype.itemsize // 4,))
        # ASCII letters differ from their capitals in bit 5 alone
        first = points[..., 0] | 0x20
        puts = first == ord("p")
        refused = ~(puts | (first == ord("c")))
        # the module reads the whole text as UTF-8, which no lone surrogate has
        if points.size and points.max() >= 0xD800:
            refused |= ((points & 0xFFFFF800) == 0xD800).any(axis=-1)
        return puts, refused

    def element(self, index, shape):
        """The flag, as the caller gave it, of the element at `index` of the
        broadcast `shape`."""
        if self.array is None:
            return self.value
        return np.broadcast_to(self.array.astype(object), shape)[index]


def _object_kind(element):
    if type(element) is not str and not isinstance(element, str):
        return 2
    first = element[:1]
    if first in ("c", "C"):
        kind = 0
    elif first in ("p", "P"):
        kind = 1
    else:
        return 2
    return kind if element.isascii() or _readable(element) else 2


def _readable(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


# --------------------------------------------------------------- evaluation

class _Chain:
    """Inputs converted at the door and broadcast: the NumPy road below."""

    def __init__(self, model, implied, inputs):
        self.model = model
        self.implied = implied
        self.names = _input_names(model, implied)
        self.floats = {}
        for name in self.names:
            if name == "flag":
                self.flags = _Flags(inputs[name])
            else:
                self.floats[name] = _to_float64(name, inputs[name])
        self.shape = _broadcast_shape({name: self.flags.shape if name == "flag"
                                       else self.floats[name].shape for name in self.names})
        self.size = math.prod(self.shape)

    def _flag_error(self, element):
        function = _array_functions(self.model)[_IMPLIED if self.implied else "premium"]
        return _flag_error(function, self.names, element)

    def _raise_flag_error(self, position, offset):
        """Raise the module's error for the flag of the element at flat
        `position`, with a note that gives its index."""
        if self.size == 0:  # a bad flag text, given for no element
            raise self._flag_error(self.flags.text)
        index = tuple(int(i) for i in np.unravel_index(position, self.shape))
        element = self.flags.element(index, self.shape)
        error = self._flag_error(element)
        if error is None:  # the rule above and the module disagree
            raise AssertionError(f"flag {element!r} was judged bad but the module takes it")
        error.add_note(f"found in the flag of the element at index "
                       f"{_element_index(position, self.shape, offset)}")
        raise error

    def evaluate(self, functions, offset=None):
        """Quantity -> float64 array of the broadcast shape, for each
        quantity -> array function of `functions`."""
        shape, size = self.shape, self.size
        puts = None  # per element, when the kinds are mixed
        if self.flags.text is not None:
            if self._flag_error(self.flags.text) is not None:
                self._raise_flag_error(0, offset)
            flag_text = self.flags.text
        else:
            own_puts, refused = self.flags.kinds()
            if size and refused.any():
                bad = np.broadcast_to(refused, shape).ravel()
                self._raise_flag_error(int(np.argmax(bad)), offset)
            if size == 0 or not own_puts.any():
                flag_text = "c"
            elif own_puts.all():
                flag_text = "p"
            else:
                flag_text = None
                puts = np.broadcast_to(own_puts, shape).ravel()
        fixed, varying = {"flag": flag_text}, {}
        for name in _GROUPED:
            if name in self.floats:
                value = self.floats[name]
                bits = value.view(np.uint64)
                if size and bits.size > 1 and not (bits == bits.flat[0]).all():
                    varying[name] = np.broadcast_to(bits, shape).ravel()
                else:
                    fixed[name] = float(value.flat[0]) if value.size else 0.0
        if not varying and puts is None:
            arguments = {name: self._flat(name) for name in self._per_element()}
            arguments.update(fixed)
            args = [arguments[name] for name in self.names]
            return {quantity: function(*args).reshape(shape)
                    for quantity, function in functions.items()}
        constants, columns = {}, {}
        for name in self._per_element():
            if self.floats[name].size == 1:
                constants[name] = float(self.floats[name].flat[0])
            else:
                columns[name] = self._flat(name)
        differ = None
        for bits in varying.values():
            differ = bits[1:] != bits[:-1] if differ is None else differ | (bits[1:] != bits[:-1])
        if differ is not None and np.count_nonzero(differ) >= size // _RUN_LENGTH:
            differ = None  # no runs, and no large temporary kept for the road below
        if differ is not None:
            # A chain in long runs of one rate (sorted by expiry, say) is
            # taken run by run where it lies, with only the kinds to group.
            cuts = [0, *(np.flatnonzero(differ) + 1).tolist(), size]
            results = {quantity: np.empty(size) for quantity in functions}
            for start, stop in zip(cuts, cuts[1:]):
                rates = {name: float(bits[start:start + 1].view(np.float64)[0])
                         for name, bits in varying.items()}
                kinds = None if puts is None else puts[start:stop].view(np.uint8)
                self._grouped(functions, stop - start, {**fixed, **rates}, kinds, _kind,
                              {name: column[start:stop] for name, column in columns.items()},
                              constants,
                              {quantity: out[start:stop] for quantity, out in results.items()})
        else:
            codes, decode = _group_codes(varying, puts)
            results = self._grouped(functions, size, fixed, codes, decode, columns, constants)
        return {quantity: result.reshape(shape) for quantity, result in results.items()}

    def _per_element(self):
        return [name for name in self.names if name != "flag" and name not in _GROUPED]

    def _flat(self, name):
        """A per-element input as one contiguous vector over the broadcast."""
        value = self.floats[name]
        if value.shape != self.shape:
            value = np.broadcast_to(value, self.shape)
        return np.ascontiguousarray(value).reshape(-1)

    def _grouped(self, functions, size, fixed, codes, decode, columns, constants,
                 results=None):
        """Each quantity of `functions` into `results`, for `size` elements:
        one array call per run of elements with the same code (None: one
        code for all), the elements in place or gathered by code. `fixed` are the arguments
        shared by every element, `decode` gives those of a code, `columns`
        are the per-element inputs (contiguous) and `constants` the
        per-element inputs of one value. Returns `results`, made here when
        None."""
        arguments = dict(fixed)

        def pieces(codes, cuts, columns):
            """(arguments, start, stop) of the array call of each run
            start:stop between `cuts` of `codes` and `columns`: every run
            has one code."""
            longest = max(b - a for a, b in zip(cuts, cuts[1:]))
            filled = {name: np.full(longest, value) for name, value in constants.items()}
            calls = []
            for start, stop in zip(cuts, cuts[1:]):
                if codes is not None:
                    arguments.update(decode(int(codes[start])))
                for name, column in columns.items():
                    arguments[name] = column[start:stop]
                for name, column in filled.items():
                    arguments[name] = column[:stop - start]
                calls.append(([arguments[name] for name in self.names], start, stop))
            return calls

        # Long runs of one code are called where they lie.
        differ = None if codes is None else codes[1:] != codes[:-1]
        if differ is None or np.count_nonzero(differ) < size // _RUN_LENGTH:
            changes = [] if differ is None else (np.flatnonzero(differ) + 1).tolist()
            if results is None:
                results = {quantity: np.empty(size) for quantity in functions}
            for args, start, stop in pieces(codes, [0, *changes, size], columns):
                for quantity, function in functions.items():
                    results[quantity][start:stop] = function(*args)
            return results

        # Otherwise the elements are put in group order, found by a stable
        # sort of the small codes (a radix sort, in linear time): each column
        # is gathered once, every group is a slice of them, and each
        # quantity is computed in group order and scattered back in one step.
        order = np.argsort(codes, kind="stable")
        ordered = codes.take(order)
        cuts = [0, *(np.flatnonzero(ordered[1:] != ordered[:-1]) + 1).tolist(), size]
        gathered = np.empty((len(columns), size))
        for column, row in zip(columns.values(), gathered):
            np.take(column, order, out=row, mode="clip")  # unbuffered; order is in range
        calls = pieces(ordered, cuts, dict(zip(columns, gathered)))
        computed = np.empty(size)
        if results is None:
            results = {quantity: np.empty(size) for quantity in functions}
        for quantity, function in functions.items():
            for args, start, stop in calls:
                computed[start:stop] = function(*args)
            results[quantity][order] = computed
        return results


def _kind(code):
    """The arguments of a code that is the kind alone: 1 for a put."""
    return {"flag": "p" if code else "c"}


# A chain whose runs of one group are at least this long on average is
# called run by run in place.
_RUN_LENGTH = 512
# Elements whose rates are looked up at a time.
_BLOCK = 1 << 14
# Elements sampled to find the distinct rates of a chain.
_SAMPLE = 2048


def _distinct(bits):
    """(table, index): the distinct values of the contiguous uint64 array
    `bits`, sorted, and for each element the position of its value in the
    table. The values are found from a sample; the ones it missed are
    added and the positions found again."""
    table = np.unique(bits[::max(1, len(bits) // _SAMPLE)])
    index, missed = _positions(table, bits)
    if missed:
        # now every value is in the table, and every position is right
        table = np.union1d(table, np.concatenate(missed))
        index, _ = _positions(table, bits)
    return table, index


def _positions(table, bits):
    """(index, missed): the position in `table` of each element of `bits`,
    and the elements not in the table (whose positions are meaningless).
    A 16-bit lane of the values that tells the table's values apart
    indexes a lookup table; without one, a binary search. Block by block,
    so that the temporaries stay small."""
    lookup = lane = None
    if len(table) <= 1 << 16:
        lanes = table.view(np.uint16).reshape(-1, 4)
        for lane in (2, 1, 3, 0):  # the middle of the mantissa first
            if len(np.unique(lanes[:, lane])) == len(table):
                lookup = np.zeros(1 << 16, np.uint8 if len(table) <= 1 << 8 else np.uint16)
                lookup[lanes[:, lane]] = np.arange(len(table))
                break
    index = np.empty(len(bits), np.intp if lookup is None else lookup.dtype)
    missed = []
    for start in range(0, len(bits), _BLOCK):
        part = bits[start:start + _BLOCK]
        at = index[start:start + _BLOCK]
        if lookup is None:
            at[...] = np.searchsorted(table, part)
        else:
            lookup.take(part.view(np.uint16).reshape(-1, 4)[:, lane], out=at, mode="clip")
        wrong = table.take(at, mode="clip") != part
        if wrong.any():
            missed.append(part[wrong])
    return index, missed


def _group_codes(varying, puts):
    """(codes, decode): one small unsigned integer per element, equal
    exactly where the varying rates are equal bit for bit and the kind is
    the same, and the function from a code back to those arguments."""
    found = [(name, *_distinct(bits)) for name, bits in varying.items()]
    count = math.prod(len(table) for _, table, _ in found) * (1 if puts is None else 2)
    dtype = np.uint8 if count <= 1 << 8 else np.uint16 if count <= 1 << 16 else np.intp
    codes, tables = None, []
    for name, table, index in found:
        tables.append((name, table.view(np.float64).tolist()))
        if codes is None:
            codes = index.astype(dtype)
        else:
            codes *= len(table)
            np.add(codes, index, out=codes, casting="unsafe")  # every index fits
    if puts is not None:
        if codes is None:
            codes = puts.astype(dtype)
        else:
            codes <<= 1
            codes |= puts

    def decode(code):
        arguments = {}
        if puts is not None:
            code, put = divmod(code, 2)
            arguments["flag"] = "p" if put else "c"
        for name, table in reversed(tables):
            code, at = divmod(code, len(table))
            arguments[name] = table[at]
        return arguments

    return codes, decode


def _evaluate_greeks(model, quantities, inputs, *, index_offset=None):
    """The NumPy road of `greeks` for inputs already resolved (every input
    name present; numbers, sequences or NumPy arrays): quantity -> float64
    array of the broadcast shape."""
    table = _array_functions(_check_model(model))
    functions = {quantity: table[quantity] for quantity in _check_quantities(quantities)}
    return _Chain(model, False, inputs).evaluate(functions, index_offset)


def _evaluate_implied(model, inputs, *, index_offset=None):
    """The NumPy road of `implied_volatility`: one float64 array of the
    broadcast shape, NaN where no volatility gives the price."""
    functions = {_IMPLIED: _array_functions(_check_model(model))[_IMPLIED]}
    return _Chain(model, True, inputs).evaluate(functions, index_offset)[_IMPLIED]


# --------------------------------------------------------------- pandas and Dask

def _loaded(module, name):
    """The attribute `name` of `module` if that module has been imported:
    an object of its type cannot exist otherwise."""
    loaded = sys.modules.get(module)
    return getattr(loaded, name, None) if loaded is not None else None


def _is_series(value):
    series = _loaded("pandas", "Series")
    return series is not None and isinstance(value, series)


def _is_dask(values, data):
    array = _loaded("dask.array", "Array")
    frame = _loaded("dask.dataframe", "DataFrame")
    series = _loaded("dask.dataframe", "Series")
    if frame is not None and isinstance(data, frame):
        return True
    kinds = tuple(kind for kind in (array, series) if kind is not None)
    return bool(kinds) and any(isinstance(value, kinds) for value in values.values())


def _import_pandas():
    try:
        import pandas
    except ImportError as error:
        raise ImportError("a frame result needs pandas; install the extra "
                          f"{_PANDAS_EXTRA}, or pass as_frame=False") from error
    return pandas


def _series_values(series):
    """A Series' values for the NumPy road: a plain view where the values
    are NumPy's, and missing values as NaN for pandas' own numeric dtypes."""
    if isinstance(series.dtype, np.dtype):
        return series.to_numpy()
    from pandas.api.types import is_numeric_dtype
    if is_numeric_dtype(series.dtype):
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    return series.to_numpy(dtype=object)


# --------------------------------------------------------------- the public calls

def _resolve(caller, model, implied, data, inputs):
    """Every input of the model, from the keywords or else from `data`'s
    columns of the same names; unknown and missing inputs are refused."""
    names = _input_names(model, implied)
    unknown = [name for name in inputs if name not in names]
    if unknown:
        raise TypeError(f"{caller}() got {'an unexpected input' if len(unknown) == 1 else 'unexpected inputs'} "
                        + ", ".join(repr(name) for name in unknown)
                        + f"; model {model!r} takes " + ", ".join(names))
    if data is not None and not (isinstance(data, Mapping) or hasattr(data, "columns")):
        raise TypeError("data must be a DataFrame or a mapping from column name to column, "
                        f"not '{type(data).__name__}'")
    values, missing = {}, []
    for name in names:
        if name in inputs:
            values[name] = inputs[name]
        elif data is not None and name in data:
            values[name] = data[name]
        else:
            missing.append(name)
    if missing:
        raise TypeError(f"{caller}() missing {len(missing)} required "
                        f"input{'s' if len(missing) > 1 else ''}: "
                        + ", ".join(repr(name) for name in missing)
                        + " (give each as a keyword or as a column of data)")
    return values


def _frame_index(values, data, as_frame):
    """Whether the result is a frame, and the index it carries (None for a
    default one). Series whose indexes differ are refused: broadcasting
    would pair their rows by position."""
    frame_type, series_type = _loaded("pandas", "DataFrame"), _loaded("pandas", "Series")
    if series_type is None:  # pandas was never imported: no frame among the inputs
        return bool(as_frame), None, None
    labels, owner = None, None
    if isinstance(data, frame_type):
        labels, owner = data.index, "data"
    series = [name for name, value in values.items() if isinstance(value, series_type)]
    for name in series:
        index = values[name].index
        if labels is None:
            labels, owner = index, repr(name)
        elif index is not labels and not index.equals(labels):
            raise ValueError(f"the index of Series {name!r} differs from the index of {owner}; "
                             "align them first (for example with reindex or join)")
    wanted = as_frame if as_frame is not None else labels is not None
    return bool(wanted), labels, owner


def _prepare(caller, model, implied, data, as_frame, inputs):
    values = _resolve(caller, model, implied, data, inputs)
    if _is_dask(values, data):
        plain = [name for name, value in values.items() if _is_series(value)]
        if plain:
            raise TypeError(f"{caller}() cannot mix pandas Series ({', '.join(map(repr, plain))}) "
                            "with Dask inputs; make them Dask collections too")
        return values, None, None
    as_frame_, labels, owner = _frame_index(values, data, as_frame)
    series_type = _loaded("pandas", "Series")
    plain = {name: _series_values(value) if series_type and isinstance(value, series_type)
             else value for name, value in values.items()}
    chain = _Chain(model, implied, plain)
    if as_frame_:
        if len(chain.shape) != 1:
            raise ValueError(f"a frame holds one-dimensional results, but the inputs broadcast "
                             f"to shape {chain.shape}; pass as_frame=False for arrays")
        if labels is not None and len(labels) != chain.shape[0]:
            raise ValueError(f"the index of {owner} has {len(labels)} labels for "
                             f"{chain.shape[0]} results")
        if labels is None:
            _import_pandas()
    return values, chain, (as_frame_, labels)


def greeks(model, quantities=None, *, data=None, as_frame=None, **inputs):
    """The premium and sensitivities of a whole chain; see chain.pyi."""
    model = _check_model(model)
    quantities = _check_quantities(quantities)
    values, chain, frame = _prepare("greeks", model, False, data, as_frame, inputs)
    if chain is None:
        from . import _dask
        return _dask.greeks(model, quantities, values, data=data, as_frame=as_frame)
    table = _array_functions(model)
    results = chain.evaluate({quantity: table[quantity] for quantity in quantities})
    as_frame, labels = frame
    if not as_frame:
        return results
    pandas = _import_pandas()
    return pandas.DataFrame(results, index=labels, columns=list(quantities), copy=False)


def implied_volatility(model, *, data=None, as_frame=None, **inputs):
    """The implied volatility of every element of a chain; see chain.pyi."""
    model = _check_model(model)
    values, chain, frame = _prepare("implied_volatility", model, True, data, as_frame, inputs)
    if chain is None:
        from . import _dask
        return _dask.implied_volatility(model, values, data=data, as_frame=as_frame)
    result = chain.evaluate({_IMPLIED: _array_functions(model)[_IMPLIED]})[_IMPLIED]
    as_frame, labels = frame
    if not as_frame:
        return result
    pandas = _import_pandas()
    return pandas.Series(result, index=labels, name=_IMPLIED, copy=False)
