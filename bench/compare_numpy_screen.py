"""Diversifying selection per pick, once the screen has settled, against numpy's `x @ v`.

Usage: python bench/compare_numpy_screen.py real [path.npz] [--picks P]
       python bench/compare_numpy_screen.py clusters [n] [d] [--picks P]
       python bench/compare_numpy_screen.py three [n] [d] [--picks P] [--total T]
                                                  [--measure-total]
Options: --skip S (picks before the timed ones, default 100), --module-path DIR (import
vornish_ketrel from DIR first, to time two builds side by side), --json (one final line with the
figures, in seconds).

Ours: the diversifying strategy alone, per pick after the first S picks, measured as
(time of run_selection(n, S + P) − time of run_selection(n, S)) / P on two fresh objects with
their input converted beforehand (a second run on one object would start from the first's state
but could pick its samples again). numpy: the median time of `x @ v` over the same float32
matrix on one thread (threadpoolctl), the product one unscreened pick is built on: the median
of three medians of 7, taken before, between and after our two runs. Both are
timed in wall time and in the calling thread's CPU time, which a busy machine disturbs less.

`real` reads the `embeddings` of a .npz (default /work/data/real-minilm.npz); `clusters` draws
n rows (default 1,000,000 × 384) around 1,000 Gaussian centres. `three` times weighting,
diversifying and balancing (10 soft classes) together on such clusters and extrapolates the
total of T picks (default 10,000) as time(S) + (T − S) × the per-pick time after S: an estimate
from a few hundred picks, which the output says. With --measure-total it also runs all T picks
once, on a fresh object, and reports that total beside the estimate (about 15 minutes of CPU at
1,000,000 × 384).

`real` and `clusters` also report how much the process's resident memory grew while the first
object's diversifying strategy was built (its copy of the rows, their codes and its per-row
state), beside the bytes of the rows as single-precision floats (Linux only; null elsewhere).
"""
import argparse
import json
import os
import statistics
import sys
import time

import numpy
from threadpoolctl import threadpool_limits

F = numpy.float32


def clusters(n, d, rng, centres=1000):
    """n rows around `centres` Gaussian centres (unit spread between centres, 0.3 within)."""
    middle = rng.standard_normal((centres, d), dtype=F)
    x = numpy.empty((n, d), F)
    for start in range(0, n, 100_000):
        stop = min(n, start + 100_000)
        x[start:stop] = middle[rng.integers(0, centres, stop - start)]
        x[start:stop] += F(0.3) * rng.standard_normal((stop - start, d), dtype=F)
    return x


def timed(call):
    """Wall and thread CPU seconds of one call."""
    start, cpu_start = time.perf_counter(), time.thread_time()
    call()
    return time.perf_counter() - start, time.thread_time() - cpu_start


def product_median(x, repeats):
    """Median wall and thread CPU seconds of numpy's `x @ v` over x."""
    walls, cpus = [], []
    for r in range(repeats):
        v = x[(r * 7919) % len(x)].copy()
        wall, cpu = timed(lambda: x @ v)
        walls.append(wall)
        cpus.append(cpu)
    return statistics.median(walls), statistics.median(cpus)


def resident_bytes():
    """The process's resident memory now, or None where /proc is missing."""
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return None


