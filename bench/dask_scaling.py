"""Scaling of the chain on Dask: throughput of about 10^7 evaluations on
LocalClusters of 1 and 2 single-threaded worker processes, against the bare
array call in this process, all measured in the same run.

An evaluation is one quantity of one option: the premium alone over 10^7
options, and all 16 quantities over 10^7 / 16. The inputs are generated and
kept on the workers before the clock starts, and the results stay there, so
the figures are those of the evaluation itself.

The size of a task comes from the per-task overhead measured first (a graph
of one-element blocks on one worker): each task is made long enough for that
overhead to stay near OVERHEAD_SHARE of its time, but no longer than leaves
TASKS_PER_WORKER tasks for each worker.

    python bench/dask_scaling.py [--quick]
"""

import argparse
import sys
import time

import numpy as np

import strikeline as sl
from strikeline import chain

EVALUATIONS = 10**7
OVERHEAD_SHARE = 0.01
TASKS_PER_WORKER = 4
RATE = 0.03
ALL = ("premium", "delta", "gamma", "vega", "theta", "rho", "vanna", "charm", "vomma",
       "veta", "speed", "zomma", "color", "ultima", "dual_delta", "dual_gamma")
ARRAY = {q: getattr(sl, f"bs_{'black_scholes' if q == 'premium' else q}_array") for q in ALL}


def cluster(workers):
    from distributed import Client, LocalCluster
    local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                         dashboard_address=None, worker_dashboard_address=None)
    return local, Client(local)


def lazy_inputs(options, chunk, seed=1):
    """Spot, strike, expiry and volatility drawn on the workers."""
    import dask.array as da
    rng = da.random.default_rng(seed)
    return {"flag": "c", "S": rng.uniform(50.0, 150.0, options, chunks=chunk),
            "K": rng.uniform(50.0, 150.0, options, chunks=chunk),
            "t": rng.uniform(0.05, 2.0, options, chunks=chunk), "r": RATE,
            "sigma": rng.uniform(0.1, 0.6, options, chunks=chunk)}


def on_cluster(client, quantities, options, chunk, repeats):
    """Best wall time of the chain over inputs already held by the workers.
    Each round draws new inputs, so that no result of an earlier round is
    found already computed."""
    from distributed import wait
    best = float("inf")
    for seed in range(repeats):
        inputs = lazy_inputs(options, chunk, seed)
        arrays = [name for name, value in inputs.items() if hasattr(value, "dask")]
        inputs.update(zip(arrays, client.persist([inputs[name] for name in arrays])))
        wait([inputs[name] for name in arrays])
        start = time.perf_counter()
        result = client.persist(list(chain.greeks("bs", quantities, **inputs).values()))
        wait(result)
        best = min(best, time.perf_counter() - start)
        del result, inputs
    return best


def per_task_overhead(client, tasks):
    """Seconds per task of the chain's graph over one-element blocks."""
    return on_cluster(client, ("premium",), tasks, 1, 3) / tasks


def bare(quantities, options, repeats):
    """Best wall time of the array functions on the same kind of inputs here."""
    rng = np.random.default_rng(1)
    S, K = rng.uniform(50.0, 150.0, options), rng.uniform(50.0, 150.0, options)
    t, sigma = rng.uniform(0.05, 2.0, options), rng.uniform(0.1, 0.6, options)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for q in quantities:
            ARRAY[q]("c", S, K, t, RATE, sigma)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^6 evaluations, for a smoke run")
    options = parser.parse_args()
    evaluations = EVALUATIONS // 10 if options.quick else EVALUATIONS
    repeats = 2 if options.quick else 3
    import dask
    import distributed
    print(f"\nThe chain on Dask: {evaluations:,} evaluations, Black-Scholes calls "
          f"(Dask {dask.__version__}, distributed {distributed.__version__})")

    seconds_per_element = {}
    for quantities in (("premium",), ALL):
        n = evaluations // len(quantities)
        seconds_per_element[quantities] = bare(quantities, n, repeats) / evaluations

    local, client = cluster(1)
    try:
        overhead = per_task_overhead(client, 500 if options.quick else 2000)
    finally:
        client.close()
        local.close()
    print(f"per-task overhead: {overhead * 1e3:.2f} ms (one worker process, one-element blocks)")

    rows = []
    chunks = {}
    for quantities in (("premium",), ALL):
        n = evaluations // len(quantities)
        # Evaluations per task for the overhead to be OVERHEAD_SHARE of it.
        wanted = overhead / OVERHEAD_SHARE / seconds_per_element[quantities]
        most = evaluations / (2 * TASKS_PER_WORKER)
        per_task = int(min(max(wanted, 1000), most))
        tasks = -(-n * len(quantities) // per_task)
        chunks[quantities] = -(-n // tasks)
        rows.append([quantities, n, chunks[quantities], -(-n // chunks[quantities]),
                     evaluations / (seconds_per_element[quantities] * evaluations)])

    for workers in (1, 2):
        local, client = cluster(workers)
        try:
            for row in rows:
                quantities, n, chunk = row[0], row[1], row[2]
                row.append(evaluations / on_cluster(client, quantities, n, chunk, repeats))
        finally:
            client.close()
            local.close()

    header = ("quantities", "options", "options/task", "tasks", "bare call, evals/s",
              "1 worker", "2 workers", "2 / 1", "2 workers / bare")
    table = []
    for quantities, n, chunk, tasks, bare_rate, one, two in rows:
        table.append(("premium" if len(quantities) == 1 else "all 16", f"{n:,}", f"{chunk:,}",
                      f"{tasks}", f"{bare_rate:.3g}", f"{one:.3g}", f"{two:.3g}",
                      f"{two / one:.2f}", f"{two / bare_rate:.2f}"))
    widths = [max(len(str(x)) for x in column) for column in zip(header, *table)]
    line = "  ".join(f"{h:>{w}}" for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for row in table:
        print("  ".join(f"{x:>{w}}" for x, w in zip(row, widths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
