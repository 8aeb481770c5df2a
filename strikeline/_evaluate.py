"""The NumPy road of strikeline.chain: the door and the one native pass.

The door is the engine's (the private module ``_engine``): one call takes
the inputs as given, converts each to float64 exactly (every real dtype is
widened without rounding; Arrow columns are read in place where they are
float64), judges the flags by the module's own rule, broadcasts them as
views, allocates the outputs and evaluates every requested quantity of
every element in one pass, with the interpreter lock released and on as many
threads as pay. Every element is, to the bit, what the module's scalar
function returns for that element's inputs.

This module gives the door what only Python knows: pandas columns as
today's road reads them (their missing values, their categories, their
Arrow text) and the labels of a frame's rows. Both strikeline.chain and the
Dask road (``_dask``) take what they share from here; this module imports
neither.
"""

import difflib
import inspect
import os
import sys
from collections.abc import Mapping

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
# The implied volatility's solvers: the module's own, whose bits the
# module's functions give (the default), and the second, precise to what the
# quote allows and with no cap on the volatility.
SOLVERS = ("newton", "householder")
THREADS_VARIABLE = "STRIKELINE_NUM_THREADS"

# A refused flag, as the engine writes its kinds (0 a call, 1 a put).
_REFUSED = 2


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


def check_solver(solver):
    if not isinstance(solver, str) or solver not in SOLVERS:
        raise ValueError(f"unknown solver {solver!r}; valid solvers: "
                         + ", ".join(repr(s) for s in SOLVERS))
    return solver


def check_quantities(quantities):
    if quantities is None:
        return QUANTITIES
    if isinstance(quantities, str):
        quantities = (quantities,)
    chosen = tuple(dict.fromkeys(quantities))
    unknown = [q for q in chosen if q not in QUANTITIES]
    if unknown:
        message = (f"unknown quantit{'y' if len(unknown) == 1 else 'ies'} "
                   + ", ".join(repr(q) for q in unknown)
                   + "; valid quantities: " + ", ".join(QUANTITIES))
        hints = []
        for name in unknown:
            near = difflib.get_close_matches(str(name).casefold(), QUANTITIES, n=1, cutoff=0.6) \
                if isinstance(name, str) else []
            if near:
                hints.append(f"'{near[0]}' for {name!r}")
        if hints:
            message += f"; did you mean {', '.join(hints)}?"
        raise ValueError(message)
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


# --------------------------------------------------------------- pandas

def loaded(module, name):
    """The attribute `name` of `module` if that module has been imported:
    an object of its type cannot exist otherwise."""
    found = sys.modules.get(module)
    return getattr(found, name, None) if found is not None else None


def _is_pandas(value):
    pandas = sys.modules.get("pandas")
    if pandas is None:  # never imported: no pandas object exists
        return False
    series, index = getattr(pandas, "Series", None), getattr(pandas, "Index", None)
    return ((series is not None and isinstance(value, series))
            or (index is not None and isinstance(value, index)))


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


def _pandas_numbers(column):
    """A numeric pandas column as the door reads it: its values, masked
    where pandas marks them missing (every result of such a row is NaN);
    <NA> among objects is found by the door itself."""
    missing = _missing_of_pandas(column)
    values = series_values(column)
    if missing is not None and values.dtype != object:
        values = np.ma.MaskedArray(values, mask=missing)
    return values


def _pandas_flags(column):
    """(flags, kinds) of a pandas Series or Index of flags for the door: a
    categorical column judges each category once (kinds is then the kind
    of every row); an Arrow-backed text column goes as its Arrow array, read
    in C through the Arrow interface; any other as its objects."""
    import pandas as pd
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        categories, _ = _pandas_flags(dtype.categories)
        # Every category is judged, an unused refused one included, which
        # is refused only if a row uses it. A missing value's code is -1,
        # which takes the table's last entry.
        table, _ = _engine.flag_kinds(categories)
        table = np.append(table, np.uint8(_REFUSED))
        codes = np.asarray(column.cat.codes if hasattr(column, "cat") else column.codes)
        return column, table[codes]
    arrow = _arrow_text(column)
    if arrow is not None:
        return arrow, None
    values = column.to_numpy(dtype=object) if not isinstance(dtype, np.dtype) \
        else column.to_numpy()
    return values, None


def _arrow_text(column):
    """The Arrow array of a text column stored in Arrow (plain, large or
    view strings); None for any other column (Arrow's bytes among them,
    which are not text and go the way of any objects)."""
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
    return column.array.__arrow_array__()


