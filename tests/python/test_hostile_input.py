"""Every constructor and method under random hostile arguments.

Each call is made twice: on the object under test with a hostile value (odd containers, elements
that raise or change the container while it is read, lying lengths, huge and odd counts, mixed
keyword and positional binding), and on a twin object with the plain values that the model of the
conversions (hostile_values.py) reads from a fresh copy of that value. Either the model refuses
the value, and the call must raise the same exception class (TypeErrors with the argument
prefix), or both calls must end alike: equal results of the documented shape and type, or the
same exception with the same message. The twins then stay in step, so a failed call that changed
anything, or a value read differently from the model, shows up in a later call.
"""
import array
import copy
import math
import os
import pickle

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import vornish_ketrel as vk
from conftest import SANITIZED, internal_failure
from hostile_values import (RAISED, Touches, build_count, build_element, build_rows,
                            build_vector, model_float, model_index, model_rows, model_vector,
                            numpy)

# The same examples on every run by default; VK_HYPOTHESIS_EXAMPLES=N explores N fresh ones per test.
EXPLORE = int(os.environ.get("VK_HYPOTHESIS_EXAMPLES", "0"))
SETTINGS = settings(max_examples=EXPLORE or 150, derandomize=not EXPLORE, deadline=None,
                    database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

# recipes

small_floats = st.floats(-100, 100, allow_nan=False, width=32)
odd_floats = st.one_of(st.floats(), st.sampled_from(
    [math.nan, math.inf, -math.inf, 1e39, -1e39, 1e-46, 5e-324, -0.0, 3.4028235e38]))
odd_ints = st.sampled_from([2 ** 63, -(2 ** 64), 10 ** 308, 2 ** 1024, -(2 ** 1100)])
raised = st.tuples(st.just("raises"), st.sampled_from(sorted(RAISED)),
                   st.integers(0, 9).map("token-{}".format))
plain_elements = small_floats.map(lambda x: ("float", x))


@st.composite
def elements(draw, in_rows=False):
    choice = draw(st.integers(0, 24))
    if choice < 10:
        return ("float", draw(small_floats))
    if choice < 12:
        return ("float", draw(odd_floats))
    if choice < 14:
        return ("int", draw(st.one_of(st.integers(-1000, 1000), odd_ints)))
    return draw(st.sampled_from([
        ("bool", True), ("none",), ("text", "1.5"), ("bytes", b"1"), ("dict",), ("list",),
        ("wrong_float",)]) | st.tuples(st.just("floaty"), small_floats) | raised
        | st.tuples(st.just("mutate"), st.one_of(
            st.tuples(st.sampled_from(["append", "insert0"]), small_floats),
            st.sampled_from([("pop",), ("clear",)])))
        | st.tuples(st.just("mutate_outer" if in_rows else "mutate"), st.one_of(
            st.tuples(st.just("append"), st.tuples(small_floats)),
            st.sampled_from([("pop",), ("clear",)]))))


def fail_points(size):
    return st.one_of(st.none(), st.integers(0, size))


@st.composite
def items(draw, element, size, max_size=5, plain=plain_elements):
    """A list of recipes: all plain, all plain but one drawn from `element`, or all drawn from
    `element`."""
    sizes = {"min_size": size, "max_size": size} if size is not None else {"max_size": max_size}
    mode = draw(st.integers(0, 2))
    if mode == 2:
        return draw(st.lists(element, **sizes))
    values = draw(st.lists(plain, **sizes))
    if mode == 1 and values:
        values[draw(st.integers(0, len(values) - 1))] = draw(element)
    return values


@st.composite
def containers(draw, entries, size=None, max_size=5):
    """A container recipe over the recipes drawn by `entries`, mostly a list."""
    content = draw(entries)
    choice = draw(st.integers(0, 13))
    if choice < 8:
        return ("list", content)
    if choice == 8:
        return ("tuple", content)
    if choice == 9:
        return ("listsub", content)
    if choice == 10:
        return ("seq", content, draw(st.sampled_from(["right", "raises", "huge", "negative",
                                                      "short"])), draw(fail_points(len(content))))
    if choice == 11:
        return ("iter_seq", content, draw(fail_points(len(content))))
    if choice == 12:
        return ("generator", content)
    return None


@st.composite
def vectors(draw, size=None, in_rows=False):
    recipe = draw(containers(items(elements(in_rows), size)))
    if recipe is not None:
        return recipe
    sizes = {"min_size": size, "max_size": size} if size is not None else {"max_size": 5}
    choice = draw(st.integers(0, 3))
    if choice == 0:
        return ("bytes", draw(st.binary(**sizes)))
    if choice == 1:
        values = draw(st.lists(small_floats, **sizes))
        kind = draw(st.sampled_from(["d", "f", "i"] + (["float32", "float16"] if numpy else [])))
        if kind == "i":
            return ("array", kind, [int(v) for v in values])
        return ("array", kind, values) if len(kind) == 1 else ("numpy", kind, values)
    if choice == 2:
        return ("scalar", draw(elements()))
    return draw(st.sampled_from([("set",), ("range", 3), ("scalar", ("text", "12"))]))


@st.composite
def nested(draw, width=None, max_rows=5):
    if width is None:
        width = draw(st.integers(0, 3))
    plain_row = st.lists(plain_elements, min_size=width, max_size=width).map(
        lambda row: ("list", row))

    @st.composite
    def hostile_row(draw):
        even = draw(st.integers(0, 3)) > 0
        return draw(vectors(size=width if even else draw(st.integers(0, 4)), in_rows=True))

    recipe = draw(containers(items(hostile_row(), None, max_rows, plain_row)))
    if recipe is not None:
        return recipe
    if numpy and draw(st.booleans()):
        values = draw(st.lists(st.lists(small_floats, min_size=width, max_size=width),
                               max_size=max_rows))
        return ("numpy2d", draw(st.sampled_from(["float32", "float64"])), width, values)
    return ("scalar", draw(st.sampled_from([("text", "ab"), ("int", 3), ("none",), ("dict",)])))


# 2^61 and above fail before anything is allocated; 2^45 and 2^60 make an allocation fail.
huge_counts = st.sampled_from([2 ** 61, 2 ** 63, 2 ** 64 - 1] + ([] if SANITIZED else
                                                                 [2 ** 45, 2 ** 60]))


@st.composite
def counts(draw, small_max=6):
    choice = draw(st.integers(0, 9))
    if choice < 5:
        return ("int", draw(st.integers(0, small_max)))
    if choice < 7:
        return ("int", draw(huge_counts))
    if choice == 7:
        return draw(st.sampled_from([("int", 2 ** 64), ("int", -1), ("int", -(2 ** 63)),
                                     ("bool", True), ("intsub", 2)]))
    if choice == 8:
        return ("index", draw(st.one_of(st.integers(0, small_max), huge_counts, st.just(-1))))
    return draw(st.sampled_from([("float", 2.0), ("none",), ("text", "3")]) | raised)


bindings = st.one_of(
    st.just(("positional",)), st.just(("positional",)),
    st.tuples(st.just("keywords"), st.permutations(range(3))),
    st.tuples(st.just("mixed"), st.integers(0, 3)),
    st.tuples(st.just("broken"), st.sampled_from(["extra", "unknown", "twice"])))

# calling and comparing

VECTOR = (build_vector, model_vector)
ROWS = (build_rows, model_rows)
FLOAT = (lambda recipe, touches: build_element(recipe, touches, []), model_float)
COUNT = (build_count, model_index)


def call_with(function, names, values, binding):
    kind = binding[0]
    if kind == "keywords":
        return function(**{names[i]: values[i] for i in binding[1] if i < len(names)})
    if kind == "mixed":
        k = min(binding[1], len(names))
        return function(*values[:k], **dict(zip(names[k:], values[k:])))
    if kind == "broken":
        if binding[1] == "unknown":
            return function(*values, bogus=1)
        if binding[1] == "twice" and names:
            return function(*values, **{names[0]: values[0]})
        return function(*values, 0)
    return function(*values)


def outcome(call):
    try:
        return True, call()
    except BaseException as error:  # the internal failure derives from BaseException only
        return False, error


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if type(a).__module__ == "vornish_ketrel":  # new objects; later calls compare their state
        return type(a) is type(b)
    return a == b


def binding_message(binding, names):
    if binding[1] == "unknown":
        return "got an unexpected keyword argument 'bogus'"
    if binding[1] == "twice" and names:
        return "got multiple values for argument '%s'" % names[0]
    return "positional argument"


def check_call(function, twin_function, names, kinds, recipes, binding):
    """Calls `function` with values built from `recipes` and compares it with the model and the
    twin. Returns whether the call succeeded, its result or error, and the twin's."""
    touches = Touches()
    values = [build(recipe, touches) for (build, _), recipe in zip(kinds, recipes)]
    if binding[0] == "broken":
        ok, error = outcome(lambda: call_with(function, names, values, binding))
        assert not ok and type(error) is TypeError, error
        assert binding_message(binding, names) in str(error)
        assert touches.events == [], "arguments were read although the binding failed"
        return ok, error, None

    expected_error, converted = None, []
    for name, (build, model), recipe in zip(names, kinds, recipes):
        try:
            converted.append(model(build(recipe, Touches())))
        except Exception as error:  # noqa: BLE001 - any refusal of the model
            expected_error = name, error
            break
    ok, got = outcome(lambda: call_with(function, names, values, binding))
    ending = "refused" if expected_error else "ok" if ok else type(got).__name__
    event("%s: %s" % (getattr(function, "__name__", "?"), ending))
    if expected_error is not None:
        name, error = expected_error
        assert not ok, "accepted a value the conversion must refuse: %r" % (error,)
        assert type(got) is type(error), (got, error)
        if isinstance(error, TypeError):
            assert str(got).startswith("argument '%s': " % name), got
        if str(error).startswith("token-"):
            assert str(got).endswith(str(error)), got
        return ok, got, None
    twin_ok, want = outcome(lambda: twin_function(*converted))
    assert ok == twin_ok, (got, want)
    if ok:
        assert same(got, want), (got, want)
    else:
        assert type(got) is type(want) and str(got) == str(want), (got, want)
        assert isinstance(got, (ValueError, RuntimeError, MemoryError)) or is_internal(got), got
    return ok, got, want


def is_internal(error):
    return type(error).__bases__ == (BaseException,) and type(error).__name__ == "InternalFailure"


def assert_float_list(result, length=None):
    assert type(result) is list and all(type(x) is float for x in result), result
    assert length is None or len(result) == length


# Selection

@st.composite
def selection_calls(draw):
    method = draw(st.sampled_from(["add_weighting_strategy", "add_diversifying_strategy",
                                   "add_balancing_strategy", "run_selection", "run_selection"]))
    binding = draw(bindings)
    if method == "add_weighting_strategy":
        return method, ("weights", "strength"), (VECTOR, FLOAT), (draw(vectors()),
                                                                  draw(elements())), binding
    if method == "add_diversifying_strategy":
        return method, ("embeddings", "strength"), (ROWS, FLOAT), (draw(nested()),
                                                                  draw(elements())), binding
    if method == "add_balancing_strategy":
        classes = draw(st.integers(1, 3))
        target_size = classes if draw(st.integers(0, 3)) else None
        return (method, ("class_distributions", "target", "strength"), (ROWS, VECTOR, FLOAT),
                (draw(nested(width=classes)), draw(vectors(size=target_size)), draw(elements())),
                binding)
    return (method, ("n_total_samples", "n_samples_to_select"), (COUNT, COUNT),
            (draw(counts()), draw(counts())), binding)


@SETTINGS
@given(calls=st.lists(selection_calls(), min_size=1, max_size=6),
       constructor_arguments=st.lists(st.integers(), max_size=1))
def test_selection_under_hostile_arguments(calls, constructor_arguments):
    if constructor_arguments:
        with pytest.raises(TypeError, match="takes 0 positional arguments"):
            vk.Selection(*constructor_arguments)
    selection, twin = vk.Selection(), vk.Selection()
    for method, names, kinds, recipes, binding in calls:
        ok, result, _ = check_call(getattr(selection, method), getattr(twin, method), names,
                                   kinds, recipes, binding)
        if ok and method == "run_selection":
            assert type(result) is list and all(type(i) is int and i >= 0 for i in result)
            assert len(result) == model_index(build_count(recipes[1], Touches()))
        elif ok:
            assert result is None
    # Same state: a last run ends alike on both.
    check_call(selection.run_selection, twin.run_selection, ("n_total_samples",
               "n_samples_to_select"), (COUNT, COUNT), (("int", 4), ("int", 3)), ("positional",))


@pytest.mark.parametrize("picks", [2 ** 63, 2 ** 64 - 1] + ([] if SANITIZED else [2 ** 45]))
def test_pick_counts_that_no_memory_holds_fail_soon_with_memory_error(picks):
    selection = vk.Selection()
    selection.add_weighting_strategy([1.0, 3.0, 2.0], 1.0)
    with pytest.raises(MemoryError):
        selection.run_selection(3, picks)
    assert selection.run_selection(3, 1) in ([0], [1], [2])  # still usable


def test_huge_pick_counts_meet_the_picks_own_failures_first():
    assert internal_failure(lambda: vk.Selection().run_selection(0, 2 ** 40)) == (
        "a required value was missing")
    selection = vk.Selection()
    selection.add_weighting_strategy([1.0], 1.0)
    assert internal_failure(lambda: selection.run_selection(3, 2 ** 40)) == (
        "The index of the selected_sample (1) is bigger than the number of samples (1)")


def test_pool_sizes_beyond_the_limit_fail_at_once(selection):
    for total in (2 ** 61, 2 ** 63, 2 ** 64 - 1):
        assert "capacity overflow" in internal_failure(lambda: selection.run_selection(total, 1))
    # Zero picks ask nothing of the pool.
    assert selection.run_selection(2 ** 63, 0) == []


@pytest.mark.parametrize("make", [
    vk.Selection, lambda: vk.Similarity([[1.0]]), lambda: vk.Typicality([[1.0]]),
    lambda: vk.TwoDimEmbedding([[1.0]]) if hasattr(vk, "TwoDimEmbedding") else vk.Selection()])
@pytest.mark.parametrize("copy_of", [copy.copy, copy.deepcopy, pickle.dumps])
def test_copying_or_pickling_is_refused_rather_than_losing_state(make, copy_of):
    # A copy would be a new object without the native state (a Selection without strategies).
    with pytest.raises(TypeError, match="cannot pickle"):
        copy_of(make())


def test_results_do_not_depend_on_the_callers_builtins(monkeypatch):
    # Enough values for the interpreters' bulk paths of building result lists.
    rows = [[float(i % 7), float(i * 3 % 5)] for i in range(40)]
    calls = {"similarity": lambda: vk.Similarity(rows[:5]).calculate_similarity(rows),
             "typicality": lambda: vk.Typicality(rows).calculate_typicality(3),
             "selection": lambda: vk.Selection().run_selection(40, 40)}
    if hasattr(vk, "TwoDimEmbedding"):
        calls["embedding"] = lambda: vk.TwoDimEmbedding(rows).calculate_2d_embedding()
    expected = {name: call() for name, call in calls.items()}
    # Code run with builtins of its own: no __import__, no zip.
    scope = {"__builtins__": {}, "calls": calls}
    exec("results = {name: call() for name, call in calls.items()}", scope)
    assert scope["results"] == expected
    import builtins
    monkeypatch.setattr(builtins, "zip", lambda *a: iter([("x", "y")]))
    monkeypatch.setattr(array, "array", None)
    assert {name: call() for name, call in calls.items()} == expected


def long_first_row():
    """Uneven rows; room for all of them like the first would be 10^12 floats."""
    return [[0.5] * 4_000_000] + [[]] * 250_000


@pytest.mark.skipif(SANITIZED, reason="the speculative reservation fails; ASan's new aborts")
def test_uneven_rows_after_a_long_first_row_fail_as_uneven_not_as_out_of_memory():
    rows = long_first_row()
    with pytest.raises(ValueError, match="uneven length of rows"):
        vk.Selection().add_balancing_strategy(rows, [0.0] * 4_000_000, 1.0)
    assert "incompatible shapes" in internal_failure(
        lambda: vk.Selection().add_diversifying_strategy(rows, 1.0))
    assert "incompatible shapes" in internal_failure(lambda: vk.Typicality(rows))
    assert "incompatible shapes" in internal_failure(lambda: vk.Similarity(rows))


@pytest.mark.skipif(not hasattr(vk, "TwoDimEmbedding"), reason="TwoDimEmbedding not built yet")
@pytest.mark.skipif(SANITIZED, reason="the speculative reservation fails; ASan's new aborts")
def test_embedding_rows_shorter_than_a_long_first_row_fail_as_index_out_of_range():
    assert "index out of range" in internal_failure(lambda: vk.TwoDimEmbedding(long_first_row()))


# Similarity

@SETTINGS
@given(keys=nested(), key_binding=bindings,
       queries=st.lists(st.tuples(nested(), bindings), min_size=1, max_size=4))
def test_similarity_under_hostile_arguments(keys, key_binding, queries):
    ok, similarity, twin = check_call(vk.Similarity, vk.Similarity, ("key_embeddings",),
                                      (ROWS,), (keys,), key_binding)
    if not ok:
        similarity, twin = (vk.Similarity([[0.0, 1.0], [2.0, 0.5]]) for _ in range(2))
    for recipe, binding in queries:
        ok, result, _ = check_call(similarity.calculate_similarity, twin.calculate_similarity,
                                   ("query_embeddings",), (ROWS,), (recipe,), binding)
        if ok:
            assert_float_list(result, len(model_rows(build_rows(recipe, Touches()))))


# Typicality

@SETTINGS
@given(embeddings=nested(max_rows=6), binding=bindings,
       ks=st.lists(st.tuples(counts(small_max=7), bindings), min_size=1, max_size=4))
def test_typicality_under_hostile_arguments(embeddings, binding, ks):
    ok, typicality, twin = check_call(vk.Typicality, vk.Typicality, ("embeddings",), (ROWS,),
                                      (embeddings,), binding)
    if not ok:
        return
    rows = len(model_rows(build_rows(embeddings, Touches())))
    for recipe, k_binding in ks:
        ok, result, _ = check_call(typicality.calculate_typicality, twin.calculate_typicality,
                                   ("num_nearest_neighbors",), (COUNT,), (recipe,), k_binding)
        if ok:
            assert_float_list(result, rows)


# TwoDimEmbedding

@pytest.mark.skipif(not hasattr(vk, "TwoDimEmbedding"), reason="TwoDimEmbedding not built yet")
@settings(SETTINGS, max_examples=EXPLORE or 40)
@given(embeddings=nested(max_rows=6), binding=bindings, calls=st.integers(1, 2))
def test_two_dim_embedding_under_hostile_arguments(embeddings, binding, calls):
    ok, embedding, twin = check_call(vk.TwoDimEmbedding, vk.TwoDimEmbedding, ("embeddings",),
                                     (ROWS,), (embeddings,), binding)
    if not ok:
        return
    rows = len(model_rows(build_rows(embeddings, Touches())))
    for _ in range(calls):
        ok, result, _ = check_call(embedding.calculate_2d_embedding,
                                   twin.calculate_2d_embedding, (), (), (), ("positional",))
        if ok:
            assert type(result) is list and len(result) == rows
            assert all(type(p) is tuple and len(p) == 2 and all(type(c) is float for c in p)
                       for p in result)
    with pytest.raises(TypeError):
        embedding.calculate_2d_embedding(1)
