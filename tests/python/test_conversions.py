"""Python values in and out: floats, counts, vectors, nested lists, buffers, result lists."""
import array
import math
import random

import pytest

import vornish_ketrel as vk
from conftest import IS_PYPY, internal_failure

if IS_PYPY:
    from __pypy__ import strategy

try:
    import numpy
except ImportError:  # numpy is in both test venvs; the rest runs without it
    numpy = None


def weight_order(weights, strength=1.0, picks=None):
    """Picks of a weighting-only selection: the weights in descending order."""
    s = vk.Selection()
    s.add_weighting_strategy(weights, strength)
    n = len(weights) if hasattr(weights, "__len__") else 3
    return s.run_selection(n, n if picks is None else picks)


@pytest.mark.parametrize("weights", [
    [1, 3, 2], (1.0, 3.0, 2.0), b"\x01\x03\x02", array.array("d", [1, 3, 2]),
    array.array("f", [1, 3, 2]), memoryview(array.array("d", [1, 3, 2])), [True, 3, 2],
    array.array("i", [1, 3, 2]),
])
def test_vectors_accept_any_sequence_of_numbers(weights):
    assert weight_order(weights) == [1, 2, 0]


@pytest.mark.skipif(numpy is None, reason="numpy missing")
@pytest.mark.parametrize("dtype", ["float32", "float64", "int64", "float16"])
def test_numpy_inputs_match_list_inputs(dtype):
    rng = numpy.random.default_rng(1)
    data = (rng.standard_normal((50, 7)) * 10).astype(dtype)
    weights = numpy.abs(data[:, 0])
    s_list, s_array = vk.Selection(), vk.Selection()
    s_list.add_diversifying_strategy(data.tolist(), 1.0)
    s_list.add_weighting_strategy(weights.tolist(), 0.5)
    s_array.add_diversifying_strategy(data, 1.0)
    s_array.add_weighting_strategy(weights, 0.5)
    assert s_list.run_selection(50, 20) == s_array.run_selection(50, 20)
    # Non-contiguous views read the same values.
    wide = numpy.repeat(data, 2, axis=1)[:, ::2]
    s_view = vk.Selection()
    s_view.add_diversifying_strategy(wide, 1.0)
    s_view.add_weighting_strategy(weights, 0.5)
    s_list_again = vk.Selection()
    s_list_again.add_diversifying_strategy(data.tolist(), 1.0)
    s_list_again.add_weighting_strategy(weights.tolist(), 0.5)
    assert s_view.run_selection(50, 20) == s_list_again.run_selection(50, 20)


@pytest.mark.skipif(numpy is None, reason="numpy missing")
def test_numpy_rank_mismatch_keeps_element_semantics():
    # A 1-D array given as a list of rows: its elements are not sequences.
    with pytest.raises(TypeError, match=r"^argument 'embeddings': '.*float.*' object cannot be "
                                        r"converted to 'Sequence'$"):
        vk.Selection().add_diversifying_strategy(numpy.zeros(3), 1.0)


class ReversedArray(array.array):
    """An array.array whose iteration gives its values backwards."""

    def __iter__(self):
        return iter(list(array.array(self.typecode, self))[::-1])

    def __len__(self):
        return super().__len__()


def numpy_subclass_cases():
    if numpy is None:
        return []

    class Reversed(numpy.ndarray):
        def __iter__(self):
            return iter(numpy.asarray(self)[::-1].tolist())

    masked = numpy.ma.array([1.0, 3.0, 2.0], mask=[0, 1, 0])
    return [
        # Iterated, the masked 3.0 is the masked constant, a NaN weight, not 3.0.
        pytest.param(masked, [2, 0, 1], id="numpy masked array"),
        pytest.param(numpy.array([1.0, 3.0, 2.0]).view(Reversed), [1, 0, 2],
                     id="numpy subclass with its own iteration"),
        pytest.param(numpy.array([1.0, 3.0, 2.0]), [1, 2, 0], id="numpy.ndarray itself"),
    ]


