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
median of the pairs' ratios. Then the six and all 16 written into arrays
the caller keeps (out=). Last, the peak memory of a chain of 10^7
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


def arrays(n, seed=4, own_rates=False):
    """The chain as NumPy arrays: calls and puts in no order, 20 expiries
    each with its own rate (or every element its own), one dividend yield."""
    rng = np.random.default_rng(seed)
    expiry = rng.integers(0, len(EXPIRIES), n)
    return {"flag": np.where(rng.random(n) < 0.5, "c", "p"), "S": rng.uniform(50.0, 150.0, n),
            "K": rng.uniform(50.0, 150.0, n), "t": EXPIRIES[expiry],
            "r": rng.uniform(0.005, 0.05, n) if own_rates else RATES[expiry],
            "sigma": rng.uniform(0.1, 0.6, n), "q": YIELD}


def frame(n, seed=4, own_rates=False):
    """The mixed chain as a DataFrame, in no order."""
    return pd.DataFrame({**arrays(n, seed, own_rates), "q": np.full(n, YIELD)})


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


# ------------------------------------------------------------------ requests

SIX = ("premium", "delta", "gamma", "vega", "theta", "rho")
# Requests of every shape: alone, the common ones, the first order, a
# trader's second-order screen, pairs that share terms in other ways, all 16.
REQUESTS = (
    ("delta",), ("premium",), ("gamma",), ("theta",), ("charm",), ("premium", "delta"),
    FOUR, SIX, ("delta", "gamma", "vanna", "charm", "vomma"), ("vanna", "vomma"),
    ("rho", "dual_delta"), tuple(ALL),
)


def numpy_six(inputs):
    """The premium and the five first-order Greeks of the mixed chain as a
    NumPy/SciPy user writes them: d1, d2, the distribution and the density
    shared, the kinds by np.where."""
    S, K, t, r, sigma, q = (inputs[c] for c in ("S", "K", "t", "r", "sigma", "q"))
    w = np.where(inputs["flag"] == "p", -1.0, 1.0)
    sqrt_t = np.sqrt(t)
    v = sigma * sqrt_t
    d1 = (np.log(S / K) + (r - q + 0.5 * sigma * sigma) * t) / v
    d2 = d1 - v
    Dq, D = np.exp(-q * t), np.exp(-r * t)
    Nd1, Nd2 = ndtr(w * d1), ndtr(w * d2)
    pdf = np.exp(-0.5 * d1 * d1) / np.sqrt(2.0 * np.pi)
    SDq, KD = S * Dq, K * D
    return {"premium": w * (SDq * Nd1 - KD * Nd2), "delta": w * Dq * Nd1,
            "gamma": Dq * pdf / (S * v), "vega": SDq * pdf * sqrt_t * 0.01,
            "theta": (-SDq * pdf * sigma / (2.0 * sqrt_t) + w * (q * SDq * Nd1 - r * KD * Nd2))
            / 365.0,
            "rho": w * KD * t * Nd2 * 0.01}


def rounds(baseline, calls, count):
    """Every call timed against the baseline in each of `count` rounds, each
    call right after a baseline call of its own: the best CPU time of each
    call and the median over the rounds of its ratio to its baseline. Calls
    taken in turn see the same spells of a shared machine, which the median
    of their ratios looks through."""
    baseline()
    for call in calls.values():
        call()
    best = {name: float("inf") for name in calls}
    ratios = {name: [] for name in calls}
    for _ in range(count):
        for name, call in calls.items():
            base = timed(baseline)[1]
            cpu = timed(call)[1]
            best[name] = min(best[name], cpu)
            ratios[name].append(cpu / base)
    return best, {name: float(np.median(r)) for name, r in ratios.items()}


