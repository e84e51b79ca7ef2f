"""Runs every benchmark and writes docs/benchmarks.md from the figures of that one run.

Usage, from the repository root with the benchmark venv's interpreter (scripts/bench.sh builds
the programs and sets up the venvs first; `make bench` and `make bench-quick` call it):

    python bench/report.py [--quick] [--skip-large] [--command "make bench"]
    python bench/report.py --render-only [--quick] [--skip-large]

Each program runs as a subprocess, one after the other; programs with a --json option print
their figures as a final JSON line, vk_bench_reducer's lines are parsed. The figures, with each
program's command, wall time and load average, go to results.json beside the logs as soon as the
program ends. The document is written only when every program succeeded: a full run writes
docs/benchmarks.md with its figures docs/embedding-times.png and docs/embedding-scaling.png, a
quick run (small sizes, a smoke test of the whole chain) writes them under build/bench-report/ so
the published figures stay. --render-only writes the document again from results.json, e.g.
after the template changed (with --skip-large, without the large runs, e.g. when they failed or
were stopped).

Targets are checked here from the figures; the prose around them is bench/benchmarks.md.in.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import string
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEMPLATE = os.path.join(ROOT, "bench", "benchmarks.md.in")
HAND_POINTS = os.path.join("bench", "hand_points.json")
GIB = 2**30
MIB = 2**20

# Sizes of a full run (the published figures) and of a quick smoke run.
SIZES = {
    "full": {
        "selection": (100_000, 384, 1000),
        "native_repetitions": 7, "similarity_rows": 10_000, "typicality_rows": 20_000,
        "dims": 384, "sklearn_repetitions": 2,
        "conversions": (100_000, 384), "result_lists": 1_280_000,
        "native_memory": (300, 4_000_000),
        "exact": (7_999, 256), "exact_repeat": 3, "synthetic_rows": 70_000, "synthetic_repeat": 2,
        "recall_rows": 20_000, "large": (1_000_000, 128),
        "plot_rows": (1000, 3000, 10000, 30000), "plot_dims": 50,
        "scaling_rows": (10_000, 30_000, 100_000, 300_000, 1_000_000), "scaling_dims": 128,
        "scaling_limit": 1200,
        # Against numpy: picks timed after the first 100 (real set, clusters n × d); the three
        # strategies' n, d, timed picks and measured total; similarity and typicality rows;
        # balancing n, classes, picks; weighting n, picks.
        "screen_real_picks": 900, "screen_clusters": (1_000_000, 384, 200),
        "screen_three": (1_000_000, 384, 100, 10_000), "queries_rows": 30_000,
        "balancing": (1_000_000, 10, 20), "weighting": (1_000_000, 200),
        "logarithm_levels": ("default", "avx2", "generic"),
    },
    "quick": {
        "selection": (30_000, 384, 100),
        "native_repetitions": 2, "similarity_rows": 3000, "typicality_rows": 5000,
        "dims": 384, "sklearn_repetitions": 1,
        "conversions": (10_000, 384), "result_lists": 128_000,
        "native_memory": (30, 400_000),
        "exact": (7_999, 256), "exact_repeat": 1, "synthetic_rows": 10_000, "synthetic_repeat": 1,
        "recall_rows": 4000, "large": (30_000, 128),
        "plot_rows": (500, 1000, 2000), "plot_dims": 50,
        "scaling_rows": (2000, 5000), "scaling_dims": 32, "scaling_limit": 300,
        "screen_real_picks": 100, "screen_clusters": (30_000, 384, 50),
        "screen_three": (30_000, 384, 50, 300), "queries_rows": 3000,
        "balancing": (30_000, 10, 20), "weighting": (30_000, 200),
        "logarithm_levels": ("default",),
    },
}

# Targets: the largest acceptable figure of each case.
SELECTION_RATIO = 1.3            # time per pick / sgemv floor
NATIVE_RATIO = 1.5               # similarity or typicality / bare sgemm
EXACT_SECONDS = 3.0              # 7,999 × 256, end to end
EXACT_EXTRA_BYTES = 200e6        # its peak extra memory
SYNTHETIC_RATIO = {50: 0.25, 784: 0.3}  # ours / reference with its default PCA
REAL_RATIO = 0.3                        # the same on the real sentence embeddings
RECALL = 0.95                           # recall@s of the approximate search, at least
LARGE_PEAK_BYTES = 24 * GIB      # 1,000,000 × 128 must fit in the machine's memory
# A million rows of width 128 from a numpy float32 array in CPython, end to end (the scaling
# series): at most this long and this much peak resident memory, input included.
MILLION_ROWS, MILLION_DIMS = 1_000_000, 128
MILLION_SECONDS = 180.0
MILLION_PEAK_BYTES = 2 * GIB
# Conversions: the smallest acceptable rates, on lists built before each call (fresh), and the
# largest acceptable time of Typicality on fresh lists on PyPy, as a multiple of CPython's.
NESTED_FLOATS_PER_S = {"CPython": 30e6, "PyPy": 100e6}
PYPY_FRESH_PER_S = {"flat_floats": 100e6, "nested_ints": 50e6, "flat_ints": 50e6}
TYPICALITY_PYPY_RATIO = 1.2
BUFFER_BYTES_PER_S = 1e9
# Against numpy doing the same work on one thread (wall and thread CPU ratios both): a
# diversifying pick after the first 100 against `x @ v`; a balancing pick against numpy's
# evaluation of its utilities; similarity and typicality on the real set against the sgemm of
# the same product; on Gaussian data no slower than before the code screen (the ratios of the
# benchmark notes, "Similarity and typicality from 8-bit code products", before df00166).
SCREEN_RATIO = 0.35
SCREEN_REAL_ROWS = 50_000        # the real set must have at least this many rows
BALANCING_RATIO = 0.2
QUERIES_REAL_RATIO = 0.6
QUERIES_GAUSSIAN_BEFORE = {"similarity": 1.17, "typicality": 0.87}
# The codes of the rows beside the stored floats: at most this share of the floats' bytes. A
# row's codes take its width rounded up to CODE_BLOCK bytes, plus CODE_SUMMARY_BYTES (scale,
# error bound, norm of the codes).
CODES_SHARE = 0.30
CODE_BLOCK, CODE_SUMMARY_BYTES = 32, 12
# Figures from before the code screen, shown beside this run's (ratios wall / thread CPU where
# both were measured); the document says where each comes from.
BEFORE = {
    "screen_real": "1.00 / 1.07 ×", "screen_clusters": "1.04–1.11 ×",
    "balancing": "0.48–0.51 × (CPU)", "weighting": "1.1 × (CPU)",
    "real_similarity": "1.50 ×", "real_typicality": "0.90 ×",
    "gaussian_similarity": "1.17 ×", "gaussian_typicality": "0.87 ×",
    "total": "about 30 min",
}


class Step:
    """One program run: its name (which says how its output is read), command line and the
    environment variables it sets beyond the run's own."""

    def __init__(self, name, argv, env=None):
        self.name, self.argv, self.env = name, argv, env or {}

    def command(self):
        settings = [f"{key}={shlex.quote(value)}" for key, value in self.env.items()]
        return " ".join(settings + [shlex.quote(a) for a in self.argv])


# ---- Reading the programs' output ----

def last_json(output):
    """The JSON object on the last non-empty line of `output` (what --json prints)."""
    lines = [line for line in output.splitlines() if line.strip()]
    if not lines or not lines[-1].lstrip().startswith("{"):
        raise ValueError("no JSON line at the end of the output")
    return json.loads(lines[-1])


