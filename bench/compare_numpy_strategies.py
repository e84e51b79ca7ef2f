"""Balancing or weighting selection per pick against numpy evaluating the same utilities.

Usage: python bench/compare_numpy_strategies.py balancing [n] [classes] [picks] [--one-hot]
       python bench/compare_numpy_strategies.py weighting [n] [picks]
Options: --json adds one final line with the figures (seconds); --module-path DIR imports
vornish_ketrel from DIR first (to time two builds side by side).

numpy runs on one thread (threadpoolctl), float32 throughout. Both sides are timed in wall time
and in the calling thread's CPU time (time.thread_time), which a busy shared machine disturbs
less; the ratio is given for both. Its figure is the median time of
one evaluation of the strategy's utilities for the state after the first pick (balancing: the
class mass plus every row, row sums, normalisation, logarithms, the product with the target and
the final reciprocal; weighting: the utilities and the engine's floored logarithm), which is
what each of our picks computes besides the choice. Ours is run_selection(n, picks) / picks with
that strategy alone, its input converted once beforehand.
"""
import argparse
import json
import statistics
import sys
import time

import numpy
from threadpoolctl import threadpool_limits

F = numpy.float32


def balancing_utilities(p, mass, target):
    a = p + mass
    q = a / (a.sum(axis=1, dtype=F) + F(1e-10))[:, None]
    big_l = numpy.log(q + F(1e-10)) @ target + F(1e-10)
    return F(-1) / numpy.minimum(big_l, F(-1e-10))


def weighting_contributions(w, total):
    u = w + total
    return numpy.log(numpy.where(u > F(1e-8), u, F(1e-8)))


def median_seconds(call, repeats):
    """Median wall and thread CPU seconds of one call."""
    walls, cpus = [], []
    for _ in range(repeats):
        start, cpu_start = time.perf_counter(), time.thread_time()
        call()
        cpus.append(time.thread_time() - cpu_start)
        walls.append(time.perf_counter() - start)
    return statistics.median(walls), statistics.median(cpus)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("strategy", choices=["balancing", "weighting"])
    parser.add_argument("sizes", nargs="*", type=int)
    parser.add_argument("--one-hot", action="store_true")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--module-path")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    if args.module_path:
        sys.path.insert(0, args.module_path)
    import vornish_ketrel as vk

    rng = numpy.random.default_rng(0)
    selection = vk.Selection()
    if args.strategy == "balancing":
        n, classes, picks = (args.sizes + [1_000_000, 10, 20][len(args.sizes):])[:3]
        if args.one_hot:
            p = numpy.eye(classes, dtype=F)[rng.integers(0, classes, n)]
        else:
            p = rng.dirichlet(numpy.ones(classes), n).astype(F)
        target = numpy.full(classes, 1.0 / classes, F)
        mass = p[0].copy()
        selection.add_balancing_strategy(p, target, 1.0)
        label = f"balancing n={n} classes={classes} {'one-hot' if args.one_hot else 'soft'}"

        def numpy_call():
            balancing_utilities(p, mass, target)
    else:
        n, picks = (args.sizes + [1_000_000, 200][len(args.sizes):])[:2]
        w = rng.uniform(0.1, 2.0, n).astype(F)
        selection.add_weighting_strategy(w, 1.0)
        label = f"weighting n={n}"

        def numpy_call():
            weighting_contributions(w, w[0])

    with threadpool_limits(limits=1):
        numpy_time, numpy_cpu = median_seconds(numpy_call, args.repeats)
        start, cpu_start = time.perf_counter(), time.thread_time()
        selection.run_selection(n, picks)
        ours_cpu = (time.thread_time() - cpu_start) / picks
        ours = (time.perf_counter() - start) / picks
    print(f"{label}, {picks} picks, one thread (wall / thread CPU):")
    print(f"  ours per pick:            {ours * 1e3:8.2f} / {ours_cpu * 1e3:8.2f} ms")
    print(f"  numpy utilities per pick: {numpy_time * 1e3:8.2f} / {numpy_cpu * 1e3:8.2f} ms "
          f"(median of {args.repeats})")
    print(f"  ratio {ours / numpy_time:.3f} / {ours_cpu / numpy_cpu:.3f}")
    if args.json:
        print(json.dumps({"strategy": args.strategy, "n": n, "picks": picks,
                          "classes": classes if args.strategy == "balancing" else None,
                          "one_hot": args.one_hot, "ours": ours, "numpy": numpy_time,
                          "ours_cpu": ours_cpu, "numpy_cpu": numpy_cpu}))


if __name__ == "__main__":
    main()
