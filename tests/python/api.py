"""The module's public surface, written out independently of the module:
names in registration order and the parameter list of every function."""

MODELS = ("black76", "bsm", "bs")
PREMIUM = {"black76": "black76_black", "bsm": "bsm_black_scholes_merton",
           "bs": "bs_black_scholes"}
FIRST = ("price", "implied_volatility", "delta", "gamma", "vega", "theta", "rho")
HIGHER = ("vanna", "charm", "vomma", "speed", "zomma", "color", "veta",
          "ultima", "dual_delta", "dual_gamma")
KIND_FREE = ("gamma", "vega", "vanna", "vomma", "veta", "speed", "zomma",
             "color", "ultima", "dual_gamma")

GREEK_PARAMS = {
    "bs": ("flag", "S", "K", "t", "r", "sigma"),
    "bsm": ("flag", "S", "K", "t", "r", "sigma", "q"),
    "black76": ("flag", "F", "K", "t", "r", "sigma"),
}
IMPLIED_PARAMS = {
    "bs": ("price", "S", "K", "t", "r", "flag"),
    "bsm": ("price", "S", "K", "t", "r", "q", "flag"),
    "black76": ("price", "F", "K", "r", "t", "flag"),
}
ARRAY_PARAMS = {  # in the order the array checks visit them
    ("bs", False): ("S", "K", "t", "sigma"),
    ("bsm", False): ("S", "K", "t", "sigma"),
    ("black76", False): ("F", "K", "t", "sigma"),
    ("bs", True): ("price", "S", "K", "t"),
    ("bsm", True): ("price", "S", "K", "t"),
    ("black76", True): ("price", "F", "K", "t"),
}


def function_name(model, quantity, array=False):
    base = PREMIUM[model] if quantity == "price" else f"{model}_{quantity}"
    return base + ("_array" if array else "")


def params(model, quantity):
    return IMPLIED_PARAMS[model] if quantity == "implied_volatility" else GREEK_PARAMS[model]


def registration_order():
    """(name, model, quantity, is_array) for all 102 functions, in order."""
    rows = []
    for model in MODELS:
        for group in (FIRST, HIGHER):
            for array in (False, True):
                rows += [(function_name(model, q, array), model, q, array) for q in group]
    return rows


def length_message(model, quantity):
    names = ARRAY_PARAMS[(model, quantity == "implied_volatility")]
    return ", ".join(names) + " arrays must have equal length"
