"""The chain's two implied-volatility solvers on quoted options, measured in
paired rounds of one run.

The chain: Black-Scholes-Merton options, calls and puts in no order, 20
expiries from 4 days to 2 years each with its own rate, one dividend yield,
volatilities from 5% to 100%, each quoted at its model premium. The lines:

  - solver="householder" against solver="newton" (the module's own), one
    thread, CPU time;
  - the quotes road with solver="householder", the implied volatility with
    premium, delta, gamma and vega at it, against the implied volatility
    alone, one thread, CPU time;
  - solver="householder" on 2 threads against 1, wall time;
  - solver="householder" against solver="newton" again, on a chain whose
    strikes lie near the money (ln(K/S) normal with deviation 0.1), where
    the module's solver needs fewer steps.

Each call and its baseline are timed in turn, many times: the figures are
the best of each, the ratio the median of the pairs' ratios.

    python bench/chain_solver.py [--quick]
"""

import argparse
import os
import sys

import numpy as np

import strikeline as sl
from strikeline import chain

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tables import table  # noqa: E402

YIELD = 0.01
EXPIRIES = np.geomspace(4 / 365, 2.0, 20)
RATES = np.linspace(0.005, 0.05, 20)
FOUR = ("premium", "delta", "gamma", "vega")


def quoted(n, seed=11, near=None):
    """The chain's inputs as NumPy arrays (price in place of sigma), each
    option quoted at its model premium, and the volatilities it was priced
    at. Spot and strike each from 50 to 150; with `near`, each strike is
    instead the spot times exp of a normal draw of that deviation (strikes
    near the money)."""
    rng = np.random.default_rng(seed)
    expiry = rng.integers(0, len(EXPIRIES), n)
    S = rng.uniform(50.0, 150.0, n)
    K = rng.uniform(50.0, 150.0, n) if near is None else S * np.exp(rng.normal(0.0, near, n))
    inputs = {"flag": np.where(rng.random(n) < 0.5, "c", "p"), "S": S, "K": K,
              "t": EXPIRIES[expiry], "r": RATES[expiry], "q": YIELD}
    sigma = rng.uniform(0.05, 1.0, n)
    inputs["price"] = chain.greeks("bsm", "premium", sigma=sigma, **inputs,
                                   as_frame=False)["premium"]
    return inputs, sigma


def rows(n, pairs):
    # Here, not above: the documentation's build takes quoted() alone, with
    # no SciPy, which chain_engine imports.
    from chain_engine import paired
    inputs, _ = quoted(n)
    out = []

    def implied(solver, threads=1):
        return lambda: chain.implied_volatility("bsm", **inputs, solver=solver, threads=threads)

    def row(label, goal, baseline, measured, baseline_is, use_wall=False, speedup=False):
        (bw, bc), (cw, cc), (rw, rc) = paired(baseline, measured, pairs)
        base, ours, ratio = (bw, cw, rw) if use_wall else (bc, cc, rc)
        shown = f"{1 / ratio:.2f}x faster" if speedup else f"{ratio:.3f}"
        out.append((label, f"{base / n * 1e9:.1f}", f"{ours / n * 1e9:.1f}", shown, goal,
                    baseline_is, "wall" if use_wall else "CPU"))

    row("householder", "<= 0.33", implied("newton"), implied("householder"),
        "newton (the module's solver), one thread")
    row("householder + premium, delta, gamma, vega", "<= 1.35", implied("householder"),
        lambda: chain.greeks("bsm", FOUR, **inputs, solver="householder", threads=1),
        "householder alone, one thread")
    row("householder, 2 threads against 1", ">= 1.8x", implied("householder", 1),
        implied("householder", 2), "householder on one thread", use_wall=True, speedup=True)
    # Near the money the module's solver needs fewer steps, and the second
    # solver's lead is smaller.
    inputs, _ = quoted(n, near=0.1)
    row("householder, strikes near the money (sd of ln(K/S) 0.1)", "", implied("newton"),
        implied("householder"), "newton on the same chain, one thread")
    return out


def report(quick=False):
    n, pairs = (10**5, 5) if quick else (10**6, 9)
    table(f"The implied volatility's solvers on {n:,} quoted bsm options (calls and puts, "
          "20 expiries from 4 days to 2 years, volatilities 5% to 100%), ns per option",
          ("case", "baseline", "chain", "chain / baseline", "goal", "baseline is", "time"),
          rows(n, pairs))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^5 options, for a smoke run")
    options = parser.parse_args()
    print(f"strikeline {sl.__version__}, NumPy {np.__version__}, Python {sys.version.split()[0]}")
    report(options.quick)