_HEADER = re.compile(r"^rows (\d+) dims (\d+) threads (\d+) path (\w+)$", re.M)
STAGES = ("normalization", "neighbors", "pairs", "optimization", "total")
_STAGE_LINE = re.compile(r"^normalization ([\d.]+) s\s+neighbors ([\d.]+) s\s+pairs ([\d.]+) s\s+"
                     r"optimization ([\d.]+) s\s+total ([\d.]+) s$", re.M)
_PEAK = re.compile(r"^peak RSS ([\d.]+) MiB\s+\(input and program ([\d.]+) MiB, "
                   r"extra ([\d.]+) MiB\)$", re.M)
_RECALL = re.compile(r"^recall@(\d+) ([\d.]+)\s+exact ([\d.]+) s\s+approximate ([\d.]+) s"
                     r"(?:\s+\(processor [\d.]+ s\))?(?:\s+scanned ([\d.]+))?$", re.M)


def parse_reducer(output):
    """vk_bench_reducer's stage report: sizes, one dict of stage times (s) per repeat, the one
    with the smallest total as "best", and peak memory (bytes)."""
    header, peak = _HEADER.search(output), _PEAK.search(output)
    runs = [dict(zip(STAGES, map(float, m.groups()))) for m in _STAGE_LINE.finditer(output)]
    if header is None or peak is None or not runs:
        raise ValueError("not a vk_bench_reducer stage report")
    return {"rows": int(header.group(1)), "dims": int(header.group(2)),
            "threads": int(header.group(3)), "path": header.group(4), "runs": runs,
            "best": min(runs, key=lambda r: r["total"]),
            "peak": float(peak.group(1)) * MIB, "baseline": float(peak.group(2)) * MIB,
            "extra": float(peak.group(3)) * MIB}


def parse_recall(output):
    """vk_bench_reducer --recall: recall@s of the approximate index and both search times."""
    m = _RECALL.search(output)
    if m is None:
        raise ValueError("no recall line")
    return {"per_point": int(m.group(1)), "recall": float(m.group(2)),
            "exact": float(m.group(3)), "approximate": float(m.group(4)),
            "scanned": float(m.group(5)) if m.group(5) else None}


def parse_reference(output):
    """compare_reference.py --json, with our stage report parsed."""
    figures = last_json(output)
    figures["stages"] = parse_reducer(figures["ours_report"])
    if "recall_report" in figures:
        figures["recall"] = parse_recall(figures["recall_report"])
    return figures


def _ratios(figures, ours, theirs):
    """figures["ratio"], figures["ratio_cpu"]: ours / theirs in wall and in thread CPU time, from
    the keys `ours`, `theirs` and the same with `_cpu`."""
    figures["ratio"] = figures[ours] / figures[theirs]
    figures["ratio_cpu"] = figures[ours + "_cpu"] / figures[theirs + "_cpu"]
    return figures


def parse_screen(output):
    """compare_numpy_screen.py --json: a pick after the first ones against numpy's `x @ v`."""
    return _ratios(last_json(output), "per_pick", "numpy_product")


def parse_queries(output):
    """compare_numpy_queries.py --json: each computation of each kind of data against the
    sgemm of its product."""
    figures = last_json(output)
    measured = [key for key in figures if key.endswith(("_similarity", "_typicality"))]
    if not measured:
        raise ValueError("no computation measured")
    for key in measured:
        _ratios(figures[key], "ours", "sgemm")
    return figures


def parse_strategy(output):
    """compare_numpy_strategies.py --json: a pick against numpy evaluating the same utilities."""
    return _ratios(last_json(output), "ours", "numpy")


def reader_of(name):
    """The function that reads the figures of step `name` from its standard output."""
    if name.startswith("screen_"):
        return parse_screen
    if name == "queries":
        return parse_queries
    if name in ("balancing", "weighting"):
        return parse_strategy
    if name in ("reducer_exact", "large"):
        return parse_reducer
    if name.startswith("reference_"):
        return parse_reference
    if name.startswith("recall_"):
        return parse_recall
    return last_json


def read_figures(records):
    """Each step's record with its figures read from its saved output (so that a changed reader
    applies to saved runs too)."""
    results = {}
    for name, record in records.items():
        try:
            figures = reader_of(name)(record["output"])
        except (ValueError, KeyError) as error:
            raise ValueError(f"{name}: unreadable output ({error})") from error
        results[name] = dict(record, figures=figures)
    return results


# ---- The steps of a run ----

def steps(size, build, skip_large, plot_path, scaling_path):
    """The programs of a run at sizes `size`, in order: native ones from the build folder
    `build`, Python ones in the venvs; the plots are written to `plot_path` and
    `scaling_path`."""
    bench_python = os.path.join(".venv-bench", "bin", "python")
    cpython = os.path.join(".venv-cpython", "bin", "python")
    pypy = os.path.join(".venv-pypy", "bin", "python")
    selection = os.path.join(build, "bench", "vk_bench_selection")
    native = os.path.join(build, "bench", "vk_bench_native")
    reducer = os.path.join(build, "reducer", "vk_bench_reducer")
    n, d, picks = (str(v) for v in size["selection"])
    native_sizes = ["--similarity-rows", str(size["similarity_rows"]),
                    "--typicality-rows", str(size["typicality_rows"]), "--dims", str(size["dims"])]
    rows, dims = (str(v) for v in size["conversions"])
    count, weights = (str(v) for v in size["native_memory"])
    synthetic = str(size["synthetic_rows"])
    result = [
        Step("selection", [selection, n, d, picks, "--json"]),
        Step("numpy_selection", [bench_python, "bench/compare_numpy_selection.py", n, d, picks,
                                 "--json"]),
        Step("native", [native, str(size["native_repetitions"])] + native_sizes + ["--json"]),
        Step("sklearn", [bench_python, "bench/compare_sklearn.py",
                         str(size["sklearn_repetitions"])] + native_sizes + ["--json"]),
        Step("conversions_cpython", [cpython, "bench/bench_conversions.py", rows, dims,
                                     "--typicality-rows", str(size["typicality_rows"]),
                                     "--json"]),
        Step("conversions_pypy", [pypy, "bench/bench_conversions.py", rows, dims,
                                  "--typicality-rows", str(size["typicality_rows"]), "--json"]),
        Step("result_lists_pypy", [pypy, "bench/bench_result_lists.py",
                                   str(size["result_lists"]), "--json"]),
        Step("result_lists_cpython", [cpython, "bench/bench_result_lists.py",
                                      str(size["result_lists"]), "--json"]),
        Step("native_memory_pypy", [pypy, "bench/bench_native_memory.py", count, weights,
                                    "--json"]),
        Step("native_memory_cpython", [cpython, "bench/bench_native_memory.py", count, weights,
                                       "--json"]),
        Step("reducer_exact", [reducer] + [str(v) for v in size["exact"]] +
             ["--repeat", str(size["exact_repeat"])]),
    ]
    for columns in (50, 784):
        result.append(Step(f"reference_{columns}", [
            bench_python, "bench/compare_reference.py", "synthetic", synthetic, str(columns),
            "--reference-pca", "--repeat", str(size["synthetic_repeat"]), "--bench", reducer,
            "--json"]))
    result.append(Step("reference_digits", [bench_python, "bench/compare_reference.py", "digits",
                                            "--bench", reducer, "--json"]))
    real_set = os.path.join(build, "bench-data", "docstrings.npz")  # made by reference_real
    result.append(Step("reference_real", [
        bench_python, "bench/compare_reference.py", "real", "--data", real_set,
        "--reference-pca", "--recall", "--repeat", str(size["synthetic_repeat"]), "--bench",
        reducer, "--json"]))
    result += logarithm_steps(selection, size["logarithm_levels"])
    result += numpy_steps(size, bench_python, real_set)
    for columns in (784, 384, 50):
        result.append(Step(f"recall_{columns}", [reducer, str(size["recall_rows"]), str(columns),
                                                 "--recall"]))
    result.append(Step("plot", [bench_python, "bench/plot_embedding_times.py", plot_path,
                                "--dims", str(size["plot_dims"]), "--rows"] +
                       [str(r) for r in size["plot_rows"]] + ["--json"]))
    # Single runs too long for a benchmark run (ten million rows), measured by hand and kept
    # with how they were measured, are drawn beside the series.
    hand_points = (["--points", HAND_POINTS] if os.path.exists(os.path.join(ROOT, HAND_POINTS))
                   else [])
    if not skip_large:
        result.append(Step("large", [reducer] + [str(v) for v in size["large"]]))
        result.append(Step("scaling", [bench_python, "bench/scaling.py", scaling_path, "--dims",
                                       str(size["scaling_dims"]), "--limit",
                                       str(size["scaling_limit"]), "--rows"] +
                           [str(r) for r in size["scaling_rows"]] + ["--json"] + hand_points))
    return result


