"""Whole option chains in one call.

``greeks`` and ``implied_volatility`` take a chain as it comes: numbers,
sequences, NumPy arrays of any real dtype, shape and strides, pandas or
Polars Series, Arrow columns, or the columns of a table (pandas, Polars,
PyArrow, or any other Arrow producer, such as a DuckDB relation), with the
option kind and the rates free to vary per element. The inputs are
broadcast together, and the results come back in the caller's library: a
frame of the input's library (a pandas one carrying the input's index), or
NumPy arrays of the broadcast shape for plain inputs.

The chain is evaluated in one native pass over its elements, all requested
quantities together, with the interpreter lock released and on the
machine's cores when the chain is large enough (``threads`` chooses). Every
element is, to the bit, what the module's scalar function returns for that
element's inputs.

    from strikeline import chain
    chain.greeks("bsm", ["delta", "gamma"], data=frame)

This module resolves the inputs (keywords and columns), chooses and builds
the form of the result, and hands Dask collections to the Dask road; the
door and the evaluation are the engine's (``_engine``, through
``_evaluate``). A call with plain keyword inputs alone (numbers, str, NumPy
arrays, lists, tuples) goes through the engine in one step.
"""

import difflib
import functools
import sys
import traceback
from collections.abc import Mapping
from typing import NamedTuple

import numpy as np

from . import _engine, _evaluate
from ._evaluate import (  # noqa: F401 - _broadcast_shape is for the tests
    IMPLIED as _IMPLIED,
    PANDAS_EXTRA as _PANDAS_EXTRA,
    broadcast_shape as _broadcast_shape,
    check_model as _check_model,
    check_quantities as _check_quantities,
    check_solver as _check_solver,
    input_names as _input_names,
    loaded as _loaded,
)

__all__ = ["greeks", "implied_volatility"]


def _evaluate_greeks(model, quantities, inputs, *, index_offset=None, threads=None):
    """The NumPy road of `greeks` for inputs already resolved (every input
    name present; numbers, sequences, NumPy arrays or pandas columns):
    quantity -> float64 array of the broadcast shape."""
    return _evaluate.evaluate(_check_model(model), _check_quantities(quantities), inputs,
                              index_offset=index_offset, threads=threads)


def _evaluate_implied(model, inputs, *, index_offset=None, threads=None, solver="newton"):
    """The NumPy road of `implied_volatility`: one float64 array of the
    broadcast shape, NaN where no volatility gives the price."""
    return _evaluate.evaluate(_check_model(model), None, inputs, road=_evaluate.IMPLIED_ROAD,
                              index_offset=index_offset, threads=threads,
                              solver=_check_solver(solver))


# --------------------------------------------------------------- Dask

def _is_dask(values, data):
    array = _loaded("dask.array", "Array")
    frame = _loaded("dask.dataframe", "DataFrame")
    series = _loaded("dask.dataframe", "Series")
    if frame is not None and isinstance(data, frame):
        return True
    for kind in (array, series):
        if kind is not None:
            for value in values.values():
                if isinstance(value, kind):
                    return True
    return False


# --------------------------------------------------------------- the public calls

def _columns(data):
    """The column names of `data`, a DataFrame or a mapping."""
    return list(data.columns) if hasattr(data, "columns") else list(data.keys())


def _quoted(names):
    return ", ".join(f"'{name}'" if isinstance(name, str) else repr(name) for name in names)


def _missing_message(caller, missing, data, inputs, names):
    """What a call that lacks inputs is told: the missing names, and the
    columns of `data` it did not use, with a near one suggested."""
    message = (f"{caller}() missing {len(missing)} required "
               f"input{'s' if len(missing) > 1 else ''}: {_quoted(missing)} "
               "(give each as a keyword or as a column of data)")
    if data is None:
        return message
    unused = [c for c in _columns(data) if c not in names]
    if not unused:
        return message + "; data has no other columns"
    message += f"; columns of data not used: {_quoted(unused)}"
    by_text = {str(c): c for c in unused}
    hints = []
    for name in missing:
        near = difflib.get_close_matches(name, list(by_text), n=1, cutoff=0.6)
        near = near or [t for t in by_text if t.casefold() == name.casefold()]
        if near:
            hints.append(f"{_quoted([by_text[near[0]]])} for '{name}'")
    if hints:
        message += f"; did you mean {', '.join(hints)}?"
    return message


