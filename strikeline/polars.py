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
    """The premium and sensitivities of a chain, as a Polars expression.

    Parameters
    ----------
    model : {"bs", "bsm", "black76"}
        Black-Scholes, Black-Scholes-Merton or Black-76.
    quantities : sequence of str or str, optional
        Names among premium, delta, gamma, vega, theta, rho, vanna, charm,
        vomma, veta, speed, zomma, color, ultima, dual_delta, dual_gamma.
        All sixteen, in that order, by default.
    solver : {"newton", "householder"}, optional
        How the quotes road finds each row's implied volatility, as in
        `strikeline.chain.greeks`; "newton" when not given.
    **inputs
        ``flag, S, K, t, r, sigma`` (``F`` for black76; also ``q`` for
        bsm): each a column name, an expression or a number; an input not
        given is the column of its own name. A str is a column's name,
        except that ``flag`` given as ``"c"``, ``"p"``, ``"call"`` or
        ``"put"`` (in any case) is that flag for every row; a column of
        such a name is then given as ``pl.col("c")``. Quoted premiums
        ``price`` in place of ``sigma`` give the quantities at their
        implied volatility.

    Returns
    -------
    Expr
        A struct named ``greeks`` with one float64 field per quantity, in
        order, the implied volatility first when ``price`` is given. It
        works in ``select`` and ``with_columns`` of a DataFrame or a
        LazyFrame, with the streaming engine too; each batch of rows goes
        through the chain on one thread, and every element is the scalar
        function's.

    Raises
    ------
    ValueError
        Unknown model, quantity or solver, or no quantity. When the rows
        are computed: a bad flag (the module's message, with the row's
        index within the batch), shapes that do not broadcast; inside
        Polars' error, with the module's exception type.
    TypeError
        An unexpected input, an input that is neither a name, an
        expression nor a number, or numbers alone; both ``sigma`` and
        ``price``; `solver` with ``sigma``.

    See Also
    --------
    strikeline.polars.implied_volatility : The implied volatility alone.
    strikeline.chain.greeks : The same on a DataFrame, a table or arrays.

    Examples
    --------
    Calls alone, so the flag is a literal; the struct's fields as columns;
    the streaming engine:

    >>> import polars as pl
    >>> from strikeline import polars as slp
    >>> options = pl.LazyFrame({"S": 100.0, "K": [95.0, 100.0, 105.0],
    ...                         "t": [0.25, 0.5, 1.0], "r": [0.02, 0.025, 0.03],
    ...                         "sigma": 0.2})
    >>> (options.with_columns(slp.greeks("bs", ["delta", "gamma"], flag=pl.lit("c")))
    ...         .unnest("greeks").collect(engine="streaming"))
    shape: (3, 7)
    ┌───────┬───────┬──────┬───────┬───────┬──────────┬──────────┐
    │ S     ┆ K     ┆ t    ┆ r     ┆ sigma ┆ delta    ┆ gamma    │
    │ ---   ┆ ---   ┆ ---  ┆ ---   ┆ ---   ┆ ---      ┆ ---      │
    │ f64   ┆ f64   ┆ f64  ┆ f64   ┆ f64   ┆ f64      ┆ f64      │
    ╞═══════╪═══════╪══════╪═══════╪═══════╪══════════╪══════════╡
    │ 100.0 ┆ 95.0  ┆ 0.25 ┆ 0.02  ┆ 0.2   ┆ 0.73004  ┆ 0.033062 │
    │ 100.0 ┆ 100.0 ┆ 0.5  ┆ 0.025 ┆ 0.2   ┆ 0.563205 ┆ 0.027855 │
    │ 100.0 ┆ 105.0 ┆ 1.0  ┆ 0.03  ┆ 0.2   ┆ 0.502413 ┆ 0.019947 │
    └───────┴───────┴──────┴───────┴───────┴──────────┴──────────┘

    Quotes in, Greeks out: ``price=`` names the column of premiums, and the
    implied volatility comes first:

    >>> import polars as pl
    >>> from strikeline import polars as slp
    >>> quotes = pl.LazyFrame({"flag": ["c", "p", "c"], "S": 100.0,
    ...                        "K": [95.0, 100.0, 105.0], "t": [0.25, 0.5, 1.0],
    ...                        "r": [0.02, 0.025, 0.03], "price": [6.5, 4.9, 7.2]})
    >>> (quotes.select("K", slp.greeks("bs", ["delta", "vega"], price="price"))
    ...        .unnest("greeks").collect(engine="streaming"))
    shape: (3, 4)
    ┌───────┬────────────────────┬───────────┬──────────┐
    │ K     ┆ implied_volatility ┆ delta     ┆ vega     │
    │ ---   ┆ ---                ┆ ---       ┆ ---      │
    │ f64   ┆ f64                ┆ f64       ┆ f64      │
    ╞═══════╪════════════════════╪═══════════╪══════════╡
    │ 95.0  ┆ 0.154819           ┆ 0.778138  ┆ 0.148763 │
    │ 100.0 ┆ 0.196305           ┆ -0.436655 ┆ 0.278531 │
    │ 105.0 ┆ 0.201803           ┆ 0.503108  ┆ 0.39893  │
    └───────┴────────────────────┴───────────┴──────────┘
    """
    model = _evaluate.check_model(model)
    quantities = _evaluate.check_quantities(quantities)
    if not quantities:
        raise ValueError("greeks() needs at least one quantity: a Polars struct has fields")
    road = chain._road("greeks", None, inputs)
    # An expression sees no frame's columns: a column of premiums is named.
    solver = chain._solver("greeks", road, solver, "sigma" in inputs,
                           "name the column of premiums, price='price',")
    wanted = ((_evaluate.IMPLIED,) if road == _evaluate.QUOTES else ()) + quantities
    dtype = pl.Struct({name: pl.Float64 for name in wanted})
    return _expression("greeks", model, road, quantities, inputs, dtype,
                       solver).alias("greeks")


