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