def _flag_array(value):
    """The flags as an array, for the Dask road; other than a NumPy array,
    as the objects given, since NumPy would make text of numbers and bytes.
    A masked flag is a missing one: None. Bytes are one flag, as the
    module's functions take them."""
    if isinstance(value, np.ma.MaskedArray):
        array = np.ma.getdata(value).astype(object)
        array[np.ma.getmaskarray(value)] = None
        return array
    if isinstance(value, np.ndarray):
        return value
    if isinstance(value, (bytes, bytearray)):
        array = np.empty((), dtype=object)
        array[()] = value
        return array
    try:
        return np.asarray(value, dtype=object)
    except ValueError as error:  # a ragged sequence
        raise ValueError(f"argument 'flag': {error}") from error


# --------------------------------------------------------------- Arrow tables

def is_arrow(value):
    """Whether `value` offers the Arrow PyCapsule interface."""
    kind = type(value)
    return hasattr(kind, "__arrow_c_stream__") or hasattr(kind, "__arrow_c_array__")


class ArrowData(Mapping):
    """An Arrow table (a PyArrow Table or RecordBatch, a Polars DataFrame, a
    DuckDB relation...) taken whole as `data`: its stream read once, every
    batch pulled at once, its columns by name. `source` is the object the
    caller gave."""

    def __init__(self, source):
        self.source = source
        self.table = _engine.arrow_table(source)
        self.names = self.table.names
        # Each name's column positions, found once.
        self._positions = {}
        for position, name in enumerate(self.names):
            self._positions.setdefault(name, []).append(position)

    def __getitem__(self, name):
        found = self._positions.get(name)
        if not found:
            raise KeyError(name)
        if len(found) > 1:
            raise ValueError(f"data has {len(found)} columns named '{name}'; keep one "
                             f"(or pass it as the keyword {name}=...)")
        return self.table.column(found[0])

    def __iter__(self):
        return iter(self.names)

    def __len__(self):
        return len(self.names)

    def __contains__(self, name):
        return name in self._positions


# --------------------------------------------------------------- threads

# Work below which a second thread does not pay, in quantity-elements (an
# element of the implied volatility counts as ten: it costs about ten
# sensitivities). Starting and joining a thread costs some tens of
# microseconds; measured on two cores, a second thread took 0.7 to 0.8 of
# one thread's time at 2,500 options for one quantity, at 2,500 for the
# common four and at 1,000 for the implied volatility, and broke even below.
THREADED_WORK = _engine.THREADED_WORK
_IMPLIED_WEIGHT = _engine.IMPLIED_WEIGHT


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
    return min(count, MAX_THREADS)  # clamped as threads= is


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


# --------------------------------------------------------------- the door

def prepare(model, quantities, inputs, *, road=GREEKS, index_offset=None, labels=None,
            partition=None, solver="newton"):
    """The chain converted at the door: `inputs` holds every input name of
    the model on `road` (numbers, sequences, NumPy arrays, pandas columns,
    Arrow columns). Returns the engine's Prepared chain: its broadcast
    `shape`, the `names` of its outputs in order (the implied volatility
    first off the Greeks road), and run(threads) -> (block, outputs), the
    block of every result, (outputs,) + shape, and each output as a view of
    its row. A bad flag raises the module's own error with a note naming
    its element's index (moved by `index_offset` when the inputs are a block
    of a larger chain), or its row's label in `labels` (in `partition` of a
    Dask frame). `solver` names the implied volatility's solver on the
    implied and quotes roads."""
    values, kinds, lookup = [], None, None
    for name in input_names(model, road):
        value = inputs[name]
        if _is_pandas(value):
            if name == "flag":
                lookup = value.iloc.__getitem__ if hasattr(value, "iloc") else value.__getitem__
                value, kinds = _pandas_flags(value)
            else:
                value = _pandas_numbers(value)
        values.append(value)
    if road == IMPLIED_ROAD:
        quantities = ()
    return _engine.prepare(model, road, tuple(quantities), tuple(values), labels, partition,
                           index_offset, lookup, kinds, solver)


def evaluate(model, quantities, inputs, *, road=GREEKS, index_offset=None, labels=None,
             partition=None, threads=None, solver="newton"):
    """Every quantity of `quantities` on `road` for inputs already resolved:
    quantity -> float64 array of the broadcast shape (the implied volatility
    first on the quotes road), or the implied volatility's array alone."""
    prepared = prepare(model, quantities, inputs, road=road, index_offset=index_offset,
                       labels=labels, partition=partition, solver=solver)
    _, outputs = prepared.run(threads)
    if road == IMPLIED_ROAD:
        return outputs[0]
    return dict(zip(prepared.names, outputs))