def logarithm_steps(selection, levels):
    """The vector logarithm against the C library's logf on all 2^32 inputs, at each of `levels`
    ("default": the processor's best, also when the run itself forces a level; or a VK_SIMD
    value), with the program `selection`."""
    return [Step(f"logarithm_{level}", [selection, "--check-logarithm", "--json"],
                 {"VK_SIMD": "auto" if level == "default" else level})
            for level in levels]


def numpy_steps(size, bench_python, real_set):
    """The comparisons with numpy doing the same work: selection per pick, the total of the three
    strategies, similarity and typicality."""
    screen = [bench_python, "bench/compare_numpy_screen.py"]
    strategies = [bench_python, "bench/compare_numpy_strategies.py"]
    n, d, picks = (str(v) for v in size["screen_clusters"])
    three_n, three_d, three_picks, total = (str(v) for v in size["screen_three"])
    return [
        Step("screen_real", screen + ["real", real_set, "--picks",
                                      str(size["screen_real_picks"]), "--json"]),
        Step("screen_clusters", screen + ["clusters", n, d, "--picks", picks, "--json"]),
        Step("screen_three", screen + ["three", three_n, three_d, "--picks", three_picks,
                                       "--total", total, "--measure-total", "--json"]),
        Step("queries", [bench_python, "bench/compare_numpy_queries.py", "--real", real_set,
                         "--rows", str(size["queries_rows"]), "--kinds", "real,gaussian",
                         "--json"]),
        Step("balancing", strategies + ["balancing"] + [str(v) for v in size["balancing"]] +
             ["--json"]),
        Step("weighting", strategies + ["weighting"] + [str(v) for v in size["weighting"]] +
             ["--json"]),
    ]


def load_average():
    return os.getloadavg()[0]


def run_step(step, logs):
    """Runs `step`, showing its output as it comes and keeping it in the folder `logs` (its
    standard error apart); returns its record: command, output, wall time, load average before
    and after, and the failure if any (a non-zero exit or an output without its figures)."""
    print(f"== {step.name}: {step.command()}", flush=True)
    record = {"command": step.command(), "load_before": load_average()}
    log_path = os.path.join(logs, step.name + ".txt")
    error_path = os.path.join(logs, step.name + ".stderr.txt")
    lines = []
    start = time.perf_counter()
    with open(log_path, "w") as log, open(error_path, "w") as errors:
        process = subprocess.Popen(step.argv, cwd=ROOT, stdout=subprocess.PIPE, stderr=errors,
                                   text=True, env=dict(os.environ, **step.env))
        for line in process.stdout:
            print(line, end="", flush=True)
            log.write(line)
            lines.append(line)
        process.wait()
    record["seconds"] = time.perf_counter() - start
    record["load_after"] = load_average()
    record["output"] = "".join(lines)
    if process.returncode != 0:
        with open(error_path) as errors:
            record["error"] = f"exit status {process.returncode}: {errors.read().strip()[-2000:]}"
    else:
        try:
            read_figures({step.name: record})
        except ValueError as error:
            record["error"] = f"{error}; see {log_path}"
    if "error" in record:
        print(f"== {step.name} FAILED: {record['error']}", file=sys.stderr, flush=True)
    print(f"== {step.name}: {record['seconds']:.0f} s", flush=True)
    return record


# ---- The machine and the software ----

def _first_line(argv):
    try:
        done = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return done.stdout.strip().splitlines()[0] if done.stdout.strip() else None


def environment(build):
    """Facts about the machine and the software of this run (a JSON-ready dict)."""
    import importlib.metadata

    # The cores this run may use (taskset narrows them), and how many the machine has.
    facts = {"cpu": "unknown", "flags": [], "cores": len(os.sched_getaffinity(0)),
             "machine_cores": os.cpu_count(), "memory": None,
             "simd": os.environ.get("VK_SIMD"), "omp_threads": os.environ.get("OMP_NUM_THREADS")}
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            text = cpuinfo.read()
        model = re.search(r"^model name\s*:\s*(.+)$", text, re.M)
        flags = re.search(r"^flags\s*:\s*(.+)$", text, re.M)
        facts["cpu"] = model.group(1).strip() if model else "unknown"
        present = set(flags.group(1).split()) if flags else set()
        facts["flags"] = [name for flag, name in (("avx2", "AVX2"), ("fma", "FMA"),
                                                  ("avx512f", "AVX-512"),
                                                  ("avx512_bf16", "AVX-512 BF16"))
                        if flag in present]
        with open("/proc/meminfo") as meminfo:
            total = re.search(r"^MemTotal:\s*(\d+) kB", meminfo.read(), re.M)
        facts["memory"] = int(total.group(1)) * 1024 if total else None
    except OSError:
        pass
    facts["python"] = platform.python_version()
    facts["packages"] = {}
    for package in ("numpy", "scikit-learn", "threadpoolctl", "pacmap", "umap-learn",
                    "matplotlib"):
        try:
            facts["packages"][package] = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            facts["packages"][package] = None
    facts["numpy_openblas"] = None
    try:
        import numpy  # noqa: F401  (loads numpy's BLAS for threadpoolctl to find)
        from threadpoolctl import threadpool_info

        for pool in threadpool_info():
            if pool.get("internal_api") == "openblas":
                facts["numpy_openblas"] = pool.get("version")
    except ImportError:
        pass
    describe = ("import platform, sys; v = getattr(sys, 'pypy_version_info', None); "
                "print(platform.python_version() + (' (PyPy %d.%d.%d)' % v[:3] if v else ''))")
    for name, venv in (("cpython", ".venv-cpython"), ("pypy", ".venv-pypy")):
        facts[name] = _first_line([os.path.join(venv, "bin", "python"), "-c", describe])
    compiler = None
    try:
        with open(os.path.join(ROOT, build, "CMakeCache.txt")) as cache:
            found = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache.read(), re.M)
        compiler = found and _first_line([found.group(1), "--version"])
    except OSError:
        pass
    facts["compiler"] = compiler
    facts["commit"] = _first_line(["git", "rev-parse", "--short", "HEAD"])
    changed = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                             capture_output=True, text=True).stdout.splitlines()
    outputs = {"docs/benchmarks.md", "docs/embedding-times.png", "docs/embedding-scaling.png"}
    facts["changed"] = sorted(line[3:] for line in changed if line[3:] not in outputs)
    return facts


# ---- Formatting ----

def seconds(value):
    """A duration in seconds, to the millisecond below one second."""
    return f"{value:.3f} s" if value < 1 else significant(value) + " s"


