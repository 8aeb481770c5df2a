"""Whole chains as Polars expressions, for DataFrames and LazyFrames alike.

    import polars as pl
    from strikeline import polars as slp

    frame.with_columns(slp.greeks("bsm", ["delta", "gamma"]))          # a struct column
    frame.lazy().select(slp.implied_volatility("bs", flag=pl.lit("c"))).collect()

An input is a column name (str, as everywhere in Polars), an expression or
a number; an input not given is the column of its own name. The flag's texts
"c", "p", "call" and "put" (in any case) are the one exception: flag="c" is
a call for every row, not a column named "c". Polars hands
the expression its rows a batch at a time: each batch goes through
strikeline.chain on one thread (Polars keeps its own threads busy), and
every element is, to the bit, what the module's scalar function returns.

An error raised for a batch keeps its type and its message, notes included,
inside Polars' own error; a row number in it counts within the batch.
"""

import functools
import re
from decimal import Decimal
from numbers import Real

try:
    import polars as pl
except ImportError as error:
    raise ImportError("strikeline.polars needs Polars; install the extra strikeline[polars]") \
        from error

from . import _evaluate, chain

__all__ = ["greeks", "implied_volatility"]

# The texts that, given as flag=, are one flag for every row rather than the
# name of a column (in any case); any other str names a column.
_LITERAL_FLAGS = frozenset({"c", "p", "call", "put"})


def greeks(model, quantities=None, *, solver=None, **inputs):
    """The premium and sensitivities as a struct expression; see polars.pyi."""
    model = _evaluate.check_model(model)
    quantities = _evaluate.check_quantities(quantities)
    if not quantities:
        raise ValueError("greeks() needs at least one quantity: a Polars struct has fields")
    road = chain._road("greeks", None, inputs)
    solver = chain._solver("greeks", road, solver, "sigma" in inputs)
    wanted = ((_evaluate.IMPLIED,) if road == _evaluate.QUOTES else ()) + quantities
    dtype = pl.Struct({name: pl.Float64 for name in wanted})
    return _expression("greeks", model, road, quantities, inputs, dtype,
                       solver).alias("greeks")


def implied_volatility(model, *, solver="newton", **inputs):
    """The implied volatility as an expression; see polars.pyi."""
    model = _evaluate.check_model(model)
    solver = _evaluate.check_solver(solver)
    return _expression("implied_volatility", model, _evaluate.IMPLIED_ROAD, None, inputs,
                       pl.Float64, solver).alias(_evaluate.IMPLIED)


def _expression(caller, model, road, quantities, inputs, dtype, solver):
    """The model's inputs on `road` as expressions (a name is a column, a
    missing input the column of its own name) and numbers, mapped batch by
    batch through the chain."""
    names = _evaluate.input_names(model, road)
    unknown = [name for name in inputs if name not in names]
    if unknown:
        raise TypeError(f"{caller}() got {'an unexpected input' if len(unknown) == 1 else 'unexpected inputs'} "
                        + ", ".join(repr(name) for name in unknown)
                        + f"; model {model!r} takes " + ", ".join(names))
    columns, expressions, numbers = [], [], {}
    for name in names:
        value = inputs.get(name, name)
        if name == "flag" and isinstance(value, str) and value.casefold() in _LITERAL_FLAGS:
            # A flag for every row, as in strikeline.chain: kept out of the frame.
            numbers[name] = value
            continue
        if isinstance(value, str):
            value = pl.col(value)
        if isinstance(value, pl.Expr):
            columns.append(name)
            expressions.append(value)
        elif isinstance(value, (Real, Decimal)):
            # Kept out of the frame: the chain converts it as any number.
            numbers[name] = value
        else:
            raise TypeError(f"argument '{name}': give a column name, a Polars expression or a "
                            f"number, not '{type(value).__name__}'")
    if not expressions:
        raise TypeError(f"{caller}() got numbers alone, which make no rows: give at least one "
                        "input as a column name or an expression (or use strikeline.chain)")
    batch = functools.partial(_batch, caller, model, road, quantities, tuple(columns), numbers,
                              solver)
    return pl.map_batches(expressions, batch, return_dtype=dtype, is_elementwise=True)


def _batch(caller, model, road, quantities, columns, numbers, solver, series):
    """One batch of rows through the chain, on one thread: a struct Series
    of the quantities, or the implied volatility's Series."""
    inputs = dict(numbers)
    inputs.update(zip(columns, series))
    try:
        result = chain._run(caller, model, road, quantities, None, True, 1, inputs, solver)
    except Exception as error:
        raise _with_notes_in_message(error, _row_of(model, road, inputs, error)) from None
    return result.to_struct() if isinstance(result, pl.DataFrame) else result


def _row_of(model, road, inputs, error):
    """The inputs of the row that an error's note points at by its index
    in the batch, as "name=value" texts in the model's order, so that the row
    can be found in the frame; None when no note points at one."""
    for note in getattr(error, "__notes__", None) or ():
        found = _INDEX.search(note)
        if found is not None:
            break
    else:
        return None
    row = int(found.group(1))
    shown = []
    for name in _evaluate.input_names(model, road):
        value = inputs.get(name)
        if isinstance(value, pl.Series):
            if len(value) == 1:
                value = value[0]
            elif row < len(value):
                value = value[row]
            else:
                return None
        shown.append(f"{name}={value!r}")
    return ", ".join(shown)


# The index that a note of the chain gives for an element of a batch.
_INDEX = re.compile(r"\bat index (\d+)\b")


def _with_notes_in_message(error, row=None):
    """The error with its notes written into its message, since Polars
    raises a new error of the same type from the message alone; an index
    in a note counts the rows of the batch, so the inputs of its row are
    shown too (`row`)."""
    notes = getattr(error, "__notes__", None)
    if not notes:
        return error
    if any(" index " in note for note in notes):
        notes = [*notes, "(the index counts the rows of the batch that Polars passed)"]
        if row is not None:
            notes.append(f"that row's inputs: {row}")
    try:
        return type(error)("\n".join([str(error), *notes]))
    except Exception:  # noqa: BLE001 - an exception type of unusual shape: as it is
        return error