def selection_time(vk, build, n, picks):
    """Wall and CPU seconds of run_selection(n, picks) on a fresh object made by build(), and
    how much the resident memory grew while build() ran (None where it cannot be read)."""
    selection = vk.Selection()
    before = resident_bytes()
    build(selection)
    after = resident_bytes()
    grown = after - before if before is not None and after is not None else None
    wall, cpu = timed(lambda: selection.run_selection(n, picks))
    return wall, cpu, grown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data", choices=["real", "clusters", "three"])
    parser.add_argument("args", nargs="*")
    parser.add_argument("--picks", type=int, default=300)
    parser.add_argument("--skip", type=int, default=100)
    parser.add_argument("--total", type=int, default=10_000)
    parser.add_argument("--measure-total", action="store_true")
    parser.add_argument("--module-path")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    if args.measure_total and args.data != "three":
        parser.error("--measure-total applies to `three` only")
    if args.module_path:
        sys.path.insert(0, args.module_path)
    import vornish_ketrel as vk

    rng = numpy.random.default_rng(0)
    if args.data == "real":
        path = args.args[0] if args.args else "/work/data/real-minilm.npz"
        x = numpy.ascontiguousarray(numpy.load(path)["embeddings"], dtype=F)
        label = f"real embeddings {path}"
    else:
        n, d = ([int(a) for a in args.args] + [1_000_000, 384][len(args.args):])[:2]
        x = clusters(n, d, rng)
        label = f"Gaussian clusters (1,000 centres)"
    n, d = x.shape

    def diversifying(selection):
        selection.add_diversifying_strategy(x, 1.0)

    build = diversifying
    if args.data == "three":
        weights = rng.uniform(0.1, 2.0, n).astype(F)
        classes = rng.dirichlet(numpy.ones(10), n).astype(F)
        target = numpy.full(10, 0.1, F)

        def build(selection):
            selection.add_weighting_strategy(weights, 1.0)
            selection.add_diversifying_strategy(x, 1.0)
            selection.add_balancing_strategy(classes, target, 1.0)

    s, p = args.skip, args.picks
    with threadpool_limits(limits=1):
        # numpy before, between and after our runs, so that a change of load meets both sides.
        products = [product_median(x, 7)]
        first_wall, first_cpu, built_bytes = selection_time(vk, build, n, s)
        products.append(product_median(x, 7))
        all_wall, all_cpu, _ = selection_time(vk, build, n, s + p)
        products.append(product_median(x, 7))
        if args.data == "three" and args.measure_total:
            measured_wall, measured_cpu, _ = selection_time(vk, build, n, args.total)
    numpy_wall = statistics.median(w for w, _ in products)
    numpy_cpu = statistics.median(c for _, c in products)
    per_wall, per_cpu = (all_wall - first_wall) / p, (all_cpu - first_cpu) / p
    strategies = "weighting + diversifying + balancing" if args.data == "three" else "diversifying"
    print(f"{label}, {n} x {d}, {strategies}, one thread (wall / thread CPU):")
    print(f"  first {s} picks:            {first_wall:8.2f} / {first_cpu:8.2f} s")
    print(f"  per pick after {s} ({p} timed): {per_wall * 1e3:8.2f} / {per_cpu * 1e3:8.2f} ms")
    print(f"  numpy x @ v (median of 3):  {numpy_wall * 1e3:8.2f} / {numpy_cpu * 1e3:8.2f} ms")
    print(f"  ratio {per_wall / numpy_wall:.3f} / {per_cpu / numpy_cpu:.3f}")
    figures = {"data": args.data, "n": n, "d": d, "skip": s, "picks": p, "first": first_wall,
               "first_cpu": first_cpu, "per_pick": per_wall, "per_pick_cpu": per_cpu,
               "numpy_product": numpy_wall, "numpy_product_cpu": numpy_cpu}
    if args.data != "three":
        # The diversifying strategy alone was built: its rows, their codes, its per-row state.
        figures["built_bytes"] = built_bytes
        figures["float_bytes"] = n * d * 4
        if built_bytes is not None:
            print(f"  resident memory grown by building the strategy: {built_bytes / 2**20:.0f} "
                  f"MiB, {built_bytes / (n * d * 4):.3f} × the rows' {n * d * 4 / 2**20:.0f} MiB "
                  "of floats")
    if args.data == "three":
        total = first_wall + (args.total - s) * per_wall
        total_cpu = first_cpu + (args.total - s) * per_cpu
        print(f"  {args.total} picks, estimated from these {s + p}: {total:.0f} s "
              f"({total / 60:.1f} min) wall, {total_cpu:.0f} s ({total_cpu / 60:.1f} min) "
              "thread CPU")
        figures["total"] = args.total
        figures["estimated_total"] = total
        figures["estimated_total_cpu"] = total_cpu
        if args.measure_total:
            print(f"  {args.total} picks, measured on a fresh object: {measured_wall:.0f} s "
                  f"({measured_wall / 60:.1f} min) wall, {measured_cpu:.0f} s "
                  f"({measured_cpu / 60:.1f} min) thread CPU")
            figures["measured_total"] = measured_wall
            figures["measured_total_cpu"] = measured_cpu
    if args.json:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
