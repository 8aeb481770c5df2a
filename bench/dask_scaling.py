"""Scaling of the chain on Dask: throughput of about 10^7 evaluations on
LocalClusters of 1 and 2 single-threaded worker processes and of 1 worker
process with 2 threads, against the bare array call in this process, all
measured in the same run. The chain's pass releases the interpreter lock,
so a worker's threads run their tasks at once.

An evaluation is one quantity of one option: the premium alone over 10^7
options, and all 16 quantities over 10^7 / 16. The inputs are generated and
kept on the workers before the clock starts, and the results stay there, so
the figures are those of the evaluation itself.

The size of a block comes from the per-task overhead measured first (a graph
of one-element blocks on one worker): each block is made long enough for the
overhead of its tasks to stay near OVERHEAD_SHARE of its time, but no longer
than leaves TASKS_PER_WORKER blocks for each worker. A block of several
quantities is one task of evaluation and one slice per quantity, as each
quantity is a Dask array of its own.

    python bench/dask_scaling.py [--quick]
"""

import argparse
import os
import sys
import time

import numpy as np

import strikeline as sl
from strikeline import chain

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tables import table as print_table  # noqa: E402

EVALUATIONS = 10**7
OVERHEAD_SHARE = 0.01
TASKS_PER_WORKER = 4
RATE = 0.03
ALL = ("premium", "delta", "gamma", "vega", "theta", "rho", "vanna", "charm", "vomma",
       "veta", "speed", "zomma", "color", "ultima", "dual_delta", "dual_gamma")
ARRAY = {q: getattr(sl, f"bs_{'black_scholes' if q == 'premium' else q}_array") for q in ALL}


def cluster(workers, threads=1):
    from distributed import Client, LocalCluster
    local = LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                         dashboard_address=None, worker_dashboard_address=None)
    return local, Client(local)


def lazy_inputs(options, chunk, seed=1):
    """Spot, strike, expiry and volatility drawn on the workers, the four
    of a block in one task, so that they lie on one worker and a block's
    evaluation moves no data between workers."""
    import dask.array as da
    u = da.random.default_rng(seed).random((4, options), chunks=(4, chunk))
    return {"flag": "c", "S": 50.0 + 100.0 * u[0], "K": 50.0 + 100.0 * u[1],
            "t": 0.05 + 1.95 * u[2], "r": RATE, "sigma": 0.1 + 0.5 * u[3]}


def on_cluster(client, quantities, options, chunk, seed):
    """Wall time of the chain over inputs already held by the workers. Each
    call draws new inputs (`seed`), so that no result of an earlier call is
    found already computed."""
    from distributed import wait
    inputs = lazy_inputs(options, chunk, seed)
    arrays = [name for name, value in inputs.items() if hasattr(value, "dask")]
    inputs.update(zip(arrays, client.persist([inputs[name] for name in arrays])))
    wait([inputs[name] for name in arrays])
    start = time.perf_counter()
    result = client.persist(list(chain.greeks("bs", quantities, **inputs).values()))
    wait(result)
    return time.perf_counter() - start


def per_task_overhead(client, tasks, rounds):
    """Seconds per task of the chain's graph over one-element blocks: the
    scheduler's and the workers' cost of a task, and the chain's own cost
    of a call."""
    return min(on_cluster(client, ("premium",), tasks, 1, 1000 + i) for i in range(rounds)) / tasks


class Bare:
    """The array functions on the same kind of inputs, in this process."""

    def __init__(self, options):
        rng = np.random.default_rng(1)
        self.args = ("c", rng.uniform(50.0, 150.0, options), rng.uniform(50.0, 150.0, options),
                     rng.uniform(0.05, 2.0, options), RATE, rng.uniform(0.1, 0.6, options))

    def __call__(self, quantities):
        start = time.perf_counter()
        for q in quantities:
            ARRAY[q](*self.args)
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^6 evaluations, for a smoke run")
    options = parser.parse_args()
    evaluations = EVALUATIONS // 10 if options.quick else EVALUATIONS
    rounds = 2 if options.quick else 4
    import dask
    import distributed
    print(f"\nThe chain on Dask: {evaluations:,} evaluations, Black-Scholes calls "
          f"(Dask {dask.__version__}, distributed {distributed.__version__})")

    # The bare call's time per evaluation, for the size of a task.
    bare = {q: Bare(evaluations // len(q)) for q in (("premium",), ALL)}
    seconds_per_evaluation = {q: min(bare[q](q) for _ in range(rounds)) / evaluations
                              for q in bare}
    # (worker processes, threads per worker)
    clusters = {shape: cluster(*shape) for shape in ((1, 1), (2, 1), (1, 2))}
    try:
        overhead = per_task_overhead(clusters[1, 1][1], 400 if options.quick else 1000, 2)
        print(f"per-task overhead: {overhead * 1e3:.2f} ms (one worker process, one-element blocks)")
        rows = []
        for quantities in bare:
            n = evaluations // len(quantities)
            # Blocks long enough for the overhead of their tasks (the
            # evaluation, and a slice for each quantity when there are
            # several) to be OVERHEAD_SHARE of them, but no fewer than
            # TASKS_PER_WORKER blocks for each worker.
            tasks_per_block = 1 + (len(quantities) if len(quantities) > 1 else 0)
            wanted = (tasks_per_block * overhead / OVERHEAD_SHARE
                      / seconds_per_evaluation[quantities])
            per_task = min(max(wanted, 1000.0), evaluations / (2 * TASKS_PER_WORKER))
            tasks = -(-evaluations // int(per_task))
            chunk = -(-n // tasks)
            # Paired rounds: the bare call and both clusters in turn, so that
            # a busy spell of the machine does not fall on one side only.
            best = [float("inf")] * 4
            for seed in range(rounds):
                times = (bare[quantities](quantities),
                         *(on_cluster(clusters[shape][1], quantities, n, chunk, seed)
                           for shape in ((1, 1), (2, 1), (1, 2))))
                best = [min(b, t) for b, t in zip(best, times)]
            rows.append((quantities, n, chunk, -(-n // chunk), *(evaluations / b for b in best)))
    finally:
        for local, client in clusters.values():
            client.close()
            local.close()

    header = ("quantities", "options", "options/block", "blocks", "bare call, evals/s",
              "1 worker", "2 workers", "1 worker x 2 threads", "2 / 1", "2 threads / 1",
              "2 workers / bare")
    table = []
    for quantities, n, chunk, tasks, bare_rate, one, two, threaded in rows:
        table.append(("premium" if len(quantities) == 1 else "all 16", f"{n:,}", f"{chunk:,}",
                      f"{tasks}", f"{bare_rate:.3g}", f"{one:.3g}", f"{two:.3g}",
                      f"{threaded:.3g}", f"{two / one:.2f}", f"{threaded / one:.2f}",
                      f"{two / bare_rate:.2f}"))
    print_table("", header, table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