def floor_ns(loops_path, model, quantities, inputs):
    """The request's transcendental calls alone, in a C++ loop (chain_floor)."""
    import tempfile
    n = len(inputs["S"])
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "inputs.bin")
        spot = inputs["F" if model == "black76" else "S"]
        np.concatenate([spot, inputs["K"], inputs["t"], inputs["sigma"]]).tofile(path)
        out = subprocess.run([loops_path, model, ",".join(quantities), str(n), "7", path],
                             check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), tuple(int(c) for c in out[1:])


def requests_section(n, count, floor_path):
    """Any request at the cost of the work it shares: each request on one
    thread against one bare delta call on a uniform chain, against its
    transcendental calls alone, and against every request of the table that
    holds it."""
    inputs = arrays(n)
    uniform = ("c", inputs["S"], inputs["K"], inputs["t"], 0.03, inputs["sigma"], YIELD)
    calls = {q: (lambda q=q: chain.greeks("bsm", q, threads=1, **inputs)) for q in REQUESTS}
    calls["bare"] = lambda: sl.bsm_delta_array(*uniform)
    best, ratio = rounds(lambda: sl.bsm_delta_array(*uniform), calls, count)
    rows = []
    for q in REQUESTS:
        floor = floor_ns(floor_path, "bsm", q, inputs)[0] if floor_path else float("nan")
        holders = [h for h in REQUESTS if h != q and set(q) <= set(h)]
        worst = max((ratio[q] / ratio[h] for h in holders), default=float("nan"))
        label = "all 16" if q == tuple(ALL) else ", ".join(q)
        rows.append((label, f"{best[q] / n * 1e9:.1f}", f"{ratio[q]:.2f}",
                     f"{best[q] / best['bare']:.2f}", f"{best[q] / n * 1e9 / floor:.2f}",
                     f"{worst:.2f}"))
    table(f"Requests on {n:,} bsm options as NumPy arrays, one thread (calls and puts mixed, "
          "20 expiries): ns per option (best); against one bare bsm_delta_array call on a "
          "uniform chain, the median of the rounds' ratios and the ratio of the best times "
          "(goals: delta <= 1.15, the six <= 3.0, all 16 <= 4.2), against the transcendental "
          "calls alone (<= 1.4), and the most against a request of the table that holds it "
          "(<= 1.05)",
          ("request", "ns", "/ bare delta", "best / best", "/ its calls alone",
           "/ a holder (most)"), rows)

    forward = dict(inputs, F=inputs["S"])
    del forward["S"], forward["q"]
    uniform76 = ("c", forward["F"], forward["K"], forward["t"], 0.03, forward["sigma"])
    calls = {q: (lambda q=q: chain.greeks("black76", q, threads=1, **forward))
             for q in (SIX, tuple(ALL))}
    calls["bare"] = lambda: sl.black76_delta_array(*uniform76)
    best, ratio = rounds(lambda: sl.black76_delta_array(*uniform76), calls, count)
    table(f"Black-76 on {n:,} options, one thread, against one bare black76_delta_array call "
          "(goals: the six <= 1.8, all 16 <= 2.6)",
          ("request", "ns", "/ bare delta", "best / best"),
          [("the six" if q == SIX else "all 16", f"{best[q] / n * 1e9:.1f}", f"{ratio[q]:.2f}",
            f"{best[q] / best['bare']:.2f}") for q in (SIX, tuple(ALL))])

    rows = []
    (nw, nc), (cw, cc), (rw, rc) = paired(lambda: numpy_six(inputs),
                                          lambda: chain.greeks("bsm", SIX, threads=1, **inputs),
                                          count)
    rows.append(("the six, one thread", f"{nc / n * 1e9:.1f}", f"{cc / n * 1e9:.1f}",
                 f"{rc:.2f}", "<= 1.2", "CPU"))
    (nw, nc), (cw, cc), (rw, rc) = paired(lambda: numpy_six(inputs),
                                          lambda: chain.greeks("bsm", SIX, **inputs), count)
    rows.append((f"the six, default threads ({_evaluate_cores()})", f"{nw / n * 1e9:.1f}",
                 f"{cw / n * 1e9:.1f}", f"{rw:.2f}", "<= 0.75", "wall"))
    (ow, oc), (tw, tc), (rw, rc) = paired(lambda: chain.greeks("bsm", SIX, threads=1, **inputs),
                                          lambda: chain.greeks("bsm", SIX, threads=2, **inputs),
                                          count)
    rows.append(("the six, 2 threads against 1", f"{ow / n * 1e9:.1f}", f"{tw / n * 1e9:.1f}",
                 f"{rw:.2f}", "<= 1/1.8", "wall"))
    priced = dict(inputs, price=chain.greeks("bsm", "premium", **inputs)["premium"])
    del priced["sigma"]
    (iw, ic), (qw, qc), (rw, rc) = paired(
        lambda: chain.implied_volatility("bsm", threads=1, **priced),
        lambda: chain.greeks("bsm", FOUR, threads=1, **priced), count)
    rows.append(("quotes: implied volatility and the common four", f"{ic / n * 1e9:.1f}",
                 f"{qc / n * 1e9:.1f}", f"{rc:.2f}", "<= 1.15", "CPU"))
    table(f"The same {n:,} bsm options, against their baselines (NumPy/SciPy by hand for the "
          "six, one thread for threads, the implied volatility alone for quotes)",
          ("case", "baseline ns", "chain ns", "ratio", "goal", "time"), rows)


