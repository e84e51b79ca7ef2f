"""Calls back into an object from inside its own argument conversion, and several Python threads
calling one object or separate objects at once."""
import gc
import sys
import threading

import pytest

import vornish_ketrel as vk

HAS_EMBEDDING = hasattr(vk, "TwoDimEmbedding")
ROWS = [[float(i % 5), float(i * i % 7), float(i % 3)] for i in range(24)]


class CallsBack:
    """Runs `callback` (recording what it returned or raised) whenever Python code of the
    argument runs: its float or index value, its iteration, its length."""

    def __init__(self, callback, value=1.0, items=(1.0, 2.0, 3.0)):
        self.callback, self.value, self.items, self.seen = callback, value, list(items), []

    def _call_back(self):
        try:
            self.seen.append(self.callback())
        except Exception as error:  # noqa: BLE001 - recorded and checked by the test
            self.seen.append(error)

    def __float__(self):
        self._call_back()
        return self.value

    def __index__(self):
        self._call_back()
        return int(self.value)

    def __len__(self):
        self._call_back()
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self._call_back()
        return iter(self.items)


@pytest.mark.parametrize("call", [
    # weights read through __len__ and __iter__; an element's __float__; a count's __index__.
    lambda s, hook: s.add_weighting_strategy(hook, 1.0),
    lambda s, hook: s.add_weighting_strategy([1.0, hook, 2.0], 1.0),
    lambda s, hook: s.add_weighting_strategy([1.0, 3.0, 2.0], hook),
    lambda s, hook: s.add_diversifying_strategy([[0.0], [hook], [2.0]], 1.0),
    lambda s, hook: s.add_balancing_strategy([[1.0, 0.0]] * 3, hook, 1.0),
    lambda s, hook: s.run_selection(hook, 1),
])
def test_selection_refuses_calls_from_inside_its_own_call(call):
    selection = vk.Selection()

    def call_back():
        # A refused nested call must not end the outer borrow: a second attempt is refused too.
        attempts = []
        for _ in range(2):
            try:
                attempts.append(selection.run_selection(3, 1))
            except RuntimeError as error:
                attempts.append(str(error))
        return attempts

    hook = CallsBack(call_back, value=3.0, items=(0.5, 0.5))
    call(selection, hook)
    assert hook.seen and all(seen == ["Already borrowed"] * 2 for seen in hook.seen), hook.seen
    # The outer call completed and released the object.
    assert selection.run_selection(5, 0) == []


def test_selection_conversion_may_call_another_selection():
    other = vk.Selection()
    other.add_weighting_strategy([1.0, 3.0, 2.0], 1.0)
    hook = CallsBack(lambda: other.run_selection(3, 1))
    vk.Selection().add_weighting_strategy([hook, 2.0], 1.0)
    assert hook.seen == [[1]]


def shared_calls():
    """(object factory, call with one argument, a plain argument) for the classes whose calls
    share their object."""
    return [
        (lambda: vk.Similarity(ROWS[:8]), lambda o, a: o.calculate_similarity(a), ROWS[8:12]),
        (lambda: vk.Typicality(ROWS), lambda o, a: o.calculate_typicality(a), 4),
    ]


@pytest.mark.parametrize("make, call, argument", shared_calls())
def test_shared_classes_allow_calls_from_inside_their_own_call(make, call, argument):
    obj = make()
    expected = call(obj, argument)
    hook = CallsBack(lambda: call(obj, argument), value=4.0)
    if isinstance(argument, list):
        outer_argument, same_values = ([list(row) for row in argument] for _ in range(2))
        outer_argument[0][1], same_values[0][1] = hook, 4.0
    else:
        outer_argument, same_values = hook, 4
    assert call(obj, outer_argument) == call(obj, same_values)
    assert hook.seen and all(result == expected for result in hook.seen)


@pytest.mark.parametrize("make, call, argument", shared_calls() + [
    (lambda: vk.Selection(), lambda o, a: o.run_selection(a, 2), 5)])
def test_dropping_the_last_reference_during_a_call_is_safe(make, call, argument):
    holder = [make()]

    def drop():
        holder.clear()
        gc.collect()

    hook = CallsBack(drop, value=float(argument) if not isinstance(argument, list) else 0.0)
    if isinstance(argument, list):
        argument = [[hook] + row[1:] for row in argument]
    else:
        argument = hook
    result = call(holder[0], argument)
    assert holder == [] and type(result) is list


