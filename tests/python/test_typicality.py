"""Typicality from Python: neighbour-density scores, failures, and the class surface."""
import inspect
import math
import os
import random
import struct

import pytest

import vornish_ketrel as vk
from conftest import internal_failure, python_process

K_MESSAGE = "num_nearest_neighbors (K) has to be positive"


def f32(x):
    """x rounded to single precision, as the module computes and returns it."""
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.mark.parametrize("embeddings, k, expected", [
    # Two embeddings: one neighbour each, at the mean distance, whatever K.
    ([[0], [3]], 1, [0.36787945] * 2),
    ([[0], [3]], 7, [0.36787945] * 2),
    # Nearest distances 1, 1, 2 (mean 4/3): exp(-0.75), exp(-0.75), exp(-1.5).
    ([[0], [1], [3]], 1, [math.exp(-0.75), math.exp(-0.75), math.exp(-1.5)]),
    # All others are neighbours, the embedding itself is not (distances 1, 3; 1, 2; 3, 2).
    ([[0], [1], [3]], 2, [(math.exp(-0.5) + math.exp(-1.5)) / 2,
                          (math.exp(-0.5) + math.exp(-1.0)) / 2,
                          (math.exp(-1.5) + math.exp(-1.0)) / 2]),
    # All alike: every score 1.
    ([[2, 5]] * 4, 3, [1.0] * 4),
])
def test_scores(embeddings, k, expected):
    scores = vk.Typicality(embeddings).calculate_typicality(k)
    assert scores == pytest.approx(expected, rel=1e-6)
    assert all(type(s) is float and s == f32(s) for s in scores)


def reference_scores(embeddings, k):
    rows = [sorted(math.dist(a, b) for j, b in enumerate(embeddings) if j != i)[:k]
            for i, a in enumerate(embeddings)]
    mean = sum(map(sum, rows)) / (len(rows) * k)
    return [sum(math.exp(-d / mean) for d in row) / k for row in rows]


@pytest.mark.parametrize("k", [1, 5, 59])
def test_many_embeddings_match_the_definition(k):
    rng = random.Random(k)
    embeddings = [[rng.gauss(0, 1) for _ in range(4)] for _ in range(60)]
    scores = vk.Typicality(embeddings=embeddings).calculate_typicality(num_nearest_neighbors=k)
    assert scores == pytest.approx(reference_scores(embeddings, k), rel=1e-5)


def unit_rows(count, width, seed):
    rng = random.Random(seed)
    rows = [[rng.gauss(0, 1) for _ in range(width)] for _ in range(count)]
    return [[x / math.sqrt(sum(v * v for v in row)) for x in row] for row in rows]


# Copies are at distance 0 exactly and a common offset changes nothing, however far the data
# lies from the origin.
@pytest.mark.parametrize("embeddings, k, expected", [
    # Every row given twice: each one's nearest other is its copy.
    ([row for row in unit_rows(50, 128, 1) for _ in range(2)], 1, [1.0] * 100),
    ([row for row in unit_rows(30, 384, 2) for _ in range(2)], 1, [1.0] * 60),
    ([[x + 1e4 for x in row] for row in unit_rows(30, 384, 3) for _ in range(2)], 1, [1.0] * 60),
    ([[0], [1], [3]], 1, [math.exp(-0.75), math.exp(-0.75), math.exp(-1.5)]),
    ([[1e4], [1e4 + 1], [1e4 + 3]], 1, [math.exp(-0.75), math.exp(-0.75), math.exp(-1.5)]),
    ([[1e5], [1e5 + 1], [1e5 + 3]], 1, [math.exp(-0.75), math.exp(-0.75), math.exp(-1.5)]),
], ids=["copies, width 128", "copies, width 384", "copies offset by 1e4", "0, 1, 3",
        "0, 1, 3 offset by 1e4", "0, 1, 3 offset by 1e5"])
def test_copies_and_offsets(embeddings, k, expected):
    scores = vk.Typicality(embeddings).calculate_typicality(k)
    assert scores == pytest.approx(expected, abs=1e-6)
    if all(e == 1.0 for e in expected):
        assert scores == expected


def test_grey_pixels_near_128_match_the_definition():
    rng = random.Random(9)
    rows = [[float(rng.randint(112, 144)) for _ in range(64)] for _ in range(80)]
    scores = vk.Typicality(rows).calculate_typicality(5)
    assert scores == pytest.approx(reference_scores(rows, 5), abs=1e-5)