def _column(data, name):
    """The column `name` of `data`; a DataFrame with several columns of that
    name (duplicates, or a level of MultiIndex columns) is refused."""
    column = data[name]
    if hasattr(data, "columns") and getattr(column, "ndim", 1) == 2:
        # a frame: more than one column answers to the name
        raise ValueError(f"data has {len(column.columns)} columns named '{name}'; keep one "
                         f"(or pass it as the keyword {name}=...)")
    return column


def _road(caller, data, inputs):
    """The road of a `greeks` call, chosen by its inputs: the quotes road
    when quoted premiums (price) are given and volatilities (sigma) are not,
    the Greeks road otherwise. A keyword is given before a column of data:
    sigma=... leaves a price column unused, price=... a sigma column."""
    if "sigma" in inputs and "price" in inputs:
        raise TypeError(f"{caller}() got both 'sigma' and 'price'; give volatilities (sigma) "
                        "for the Greeks at them, or quoted premiums (price) for the Greeks at "
                        "their implied volatility, not both")
    if "sigma" in inputs:
        return _evaluate.GREEKS
    if "price" in inputs:
        return _evaluate.QUOTES
    if data is not None and not _has_column(data, "sigma") and _has_column(data, "price"):
        return _evaluate.QUOTES
    return _evaluate.GREEKS


def _solver(caller, road, solver, sigma_given, give_price="give price"):
    """The solver of a `greeks` call on `road`: the module's own unless one
    is named. On the Greeks road there is nothing to solve, so a solver
    named there is refused: the volatilities are given (`sigma_given`), or
    the quoted premiums are missing (`give_price` says how to give them)."""
    if solver is None:
        return "newton"
    _check_solver(solver)
    if road != _evaluate.GREEKS:
        return solver
    if sigma_given:
        raise TypeError(f"{caller}() got solver={solver!r} with volatilities (sigma), so there "
                        "is nothing to solve; give quoted premiums (price) in place of sigma "
                        "for the quantities at their implied volatility, or leave solver out")
    raise TypeError(f"{caller}() got solver={solver!r} but no quoted premiums (price) to solve; "
                    f"{give_price} for the quantities at their implied volatility, or leave "
                    "solver out")


def _has_column(data, name):
    # Anything else as data is refused by _resolve.
    return (isinstance(data, Mapping) or hasattr(data, "columns")) and name in data


def _resolve(caller, model, road, data, inputs):
    """Every input of the model on its road, from the keywords or else from
    `data`'s columns of the same names; unknown and missing inputs are
    refused."""
    names = _input_names(model, road)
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
            values[name] = _column(data, name)
        else:
            missing.append(name)
    if missing:
        raise TypeError(_missing_message(caller, missing, data, inputs, names))
    return values


# --------------------------------------------------------------- the result's form

class _Form(NamedTuple):
    """How a call's results are handed back. `library` is "numpy" (a dict
    of arrays, or one array), "pandas", "polars" or "pyarrow"; a pandas
    frame carries `labels` (None for a default index) taken from `owner`."""
    library: str
    labels: object = None
    owner: str | None = None


def _instance(value, module, name):
    """Whether `value` is of the type `name` of `module`; False when that
    module was never imported, since no such value can exist."""
    found = sys.modules.get(module)
    return found is not None and isinstance(value, getattr(found, name, ()))


# Inputs of these types are plain, whatever else is imported.
_PLAIN = (np.ndarray, float, int, str)


def _is_arrow_producer(value):
    """Whether `value` hands out Arrow data (the Arrow PyCapsule interface)."""
    return hasattr(value, "__arrow_c_stream__") or hasattr(value, "__arrow_c_array__")


# The libraries of the inputs that choose the result's form, as named to a
# user: a table's, when given as data, and a Series' given as an input.
_LIBRARIES = {"pandas": "pandas", "polars": "Polars", "pyarrow": "PyArrow", "arrow": "Arrow"}


