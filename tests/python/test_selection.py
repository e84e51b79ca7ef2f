"""Selection from Python: the engine's combination rules, strategies and failures."""
import math
import os

import pytest

import vornish_ketrel as vk
from conftest import internal_failure, python_process


def test_new_selection_picks_in_index_order(selection):
    assert selection.run_selection(3, 2) == [0, 1]
    assert selection.run_selection(3, 0) == []


@pytest.mark.parametrize("strategies, total, picks, expected", [
    ([([1, 3, 2], 1)], 3, 3, [1, 2, 0]),
    ([([10, 10, 1], 1), ([1, 1, 10], 1)], 3, 2, [0, 2]),
    ([([1, 4], 1), ([4, 1], 2)], 2, 1, [0]),
    # Negative strength prefers small weights.
    ([([1, 4, 2], -1)], 3, 3, [0, 2, 1]),
    # More picks than candidates: 0 again once all are excluded.
    ([([1, 2], 1)], 2, 4, [1, 0, 0, 0]),
])
def test_weighting(strategies, total, picks, expected):
    s = vk.Selection()
    for weights, strength in strategies:
        s.add_weighting_strategy(weights, strength)
    assert s.run_selection(total, picks) == expected


def test_diversifying_is_farthest_point_order(selection):
    selection.add_diversifying_strategy([[0, 0], [1, 0], [10, 0], [10, 1]], 1.0)
    assert selection.run_selection(4, 3) == [0, 3, 1]


def test_balancing_steers_towards_the_target():
    labels = [0] * 8 + [1] * 2
    rows = [[1.0, 0.0] if c == 0 else [0.0, 1.0] for c in labels]
    s = vk.Selection()
    s.add_weighting_strategy([1.0] * 10, 1.0)
    s.add_balancing_strategy(rows, [0.5, 0.5], 1.0)
    picks = s.run_selection(10, 4)
    assert sorted(labels[i] for i in picks) == [0, 0, 1, 1]


def test_balancing_exact_match_is_preferred():
    # Candidate 1 matches the one-hot target exactly; it must win, not lose.
    s = vk.Selection()
    s.add_balancing_strategy([[0.9, 0.1], [1.0, 0.0]], [1.0, 0.0], 1.0)
    assert s.run_selection(2, 1) == [1]


def test_state_persists_across_runs(selection):
    selection.add_diversifying_strategy([[0.0], [1.0], [5.0], [6.0]], 1.0)
    assert selection.run_selection(4, 2) == [0, 3]
    # Only the exclusion list starts afresh: with 0 and 3 still registered, both are again the
    # farthest from the registered set, and are chosen again.
    assert selection.run_selection(4, 2) == [0, 3]


def test_strategy_added_after_a_run_starts_fresh(selection):
    selection.add_weighting_strategy([1, 2, 3], 1.0)
    assert selection.run_selection(3, 1) == [2]
    selection.add_weighting_strategy([3, 2, 1], 1.0)
    assert selection.run_selection(3, 1) == [0]


@pytest.mark.parametrize("setup, total, picks, message", [
    (lambda s: s.add_weighting_strategy([1.0, 2.0], 1.0), 3, 1, "incompatible shapes"),
    (lambda s: None, 0, 1, "a required value was missing"),
    (lambda s: s.add_weighting_strategy([math.inf, 1.0], 0.0), 2, 1,
     "a required value was missing"),
    (lambda s: s.add_weighting_strategy([1.0], 1.0), 3, 2,
     "The index of the selected_sample (1) is bigger than the number of samples (1)"),
    (lambda s: (s.add_weighting_strategy([1.0, 5.0], 1.0),
                s.add_diversifying_strategy([[0.0]], 1.0)), 2, 1,
     "The index of the selected_sample (1) is bigger than the number of samples (1)"),
    (lambda s: s.add_balancing_strategy([[1.0]], [1.0], 1.0), 2, 2,
     "index out of range: the length is 1 but the index is 1"),
    (lambda s: None, 2 ** 61, 1, "capacity overflow"),
])
def test_run_failures_are_internal_and_leave_the_object_usable(setup, total, picks, message):
    s = vk.Selection()
    setup(s)
    assert message in internal_failure(lambda: s.run_selection(total, picks))
    s2_result = s.run_selection(total, 0)
    assert s2_result == []