def test_k_beyond_the_other_embeddings_means_all_of_them():
    typicality = vk.Typicality([[0, 1], [2, 2], [5, 1], [3, 3]])
    assert typicality.calculate_typicality(3) == typicality.calculate_typicality(2 ** 64 - 1)


@pytest.mark.parametrize("embeddings, k, message", [
    # K = 0 is checked first, whatever the set.
    ([[0], [3]], 0, K_MESSAGE),
    ([], 0, K_MESSAGE),
    # Fewer than two embeddings: no distances to average.
    ([], 1, "a required value was missing"),
    ([[1, 2]], 3, "a required value was missing"),
])
def test_failures_are_internal_and_leave_the_object_usable(embeddings, k, message):
    typicality = vk.Typicality(embeddings)
    text = internal_failure(lambda: typicality.calculate_typicality(k))
    assert message in text
    # The same failure again: the first one changed nothing.
    assert internal_failure(lambda: typicality.calculate_typicality(k)) == text


def test_k_message_reports_both_compared_values():
    text = internal_failure(lambda: vk.Typicality([[0], [1]]).calculate_typicality(0))
    assert text == f"assertion failed: {K_MESSAGE} (left: 0, right: 0)"


def test_nan_coordinates_make_every_score_nan():
    scores = vk.Typicality([[0, 0], [1, 0], [math.nan, 0], [3, 0]]).calculate_typicality(1)
    assert len(scores) == 4 and all(math.isnan(s) for s in scores)


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.calculate_typicality(-1), OverflowError, None),
    (lambda t: t.calculate_typicality(2.0), TypeError, "argument 'num_nearest_neighbors': "),
    (lambda t: t.calculate_typicality("2"), TypeError, "argument 'num_nearest_neighbors': "),
    (lambda t: vk.Typicality("ab"), TypeError, "argument 'embeddings': "),
    (lambda t: t.calculate_typicality(), TypeError,
     "Typicality.calculate_typicality() missing 1 required positional argument: "
     "'num_nearest_neighbors'"),
    (lambda t: t.calculate_typicality(1, num_nearest_neighbors=1), TypeError,
     "Typicality.calculate_typicality() got multiple values for argument "
     "'num_nearest_neighbors'"),
])
def test_argument_errors(call, error, message):
    typicality = vk.Typicality([[0], [1]])
    with pytest.raises(error) as caught:
        call(typicality)
    if message is None:
        assert not str(caught.value).startswith("argument")
    else:
        assert str(caught.value).startswith(message)


def test_uneven_embeddings_fail_internally():
    assert "incompatible shapes" in internal_failure(lambda: vk.Typicality([[1, 2], [3]]))


def test_class_surface():
    assert vk.Typicality.__doc__.startswith("Python wrapper for the Typicality class.\n\n")
    assert "native implementation of the typicality\ncalculation." in vk.Typicality.__doc__
    assert list(inspect.signature(vk.Typicality.calculate_typicality).parameters) == [
        "self", "num_nearest_neighbors"]
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Derived(vk.Typicality):
            pass


def _scores_in_subprocess(simd, core):
    # Clustered rows with duplicates and near-ties, in 40 columns (not a multiple of a vector).
    code = ("import random, vornish_ketrel as vk\n"
            "rng = random.Random(8)\n"
            "centres = [[rng.gauss(0, 1) for _ in range(40)] for _ in range(6)]\n"
            "rows = [[c + rng.gauss(0, 0.05) for c in centres[i % 6]] for i in range(1500)]\n"
            "rows += [list(rows[i]) for i in range(0, 1500, 9)]\n"
            "queries = [[c + rng.gauss(0, 0.05) for c in centres[i % 6]] for i in range(300)]\n"
            "print(repr(vk.Typicality(rows).calculate_typicality(20)))\n"
            "print(repr(vk.Similarity(rows).calculate_similarity(queries)))\n")
    env = dict(os.environ, VK_SIMD=simd)
    env.pop("OPENBLAS_CORETYPE", None)
    if core is not None:
        env["OPENBLAS_CORETYPE"] = core
    return python_process(code, timeout=300, env=env).stdout


def test_typicality_and_similarity_are_bit_identical_on_every_kernel_level_and_blas_core():
    best = _scores_in_subprocess("auto", None)
    assert best.count(",") > 1500
    assert best == _scores_in_subprocess("avx2", "Haswell")
    assert best == _scores_in_subprocess("generic", "Prescott")
