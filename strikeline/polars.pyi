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
        The implied volatility's solver when ``price`` is given, as in
        ``strikeline.chain.greeks``: ``"newton"`` (the default, the
        module's own) or ``"householder"`` (precise, with no cap, faster).
        A TypeError with ``sigma``.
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
        Unknown model, quantity or solver, or no quantity. When the rows are
        computed: a bad flag (the module's message, with the row's index
        within the batch), shapes that do not broadcast; inside Polars'
        error, with the module's exception type.
    TypeError
        An unexpected input, an input that is neither a name, an
        expression nor a number, or numbers alone; both ``sigma`` and
        ``price``; a solver with ``sigma``.
    """

def implied_volatility(
    model: _Model, *, solver: _Solver = "newton", **inputs: _Input
) -> polars.Expr:
    """The implied volatility of a chain, as a Polars expression.

    Parameters
    ----------
    model : {"bs", "bsm", "black76"}
        Black-Scholes, Black-Scholes-Merton or Black-76.
    solver : {"newton", "householder"}, optional
        As in ``strikeline.chain.implied_volatility``: ``"newton"`` (the
        default, the module's own solver and its bits) or ``"householder"``.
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
    """
