"""Hostile argument values, built afresh from plain recipes, and a Python model of how the module
reads them.

A recipe is a tuple of plain data, so that Hypothesis can draw, shrink and print it; `build`
turns it into a new object each time, so the module and the model each read their own copy of a
value that may change while it is read. The model follows the conversions' contract: sequences
are read by iteration, in order, each element through the interpreter's float protocol; a str is
refused, a non-sequence is refused, counts go through the index protocol into 0 .. 2^64 - 1.
"""
import array
import operator


try:
    import numpy
except ImportError:  # numpy is in both test venvs; recipes that need it are then not drawn
    numpy = None


class Hostile(Exception):
    """Raised by the hostile values themselves; it must reach the caller unchanged."""


RAISED = {"TypeError": TypeError, "ValueError": ValueError, "Hostile": Hostile,
          "ZeroDivisionError": ZeroDivisionError}


class Touches:
    """Records every piece of Python code that a built value runs."""

    def __init__(self):
        self.events = []

    def __call__(self, event):
        self.events.append(event)


# elements (float conversion)

class FloatLike:
    def __init__(self, value, touches):
        self.value, self.touches = value, touches

    def __float__(self):
        self.touches("float")
        return self.value


class RaisingFloat:
    def __init__(self, error, touches):
        self.error, self.touches = error, touches

    def __float__(self):
        self.touches("float")
        raise self.error


class MutatingFloat:
    """Changes the container that is being read (once), then converts to 1.0."""

    def __init__(self, action, touches):
        self.action, self.touches, self.target, self.done = action, touches, None, False

    def __float__(self):
        self.touches("mutate")
        if not self.done and self.target is not None:
            self.done = True
            kind, *arguments = self.action
            if kind == "append":
                self.target.append(arguments[0])
            elif kind == "insert0":
                self.target.insert(0, arguments[0])
            elif kind == "pop" and self.target:
                self.target.pop()
            elif kind == "clear":
                self.target.clear()
        return 1.0


class Index:
    def __init__(self, value, touches):
        self.value, self.touches = value, touches

    def __index__(self):
        self.touches("index")
        return self.value


class RaisingIndex:
    def __init__(self, error, touches):
        self.error, self.touches = error, touches

    def __index__(self):
        self.touches("index")
        raise self.error


class IntSubclass(int):
    pass


def error_of(recipe):
    _, name, token = recipe
    return RAISED[name](token)


def build_element(recipe, touches, mutations):
    """`mutations` collects the MutatingFloat objects whose target the container sets."""
    kind = recipe[0]
    if kind in ("float", "int", "bool", "text", "bytes"):
        return recipe[1]
    if kind == "none":
        return None
    if kind == "dict":
        return {}
    if kind == "list":
        return []
    if kind == "floaty":
        return FloatLike(recipe[1], touches)
    if kind == "wrong_float":
        return FloatLike("1.5", touches)  # __float__ returning a non-float
    if kind == "raises":
        return RaisingFloat(error_of(recipe), touches)
    if kind in ("mutate", "mutate_outer"):
        element = MutatingFloat(recipe[1], touches)
        mutations.append((kind, element))
        return element
    raise AssertionError(recipe)


# sequences

class ListSubclass(list):
    pass


class OldSequence:
    """A sequence read through __getitem__ until IndexError, with a __len__ that may lie or fail
    (a length is only a hint), and an item that may raise."""

    def __init__(self, items, len_mode, fail_at, touches):
        self.items, self.len_mode, self.fail_at, self.touches = items, len_mode, fail_at, touches

    def __len__(self):
        self.touches("len")
        if self.len_mode == "raises":
            raise Hostile("len")
        if self.len_mode == "huge":
            return 2 ** 62
        if self.len_mode == "negative":
            return -1
        if self.len_mode == "short":
            return 0
        return len(self.items)

    def __getitem__(self, i):
        self.touches("getitem")
        if i == self.fail_at:
            raise Hostile("getitem %d" % i)
        return self.items[i]


