"""The module door: registration, docs, argument binding, receivers, borrows, failures."""
import importlib
import inspect
import pydoc
import sys

import pytest

import vornish_ketrel as vk
from conftest import IS_PYPY, internal_failure, python_process


def test_import_gives_one_module_with_its_classes_in_order():
    assert importlib.import_module("vornish_ketrel") is vk
    assert vk.__all__[0] == "Selection"
    assert vk.__all__ == [name for name in ("Selection", "Typicality", "TwoDimEmbedding",
                                            "Similarity") if hasattr(vk, name)]
    assert vk.__doc__ == ""
    for name in vk.__all__:
        cls = getattr(vk, name)
        assert cls.__name__ == name and cls.__module__ == "vornish_ketrel"


def test_class_and_method_docs_reach_help():
    doc = vk.Selection.__doc__
    assert doc.startswith("Python wrapper for the Selection class.\n\n")
    assert "native implementation of the sample\nselection algorithms" in doc
    assert vk.Selection.run_selection.__doc__.startswith("Run the selection algorithm.\n\n")
    assert list(inspect.signature(vk.Selection.add_balancing_strategy).parameters) == [
        "self", "class_distributions", "target", "strength"]
    text = pydoc.render_doc(vk.Selection, renderer=pydoc.plaintext)
    assert "* `embeddings` - Vector of embeddings for all samples" in text
    assert "Add a weighting strategy to the selection." in text


@pytest.mark.parametrize("name, method, parameters", [
    ("Selection", "run_selection", ["n_total_samples", "n_samples_to_select"]),
    ("Similarity", "calculate_similarity", ["query_embeddings"]),
    ("Typicality", "calculate_typicality", ["num_nearest_neighbors"]),
])
def test_methods_through_an_instance_show_doc_and_signature(name, method, parameters):
    cls = getattr(vk, name)
    instance = cls() if name == "Selection" else cls([[0.0, 1.0], [1.0, 0.0]])
    bound = getattr(instance, method)
    assert bound.__doc__ == getattr(cls, method).__doc__ and bound.__doc__
    assert list(inspect.signature(bound).parameters) == parameters
    text = pydoc.render_doc(bound, renderer=pydoc.plaintext)
    assert "%s(%s)" % (method, ", ".join(parameters)) in text
    assert bound.__doc__.splitlines()[0] in text
    assert bound.__self__ is instance


CONSTRUCTED_CALLS = [
    (vk.Selection, lambda o: o.run_selection(1, 1)),
    (vk.Selection, lambda o: o.add_weighting_strategy([1.0], 1.0)),
    (vk.Similarity, lambda o: o.calculate_similarity([[]])),
    (vk.Typicality, lambda o: o.calculate_typicality(1)),
    (vk.TwoDimEmbedding, lambda o: o.calculate_2d_embedding()),
]


@pytest.mark.parametrize("cls, call", CONSTRUCTED_CALLS)
def test_instances_made_without_the_constructor_are_refused(cls, call):
    if not IS_PYPY:  # CPython refuses to make one
        with pytest.raises(TypeError, match=r"is not safe, use vornish_ketrel\."):
            object.__new__(cls)
        return
    instance = object.__new__(cls)
    for _ in range(2):
        with pytest.raises(TypeError) as caught:
            call(instance)
        assert str(caught.value) == (
            "this vornish_ketrel.%s object was made without its constructor and holds "
            "nothing: create it with vornish_ketrel.%s()" % (cls.__name__, cls.__name__))
    del instance  # freeing it must not destroy a state that was never built
    import gc
    gc.collect()


@pytest.mark.parametrize("change, error, message", [
    (lambda s: setattr(s, "strenght", 2), AttributeError,
     "'vornish_ketrel.Selection' object has no attribute 'strenght'"),
    (lambda s: setattr(s, "run_selection", 2), AttributeError,
     "'vornish_ketrel.Selection' object attribute 'run_selection' is read-only"),
    (lambda s: delattr(s, "strenght"), AttributeError,
     "'vornish_ketrel.Selection' object has no attribute 'strenght'"),
    (lambda s: delattr(s, "run_selection"), AttributeError,
     "'vornish_ketrel.Selection' object attribute 'run_selection' is read-only"),
])
def test_instances_take_no_new_attributes(selection, change, error, message):
    with pytest.raises(error) as caught:
        change(selection)
    assert str(caught.value) == message
    assert not hasattr(selection, "strenght")


