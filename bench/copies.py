"""The 2D embedding on sets with copies: time beside the same set without them, and the
neighbour search's recall against exact search.

Usage: python bench/copies.py [--rows N] [--dims D] [--rounds R] [--recall-tool PATH]
                              [--data-dir DIR] [--cases plain copies near-copies]
Runs in the benchmark environment (numpy). Cases, all built from the clustered float32 rows of
bench/scaling.py (10 clusters, seed 1):
- plain: the clustered rows;
- copies: half the rows (drawn with seed 3) replaced by one repeated row;
- near-copies: 30 % of the rows (drawn with seed 4) replaced by one of 100 other rows plus a
  random perturbation of 10⁻⁶ of that row's length.
Each layout runs in a fresh CPython process (scaling.py's child: a small layout first, then
the timed one; its peak RSS too); the cases alternate for `rounds` rounds so that a change in
the machine's load falls on all of them, and each case's time is the median of its rounds,
also given as a ratio to plain. With --recall-tool (build/native/vk_bench_reducer), the rows
are written to DIR as float32 and the tool measures the search's recall@s on 2,000 sampled
rows against exact search, as the layout runs the search.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from scaling import clustered  # noqa: E402

CASES = ("plain", "copies", "near-copies")


def rows_for(case, rows, dims):
    import numpy

    x = clustered(rows, dims)
    if case == "copies":
        picked = numpy.random.default_rng(3).choice(rows, rows // 2, replace=False)
        x[picked] = x[0]
    elif case == "near-copies":
        rng = numpy.random.default_rng(4)
        picked = rng.choice(rows, (3 * rows) // 10, replace=False)
        bases = x[rng.choice(rows, 100, replace=False)].copy()
        lengths = numpy.linalg.norm(bases, axis=1, keepdims=True)
        for start in range(0, len(picked), 65536):
            part = picked[start:start + 65536]
            base = rng.integers(0, 100, len(part))
            noise = rng.standard_normal((len(part), dims)).astype(numpy.float32)
            noise *= 1e-6 * lengths[base] / numpy.linalg.norm(noise, axis=1, keepdims=True)
            x[part] = bases[base] + noise
    return x


def run_one(case, rows, dims):
    """In the child: one timed layout after a small one; prints seconds and peak RSS."""
    import resource
    import time

    import vornish_ketrel as vk

    vk.TwoDimEmbedding(clustered(5000, dims, seed=2)).calculate_2d_embedding()
    x = rows_for(case, rows, dims)
    start = time.perf_counter()
    vk.TwoDimEmbedding(x).calculate_2d_embedding()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak_bytes": peak}))


def timed(case, rows, dims):
    command = [sys.executable, os.path.abspath(__file__), "--one", case, "--rows", str(rows),
               "--dims", str(dims)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def recall(tool, case, rows, dims, data_dir):
    path = os.path.join(data_dir, f"{case}-{rows}x{dims}.f32")
    rows_for(case, rows, dims).tofile(path)
    try:
        done = subprocess.run([tool, str(rows), str(dims), "--input", path, "--recall"],
                              capture_output=True, text=True, check=True)
    finally:
        os.remove(path)
    return done.stdout.strip().splitlines()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--dims", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cases", nargs="+", choices=CASES, default=list(CASES))
    parser.add_argument("--recall-tool")
    parser.add_argument("--data-dir", default="/tmp")
    parser.add_argument("--one", choices=CASES, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        run_one(args.one, args.rows, args.dims)
        return

    print(f"{args.rows} x {args.dims}, {args.rounds} rounds", flush=True)
    results = {case: [] for case in args.cases}
    for r in range(args.rounds):
        for case in args.cases:
            figures = timed(case, args.rows, args.dims)
            results[case].append(figures)
            print(f"round {r + 1} {case:12s} {figures['seconds']:8.1f} s "
                  f"{figures['peak_bytes'] / 2**30:6.2f} GiB", flush=True)
    base = statistics.median(f["seconds"] for f in results.get("plain", [])) \
        if "plain" in results else None
    for case in args.cases:
        seconds = statistics.median(f["seconds"] for f in results[case])
        ratio = f"  {seconds / base:5.2f} x plain" if base else ""
        line = f"{case:12s} median {seconds:8.1f} s{ratio}"
        if args.recall_tool:
            line += "  " + recall(args.recall_tool, case, args.rows, args.dims, args.data_dir)
        print(line, flush=True)


if __name__ == "__main__":
    main()
