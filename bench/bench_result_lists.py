"""Building result lists in C, then reading them once: item by item or from bytes.

Usage: python bench/bench_result_lists.py [n] [--json]
Compiles bench/list_construction.cpp for the running interpreter into a temporary folder.
--json adds one final line: the figures as a JSON object (seconds), for bench/report.py.
"""
import importlib.util
import json
import os
import platform
import subprocess
import sys
import sysconfig
import tempfile

from timing import best_of


def build(folder):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "list_construction.cpp")
    target = os.path.join(folder, "list_construction" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                    source, "-o", target], check=True)
    spec = importlib.util.spec_from_file_location("list_construction", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    args = [a for a in sys.argv[1:] if a != "--json"]
    n = int(args[0]) if args else 1_280_000
    figures = {"interpreter": f"{platform.python_implementation()} {platform.python_version()}",
               "n": n, "ways": {}}
    with tempfile.TemporaryDirectory() as folder:
        lists = build(folder)
        ways = {"item by item": lists.item_by_item, "memoryview.tolist()": lists.through_memoryview,
                "list(array('d'))": lists.through_array}
        reference = lists.item_by_item(n)
        for make in ways.values():
            made = make(n)
            assert made == reference and all(type(x) is float for x in made)
        # The first call is what a one-off result costs; later calls find warm allocators and
        # a warm JIT. Each list is also read once from Python, as a caller would.
        print(f"{platform.python_implementation()} {platform.python_version()}, {n} floats:")
        for name, make in ways.items():
            first = best_of(1, lambda: sum(make(n)))
            best = best_of(3, lambda: sum(make(n)))
            print(f"  {name:20s} first call {first * 1e3:5.0f} ms, best of 3 {best * 1e3:5.0f} ms")
            figures["ways"][name] = {"first": first, "best": best}
    if "--json" in sys.argv[1:]:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
