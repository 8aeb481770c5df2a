"""A risk run on a Dask cluster: a book of option positions on one underlying,
revalued under a grid of spot x volatility scenarios.

    pip install ".[dask]" -r examples/requirements.txt      # Python 3.12 or later
    python examples/risk_run.py                              # local worker processes
    python examples/risk_run.py --scheduler tcp://HOST:8786  # a running cluster
    python examples/risk_run.py --out pnl.png                # and draw the P&L

The book mixes calls and puts, long and short, over several expiries with a
rate per expiry, and holds the three kinds of contract: options on the stock
(Black-Scholes), on the index that pays a dividend yield (Black-Scholes-Merton)
and on the underlying's future (Black-76), whose price moves by the same
relative shift as spot. Each scenario shifts spot by a relative amount and
every volatility by a number of points. The run prints the book's P&L against
today's value as a grid of spot shifts by volatility shifts, and its
size-weighted delta, gamma (both to spot: a future's by the chain rule,
dF/dS = F/S) and vega (per volatility point) by spot shift, at today's
volatility (or the shift nearest to it). With --out it also draws the P&L as
a heat map; without it, nothing is written.

Nothing is computed on this machine but today's value: each model's chain is
one lazy Dask array over (spot shift, volatility shift, position), summed
over the positions by the workers.
"""

import argparse
import os
import sys

import numpy as np

from strikeline import chain

SPOT = 100.0
DIVIDEND_YIELD = 0.015
# The rate curve: years to expiry -> continuously compounded rate.
CURVE = {1 / 12: 0.041, 0.25: 0.040, 0.5: 0.038, 1.0: 0.036, 2.0: 0.035}
QUANTITIES = ("premium", "delta", "gamma", "vega")
# Positions x scenarios in one block. `make bench` measures the cost of a
# task to Dask (some milliseconds on a busy 2-core machine, less on a quiet
# one) and a block here is about five tasks: the evaluation, and a weighted
# sum for each of the four quantities. A block of 250,000 takes about
# 0.1 s to evaluate, so that overhead stays near a tenth or less, while the
# default book still splits into a dozen blocks to share among the workers.
BLOCK = 250_000


def make_book(positions, seed=2024):
    """The book as one dict of position arrays per model, each with its
    underlying level: spot for the stock and the index, the future's price
    for Black-76."""
    rng = np.random.default_rng(seed)
    expiries = np.array(list(CURVE))
    model = rng.choice(["bs", "bsm", "black76"], positions, p=[0.4, 0.35, 0.25])
    t = rng.choice(expiries, positions)
    K = np.round(SPOT * np.exp(rng.normal(0.0, 0.12, positions) * np.sqrt(t)) / 2.5) * 2.5
    moneyness = np.log(K / SPOT)
    sigma = 0.22 - 0.25 * moneyness + 0.6 * moneyness**2  # a skew with a smile
    size = rng.integers(1, 51, positions) * rng.choice([-1, 1], positions)
    book = {}
    for name in ("bs", "bsm", "black76"):
        mine = model == name
        r = np.array([CURVE[x] for x in t[mine]])
        positions_of = {"flag": rng.choice(["c", "p"], mine.sum()), "K": K[mine], "t": t[mine],
                        "r": r, "sigma": sigma[mine], "size": size[mine].astype(np.float64)}
        if name == "bsm":
            positions_of["q"] = np.full(mine.sum(), DIVIDEND_YIELD)
        if name == "black76":
            # Each future expires with its option.
            positions_of["level"] = SPOT * np.exp((r - DIVIDEND_YIELD) * t[mine])
        else:
            positions_of["level"] = np.full(mine.sum(), SPOT)
        book[name] = positions_of
    return book


def inputs_of(model, positions, spot_shift, vol_shift):
    """The chain's inputs for one model: the underlying level varies along the
    first axis, volatility along the second, the positions along the last."""
    inputs = {k: v for k, v in positions.items() if k not in ("size", "level")}
    inputs["F" if model == "black76" else "S"] = positions["level"] * (1.0 + spot_shift[:, None, None])
    inputs["sigma"] = np.maximum(positions["sigma"] + vol_shift[None, :, None], 0.01)
    return inputs