def _table_library(data):
    """The library of a table given as data: "pandas", "polars", "pyarrow"
    (a PyArrow Table or RecordBatch), "arrow" (any other Arrow producer,
    such as a DuckDB relation), or None (a mapping of columns, or no data).
    pandas first: its frames are Arrow producers too."""
    if data is None or isinstance(data, Mapping):
        return None
    if _instance(data, "pandas", "DataFrame"):
        return "pandas"
    if _instance(data, "polars", "DataFrame"):
        return "polars"
    if _instance(data, "pyarrow", "Table") or _instance(data, "pyarrow", "RecordBatch"):
        return "pyarrow"
    return "arrow" if _is_arrow_producer(data) else None


def _series_library(value):
    """The library of an input that is a pandas or a Polars Series, else
    None: an Arrow column, like a NumPy array, is a plain input."""
    if isinstance(value, _PLAIN):
        return None
    if _instance(value, "pandas", "Series"):
        return "pandas"
    return "polars" if _instance(value, "polars", "Series") else None


def _pandas_labels(values, data):
    """The index that a pandas frame of the results carries (None for a
    default one) and its owner. Series whose indexes differ are refused
    whatever the form: broadcasting would pair their rows by position."""
    frame_type, series_type = _loaded("pandas", "DataFrame"), _loaded("pandas", "Series")
    if series_type is None:  # pandas was never imported: no frame among the inputs
        return None, None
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
    return labels, owner


def _has_pyarrow():
    try:
        import pyarrow  # type: ignore[import-untyped] # noqa: F401
    except ImportError:
        return False
    return True


def _result_form(data, inputs, values, as_frame):
    """The form of a call's results, chosen by the table given as `data`
    and the Series among the inputs as given (`inputs` the keywords;
    `values` every input, resolved): a frame of their library (a PyArrow
    table for any Arrow table, when pyarrow is installed), NumPy arrays for
    plain inputs. as_frame=False asks for NumPy arrays, as_frame=True for a
    frame: the inputs' library's, pandas' for plain inputs. Inputs from two
    libraries are refused unless as_frame=False: neither library's frame
    would be the natural result. A pandas index is kept whatever the form,
    for the notes that name a row by its label."""
    labels, owner = _pandas_labels(values, data)
    if as_frame is not None and not as_frame:
        return _Form("numpy", labels, owner)
    claims = {}
    library = _table_library(data)
    if library is not None:
        claims[library] = ("data", data)
    columns = data if isinstance(data, Mapping) else {}
    for name in values:  # as given: a keyword, or a column of a mapping
        value = inputs[name] if name in inputs else columns.get(name)
        library = None if value is None else _series_library(value)
        if library is not None:
            claims.setdefault(library, (repr(name), value))
    if len(claims) > 1:
        listed = ", ".join(f"{owner} is a {_LIBRARIES[library]} {type(value).__name__}"
                           for library, (owner, value) in claims.items())
        raise TypeError(f"the inputs come from more than one library ({listed}), so no one "
                        "library's frame is the result; give them from one library, or pass "
                        "as_frame=False for NumPy arrays")
    library = next(iter(claims), None)
    if library is None:
        return _Form("pandas" if as_frame else "numpy")
    if library == "arrow":
        # Any other Arrow producer: a PyArrow table where pyarrow is at
        # hand, NumPy arrays otherwise (as_frame=True insists on the table).
        library = "pyarrow" if as_frame or _has_pyarrow() else "numpy"
    return _Form(library, labels, owner)


# What a frame result of each library needs installed, and its extra.
_FRAME_PACKAGES = {"pandas": ("pandas", _PANDAS_EXTRA), "polars": ("polars", "strikeline[polars]"),
                   "pyarrow": ("pyarrow", "strikeline[pyarrow]")}


def _check_frame(shape, form):
    """Refuses, before the pass, a frame that cannot hold the results or
    whose library is not installed."""
    if len(shape) != 1:
        raise ValueError(f"a frame holds one-dimensional results, but the inputs broadcast "
                         f"to shape {shape}; pass as_frame=False for arrays")
    if form.labels is not None and len(form.labels) != shape[0]:
        raise ValueError(f"the index of {form.owner} has {len(form.labels)} labels for "
                         f"{shape[0]} results")
    package, extra = _FRAME_PACKAGES[form.library]
    if sys.modules.get(package) is None:
        try:
            __import__(package)
        except ImportError as error:
            raise ImportError(f"a frame result needs {package}; install the extra {extra}, "
                              "or pass as_frame=False") from error


