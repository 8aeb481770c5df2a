"""The NumPy road of strikeline.chain: inputs converted once, at the door,
and one native pass over the whole chain.

Each input becomes float64 (exactly: every real dtype is widened without
rounding), the flags become one byte per flag by the module's own rule, and
all are broadcast together as views, with no copy made to broadcast. The
engine (the private module ``_engine``) then evaluates every requested
quantity of every element in one pass, with the interpreter lock released
and on as many threads as pay, each element with its own kind, inputs and
rates. Every element is, to the bit, what the module's scalar function
returns for that element's inputs.

Both strikeline.chain and the Dask road (``_dask``) take what they share
from here; this module imports neither.
"""

import inspect
import math
import os
import sys

import numpy as np

from . import _engine, _strikeline

# The quantities `greeks` returns, in its order, as the engine names them.
QUANTITIES = _engine.QUANTITIES
IMPLIED = "implied_volatility"
# The three roads of a pass: the quantities from given volatilities, the
# implied volatility of quoted premiums, and the quantities at the implied
# volatility of quoted premiums (the implied volatility first).
GREEKS, IMPLIED_ROAD, QUOTES = "greeks", "implied", "quotes"
PANDAS_EXTRA = "strikeline[pandas]"
THREADS_VARIABLE = "STRIKELINE_NUM_THREADS"

# One byte per flag, as the engine writes them.
_CALL, _PUT, _REFUSED = 0, 1, 2


# ------------------------------------------------------------ the module's names

# The model prefixes, read from the module: every model has an
# implied-volatility array function.
MODELS = tuple(name[:-len(f"_{IMPLIED}_array")] for name in _strikeline.__all__
               if name.endswith(f"_{IMPLIED}_array"))


def check_model(model):
    if not isinstance(model, str) or model not in MODELS:
        raise ValueError(f"unknown model {model!r}; valid models: "
                         + ", ".join(repr(m) for m in MODELS))
    return model


def check_quantities(quantities):
    if quantities is None:
        return QUANTITIES
    if isinstance(quantities, str):
        quantities = (quantities,)
    chosen = tuple(dict.fromkeys(quantities))
    unknown = [q for q in chosen if q not in QUANTITIES]
    if unknown:
        raise ValueError(f"unknown quantit{'y' if len(unknown) == 1 else 'ies'} "
                         + ", ".join(repr(q) for q in unknown)
                         + "; valid quantities: " + ", ".join(QUANTITIES))
    return chosen


def _reference_function(model, implied):
    """The model's implied-volatility array function, or its premium array
    function: the one function of the model named after no quantity."""
    prefix = f"{model}_"
    if implied:
        return getattr(_strikeline, f"{prefix}{IMPLIED}_array")
    named = {f"{prefix}{quantity}_array" for quantity in QUANTITIES} | {f"{prefix}{IMPLIED}_array"}
    others = [name for name in _strikeline.__all__
              if name.startswith(prefix) and name.endswith("_array") and name not in named]
    if len(others) != 1:
        raise RuntimeError(f"cannot tell the {model} premium function among {others}")
    return getattr(_strikeline, others[0])


_input_names: dict[tuple[str, str], tuple[str, ...]] = {}


def input_names(model, road):
    """The model's input names on a road, in the module's parameter order:
    read from the text signature of its premium function (the Greeks road),
    of its implied-volatility function, or, on the quotes road, the
    premium function's with the quoted premium in place of the volatility."""
    names = _input_names.get((model, road))
    if names is None:
        function = _reference_function(check_model(model), road == IMPLIED_ROAD)
        names = tuple(inspect.signature(function).parameters)
        if road == QUOTES:
            names = tuple("price" if name == "sigma" else name for name in names)
        _input_names[model, road] = names
    return names


# --------------------------------------------------------------- shapes

def broadcast_shape(shapes):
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


