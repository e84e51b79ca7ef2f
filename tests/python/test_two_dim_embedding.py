"""TwoDimEmbedding from Python: construction rules, results, failures, reproducibility."""
import math
import os
import random
import struct

import pytest

import vornish_ketrel as vk
from conftest import internal_failure, python_process

PREFIX = "Error during 2D embedding calculation: PaCMap error: "


def clusters(per_cluster=40, dims=8, centres=(0.0, 50.0, 100.0), seed=3):
    rng = random.Random(seed)
    return [[rng.gauss(c, 1.0) for _ in range(dims)] for c in centres for _ in range(per_cluster)]


@pytest.mark.parametrize("rows, reason", [
    ([], "Sample size must be larger than one"),
    ([[1.0, 2.0]], "Sample size must be larger than one"),
    ([[], [1.0], [2.0, 3.0]], "Failed to compute min or max of X: the array is empty"),
    # A non-finite value would make the whole layout meaningless: the first one is named.
    ([[0.0, 1.0], [2.0, math.nan], [math.inf, 0.0]],
     "X holds a non-finite value (nan) at row 1, column 1"),
    ([[0.0, 1.0], [2.0, 3.0], [-math.inf, 0.0]],
     "X holds a non-finite value (-inf) at row 2, column 0"),
    ([[0.0, 1.0], [2.0, 1e39]], "X holds a non-finite value (inf) at row 1, column 1"),
    ([[3e38, 0.0], [-3e38, 1.0]], "normalising X overflows single precision at row 0, column 0"),
])
def test_reducer_failures_raise_runtime_error(rows, reason):
    embedding = vk.TwoDimEmbedding(rows)
    for _ in range(2):  # the object stays usable
        with pytest.raises(RuntimeError) as caught:
            embedding.calculate_2d_embedding()
        assert str(caught.value) == PREFIX + reason


def test_shorter_row_fails_construction_longer_rows_are_cut():
    assert internal_failure(lambda: vk.TwoDimEmbedding([[1.0, 2.0], [3.0]])) == (
        "index out of range: the length is 1 but the index is 1")
    rows = clusters(per_cluster=5)
    longer = [row + [1e6, -1e6] if i % 2 else list(row) for i, row in enumerate(rows)]
    assert (vk.TwoDimEmbedding(longer).calculate_2d_embedding()
            == vk.TwoDimEmbedding(rows).calculate_2d_embedding())


def test_no_argument_is_accepted():
    with pytest.raises(TypeError):
        vk.TwoDimEmbedding([[1.0], [2.0]]).calculate_2d_embedding(1)


@pytest.mark.parametrize("rows", [
    [[0.0, 1.0], [1.0, 0.0]],
    [[3.0, 3.0]] * 20,   # identical rows
    [[0.0, 0.0]] * 3 + [[-1.0, -2.0]] * 3,  # largest entry exactly 0
    [[float(i), float(i % 3)] for i in range(13)],
    [[float(i), float(i % 3)] for i in range(14)],
])
def test_results_are_finite_single_precision_pairs(rows):
    points = vk.TwoDimEmbedding(rows).calculate_2d_embedding()
    assert type(points) is list and len(points) == len(rows)
    for point in points:
        assert type(point) is tuple and len(point) == 2
        for value in point:
            assert type(value) is float and math.isfinite(value)
            assert struct.unpack("f", struct.pack("f", value))[0] == value


def test_separated_clusters_stay_separated():
    rows = clusters()
    points = vk.TwoDimEmbedding(rows).calculate_2d_embedding()
    groups = [points[i * 40:(i + 1) * 40] for i in range(3)]
    centres = [(sum(p[0] for p in g) / 40, sum(p[1] for p in g) / 40) for g in groups]
    spread = max(math.dist(p, centres[k]) for k, g in enumerate(groups) for p in g)
    gap = min(math.dist(centres[a], centres[b]) for a in range(3) for b in range(a + 1, 3))
    assert gap > 2 * spread


def test_repeated_calls_give_identical_layouts():
    embedding = vk.TwoDimEmbedding(clusters(per_cluster=20))
    assert embedding.calculate_2d_embedding() == embedding.calculate_2d_embedding()


def _layout_in_subprocess(threads, rows, kernels=None):
    code = ("import random, vornish_ketrel as vk\n"
            "rng = random.Random(5)\n"
            f"rows = [[rng.gauss(i % 4 * 10, 1) for _ in range(12)] for i in range({rows})]\n"
            "print(repr(vk.TwoDimEmbedding(rows).calculate_2d_embedding()))\n")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if kernels is not None:
        env["VK_SIMD"] = kernels
    return python_process(code, timeout=300, env=env).stdout


@pytest.mark.parametrize("rows", [400, 8100], ids=["exact path", "approximate path"])
def test_layout_is_bit_identical_for_any_thread_count(rows):
    one = _layout_in_subprocess(1, rows)
    assert one.count("(") == rows
    assert one == _layout_in_subprocess(2, rows) == _layout_in_subprocess(3, rows)


@pytest.mark.parametrize("rows", [400, 8100], ids=["exact path", "approximate path"])
def test_layout_is_bit_identical_for_every_kernel_level(rows):
    best = _layout_in_subprocess(2, rows, "auto")
    assert best.count("(") == rows
    assert best == _layout_in_subprocess(2, rows, "avx2") == _layout_in_subprocess(2, rows, "generic")
