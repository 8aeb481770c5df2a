"""strikeline.chain on a real DataFrame chain, against the bare array calls
and the NumPy/SciPy code a user would otherwise write, measured in paired
rounds of the same run.

The chain: Black-Scholes-Merton options, calls and puts in no order in a
flag column as pandas makes it by default (its `str` dtype, stored in Arrow
when pyarrow is installed), 20 expiries each with its own rate, and one
dividend yield. The baselines:

  - the bare array calls on a uniform chain of the same size (one flag, one
    rate), one call per quantity: what the chain replaces;
  - NumPy/SciPy written by hand for the same mixed chain, its mask of puts
    made from the flag column inside the timing.

Single-threaded CPU time unless a line says otherwise; wall time for the
lines on several threads. The calls of a line and of its baseline are
timed in turn, many times: the figures are the best of each, the ratio the
median of the pairs' ratios. Last, the peak memory of a chain of 10^7
options, all 16 quantities, in a process of its own.

    python bench/chain_engine.py [--quick]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd
from scipy.special import ndtr

import strikeline as sl
from strikeline import chain

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tables import table  # noqa: E402

YIELD = 0.01
RATES = np.linspace(0.005, 0.05, 20)
EXPIRIES = np.linspace(0.05, 2.0, 20)
FOUR = ("premium", "delta", "gamma", "vega")
ALL = chain._evaluate.QUANTITIES
BARE = {q: getattr(sl, "bsm_black_scholes_merton_array" if q == "premium" else f"bsm_{q}_array")
        for q in ALL}


def frame(n, seed=4, own_rates=False):
    """The mixed chain as a DataFrame, in no order."""
    rng = np.random.default_rng(seed)
    expiry = rng.integers(0, len(EXPIRIES), n)
    return pd.DataFrame({
        "flag": np.where(rng.random(n) < 0.5, "c", "p"),
        "S": rng.uniform(50.0, 150.0, n),
        "K": rng.uniform(50.0, 150.0, n),
        "t": EXPIRIES[expiry],
        "r": rng.uniform(0.005, 0.05, n) if own_rates else RATES[expiry],
        "sigma": rng.uniform(0.1, 0.6, n),
        "q": np.full(n, YIELD),
    })


def timed(function):
    """The wall and CPU seconds of one call."""
    start, start_cpu = time.perf_counter(), time.process_time()
    function()
    return time.perf_counter() - start, time.process_time() - start_cpu


def paired(first, second, pairs):
    """Both calls in turn, `pairs` times after a warm-up: the best wall and
    CPU time of each, and the median of the pairs' ratios second / first
    (wall, CPU). Calls taken in turn see the same spells of a shared
    machine, which the median of their ratios looks through."""
    first(), second()
    a, b = [], []
    for _ in range(pairs):
        a.append(timed(first))
        b.append(timed(second))
    best_a = tuple(min(x[k] for x in a) for k in (0, 1))
    best_b = tuple(min(x[k] for x in b) for k in (0, 1))
    ratios = tuple(float(np.median([y[k] / x[k] for x, y in zip(a, b)])) for k in (0, 1))
    return best_a, best_b, ratios


def numpy_four(df):
    """Premium, delta, gamma and vega of the mixed chain as a NumPy/SciPy
    user writes them, the kinds taken from the flag column."""
    put = (df["flag"] == "p").to_numpy(dtype=bool)
    S, K, t, r = (df[c].to_numpy() for c in ("S", "K", "t", "r"))
    sigma, q = df["sigma"].to_numpy(), df["q"].to_numpy()
    w = np.where(put, -1.0, 1.0)
    sqrt_t = np.sqrt(t)
    v = sigma * sqrt_t
    d1 = (np.log(S / K) + (r - q + 0.5 * sigma * sigma) * t) / v
    d2 = d1 - v
    Dq, D = np.exp(-q * t), np.exp(-r * t)
    Nd1 = ndtr(w * d1)
    pdf = np.exp(-0.5 * d1 * d1) / np.sqrt(2.0 * np.pi)
    return {"premium": w * (S * Dq * Nd1 - K * D * ndtr(w * d2)), "delta": w * Dq * Nd1,
            "gamma": Dq * pdf / (S * v), "vega": S * Dq * pdf * sqrt_t * 0.01}


def uniform_args(df):
    """The bare call's arguments: the chain's own columns, one flag and one
    rate for every element."""
    return ("c", df["S"].to_numpy(), df["K"].to_numpy(), df["t"].to_numpy(), 0.03,
            df["sigma"].to_numpy(), YIELD)


def section(n, pairs):
    df = frame(n)
    as_objects = df.astype({"flag": object})
    own_rates = frame(n, own_rates=True)
    args = uniform_args(df)
    rows = []

    def row(label, goal, baseline, measured, use_wall=False, baseline_is=""):
        (bw, bc), (cw, cc), (rw, rc) = paired(baseline, measured, pairs)
        base, ours, ratio = (bw, cw, rw) if use_wall else (bc, cc, rc)
        rows.append((label, f"{base / n * 1e9:.1f}", f"{ours / n * 1e9:.1f}",
                     f"{ratio:.3f}", goal, baseline_is, "wall" if use_wall else "CPU"))

    def greeks(data, quantities, threads=1):
        return lambda: chain.greeks("bsm", quantities, data=data, threads=threads)

    def bare(quantities):
        return lambda: [BARE[q](*args) for q in quantities]

    row("delta alone", "<= 1.25", bare(["delta"]), greeks(df, ["delta"]),
        baseline_is="the bare call, uniform chain")
    row("delta alone, object flag column", "", bare(["delta"]), greeks(as_objects, ["delta"]),
        baseline_is="the bare call, uniform chain")
    row("premium, delta, gamma, vega", "<= 0.80", bare(FOUR), greeks(df, FOUR),
        baseline_is="the four bare calls")
    row("premium, delta, gamma, vega, object flags", "", bare(FOUR), greeks(as_objects, FOUR),
        baseline_is="the four bare calls")
    row("all 16", "<= 0.45", bare(ALL), greeks(df, None), baseline_is="the sixteen bare calls")
    row("delta, every element its own rate", "<= 1.10", greeks(df, ["delta"]),
        greeks(own_rates, ["delta"]), baseline_is="the chain of 20 rates")
    row("all 16, every element its own rate", "<= 1.10", greeks(df, None),
        greeks(own_rates, None), baseline_is="the chain of 20 rates")
    row("premium, delta, gamma, vega on the default threads", "< 1", lambda: numpy_four(df),
        greeks(df, FOUR, threads=None), use_wall=True,
        baseline_is="NumPy/SciPy by hand, mask included")
    if n >= 10**6:
        row("all 16, 2 threads against 1", "<= 1/1.8", greeks(df, None, 1),
            greeks(df, None, 2), use_wall=True, baseline_is="the chain on 1 thread")

    priced = df.copy()
    priced["price"] = sl.bsm_black_scholes_merton_array(
        "c", *(df[c].to_numpy() for c in ("S", "K", "t")), 0.03, df["sigma"].to_numpy(), YIELD)
    priced["flag"] = "c"
    priced["r"] = 0.03
    price_args = (priced["price"].to_numpy(), *(priced[c].to_numpy() for c in ("S", "K", "t")),
                  0.03, YIELD, "c")
    implied = {threads: (lambda threads=threads: chain.implied_volatility(
        "bsm", data=priced, threads=threads)) for threads in (1, 2)}
    row("implied volatility", "<= 1.05", lambda: sl.bsm_implied_volatility_array(*price_args),
        implied[1], baseline_is="the bare call")
    row("implied volatility, 2 threads against 1", "<= 1/1.8", implied[1], implied[2],
        use_wall=True, baseline_is="the chain on 1 thread")
    table(f"strikeline.chain on a DataFrame of {n:,} bsm options (flag column: "
          f"{df['flag'].dtype}), ns per option",
          ("case", "baseline", "chain", "chain / baseline", "goal", "baseline is", "time"), rows)


PEAK_SCRIPT = """
import os, resource, sys
import numpy as np
from strikeline import chain
n = int(sys.argv[1])
rng = np.random.default_rng(1)
inputs = dict(flag=np.where(rng.random(n) < 0.5, "c", "p").astype(object), S=rng.uniform(50, 150, n),
              K=rng.uniform(50, 150, n), t=rng.uniform(0.05, 2.0, n), r=rng.uniform(0.0, 0.05, n),
              sigma=rng.uniform(0.1, 0.6, n), q=np.full(n, 0.01))
