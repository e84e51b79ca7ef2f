"""Similarity and typicality against scikit-learn's brute-force NearestNeighbors plus numpy.

Both sides run on one thread (threadpoolctl caps numpy's BLAS and scikit-learn's OpenMP). The
scikit-learn side computes the same formulas from the same nearest distances:
  similarity  s_j = exp(-d_j / mean(d))       d_j: distance from query j to its nearest key
  typicality  T_i = mean_k exp(-d_ik / mean(d))  d_ik: distances to the K nearest others
When vornish_ketrel is importable, its calls are timed on the same float32 arrays and its scores
compared.

Usage: .venv-bench/bin/python bench/compare_sklearn.py [repetitions] [--similarity-rows N]
           [--typicality-rows N] [--dims D] [--json]
Similarity takes N queries against N keys (10,000 by default), typicality N rows (20,000) with
K = 20, both in D columns (384). --json adds one final line: the figures as a JSON object
(seconds), for bench/report.py.
"""
import argparse
import json
import time

import numpy as np
from sklearn.neighbors import NearestNeighbors
from threadpoolctl import threadpool_limits

try:
    import vornish_ketrel as vk
except ImportError:
    vk = None


def best_seconds(repetitions, run):
    best, result = float("inf"), None
    for _ in range(repetitions):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def sklearn_similarity(keys, queries):
    nearest, _ = NearestNeighbors(n_neighbors=1, algorithm="brute", n_jobs=1).fit(
        keys).kneighbors(queries)
    nearest = nearest[:, 0]
    return np.exp(-nearest / nearest.mean())


def sklearn_typicality(embeddings, k):
    # K + 1 neighbours of each embedding among all, itself first; itself dropped.
    distances, _ = NearestNeighbors(n_neighbors=k + 1, algorithm="brute", n_jobs=1).fit(
        embeddings).kneighbors(embeddings)
    distances = distances[:, 1:]
    return np.exp(-distances / distances.mean()).mean(axis=1)


def report(name, repetitions, sklearn_run, vk_run):
    """Times both sides; returns their figures."""
    seconds, expected = best_seconds(repetitions, sklearn_run)
    figures = {"sklearn": seconds}
    print(f"{name}\n  scikit-learn brute force + numpy  {seconds:8.3f} s")
    if vk_run is not None:
        vk_seconds, scores = best_seconds(repetitions, vk_run)
        difference = float(np.max(np.abs(np.asarray(scores) - expected)))
        figures.update(ours=vk_seconds, max_difference=difference)
        print(f"  vornish_ketrel (Python call)      {vk_seconds:8.3f} s   "
              f"({seconds / vk_seconds:.1f} x faster, max score difference {difference:.1e})")
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("repetitions", nargs="?", type=int, default=2)
    parser.add_argument("--similarity-rows", type=int, default=10_000)
    parser.add_argument("--typicality-rows", type=int, default=20_000)
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    m, n, d, k = args.similarity_rows, args.typicality_rows, args.dims, 20
    rng = np.random.default_rng(0)
    with threadpool_limits(limits=1):
        keys = rng.standard_normal((m, d), dtype=np.float32)
        queries = rng.standard_normal((m, d), dtype=np.float32)
        similarity = report(f"Similarity {m:,} queries x {m:,} keys x {d}", args.repetitions,
                            lambda: sklearn_similarity(keys, queries),
                            vk and (lambda: vk.Similarity(keys).calculate_similarity(queries)))
        embeddings = rng.standard_normal((n, d), dtype=np.float32)
        typicality = vk and vk.Typicality(embeddings)
        typicality = report(f"Typicality {n:,} x {d}, K = {k}", args.repetitions,
                            lambda: sklearn_typicality(embeddings, k),
                            vk and (lambda: typicality.calculate_typicality(k)))
    if args.json:
        similarity.update(queries=m, keys=m, dims=d)
        typicality.update(rows=n, dims=d, k=k)
        print(json.dumps({"repetitions": args.repetitions, "similarity": similarity,
                          "typicality": typicality}))


if __name__ == "__main__":
    main()
