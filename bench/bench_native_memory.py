"""Peak memory of a loop that makes and drops Selections holding large native buffers.

PyPy's collector does not see native allocations, so dead objects holding them pile up between
collections unless the objects report the native memory they take on (each Selection does);
CPython frees each at once.

Usage: python bench/bench_native_memory.py [selections] [weights] [--json]
Run it in a fresh process: the figure is the process's peak resident size. --json adds one final
line: the figures as a JSON object (bytes), for bench/report.py.
"""
import array
import json
import platform
import resource
import sys

import vornish_ketrel as vk


def peak_resident_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # Linux counts KiB


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    count = int(args[0]) if len(args) > 0 else 300
    weights = int(args[1]) if len(args) > 1 else 4_000_000
    values = array.array("d", [0.5]) * weights
    before = peak_resident_bytes()
    for _ in range(count):
        selection = vk.Selection()
        selection.add_weighting_strategy(values, 1.0)  # weights stored as float32
    del selection
    peak = peak_resident_bytes()
    # What the loop holds when no dead Selection is freed before the end.
    all_kept = count * weights * 4
    interpreter = f"{platform.python_implementation()} {platform.python_version()}"
    print(f"{interpreter}: {count} Selections of {weights:,} weights: peak RSS "
          f"{peak / 2**20:.0f} MiB (before the loop {before / 2**20:.0f} MiB; "
          f"{all_kept / 2**20:.0f} MiB of weights if none were freed)")
    if "--json" in sys.argv[1:]:
        print(json.dumps({"interpreter": interpreter, "selections": count, "weights": weights,
                          "before": before, "peak": peak, "all_kept": all_kept}))


if __name__ == "__main__":
    main()
