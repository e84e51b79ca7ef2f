"""Curates scikit-learn's handwritten digits with vornish_ketrel.

Every one of the 1,797 digit images (8 x 8 pixels, so 64 values per sample) is taken as an
embedding. The demo

1. scores how typical each sample is (Typicality),
2. selects a small, representative subset: typical samples (weighting), spread over the whole
   set (diversifying) and with every digit equally represented (balancing towards a uniform
   target) (Selection),
3. scores every sample against the selected ones, to find what the subset covers worst
   (Similarity),
4. lays the whole set out in 2D with PaCMAP (TwoDimEmbedding),

then draws the layout as a PNG: every sample a small dot coloured by its digit, the selected
samples as large dots sized by their typicality, the worst-covered samples as crosses.

Usage: python examples/demo.py [OUTPUT.png] [--select N] [--neighbors K] [--strengths W D B]
"""
from __future__ import annotations

import argparse
import os
import time
from collections import Counter
from contextlib import contextmanager
from pathlib import Path

import numpy as np

import vornish_ketrel as vk

DEFAULT_OUTPUT = Path(__file__).resolve().parent.parent / "build" / "demo" / "digits.png"

timings: list[tuple[str, float]] = []


@contextmanager
def step(name: str):
    """Times one step of the demo and prints its name and duration."""
    print(f"- {name} ...", end="", flush=True)
    start = time.perf_counter()
    yield
    elapsed = time.perf_counter() - start
    timings.append((name, elapsed))
    print(f" {elapsed:.2f} s")


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", nargs="?", type=Path, default=DEFAULT_OUTPUT,
                        help=f"where to write the PNG (default {DEFAULT_OUTPUT})")
    parser.add_argument("--select", type=int, default=100, help="samples to select (100)")
    parser.add_argument("--neighbors", type=int, default=10,
                        help="nearest neighbours for typicality (10)")
    parser.add_argument("--strengths", type=float, nargs=3, default=(2.0, 1.0, 3.0),
                        metavar=("WEIGHTING", "DIVERSIFYING", "BALANCING"),
                        help="strength of each selection strategy (2 1 3)")
    return parser.parse_args()


def nearest_distances(pool: np.ndarray, chosen: np.ndarray) -> np.ndarray:
    """Euclidean distance from every pool row to its nearest chosen row (numpy, for the report)."""
    squared = ((pool[:, None, :] - chosen[None, :, :]) ** 2).sum(axis=2)
    return np.sqrt(squared.min(axis=1))


def draw(path: Path, layout: np.ndarray, labels: np.ndarray, typicality: np.ndarray,
         picks: list[int], worst: np.ndarray) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    colours = plt.get_cmap("tab10")(labels)
    low, high = typicality.min(), typicality.max()
    sizes = 12 + 150 * (typicality[picks] - low) / (high - low)

    fig, ax = plt.subplots(figsize=(11, 9), dpi=110)
    ax.scatter(layout[:, 0], layout[:, 1], s=6, c=colours, alpha=0.5, linewidths=0)
    ax.scatter(layout[picks, 0], layout[picks, 1], s=sizes, c=colours[picks],
               edgecolors="black", linewidths=0.9, zorder=3)
    ax.scatter(layout[worst, 0], layout[worst, 1], s=70, marker="X", c="red",
               edgecolors="white", linewidths=0.8, zorder=4)

    classes = [Line2D([], [], marker="o", ls="", color=plt.get_cmap("tab10")(c), label=str(c))
               for c in range(10)]
    legend = ax.legend(handles=classes, title="digit", loc="upper left",
                       bbox_to_anchor=(1.01, 1.0), frameon=False)
    ax.add_artist(legend)
    keys = [Line2D([], [], marker="o", ls="", markerfacecolor="lightgrey", markeredgecolor="black",
                   markersize=np.sqrt(12 + 150 * q), label=f"typicality {low + q * (high - low):.2f}")
            for q in (0.0, 0.5, 1.0)]
    keys.append(Line2D([], [], marker="X", ls="", color="red", markersize=9,
                       label="covered worst"))
    ax.legend(handles=keys, title=f"{len(picks)} selected", loc="lower left",
              bbox_to_anchor=(1.01, 0.0), frameon=False, labelspacing=1.4)
    ax.set_title(f"scikit-learn digits, {len(labels):,} samples: PaCMAP layout with the "
                 f"{len(picks)} selected samples sized by typicality")
    ax.set_xticks([])
    ax.set_yticks([])
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)


def main() -> None:
    args = parse_arguments()
    # OpenMP's default: one worker per processor this process may run on.
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    threads = os.environ.get("OMP_NUM_THREADS", f"{usable} (one per processor)")
    print(f"vornish_ketrel demo: digit curation; 2D layout threads: {threads}")

    with step("load scikit-learn's digits"):
        from sklearn.datasets import load_digits

        digits = load_digits()
        embeddings = digits.data.astype(np.float32)
        labels = digits.target
    n, d = embeddings.shape
    print(f"  {n:,} samples of {d} values, {len(np.unique(labels))} classes")

    with step(f"typicality of every sample (K = {args.neighbors})"):
        typicality = np.array(vk.Typicality(embeddings).calculate_typicality(args.neighbors))
    print(f"  scores from {typicality.min():.3f} (most isolated: sample {typicality.argmin()}) "
          f"to {typicality.max():.3f} (most typical: sample {typicality.argmax()})")

    weighting, diversifying, balancing = args.strengths
    with step(f"select {args.select} samples (3 strategies)"):
        selection = vk.Selection()
        selection.add_weighting_strategy(typicality, weighting)
        selection.add_diversifying_strategy(embeddings, diversifying)
        one_hot = np.eye(10, dtype=np.float32)[labels]
        selection.add_balancing_strategy(one_hot, [0.1] * 10, balancing)
        picks = selection.run_selection(n, args.select)
    counts = Counter(labels[picks].tolist())
    print(f"  strengths: weighting {weighting:g}, diversifying {diversifying:g}, "
          f"balancing {balancing:g} (uniform target)")
    print("  selected per digit: " + ", ".join(f"{c}: {counts[c]}" for c in range(10)))
    print(f"  mean typicality: selected {typicality[picks].mean():.3f}, "
          f"all {typicality.mean():.3f}")

    with step("similarity of every sample to the selection"):
        similarity = np.array(vk.Similarity(embeddings[picks]).calculate_similarity(embeddings))
    worst = np.argsort(similarity)[:5]
    print("  covered worst: " + ", ".join(
        f"sample {i} (digit {labels[i]}, score {similarity[i]:.3f})" for i in worst))
    rng = np.random.default_rng(0)
    random_picks = rng.choice(n, size=args.select, replace=False)
    ours = nearest_distances(embeddings, embeddings[picks])
    theirs = nearest_distances(embeddings, embeddings[random_picks])
    print(f"  distance to the nearest selected sample, mean / max: {ours.mean():.1f} / "
          f"{ours.max():.1f} (a random {args.select}: {theirs.mean():.1f} / {theirs.max():.1f})")

    with step("2D layout of all samples (PaCMAP)"):
        layout = np.array(vk.TwoDimEmbedding(embeddings).calculate_2d_embedding())

    with step("draw the picture"):
        draw(args.output, layout, labels, typicality, picks, worst)

    total = sum(seconds for _, seconds in timings)
    print(f"done in {total:.1f} s; picture: {args.output}")


if __name__ == "__main__":
    main()
