"""Time and peak memory of a 2D embedding against the number of rows, ours beside the reference.

Usage: python bench/scaling.py [out.png] [--dims D] [--rows N N ...] [--limit SECONDS] [--ours-only]
                               [--json] [--points FILE] [--replot RESULTS]
Runs in the benchmark environment (.venv-bench with pacmap and matplotlib). Each run is a fresh
CPython process that lays out a small set first (imports and numba's compilation out of the
timing), then builds clustered float32 rows with numpy and lays them out, so its peak resident
memory includes the input, the interpreter and the libraries. Ours runs at every size;
the reference PaCMAP (its defaults, random init) runs while it can finish within the limit
(20 minutes): it is stopped at the limit, and a size is skipped once the last one's time scaled
by the growth in rows, n·log n, passes it. Prints a table, writes a log-log plot of both
figures; --json adds one final line with the results for bench/report.py.
--points adds single runs measured by hand (bench/hand_points.json: a JSON list of objects with
label, rows, dims, seconds, peak_bytes, and how they were measured) to the plot as points of
their own. --replot RESULTS draws the plot again from a saved --json line (in the file RESULTS)
instead of running anything.
"""
import argparse
import json
import math
import os
import resource
import subprocess
import sys
import time

METHODS = ("vornish_ketrel", "pacmap (reference)")


def clustered(rows, dims, clusters=10, seed=1):
    import numpy

    rng = numpy.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dims)).astype(numpy.float32)
    labels = rng.integers(0, clusters, rows)
    x = centres[labels]
    # In place, in chunks: the noise never needs a second n × d array in double precision.
    for start in range(0, rows, 65536):
        part = x[start:start + 65536]
        part += (0.3 * rng.standard_normal(part.shape)).astype(numpy.float32)
    return x


def run_one(method, rows, dims):
    """Runs in the child: one layout, after a small one that takes imports and numba's
    compilation out of the timing; prints its seconds and the process's peak RSS."""
    if method == METHODS[0]:
        import vornish_ketrel as vk

        def layout(x):
            vk.TwoDimEmbedding(x).calculate_2d_embedding()
    else:
        import pacmap

        def layout(x):
            pacmap.PaCMAP(n_components=2, random_state=42).fit_transform(x, init="random")
    for warm_rows in (500, 5000):  # as bench/plot_embedding_times.py warms up
        layout(clustered(warm_rows, dims, seed=2))
    x = clustered(rows, dims)
    start = time.perf_counter()
    layout(x)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak_bytes": peak}))


def measure(method, rows, dims, limit):
    """A child process's figures, or None when it did not finish within `limit` seconds."""
    command = [sys.executable, os.path.abspath(__file__), "--one", method, str(rows),
               "--dims", str(dims)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=limit, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def expected_seconds(previous_rows, previous_seconds, rows):
    growth = rows * math.log(rows) / (previous_rows * math.log(previous_rows))
    return previous_seconds * growth


def plot(results, rows, dims, out, hand_points=()):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (time_axes, memory_axes) = plt.subplots(1, 2, figsize=(10, 4.2))
    for method in results:
        points = [(n, r) for n, r in zip(rows, results[method]) if r is not None]
        if not points:
            continue
        xs = [n for n, _ in points]
        time_axes.plot(xs, [r["seconds"] for _, r in points], marker="o", label=method)
        memory_axes.plot(xs, [r["peak_bytes"] / 2**30 for _, r in points], marker="o",
                         label=method)
    for point in hand_points:
        label = f"{point['label']} ({point['dims']} columns, by hand)"
        time_axes.plot([point["rows"]], [point["seconds"]], marker="*", markersize=12,
                       linestyle="none", label=label)
        memory_axes.plot([point["rows"]], [point["peak_bytes"] / 2**30], marker="*",
                         markersize=12, linestyle="none", label=label)
    for axes, label in ((time_axes, "seconds, end to end"), (memory_axes, "peak RSS, GiB")):
        axes.set_xscale("log")
        axes.set_yscale("log")
        axes.set_xlabel(f"rows (clustered, {dims} columns, numpy float32, CPython)")
        axes.set_ylabel(label)
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize="small")
    time_axes.set_title("2D embedding time against rows")
    memory_axes.set_title("Peak memory against rows (input included)")
    figure.tight_layout()
    figure.savefig(out, dpi=120)
    print("plot:", out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", nargs="?", default="docs/embedding-scaling.png")
    parser.add_argument("--dims", type=int, default=128)
    parser.add_argument("--rows", type=int, nargs="+",
                        default=[10_000, 30_000, 100_000, 300_000, 1_000_000])
    parser.add_argument("--limit", type=float, default=1200.0)
    parser.add_argument("--ours-only", action="store_true", help="leave out the reference")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--points", help="a JSON file of single runs measured by hand")
    parser.add_argument("--replot", help="a saved --json line to plot instead of running")
    parser.add_argument("--one", nargs=2, metavar=("METHOD", "ROWS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        run_one(args.one[0], int(args.one[1]), args.dims)
        return

    hand_points = []
    if args.points:
        with open(args.points) as points:
            hand_points = json.load(points)
    if args.replot:
        with open(args.replot) as saved:
            run = json.loads(saved.read().strip().splitlines()[-1])
        plot(run["results"], run["rows"], run["dims"], args.out, hand_points)
        return

    methods = METHODS[:1] if args.ours_only else METHODS
    results = {method: [] for method in methods}
    print(f"{'rows':>9} " + " ".join(f"{m:>30}" for m in methods), flush=True)
    for n in args.rows:
        cells = []
        for method in methods:
            done = [(r, f) for r, f in zip(args.rows, results[method]) if f is not None]
            gave_up = len(done) < len(results[method])
            if gave_up or (done and expected_seconds(done[-1][0], done[-1][1]["seconds"], n)
                           > args.limit):
                figures = None
            else:
                figures = measure(method, n, args.dims, args.limit)
            results[method].append(figures)
            cells.append("over the limit" if figures is None else
                         f"{figures['seconds']:9.1f} s {figures['peak_bytes'] / 2**30:7.2f} GiB")
        print(f"{n:9d} " + " ".join(f"{c:>30}" for c in cells), flush=True)
    plot(results, args.rows, args.dims, args.out, hand_points)
    if args.json:
        print(json.dumps({"dims": args.dims, "rows": args.rows, "limit": args.limit,
                          "results": results}))


if __name__ == "__main__":
    main()