def _result(form, road, names, block, outputs, missing=None):
    """The results of a chain's pass in `form`: `outputs`, the rows of the
    engine's block in the chain's shape, as NumPy arrays by name (the one
    array of the implied volatility alone); otherwise each output handed to
    the frame's library without a copy (pandas takes the whole block as its
    one block of columns; Polars and PyArrow take the contiguous float64
    rows in place). `missing` marks the elements whose inputs were missing
    (None when none was): NaN in NumPy and pandas, null in Polars and
    PyArrow, whose users mark a missing value so."""
    implied = road == _evaluate.IMPLIED_ROAD
    # No quantity asked for: an empty frame, with nothing to mark.
    if missing is not None and form.library in ("polars", "pyarrow") and block.shape[0]:
        return _result_with_nulls(form, implied, names, block, missing)
    if form.library == "numpy":
        return outputs[0] if implied else dict(zip(names, outputs))
    if form.library == "pandas":
        pandas = sys.modules["pandas"]
        if implied:
            return pandas.Series(block[0], index=form.labels, name=_IMPLIED, copy=False)
        columns = pandas.Index(list(names), dtype=object)
        return pandas.DataFrame(block.T, index=form.labels, columns=columns, copy=False)
    # Polars and PyArrow: one column over the whole block, cut into its
    # rows. Each library takes an array from NumPy at a cost of its own,
    # paid once so; a cut is a view.
    size = block.shape[1]
    if form.library == "polars":
        polars = sys.modules["polars"]
        if implied:
            return polars.Series(_IMPLIED, block[0])
        whole = polars.Series(block.reshape(-1))
        return polars.DataFrame([whole.slice(i * size, size).alias(name)
                                 for i, name in enumerate(names)])
    pyarrow = sys.modules["pyarrow"]
    if implied:
        return pyarrow.array(block[0])
    whole = pyarrow.array(block.reshape(-1))
    return pyarrow.Table.from_arrays([whole.slice(i * size, size)
                                      for i in range(len(names))],
                                     names=list(names))


def _result_with_nulls(form, implied, names, block, missing):
    """The Polars or PyArrow result of `_result` with a null for every
    element of `missing`, the values where they lie."""
    size = block.shape[1]
    if form.library == "polars":
        polars = sys.modules["polars"]
        rows = np.flatnonzero(missing)
        whole = polars.Series(block.reshape(-1), nan_to_null=False)
        whole = whole.scatter(np.concatenate([rows + i * size for i in range(block.shape[0])]),
                              None)
        if implied:
            return whole.alias(_IMPLIED)
        return polars.DataFrame([whole.slice(i * size, size).alias(name)
                                 for i, name in enumerate(names)])
    pyarrow = sys.modules["pyarrow"]
    validity = pyarrow.py_buffer(np.packbits(~missing, bitorder="little"))
    nulls = int(np.count_nonzero(missing))
    columns = [pyarrow.Array.from_buffers(pyarrow.float64(), size,
                                          [validity, pyarrow.py_buffer(block[i])],
                                          null_count=nulls)
               for i in range(block.shape[0])]
    if implied:
        return columns[0]
    return pyarrow.Table.from_arrays(columns, names=list(names))