def element_index(position, shape, offset=None):
    """The index of the element at flat `position` of `shape`, as Python
    prints it: an int for one dimension, a tuple otherwise; moved by
    `offset` when the inputs are a block of a larger chain."""
    index = tuple(int(i) for i in np.unravel_index(position, shape)) if shape else ()
    if offset is not None:
        index = tuple(i + int(o) for i, o in zip(index, offset))
    return index[0] if len(index) == 1 else index


# --------------------------------------------------------------- conversion

def loaded(module, name):
    """The attribute `name` of `module` if that module has been imported:
    an object of its type cannot exist otherwise."""
    found = sys.modules.get(module)
    return getattr(found, name, None) if found is not None else None


def _is_pandas(value):
    kinds = tuple(kind for kind in (loaded("pandas", "Series"), loaded("pandas", "Index"))
                  if kind is not None)
    return bool(kinds) and isinstance(value, kinds)


def series_values(series):
    """A numeric Series' values for the engine: a plain view where the
    values are NumPy's, and missing values as NaN for pandas' own numeric
    dtypes."""
    if isinstance(series.dtype, np.dtype):
        return series.to_numpy()
    from pandas.api.types import is_numeric_dtype
    if is_numeric_dtype(series.dtype):
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    return series.to_numpy(dtype=object)


def _missing_of_pandas(column):
    """Where a pandas column holds a missing value (<NA>, or NaN in a
    column of pandas' own nullable dtypes), or None when it cannot."""
    if isinstance(column.dtype, np.dtype):
        return None  # NumPy's dtypes: a NaN there is a number like any other
    missing = np.asarray(column.isna(), dtype=bool)
    return missing if missing.any() else None


def _named(name, error):
    """The same kind of error with the argument's name in front of its
    message; the error itself, with a note naming the argument, when its
    type cannot be made from a message alone."""
    try:
        named = type(error)(f"argument '{name}': {error}")
    except Exception:  # noqa: BLE001 - an exception type of unusual shape
        error.add_note(f"raised for argument '{name}'")
        return error
    named.__cause__ = error
    named.__suppress_context__ = True
    return named


def to_float64(name, value):
    """One input as float64, converted once and exactly: every real dtype
    is widened without rounding (only a wider float, such as a long double,
    is rounded to the nearest double, as the scalar function would).
    Returns the array and where it holds missing values (a masked array's
    masked elements, pandas' <NA>), or None when it holds none: every
    result of such an element is NaN."""
    missing = None
    if _is_pandas(value):
        missing = _missing_of_pandas(value)
        value = series_values(value)
    elif isinstance(value, np.ma.MaskedArray):
        if value.mask is not np.ma.nomask and np.ma.getmaskarray(value).any():
            missing = np.ma.getmaskarray(value)
        value = np.ma.getdata(value)
    if isinstance(value, np.ndarray):
        array = value
    else:
        try:
            array = np.asarray(value)
        except ValueError as error:  # a ragged sequence
            raise _named(name, error)
    kind = array.dtype.kind
    if kind in "fiub":
        # Native float64 as it is; anything else, a foreign byte order
        # included, converted to it.
        return array.astype(np.float64, copy=False), missing
    if kind == "O":
        not_available = loaded("pandas", "NA")
        gaps = None
        for element in array.flat:
            # float() would parse text, and NumPy's cast makes None a NaN
            if element is None or isinstance(element, (str, bytes, bytearray)):
                raise TypeError(f"argument '{name}': '{type(element).__name__}' "
                                "object is not a number")
            if element is not_available and not_available is not None:
                gaps = True
        if gaps:
            own = np.asarray(np.frompyfunc(lambda e: e is not_available, 1, 1)(array), dtype=bool)
            missing = own if missing is None else missing | own
            array = np.where(own, np.nan, array)
        try:
            return array.astype(np.float64), missing
        except Exception as error:  # a conversion of an element: name the argument
            raise _named(name, error)
    raise TypeError(f"argument '{name}': values of dtype {array.dtype} are not real numbers")


