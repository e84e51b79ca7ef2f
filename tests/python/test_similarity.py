"""Similarity from Python: scores against the nearest key, failures, and the class surface."""
import inspect
import math
import random
import struct

import pytest

import vornish_ketrel as vk
from conftest import internal_failure


def f32(x):
    """x rounded to single precision, as the module computes and returns it."""
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.mark.parametrize("keys, queries, expected", [
    # A lone query lies at the batch's mean distance: exp(-1), whatever the distance.
    ([[0, 0], [5, 5]], [[1, 2]], [0.36787945]),
    ([[0, 0]], [[100, 0]], [0.36787945]),
    # Distances 1 and 3, mean 2; the order of the queries is kept.
    ([[0, 0]], [[1, 0], [3, 0]], [0.60653067, 0.22313017]),
    ([[0, 0]], [[3, 0], [1, 0]], [0.22313017, 0.60653067]),
    # The nearest key counts, not the first.
    ([[10, 0], [0, 0], [-3, 0]], [[1, 0], [7, 0]], [0.60653067, 0.22313017]),
    # Every query on a key: the mean is 0 and every score exactly 1.
    ([[1, 2], [3, 4]], [[3, 4], [1, 2]], [1.0, 1.0]),
    ([[1, 2]], [], []),
])
def test_scores(keys, queries, expected):
    scores = vk.Similarity(keys).calculate_similarity(queries)
    assert scores == [f32(e) for e in expected]
    assert all(type(s) is float for s in scores)


def reference_scores(keys, queries):
    nearest = [min(math.dist(k, q) for k in keys) for q in queries]
    mean = sum(nearest) / len(nearest)
    return [math.exp(-d / mean) for d in nearest]


def test_many_queries_match_the_definition():
    rng = random.Random(5)
    keys = [[rng.gauss(0, 1) for _ in range(6)] for _ in range(40)]
    queries = [[rng.gauss(0, 1) for _ in range(6)] for _ in range(300)]
    scores = vk.Similarity(key_embeddings=keys).calculate_similarity(query_embeddings=queries)
    assert scores == pytest.approx(reference_scores(keys, queries), rel=1e-5)
    # Scaling keys and queries alike changes nothing but rounding.
    scaled = vk.Similarity([[3 * x for x in k] for k in keys]).calculate_similarity(
        [[3 * x for x in q] for q in queries])
    assert scaled == pytest.approx(scores, rel=1e-5)


def gaussian_rows(count, width, seed, unit=False):
    rng = random.Random(seed)
    rows = [[rng.gauss(0, 1) for _ in range(width)] for _ in range(count)]
    if unit:
        rows = [[x / math.sqrt(sum(v * v for v in row)) for x in row] for row in rows]
    return rows


def grey_rows(count, width, seed):
    """Pixel rows of grey levels near 128, as images of a scanned page give them."""
    rng = random.Random(seed)
    return [[float(rng.randint(112, 144)) for _ in range(width)] for _ in range(count)]


# Sets of keys, each scored against itself (every query on a key: every score exactly 1) and
# against nearby queries (the definition, at any offset of the data).
@pytest.mark.parametrize("keys", [
    gaussian_rows(50, 128, 1, unit=True),
    gaussian_rows(120, 384, 2),
    grey_rows(60, 64, 3),
    [[0.0], [1.0], [3.0]],
], ids=["unit rows of width 128", "rows of width 384", "grey pixels", "0, 1, 3"])
@pytest.mark.parametrize("offset", [0.0, 1e4, 1e5])
def test_queries_on_keys_score_one_and_offsets_change_nothing(keys, offset):
    shifted = [[f32(x + offset) for x in row] for row in keys]
    similarity = vk.Similarity(shifted)
    assert similarity.calculate_similarity(shifted) == [1.0] * len(keys)
    rng = random.Random(len(keys))
    queries = [[f32(x + rng.gauss(0, 0.5)) for x in row] for row in shifted[:20]]
    expected = reference_scores([[x - offset for x in row] for row in shifted],
                                [[x - offset for x in row] for row in queries])
    assert similarity.calculate_similarity(queries) == pytest.approx(expected, abs=1e-5)


def test_empty_keys_are_refused_with_value_error():
    with pytest.raises(ValueError) as caught:
        vk.Similarity([])
    assert caught.value.args == ("Empty list of key_embeddings is not supported",)


@pytest.mark.parametrize("queries, message", [
    ([[1, 0], [1, 0, 0]],
     "the operands are not compatible for matrix multiplication: 2 x 2 and 3 x 1"),
    ([[1]], "the operands are not compatible for matrix multiplication: 2 x 2 and 1 x 1"),
    ([[1, 0], [math.nan, 0]], "a required value was missing"),
])
def test_bad_queries_fail_internally_and_leave_the_object_usable(queries, message):
    similarity = vk.Similarity([[0, 0], [1, 1]])
    assert internal_failure(lambda: similarity.calculate_similarity(queries)) == message
    # Distances 0 and 1, mean 0.5.
    assert similarity.calculate_similarity([[0, 0], [2, 1]]) == [1.0, f32(0.13533528)]


def test_nan_with_a_single_key_spreads_to_every_score():
    scores = vk.Similarity([[0, 0]]).calculate_similarity([[1, 0], [math.nan, 0]])
    assert len(scores) == 2 and all(math.isnan(s) for s in scores)


def test_uneven_keys_fail_internally():
    assert "incompatible shapes" in internal_failure(lambda: vk.Similarity([[1, 2], [3]]))


@pytest.mark.parametrize("call, error, message", [
    (lambda: vk.Similarity("ab"), TypeError, "argument 'key_embeddings': "),
    (lambda: vk.Similarity([[0]]).calculate_similarity(5), TypeError,
     "argument 'query_embeddings': 'int' object cannot be converted to 'Sequence'"),
    (lambda: vk.Similarity(), TypeError,
     "Similarity.__new__() missing 1 required positional argument: 'key_embeddings'"),
    (lambda: vk.Similarity([[0]]).calculate_similarity([[0]], [[1]]), TypeError,
     "Similarity.calculate_similarity() takes 1 positional arguments but 2 were given"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value).startswith(message)


def test_class_surface():
    assert vk.Similarity.__doc__.startswith("Python wrapper for the Similarity class.\n\n")
    assert "native implementation of the similarity\ncalculation." in vk.Similarity.__doc__
    assert list(inspect.signature(vk.Similarity.calculate_similarity).parameters) == [
        "self", "query_embeddings"]
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Derived(vk.Similarity):
            pass


def test_calls_from_inside_a_conversion_share_the_object():
    similarity = vk.Similarity([[0.0]])
    inner = []

    class CallsBack:
        def __float__(self):
            inner.append(similarity.calculate_similarity([[1.0]]))
            return 2.0

    assert similarity.calculate_similarity([[CallsBack()]]) == [f32(0.36787945)]
    assert inner == [[f32(0.36787945)]]