def out_section(n, count):
    """Results into arrays the caller keeps: the six and all 16 on one
    thread with out= (the dict a first call returned, its pages already
    touched) and with fresh results, against one bare delta call on a
    uniform chain."""
    inputs = arrays(n)
    uniform = ("c", inputs["S"], inputs["K"], inputs["t"], 0.03, inputs["sigma"], YIELD)
    kept = {q: chain.greeks("bsm", q, threads=1, **inputs) for q in (SIX, tuple(ALL))}
    calls = {}
    for q in (SIX, tuple(ALL)):
        calls[q, "out="] = lambda q=q: chain.greeks("bsm", q, threads=1, out=kept[q], **inputs)
        calls[q, "fresh"] = lambda q=q: chain.greeks("bsm", q, threads=1, **inputs)
    best, ratio = rounds(lambda: sl.bsm_delta_array(*uniform), calls, count)
    goals = {(SIX, "out="): "<= 3.0", (tuple(ALL), "out="): "<= 4.2"}
    table(f"Results into arrays the caller keeps (out=) on {n:,} bsm options as NumPy arrays, "
          "one thread (calls and puts mixed, 20 expiries), against one bare bsm_delta_array "
          "call on a uniform chain: ns per option (best), the median of the rounds' ratios",
          ("request", "results", "ns", "/ bare delta", "goal"),
          [("the six" if q == SIX else "all 16", how, f"{best[q, how] / n * 1e9:.1f}",
            f"{ratio[q, how]:.2f}", goals.get((q, how), "")) for q, how in calls])


def _evaluate_cores():
    return chain._evaluate._cores()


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


def report(quick=False, floor_path=None):
    import pyarrow
    print(f"\nThe chain: pandas {pd.__version__}, pyarrow {pyarrow.__version__}, "
          f"{chain._evaluate._cores()} cores")
    for n in ((10**4,) if quick else (10**5, 10**6)):
        requests_section(n, 3 if quick else max(15, 2 * 10**6 // n), floor_path)
    out_section(10**4 if quick else 10**6, 3 if quick else 15)
    for n in ((10**4,) if quick else (10**5, 10**6)):
        section(n, 3 if quick else max(10, 4 * 10**6 // n))
    if sys.platform.startswith("linux"):
        peak_memory(10**5 if quick else 10**7)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    parser.add_argument("--floor", help="path of the chain_floor program")
    options = parser.parse_args()
    report(options.quick, options.floor)