def implied_volatility(model, *, solver="newton", **inputs):
    """The implied volatility of a chain, as a Polars expression.

    Parameters
    ----------
    model : {"bs", "bsm", "black76"}
        Black-Scholes, Black-Scholes-Merton or Black-76.
    solver : {"newton", "householder"}, default "newton"
        As in `strikeline.chain.implied_volatility`.
    **inputs
        ``price, S, K, t, r, flag`` (``F`` for black76; also ``q`` for
        bsm), as in `greeks`.

    Returns
    -------
    Expr
        float64, named ``implied_volatility``; NaN where no volatility
        gives the price.

    Raises
    ------
    ValueError, TypeError
        As `greeks`.

    See Also
    --------
    strikeline.polars.greeks : The quantities at the implied volatility.
    strikeline.chain.implied_volatility : The same on a DataFrame, a table or
        arrays.

    Examples
    --------
    >>> import polars as pl
    >>> from strikeline import polars as slp
    >>> quotes = pl.LazyFrame({"S": 100.0, "K": [95.0, 100.0, 105.0],
    ...                        "t": [0.25, 0.5, 1.0], "r": [0.02, 0.025, 0.03],
    ...                        "price": [6.5, 4.9, 7.2]})
    >>> (quotes.with_columns(slp.implied_volatility("bs", flag=pl.lit("c")))
    ...        .collect(engine="streaming"))
    shape: (3, 6)
    ┌───────┬───────┬──────┬───────┬───────┬────────────────────┐
    │ S     ┆ K     ┆ t    ┆ r     ┆ price ┆ implied_volatility │
    │ ---   ┆ ---   ┆ ---  ┆ ---   ┆ ---   ┆ ---                │
    │ f64   ┆ f64   ┆ f64  ┆ f64   ┆ f64   ┆ f64                │
    ╞═══════╪═══════╪══════╪═══════╪═══════╪════════════════════╡
    │ 100.0 ┆ 95.0  ┆ 0.25 ┆ 0.02  ┆ 6.5   ┆ 0.154819           │
    │ 100.0 ┆ 100.0 ┆ 0.5  ┆ 0.025 ┆ 4.9   ┆ 0.151676           │
    │ 100.0 ┆ 105.0 ┆ 1.0  ┆ 0.03  ┆ 7.2   ┆ 0.201803           │
    └───────┴───────┴──────┴───────┴───────┴────────────────────┘
    """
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