def test_classes_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Derived(vk.Selection):
            pass


@pytest.mark.parametrize("call, message", [
    (lambda s: vk.Selection(1),
     "Selection.__new__() takes 0 positional arguments but 1 was given"),
    (lambda s: vk.Selection(x=1), "Selection.__new__() got an unexpected keyword argument 'x'"),
    (lambda s: s.run_selection(1, 2, 3),
     "Selection.run_selection() takes 2 positional arguments but 3 were given"),
    (lambda s: s.add_balancing_strategy([[1.0]]),
     "Selection.add_balancing_strategy() missing 2 required positional arguments: "
     "'target' and 'strength'"),
    (lambda s: s.add_balancing_strategy(),
     "Selection.add_balancing_strategy() missing 3 required positional arguments: "
     "'class_distributions', 'target', and 'strength'"),
    (lambda s: s.run_selection(5),
     "Selection.run_selection() missing 1 required positional argument: 'n_samples_to_select'"),
    (lambda s: s.run_selection(5, n_total_samples=5),
     "Selection.run_selection() got multiple values for argument 'n_total_samples'"),
    # Keywords are examined in the order given; the first offending one is reported.
    (lambda s: s.run_selection(5, bogus=1, n_total_samples=5),
     "Selection.run_selection() got an unexpected keyword argument 'bogus'"),
])
def test_binding_errors(selection, call, message):
    with pytest.raises(TypeError) as caught:
        call(selection)
    assert str(caught.value) == message


def test_keywords_bind_like_positions(selection):
    selection.add_weighting_strategy(strength=1.0, weights=[1.0, 3.0, 2.0])
    assert selection.run_selection(n_samples_to_select=2, n_total_samples=3) == [1, 2]


def test_binding_errors_come_before_conversion(selection):
    # A bad value is never converted when the binding already fails.
    with pytest.raises(TypeError, match="missing 1 required"):
        selection.add_weighting_strategy("not a vector")


def test_wrong_receiver_is_refused(selection):
    # The interpreters' method descriptors refuse a foreign receiver before the method runs.
    with pytest.raises(TypeError):
        vk.Selection.run_selection(5, 1, 2)
    with pytest.raises(TypeError):
        vk.Selection.add_weighting_strategy(object(), [1.0], 1.0)


def test_reentrant_call_on_a_busy_selection_is_refused(selection):
    seen = []

    class CallsBack:
        def __float__(self):
            with pytest.raises(RuntimeError) as caught:
                selection.run_selection(1, 1)
            seen.append(str(caught.value))
            return 1.0

    selection.add_weighting_strategy([CallsBack()], 1.0)
    assert seen == ["Already borrowed"]
    # The borrow ended with the call.
    assert selection.run_selection(1, 1) == [0]


def test_internal_failure_derives_from_base_exception_only(selection):
    selection.add_weighting_strategy([1.0], 1.0)
    message = internal_failure(lambda: selection.run_selection(3, 2))
    assert message == (
        "The index of the selected_sample (1) is bigger than the number of samples (1)")
    try:
        selection.run_selection(3, 2)
    except Exception:  # noqa: BLE001 - must not catch it
        pytest.fail("an Exception handler caught the internal failure")
    except BaseException:
        pass
    # The object stays usable.
    assert selection.run_selection(1, 1) == [0]


def test_internal_failure_is_reported_on_standard_error():
    code = (
        "import vornish_ketrel as vk\n"
        "s = vk.Selection()\n"
        "try:\n"
        "    s.add_balancing_strategy([], [], 1.0)\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e.args[0])\n")
    done = python_process(code, timeout=60)
    assert done.stdout.strip() == (
        "InternalFailure index out of range: the length is 0 but the index is 0")
    report = done.stderr.strip()
    assert "internal failure in thread" in report
    assert "src/python/selection.cpp:" in report
    assert report.endswith("index out of range: the length is 0 but the index is 0")


@pytest.mark.skipif(IS_PYPY, reason="PyPy has no reference counts to read")
def test_instances_release_their_type_reference():
    def change_after(count):
        before = sys.getrefcount(vk.Selection)
        objects = [vk.Selection() for _ in range(count)]
        del objects
        return sys.getrefcount(vk.Selection) - before

    change_after(1)
    assert change_after(1000) == change_after(10)
