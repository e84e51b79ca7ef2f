"""The layout on sets as curation data often are, against plain clustered rows: a tight group far
from the mean, and near-copies. Prints the layout's time through the module (in this
interpreter), the 10-NN accuracy of the labels in 2D, and with --recall the recall of the
neighbour search: vk_bench_reducer's own (against exact search on the normalised rows the search
sees, 200 rows drawn at random), and over (up to 2,000 of) the scored rows against exact search
in double precision on the raw rows. For near-copies the second is lower than the first by what
the single-precision normalisation itself moves (its rounding is 6e-8 of a value, the copies
differ by 1e-6).

    python bench/hard_sets.py clustered ROWS DIMS
    python bench/hard_sets.py tight ROWS DIMS [--group G] [--spread S]
    python bench/hard_sets.py near-copies ROWS DIMS [--share F] [--centres C] [--size R]
    ... [--module-path DIR] [--recall] [--bench build/native/reducer/vk_bench_reducer]
        [--no-layout] [--repeat N] [--seed S]

clustered: ROWS rows around 20 centres (standard normal centres times 4, unit spread).
tight: ROWS − G of those rows, then G rows (2,000 by default) in 10 sub-groups far out: the
group's centre lies 10 times the background's radius from its mean, the sub-groups' centres
about S (1e-4 by default) of that distance from it, each sub-group's rows a tenth of that around
their centre; only the group's rows are scored (their sub-group labels).
near-copies: ROWS clustered rows of which a share F (0.3) are replaced by random perturbations of
relative size R (1e-6) around C (100) of the rows (labels: the clusters of the rows copied).

--module-path puts a build directory of the module first on the path (a build for this
interpreter: cmake -S . -B DIR -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(which python)).
The accuracy is computed with numpy (no scikit-learn needed): each scored row's 10 nearest other
points in the layout vote, ties to the smallest label.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def clustered(rng, rows, dims, centres=20):
    points = rng.standard_normal((centres, dims)).astype(np.float32) * 4
    labels = rng.integers(0, centres, rows)
    return points[labels] + rng.standard_normal((rows, dims)).astype(np.float32), labels


def tight_group(rng, rows, dims, group, spread):
    background, labels = clustered(rng, rows - group, dims)
    mean = background.mean(axis=0)
    radius = float(np.sqrt(((background - mean) ** 2).sum(axis=1)).max())
    direction = rng.standard_normal(dims)
    distance = 10.0 * radius
    centre = mean + distance * direction / np.linalg.norm(direction)
    width = spread * distance / np.sqrt(dims)
    sub_centres = centre + width * rng.standard_normal((10, dims))
    sub = np.arange(group) % 10
    members = sub_centres[sub] + 0.1 * width * rng.standard_normal((group, dims))
    data = np.vstack([background, members.astype(np.float32)]).astype(np.float32)
    return data, np.concatenate([labels, 1000 + sub]), np.arange(rows - group, rows)


def near_copies(rng, rows, dims, share, centres, size):
    data, labels = clustered(rng, rows, dims)
    copies = rng.choice(rows, int(round(share * rows)), replace=False)
    sources = rng.choice(np.setdiff1d(np.arange(rows), copies), centres, replace=False)
    picked = sources[rng.integers(0, centres, len(copies))]
    scale = size * np.sqrt((data[picked] ** 2).sum(axis=1, keepdims=True) / dims)
    data[copies] = data[picked] + scale * rng.standard_normal((len(copies), dims))
    labels[copies] = labels[picked]
    return data.astype(np.float32), labels


def knn_accuracy(layout, labels, scored, k=10):
    hits = 0
    for start in range(0, len(scored), 256):
        rows = scored[start:start + 256]
        d = ((layout[rows, None, :] - layout[None, :, :]) ** 2).sum(axis=2)
        d[np.arange(len(rows)), rows] = np.inf
        nearest = np.argpartition(d, k, axis=1)[:, :k]
        for row, near in zip(rows, nearest):
            votes = np.bincount(labels[near] - labels.min())
            hits += int(np.argmax(votes) + labels.min() == labels[row])
    return hits / len(scored)


def exact_neighbours(data, rows, s):
    """The s nearest other rows of each of `rows`, in double precision."""
    x = data.astype(np.float64)
    norms = (x ** 2).sum(axis=1)
    out = np.empty((len(rows), s), dtype=np.int64)
    for start in range(0, len(rows), 256):
        block = rows[start:start + 256]
        d = norms[block, None] + norms[None, :] - 2.0 * x[block] @ x.T
        # The expansion cancels for close pairs: measure the nearest few hundred directly.
        near = np.argpartition(d, min(4 * s, len(x) - 1), axis=1)[:, :4 * s + 1]
        for r, (row, candidates) in enumerate(zip(block, near)):
            candidates = candidates[candidates != row]
            direct = ((x[candidates] - x[row]) ** 2).sum(axis=1)
            out[start + r] = candidates[np.argsort(direct, kind="stable")[:s]]
    return out


def recall(bench, data, scored):
    """The search's recall against exact search over the scored rows, with the bench's line."""
    rows, dims = data.shape
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "rows.f32")
        table = os.path.join(tmp, "table")
        data.astype("<f4").tofile(source)
        out = subprocess.run([bench, str(rows), str(dims), "--input", source, "--recall",
                              "--recall-sample", "200", "--table", table],
                             check=True, capture_output=True, text=True).stdout
        line = out.strip().splitlines()[0]
        s = int(line.split()[0].split("@")[1])
        indices = np.fromfile(table, dtype="<u4", count=rows * s).reshape(rows, s)
    sample = scored if len(scored) <= 2000 else np.sort(
        np.random.default_rng(1).choice(scored, 2000, replace=False))
    exact = exact_neighbours(data, sample, s)
    hits = sum(len(np.intersect1d(indices[row], truth)) for row, truth in zip(sample, exact))
    return hits / (len(sample) * s), line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("set", choices=["clustered", "tight", "near-copies"])
    parser.add_argument("rows", type=int)
    parser.add_argument("dims", type=int)
    parser.add_argument("--group", type=int, default=2000)
    parser.add_argument("--spread", type=float, default=1e-4)
    parser.add_argument("--share", type=float, default=0.3)
    parser.add_argument("--centres", type=int, default=100)
    parser.add_argument("--size", type=float, default=1e-6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--module-path")
    parser.add_argument("--recall", action="store_true")
    parser.add_argument("--bench", default="build/native/reducer/vk_bench_reducer")
    parser.add_argument("--no-layout", action="store_true")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    if args.set == "clustered":
        data, labels = clustered(rng, args.rows, args.dims)
        scored = np.arange(args.rows)
    elif args.set == "tight":
        data, labels, scored = tight_group(rng, args.rows, args.dims, args.group, args.spread)
    else:
        data, labels = near_copies(rng, args.rows, args.dims, args.share, args.centres, args.size)
        scored = np.arange(args.rows)
    if len(scored) > 5000:
        scored = np.sort(np.random.default_rng(0).choice(scored, 5000, replace=False))

    print(f"{args.set} {args.rows} x {args.dims}")
    if args.recall:
        found, line = recall(args.bench, data, scored)
        print(f"search: {line}")
        print(f"recall {found:.4f} over {min(len(scored), 2000)} scored rows against exact search "
              "in double precision on the raw rows")
    if args.no_layout:
        return
    if args.module_path:
        sys.path.insert(0, args.module_path)
    import vornish_ketrel as vk

    for _ in range(args.repeat):
        rows = data.tolist()  # fresh lists for every call
        start = time.perf_counter()
        layout = vk.TwoDimEmbedding(rows).calculate_2d_embedding()
        elapsed = time.perf_counter() - start
        accuracy = knn_accuracy(np.array(layout, dtype=np.float32), labels, scored)
        print(f"layout {elapsed:.2f} s  10-NN accuracy {accuracy:.4f} ({len(scored)} rows scored)")


if __name__ == "__main__":
    main()
