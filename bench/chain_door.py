"""The cost of the chain's door: what a call costs beside the pass itself,
measured in paired rounds of the same run.

  - NumPy inputs: chain.greeks for the four common quantities of n options
    (calls and puts mixed) against the same 4n results by scalar calls in a
    Python loop;
  - pandas: chain.greeks(data=frame) against pandas' own floor, the frame's
    seven columns read with df[c].to_numpy() and a four-column frame built
    on the block of results with pd.DataFrame(block.T, index=...);
  - Polars at 10^6 rows on the machine's cores: the share of the call that
    goes to the conversions in (the Arrow stream read, every column read and
    every flag judged: the door's preparation) and out (a Polars frame of
    the results);
  - Ctrl-C: the cost of a watched pass (a long pass on the main thread,
    whose calling thread waits for its helpers and asks for signals every
    50 ms) against the same pass from another thread, which is not watched.

Each line times its calls and its baseline's in turn, in groups of calls
long enough to time (a group of the baseline, then one of the chain, ...);
the ratio is the median of the rounds' ratios.

    python bench/chain_door.py [--quick]
"""

import argparse
import os
import sys
import threading
import time

import numpy as np

import strikeline as sl
from strikeline import _evaluate, chain

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tables import table  # noqa: E402

FOUR = ["premium", "delta", "gamma", "vega"]
YIELD = 0.01


def inputs(n, seed=7):
    """A Black-Scholes-Merton chain of n options, calls and puts in no order."""
    rng = np.random.default_rng(seed)
    return {
        "flag": np.where(rng.random(n) < 0.5, "c", "p"),
        "S": rng.uniform(80.0, 120.0, n),
        "K": rng.uniform(80.0, 120.0, n),
        "t": rng.uniform(0.05, 2.0, n),
        "r": rng.choice(np.linspace(0.005, 0.05, 20), n),
        "sigma": rng.uniform(0.1, 0.6, n),
        "q": np.full(n, YIELD),
    }