def _run(caller, model, road, quantities, data, as_frame, threads, inputs, solver="newton",
         out=None):
    """A call on `road` with `data` as the chain reads it (an Arrow table
    already taken as a mapping of its columns), its implied volatilities
    found by `solver`; into the arrays of `out`, which the engine checks,
    when it is given."""
    # The form is chosen by the table and the Series as the caller gave them.
    given_data = data.source if isinstance(data, _evaluate.ArrowData) else data
    # Numbers, text and NumPy arrays alone ask for nothing of the form's
    # machinery: NumPy arrays, or pandas' default frame.
    plain = data is None and all(isinstance(value, _PLAIN) for value in inputs.values())
    values = _resolve(caller, model, road, data, inputs)
    if out is not None:
        if as_frame:
            raise TypeError(f"{caller}() writes NumPy arrays into out=, so as_frame=True "
                            "cannot be given with it")
        if _is_dask(values, data):
            raise TypeError(f"{caller}() takes out= for NumPy arrays only, not with Dask "
                            "inputs; compute the Dask results, or store them with Dask")
        form = _result_form(given_data, inputs, values, False)  # the labels, for the notes
        prepared = _evaluate.prepare(model, quantities, values, road=road, labels=form.labels,
                                     solver=solver)
        return prepared.run(threads, out)
    if _is_dask(values, data):
        plain = [name for name, value in values.items() if _evaluate._is_pandas(value)]
        if plain:
            raise TypeError(f"{caller}() cannot mix pandas Series ({', '.join(map(repr, plain))}) "
                            "with Dask inputs; make them Dask collections too")
        from . import _dask
        if road == _evaluate.IMPLIED_ROAD:
            return _dask.implied_volatility(model, values, data=data, as_frame=as_frame,
                                            threads=threads, solver=solver)
        return _dask.greeks(model, quantities, values, data=data, as_frame=as_frame,
                            threads=threads, road=road, solver=solver)
    form = (_Form("pandas" if as_frame else "numpy") if plain
            else _result_form(given_data, inputs, values, as_frame))
    prepared = _evaluate.prepare(model, quantities, values, road=road, labels=form.labels,
                                 solver=solver)
    if form.library != "numpy":
        _check_frame(prepared.shape, form)
    block, outputs = prepared.run(threads)
    missing = prepared.missing if form.library in ("polars", "pyarrow") else None
    return _result(form, road, prepared.names, block, outputs, missing)


def _table(data):
    """`data` as the chain reads it: an Arrow table (a PyArrow Table or
    RecordBatch, a Polars DataFrame, a DuckDB relation...) taken whole, once,
    as a mapping of its columns; a pandas or Dask frame, a mapping or
    anything else as it is."""
    if _instance(data, "polars", "LazyFrame"):
        raise TypeError("data is a Polars LazyFrame, whose rows are not computed yet; "
                        "collect it first, or compute in it with the expressions of "
                        "strikeline.polars")
    if data is None or isinstance(data, Mapping) or not _evaluate.is_arrow(data):
        return data
    for module, name in (("pandas", "DataFrame"), ("dask.dataframe", "DataFrame")):
        kind = _loaded(module, name)
        if kind is not None and isinstance(data, kind):
            return data
    return _evaluate.ArrowData(data)


# Each public call lets go of its inputs when it fails: the frames its
# traceback holds are cleared, and its own frame drops them, so that the
# inputs, their converted copies and intermediate arrays are freed as soon
# as the caller lets go of them, with no wait for the cyclic collector, even
# while the error is kept.
#
# The calls themselves are the engine's entries around these functions: a
# call with keyword inputs alone (numbers, str, NumPy arrays, lists,
# tuples; no data, no frame asked for) is bound and evaluated by the engine
# in one step, and any other goes to the function.

def _entry(function, implied):
    entry = _engine.Entry(function, implied)
    functools.update_wrapper(entry, function)
    return entry


