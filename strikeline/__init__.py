"""European option premiums, implied volatilities and sensitivities under
Black-Scholes (``bs_``), Black-Scholes-Merton (``bsm_``) and Black-76
(``black76_``), as scalar functions and as ``_array`` functions over NumPy
float64 arrays."""

try:
    from . import _strikeline
except ImportError as error:
    # Said plainly when the module is not where the package is (a Python
    # started in a checkout finds the source folder first); any other
    # failure to load it speaks for itself.
    from ._import_error import missing_module_error

    plain = missing_module_error(__path__[0])
    if plain is None:
        raise
    raise plain from error
from ._strikeline import *  # noqa: F401,F403

__all__ = list(_strikeline.__all__)
__version__ = _strikeline.__version__