def significant(value):
    """A positive figure with about three significant digits, without an exponent."""
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def milliseconds(value):
    return significant(value * 1e3) + " ms"


def ratio(value):
    return f"{value:.2f} ×"


def memory(value):
    return f"{value / GIB:.1f} GiB" if value >= GIB else f"{value / MIB:.1f} MiB"


def rate(value, unit):
    if unit == "floats":
        return f"{value / 1e6:.0f} M floats/s"
    return f"{value / 1e9:.1f} GB/s"


def verdict(met):
    return "yes" if met else "no"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def size_text(rows, dims):
    return f"{rows:,} × {dims:,}"


# ---- The sections ----

def _figures(results, name):
    return results[name]["figures"]


def _commands(results, *names):
    return "\n".join(results[name]["command"] for name in names if name in results)


def selection_section(results, env):
    s = _figures(results, "selection")
    r = s["per_pick"] / s["floor"]
    values = {
        "selection_size": f"n = {s['n']:,}, d = {s['d']:,}, {s['picks']:,} picks",
        "selection_commands": results["selection"]["command"],
        "selection_table": table(
            ["sgemv floor", "time per pick", f"ratio (target ≤ {SELECTION_RATIO})", "met",
             "work outside the product"],
            [[f"{milliseconds(s['floor'])} ({s['n'] * s['d'] * 4 / s['floor'] / 1e9:.1f} GB/s)",
              milliseconds(s["per_pick"]), ratio(r), verdict(r <= SELECTION_RATIO),
              f"{milliseconds(s['outside'])} ({100 * s['outside'] / s['per_pick']:.1f} %)"]]),
        "selection_outside": f"{milliseconds(s['outside'])} per pick, "
                             f"{100 * s['outside'] / s['per_pick']:.1f} % of a pick",
    }
    p = _figures(results, "numpy_selection")
    values["numpy_selection_commands"] = results["numpy_selection"]["command"]
    values["numpy_selection_table"] = table(
        ["", "total", "per pick", "ratio to numpy"],
        [["numpy farthest-point", seconds(p["numpy"]), milliseconds(p["numpy"] / p["picks"]),
          ratio(1.0)],
         ["vornish_ketrel, diversifying alone (float32 array in, conversion included)",
          seconds(p["ours"]), milliseconds(p["ours"] / p["picks"]),
          ratio(p["ours"] / p["numpy"])]])
    parting = ("they part because the engine ranks by the logarithm of (the set's spread + the "
               "candidate's distance), in single precision, rather than by the distance alone."
               if p["identical"] < p["picks"] else "they agree throughout.")
    values["numpy_selection_text"] = (
        f"Both are built on the same product: numpy's OpenBLAS runs its `sgemv` (`x @ v`) in "
        f"{milliseconds(p['numpy_sgemv'])} (median of 40), Debian's {blas_version(results)} in "
        f"{milliseconds(s['floor'])} (the floor above); our per-pick work beyond the product is "
        f"{milliseconds(s['outside'])}. The two orders hold the same pick at {p['identical']:,} "
        f"of the {p['picks']:,} positions; {parting}")
    values["numpy_version"] = env["packages"]["numpy"] or "?"
    values["numpy_openblas"] = env["numpy_openblas"] or "?"
    values["exclusion_times"] = " and ".join(
        f"{milliseconds(_figures(results, name)['result_list_seconds'])} on {label}"
        for name, label in (("conversions_cpython", "CPython"), ("conversions_pypy", "PyPy")))
    return values


def blas_version(results):
    found = re.search(r"OpenBLAS (\S+)", _figures(results, "native")["blas"])
    return f"OpenBLAS {found.group(1)}" if found else "OpenBLAS"


LIST_LABELS = {
    "nested_floats": "list of lists of float",
    "flat_floats": "flat list of float",
    "nested_ints": "list of lists of int",
    "flat_ints": "flat list of int",
    "nested_reals": "list of lists of a float subclass, read item by item",
    "numpy_tolist": "rows from numpy's `tolist()`",
}


