"""Conversion speed: Python lists and buffers in, result lists out.

Usage: python bench/bench_conversions.py [rows] [dims]
Run it with each interpreter's venv; prints one line per figure.
"""
import array
import platform
import sys

import vornish_ketrel as vk
from timing import best_of

try:
    import numpy
except ImportError:
    numpy = None


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    dims = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    values = rows * dims
    interpreter = f"{platform.python_implementation()} {platform.python_version()}"
    print(f"# {interpreter}, {rows} x {dims}")

    nested = [[float((i * 31 + j) % 1000) / 7.0 for j in range(dims)] for i in range(rows)]

    def convert_nested(data):
        vk.Selection().add_diversifying_strategy(data, 1.0)

    # The consumer also computes one half norm per row (one pass over the values), which is
    # included: the figure is a lower bound on the conversion's own rate.
    t = best_of(3, lambda: convert_nested(nested))
    print(f"list of lists of float: {values / t / 1e6:8.1f} M floats/s ({t * 1e3:.0f} ms)")

    flat = [v for row in nested[: max(1, rows // 10)] for v in row]
    t = best_of(3, lambda: vk.Selection().add_weighting_strategy(flat, 1.0))
    print(f"flat list of float:     {len(flat) / t / 1e6:8.1f} M floats/s")

    doubles = array.array("d", flat)
    t = best_of(5, lambda: vk.Selection().add_weighting_strategy(doubles, 1.0))
    print(f"array('d') buffer:      {len(doubles) * 8 / t / 1e9:8.2f} GB/s")

    if numpy is not None:
        for dtype in ("float32", "float64"):
            matrix = numpy.asarray(nested, dtype=dtype)
            t = best_of(3, lambda: convert_nested(matrix))
            print(f"numpy {dtype} matrix:   {matrix.nbytes / t / 1e9:8.2f} GB/s "
                  f"({t * 1e3:.0f} ms)")

    count = 1_000_000
    selection = vk.Selection()
    t = best_of(3, lambda: selection.run_selection(1, count))
    print(f"result list of {count} ints: {t * 1e3:.0f} ms (includes the selection run)")


if __name__ == "__main__":
    main()