def group_time(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def paired(baseline, measured, rounds, budget=0.01):
    """Both in turn, `rounds` times, each timed over a group of calls of
    about `budget` seconds: the best time per call of each and the median of
    the rounds' ratios measured / baseline."""
    baseline(), measured()
    once = max(group_time(baseline, 1), group_time(measured, 1), 1e-7)
    calls = max(1, int(budget / once))
    pairs = [(group_time(baseline, calls), group_time(measured, calls)) for _ in range(rounds)]
    return (min(b for b, _ in pairs), min(m for _, m in pairs),
            float(np.median([m / b for b, m in pairs])))


def scalar_loop(values):
    """The four quantities of every option by scalar calls."""
    functions = [getattr(sl, "bsm_black_scholes_merton" if q == "premium" else f"bsm_{q}")
                 for q in FOUR]
    rows = list(zip(*(values[name].tolist() for name in ("flag", "S", "K", "t", "r", "sigma",
                                                        "q"))))

    def call():
        for function in functions:
            for row in rows:
                function(*row)
    return call


def numpy_section(sizes, rounds):
    out = []
    for n in sizes:
        values = inputs(n)
        base, ours, ratio = paired(scalar_loop(values),
                                   lambda: chain.greeks("bsm", FOUR, **values), rounds)
        goal = "<= 0.5" if n == 20 else ""
        out.append((f"{n:,}", f"{base * 1e6:.1f}", f"{ours * 1e6:.1f}", f"{ratio:.3f}", goal))
    table("chain.greeks on NumPy arrays (four quantities, bsm, calls and puts mixed) against "
          "the same results by scalar calls, microseconds per call",
          ("n", "scalar calls", "chain", "chain / scalar", "goal"), out)


def pandas_section(sizes, rounds):
    import pandas as pd
    out = []
    for n in sizes:
        frame = pd.DataFrame(inputs(n), index=pd.Index([f"o{i}" for i in range(n)]))
        columns = list(frame.columns)
        block = np.empty((len(FOUR), n))

        def floor():
            for column in columns:
                frame[column].to_numpy()
            return pd.DataFrame(block.T, index=frame.index, columns=FOUR, copy=False)

        base, ours, ratio = paired(floor, lambda: chain.greeks("bsm", FOUR, data=frame), rounds)
        goal = "<= 1.2" if n == 20 else ""
        out.append((f"{n:,}", f"{base * 1e6:.1f}", f"{ours * 1e6:.1f}", f"{ratio:.3f}", goal))
    table(f"chain.greeks on a pandas DataFrame (flag column {frame['flag'].dtype}) against "
          "pandas' own floor, microseconds per call",
          ("n", "pandas' floor", "chain", "chain / floor", "goal"), out)


def polars_section(n, rounds):
    """The share of a Polars call that its conversions take, at n rows on
    the default threads."""
    try:
        import polars as pl
    except ImportError:
        print("\n(Polars is not installed: no Polars line)")
        return
    frame = pl.DataFrame({name: value for name, value in inputs(n).items()})
    names = _evaluate.input_names("bsm", _evaluate.GREEKS)
    timings = {"in": [], "pass": [], "out": []}
    for _ in range(rounds):
        start = time.perf_counter()
        data = _evaluate.ArrowData(frame)
        prepared = _evaluate.prepare("bsm", FOUR, {name: data[name] for name in names})
        prepared_at = time.perf_counter()
        block, outputs = prepared.run(None)
        ran_at = time.perf_counter()
        pl.DataFrame({name: output for name, output in zip(prepared.names, outputs)})
        done = time.perf_counter()
        timings["in"].append(prepared_at - start)
        timings["pass"].append(ran_at - prepared_at)
        timings["out"].append(done - ran_at)
        del data, prepared, block, outputs
    conversions = [i + o for i, o in zip(timings["in"], timings["out"])]
    totals = [c + p for c, p in zip(conversions, timings["pass"])]
    share = float(np.median([c / t for c, t in zip(conversions, totals)]))
    rows = [(f"{n:,}", f"{np.median(timings['in']) * 1e3:.2f}",
             f"{np.median(timings['out']) * 1e3:.2f}", f"{np.median(timings['pass']) * 1e3:.1f}",
             f"{share:.2%}", "<= 5%")]
    table(f"chain.greeks on a Polars DataFrame, {_evaluate._cores()} cores: the conversions' "
          "share of the call (milliseconds, medians)",
          ("rows", "in", "out", "the pass", "conversions / call", "goal"), rows)


def watch_section(n, rounds):
    """A pass long enough to be watched, called on the main thread (watched)
    and from a second thread (not): the watch's cost is their ratio."""
    values = inputs(n, seed=3)
    price = sl.bsm_black_scholes_merton_array("c", values["S"], values["K"], values["t"], 0.03,
                                              values["sigma"], YIELD)
    priced = dict(values, price=price, flag="c", r=0.03)
    del priced["sigma"]

    def on_main():
        chain.implied_volatility("bsm", **priced)

    def on_thread():
        worker = threading.Thread(target=on_main)
        worker.start()
        worker.join()

    base, ours, ratio = paired(on_thread, on_main, rounds, budget=0)
    table(f"Ctrl-C: {n:,} implied volatilities on the default threads, watched on the main "
          "thread against unwatched on another, milliseconds",
          ("unwatched", "watched", "watched / unwatched"),
          [(f"{base * 1e3:.1f}", f"{ours * 1e3:.1f}", f"{ratio:.3f}")])


def report(quick=False):
    import pandas as pd
    print(f"\nThe chain's door: pandas {pd.__version__}, NumPy {np.__version__}")
    rounds = 5 if quick else 41
    numpy_section((20, 200, 2000), rounds)
    pandas_section((20, 200, 2000), rounds)
    polars_section(10**5 if quick else 10**6, 5 if quick else 21)
    watch_section(10**5 if quick else 10**6, 3 if quick else 11)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and smaller sizes")
    report(parser.parse_args().quick)
