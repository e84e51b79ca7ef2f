"""Compares the reducer with the published reference implementation of PaCMAP.

Runs in the benchmark environment (.venv-bench, with the `pacmap` and `scikit-learn`
packages): writes the data as float32, runs `vk_bench_reducer` on it, runs the reference on
the same data in this process, and prints time, leave-one-out 10-NN accuracy of the 2D layout
and trustworthiness at 10 for both.

    python bench/compare_reference.py digits
    python bench/compare_reference.py synthetic ROWS DIMS [--clusters C]
    python bench/compare_reference.py real [--data build/bench-data/docstrings.npz]
    python bench/compare_reference.py ... [--bench build/native/reducer/vk_bench_reducer]
                                          [--no-quality] [--reference-pca] [--repeat R] [--json]
                                          [--seeds S ...] [--exact]

`real` is the docstring sentence embeddings of bench/real_embeddings.py (53,016 × 384 in the
benchmark venv), built into --data first when that file is missing. --recall adds the recall of
our approximate neighbour search against exact search on the same rows (vk_bench_reducer
--recall, on 2,000 sampled rows).

--exact gives both reducers the exact nearest neighbours (ours: vk_bench_reducer --exact; the
reference: its approximate search replaced by faiss's exact IndexFlatL2), which separates what the
neighbour search does to a layout from what the pair sampling and the optimisation do.

--json adds one final line: the figures as a JSON object (seconds; `ours_report` is the output of
vk_bench_reducer, with its stage times), for bench/report.py.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def synthetic(rows, dims, clusters, seed=1):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dims)).astype(np.float32)
    labels = rng.integers(0, clusters, rows)
    data = centres[labels] + 0.3 * rng.standard_normal((rows, dims)).astype(np.float32)
    return data.astype(np.float32), labels


def knn_accuracy(layout, labels, k=10):
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.model_selection import cross_val_score, LeaveOneOut, KFold

    model = KNeighborsClassifier(n_neighbors=k)
    splitter = LeaveOneOut() if len(labels) <= 5000 else KFold(10, shuffle=True, random_state=0)
    return float(np.mean(cross_val_score(model, layout, labels, cv=splitter)))


def quality(data, layout, labels):
    from sklearn.manifold import trustworthiness

    sample = np.arange(len(labels))
    if len(labels) > 10000:  # trustworthiness is quadratic in the rows
        sample = np.random.default_rng(0).choice(len(labels), 10000, replace=False)
    return (knn_accuracy(layout, labels),
            float(trustworthiness(data[sample], layout[sample], n_neighbors=10)))


def run_ours(bench, data, seed=None, exact=False):
    rows, dims = data.shape
    options = [] if seed is None else ["--sampling-seed", str(seed), "--layout-seed", str(seed)]
    options += ["--exact"] if exact else []
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "rows.f32")
        target = os.path.join(tmp, "layout.f32")
        data.astype("<f4").tofile(source)
        start = time.perf_counter()
        out = subprocess.run([bench, str(rows), str(dims), "--input", source, "--output", target]
                             + options, check=True, capture_output=True, text=True).stdout
        elapsed = time.perf_counter() - start
        layout = np.fromfile(target, dtype="<f4").reshape(rows, 2)
    return layout, elapsed, out.strip()


def real_set(path):
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__),
                                                     "real_embeddings.py"), path], check=True)
    stored = np.load(path)
    return stored["embeddings"].astype(np.float32), stored["labels"]


def run_recall(bench, data):
    rows, dims = data.shape
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "rows.f32")
        data.astype("<f4").tofile(source)
        return subprocess.run([bench, str(rows), str(dims), "--input", source, "--recall"],
                              check=True, capture_output=True, text=True).stdout.strip()


def exact_neighbors(X, n_neighbors, distance, knn_backend, random_state):
    """Stands in for the reference's compute_nearest_neighbors: exact Euclidean search, the row
    itself left out wherever it ranks (a duplicate row may rank before it)."""
    import faiss

    index = faiss.IndexFlatL2(X.shape[1])
    index.add(X)
    squared, found = index.search(X, n_neighbors + 1)
    rows = np.arange(len(X))[:, None]
    keep = np.argsort(found == rows, axis=1, kind="stable")[:, :n_neighbors]
    neighbors = np.take_along_axis(found, keep, axis=1).astype(np.int32)
    distances = np.sqrt(np.maximum(np.take_along_axis(squared, keep, axis=1), 0))
    return index, neighbors, distances.astype(np.float32)


def run_reference(data, pca, seed=None, exact=False):
    import pacmap
    import pacmap.pacmap as implementation

    search = implementation.compute_nearest_neighbors
    if exact:
        implementation.compute_nearest_neighbors = exact_neighbors
    try:
        reducer = pacmap.PaCMAP(n_components=2, n_neighbors=None, MN_ratio=0.5, FP_ratio=2.0,
                                apply_pca=pca, random_state=seed)
        start = time.perf_counter()
        layout = reducer.fit_transform(data, init="random")
        return np.asarray(layout, dtype=np.float32), time.perf_counter() - start
    finally:
        implementation.compute_nearest_neighbors = search


def compare_over_seeds(args, data, labels):
    """Quality of both layouts for each seed, then the means."""
    figures = {"ours": [], "reference": []}
    for seed in args.seeds:
        ours = quality(data, run_ours(args.bench, data, seed, args.exact)[0], labels)
        reference = quality(data, run_reference(data, args.reference_pca, seed, args.exact)[0],
                            labels)
        figures["ours"].append(ours)
        figures["reference"].append(reference)
        print(f"seed {seed}: ours 10-NN {ours[0]:.4f} trust@10 {ours[1]:.4f}   "
              f"reference 10-NN {reference[0]:.4f} trust@10 {reference[1]:.4f}", flush=True)
    means = {name: np.mean(runs, axis=0).tolist() for name, runs in figures.items()}
    print(f"mean    ours 10-NN {means['ours'][0]:.4f} trust@10 {means['ours'][1]:.4f}   "
          f"reference 10-NN {means['reference'][0]:.4f} trust@10 {means['reference'][1]:.4f}")
    if args.json:
        print(json.dumps({"dataset": args.dataset, "seeds": args.seeds,
                          "reference_pca": args.reference_pca, "exact": args.exact,
                          "runs": figures,
                          "means": means}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dataset", choices=["digits", "synthetic", "real"])
    parser.add_argument("--data", default="build/bench-data/docstrings.npz")
    parser.add_argument("--recall", action="store_true")
    parser.add_argument("shape", nargs="*", type=int)
    parser.add_argument("--clusters", type=int, default=10)
    parser.add_argument("--bench", default="build/native/reducer/vk_bench_reducer")
    parser.add_argument("--no-quality", action="store_true")
    parser.add_argument("--reference-pca", action="store_true",
                        help="let the reference reduce d > 100 to 100 columns first (its default)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="rounds of ours then the reference; the best time of each counts")
    parser.add_argument("--seeds", type=int, nargs="+",
                        help="instead of timing, judge both layouts over these seeds (ours: "
                             "sampling and layout seed; the reference: random_state)")
    parser.add_argument("--exact", action="store_true",
                        help="both reducers take the exact nearest neighbours")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()

    if args.dataset == "digits":
        from sklearn.datasets import load_digits

        digits = load_digits()
        data, labels = digits.data.astype(np.float32), digits.target
    elif args.dataset == "real":
        data, labels = real_set(args.data)
    else:
        data, labels = synthetic(args.shape[0], args.shape[1], args.clusters)

    if args.seeds:
        compare_over_seeds(args, data, labels)
        return

    # Warm the reference's compiled functions so that its time excludes compilation.
    run_reference(synthetic(300, data.shape[1], 3)[0], args.reference_pca, exact=args.exact)

    # Ours and the reference alternately, so that a busy spell of the machine falls on both;
    # the best time of each counts, and the layouts of the first round are judged.
    ours_times, reference_times, reports = [], [], []
    for round_ in range(args.repeat):
        layout, ours_time, report = run_ours(args.bench, data, exact=args.exact)
        print(report)
        ours_times.append(ours_time)
        reports.append(report)
        reference_layout, reference_time = run_reference(data, args.reference_pca,
                                                         exact=args.exact)
        reference_times.append(reference_time)
        if round_ == 0:
            ours, reference = layout, reference_layout
    ours_time, reference_time = min(ours_times), min(reference_times)
    report = reports[ours_times.index(ours_time)]
    print(f"rows {data.shape[0]} dims {data.shape[1]}")
    best = f"best of {args.repeat}, " if args.repeat > 1 else ""
    print(f"time      ours {ours_time:8.2f} s   reference {reference_time:8.2f} s   "
          f"({best}ratio {ours_time / reference_time:.2f})")
    figures = {"dataset": args.dataset, "rows": data.shape[0], "dims": data.shape[1],
               "reference_pca": args.reference_pca, "ours": ours_time,
               "reference": reference_time, "ours_runs": ours_times,
               "reference_runs": reference_times, "ours_report": report, "quality": None}
    if args.recall:
        figures["recall_report"] = run_recall(args.bench, data)
        print(figures["recall_report"])
    if not args.no_quality:
        ours_q, reference_q = quality(data, ours, labels), quality(data, reference, labels)
        print(f"10-NN     ours {ours_q[0]:.4f}     reference {reference_q[0]:.4f}")
        print(f"trust@10  ours {ours_q[1]:.4f}     reference {reference_q[1]:.4f}")
        figures["quality"] = {
            "ours": {"accuracy": ours_q[0], "trustworthiness": ours_q[1]},
            "reference": {"accuracy": reference_q[0], "trustworthiness": reference_q[1]}}
    if args.json:
        print(json.dumps(figures))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