@pytest.mark.skipif(not HAS_EMBEDDING, reason="TwoDimEmbedding not built yet")
def test_embedding_constructor_may_call_an_existing_embedding():
    first = vk.TwoDimEmbedding(ROWS[:10])
    layout = first.calculate_2d_embedding()
    hook = CallsBack(first.calculate_2d_embedding, value=0.5)
    vk.TwoDimEmbedding([[hook, 1.0]] + ROWS[1:10])
    assert hook.seen == [layout]


# Threads. No method releases the interpreter lock, so calls run one at a time; but a conversion
# that runs Python code lets other threads in while the object is borrowed.

def run_threads(work, count=4):
    errors, results = [], [None] * count

    def target(index):
        try:
            results[index] = work(index)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=target, args=(i,)) for i in range(count)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    finally:
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    assert errors == []
    return results


def programs():
    """Small programs over one fresh object each; run twice they give the same result."""
    def selection():
        s = vk.Selection()
        s.add_weighting_strategy([float(i % 7) + 1.0 for i in range(len(ROWS))], 0.5)
        s.add_diversifying_strategy(ROWS, 1.0)
        s.add_balancing_strategy([[r[2] / 2.0, 1.0 - r[2] / 2.0] for r in ROWS], [0.3, 0.7], 1.0)
        return s.run_selection(len(ROWS), 10) + s.run_selection(len(ROWS), 5)

    found = [selection,
             lambda: vk.Similarity(ROWS[:10]).calculate_similarity(ROWS[10:]),
             lambda: vk.Typicality(ROWS).calculate_typicality(5)]
    if HAS_EMBEDDING:
        found.append(lambda: vk.TwoDimEmbedding(ROWS).calculate_2d_embedding())
    return found


def test_threads_on_separate_objects_match_one_thread():
    expected = [program() for program in programs()]
    results = run_threads(lambda _: [[program() for program in programs()] for _ in range(5)])
    assert all(run == expected for result in results for run in result)


def test_threads_sharing_an_object_match_one_thread():
    similarity, typicality = vk.Similarity(ROWS[:10]), vk.Typicality(ROWS)
    embedding = vk.TwoDimEmbedding(ROWS) if HAS_EMBEDDING else None
    # With weights this far apart the picks do not depend on what earlier runs registered.
    selection = vk.Selection()
    selection.add_weighting_strategy([1.0, 10.0, 100.0], 1.0)

    def calls():
        done = [similarity.calculate_similarity(ROWS[10:]), typicality.calculate_typicality(5),
                selection.run_selection(3, 3)]
        if embedding is not None:
            done.append(embedding.calculate_2d_embedding())
        return done

    expected = calls()
    results = run_threads(lambda _: [calls() for _ in range(15)])
    assert all(run == expected for result in results for run in result)


def test_threads_meeting_a_borrowed_object():
    """A slow conversion keeps a Selection borrowed while other threads call it: they are refused
    with RuntimeError, never harmed. The shared classes let them all in."""
    selection = vk.Selection()
    similarity = vk.Similarity(ROWS[:10])
    expected_similarity = similarity.calculate_similarity(ROWS[10:14])

    class Slow:
        def __init__(self, value):
            self.value = value

        def __float__(self):
            # Some bytecode, during which the switch interval may hand the lock over.
            return sum(range(20)) * 0.0 + self.value

    def work(index):
        outcomes = []
        for _ in range(30):
            try:
                if index % 2:
                    selection.add_weighting_strategy([Slow(1.0)] * 3, 0.0)
                else:
                    outcomes.append(selection.run_selection(3, 1))
            except RuntimeError as error:
                outcomes.append(str(error))
            queries = [[Slow(x) for x in row] for row in ROWS[10:14]]
            assert similarity.calculate_similarity(queries) == expected_similarity
        return outcomes

    results = run_threads(work)
    # Strength 0 weights change no score: every run that got in picks index 0.
    assert all(o in ([0], "Already borrowed") for result in results for o in result), results
    assert selection.run_selection(3, 3) == [0, 1, 2]
