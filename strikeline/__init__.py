"""European option premiums, implied volatilities and sensitivities under
Black-Scholes (``bs_``), Black-Scholes-Merton (``bsm_``) and Black-76
(``black76_``), as scalar functions and as ``_array`` functions over NumPy
float64 arrays."""

from . import _strikeline
from ._strikeline import *  # noqa: F401,F403

__all__ = list(_strikeline.__all__)
__version__ = _strikeline.__version__
