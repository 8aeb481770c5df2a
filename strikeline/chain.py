"""Whole option chains in one call.

``greeks`` and ``implied_volatility`` take a chain as it comes: numbers,
sequences, NumPy arrays of any real dtype, shape and strides, pandas Series
or the columns of a DataFrame, Arrow columns and tables (PyArrow, Polars,
DuckDB, nanoarrow: anything with the Arrow PyCapsule interface), with the
option kind and the rates free to vary per element. The inputs are
broadcast together, and each quantity comes back with the broadcast shape,
or as a pandas frame carrying the input's index.

The chain is evaluated in one native pass over its elements, all requested
quantities together, with the interpreter lock released and on the
machine's cores when the chain is large enough (``threads`` chooses). Every
element is, to the bit, what the module's scalar function returns for that
element's inputs.

    from strikeline import chain
    chain.greeks("bsm", ["delta", "gamma"], data=frame)

This module resolves the inputs (keywords and columns), frames and indexes,
and hands Dask collections to the Dask road; the door and the evaluation
are the engine's (``_engine``, through ``_evaluate``). A call with plain
keyword inputs alone (numbers, str, NumPy arrays, lists, tuples) goes
through the engine in one step.
"""

import difflib
import functools
import traceback
from collections.abc import Mapping

from . import _engine, _evaluate
from ._evaluate import (  # noqa: F401 - _broadcast_shape is for the tests
    IMPLIED as _IMPLIED,
    PANDAS_EXTRA as _PANDAS_EXTRA,
    broadcast_shape as _broadcast_shape,
    check_model as _check_model,
    check_quantities as _check_quantities,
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


def _evaluate_implied(model, inputs, *, index_offset=None, threads=None):
    """The NumPy road of `implied_volatility`: one float64 array of the
    broadcast shape, NaN where no volatility gives the price."""
    return _evaluate.evaluate(_check_model(model), None, inputs, road=_evaluate.IMPLIED_ROAD,
                              index_offset=index_offset, threads=threads)


# --------------------------------------------------------------- pandas and Dask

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


def _import_pandas():
    try:
        import pandas
    except ImportError as error:
        raise ImportError("a frame result needs pandas; install the extra "
                          f"{_PANDAS_EXTRA}, or pass as_frame=False") from error
    return pandas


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


def _check_frame(shape, labels, owner):
    if len(shape) != 1:
        raise ValueError(f"a frame holds one-dimensional results, but the inputs broadcast "
                         f"to shape {shape}; pass as_frame=False for arrays")
    if labels is not None and len(labels) != shape[0]:
        raise ValueError(f"the index of {owner} has {len(labels)} labels for "
                         f"{shape[0]} results")
    if labels is None:
        _import_pandas()


def _run(caller, model, road, quantities, data, as_frame, threads, inputs):
    values = _resolve(caller, model, road, data, inputs)
    if _is_dask(values, data):
        plain = [name for name, value in values.items() if _evaluate._is_pandas(value)]
        if plain:
            raise TypeError(f"{caller}() cannot mix pandas Series ({', '.join(map(repr, plain))}) "
                            "with Dask inputs; make them Dask collections too")
        from . import _dask
        if road == _evaluate.IMPLIED_ROAD:
            return _dask.implied_volatility(model, values, data=data, as_frame=as_frame,
                                            threads=threads)
        return _dask.greeks(model, quantities, values, data=data, as_frame=as_frame,
                            threads=threads, road=road)
    as_frame, labels, owner = _frame_index(values, data, as_frame)
    prepared = _evaluate.prepare(model, quantities, values, road=road, labels=labels)
    if as_frame:
        _check_frame(prepared.shape, labels, owner)
    block, outputs = prepared.run(threads)
    if not as_frame:
        if road == _evaluate.IMPLIED_ROAD:
            return outputs[0]
        return dict(zip(prepared.names, outputs))
    pandas = _import_pandas()
    if road == _evaluate.IMPLIED_ROAD:
        return pandas.Series(outputs[0], index=labels, name=_IMPLIED, copy=False)
    # The block of results as the frame's one block of columns, with no copy.
    columns = pandas.Index(list(prepared.names), dtype=object)
    return pandas.DataFrame(block.T, index=labels, columns=columns, copy=False)


def _table(data):
    """`data` as the chain reads it: an Arrow table (a PyArrow Table or
    RecordBatch, a Polars DataFrame, a DuckDB relation...) taken whole, once,
    as a mapping of its columns; a pandas or Dask frame, a mapping or
    anything else as it is."""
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


def greeks(model, quantities=None, *, data=None, as_frame=None, threads=None, **inputs):
    """The premium and sensitivities of a whole chain; see chain.pyi."""
    try:
        model = _check_model(model)
        quantities = _check_quantities(quantities)
        data = _table(data)
        road = _road("greeks", data, inputs)
        return _run("greeks", model, road, quantities, data, as_frame, threads, inputs)
    except BaseException as error:
        traceback.clear_frames(error.__traceback__)
        del inputs, data  # this frame stays in the traceback as it raises
        raise


def implied_volatility(model, *, data=None, as_frame=None, threads=None, **inputs):
    """The implied volatility of every element of a chain; see chain.pyi."""
    try:
        model = _check_model(model)
        data = _table(data)
        return _run("implied_volatility", model, _evaluate.IMPLIED_ROAD, None, data, as_frame,
                    threads, inputs)
    except BaseException as error:
        traceback.clear_frames(error.__traceback__)
        del inputs, data  # this frame stays in the traceback as it raises
        raise


greeks = _entry(greeks, implied=False)
implied_volatility = _entry(implied_volatility, implied=True)