# The buffer is read directly only for the exact types whose buffer is their values; any
# subclass is iterated, so its own meaning of its items holds.
@pytest.mark.filterwarnings("ignore:Warning. converting a masked element to nan")
@pytest.mark.parametrize("weights, expected", [
    pytest.param(ReversedArray("d", [1.0, 3.0, 2.0]), [1, 0, 2],
                 id="array.array subclass with its own iteration"),
    pytest.param(array.array("d", [1.0, 3.0, 2.0]), [1, 2, 0], id="array.array itself"),
    pytest.param(memoryview(array.array("f", [1.0, 3.0, 2.0])), [1, 2, 0], id="memoryview"),
    *numpy_subclass_cases(),
])
def test_subclasses_of_buffer_types_are_iterated(weights, expected):
    assert weight_order(weights) == expected


@pytest.mark.skipif(numpy is None, reason="numpy missing")
def test_rows_of_a_numpy_subclass_are_iterated():
    class Doubled(numpy.ndarray):
        def __iter__(self):
            return iter([[2 * x for x in row] for row in numpy.asarray(self).tolist()])

    data = numpy.array([[0.0, 1.0], [4.0, 1.0], [3.0, 3.0]])
    plain = vk.Similarity(data).calculate_similarity([[4.0, 1.0]])
    assert plain == [1.0]
    # Each row iterated doubled: rows [0, 2], [8, 2], [6, 6]; the query [4, 1] is not on one.
    assert vk.Similarity(data.view(Doubled)).calculate_similarity([[8.0, 2.0]]) == [1.0]
    assert vk.Similarity(data.view(Doubled)).calculate_similarity([[4.0, 1.0]]) != [1.0]


def test_floats_round_to_single_precision():
    # 1 + 2^-30 rounds to 1 in single precision, so it ties with 1 and the lowest index wins.
    assert weight_order([1.0, 1.0 + 2 ** -30]) == [0, 1]
    assert weight_order([1.0, 1.0 + 2 ** -20]) == [1, 0]


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.add_weighting_strategy("123", 1.0), TypeError,
     "argument 'weights': a str cannot be taken as a sequence of values"),
    (lambda s: s.add_weighting_strategy(5, 1.0), TypeError,
     "argument 'weights': 'int' object cannot be converted to 'Sequence'"),
    (lambda s: s.add_weighting_strategy({1: 2}, 1.0), TypeError,
     "argument 'weights': 'dict' object cannot be converted to 'Sequence'"),
    (lambda s: s.add_weighting_strategy((x for x in [1.0]), 1.0), TypeError,
     "argument 'weights': 'generator' object cannot be converted to 'Sequence'"),
    (lambda s: s.add_weighting_strategy([1.0, None], 1.0), TypeError,
     "argument 'weights': must be real number, not NoneType"),
    (lambda s: s.add_weighting_strategy([1.0], "2"), TypeError,
     "argument 'strength': must be real number, not str"),
    (lambda s: s.add_diversifying_strategy(["ab"], 1.0), TypeError,
     "argument 'embeddings': a str cannot be taken as a sequence of values"),
    (lambda s: s.add_diversifying_strategy([[1.0], 2.0], 1.0), TypeError,
     "argument 'embeddings': 'float' object cannot be converted to 'Sequence'"),
    (lambda s: s.add_diversifying_strategy("ab", 1.0), TypeError,
     "argument 'embeddings': a str cannot be taken as a sequence of values"),
    (lambda s: s.run_selection(3, 2.0), TypeError,
     "argument 'n_samples_to_select': 'float' object cannot be interpreted as an integer"),
    (lambda s: s.run_selection(3.0, 2), TypeError,
     "argument 'n_total_samples': 'float' object cannot be interpreted as an integer"),
])
def test_conversion_errors_carry_the_argument_prefix(selection, call, error, message):
    with pytest.raises(error) as caught:
        call(selection)
    assert str(caught.value) == message