with open("/proc/self/statm") as statm:  # resident pages now
    before = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
result = chain.greeks("bsm", **inputs)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before * 1024, after * 1024)
"""


def peak_memory(n):
    """The peak resident memory during a call of all 16 quantities on n
    options, above what the process held just before it, in a fresh process
    whose inputs exist before the call (float64 columns and an object flag
    column)."""
    out = subprocess.run([sys.executable, "-P", "-c", PEAK_SCRIPT, str(n)], check=True,
                         capture_output=True, text=True).stdout.split()
    before, after = map(int, out)
    outputs = 16 * 8 * n
    rows = [("peak growth during the call", f"{(after - before) / 2**20:,.0f}"),
            ("the 16 float64 outputs", f"{outputs / 2**20:,.0f}"),
            ("one byte per option for the kinds", f"{n / 2**20:,.0f}"),
            ("the rest (per thread, fixed)", f"{(after - before - outputs - n) / 2**20:,.1f}")]
    table(f"Peak memory of chain.greeks('bsm') on {n:,} options, all 16, default threads (MiB)",
          ("", "MiB"), rows)


def report(quick=False):
    import pyarrow
    print(f"\nThe chain: pandas {pd.__version__}, pyarrow {pyarrow.__version__}, "
          f"{chain._evaluate._cores()} cores")
    for n in ((10**4,) if quick else (10**5, 10**6)):
        section(n, 3 if quick else max(10, 4 * 10**6 // n))
    if sys.platform.startswith("linux"):
        peak_memory(10**5 if quick else 10**7)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    report(parser.parse_args().quick)
