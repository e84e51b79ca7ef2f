"""Typicality alone on the rows of compare_numpy_queries.py, without numpy's product beside it.

Usage: python bench/time_typicality.py [--module-path DIR] [--real PATH] [--rows N] [--k K]
                                       [--repeats R]

The same rows as compare_numpy_queries.py (the real embeddings of PATH shuffled with seed 0, the
first N; Gaussian values drawn with seed 1), for sizes where its N x N floor does not fit in
memory. Prints one JSON line: the best thread CPU time of R calls for each kind, and a hash of
the scores' bits, so that two builds run alternately compare both time and results.
"""
import argparse
import hashlib
import json
import sys
import time

import numpy


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-path")
    parser.add_argument("--real", default="/work/data/real-minilm.npz")
    parser.add_argument("--rows", type=int, default=30_000)
    parser.add_argument("--k", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()
    if args.module_path:
        sys.path.insert(0, args.module_path)
    import vornish_ketrel as vk

    embeddings = numpy.load(args.real)["embeddings"].astype(numpy.float32)
    order = numpy.random.default_rng(0).permutation(len(embeddings))
    sets = {"real": numpy.ascontiguousarray(embeddings[order[:args.rows]]),
            "gaussian": numpy.random.default_rng(1).standard_normal(
                (2 * args.rows, embeddings.shape[1]), dtype=numpy.float32)[:args.rows]}
    figures = {"module": vk.__file__, "rows": args.rows, "k": args.k}
    for kind, rows in sets.items():
        typicality = vk.Typicality(rows)
        best = float("inf")
        for _ in range(args.repeats):
            start = time.thread_time()
            scores = typicality.calculate_typicality(args.k)
            best = min(best, time.thread_time() - start)
        figures[kind] = best
        figures[kind + "_hash"] = hashlib.sha256(
            numpy.array(scores, dtype=numpy.float32).tobytes()).hexdigest()[:16]
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