class Flags:
    """The flag input as kinds, one byte per flag in the flag's own shape,
    judged by the module's rule in the engine; `refused` is the flat
    position of the first flag the module refuses, or -1."""

    def __init__(self, value):
        self.value = value
        self.single = isinstance(value, str)
        if self.single:
            kind = _engine.flag_kind(value)
            self.kinds = np.array(_REFUSED if kind is None else kind, np.uint8)
            self.refused = -1 if kind is not None else 0
        elif _is_pandas(value):
            self.kinds, self.refused = _pandas_kinds(value)
        else:
            self.kinds, self.refused = _array_kinds(_flag_array(value))
        self.shape = self.kinds.shape

    def element(self, position):
        """The flag, as the caller gave it, at flat position `position` of
        the flag's own shape."""
        if self.single:
            return self.value
        if _is_pandas(self.value):
            return self.value.iloc[position] if hasattr(self.value, "iloc") else self.value[position]
        array = _flag_array(self.value)
        element = array[np.unravel_index(position, array.shape)] if array.ndim else array[()]
        # As the element's Python object: NumPy's scalars stand for them.
        return element.item() if isinstance(element, np.generic) else element


def _flag_array(value):
    """The flags as an array; other than a NumPy array, as the objects
    given, since NumPy would make text of numbers and bytes. A masked flag
    is a missing one: None."""
    if isinstance(value, np.ma.MaskedArray):
        array = np.ma.getdata(value).astype(object)
        array[np.ma.getmaskarray(value)] = None
        return array
    if isinstance(value, np.ndarray):
        return value
    try:
        return np.asarray(value, dtype=object)
    except ValueError as error:  # a ragged sequence
        raise _named("flag", error)


def _array_kinds(array):
    """(kinds, refused) of a NumPy array of flags."""
    kind = array.dtype.kind
    if kind == "T":
        # NumPy's variable-width strings: as fixed-width UCS-4 text, or as
        # objects when some are missing.
        try:
            width = int(np.strings.str_len(array).max(initial=1))
            array = array.astype(f"U{width}")
            kind = "U"
        except (TypeError, ValueError):
            array = array.astype(object)
            kind = "O"
    if kind == "U" and not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    kinds = np.empty(array.shape, np.uint8)
    if kind in "UO":
        return kinds, _engine.flag_kinds(array, kinds)
    kinds.fill(_REFUSED)  # no element is a str: bytes, numbers, dates...
    return kinds, 0 if kinds.size else -1


def _pandas_kinds(column):
    """(kinds, refused) of a pandas Series or Index of flags: a categorical
    column judges each category once; an Arrow-backed text column is read
    from its buffers; any other column through its objects."""
    import pandas as pd
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        table, _ = _pandas_kinds(dtype.categories)
        # A missing value's code is -1, which takes the table's last entry.
        table = np.append(table, np.uint8(_REFUSED))
        codes = np.asarray(column.cat.codes if hasattr(column, "cat") else column.codes)
        kinds = table[codes]
        refused = np.flatnonzero(kinds == _REFUSED)
        return kinds, int(refused[0]) if refused.size else -1
    arrow = _arrow_text(column)
    if arrow is not None:
        import pyarrow as pa  # type: ignore[import-untyped]
        # Every chunk is judged, past a refused flag too: a categorical
        # column reads the whole table of its categories' kinds.
        kinds = np.empty(len(column), np.uint8)
        start, first = 0, -1
        for chunk in arrow.chunks:
            validity, offsets, data = chunk.buffers()[:3]
            wide = not pa.types.is_string(chunk.type)  # large strings: 64-bit offsets
            refused = _engine.arrow_flag_kinds(validity, offsets, wide, data, chunk.offset,
                                               kinds[start:start + len(chunk)])
            if refused >= 0 and first < 0:
                first = start + refused
            start += len(chunk)
        return kinds, first
    values = column.to_numpy(dtype=object) if not isinstance(dtype, np.dtype) \
        else column.to_numpy()
    return _array_kinds(values)