def lazy_totals(book, spot_shift, vol_shift):
    """Per scenario, the size-weighted sum of each quantity over the book, as
    lazy Dask arrays of shape (spot shifts, volatility shifts)."""
    import dask.array as da
    per_position = max(1, BLOCK // (spot_shift.size * vol_shift.size))
    totals = dict.fromkeys(QUANTITIES, 0.0)
    for model, positions in book.items():
        # The per-position inputs become Dask arrays cut along the positions;
        # the scenario axes stay whole in every block.
        lazy = {k: da.from_array(v, chunks=per_position) for k, v in positions.items()}
        inputs = inputs_of(model, lazy, da.from_array(spot_shift), da.from_array(vol_shift))
        greeks = chain.greeks(model, QUANTITIES, **inputs)
        # A future's delta and gamma to spot: F is proportional to S.
        to_spot = lazy["level"] / SPOT
        weights = {"premium": lazy["size"], "delta": lazy["size"] * to_spot,
                   "gamma": lazy["size"] * to_spot**2, "vega": lazy["size"]}
        for q in QUANTITIES:
            totals[q] = totals[q] + (greeks[q] * weights[q]).sum(axis=-1)
    return totals


def todays_value(book):
    """The book's value with no shift, in this process (one small call per
    model)."""
    zero = np.zeros(1)
    return sum(float(np.sum(chain.greeks(model, ("premium",),
                                         **inputs_of(model, positions, zero, zero))["premium"]
                            * positions["size"]))
               for model, positions in book.items())


def connect(scheduler, workers):
    """A client of the cluster at `scheduler`, or of a new LocalCluster of
    single-threaded worker processes: the functions hold the interpreter lock,
    so processes, not threads, spread the work."""
    from distributed import Client, LocalCluster
    if scheduler:
        return Client(scheduler), None
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    return Client(cluster), cluster


def number(value, form):
    """`value` formatted by the format `form`, without a sign when it shows
    as zero: a small negative amount prints as 0, never -0."""
    text = format(value, form)
    if not any(digit in text for digit in "123456789"):
        text = text.replace("-", "").replace("+", "")
    return text


def print_grid(title, corner, columns, rows, gap=2):
    """A table under `title`: a header row of `corner` and `columns`, then
    `rows`, a list of (label, cells) with every cell already formatted. Each
    column is as wide as its widest entry, `gap` spaces apart."""
    table = [[corner, *columns]] + [[label, *cells] for label, cells in rows]
    widths = [max(len(row[k]) for row in table) for k in range(len(table[0]))]
    print(title)
    for row in table:
        print((" " * gap).join(text.rjust(width) for text, width in zip(row, widths)))


def print_results(spot_shift, vol_shift, results):
    """The P&L as a grid of spot shifts (rows) by volatility shifts
    (columns), and delta, gamma and vega by spot shift at the volatility
    shift nearest to none."""
    spots = [number(ds, "+.1%") for ds in spot_shift]
    print_grid("P&L in thousands, by spot shift (rows) and volatility shift in points (columns)",
               "spot", [number(dv * 100, "+.3g") for dv in vol_shift],
               [(spot, [number(pnl / 1000, ",.1f") for pnl in row])
                for spot, row in zip(spots, results["pnl"])], gap=1)
    j = int(np.argmin(np.abs(vol_shift)))
    at = ("today's volatility" if vol_shift[j] == 0.0
          else f"a volatility shift of {number(vol_shift[j] * 100, '+.3g')} points")
    print()
    print_grid(f"Delta, gamma and vega by spot shift, at {at}", "spot",
               ["delta", "gamma", "vega"],
               [(spot, [number(results["delta"][i, j], ",.1f"),
                        number(results["gamma"][i, j], ",.2f"),
                        number(results["vega"][i, j], ",.1f")])
                for i, spot in enumerate(spots)])


def heat_map(path, spot_shift, vol_shift, pnl, positions):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import TwoSlopeNorm

    figure, axes = plt.subplots(figsize=(8, 6), layout="constrained")
    limit = max(float(np.abs(pnl).max()), 1.0)
    dv, ds = vol_shift * 100, spot_shift * 100
    image = axes.pcolormesh(dv, ds, pnl, cmap="RdYlGn", shading="nearest",
                            norm=TwoSlopeNorm(0.0, -limit, limit))
    axes.set_xlabel("volatility shift (points)")
    axes.set_ylabel("spot shift (%)")
    axes.set_title(f"Book P&L by scenario ({positions:,} positions)")
    axes.axhline(0.0, color="black", linewidth=0.5)
    axes.axvline(0.0, color="black", linewidth=0.5)
    figure.colorbar(image, ax=axes, label="P&L")
    figure.savefig(path, dpi=120)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (default: start a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the LocalCluster (default: 2)")
    parser.add_argument("--positions", type=int, default=10_000, help="positions in the book")
    parser.add_argument("--spot-steps", type=int, default=21,
                        help="spot shifts from -20%% to +20%% (default: 21)")
    parser.add_argument("--vol-steps", type=int, default=11,
                        help="volatility shifts from -10 to +10 points (default: 11)")
    parser.add_argument("--out", metavar="PATH",
                        help="draw the P&L as a heat map into this PNG file (default: no picture)")
    options = parser.parse_args(argv)
    for name in ("workers", "positions", "spot_steps", "vol_steps"):
        if getattr(options, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    # What the picture needs is checked before the run, not after it.
    if options.out:
        folder = os.path.dirname(os.path.abspath(options.out))
        if not os.path.isdir(folder):
            parser.error(f"--out: there is no folder {folder}")
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("--out needs matplotlib: pip install -r examples/requirements.txt")

    from distributed import progress

    book = make_book(options.positions)
    spot_shift = np.linspace(-0.2, 0.2, options.spot_steps)
    vol_shift = np.linspace(-0.10, 0.10, options.vol_steps)
    base = todays_value(book)
    evaluations = options.positions * spot_shift.size * vol_shift.size
    print(f"{options.positions:,} positions x {spot_shift.size * vol_shift.size:,} scenarios: "
          f"{evaluations * len(QUANTITIES):,} evaluations; today's value {base:,.2f}")

    client, cluster = connect(options.scheduler, options.workers)
    try:
        totals = lazy_totals(book, spot_shift, vol_shift)
        futures = client.compute([totals[q] for q in QUANTITIES])
        progress(futures)
        print()
        computed = dict(zip(QUANTITIES, client.gather(futures)))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    results = {"pnl": computed["premium"] - base, **computed}
    print_results(spot_shift, vol_shift, results)
    if options.out:
        heat_map(options.out, spot_shift, vol_shift, results["pnl"], options.positions)
        print(f"\nheat map: {options.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
