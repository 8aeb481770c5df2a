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


def premium(model: str, flag: str, underlying: float, strike: float, args) -> float:
    t = args.days / 365.0
    if model == "bs":
        return strikeline.bs_black_scholes(flag, underlying, strike, t, args.rate, args.vol)
    if model == "bsm":
        return strikeline.bsm_black_scholes_merton(
            flag, underlying, strike, t, args.rate, args.vol, args.dividend
        )
    return strikeline.black76_black(flag, underlying, strike, t, args.rate, args.vol)


def chain(model: str, args) -> list[tuple[float, float, float]]:
    """(strike, call premium, put premium) for each strike of the ladder."""
    rows = []
    for strike in strike_ladder(args.underlying, args.steps, args.spacing):
        k = float(strike)
        call = premium(model, "c", args.underlying, k, args)
        put = premium(model, "p", args.underlying, k, args)
        rows.append((k, call, put))
    return rows


def render(model: str, rows, args) -> str:
    names = {
        "bs": "Black-Scholes",
        "bsm": f"Black-Scholes-Merton, q = {args.dividend:.2%}",
        "black76": "Black-76 on the forward",
    }
    underlying = "F" if model == "black76" else "S"
    lines = [
        f"{names[model]}: {underlying} = {args.underlying:g}, t = {args.days:g} days, "
        f"r = {args.rate:.2%}, sigma = {args.vol:.2%}",
        f"{'call':>12}  {'strike':>10}  {'put':>12}",
    ]
    for strike, call, put in rows:
        marker = " <" if abs(strike - args.underlying) < args.spacing / 2 else ""
        lines.append(f"{call:12.4f}  {strike:10.2f}  {put:12.4f}{marker}")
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