def conversions_section(results):
    c, p = _figures(results, "conversions_cpython"), _figures(results, "conversions_pypy")
    both = (("CPython", c), ("PyPy", p))
    dims = c["dims"]

    def values_rate(value):
        return significant(value / 1e6) + " M/s"

    def list_target(key):
        cpython, pypy = c["lists"][key], p["lists"][key]
        if key == "nested_floats":
            return (f"≥ {NESTED_FLOATS_PER_S['CPython'] / 1e6:.0f} M (CPython), "
                    f"≥ {NESTED_FLOATS_PER_S['PyPy'] / 1e6:.0f} M (PyPy)",
                    verdict(cpython["fresh"] >= NESTED_FLOATS_PER_S["CPython"] and
                            pypy["fresh"] >= NESTED_FLOATS_PER_S["PyPy"]))
        if key in PYPY_FRESH_PER_S:
            limit = PYPY_FRESH_PER_S[key]
            return f"≥ {limit / 1e6:.0f} M (PyPy)", verdict(pypy["fresh"] >= limit)
        return "", ""

    list_rows = []
    for key, label in LIST_LABELS.items():
        if key not in c["lists"] or key not in p["lists"]:
            continue
        cpython, pypy = c["lists"][key], p["lists"][key]
        count = cpython["values"]
        shape = (size_text(count // dims, dims) if key.startswith(("nested", "numpy"))
                 else f"{count:,}")
        list_rows.append([f"{label} ({shape})", values_rate(cpython["fresh"]),
                          values_rate(cpython["again"]), values_rate(pypy["first"]),
                          values_rate(pypy["fresh"]), values_rate(pypy["again"]),
                          *list_target(key)])

    def buffer_cell(value, figures):
        if value is None:
            return "numpy missing"
        return f"{rate(value, 'bytes')} ({value / figures['memcpy_bytes_per_s']:.2f} × memcpy)"

    def numpy_rate(figures, dtype):
        return (figures["numpy"] or {}).get(dtype + "_bytes_per_s")

    buffer_rows = [
        ["memmove of the `array('d')` buffer (floor)"] +
        [rate(f["memcpy_bytes_per_s"], "bytes") for _, f in both] + ["", ""],
        [f"`array('d')` buffer ({c['array_values'] / 1e6:.2f} M values)"] +
        [buffer_cell(f["array_bytes_per_s"], f) for _, f in both] +
        [f"≥ {BUFFER_BYTES_PER_S / 1e9:.0f} GB/s",
         verdict(all(f["array_bytes_per_s"] >= BUFFER_BYTES_PER_S for _, f in both))],
    ]
    for dtype in ("float32", "float64"):
        rates = [numpy_rate(f, dtype) for _, f in both]
        measured = [v for v in rates if v is not None]
        buffer_rows.append([f"numpy {dtype} matrix ({size_text(c['rows'], dims)})"] +
                           [buffer_cell(v, f) for v, (_, f) in zip(rates, both)] +
                           [f"≥ {BUFFER_BYTES_PER_S / 1e9:.0f} GB/s",
                            verdict(all(v >= BUFFER_BYTES_PER_S for v in measured)) if measured
                            else "not measured"])

    ct, pt = c["typicality"], p["typicality"]
    typicality_ratio = pt["best"] / ct["best"]
    return {
        "conversions_commands": _commands(results, "conversions_cpython", "conversions_pypy"),
        "conversions_table": table(
            ["input, values per second", f"{c['interpreter']} fresh", f"{c['interpreter']} again",
             f"{p['interpreter']} first call", f"{p['interpreter']} fresh",
             f"{p['interpreter']} again", "target (fresh)", "met"], list_rows),
        "buffers_table": table(
            ["input", c["interpreter"], p["interpreter"], "target", "met"], buffer_rows),
        "typicality_table": table(
            ["", f"{c['interpreter']} best of 2", f"{p['interpreter']} first call",
             f"{p['interpreter']} best of 2", f"PyPy / CPython (target ≤ {TYPICALITY_PYPY_RATIO})",
             "met"],
            [[f"`Typicality(rows).calculate_typicality(20)`, fresh {size_text(pt['rows'], pt['dims'])}"
              f" lists", seconds(ct["best"]), seconds(pt["first"]), seconds(pt["best"]),
              ratio(typicality_ratio), verdict(typicality_ratio <= TYPICALITY_PYPY_RATIO)]]),
    }


def result_lists_section(results):
    p, c = _figures(results, "result_lists_pypy"), _figures(results, "result_lists_cpython")
    labels = {"item by item": "item by item (`PyList_New`, `PyFloat_FromDouble`)",
              "memoryview.tolist()": "`memoryview(bytes).cast('d').tolist()`",
              "list(array('d'))": "`list(array.array('d', bytes))` (used on PyPy)"}
    rows = [[labels.get(way, way), milliseconds(p["ways"][way]["first"]),
             milliseconds(p["ways"][way]["best"]), milliseconds(c["ways"][way]["best"])]
            for way in p["ways"]]
    fastest = min(c["ways"], key=lambda way: c["ways"][way]["best"])
    if fastest == "item by item":
        text = "CPython keeps the item-by-item construction, its fastest in this run."
    else:
        gain = c["ways"]["item by item"]["best"] / c["ways"][fastest]["best"]
        text = (f"CPython keeps the item-by-item construction; in this run "
                f"{labels.get(fastest, fastest)} was {gain:.2f} × as fast there.")
    return {
        "result_lists_commands": _commands(results, "result_lists_pypy", "result_lists_cpython"),
        "result_lists_size": f"{p['n'] / 1e6:.2f} M floats",
        "result_lists_table": table(["construction", "PyPy first call", "PyPy best of 3",
                                     "CPython best of 3"], rows),
        "result_lists_text": text,
    }


def native_memory_section(results):
    p, c = _figures(results, "native_memory_pypy"), _figures(results, "native_memory_cpython")
    return {
        "native_memory_commands": _commands(results, "native_memory_pypy",
                                            "native_memory_cpython"),
        "native_memory_text": (
            f"Creating {p['selections']:,} Selections of {p['weights'] / 1e6:g} M weights in a "
            f"loop peaks at {memory(p['peak'])} of resident memory on PyPy "
            f"({memory(p['before'])} before the loop; the weights of all of them would take "
            f"{memory(p['all_kept'])}), {memory(c['peak'])} on CPython, which frees each at "
            f"once."),
    }


def native_section(results, env):
    n = _figures(results, "native")
    sim, typ = n["similarity"], n["typicality"]
    rows = []
    for label, figures in (
            (f"Similarity, {sim['queries']:,} queries × {sim['keys']:,} keys × {sim['dims']}",
             sim),
            (f"Typicality, n = {typ['rows']:,}, d = {typ['dims']}, K = {typ['k']} (vs n × n × d)",
             typ)):
        r = figures["seconds"] / figures["floor"]
        rows.append([label, seconds(figures["floor"]), seconds(figures["seconds"]), ratio(r),
                     verdict(r <= NATIVE_RATIO)])
    k = _figures(results, "sklearn")
    sk_rows = []
    for label, figures in (
            (f"Similarity, {k['similarity']['queries']:,} × {k['similarity']['keys']:,} × "
             f"{k['similarity']['dims']}", k["similarity"]),
            (f"Typicality, {k['typicality']['rows']:,} × {k['typicality']['dims']}, "
             f"K = {k['typicality']['k']}", k["typicality"])):
        sk_rows.append([label, seconds(figures["sklearn"]), seconds(figures["ours"]),
                        ratio(figures["sklearn"] / figures["ours"]),
                        f"{figures['max_difference']:.1e}"])
    kernel = [t for t in n["blas"].split()[2:] if not t.isupper() and "=" not in t]
    blas_text = (f"OpenBLAS picks its {kernel[0]} kernel here (`{n['blas']}`)." if kernel
                 else f"OpenBLAS reports `{n['blas']}`.")
    return {
        "blas_text": blas_text,
        "native_best": f"best of {n['repetitions']}",
        "native_commands": results["native"]["command"],
        "native_table": table(["computation", "bare sgemm", "ours",
                               f"ratio (target ≤ {NATIVE_RATIO})", "met"], rows),
        "sklearn_version": env["packages"]["scikit-learn"] or "?",
        "sklearn_best": f"best of {k['repetitions']}",
        "sklearn_commands": results["sklearn"]["command"],
        "sklearn_table": table(["computation", "scikit-learn + numpy",
                                "vornish_ketrel (Python call)", "speed-up",
                                "max score difference"], sk_rows),
        "small_table": small_table(n["small"]),
        "small_text": small_text(n["small"]),
    }


def small_pair(case, kind):
    """(unscreened, screened) microseconds of one small case; runs recorded before the screen
    named them one row at a time / tiled."""
    if kind + "_unscreened" in case:
        return case[kind + "_unscreened"], case[kind + "_screened"]
    return case[kind + "_per_row"], case[kind + "_tiled"]


def small_table(cases):
    def cell(kind, case):
        first, second = small_pair(case, kind)
        return f"{significant(first)} / {significant(second)}"

    return table(["n (rows, queries = keys)", "d", "typicality", "similarity"],
                 [[c["n"], c["d"], cell("typicality", c), cell("similarity", c)] for c in cases])


def small_text(cases, threshold=8):
    """How often the screen was at least as fast as measuring every pair, below the threshold
    and from it on, in this run."""
    def count(selected):
        pairs = [small_pair(c, kind) for c in selected for kind in ("typicality", "similarity")]
        return sum(screened <= unscreened for unscreened, screened in pairs), len(pairs)

    below = count([c for c in cases if c["n"] < threshold])
    above = count([c for c in cases if c["n"] >= threshold])
    return (f"In this run the screen was at least as fast as measuring every pair in {above[0]} "
            f"of the {above[1]} timings from {threshold} rows on (both computations, every d), "
            f"and in {below[0]} of the {below[1]} below.")


def both_times(wall, cpu):
    """Wall / thread CPU time, in the unit of the wall time."""
    if wall < 1:
        return f"{significant(wall * 1e3)} / {significant(cpu * 1e3)} ms"
    return f"{significant(wall)} / {significant(cpu)} s"


def both_ratios(figures):
    return f"{figures['ratio']:.2f} / {figures['ratio_cpu']:.2f} ×"


def judged(figures, limit):
    """The verdict: yes when both the wall and the thread CPU ratio are at most `limit`, else
    no with the clocks that failed."""
    failed = [clock for clock, key in (("wall", "ratio"), ("CPU", "ratio_cpu"))
              if not figures[key] <= limit]
    return "yes" if not failed else f"no ({', '.join(failed)})"


def minutes(value):
    return f"{value / 60:.1f} min" if value >= 120 else seconds(value)


def code_bytes_per_row(dims):
    """Bytes of a row's codes by their layout: one per value, padded, and the row's summary."""
    return -(-dims // CODE_BLOCK) * CODE_BLOCK + CODE_SUMMARY_BYTES


NOT_MEASURED = "Not measured in this run."


def screen_selection_rows(results):
    rows = []
    for name, data in (("screen_real", "docstring sentence embeddings"),
                       ("screen_clusters", "Gaussian clusters (1,000 centres)")):
        if name not in results:
            continue
        f = _figures(results, name)
        met = judged(f, SCREEN_RATIO)
        if name == "screen_real" and f["n"] < SCREEN_REAL_ROWS:
            met = f"not judged: fewer than {SCREEN_REAL_ROWS:,} rows"
        rows.append([f"diversifying, {size_text(f['n'], f['d'])} {data}, picks "
                     f"{f['skip'] + 1:,}–{f['skip'] + f['picks']:,}",
                     both_times(f["per_pick"], f["per_pick_cpu"]),
                     f"`x @ v` {both_times(f['numpy_product'], f['numpy_product_cpu'])}",
                     both_ratios(f), f"≤ {SCREEN_RATIO} ×", BEFORE[name], met])
    if "balancing" in results:
        f = _figures(results, "balancing")
        kind = "one-hot" if f["one_hot"] else "soft"
        rows.append([f"balancing alone, {f['n']:,} rows × {f['classes']} {kind} classes, "
                     f"{f['picks']} picks", both_times(f["ours"], f["ours_cpu"]),
                     f"utilities {both_times(f['numpy'], f['numpy_cpu'])}", both_ratios(f),
                     f"≤ {BALANCING_RATIO} ×", BEFORE["balancing"],
                     judged(f, BALANCING_RATIO)])
    if "weighting" in results:
        f = _figures(results, "weighting")
        rows.append([f"weighting alone, {f['n']:,} rows, {f['picks']} picks",
                     both_times(f["ours"], f["ours_cpu"]),
                     f"utilities {both_times(f['numpy'], f['numpy_cpu'])}", both_ratios(f), "—",
                     BEFORE["weighting"], "—"])
    return rows


def screen_total_text(results):
    if "screen_three" not in results:
        return NOT_MEASURED
    f = _figures(results, "screen_three")
    measured = (f"{minutes(f['measured_total'])} / {minutes(f['measured_total_cpu'])}"
                if "measured_total" in f else "not measured")
    return table(
        ["case", "total, wall / CPU", f"estimated from {f['skip'] + f['picks']:,} picks",
         f"per pick after {f['skip']}, against `x @ v`", "before"],
        [[f"{f['total']:,} picks from {size_text(f['n'], f['d'])} Gaussian clusters, weighting "
          "+ diversifying + balancing (10 soft classes)", measured,
          f"{minutes(f['estimated_total'])} / {minutes(f['estimated_total_cpu'])}",
          f"{both_times(f['per_pick'], f['per_pick_cpu'])}: {both_ratios(f)}",
          BEFORE["total"]]])


def screen_queries_text(results):
    if "queries" not in results:
        return NOT_MEASURED
    f = _figures(results, "queries")
    rows = []
    for kind, data in (("real", "docstring sentence embeddings"), ("gaussian", "Gaussian")):
        for computation in ("similarity", "typicality"):
            key = f"{kind}_{computation}"
            if key not in f:
                continue
            case = (f"similarity, {f['rows']:,} queries × {f['rows']:,} keys × {f['dims']}"
                    if computation == "similarity" else
                    f"typicality, {size_text(f['rows'], f['dims'])}, K = {f['k']}")
            limit = (QUERIES_REAL_RATIO if kind == "real"
                     else QUERIES_GAUSSIAN_BEFORE[computation])
            target = f"≤ {limit} ×" + ("" if kind == "real" else " (before)")
            figures = f[key]
            rows.append([f"{case}, {data}", both_times(figures["ours"], figures["ours_cpu"]),
                         both_times(figures["sgemm"], figures["sgemm_cpu"]),
                         both_ratios(figures), target, BEFORE[key], judged(figures, limit)])
    return table(["computation", "ours, wall / CPU", "numpy sgemm", "ratio", "target", "before",
                  "met"], rows)


def screen_memory_text(results):
    rows = []
    for name, data in (("screen_real", "docstring sentence embeddings"),
                       ("screen_clusters", "Gaussian clusters")):
        if name not in results:
            continue
        f = _figures(results, name)
        floats = f["float_bytes"]
        per_row = code_bytes_per_row(f["d"])
        computed = per_row / (4 * f["d"])
        shares = [computed]
        if f.get("built_bytes") is not None:
            beyond = f["built_bytes"] - floats
            shares.append(beyond / floats)
            measured = (f"{memory(f['built_bytes'])} in all, {memory(beyond)} beyond the floats: "
                        f"{100 * beyond / floats:.1f} %")
        else:
            measured = "not measured"
        rows.append([f"{size_text(f['n'], f['d'])} {data}", memory(floats), measured,
                     f"{per_row} B per row beside {4 * f['d']:,} B: {100 * computed:.1f} %",
                     f"≤ {100 * CODES_SHARE:.0f} %",
                     verdict(all(share <= CODES_SHARE for share in shares))])
    if not rows:
        return NOT_MEASURED
    return table(["rows", "as floats", "measured: resident memory grown by building the strategy",
                  "computed: the codes' layout", "target", "met"], rows)


def logarithm_text(results):
    """The exhaustive logarithm checks: one row per kernel level checked."""
    rows = []
    for name, record in results.items():
        if not name.startswith("logarithm_"):
            continue
        f = record["figures"]
        asked = name.removeprefix("logarithm_")
        # Runs before the AVX-512 form existed have no count for it.
        avx512_differing = f.get("differ_avx512_form", 0)
        differing = (f["differ_dispatched"] + f["differ_avx2_form"] + avx512_differing +
                     f["differ_fused"])
        avx2_form = f["differ_avx2_form"] if f["avx2_form_checked"] else "not run"
        avx512_form = avx512_differing if f.get("avx512_form_checked") else "not run"
        # Runs before the error check existed have no count for it.
        beyond = str(f["beyond_error_bound"]) if "beyond_error_bound" in f else "not run"
        rows.append(["the processor's best" if asked == "default" else f"`VK_SIMD={asked}`",
                     f["level"], "vector form" if f["vector_active"] else "the C library's logf",
                     f"{f['differ_dispatched']} / {avx2_form} / {avx512_form} / "
                     f"{f['differ_fused']}",
                     str(f["decreases"]), beyond, seconds(f["seconds"]),
                     verdict(differing + f["decreases"] + f.get("beyond_error_bound", 0) == 0)])
    if not rows:
        return NOT_MEASURED
    return table(["asked for", "level run", "logarithm dispatched to",
                  "inputs differing from logf (dispatched / AVX2 form / AVX-512 form / "
                  "fused floor-log-add)",
                  "decreases of logf", "inputs where logf errs by more than 2^-23 of its own size",
                  "time", "met"], rows)


def screen_section(results, env):
    rows = screen_selection_rows(results)
    return {
        "screen_cpu": env["cpu"],
        "screen_commands": _commands(results, "screen_real", "screen_clusters", "screen_three",
                                     "queries", "balancing", "weighting") or "(none)",
        "screen_selection_table": table(["case", "ours per pick, wall / CPU", "numpy",
                                         "ratio", "target", "before", "met"], rows)
        if rows else NOT_MEASURED,
        "screen_total_table": screen_total_text(results),
        "screen_queries_table": screen_queries_text(results),
        "screen_memory_table": screen_memory_text(results),
        "logarithm_table": logarithm_text(results),
        "logarithm_commands": _commands(results, *[name for name in results
                                                   if name.startswith("logarithm_")]) or "(none)",
    }


def reducer_rows(results, sizes, skip_large):
    """The rows of the reducer's target table, and the names of the runs with stage times."""
    exact = _figures(results, "reducer_exact")
    best = exact["best"]
    repeats = f" (best of {len(exact['runs'])})" if len(exact["runs"]) > 1 else ""
    rows = [[f"{size_text(exact['rows'], exact['dims'])}, {exact['path']} path, end to end",
             f"{seconds(best['total'])}{repeats}; peak extra memory {memory(exact['extra'])}",
             "—", f"≤ {EXACT_SECONDS:g} s, ≤ {EXACT_EXTRA_BYTES / 1e6:.0f} MB",
             verdict(best["total"] <= EXACT_SECONDS and exact["extra"] <= EXACT_EXTRA_BYTES)]]
    for columns in (50, 784, "real"):
        if f"reference_{columns}" not in results:  # a run from before the real set existed
            rows.append(["docstring sentence embeddings", "not measured", "—",
                         f"≤ {REAL_RATIO} ×", "not measured"])
            continue
        f = _figures(results, f"reference_{columns}")
        r = f["ours"] / f["reference"]
        limit = REAL_RATIO if columns == "real" else SYNTHETIC_RATIO[columns]
        pca = " (its PCA to 100 columns first)" if f["dims"] > 100 else ""
        runs = len(f.get("ours_runs", [f["ours"]]))
        best = f" (best of {runs}: {', '.join(seconds(t) for t in f['ours_runs'])})" \
            if runs > 1 else ""
        reference_best = f" (best of {runs}: " \
            f"{', '.join(seconds(t) for t in f['reference_runs'])})" if runs > 1 else ""
        kind = "docstring sentence embeddings" if columns == "real" else "clustered synthetic"
        rows.append([f"{size_text(f['rows'], f['dims'])} ({kind})",
                     seconds(f["ours"]) + best, seconds(f["reference"]) + reference_best + pca,
                     f"≤ {limit} ×", f"{verdict(r <= limit)}: {ratio(r)}"])
    staged = [name for name in ("reducer_exact", "reference_50", "reference_784", "reference_real")
              if name in results]
    fits = f"fits in {LARGE_PEAK_BYTES / GIB:.0f} GiB"
    if skip_large or "large" not in results:
        rows.append([size_text(*sizes["large"]), "skipped (`SKIP_LARGE=1`)", "—", fits,
                     "not measured"])
    else:
        large = _figures(results, "large")
        rows.append([size_text(large["rows"], large["dims"]),
                     f"{seconds(large['best']['total'])}; peak RSS {memory(large['peak'])}", "—",
                     fits, verdict(large["peak"] <= LARGE_PEAK_BYTES)])
        staged.append("large")
    return rows, staged


def stage_rows(results, staged):
    rows = []
    for name in staged:
        figures = _figures(results, name)
        stages = figures.get("stages", figures)  # compare_reference.py holds the report inside
        rows.append([size_text(stages["rows"], stages["dims"]), stages["path"]] +
                    [seconds(stages["best"][stage]) for stage in STAGES] +
                    [memory(stages["peak"])])
    return rows


def quality_rows(results):
    rows = []
    for name in ("reference_digits", "reference_real", "reference_50", "reference_784"):
        if name not in results:
            continue
        f = _figures(results, name)
        size = size_text(f["rows"], f["dims"])
        label = {"digits": f"digits, {size}", "real": f"docstring embeddings, {size}"}.get(
            f["dataset"], f"{size} synthetic")
        rows.append([label] +
                    [f"{f['quality'][side][measure]:.4f}"
                     for measure in ("accuracy", "trustworthiness")
                     for side in ("ours", "reference")])
    return rows


def reducer_section(results, sizes, skip_large):
    rows, staged = reducer_rows(results, sizes, skip_large)
    recall_rows = []
    for name in ("recall_784", "recall_384", "recall_50", "reference_real"):
        if name not in results or "recall" not in _figures(results, name):
            continue
        f = _figures(results, name)
        recall = f.get("recall", f) if name == "reference_real" else f
        data = ("docstring sentence embeddings, " + size_text(f["rows"], f["dims"])
                if name == "reference_real" else
                f"clustered synthetic, {size_text(sizes['recall_rows'], int(name[7:]))}")
        scanned = f"{100 * recall['scanned']:.1f} %" if recall.get("scanned") is not None else "—"
        recall_rows.append([data, str(recall["per_point"]), f"{recall['recall']:.3f}", scanned,
                            seconds(recall["approximate"]),
                            f"{verdict(recall['recall'] >= RECALL)} (≥ {RECALL})"])
    recall_text = table(["data", "s", "recall@s", "pairs measured", "approximate search", "met"],
                        recall_rows) if recall_rows else ""
    wide = _figures(results, "reference_784")
    pca_text = (
        f"At d = 784 the reference first reduces the rows to 100 columns with PCA, which this "
        f"reducer does not do: there it took {seconds(wide['reference'])} against our "
        f"{seconds(wide['ours'])}, of which our neighbour search took "
        f"{seconds(wide['stages']['best']['neighbors'])}.")
    commands = ["reducer_exact", "reference_50", "reference_784", "reference_real",
                "reference_digits", "recall_784", "recall_384", "recall_50", "large"]
    return {
        "reducer_commands": _commands(results, *commands),
        "reducer_table": table(["case", "ours", "reference", "target", "met"], rows),
        "stage_table": table(["case", "path", "normalisation", "neighbours", "pairs",
                              "optimisation", "total", "peak RSS"], stage_rows(results, staged)),
        "quality_table": table(["data", "10-NN accuracy, ours", "reference",
                                "trustworthiness@10, ours", "reference"], quality_rows(results)),
        "recall_text": recall_text,
        "pca_text": pca_text,
    }


def plot_section(results, env):
    p = _figures(results, "plot")
    names = list(p["times"])
    titles = {"vornish_ketrel": "vornish_ketrel",
              "pacmap (reference)": f"reference PaCMAP {env['packages']['pacmap'] or ''} "
                                    f"(random init)",
              "umap": f"UMAP {env['packages']['umap-learn'] or ''} (defaults)"}
    rows = [[f"{n:,}"] + [seconds(p["times"][name][i]) for name in names]
            for i, n in enumerate(p["rows"])]
    return {
        "plot_commands": results["plot"]["command"],
        "plot_dims": str(p["dims"]),
        "plot_table": table(["rows"] + [titles.get(name, name) for name in names], rows),
    }


def scaling_section(results, skip_large):
    """Time and peak memory against rows, ours beside the reference, from bench/scaling.py."""
    if skip_large or "scaling" not in results:
        return {"scaling_text": "Not measured in this run (`SKIP_LARGE=1`)." if skip_large
                else "Not measured in this run."}
    f = _figures(results, "scaling")
    methods = list(f["results"])

    def cell(figures):
        if figures is None:
            return f"not run: over {f['limit'] / 60:.0f} minutes"
        return f"{seconds(figures['seconds'])}, {memory(figures['peak_bytes'])}"

    rows = [[f"{n:,}"] + [cell(f["results"][m][i]) for m in methods]
            for i, n in enumerate(f["rows"])]
    per_row = [(n, r["peak_bytes"] / n) for n, r in zip(f["rows"], f["results"][methods[0]])
               if r is not None]
    largest = per_row[-1] if per_row else None
    note = (f" At {largest[0]:,} rows our peak is {largest[1] / 1024:.1f} KB per row, the "
            f"input's {4 * f['dims'] / 1024:.1f} KB included." if largest else "")
    million = (f["results"][methods[0]][f["rows"].index(MILLION_ROWS)]
               if f["dims"] == MILLION_DIMS and MILLION_ROWS in f["rows"] else None)
    if million is not None:
        note += (f" The target at {MILLION_ROWS:,} × {MILLION_DIMS} is at most "
                 f"{MILLION_SECONDS:.0f} s and {MILLION_PEAK_BYTES / GIB:.0f} GiB: the time "
                 f"{seconds(million['seconds'])}, "
                 f"{'met' if million['seconds'] <= MILLION_SECONDS else 'not met'}; the peak "
                 f"{million['peak_bytes'] / GIB:.2f} GiB, "
                 f"{'met' if million['peak_bytes'] <= MILLION_PEAK_BYTES else 'not met'}.")
    text = "\n".join([
        "![2D embedding time and peak memory against rows](embedding-scaling.png)", "",
        "```sh", results["scaling"]["command"], "```", "",
        f"Clustered synthetic rows, {f['dims']} columns, as a numpy float32 array in CPython; "
        "each run in a fresh process after a small warm-up layout, peak resident memory of the "
        "whole process (input, interpreter and libraries included), both cores. The reference "
        f"runs while it finishes within {f['limit'] / 60:.0f} minutes.{note}", "",
        table(["rows"] + [f"{m}: time, peak RSS" for m in methods], rows)])
    return {"scaling_text": text}


def header_values(results, env, meta):
    memory_text = f", {env['memory'] / GIB:.0f} GiB of memory" if env["memory"] else ""
    flags = f" ({'/'.join(env['flags'])})" if env["flags"] else ""
    packages = env["packages"]
    peers = ", ".join(f"{name} {packages[name]}" for name in ("numpy", "scikit-learn",
                                                             "threadpoolctl", "pacmap",
                                                             "umap-learn", "matplotlib")
                      if packages.get(name))
    blas = _figures(results, "native")["blas"]
    cores = f"{env['cores']} cores"
    if env.get("machine_cores") and env["machine_cores"] != env["cores"]:
        cores += f" (of the machine's {env['machine_cores']}, by taskset)"
    kernels = []
    if env.get("simd"):
        kernels.append(f"the module's kernels forced to `VK_SIMD={env['simd']}`")
    if env.get("omp_threads"):
        kernels.append(f"`OMP_NUM_THREADS={env['omp_threads']}`")
    kernel_text = f"; {', '.join(kernels)}" if kernels else ""
    environment_rows = [
        ["machine", f"{env['cpu']}, {cores}{flags}{memory_text}{kernel_text}"],
        ["load average (1 min)", f"{meta['load_before']:.2f} before the run, "
                                 f"{meta['load_after']:.2f} after"],
        ["compiler", env["compiler"] or "?"],
        ["BLAS of the module", f"Debian's serial OpenBLAS, linked statically: `{blas}`"],
        ["benchmark venv", f"CPython {env['python']}; {peers}; numpy's own OpenBLAS "
                           f"{env['numpy_openblas'] or '?'}"],
        ["test venvs", f"CPython {env['cpython'] or '?'}; PyPy {env['pypy'] or '?'}"],
    ]
    commit = f"commit {env['commit']}" if env["commit"] else "an unknown commit"
    if env["changed"]:
        commit += " with uncommitted changes to " + ", ".join(f"`{p}`" for p in env["changed"])
    quick_note = ""
    if meta["quick"]:
        quick_note = (
            "\n**Smoke run (`make bench-quick`): the sizes are far below the published ones, so "
            "these figures and the met / not met verdicts say nothing about the targets; they "
            "only show that every program runs and every section renders.**\n")
    return {
        "quick_note": quick_note,
        "command": meta["command"],
        "date": meta["date"],
        "duration": f"{meta['seconds'] / 60:.0f} min",
        "commit": commit,
        "environment_table": table(["", ""], environment_rows),
        "cpython_version": (env["cpython"] or "?").split()[0],
        "pacmap_version": packages.get("pacmap") or "?",
    }


def steps_table(results):
    rows = [[name, f"`{record['command']}`", seconds(record["seconds"]),
             f"{record['load_before']:.2f} → {record['load_after']:.2f}"]
            for name, record in results.items()]
    return table(["program", "command", "wall time", "load average"], rows)


def render(results, env, meta, template_text):
    """The document: `template_text` with every placeholder filled from this run's figures."""
    values = header_values(results, env, meta)
    values.update(selection_section(results, env))
    values.update(conversions_section(results))
    values.update(result_lists_section(results))
    values.update(native_memory_section(results))
    values.update(native_section(results, env))
    values.update(screen_section(results, env))
    values.update(reducer_section(results, meta["sizes"], meta["skip_large"]))
    values.update(plot_section(results, env))
    values.update(scaling_section(results, meta["skip_large"]))
    values["steps_table"] = steps_table(results)
    return string.Template(template_text).substitute(values)


# ---- The run ----

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes; output under build/")
    parser.add_argument("--skip-large", action="store_true",
                        help="leave out the 1,000,000-row reducer runs and the scaling series (about an hour)")
    parser.add_argument("--command", default=None, help="the command to name in the document")
    parser.add_argument("--build", default="build/bench", help="build folder of the programs")
    parser.add_argument("--render-only", action="store_true",
                        help="write the document again from the saved results.json")
    args = parser.parse_args()
    mode = "quick" if args.quick else "full"
    # Commands in the document name paths from the repository root, where every program runs.
    work = os.path.join("build", "bench-report") if args.quick else os.path.join(
        "build", "bench-report", "full")
    outputs = os.path.join("build", "bench-report") if args.quick else "docs"
    os.chdir(ROOT)
    results_path = os.path.join(work, "results.json")
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)

    if args.render_only:
        with open(results_path) as saved:
            run = json.load(saved)
        # Outputs that the parser of their day could not read are read again by this one.
        for name, record in run["results"].items():
            if "error" in record and not record["error"].startswith("exit status"):
                try:
                    read_figures({name: record})
                    del record["error"]
                except ValueError:
                    pass
        if args.skip_large:  # e.g. when the large run failed or was stopped
            run["meta"]["skip_large"] = True
            run["results"].pop("large", None)
            run["results"].pop("scaling", None)
    else:
        command = args.command or " ".join(["python bench/report.py"] + sys.argv[1:])
        run = {"meta": {"command": command, "quick": args.quick, "skip_large": args.skip_large,
                        "sizes": SIZES[mode], "load_before": load_average(),
                        "date": datetime.datetime.now(datetime.timezone.utc)
                        .strftime("%Y-%m-%d %H:%M UTC")},
               "environment": environment(args.build), "results": {}}
        start = time.perf_counter()
        plot = os.path.join(work, "embedding-times.png")
        scaling = os.path.join(work, "embedding-scaling.png")
        for step in steps(SIZES[mode], args.build, args.skip_large, plot, scaling):
            run["results"][step.name] = run_step(step, os.path.join(work, "logs"))
            run["meta"]["seconds"] = time.perf_counter() - start
            run["meta"]["load_after"] = load_average()
            with open(results_path, "w") as saved:
                json.dump(run, saved, indent=1)
    failed = [name for name, record in run["results"].items() if "error" in record]
    if failed:
        print(f"report: {', '.join(failed)} failed (logs in {os.path.join(work, 'logs')}); "
              f"the document is not written", file=sys.stderr)
        return 1
    with open(TEMPLATE) as template:
        text = render(read_figures(run["results"]), run["environment"], run["meta"],
                      template.read())
    os.makedirs(outputs, exist_ok=True)
    for figure in ("embedding-times.png", "embedding-scaling.png"):
        made = os.path.join(work, figure)
        if os.path.exists(made) and (os.path.abspath(made) !=
                                     os.path.abspath(os.path.join(outputs, figure))):
            shutil.copyfile(made, os.path.join(outputs, figure))
    with open(os.path.join(outputs, "benchmarks.md"), "w") as document:
        document.write(text)
    print(f"report: wrote {os.path.join(outputs, 'benchmarks.md')} and its figures beside it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
