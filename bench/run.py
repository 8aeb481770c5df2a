"""Benchmarks of the array functions, in nanoseconds per element, with the
ratios measured in the same run against

  - a plain C++ loop over the same core function (bench/core_loops.cpp,
    compiled with the module's flags, on the same inputs), and
  - the vectorised NumPy/SciPy code a user would otherwise write;

strikeline.chain on a DataFrame chain against the bare array calls and
NumPy/SciPy (bench/chain_engine.py); the cost of a chain call beside its
pass, against scalar calls, pandas' own floor and Polars' conversions
(bench/chain_door.py), and on a Polars DataFrame against Polars' own floor
(bench/chain_polars.py); the chain's two implied-volatility solvers on quoted
options (bench/chain_solver.py); and, last, the accuracy of the implied
volatility by both solvers (bench/iv_accuracy.py).

    python bench/run.py --loops build/dev/bench/core_loops [--quick]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.special import ndtr

import strikeline as sl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chain_door  # noqa: E402
import chain_engine  # noqa: E402
import chain_polars  # noqa: E402
import chain_solver  # noqa: E402
import iv_accuracy  # noqa: E402
from tables import table  # noqa: E402

RATE, YIELD = 0.03, 0.01


def best_ns_per_element(function, n, budget=0.25, group=0.002):
    """The best time of one call, per element. Calls are timed in groups of
    about `group` seconds and the fastest group counts: on a shared machine
    the minimum over many short samples is the figure that repeats."""
    return best_wall_and_cpu(function, n, budget, group)[0]


class Loops:
    """Runs the plain C++ loop of a function on the inputs given."""

    def __init__(self, path):
        self.path = path
        self.directory = tempfile.TemporaryDirectory()

    def ns_per_element(self, name, flag, elements, *, r=RATE, q=YIELD, budget=0.25):
        n = len(elements[0])
        path = os.path.join(self.directory.name, "inputs.bin")
        np.concatenate(elements).astype(np.float64).tofile(path)
        probe = self._run(name, flag, n, 1, path, r, q)
        repeats = max(3, min(2000, int(budget / max(probe * n * 1e-9, 1e-7))))
        return self._run(name, flag, n, repeats, path, r, q)

    def _run(self, name, flag, n, repeats, path, r, q):
        out = subprocess.run([self.path, name, flag, str(n), str(repeats), path, repr(r), repr(q)],
                             check=True, capture_output=True, text=True).stdout
        return float(out.split()[0])


def spot_inputs(rng, n):
    S = rng.uniform(50.0, 150.0, n)
    K = rng.uniform(50.0, 150.0, n)
    t = rng.uniform(0.05, 2.0, n)
    sigma = rng.uniform(0.1, 0.6, n)
    return S, K, t, sigma


def scipy_black_scholes(flag, S, K, t, r, sigma):
    """The Black-Scholes premium as a NumPy user writes it."""
    w = 1.0 if flag == "c" else -1.0
    v = sigma * np.sqrt(t)
    d1 = (np.log(S / K) + (r + 0.5 * sigma * sigma) * t) / v
    d2 = d1 - v
    return w * (S * ndtr(w * d1) - K * np.exp(-r * t) * ndtr(w * d2))


def scipy_implied_volatility(flag, price, F, K, t, r, iterations=50, tol=1e-12):
    """A vectorised Newton solve on the undiscounted Black-76 premium from
    the Brenner-Subrahmanyam start, as a NumPy user writes it."""
    w = 1.0 if flag == "c" else -1.0
    target = price * np.exp(r * t)
    sqrt_t = np.sqrt(t)
    sigma = np.clip(np.sqrt(2 * np.pi / t) * target / np.where(w > 0, F, K), 1e-6, 5.0)
    log_fk = np.log(F / K)
    for _ in range(iterations):
        v = sigma * sqrt_t
        d1 = (log_fk + 0.5 * v * v) / v
        model = w * (F * ndtr(w * d1) - K * ndtr(w * (d1 - v)))
        diff = model - target
        if np.all(np.abs(diff) < tol * (np.abs(target) + 1)):
            break
        vega = F * sqrt_t * np.exp(-0.5 * d1 * d1) / np.sqrt(2 * np.pi)
        sigma = np.clip(sigma - diff / np.maximum(vega, 1e-15), 1e-6, 5.0)
    return sigma


def paired(array_call, loop_call, rounds=5):
    """The best of each over several alternating rounds, so that a slow
    spell of the machine does not fall on one side only."""
    array = loop = float("inf")
    for _ in range(rounds):
        array = min(array, array_call())
        loop = min(loop, loop_call())
    return array, loop


def premium_section(loops, sizes):
    rng = np.random.default_rng(1)
    rows = []
    for n in sizes:
        S, K, t, sigma = spot_inputs(rng, n)
        array, loop = paired(
            lambda: best_ns_per_element(
                lambda: sl.bs_black_scholes_array("c", S, K, t, RATE, sigma), n, 0.4),
            lambda: loops.ns_per_element("bs_black_scholes_array", "c", (S, K, t, sigma),
                                         budget=0.4))
        scipy = best_ns_per_element(lambda: scipy_black_scholes("c", S, K, t, RATE, sigma), n)
        rows.append((f"{n:,}", f"{array:.2f}", f"{loop:.2f}", f"{scipy:.2f}",
                     f"{array / loop:.3f}", f"{scipy / array:.2f}"))
    table("bs_black_scholes_array, ns per element (call)",
          ("n", "array call", "C++ loop", "NumPy/SciPy", "array/C++", "SciPy/array"), rows)


def implied_inputs(rng, n, near_the_money):
    S = rng.uniform(80.0, 120.0, n)
    if near_the_money:
        K = S * rng.uniform(0.97, 1.03, n)
        t = rng.uniform(0.05, 1.0, n)
    else:
        K = S * rng.uniform(0.7, 1.3, n)
        t = rng.uniform(1 / 365, 2.0, n)
    sigma = rng.uniform(0.1, 0.8, n)
    return S, K, t, sigma


def implied_section(loops, n):
    if not hasattr(sl, "bs_implied_volatility_array"):
        return
    rows = []
    for label, near in (("realistic mix", False), ("near the money", True)):
        rng = np.random.default_rng(2)
        S, K, t, sigma = implied_inputs(rng, n, near)
        for model in ("bs", "bsm", "black76"):
            name = f"{model}_implied_volatility_array"
            function = getattr(sl, name)
            if model == "bs":
                price = sl.bs_black_scholes_array("c", S, K, t, RATE, sigma)
                F = S * np.exp(t * RATE)
                args = (price, S, K, t, RATE, "c")
            elif model == "bsm":
                price = sl.bsm_black_scholes_merton_array("c", S, K, t, RATE, sigma, YIELD)
                F = S * np.exp(t * (RATE - YIELD))
                args = (price, S, K, t, RATE, YIELD, "c")
            else:
                price = sl.black76_black_array("c", S, K, t, RATE, sigma)
                F = S
                args = (price, S, K, RATE, t, "c")
            array, loop = paired(
                lambda: best_ns_per_element(lambda: function(*args), n, 0.15),
                lambda: loops.ns_per_element(name, "c", (price, S, K, t), budget=0.15), rounds=3)
            scipy = best_ns_per_element(
                lambda: scipy_implied_volatility("c", price, F, K, t, RATE), n, budget=0.5)
            found = function(*args)
            ok = np.isfinite(found) & (np.abs(found - sigma) < 1e-6)
            rows.append((label, name, f"{array:.1f}", f"{loop:.1f}", f"{scipy:.1f}",
                         f"{array / loop:.3f}", f"{scipy / array:.2f}", f"{ok.mean():.4f}"))
    table(f"Implied volatility at n = {n:,}, ns per element (calls)",
          ("inputs", "function", "array call", "C++ loop", "NumPy Newton", "array/C++",
           "NumPy/array", "recovered"), rows)


def every_function_section(loops, n):
    rng = np.random.default_rng(3)
    S, K, t, sigma = spot_inputs(rng, n)
    rows = []
    for name in sl.__all__:
        if not name.endswith("_array") or "implied_volatility" in name:
            continue
        function = getattr(sl, name)
        args = ("c", S, K, t, RATE, sigma) + ((YIELD,) if name.startswith("bsm_") else ())
        array, loop = paired(
            lambda: best_ns_per_element(lambda: function(*args), n, 0.15),
            lambda: loops.ns_per_element(name, "c", (S, K, t, sigma), budget=0.15), rounds=3)
        rows.append((name, f"{array:.2f}", f"{loop:.2f}", f"{array / loop:.3f}"))
    table(f"Every price and Greek array at n = {n:,}, ns per element (calls)",
          ("function", "array call", "C++ loop", "array/C++"), rows)


def best_wall_and_cpu(function, n, budget=0.3, group=0.002):
    """The best wall and CPU time of one call, per element, timed in groups
    of calls as best_ns_per_element says: CPU time does not count the spells
    the machine gives to other processes."""
    function()
    start = time.perf_counter()
    function()
    once = max(time.perf_counter() - start, 1e-7)
    inner = max(1, int(group / once))
    rounds = max(5, int(budget / (inner * once)))
    wall = cpu = float("inf")
    for _ in range(rounds):
        start, start_cpu = time.perf_counter_ns(), time.process_time_ns()
        for _ in range(inner):
            function()
        cpu = min(cpu, (time.process_time_ns() - start_cpu) / inner)
        wall = min(wall, (time.perf_counter_ns() - start) / inner)
    return wall / n, cpu / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--loops", required=True, help="path of the core_loops program")
    parser.add_argument("--floor", help="path of the chain_floor program")
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    parser.add_argument("--only", choices=("premium", "implied", "every", "chain", "door",
                                           "chain-polars", "solver", "iv-accuracy"),
                        help="run one section alone")
    options = parser.parse_args()
    loops = Loops(options.loops)
    print(f"strikeline {sl.__version__}, NumPy {np.__version__}, Python {sys.version.split()[0]}")
    sizes = (10**3, 10**4) if options.quick else (10**3, 10**4, 10**5, 10**6)
    sections = {
        "premium": lambda: premium_section(loops, sizes),
        "implied": lambda: implied_section(loops, 10**4 if options.quick else 10**5),
        "every": lambda: every_function_section(loops, 10**4 if options.quick else 10**6),
        "chain": lambda: chain_engine.report(options.quick, options.floor),
        "door": lambda: chain_door.report(options.quick),
        "chain-polars": lambda: chain_polars.report(options.quick),
        "solver": lambda: chain_solver.report(options.quick),
        "iv-accuracy": lambda: (iv_accuracy.report(table), iv_accuracy.report_solvers(table)),
    }
    for name, section in sections.items():
        if options.only in (None, name):
            section()


if __name__ == "__main__":
    main()
