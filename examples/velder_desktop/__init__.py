"""Velder desktop, demo edition.

A small stand-in for the desktop application that the bundle's starter
launches: it prices an option chain with strikeline and prints it. It is
not part of the product; it only shows that the bundled interpreter finds
strikeline and NumPy in the application directory.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

import strikeline

MODELS = ("bs", "bsm", "black76")


def strike_ladder(underlying: float, steps: int, spacing: float) -> np.ndarray:
    """Strikes around the underlying, rounded to the ladder spacing."""
    centre = round(underlying / spacing) * spacing
    return centre + spacing * np.arange(-steps, steps + 1, dtype=np.float64)


PREMIUM = {"bs": "bs_black_scholes", "bsm": "bsm_black_scholes_merton", "black76": "black76_black"}
HIGHER = ("vanna", "charm", "vomma", "veta", "speed", "zomma", "color", "ultima",
          "dual_delta", "dual_gamma")
# Charm, veta and color are per year of time to expiry; the others are plain
# derivatives (by the underlying, by volatility as a decimal, by the strike).
PER_YEAR = ("charm", "veta", "color")


def quantity(model: str, name: str, flag: str, strikes: np.ndarray, args) -> np.ndarray:
    """One quantity over the strike ladder, in a single array call."""
    function = getattr(strikeline, (PREMIUM[model] if name == "premium" else f"{model}_{name}") + "_array")
    n = len(strikes)
    underlying = np.full(n, args.underlying)
    t = np.full(n, args.days / 365.0)
    sigma = np.full(n, args.vol)
    extra = (args.dividend,) if model == "bsm" else ()
    return function(flag, underlying, strikes, t, args.rate, sigma, *extra)


def implied(model: str, flag: str, prices: np.ndarray, strikes: np.ndarray, args) -> np.ndarray:
    """The volatility that reproduces each premium: the model read backwards."""
    function = getattr(strikeline, f"{model}_implied_volatility_array")
    n = len(strikes)
    underlying = np.full(n, args.underlying)
    t = np.full(n, args.days / 365.0)
    if model == "bs":
        return function(prices, underlying, strikes, t, args.rate, flag)
    if model == "bsm":
        return function(prices, underlying, strikes, t, args.rate, args.dividend, flag)
    return function(prices, underlying, strikes, args.rate, t, flag)


def chain(model: str, args) -> dict[str, np.ndarray]:
    """Premiums, first-order Greeks and implied volatilities over the ladder."""
    strikes = strike_ladder(args.underlying, args.steps, args.spacing)
    columns = {"strike": strikes}
    for flag, side in (("c", "call"), ("p", "put")):
        for name in ("premium", "delta", "theta"):
            columns[f"{side} {name}"] = quantity(model, name, flag, strikes, args)
        columns[f"{side} iv"] = implied(model, flag, columns[f"{side} premium"], strikes, args)
    for name in ("gamma", "vega"):
        columns[name] = quantity(model, name, "c", strikes, args)
    return columns


def render(model: str, columns, args) -> str:
    names = {
        "bs": "Black-Scholes",
        "bsm": f"Black-Scholes-Merton, q = {args.dividend:.2%}",
        "black76": "Black-76 on the forward",
    }
    underlying = "F" if model == "black76" else "S"
    order = ("call iv", "call theta", "call delta", "call premium", "strike",
             "put premium", "put delta", "put theta", "put iv", "gamma", "vega")
    # Units in the headings: theta per calendar day, vega per volatility
    # point; the premiums are in the underlying's currency.
    headers = ("iv", "theta /day", "delta", "call", "strike", "put", "delta", "theta /day",
               "iv", "gamma", "vega /1%")
    lines = [
        f"{names[model]}: {underlying} = {args.underlying:g}, t = {args.days:g} days, "
        f"r = {args.rate:.2%}, sigma = {args.vol:.2%}",
        " ".join(f"{name:>10}" for name in headers),
    ]
    for i, strike in enumerate(columns["strike"]):
        marker = " <" if abs(strike - args.underlying) < args.spacing / 2 else ""
        cells = []
        for name in order:
            value = columns[name][i]
            cells.append(f"{value:10.2%}" if name.endswith(" iv") else f"{value:10.4f}")
        lines.append(" ".join(cells) + marker)
    atm = np.array([round(args.underlying / args.spacing) * args.spacing])
    higher = ", ".join(
        f"{name}{' /year' if name in PER_YEAR else ''} {quantity(model, name, 'c', atm, args)[0]:.6g}"
        for name in HIGHER)
    lines.append(f"at the money (call): {higher}")
    return "\n".join(lines)


def parse_args(argv: list[str]):
    parser = argparse.ArgumentParser(prog="velder_desktop", description="Print a priced option chain.")
    parser.add_argument("--model", choices=MODELS + ("all",), default="all")
    parser.add_argument("--underlying", type=float, default=100.0, help="spot or forward price")
    parser.add_argument("--days", type=float, default=30.0, help="days to expiry")
    parser.add_argument("--rate", type=float, default=0.04, help="risk-free rate, decimal")
    parser.add_argument("--vol", type=float, default=0.25, help="volatility, decimal")
    parser.add_argument("--dividend", type=float, default=0.015, help="dividend yield for bsm")
    parser.add_argument("--steps", type=int, default=5, help="strikes on each side")
    parser.add_argument("--spacing", type=float, default=5.0, help="distance between strikes")
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    print(f"Corvane Velder (demo) - strikeline {strikeline.__version__}, NumPy {np.__version__}")
    print(f"Python {sys.version.split()[0]} in {os.getcwd()}")
    install_dir = os.environ.get("VELDER_INSTALL_DIR")
    if install_dir:
        print(f"Installed in {install_dir}")
    for model in MODELS if args.model == "all" else (args.model,):
        print()
        print(render(model, chain(model, args), args))
    return 0