def greeks(model, quantities=None, *, data=None, as_frame=None, threads=None, solver=None,
           out=None, **inputs):
    """The premium and sensitivities of a whole chain in one call.

    Parameters
    ----------
    model : {"bs", "bsm", "black76"}
        Black-Scholes, Black-Scholes-Merton or Black-76.
    quantities : sequence of str or str, optional
        Names among premium, delta, gamma, vega, theta, rho, vanna, charm,
        vomma, veta, speed, zomma, color, ultima, dual_delta, dual_gamma.
        All sixteen, in that order, by default.
    data : table or mapping, optional
        Columns by name; an input not given as a keyword is its column. A
        pandas or Polars DataFrame, a PyArrow Table or RecordBatch, any
        other Arrow table (a DuckDB relation, a nanoarrow stream), or a
        mapping from name to column.
    as_frame : bool, optional
        A frame (True) or a dict of arrays (False). By default the form of
        the inputs' library: a pandas DataFrame for a pandas DataFrame or
        Series, a Polars DataFrame for a Polars DataFrame or Series, a
        PyArrow Table for any Arrow table when pyarrow is installed, and a
        dict of arrays otherwise. True gives the inputs' library's frame,
        and a pandas DataFrame for plain inputs.
    threads : int, optional
        Threads for the pass over the chain, which runs with the
        interpreter lock released. By default the machine's cores (or the
        ``STRIKELINE_NUM_THREADS`` environment variable) for a chain large
        enough to pay, and one thread for a smaller one; Dask inputs take
        one thread per task. The results do not depend on it.
    solver : {"newton", "householder"}, optional
        How the quotes road (``price`` given) finds each element's implied
        volatility; "newton" when not given. "newton" is the module's own
        solver: the volatility and
        every quantity at it are, to the bit, what ``*_implied_volatility``
        and the scalar functions give. "householder" is a second solver,
        faster, and precise to the last bits the premium determines: it
        has no cap at 5, gives 0 at the intrinsic value and +inf at the
        bound, and NaN where the module's solver raises. See the page
        Implied volatility: range and accuracy in the reference of the
        package's documentation.
    out : mapping of str to ndarray, optional
        Arrays that the caller keeps from call to call (a chain repriced
        on every tick) to write the results into: for each requested
        quantity, and ``implied_volatility`` on the quotes road, a
        writable, C-contiguous float64 array of the result's shape; or the
        dict that a previous call returned. The call returns `out` itself,
        the NumPy form whatever the inputs' library.
    **inputs
        ``flag, S, K, t, r, sigma`` (``F`` for black76; also ``q`` for
        bsm): numbers, sequences, arrays, Series or Arrow columns,
        broadcast together. ``flag`` is a str or an array of str; ``r``
        and ``q`` may vary. Quoted premiums ``price`` in place of
        ``sigma`` give the quantities at each element's implied volatility
        (the quotes road: taken when ``price`` is given, as a keyword or a
        column of `data`, and ``sigma`` is not; a keyword is taken before
        a column).

    Returns
    -------
    dict of str to ndarray, or a pandas or Polars DataFrame, or a PyArrow Table
        Each quantity, float64, in the broadcast shape (`out` itself when
        given); a pandas frame carries the index of the input's Series or
        DataFrame. An element with a missing input (masked, ``<NA>``, an
        Arrow null) is NaN in every result, a null in a Polars or PyArrow
        one. A frame holds the engine's results without a copy (a Polars
        frame with nulls holds one copy). On the quotes road
        ``implied_volatility`` comes first, as `implied_volatility` gives
        it (NaN where no volatility gives the price), and each quantity is,
        to the bit, the scalar function's at that volatility.

    Raises
    ------
    ValueError
        Unknown model, quantity or solver, shapes that do not broadcast,
        Series with differing indexes, a frame of more than one dimension,
        or a bad flag (the module's message; a note gives the element's
        index).
    TypeError
        A missing, unexpected or non-numeric input, both ``sigma`` and
        ``price`` as keywords, inputs from more than one library's frames
        or Series (unless ``as_frame=False``), `threads` not an integer (a
        ValueError when it is below 1), `solver` with ``sigma``, or `out`
        with Dask inputs.
    ValueError, TypeError
        An array of `out` that is missing or extra, of another shape or
        layout, read-only, overlapping another or sharing memory with an
        input (ValueError), or not a float64 array (TypeError), named by its
        quantity: ``out['delta']``.
    ImportError
        A frame result without its library (install ``strikeline[pandas]``,
        ``strikeline[polars]`` or ``strikeline[pyarrow]``).

    See Also
    --------
    strikeline.chain.implied_volatility : The implied volatility alone.
    strikeline.polars.greeks : The same, as a Polars expression.
    strikeline.bs_delta : One option at a time: each quantity of each model
        has a scalar function and an ``_array`` function.

    Examples
    --------
    Calls and puts mixed, a number for what all options share; a dict of
    arrays comes back:

    >>> from strikeline import chain
    >>> g = chain.greeks("bs", ["premium", "delta"], flag=["c", "p"], S=100.0,
    ...                  K=[95.0, 105.0], t=0.5, r=0.03, sigma=0.2)
    >>> g["premium"].round(6), g["delta"].round(6)
    (array([9.25109 , 7.615053]), array([ 0.70522 , -0.566796]))

    A pandas DataFrame in, a DataFrame out with its index, a rate per
    option:

    >>> import pandas as pd
    >>> from strikeline import chain
    >>> frame = pd.DataFrame({"flag": ["c", "p", "c"], "S": 100.0,
    ...                       "K": [95.0, 100.0, 105.0], "t": [0.25, 0.5, 1.0],
    ...                       "r": [0.02, 0.025, 0.03], "sigma": 0.2},
    ...                      index=["AUG-95C", "SEP-100P", "DEC-105C"])
    >>> chain.greeks("bs", ["premium", "delta", "gamma"], data=frame).round(6)
               premium     delta     gamma
    AUG-95C   7.213657  0.730040  0.033062
    SEP-100P  5.002907 -0.436795  0.027855
    DEC-105C  7.128065  0.502413  0.019947

    Quotes in, Greeks out: with premiums in a ``price`` column and no
    ``sigma``, each option's implied volatility comes first, and every
    quantity is the one at it:

    >>> import pandas as pd
    >>> from strikeline import chain
    >>> quotes = pd.DataFrame({"flag": ["c", "p", "c"], "S": 100.0,
    ...                        "K": [95.0, 100.0, 105.0], "t": [0.25, 0.5, 1.0],
    ...                        "r": [0.02, 0.025, 0.03], "price": [6.5, 4.9, 7.2]},
    ...                       index=["AUG-95C", "SEP-100P", "DEC-105C"])
    >>> chain.greeks("bs", ["delta", "vega"], data=quotes).round(6)
              implied_volatility     delta      vega
    AUG-95C             0.154819  0.778138  0.148763
    SEP-100P            0.196305 -0.436655  0.278531
    DEC-105C            0.201803  0.503108  0.398930

    An Arrow table in, an Arrow table out (from PyArrow here; a DuckDB
    relation or any other Arrow table is read the same way):

    >>> import pyarrow as pa
    >>> from strikeline import chain
    >>> table = pa.table({"flag": ["c", "p"], "F": [101.5, 101.5],
    ...                   "K": [100.0, 100.0], "t": [0.5, 0.5],
    ...                   "r": [0.03, 0.03], "sigma": [0.2, 0.22]})
    >>> chain.greeks("black76", ["premium", "delta"], data=table)
    pyarrow.Table
    premium: double
    delta: double
    ----
    premium: [[6.364679169758143,5.44260555644439]]
    delta: [[0.5613647916764266,-0.4247146506449257]]

    A chain repriced on every tick: quotes in, the volatilities by the
    second solver, and the results written into arrays kept from call to
    call, which the call returns:

    >>> import numpy as np
    >>> from strikeline import chain
    >>> kept = {name: np.empty(3) for name in ("implied_volatility", "delta", "vega")}
    >>> result = chain.greeks("bs", ["delta", "vega"], flag="c", S=100.0,
    ...                       K=[95.0, 100.0, 105.0], t=0.5, r=0.03,
    ...                       price=[8.0, 5.0, 2.5], solver="householder", out=kept)
    >>> result is kept
    True
    >>> kept["implied_volatility"].round(6), kept["delta"].round(6)
    (array([0.146663, 0.15057 , 0.13894 ]), array([0.755246, 0.576959, 0.384068]))
    """
    try:
        model = _check_model(model)
        quantities = _check_quantities(quantities)
        data = _table(data)
        road = _road("greeks", data, inputs)
        solver = _solver("greeks", road, solver,
                         "sigma" in inputs or (data is not None and _has_column(data, "sigma")))
        return _run("greeks", model, road, quantities, data, as_frame, threads, inputs, solver,
                    out)
    except BaseException as error:
        traceback.clear_frames(error.__traceback__)
        del inputs, data, out  # this frame stays in the traceback as it raises
        raise


