"""Conversion speed: Python lists and buffers in, result lists out.

Usage: python bench/bench_conversions.py [rows] [dims] [--typicality-rows N] [--json]
Run it with each interpreter's venv; prints one line per figure. --json adds one final line: the
figures as a JSON object (rates per second, times in seconds), for bench/report.py.

Lists are measured as callers use them: "fresh" is the best of three calls, each given lists
built just before it that no call has seen (the first of them, the first call of that kind in the
process, is also reported); "again" is the best of three calls given one list that was already
converted once (PyPy then may keep C-level copies of its items). The floor of the buffer
conversions is a plain copy of the array's bytes (libc's memmove through ctypes).
"""
import array
import ctypes
import gc
import json
import platform
import sys
import time

import vornish_ketrel as vk
from timing import best_of

try:
    import numpy
except ImportError:
    numpy = None

ROUNDS = 3


class Real(float):
    """A number type of the caller's own (numpy.float64 is another float subclass)."""


def timed(call, argument):
    gc.collect()
    start = time.perf_counter()
    call(argument)
    return time.perf_counter() - start


def list_figures(make, call, values):
    """Rates (values per second) of `call` on lists from `make(seed)`: first, fresh, again."""
    fresh = []
    for seed in range(ROUNDS):
        data = make(seed)
        fresh.append(timed(call, data))
        del data
    data = make(ROUNDS)
    call(data)
    again = min(timed(call, data) for _ in range(ROUNDS))
    return {"values": values, "first": values / fresh[0], "fresh": values / min(fresh),
            "again": values / again}


def nested_floats(rows, dims):
    return lambda seed: [[float((i * 31 + j + seed) % 1000) / 7.0 for j in range(dims)]
                         for i in range(rows)]


def nested_ints(rows, dims):
    return lambda seed: [[(i * 31 + j + seed) % 1000 for j in range(dims)] for i in range(rows)]


def nested_reals(rows, dims):
    return lambda seed: [[Real((i * 31 + j + seed) % 1000) for j in range(dims)]
                         for i in range(rows)]


def numpy_tolist(rows, dims):
    return lambda seed: [row.tolist() for row in
                         numpy.random.default_rng(seed).standard_normal((rows, dims))]


def flat(count, convert):
    return lambda seed: [convert((j * 31 + seed) % 1000) for j in range(count)]


def add_rows(data):
    # The consumer also computes one half norm per row (one pass over the values), which is
    # included: the figure is a lower bound on the conversion's own rate.
    vk.Selection().add_diversifying_strategy(data, 1.0)


def add_weights(data):
    vk.Selection().add_weighting_strategy(data, 1.0)


def typicality_figures(rows, dims):
    """End to end: Typicality(fresh rows).calculate_typicality(20), first and best of two."""
    make = nested_floats(rows, dims)
    times = [timed(lambda data: vk.Typicality(data).calculate_typicality(20), make(seed))
             for seed in range(2)]
    return {"rows": rows, "dims": dims, "first": times[0], "best": min(times)}


def main():
    args = sys.argv[1:]
    typicality_rows = 20_000
    if "--typicality-rows" in args:
        at = args.index("--typicality-rows")
        typicality_rows = int(args[at + 1])
        del args[at:at + 2]
    args = [a for a in args if a != "--json"]
    rows = int(args[0]) if len(args) > 0 else 100_000
    dims = int(args[1]) if len(args) > 1 else 384
    interpreter = f"{platform.python_implementation()} {platform.python_version()}"
    figures = {"interpreter": interpreter, "rows": rows, "dims": dims, "lists": {}}
    print(f"# {interpreter}, {rows} x {dims}")

    small = max(2, rows // 10)
    cases = [
        ("nested_floats", "list of lists of float", nested_floats(rows, dims), add_rows,
         rows * dims),
        ("flat_floats", "flat list of float", flat(1_000_000, float), add_weights, 1_000_000),
        ("nested_ints", "list of lists of int", nested_ints(rows // 4, dims), add_rows,
         rows // 4 * dims),
        ("flat_ints", "flat list of int", flat(1_000_000, int), add_weights, 1_000_000),
        ("nested_reals", "list of lists of a float subclass", nested_reals(small, dims),
         add_rows, small * dims),
    ]
    if numpy is not None:
        cases.append(("numpy_tolist", "rows from numpy's tolist()", numpy_tolist(small, dims),
                      add_rows, small * dims))
    for key, label, make, call, values in cases:
        f = list_figures(make, call, values)
        figures["lists"][key] = f
        print(f"{label + ' (' + format(values, ',') + ')':48s} first {f['first'] / 1e6:7.1f}  "
              f"fresh {f['fresh'] / 1e6:7.1f}  again {f['again'] / 1e6:7.1f} M values/s")

    doubles = array.array("d", flat(rows * dims // 10, float)(0))
    t = best_of(5, lambda: vk.Selection().add_weighting_strategy(doubles, 1.0))
    figures["array_values"] = len(doubles)
    figures["array_bytes_per_s"] = len(doubles) * 8 / t
    print(f"array('d') buffer:      {len(doubles) * 8 / t / 1e9:8.2f} GB/s")
    copy = array.array("d", bytes(len(doubles) * 8))
    source, target = doubles.buffer_info()[0], copy.buffer_info()[0]
    t = best_of(5, lambda: ctypes.memmove(target, source, len(doubles) * 8))
    figures["memcpy_bytes_per_s"] = len(doubles) * 8 / t
    print(f"memcpy of that buffer:  {len(doubles) * 8 / t / 1e9:8.2f} GB/s (floor)")
    del doubles, copy

    figures["numpy"] = None if numpy is None else {"version": numpy.__version__}
    if numpy is not None:
        for dtype in ("float32", "float64"):
            matrix = numpy.asarray(nested_floats(rows, dims)(0), dtype=dtype)
            t = best_of(3, lambda: add_rows(matrix))
            figures["numpy"][dtype + "_bytes_per_s"] = matrix.nbytes / t
            print(f"numpy {dtype} matrix:   {matrix.nbytes / t / 1e9:8.2f} GB/s "
                  f"({t * 1e3:.0f} ms)")
            del matrix

    count = 1_000_000
    selection = vk.Selection()
    t = best_of(3, lambda: selection.run_selection(1, count))
    print(f"result list of {count} ints: {t * 1e3:.0f} ms (includes the selection run)")
    figures["result_list_ints"] = count
    figures["result_list_seconds"] = t

    f = figures["typicality"] = typicality_figures(typicality_rows, dims)
    print(f"Typicality({typicality_rows} x {dims} fresh lists).calculate_typicality(20): "
          f"first {f['first']:.2f} s, best {f['best']:.2f} s")
    if "--json" in sys.argv[1:]:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