def _arrow_text(column):
    """The Arrow chunks of a text column stored in Arrow, as plain or large
    strings; None for any other column (Arrow's bytes among them, which are
    not text and go the way of any objects)."""
    import pandas as pd
    dtype = column.dtype
    if isinstance(dtype, pd.StringDtype):
        if dtype.storage == "python":
            return None
    elif isinstance(dtype, getattr(pd, "ArrowDtype", ())):
        import pyarrow as pa  # type: ignore[import-untyped]
        arrow_type = dtype.pyarrow_dtype
        text_types = (pa.types.is_string, pa.types.is_large_string,
                      getattr(pa.types, "is_string_view", lambda _: False))
        if not any(is_text(arrow_type) for is_text in text_types):
            return None
    else:
        return None
    import pyarrow as pa  # type: ignore[import-untyped]
    arrow = column.array.__arrow_array__()
    if isinstance(arrow, pa.Array):
        arrow = pa.chunked_array([arrow], type=arrow.type)
    if not (pa.types.is_string(arrow.type) or pa.types.is_large_string(arrow.type)):
        arrow = arrow.cast(pa.large_string())  # string views and the like
    return arrow


# --------------------------------------------------------------- threads

# Work below which a second thread does not pay, in quantity-elements (an
# element of the implied volatility counts as ten: it costs about ten
# sensitivities). Starting and joining a thread costs some tens of
# microseconds; measured on two cores, a second thread took 0.7 to 0.8 of
# one thread's time at 2,500 options for one quantity, at 2,500 for the
# common four and at 1,000 for the implied volatility, and broke even below.
THREADED_WORK = 10_000
_IMPLIED_WEIGHT = 10


def _cores():
    count = getattr(os, "process_cpu_count", None)  # Python 3.13
    if count is not None:
        return count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


# The most threads a pass takes, whatever it is asked for.
MAX_THREADS = _engine.MAX_THREADS


def _default_threads():
    text = os.environ.get(THREADS_VARIABLE)
    if text is None or not text.strip():
        return _cores()
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise ValueError(f"the environment variable {THREADS_VARIABLE} must be a positive "
                         f"integer, not {text!r}")
    return count


def thread_count(threads, work):
    """The threads a pass over `work` quantity-elements uses: `threads` when
    given; by default the machine's cores (or STRIKELINE_NUM_THREADS) when
    the work is large enough to pay, and one below that. Never more than
    MAX_THREADS."""
    if threads is None:
        count = _default_threads()  # read, and checked, whatever the work
        return min(count, MAX_THREADS) if work >= THREADED_WORK else 1
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be a positive integer or None, not "
                        f"'{type(threads).__name__}'")
    if threads < 1:
        raise ValueError(f"threads must be a positive integer or None, not {threads}")
    return int(min(threads, MAX_THREADS))


# --------------------------------------------------------------- evaluation

def _flag_error(model, road, element):
    """The module's own error for a flag, or None if it takes it: the
    model's array function called on empty arrays with that flag (its
    implied-volatility function for the roads that solve for one)."""
    implied = road != GREEKS
    function = _reference_function(model, implied)
    names = input_names(model, IMPLIED_ROAD if implied else GREEKS)
    empty = np.empty(0)
    arguments = {name: empty for name in names}
    arguments.update(r=0.0, q=0.0, flag=element)
    try:
        function(**{name: arguments[name] for name in names})
    except Exception as error:  # noqa: BLE001 - handed back to be raised
        return error
    return None