def implied_volatility(model, *, data=None, as_frame=None, threads=None, solver="newton",
                       out=None, **inputs):
    """The implied volatility of every element of a chain.

    Parameters
    ----------
    model : {"bs", "bsm", "black76"}
        Black-Scholes, Black-Scholes-Merton or Black-76.
    data : table or mapping, optional
        As in `greeks`.
    as_frame : bool, optional
        A Series (True) or an array (False). By default the form of the
        inputs' library, as in `greeks`: a pandas or Polars Series, a
        PyArrow Array for any Arrow table when pyarrow is installed, and an
        array otherwise.
    threads : int, optional
        As in `greeks`.
    solver : {"newton", "householder"}, default "newton"
        "newton", the module's own solver: each element is, to the bit,
        what ``*_implied_volatility`` gives, NaN where it raises.
        "householder", a second solver, faster and precise to the last bits
        the premium determines, as in `greeks`.
    out : ndarray, optional
        A writable, C-contiguous float64 array of the result's shape that
        the caller keeps, to write the result into; the call returns it.
    **inputs
        ``price, S, K, t, r, flag`` (``F`` for black76; also ``q`` for
        bsm), broadcast together as in `greeks`.

    Returns
    -------
    ndarray, or a pandas or Polars Series, or a PyArrow Array
        float64 in the broadcast shape (`out` itself when given); NaN where
        no volatility gives the price; a null in a Polars or PyArrow result
        where an input is missing, NaN in the others.

    Raises
    ------
    ValueError, TypeError, ImportError
        As `greeks`.

    See Also
    --------
    strikeline.chain.greeks : The quantities at the implied volatility, with
        ``price`` in place of ``sigma``.
    strikeline.polars.implied_volatility : The same, as a Polars expression.
    strikeline.bs_implied_volatility : One option at a time.

    Examples
    --------
    >>> from strikeline import chain
    >>> chain.implied_volatility("bs", price=[6.5, 4.9, 0.01], S=100.0,
    ...                          K=[95.0, 100.0, 150.0], t=0.5, r=0.03,
    ...                          flag="c").round(6)
    array([0.057583, 0.146957, 0.192566])

    A pandas DataFrame in, a Series out with the frame's index:

    >>> import pandas as pd
    >>> from strikeline import chain
    >>> quotes = pd.DataFrame({"flag": ["c", "p", "c"], "S": 100.0,
    ...                        "K": [95.0, 100.0, 105.0], "t": [0.25, 0.5, 1.0],
    ...                        "r": [0.02, 0.025, 0.03], "price": [6.5, 4.9, 7.2]},
    ...                       index=["AUG-95C", "SEP-100P", "DEC-105C"])
    >>> chain.implied_volatility("bs", data=quotes).round(6)
    AUG-95C     0.154819
    SEP-100P    0.196305
    DEC-105C    0.201803
    Name: implied_volatility, dtype: float64

    A tiny premium and one above what a volatility of 5 gives: the
    module's solver stops at its tolerance and its cap, the second solver
    finds the volatility each premium states; ``out=`` takes an array kept
    from call to call:

    >>> import numpy as np
    >>> from strikeline import chain
    >>> price = np.array([1e-12, 0.5, 20.0])
    >>> chain.implied_volatility("bsm", price=price, S=99.38, K=133.5, t=3 / 365,
    ...                          r=0.0431, q=0.012, flag="c").round(6)
    array([0.468751, 2.040095, 5.      ])
    >>> kept = np.empty(3)
    >>> found = chain.implied_volatility("bsm", price=price, S=99.38, K=133.5, t=3 / 365,
    ...                                  r=0.0431, q=0.012, flag="c",
    ...                                  solver="householder", out=kept)
    >>> found is kept
    True
    >>> kept.round(6)
    array([0.466103, 2.040095, 8.42685 ])
    """
    try:
        model = _check_model(model)
        solver = _check_solver(solver)
        data = _table(data)
        return _run("implied_volatility", model, _evaluate.IMPLIED_ROAD, None, data, as_frame,
                    threads, inputs, solver, out)
    except BaseException as error:
        traceback.clear_frames(error.__traceback__)
        del inputs, data, out  # this frame stays in the traceback as it raises
        raise


greeks = _entry(greeks, implied=False)
implied_volatility = _entry(implied_volatility, implied=True)