@pytest.mark.parametrize("count", [-1, 2 ** 64, -(2 ** 70)])
def test_counts_out_of_range_overflow_without_prefix(selection, count):
    with pytest.raises(OverflowError) as caught:
        selection.run_selection(count, 1)
    assert not str(caught.value).startswith("argument")


def test_values_with_only_an_index_method_convert_like_float_does():
    class Three:
        def __index__(self):
            return 3

    assert weight_order([1.0, Three(), 2.0]) == [1, 2, 0]
    s = vk.Selection()
    s.add_weighting_strategy([1.0, 2.0], Three())  # strength 3
    assert s.run_selection(2, 1) == [1]
    with pytest.raises(OverflowError):
        weight_order([type("Huge", (), {"__index__": lambda self: 10 ** 400})()])


def test_counts_accept_bool_and_index_protocol(selection):
    class Three:
        def __index__(self):
            return 3

    assert selection.run_selection(Three(), True) == [0]
    assert selection.run_selection(2 ** 61 - 1, 0) == []


def test_errors_of_user_code_pass_through_unchanged(selection):
    class Bad:
        def __init__(self, error):
            self.error = error

        def __float__(self):
            raise self.error

    cause = KeyError("inner")
    type_error = TypeError("custom")
    type_error.__cause__ = cause
    with pytest.raises(TypeError) as caught:
        selection.add_weighting_strategy([1.0, Bad(type_error)], 1.0)
    assert str(caught.value) == "argument 'weights': custom"
    assert caught.value.__cause__ is cause
    with pytest.raises(ValueError) as caught:
        selection.add_weighting_strategy([Bad(ValueError("plain"))], 1.0)
    assert str(caught.value) == "plain"
    # Nothing was added by the failed calls.
    assert selection.run_selection(3, 3) == [0, 1, 2]


def test_iteration_errors_and_custom_sequences(selection):
    class Seq:
        def __init__(self, items, fail_at=None, length=10 ** 12):
            self.items, self.fail_at, self.length = items, fail_at, length

        def __len__(self):
            return self.length  # wrong on purpose: only used to reserve room

        def __getitem__(self, i):
            if i == self.fail_at:
                raise TypeError("broken item")
            if i >= len(self.items):
                raise IndexError(i)
            return self.items[i]

    # The reported length only reserves room; a wrong one changes nothing.
    selection.add_weighting_strategy(Seq([1.0, 3.0, 2.0]), 1.0)
    assert selection.run_selection(3, 3) == [1, 2, 0]
    with pytest.raises(TypeError, match="^argument 'weights': broken item$"):
        selection.add_weighting_strategy(Seq([1.0, 2.0], fail_at=1), 1.0)


def test_float_conversion_may_resize_the_list_being_read():
    # Reading follows the list as it changes, like iteration; no stale item is read.
    weights = [1.0, 2.0, 3.0]

    class Shrinks:
        def __float__(self):
            del weights[2:]
            return 10.0

    weights.insert(1, Shrinks())
    assert weight_order(weights, picks=2) == [1, 0]

    rows = [[0.0]]

    class Grows:
        def __float__(self):
            rows.extend([[float(i)] for i in range(100, 10000)])
            return 5.0

    rows.append([Grows()])
    s = vk.Selection()
    s.add_diversifying_strategy(rows, 1.0)
    # Every appended row was read: the farthest from row 0 is the last one.
    assert s.run_selection(len(rows), 2) == [0, len(rows) - 1]


