from collections.abc import Sequence
from typing import Literal, TypeAlias

import polars

__all__ = ["greeks", "implied_volatility"]

_Model: TypeAlias = Literal["bs", "bsm", "black76"]
_Quantity: TypeAlias = Literal[
    "premium", "delta", "gamma", "vega", "theta", "rho", "vanna", "charm", "vomma",
    "veta", "speed", "zomma", "color", "ultima", "dual_delta", "dual_gamma",
]
# The implied volatility's solver: the module's own, or the second, precise
# one.
_Solver: TypeAlias = Literal["newton", "householder"]
# A column name, an expression, or a number; flag="c", "p", "call" or "put"
# (any case) is a flag for every row.
_Input: TypeAlias = str | polars.Expr | float

def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    solver: _Solver | None = None,
    **inputs: _Input,
) -> polars.Expr:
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

def implied_volatility(
    model: _Model, *, solver: _Solver = "newton", **inputs: _Input
) -> polars.Expr:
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
