"""strikeline.chain on a Polars DataFrame, against Polars' own floor, in
paired rounds of the same run.

The chain: Black-Scholes-Merton options, calls and puts in no order in a
flag column as Polars makes it (String), 20 expiries each with its own
rate, one dividend yield; premium, delta, gamma and vega on one thread,
the result a Polars DataFrame. Polars' own floor is what any code that
hands a Polars frame to NumPy and back pays: its 7 columns read with
``get_column(...).to_numpy()`` and a 4-column result DataFrame built from a
block of float64 rows, as the chain's own result is. Last, the result's
building alone (the engine's block handed to Polars) at each size and at
10^6 rows on the machine's cores, against the whole call.

    python bench/chain_polars.py [--quick]
"""

import argparse
import os
import sys
import time

import numpy as np
import polars as pl

from strikeline import chain

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chain_engine import FOUR, YIELD, arrays, paired  # noqa: E402
from tables import table  # noqa: E402

INPUTS = ("flag", "S", "K", "t", "r", "sigma", "q")


def frame(n, seed=4):
    """The mixed chain as a Polars DataFrame, in no order."""
    return pl.DataFrame({**arrays(n, seed), "q": np.full(n, YIELD)})


def polars_frame(block):
    """A Polars DataFrame of the four quantities, one column per row of
    `block`, built as the chain builds its own: one Series over the block,
    cut into its rows, Polars' cheapest from NumPy measured here."""
    whole, size = pl.Series(block.reshape(-1)), block.shape[1]
    return pl.DataFrame([whole.slice(i * size, size).alias(name) for i, name in enumerate(FOUR)])


def floor(df):
    columns = [df.get_column(name).to_numpy() for name in INPUTS]
    assert len(columns) == len(INPUTS)
    return polars_frame(np.empty((len(FOUR), df.height)))


def repeated(function, count):
    """`function` called `count` times in one timed sample: a small call
    takes too little time to be timed alone."""
    def calls():
        for _ in range(count):
            function()
    return calls


def result_building(df, threads):
    """The microseconds of building the result from the engine's block
    alone (the chain's pass caught once and its result built again), and
    of the whole call."""
    caught = []
    prepare = chain._evaluate.prepare

    class Caught:
        """The prepared chain, its pass's block and outputs kept."""

        def __init__(self, prepared):
            self.prepared, self.shape, self.names = prepared, prepared.shape, prepared.names

        def run(self, threads=None):
            block, outputs = self.prepared.run(threads)
            caught.append((self.names, block, outputs))
            return block, outputs

    chain._evaluate.prepare = lambda *args, **kwargs: Caught(prepare(*args, **kwargs))
    try:
        chain.greeks("bsm", FOUR, data=df, threads=threads)
    finally:
        chain._evaluate.prepare = prepare
    form, (names, block, outputs) = chain._Form("polars"), caught[0]
    built = min(_wall(lambda: chain._result(form, "greeks", names, block, outputs))
                for _ in range(200))
    call = min(_wall(lambda: chain.greeks("bsm", FOUR, data=df, threads=threads))
               for _ in range(3 if df.height > 10**5 else 50))
    return built * 1e6, call * 1e6


def _wall(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def report(quick=False):
    print(f"\nThe chain on Polars: Polars {pl.__version__}")
    rows = []
    for n in (20, 200, 2000):
        df = frame(n)
        count = max(1, 4000 // n)
        ours = repeated(lambda: chain.greeks("bsm", FOUR, data=df, threads=1), count)
        base = repeated(lambda: floor(df), count)
        (_, base_cpu), (_, ours_cpu), (_, ratio) = paired(base, ours, 10 if quick else 60)
        built, call = result_building(df, 1)
        rows.append((f"{n:,}", f"{base_cpu / count * 1e6:.1f}", f"{ours_cpu / count * 1e6:.1f}",
                     f"{ratio:.2f}", "<= 1.2" if n == 20 else "", f"{built:.1f}",
                     f"{100 * built / call:.0f}%"))
    n = 10**5 if quick else 10**6
    built, call = result_building(frame(n), None)
    rows.append((f"{n:,}, default threads", "", f"{call:,.0f}", "", "", f"{built:.1f}",
                 f"{100 * built / call:.2f}%"))
    table("strikeline.chain on a Polars DataFrame of bsm options, premium, delta, gamma and "
          "vega, one thread (CPU time), microseconds per call",
          ("rows", "Polars' floor", "chain", "chain / floor", "goal",
           "result built", "of the call"), rows)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    report(parser.parse_args().quick)