class IterSequence:
    """A sequence whose __iter__ yields its items and raises after `fail_at` of them."""

    def __init__(self, items, fail_at, touches):
        self.items, self.fail_at, self.touches = items, fail_at, touches

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.touches("iter")
        for i, item in enumerate(self.items):
            if i == self.fail_at:
                raise Hostile("iter %d" % i)
            yield item
        if self.fail_at is not None and self.fail_at >= len(self.items):
            raise Hostile("iter end")


def _container(kind, recipe, items, touches):
    if kind == "list":
        return items, items
    if kind == "tuple":
        return tuple(items), None
    if kind == "listsub":
        built = ListSubclass(items)
        return built, built
    if kind == "seq":
        _, _, len_mode, fail_at = recipe
        return OldSequence(items, len_mode, fail_at, touches), items
    if kind == "iter_seq":
        return IterSequence(items, recipe[2], touches), items
    if kind == "generator":
        return (x for x in items), None
    raise AssertionError(recipe)


CONTAINERS = ("list", "tuple", "listsub", "seq", "iter_seq", "generator")


def build_vector(recipe, touches, outer_mutations=None):
    kind = recipe[0]
    if kind == "bytes":
        return bytes(recipe[1])
    if kind == "array":
        return array.array(recipe[1], recipe[2])
    if kind == "numpy":
        return numpy.array(recipe[2], dtype=recipe[1])
    if kind == "range":
        return range(recipe[1])
    if kind == "scalar":
        return build_element(recipe[1], touches, [])
    if kind == "set":
        return {1.0, 2.0}
    mutations = []
    items = [build_element(e, touches, mutations) for e in recipe[1]]
    built, backing = _container(kind, recipe, items, touches)
    for where, element in mutations:
        if where == "mutate":
            element.target = backing
        elif outer_mutations is not None:
            outer_mutations.append(element)
    return built


def build_rows(recipe, touches):
    kind = recipe[0]
    if kind == "numpy2d":
        _, dtype, width, values = recipe
        return numpy.array(values, dtype=dtype).reshape(len(values), width)
    if kind == "scalar":
        return build_element(recipe[1], touches, [])
    if kind == "text":
        return recipe[1]
    outer_mutations = []
    rows = [build_vector(row, touches, outer_mutations) for row in recipe[1]]
    built, backing = _container(kind, recipe, rows, touches)
    for element in outer_mutations:
        element.target = backing
    return built


def build_count(recipe, touches):
    kind = recipe[0]
    if kind == "index":
        return Index(recipe[1], touches)
    if kind == "index_raises":
        return RaisingIndex(error_of(recipe), touches)
    if kind == "intsub":
        return IntSubclass(recipe[1])
    return build_element(recipe, touches, [])


# the model of the conversions

def model_float(x):
    """The interpreter's float protocol as the module uses it (PyFloat_AsDouble)."""
    if isinstance(x, float):
        return float(x)
    method = getattr(type(x), "__float__", None)
    if method is not None:
        value = method(x)
        if not isinstance(value, float):
            raise TypeError("__float__ returned non-float")
        return value
    if hasattr(type(x), "__index__"):
        return float(operator.index(x))
    raise TypeError("must be real number, not %s" % type(x).__name__)


def _is_sequence(x):
    return not isinstance(x, dict) and hasattr(type(x), "__getitem__")


def model_vector(x):
    if isinstance(x, str):
        raise TypeError("a str cannot be taken as a sequence of values")
    if not _is_sequence(x):
        raise TypeError("'%s' object cannot be converted to 'Sequence'" % type(x).__name__)
    values = []
    for item in x:  # not a comprehension: PyPy would size it by a length that may lie
        values.append(model_float(item))
    return values


def model_rows(x):
    if isinstance(x, str):
        raise TypeError("a str cannot be taken as a sequence of values")
    if not _is_sequence(x):
        raise TypeError("'%s' object cannot be converted to 'Sequence'" % type(x).__name__)
    rows = []
    for row in x:
        rows.append(model_vector(row))
    return rows


def model_index(x):
    value = int(x) if isinstance(x, int) else operator.index(x)
    if not 0 <= value < 2 ** 64:
        raise OverflowError("out of range for an unsigned 64-bit count")
    return value