def test_failed_adds_add_nothing(selection):
    assert "incompatible shapes" in internal_failure(
        lambda: selection.add_diversifying_strategy([[1, 2], [3], [4, 5, 6]], 1.0))
    assert "DimensionMismatch(3, 2)" in internal_failure(
        lambda: selection.add_balancing_strategy([[1, 0, 0]], [0.5, 0.5], 1.0))
    with pytest.raises(ValueError):
        selection.add_balancing_strategy([[0.2, 0.8], [0.5]], [1.0], 1.0)
    # Still no strategy: all scores are equal.
    assert selection.run_selection(3, 3) == [0, 1, 2]


def test_huge_pool_below_the_limit_raises_memory_error(selection):
    # 2^60 floats do not fit any machine: MemoryError instead of ending the process.
    with pytest.raises(MemoryError):
        selection.run_selection(2 ** 60, 1)
    assert selection.run_selection(2, 1) == [0]


def test_blas_starts_no_thread():
    # A large product through the serial BLAS; the process must still run a single thread.
    code = (
        "import os, vornish_ketrel as vk\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "rows = [[float((i * 7 + j) % 13) for j in range(64)] for i in range(3000)]\n"
        "s = vk.Selection()\n"
        "s.add_diversifying_strategy(rows, 1.0)\n"
        "s.add_balancing_strategy([[1.0, 0.0]] * 3000, [0.5, 0.5], 1.0)\n"
        "s.run_selection(3000, 5)\n"
        "print(before, len(os.listdir('/proc/self/task')))\n")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="8", OMP_NUM_THREADS="8")
    before, after = map(int, python_process(code, env=env).stdout.split())
    assert after == before


@pytest.mark.parametrize("seed", range(6))
def test_combined_strategies_match_a_reference_model(seed):
    numpy = pytest.importorskip("numpy")
    import reference

    rng = numpy.random.default_rng(seed)
    n, d, classes = 80, 6, 3
    embeddings = rng.standard_normal((n, d)).astype("float32")
    weights = rng.uniform(0.1, 2.0, n).astype("float32")
    rows = rng.dirichlet(numpy.ones(classes), n).astype("float32")
    target = numpy.array([0.5, 0.3, 0.2], "float32")
    strengths = rng.uniform(0.2, 2.0, 3).astype("float32")

    s = vk.Selection()
    s.add_weighting_strategy(weights.tolist(), float(strengths[0]))
    s.add_diversifying_strategy(embeddings.tolist(), float(strengths[1]))
    s.add_balancing_strategy(rows.tolist(), target.tolist(), float(strengths[2]))
    model = [reference.Weighting(weights, strengths[0]),
             reference.Diversifying(embeddings, strengths[1]),
             reference.Balancing(rows, target, strengths[2])]
    assert s.run_selection(n, 30) == reference.run(model, n, 30)
    # The second run continues from the same state in both.
    assert s.run_selection(n, 10) == reference.run(model, n, 10)


def test_diversifying_on_tight_clusters_matches_a_reference_model():
    # Twelve tight clusters of small integer rows, with exact copies: every distance is exact in
    # single precision, so the model's expansion and the strategy's direct sums agree bit for
    # bit, ties included. Once every cluster holds a pick, most rows can be passed over by
    # their nearest pick; three runs (later ones may pick rows the earlier ones registered) must
    # still pick as the model does.
    numpy = pytest.importorskip("numpy")
    import reference

    rng = numpy.random.default_rng(3)
    n, d = 480, 24
    centres = 40 * rng.integers(0, 2, (12, d))
    rows = (centres[numpy.arange(n) % 12] + rng.integers(0, 4, (n, d))).astype("float32")
    rows[100:110] = rows[90:100]
    s = vk.Selection()
    s.add_diversifying_strategy(rows.tolist(), 1.0)
    model = [reference.Diversifying(rows, 1.0)]
    for picks in (60, 30, 100):
        assert s.run_selection(n, picks) == reference.run(model, n, picks)
