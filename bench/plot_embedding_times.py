"""Time of a 2D embedding against the number of rows: ours, the reference PaCMAP and UMAP.

Usage: python bench/plot_embedding_times.py [out.png] [--dims D] [--rows N N ...] [--json]
Runs in the benchmark environment (.venv-bench with pacmap, umap-learn, matplotlib). Every
method runs on the same clustered float32 data with the machine's default threads; prints a
table and writes a log-log plot. --json adds one final line: the times as a JSON object
(seconds, one list per method in the order of the rows), for bench/report.py.
"""
import argparse
import json
import time

import numpy

import vornish_ketrel as vk


def clustered(rows, dims, clusters=10, seed=1):
    rng = numpy.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dims)).astype(numpy.float32)
    labels = rng.integers(0, clusters, rows)
    return centres[labels] + 0.3 * rng.standard_normal((rows, dims)).astype(numpy.float32)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def methods():
    import pacmap
    import umap

    return {
        "vornish_ketrel": lambda x: vk.TwoDimEmbedding(x).calculate_2d_embedding(),
        "pacmap (reference)": lambda x: pacmap.PaCMAP(n_components=2, random_state=42)
        .fit_transform(x, init="random"),
        "umap": lambda x: umap.UMAP(n_components=2).fit_transform(x),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", nargs="?", default="docs/embedding-times.png")
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--rows", type=int, nargs="+", default=[1000, 3000, 10000, 30000])
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()

    runs = methods()
    # Imports and JIT compilation out of the timings: UMAP compiles an exact neighbour search
    # for small sets and an approximate one from 4,096 rows on.
    for rows in (500, 5000):
        warm = clustered(rows, args.dims)
        for run in runs.values():
            run(warm)
    times = {name: [] for name in runs}
    print(f"{'rows':>8} " + " ".join(f"{name:>20}" for name in runs))
    for n in args.rows:
        x = clustered(n, args.dims)
        for name, run in runs.items():
            times[name].append(timed(lambda: run(x)))
        print(f"{n:8d} " + " ".join(f"{times[name][-1]:19.2f}s" for name in runs))

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(6, 4.5))
    for name, values in times.items():
        axes.plot(args.rows, values, marker="o", label=name)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("rows (clustered, %d columns)" % args.dims)
    axes.set_ylabel("seconds, end to end")
    axes.set_title("2D embedding time against rows")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(args.out, dpi=120)
    print("plot:", args.out)
    if args.json:
        print(json.dumps({"dims": args.dims, "rows": args.rows, "times": times}))


if __name__ == "__main__":
    main()