def _flag_error_at(model, road, flags, shape, offset, labels, partition):
    """The module's error for the first refused flag, with a note that gives
    the index of the first element that uses it, or its row's label (and the
    partition of a Dask frame that the rows are)."""
    element = flags.element(flags.refused)
    error = _flag_error(model, road, element)
    if error is None:  # the engine and the module disagree
        return AssertionError(f"flag {element!r} was judged bad but the module takes it")
    if math.prod(shape) == 0:  # a bad flag text, given for no element
        return error
    # The first element of the broadcast that takes this flag: its own index,
    # with 0 along every dimension the flag does not have or broadcasts.
    own = np.unravel_index(flags.refused, flags.shape) if flags.shape else ()
    index = (0,) * (len(shape) - len(own)) + tuple(int(i) for i in own)
    if not shape:
        error.add_note("found in the flag")
    elif labels is not None and len(shape) == 1 and len(labels) == shape[0]:
        within = "" if partition is None else f" of partition {partition}"
        error.add_note(f"found in the flag of the row labelled {labels[index[0]]!r} "
                       f"(row {index[0]}{within})")
    else:
        position = int(np.ravel_multi_index(index, shape))
        error.add_note(f"found in the flag of the element at index "
                       f"{element_index(position, shape, offset)}")
    return error


class Chain:
    """A chain converted at the door: every input as float64 or kinds,
    broadcast together as views; `run` makes the one pass. `road` is GREEKS
    (the quantities at the given volatilities), IMPLIED_ROAD (the implied
    volatility alone) or QUOTES (the implied volatility of the quoted
    premiums, then the quantities at it)."""

    def __init__(self, model, quantities, inputs, *, road=GREEKS, index_offset=None,
                 labels=None, partition=None):
        self.model, self.road = model, road
        self.quantities = () if road == IMPLIED_ROAD else tuple(quantities)
        self.wanted = ((IMPLIED,) if road != GREEKS else ()) + self.quantities
        names = input_names(model, road)
        floats, gaps, flags = {}, {}, None
        for name in names:
            if name == "flag":
                flags = Flags(inputs[name])
            else:
                floats[name], gaps[name] = to_float64(name, inputs[name])
        self.shape = broadcast_shape({name: flags.shape if name == "flag" else floats[name].shape
                                      for name in names})
        self.size = math.prod(self.shape)
        if flags.refused >= 0 and (flags.single or self.size > 0):
            raise _flag_error_at(model, road, flags, self.shape, index_offset, labels,
                                 partition)
        self.operands = {name: np.broadcast_to(flags.kinds if name == "flag" else floats[name],
                                               self.shape) for name in names}
        # The elements that some input leaves missing: NaN in every result.
        self.missing = None
        for own in gaps.values():
            if own is not None:
                if self.missing is None:
                    self.missing = np.zeros(self.shape, bool)
                self.missing |= own

    def run(self, threads=None):
        """Quantity -> float64 array of the broadcast shape (the implied
        volatility first on the quotes road), or the implied volatility's
        array alone. The arrays are the rows of one block, `block`, of the
        outputs by the broadcast shape, which a frame takes as it is."""
        self.block = np.empty((len(self.wanted),) + self.shape)
        outputs = tuple(self.block[i, ...] for i in range(len(self.wanted)))
        solving = self.road != GREEKS
        work = self.size * (_IMPLIED_WEIGHT * solving + len(self.quantities))
        count = thread_count(threads, work)
        if self.size and outputs:
            _engine.evaluate(self.model, self.quantities, self.operands, outputs, count,
                             self.road)
            if self.missing is not None:
                # Set after the pass, as a missing input need not give NaN
                # (a zero premium's implied volatility is 1e-6).
                self.block[:, self.missing] = np.nan
        if self.road == IMPLIED_ROAD:
            return outputs[0]
        return dict(zip(self.wanted, outputs))


def evaluate(model, quantities, inputs, *, road=GREEKS, index_offset=None, labels=None,
             partition=None, threads=None):
    """Every quantity of `quantities` on `road` for inputs already resolved:
    every input name present, each a number, a sequence, a NumPy array or a
    pandas column. Returns quantity -> float64 array of the broadcast shape
    (the implied volatility first on the quotes road), or the implied
    volatility's array alone. A bad flag's note names its row by `labels`,
    in `partition` of a Dask frame if given."""
    chain = Chain(model, quantities, inputs, road=road, index_offset=index_offset,
                  labels=labels, partition=partition)
    return chain.run(threads)
