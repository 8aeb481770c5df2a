"""European option premiums, implied volatilities and sensitivities under
Black-Scholes (``bs_``), Black-Scholes-Merton (``bsm_``) and Black-76
(``black76_``), as scalar functions and as ``_array`` functions over NumPy
float64 arrays."""

from ._strikeline import *  # noqa: F401,F403
from ._strikeline import __all__, __version__  # noqa: F401
