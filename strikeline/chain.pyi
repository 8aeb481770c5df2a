from collections.abc import Mapping, Sequence
from typing import Any, Literal, Protocol, SupportsFloat, TypeAlias, TypeVar, overload

import numpy
import numpy.typing
import pandas
import polars
import pyarrow  # type: ignore[import-untyped]

__all__ = ["greeks", "implied_volatility"]

_Model: TypeAlias = Literal["bs", "bsm", "black76"]
_Quantity: TypeAlias = Literal[
    "premium", "delta", "gamma", "vega", "theta", "rho", "vanna", "charm", "vomma",
    "veta", "speed", "zomma", "color", "ultima", "dual_delta", "dual_gamma",
]
# The implied volatility's solver: the module's own, or the second, precise
# one.
_Solver: TypeAlias = Literal["newton", "householder"]
_Floats: TypeAlias = numpy.typing.NDArray[numpy.float64]
# Arrays the caller keeps for the results (out=), returned as given.
_Out = TypeVar("_Out", bound=Mapping[str, _Floats])

class _ArrowStream(Protocol):
    # A table that hands out its data as an Arrow stream (a DuckDB relation,
    # a nanoarrow stream, ...).
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

class _ArrowArray(Protocol):
    # An Arrow array (a column, or a table as a struct array).
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...

# A number, or many: a sequence, an array of any real dtype, shape and
# strides, a pandas or Polars Series, or an Arrow column. `flag` takes str
# in place of numbers.
_Input: TypeAlias = (
    SupportsFloat | str | Sequence[Any] | numpy.typing.NDArray[Any] | pandas.Series
    | polars.Series | _ArrowStream | _ArrowArray
)
_Data: TypeAlias = (
    pandas.DataFrame | polars.DataFrame | pyarrow.Table | pyarrow.RecordBatch
    | _ArrowStream | _ArrowArray | Mapping[str, Any]
)

@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: _Data | None = None,
    as_frame: Literal[False] | None = None,
    threads: int | None = None,
    solver: _Solver | None = None,
    out: _Out,
    **inputs: _Input,
) -> _Out: ...
@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: _Data | None = None,
    as_frame: Literal[False],
    threads: int | None = None,
    solver: _Solver | None = None,
    out: None = None,
    **inputs: _Input,
) -> dict[str, _Floats]: ...
@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: pandas.DataFrame,
    as_frame: Literal[True] | None = None,
    threads: int | None = None,
    solver: _Solver | None = None,
    out: None = None,
    **inputs: _Input,
) -> pandas.DataFrame: ...
@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: polars.DataFrame,
    as_frame: Literal[True] | None = None,
    threads: int | None = None,
    solver: _Solver | None = None,
    out: None = None,
    **inputs: _Input,
) -> polars.DataFrame: ...
@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: _Data | None = None,
    as_frame: bool | None = None,
    threads: int | None = None,
    solver: _Solver | None = None,
    out: Mapping[str, _Floats] | None = None,
    **inputs: _Input,
) -> Mapping[str, _Floats] | pandas.DataFrame | polars.DataFrame | pyarrow.Table:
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
        The implied volatility's solver on the quotes road (``price``
        given); by default ``"newton"``, the module's own, whose
        volatilities are bit for bit those of the module's
        ``*_implied_volatility`` functions. ``"householder"`` is precise to
        what the quote allows, with no cap on the volatility, and faster:
        0 at the intrinsic value and +inf at the bound, as
        `implied_volatility` says. A solver named with volatilities
        (``sigma``) is a TypeError: there is nothing to solve.
    out : mapping of str to ndarray, optional
        Arrays to write the results into, returned as given, as NumPy's
        ufuncs take them: one for each quantity asked for (and for
        ``implied_volatility`` on the quotes road), each a writable,
        C-contiguous float64 array of the broadcast shape, or the dict a
        previous call returned. The results are then NumPy arrays whatever
        the inputs' library; the bits are those of a call without it. Not
        with Dask inputs, nor with ``as_frame=True``.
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
        a bad flag (the module's message; a note gives the element's
        index), or an array of `out` missing, unasked for, of another
        shape, not C-contiguous, read-only, or sharing memory with another
        or with an input (the message names it: ``out['delta']``).
    TypeError
        A missing, unexpected or non-numeric input, both ``sigma`` and
        ``price`` as keywords, a solver with volatilities (``sigma``),
        inputs from more than one library's frames or Series (unless
        ``as_frame=False``), `threads` not an integer (a ValueError when
        it is below 1), or `out` not a mapping of float64 arrays, or given
        with Dask inputs or ``as_frame=True``.
    ImportError
        A frame result without its library (install ``strikeline[pandas]``,
        ``strikeline[polars]`` or ``strikeline[pyarrow]``).
    """

@overload
def implied_volatility(
    model: _Model,
    *,
    data: _Data | None = None,
    as_frame: Literal[False] | None = None,
    threads: int | None = None,
    solver: _Solver = "newton",
    out: _Floats,
    **inputs: _Input,
) -> _Floats: ...
@overload
def implied_volatility(
    model: _Model,
    *,
    data: _Data | None = None,
    as_frame: Literal[False],
    threads: int | None = None,
    solver: _Solver = "newton",
    out: None = None,
    **inputs: _Input,
) -> _Floats: ...
@overload
def implied_volatility(
    model: _Model,
    *,
    data: pandas.DataFrame,
    as_frame: Literal[True] | None = None,
    threads: int | None = None,
    solver: _Solver = "newton",
    out: None = None,
    **inputs: _Input,
) -> pandas.Series: ...
@overload
def implied_volatility(
    model: _Model,
    *,
    data: polars.DataFrame,
    as_frame: Literal[True] | None = None,
    threads: int | None = None,
    solver: _Solver = "newton",
    out: None = None,
    **inputs: _Input,
) -> polars.Series: ...
@overload
def implied_volatility(
    model: _Model,
    *,
    data: _Data | None = None,
    as_frame: bool | None = None,
    threads: int | None = None,
    solver: _Solver = "newton",
    out: _Floats | None = None,
    **inputs: _Input,
) -> _Floats | pandas.Series | polars.Series | pyarrow.Array:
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
    solver : {"newton", "householder"}, optional
        ``"newton"`` (the default), the module's own solver: bit for bit
        the module's ``*_implied_volatility`` functions, with their range
        (1e-6 at the intrinsic value, at most 5). ``"householder"``: precise
        to what the quote allows, with no cap, and faster;
        NaN exactly where the module's functions raise and for a NaN or
        infinite input, t <= 0, a forward or spot <= 0 or K <= 0; 0 at the
        intrinsic value and +inf at the bound (each within the module's
        slack of 1e-14).
    out : ndarray, optional
        An array to write the implied volatilities into, returned as
        given: writable, C-contiguous, float64, of the broadcast shape, as
        in `greeks`.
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
        As `greeks` (an unknown solver is a ValueError).
    """
