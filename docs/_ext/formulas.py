"""Each function's formula and example, as the reference shows them, from
docs/reference/functions.toml, and the check that keeps the formulas true to
the functions.

The file holds, per model, the notation (d1, d2, the discount factors) and,
per quantity, the formula in LaTeX with a NumPy expression of the same
formula, and an example for the scalar and for the array function. `check`
evaluates every NumPy expression on a few inputs, for a call and a put, and
compares it with what the scalar and the array function return: a formula
that differs from the function by more than rounding is a problem. The
implied volatility has no closed form: its expression is the condition that
its result meets (the premium formula at the result reproduces the price),
which must hold. Nothing here needs Sphinx, so the tests import this module
on its own.
"""

import math
import pathlib
import tomllib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
FILE = ROOT / "docs" / "reference" / "functions.toml"
MODELS = ("bs", "bsm", "black76")
# The inputs a formula is compared on: (underlying, K, t, r, sigma, q), each
# away from the zeros of the quantities, so that a relative tolerance holds.
POINTS = ((100.0, 95.0, 0.5, 0.03, 0.25, 0.01),
          (80.0, 100.0, 1.5, 0.05, 0.4, 0.02),
          (120.0, 100.0, 0.1, 0.01, 0.15, 0.03))
# A formula evaluated in NumPy and the function differ by rounding alone:
# far less than this, relative.
RTOL = 1e-9
ATOL = 1e-13

_erfc = np.frompyfunc(math.erfc, 1, 1)


def Phi(x):
    """The standard normal distribution function."""
    return np.asarray(_erfc(-np.asarray(x, dtype=float) / math.sqrt(2.0)), dtype=float) / 2


def phi(x):
    """The standard normal density."""
    return np.exp(-np.asarray(x, dtype=float) ** 2 / 2) / math.sqrt(2 * math.pi)


FUNCTIONS = {"exp": np.exp, "log": np.log, "sqrt": np.sqrt, "abs": np.abs,
             "Phi": Phi, "phi": phi}


def load(path=FILE):
    with open(path, "rb") as file:
        return tomllib.load(file)


def evaluate(expression, names):
    return eval(expression, {"__builtins__": {}}, dict(names))  # the file is the project's own


def inputs(model, flag, points=POINTS):
    """The names a formula of `model` sees: the model's inputs as arrays over
    `points`, w (1 for a call, -1 for a put) and the functions."""
    X, K, t, r, sigma, q = (np.array(column) for column in zip(*points))
    names = {"K": K, "t": t, "r": r, "sigma": sigma, "w": 1.0 if flag == "c" else -1.0,
             **FUNCTIONS}
    names["F" if model == "black76" else "S"] = X
    if model == "bsm":
        names["q"] = q
    return names


def with_notation(entry, names):
    """`names` and the model's notation (d1, d2, D, ...) evaluated in order."""
    names = dict(names)
    for term in entry["notation"]:
        names[term["name"]] = evaluate(term["numpy"], names)
    return names


SINGLE = ("r", "q")  # one value per call, in an array call too
PER_OPTION = ("S", "F", "K", "t", "r", "sigma", "q")


def calls(scalar, array, params, values, flag):
    """What the scalar function and the array function (on one-element
    arrays) return for each input point: `values` maps each parameter to its
    values over the points."""
    count = len(next(iter(values.values())))
    got = {"scalar": [], "array": []}
    for i in range(count):
        point = {name: float(values[name][i]) for name in values}
        got["scalar"].append(scalar(*[flag if p == "flag" else point[p] for p in params]))
        got["array"].append(array(*[flag if p == "flag" else point[p] if p in SINGLE
                                    else np.array([point[p]]) for p in params])[0])
    return {kind: np.array(results) for kind, results in got.items()}


def close(got, expected):
    got, expected = np.asarray(got, dtype=float), np.asarray(expected, dtype=float)
    return bool(np.all(np.isclose(got, expected, rtol=RTOL, atol=ATOL)))


def check_formula(functions, quantities, model, row, module):
    """The problems of one quantity's formula under one model, for the scalar
    and the array function."""
    entry = functions[model]
    formula = entry[row["key"]]["numpy"]
    name = row["names"][model]
    params = quantities["models"][model][row["params"] + "_params"]
    scalar, array = getattr(module, name), getattr(module, name + "_array")
    problems = []
    for flag in "cp":
        names = with_notation(entry, inputs(model, flag))
        values = {p: names[p] for p in PER_OPTION if p in names}
        if row["params"] == "implied":
            # The price of each point is the model's premium at its sigma.
            price_name = next(r for r in quantities["quantity"] if r["key"] == "price")["names"][model]
            option_params = quantities["models"][model]["option_params"]
            values["price"] = calls(getattr(module, price_name), getattr(module, price_name + "_array"),
                                    option_params, values, flag)["scalar"]

            def V(sigma, names=names):
                return evaluate(entry["price"]["numpy"],
                                with_notation(entry, {**names, "sigma": sigma}))

            for kind, result in calls(scalar, array, params, values, flag).items():
                holds = evaluate(formula, {**names, "V": V, "price": values["price"],
                                           "result": result})
                if not np.all(holds):
                    problems.append(f"{name}{'' if kind == 'scalar' else '_array'} ({flag!r}): "
                                    f"the condition {formula} does not hold for the results "
                                    f"{result.tolist()}")
            continue
        expected = evaluate(formula, names)
        for kind, got in calls(scalar, array, params, values, flag).items():
            if not close(got, expected):
                problems.append(f"{name}{'' if kind == 'scalar' else '_array'} ({flag!r}): "
                                f"the function gives {got.tolist()}, the formula {formula} "
                                f"gives {np.broadcast_to(expected, got.shape).tolist()}")
    return problems


def missing(functions, quantities, models=MODELS):
    """What functions.toml lacks or has too much of, against quantities.toml:
    every quantity of every model needs a formula in LaTeX and NumPy, and an
    example for its scalar and its array function that calls that function."""
    problems = []
    keys = [row["key"] for row in quantities["quantity"]]
    for model in models:
        entry = functions.get(model, {})
        if not entry.get("notation"):
            problems.append(f"{model}: no notation")
        for row in quantities["quantity"]:
            key, name = row["key"], row["names"][model]
            given = entry.get(key)
            if given is None:
                problems.append(f"{model}.{key}: no formula and no examples for {name}")
                continue
            for field in ("latex", "numpy"):
                if not given.get(field):
                    problems.append(f"{model}.{key}: no {field} formula for {name}")
            for field, function in (("example", name), ("array_example", name + "_array")):
                text = given.get(field, "")
                if f"sl.{function}(" not in text:
                    problems.append(f"{model}.{key}: the {field} does not call sl.{function}")
        problems += [f"{model}.{key}: in functions.toml, not a quantity of quantities.toml"
                     for key in entry if key != "notation" and key not in keys]
    return problems


def check(functions, quantities, module, models=MODELS):
    """Every problem of functions.toml under `models`: what it lacks, and
    every formula that does not give what its function returns."""
    problems = missing(functions, quantities, models)
    if problems:
        return problems
    for model in models:
        for row in quantities["quantity"]:
            try:
                problems += check_formula(functions, quantities, model, row, module)
            except Exception as error:  # a formula that does not even evaluate
                problems.append(f"{row['names'][model]}: the formula could not be evaluated: "
                                f"{type(error).__name__}: {error}")
    return problems
