"""Conversion speed: Python lists and buffers in, result lists out.

Usage: python bench/bench_conversions.py [rows] [dims] [--json]
Run it with each interpreter's venv; prints one line per figure. The floor of the buffer
conversions is a plain copy of the array's bytes (libc's memmove through ctypes).
--json adds one final line: the figures as a JSON object (rates per second), for bench/report.py.
"""
import array
import ctypes
import json
import platform
import sys

import vornish_ketrel as vk
from timing import best_of

try:
    import numpy
except ImportError:
    numpy = None


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    rows = int(args[0]) if len(args) > 0 else 100_000
    dims = int(args[1]) if len(args) > 1 else 384
    values = rows * dims
    interpreter = f"{platform.python_implementation()} {platform.python_version()}"
    figures = {"interpreter": interpreter, "rows": rows, "dims": dims}
    print(f"# {interpreter}, {rows} x {dims}")

    nested = [[float((i * 31 + j) % 1000) / 7.0 for j in range(dims)] for i in range(rows)]

    def convert_nested(data):
        vk.Selection().add_diversifying_strategy(data, 1.0)

    # The consumer also computes one half norm per row (one pass over the values), which is
    # included: the figure is a lower bound on the conversion's own rate.
    t = best_of(3, lambda: convert_nested(nested))
    figures["nested_floats_per_s"] = values / t
    print(f"list of lists of float: {values / t / 1e6:8.1f} M floats/s ({t * 1e3:.0f} ms)")

    flat = [v for row in nested[: max(1, rows // 10)] for v in row]
    t = best_of(3, lambda: vk.Selection().add_weighting_strategy(flat, 1.0))
    figures["flat_values"] = len(flat)
    figures["flat_floats_per_s"] = len(flat) / t
    print(f"flat list of float:     {len(flat) / t / 1e6:8.1f} M floats/s")

    doubles = array.array("d", flat)
    t = best_of(5, lambda: vk.Selection().add_weighting_strategy(doubles, 1.0))
    figures["array_bytes_per_s"] = len(doubles) * 8 / t
    print(f"array('d') buffer:      {len(doubles) * 8 / t / 1e9:8.2f} GB/s")
    copy = array.array("d", bytes(len(doubles) * 8))
    source, target = doubles.buffer_info()[0], copy.buffer_info()[0]
    t = best_of(5, lambda: ctypes.memmove(target, source, len(doubles) * 8))
    figures["memcpy_bytes_per_s"] = len(doubles) * 8 / t
    print(f"memcpy of that buffer:  {len(doubles) * 8 / t / 1e9:8.2f} GB/s (floor)")

    figures["numpy"] = None if numpy is None else {"version": numpy.__version__}
    if numpy is not None:
        for dtype in ("float32", "float64"):
            matrix = numpy.asarray(nested, dtype=dtype)
            t = best_of(3, lambda: convert_nested(matrix))
            figures["numpy"][dtype + "_bytes_per_s"] = matrix.nbytes / t
            print(f"numpy {dtype} matrix:   {matrix.nbytes / t / 1e9:8.2f} GB/s "
                  f"({t * 1e3:.0f} ms)")

    count = 1_000_000
    selection = vk.Selection()
    t = best_of(3, lambda: selection.run_selection(1, count))
    print(f"result list of {count} ints: {t * 1e3:.0f} ms (includes the selection run)")
    figures["result_list_ints"] = count
    figures["result_list_seconds"] = t
    if "--json" in sys.argv[1:]:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