def test_class_distribution_matrix_rule(selection):
    with pytest.raises(ValueError) as caught:
        selection.add_balancing_strategy([[0.5, 0.5], [1.0], [0.2, 0.3, 0.5]], [1.0, 0.0], 1.0)
    assert str(caught.value) == "`class_distributions` is not a 2D matrix, uneven length of rows"
    assert internal_failure(lambda: selection.add_balancing_strategy([], [], 1.0)) == (
        "index out of range: the length is 0 but the index is 0")
    # Conversions run before the matrix checks.
    with pytest.raises(TypeError, match="^argument 'strength'"):
        selection.add_balancing_strategy([[0.2, 0.8], [0.5]], [1.0], "x")
    assert "DimensionMismatch(2, 1)" in internal_failure(
        lambda: selection.add_balancing_strategy([[0.2, 0.8]], [1.0], 1.0))
    # Rows that are all empty make a matrix without classes.
    selection.add_balancing_strategy([[], []], [], 1.0)
    assert selection.run_selection(2, 2) == [0, 1]


def test_result_lists_hold_plain_ints():
    s = vk.Selection()
    s.add_weighting_strategy([float(i) for i in range(100)], 1.0)
    picks = s.run_selection(100, 100)
    assert picks == list(range(99, -1, -1))
    assert all(type(p) is int for p in picks)
    assert type(picks) is list


# Lists and tuples of plain numbers are read in bulk where the interpreter allows it (PyPy); every
# other value is read item by item. Both readings must give the same values, in the same order,
# with the same errors, and call a user's __float__ exactly once per item.

