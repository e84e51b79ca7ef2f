"""Similarity and typicality against numpy's sgemm of the same product, on one thread.

Usage: python bench/compare_numpy_queries.py [--real PATH] [--rows N] [--k K]
                                             [--repeats R] [--kinds real,gaussian] [--json]

For each kind of data (the real sentence embeddings of PATH, whose rows are shuffled with a fixed
seed, and Gaussian values of the same shape):
- similarity: N queries against N keys (other rows where the set has 2N); the floor is numpy's
  `queries @ keys.T`;
- typicality: N rows with K nearest neighbours (20); the floor is numpy's `rows @ rows.T`.
The floor's product is written into an N x N array whose pages are touched beforehand, so it is
the bare sgemm (a product into a new array would add the allocation's page faults).
Each time is the best of R runs (1 by default), measured alternately with its floor so that a busy
machine slows both alike; numpy's BLAS is held to one thread (threadpoolctl), as ours is serial.
Both are timed in wall time and in the calling thread's CPU time (time.thread_time), which a busy
shared machine disturbs less; the best of each is kept.
The module's objects are built from the arrays before the timing (conversion not timed). Run it
with the module to measure on the path (PYTHONPATH may point at a build directory holding it).
--json adds one final line: the figures as a JSON object (seconds).
"""
import argparse
import json
import os
import platform
import time

import numpy
from threadpoolctl import threadpool_limits

import vornish_ketrel as vk


def processor():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def seconds(run):
    """Wall and thread CPU seconds of one call."""
    start, cpu_start = time.perf_counter(), time.thread_time()
    run()
    return time.perf_counter() - start, time.thread_time() - cpu_start


def best_against(floor_run, run, repeats):
    """Best (wall, thread CPU) times of floor_run and of run, measured alternately."""
    floor, ours = (float("inf"),) * 2, (float("inf"),) * 2
    for _ in range(repeats):
        floor = tuple(map(min, floor, seconds(floor_run)))
        ours = tuple(map(min, ours, seconds(run)))
    return floor, ours


def timing_line(what, ours, floor):
    """One printed comparison and its figures for the JSON line."""
    print(f"{what}: {ours[0]:7.2f} / {ours[1]:7.2f} s, numpy sgemm {floor[0]:6.2f} / "
          f"{floor[1]:6.2f} s, ratio {ours[0] / floor[0]:.2f} / {ours[1] / floor[1]:.2f} "
          "(wall / thread CPU)")
    return {"ours": ours[0], "sgemm": floor[0], "ours_cpu": ours[1], "sgemm_cpu": floor[1]}


def data_sets(args):
    rows = args.rows
    sets = {}
    kinds = args.kinds.split(",")
    if "real" in kinds:
        embeddings = numpy.load(args.real)["embeddings"].astype(numpy.float32)
        if len(embeddings) < rows:
            raise SystemExit(f"{args.real} has {len(embeddings)} rows; {rows} are needed")
        # Keys: the first N shuffled rows; queries: the last N (they overlap when the set has
        # fewer than 2N rows, and the shared rows are queries that lie on a key).
        order = numpy.random.default_rng(0).permutation(len(embeddings))
        chosen = numpy.concatenate([order[:rows], order[-rows:]])
        sets["real"] = numpy.ascontiguousarray(embeddings[chosen])
    if "gaussian" in kinds:
        d = sets["real"].shape[1] if "real" in sets else 384
        sets["gaussian"] = numpy.random.default_rng(1).standard_normal((2 * rows, d),
                                                                        dtype=numpy.float32)
    return sets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--real", default="/work/data/real-minilm.npz")
    parser.add_argument("--rows", type=int, default=30_000)
    parser.add_argument("--k", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--kinds", default="real,gaussian")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    n = args.rows
    print(f"processor: {processor()}; load average {os.getloadavg()[0]:.2f}; "
          f"module {vk.__file__}")
    figures = {"rows": n, "k": args.k}
    product = numpy.ones((n, n), dtype=numpy.float32)  # pages touched once, reused
    with threadpool_limits(limits=1):
        for kind, data in data_sets(args).items():
            keys, queries = data[:n], data[n:]
            figures["dims"] = data.shape[1]
            similarity = vk.Similarity(keys)
            floor, ours = best_against(lambda: numpy.matmul(queries, keys.T, out=product),
                                       lambda: similarity.calculate_similarity(queries),
                                       args.repeats)
            figures[f"{kind}_similarity"] = timing_line(
                f"{kind:8s} similarity {n} x {n} x {data.shape[1]}", ours, floor)

            rows = keys
            typicality = vk.Typicality(rows)
            floor, ours = best_against(lambda: numpy.matmul(rows, rows.T, out=product),
                                       lambda: typicality.calculate_typicality(args.k),
                                       args.repeats)
            figures[f"{kind}_typicality"] = timing_line(
                f"{kind:8s} typicality {n} x {data.shape[1]}, K = {args.k}", ours, floor)
    if args.json:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
