"""Diversifying selection against numpy's farthest-point traversal on one thread.

Usage: python bench/compare_numpy_selection.py [n] [d] [picks] [--json]
Needs numpy and threadpoolctl (numpy's BLAS is limited to one thread, as ours is serial).
Also times numpy's own sgemv (`x @ v`, median of 40), the product each pick is built on.
--json adds one final line: the figures as a JSON object (seconds), for bench/report.py.
"""
import argparse
import json
import statistics
import time

import numpy
from threadpoolctl import threadpool_limits

import vornish_ketrel as vk


def numpy_farthest_points(x, picks):
    """Farthest-point order: start at 0, then the sample farthest from every chosen one."""
    half_norms = 0.5 * numpy.einsum("ij,ij->i", x, x)
    nearest = numpy.full(len(x), numpy.inf, dtype=numpy.float32)
    chosen = [0]
    for _ in range(picks - 1):
        last = chosen[-1]
        distances = half_norms - x @ x[last] + half_norms[last]
        numpy.minimum(nearest, distances, out=nearest)
        nearest[chosen] = -numpy.inf
        chosen.append(int(numpy.argmax(nearest)))
    return chosen


def sgemv_median(x, repeats=40):
    """Median time of numpy's matrix-vector product over `x`, in seconds."""
    times = []
    for r in range(repeats):
        v = x[r % len(x)]
        start = time.perf_counter()
        x @ v
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("n", nargs="?", type=int, default=100_000)
    parser.add_argument("d", nargs="?", type=int, default=384)
    parser.add_argument("picks", nargs="?", type=int, default=1000)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    n, d, picks = args.n, args.d, args.picks
    x = numpy.random.default_rng(0).standard_normal((n, d), dtype=numpy.float32)
    with threadpool_limits(limits=1):
        sgemv = sgemv_median(x)
        start = time.perf_counter()
        reference = numpy_farthest_points(x, picks)
        numpy_time = time.perf_counter() - start

        start = time.perf_counter()
        selection = vk.Selection()
        selection.add_diversifying_strategy(x, 1.0)
        ours = selection.run_selection(n, picks)
        ours_time = time.perf_counter() - start
    same = sum(a == b for a, b in zip(reference, ours))
    print(f"farthest-point selection, n={n} d={d} picks={picks}, one thread:")
    print(f"  numpy:          {numpy_time:7.3f} s ({numpy_time / picks * 1e3:.2f} ms per pick)")
    print(f"  vornish_ketrel: {ours_time:7.3f} s ({ours_time / picks * 1e3:.2f} ms per pick, "
          f"conversion included)")
    print(f"  speed-up {numpy_time / ours_time:.2f}x; {same} of {picks} picks identical")
    print(f"  numpy sgemv (x @ v): {sgemv * 1e3:.2f} ms, median of 40")
    if args.json:
        print(json.dumps({"n": n, "d": d, "picks": picks, "numpy": numpy_time, "ours": ours_time,
                          "identical": same, "numpy_sgemv": sgemv}))


if __name__ == "__main__":
    main()