class ItemByItem:
    """A sequence that is neither a list nor a tuple, so it is always read item by item."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Floaty:
    """An object with a float value of its own; counts how often it was asked."""

    calls = 0

    def __init__(self, value):
        self.value = value

    def __float__(self):
        Floaty.calls += 1
        return float(self.value)


def item_by_item(rows):
    return ItemByItem([ItemByItem(list(row)) for row in rows])


def fingerprint(make_rows, again=True):
    """Scores that depend on every converted value and on the order of the rows. `make_rows` is
    called for each conversion, so that each reads lists it has never seen; with `again`, the
    same lists are then read a second time."""
    rows = make_rows()
    width = len(rows[0])
    probes = [[0.25] * width, [-3.0] * width, [float(i) for i in range(width)]]
    scores = [vk.Similarity(make_rows()).calculate_similarity(probes),
              vk.Typicality(rows).calculate_typicality(5)]
    if again:
        scores.append(vk.Typicality(rows).calculate_typicality(5))
    return scores


def random_rows(seed, count, width, draw):
    rng = random.Random(seed)
    return [[draw(rng, j) for j in range(width)] for _ in range(count)]


def odd_float(rng, j):
    # Full double precision (each rounds to single precision), subnormal and signed zeros.
    return [rng.uniform(-1, 1), rng.uniform(-1e6, 1e6) * 2 ** -80, -0.0, 0.1,
            rng.uniform(1e3, 1e4)][j % 5]


def odd_int(rng, j):
    # Beyond 2^24 an int rounds to single precision. (All values of a similar size: the
    # distances behind the scores are computed by expansion, which would hide small ones.)
    return rng.randint(-2 ** 26, 2 ** 26)


def mixed(rng, j):
    return [rng.uniform(-5, 5), rng.randint(-5, 5), rng.random() < 0.5,
            Floaty(rng.uniform(-5, 5))][rng.randrange(4)]


@pytest.mark.parametrize("make", [
    # Fresh lists of floats, in several packing steps of the bulk reading.
    lambda: random_rows(1, 1100, 256, odd_float),
    lambda: [tuple(row) for row in random_rows(2, 50, 7, odd_float)],
    lambda: random_rows(3, 60, 5, odd_int),
    lambda: random_rows(4, 80, 6, mixed),
    # Rows read item by item, many after one another, then lists again.
    lambda: ([[Floaty(x) for x in row] for row in random_rows(5, 9, 4, odd_float)] +
             random_rows(6, 30, 4, odd_float)),
    lambda: [array.array("d", row) if i % 2 else row
             for i, row in enumerate(random_rows(7, 40, 3, odd_float))],
    # Rows that end in an object: read item by item, after which PyPy keeps their items as
    # C-level objects, and the second reading of the same lists takes that path.
    lambda: [row + [Floaty(0.5)] for row in random_rows(8, 30, 6, odd_float)],
    # Lists built by C code (PyPy stores their items as C-level objects from the start).
    lambda: (numpy.asarray(random_rows(9, 40, 8, odd_float)).tolist() if numpy
             else pytest.skip("numpy missing")),
], ids=["floats", "tuples", "ints", "mixed", "runs of objects", "alternating arrays",
        "objects last", "built by numpy"])
def test_lists_read_like_any_other_sequence(make):
    reference = fingerprint(lambda: item_by_item(make()))
    assert fingerprint(make) == reference
    assert all(not any(math.isnan(v) for v in scores) for scores in reference)


@pytest.mark.parametrize("values, picks", [
    # Ascending weights: the picks are the last indices, so a lost, repeated or shifted value
    # shows. 70,000 values take several steps of the bulk reading on PyPy.
    (lambda: [float(i) for i in range(70_000)], 5),
    (lambda: [i if i % 3 else float(i) for i in range(70_000)], 5),
    (lambda: list(range(70_000)), 5),
    (lambda: [float(i) for i in range(65_530)] + [Floaty(i) for i in range(65_530, 65_540)]
     + [float(i) for i in range(65_540, 70_000)], 5),
    (lambda: tuple([True] + [Floaty(2.0)] + list(range(3, 1000))), 999),
])
def test_vectors_read_every_item_once_in_order(values, picks):
    Floaty.calls = 0
    weights = values()
    floaty = sum(isinstance(v, Floaty) for v in weights)
    selection = vk.Selection()
    selection.add_weighting_strategy(weights, 1.0)
    assert Floaty.calls == floaty
    assert selection.run_selection(len(weights), picks) == list(
        range(len(weights) - 1, len(weights) - 1 - picks, -1))


def test_float_conversion_may_resize_its_own_row():
    def rows():
        outer = [[float(i), float(i % 7), 0.0, 1.0] for i in range(300)]
        row = [1.0, None, 2.0, 3.0]

        class Resizes:
            def __float__(self):
                del row[2]
                row.append(9.0)
                outer.append([4.0] * 4)
                return 5.0

        row[1] = Resizes()
        outer.insert(100, row)
        return outer

    expected = [[float(x) for x in row] for row in rows()]
    assert expected[100] == [1.0, 5.0, 3.0, 9.0] and expected[-1] == [4.0] * 4
    assert fingerprint(rows, again=False) == fingerprint(lambda: expected, again=False)


@pytest.mark.parametrize("bad, error, message", [
    ("x", TypeError, "argument 'embeddings': must be real number, not str"),
    (None, TypeError, "argument 'embeddings': must be real number, not NoneType"),
    (2 ** 1024, OverflowError, "int too large to convert to float"),
])
@pytest.mark.parametrize("row_before_bad", [
    lambda: [0.5] * 20, lambda: [Floaty(i) for i in range(20)], lambda: (1, True, 2.5) * 7])
def test_a_bad_last_item_is_named_and_nothing_is_called_twice(bad, error, message,
                                                              row_before_bad):
    Floaty.calls = 0
    row = row_before_bad()
    counted = sum(isinstance(v, Floaty) for v in row)
    rows = [[float(i)] * 21 for i in range(500)] + [list(row) + [bad]]
    with pytest.raises(error) as caught:
        vk.Selection().add_diversifying_strategy(rows, 1.0)
    assert str(caught.value) == message
    assert Floaty.calls == counted
    with pytest.raises(error) as caught:
        vk.Selection().add_weighting_strategy(list(row) + [bad], 1.0)
    assert str(caught.value) == message.replace("'embeddings'", "'weights'")
    assert Floaty.calls == 2 * counted


# Exact readings of ints. PyPy stores a list of machine-sized ints compactly, and such lists are
# read in bulk as int64 values; every other list (bools, ints beyond 64 bits, ints among floats)
# is stored as objects or floats and read as before. Either way an int must come out as float(x)
# rounded to single precision: rounding int -> double -> single differs from rounding once for
# some ints beyond 2^53.

def single(x):
    """float(x) rounded to the nearest single-precision value, ties to even (normal range)."""
    mantissa, exponent = math.frexp(float(x))
    return math.ldexp(round(mantissa * 2 ** 24), exponent - 24)


def single_below(value):
    """The single-precision value next below `value`, a whole number with |value| >= 2^24."""
    mantissa, exponent = math.frexp(value)
    step = 2.0 ** (exponent - 24)
    return value - (step / 2 if mantissa == 0.5 else step)


def row_reads_as(row, expected):
    """Whether a row is read as exactly `expected`. A balancing strategy, made to pick the
    negated expectation first, then sees each candidate's class mass (row + picked row, exact
    here); an all-zero mass gives the smallest positive utility there is, -1 / (K ln 1e-10), and
    the row ties with `expected` (the lower index wins a tie) in both orders only then."""
    def second_pick(rows):
        s = vk.Selection()
        s.add_weighting_strategy([1, 0, 0], 1000.0)  # row 0 first; then it adds exactly 0
        s.add_balancing_strategy(rows, [1.0] * len(expected), 1.0)
        return s.run_selection(3, 2)[1]

    negated = [-v for v in expected]
    return second_pick([negated, list(expected), row]) == 1 == second_pick(
        [negated, row, list(expected)])


def weight_above(x, value):
    """Whether the int x, in a flat list of ints, is read as more than `value`, a whole
    single-precision value of x's sign. The first pick's weight and the second candidate's
    cancel exactly, so the third is preferred only when its sum with the first pick,
    x - value, is positive."""
    if x > 0:
        weights = [x, -x, -int(value)]
    else:
        weights = [-int(value), int(value), x]
    s = vk.Selection()
    s.add_weighting_strategy(weights, 1.0)
    return s.run_selection(3, 2)[1] == 2


def machine_ints(values):
    return all(type(v) is int and -2 ** 63 <= v < 2 ** 63 for v in values)


@pytest.mark.parametrize("row", [
    [2 ** 24 + 1, 2 ** 24 + 3, -(2 ** 24 + 1)],  # the first ints that round; ties to even
    [2 ** 53 + 1, -(2 ** 53 + 3), 2 ** 62],
    # Nearest double 2^62 + 2^38, half-way between two singles: rounds to even, down to 2^62
    # (rounding once would go up).
    [2 ** 62 + 2 ** 38 + 1, -(2 ** 62 + 2 ** 38 + 1), -(2 ** 62)],
    [2 ** 63 - 1, -2 ** 63, 2 ** 63 - 2 ** 39 - 1],
    [-5, 0, 1],
    [3, 0.1, -2],  # ints among floats
    [2 ** 62 + 2 ** 38 + 1, 0.1, True],
    [True, False, 3],
    [2 ** 64 + 2 ** 40 + 1, 2 ** 63, 5],  # beyond 64 bits
])
def test_ints_read_as_float_then_single_precision(row):
    expected = [single(v) for v in row]
    if IS_PYPY and machine_ints(row):
        assert strategy(row) == "IntegerListStrategy"  # the bulk reading of ints is tested
    assert row_reads_as(row, expected)
    assert row_reads_as(ItemByItem(row), expected)
    for x, value in zip(row, expected):
        if machine_ints([x, -x, int(value), -int(value)]) and abs(value) >= 2 ** 24:
            assert not weight_above(x, value)
            assert weight_above(x, single_below(value))
