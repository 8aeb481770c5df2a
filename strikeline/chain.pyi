from collections.abc import Mapping, Sequence
from typing import Any, Literal, Protocol, SupportsFloat, TypeAlias, overload

import numpy
import numpy.typing
from pandas import DataFrame, Series

__all__ = ["greeks", "implied_volatility"]

_Model: TypeAlias = Literal["bs", "bsm", "black76"]
_Quantity: TypeAlias = Literal[
    "premium", "delta", "gamma", "vega", "theta", "rho", "vanna", "charm", "vomma",
    "veta", "speed", "zomma", "color", "ultima", "dual_delta", "dual_gamma",
]
_Floats: TypeAlias = numpy.typing.NDArray[numpy.float64]

class _ArrowStream(Protocol):
    # An Arrow table or column (PyArrow, Polars, DuckDB, nanoarrow...).
    def __arrow_c_stream__(self, requested_schema: Any = None, /) -> Any: ...

class _ArrowArray(Protocol):
    def __arrow_c_array__(self, requested_schema: Any = None, /) -> Any: ...

# A number, or many: a sequence, an array of any real dtype, shape and
# strides, a Series or an Arrow column. `flag` takes str in place of numbers.
_Input: TypeAlias = (
    SupportsFloat | str | Sequence[Any] | numpy.typing.NDArray[Any] | Series
    | _ArrowStream | _ArrowArray
)
_Data: TypeAlias = DataFrame | Mapping[str, Any] | _ArrowStream | _ArrowArray

@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: _Data | None = None,
    as_frame: Literal[True],
    threads: int | None = None,
    **inputs: _Input,
) -> DataFrame: ...
@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: _Data | None = None,
    as_frame: Literal[False],
    threads: int | None = None,
    **inputs: _Input,
) -> dict[str, _Floats]: ...
@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: DataFrame,
    as_frame: None = None,
    threads: int | None = None,
    **inputs: _Input,
) -> DataFrame: ...
@overload
def greeks(
    model: _Model,
    quantities: Sequence[_Quantity] | _Quantity | None = None,
    *,
    data: _Data | None = None,
    as_frame: None = None,
    threads: int | None = None,
    **inputs: _Input,
) -> dict[str, _Floats] | DataFrame:
    """The premium and sensitivities of a whole chain in one call.

    Parameters
    ----------
    model : {"bs", "bsm", "black76"}
        Black-Scholes, Black-Scholes-Merton or Black-76.
    quantities : sequence of str or str, optional
        Names among premium, delta, gamma, vega, theta, rho, vanna, charm,
        vomma, veta, speed, zomma, color, ultima, dual_delta, dual_gamma.
        All sixteen, in that order, by default.
    data : DataFrame, Arrow table or mapping, optional
        Columns by name; an input not given as a keyword is its column. An
        Arrow table (PyArrow, Polars, a DuckDB relation...) is read once.
    as_frame : bool, optional
        A DataFrame (True) or a dict of arrays (False). By default a
        DataFrame when `data` is one or any input is a Series.
    threads : int, optional
        Threads for the pass over the chain, which runs with the
        interpreter lock released. By default the machine's cores (or the
        ``STRIKELINE_NUM_THREADS`` environment variable) for a chain large
        enough to pay, and one thread for a smaller one; Dask inputs take
        one thread per task. The results do not depend on it.
    **inputs
        ``flag, S, K, t, r, sigma`` (``F`` for black76; also ``q`` for
        bsm): numbers, sequences, arrays or Series, broadcast together.
        ``flag`` is a str or an array of str; ``r`` and ``q`` may vary.

    Returns
    -------
    dict of str to ndarray, or DataFrame
        Each quantity, float64, in the broadcast shape; a frame carries
        the index of the input's Series or DataFrame.

    Raises
    ------
    ValueError
        Unknown model or quantity, shapes that do not broadcast, Series
        with differing indexes, a frame of more than one dimension, or a
        bad flag (the module's message; a note gives the element's index).
    TypeError
        A missing, unexpected or non-numeric input, or `threads` not an
        integer (a ValueError when it is below 1).
    ImportError
        A frame result without pandas (install ``strikeline[pandas]``).
    """

@overload
def implied_volatility(
    model: _Model,
    *,
    data: _Data | None = None,
    as_frame: Literal[True],
    threads: int | None = None,
    **inputs: _Input,
) -> Series: ...
@overload
def implied_volatility(
    model: _Model,
    *,
    data: _Data | None = None,
    as_frame: Literal[False],
    threads: int | None = None,
    **inputs: _Input,
) -> _Floats: ...
@overload
def implied_volatility(
    model: _Model,
    *,
    data: DataFrame,
    as_frame: None = None,
    threads: int | None = None,
    **inputs: _Input,
) -> Series: ...
@overload
def implied_volatility(
    model: _Model,
    *,
    data: _Data | None = None,
    as_frame: None = None,
    threads: int | None = None,
    **inputs: _Input,
) -> _Floats | Series:
    """The implied volatility of every element of a chain.

    Parameters
    ----------
    model : {"bs", "bsm", "black76"}
        Black-Scholes, Black-Scholes-Merton or Black-76.
    data : DataFrame, Arrow table or mapping, optional
        Columns by name; an input not given as a keyword is its column. An
        Arrow table (PyArrow, Polars, a DuckDB relation...) is read once.
    as_frame : bool, optional
        A Series (True) or an array (False). By default a Series when
        `data` is a DataFrame or any input is a Series.
    threads : int, optional
        As in `greeks`.
    **inputs
        ``price, S, K, t, r, flag`` (``F`` for black76; also ``q`` for
        bsm), broadcast together as in `greeks`.

    Returns
    -------
    ndarray or Series
        float64 in the broadcast shape; NaN where no volatility gives the
        price.

    Raises
    ------
    ValueError, TypeError, ImportError
        As `greeks`.
    """
