"""The benchmark report's reading of program output, its target verdicts and its rendering.

bench/report.py needs only the standard library to read and render; the captured run in
data/bench_run.json is the output of a `make bench-quick`, so every reader meets real output.
"""
import copy
import importlib.util
import json
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Loaded from its file, so that bench/ does not shadow the test modules on the import path.
_spec = importlib.util.spec_from_file_location("bench_report", os.path.join(ROOT, "bench",
                                                                           "report.py"))
report = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(report)

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "bench_run.json")) as f:
    CAPTURED = json.load(f)
with open(report.TEMPLATE) as f:
    TEMPLATE = f.read()

# The selection table's row begins with the captured sgemv floor.
FLOOR = report.milliseconds(report.last_json(CAPTURED["results"]["selection"]["output"])["floor"])
STAGES = ("normalization 0.010 s  neighbors 0.600 s  pairs 0.020 s  optimization 0.300 s  "
          "total {total} s")
PEAK = "peak RSS 26.3 MiB  (input and program 11.7 MiB, extra 14.6 MiB)"


@pytest.mark.parametrize("output, best_total", [
    ("rows 7999 dims 256 threads 2 path exact\n" + STAGES.format(total="0.930") + "\n" + PEAK,
     0.93),
    # Repeats: the run with the smallest total, wherever it comes.
    ("rows 7999 dims 256 threads 2 path exact\n" + "\n".join(
        STAGES.format(total=t) for t in ("1.500", "0.910", "1.200")) + "\n" + PEAK, 0.91),
])
def test_reducer_report_is_read_with_its_best_repeat(output, best_total):
    figures = report.parse_reducer(output)
    assert (figures["rows"], figures["dims"], figures["path"]) == (7999, 256, "exact")
    assert figures["best"]["total"] == best_total
    assert figures["best"]["neighbors"] == 0.6
    assert figures["peak"] == pytest.approx(26.3 * 2**20)
    assert figures["extra"] == pytest.approx(14.6 * 2**20)


@pytest.mark.parametrize("reader, output", [
    (report.parse_reducer, "rows 10 dims 2 threads 2 path exact\n" + PEAK),  # no stage line
    (report.parse_reducer, "rows 10 dims 2 threads 2 path exact\n" + STAGES.format(total="1")),
    (report.parse_reducer, ""),
    (report.parse_recall, "rows 20000 dims 784 threads 2 path approximate\n"),
    (report.last_json, 'rows 1\n{"a": 1}\ntrailing human line\n'),  # the JSON line is not last
    (report.last_json, "diversifying selection n=10\n  ratio 1.2\n"),  # stopped before it
])
def test_output_without_its_figures_is_refused(reader, output):
    with pytest.raises(ValueError):
        reader(output)


def test_recall_and_json_lines_are_read():
    assert report.parse_recall("recall@65 0.9030  exact 41.20 s  approximate 3.10 s\n") == {
        "per_point": 65, "recall": 0.903, "exact": 41.2, "approximate": 3.1, "scanned": None}
    assert report.parse_recall(
        "recall@71 0.9714  exact 95.00 s  approximate 2.21 s  scanned 0.2246\n")["scanned"] == 0.2246
    # With the search's processor time and its steps' times, as the benchmark prints them now.
    assert report.parse_recall(
        "recall@65 1.0000  exact 6.96 s  approximate 0.24 s (processor 0.47 s)  scanned 0.1284\n"
        "steps (wall / processor):  lists 0.02/0.04  measure 0.14/0.28\n") == {
        "per_point": 65, "recall": 1.0, "exact": 6.96, "approximate": 0.24, "scanned": 0.1284}
    assert report.last_json('human line\n{"n": 3, "floor": 0.5}\n\n') == {"n": 3, "floor": 0.5}


def rendered(results=None, meta=None):
    results = results if results is not None else report.read_figures(CAPTURED["results"])
    return report.render(results, CAPTURED["environment"], meta or CAPTURED["meta"], TEMPLATE)


def row(text, start):
    """The cells of the first table row of `text` that begins with cell `start`."""
    for line in text.splitlines():
        if line.startswith("| " + start):
            return [cell.strip() for cell in line.strip().strip("|").split("|")]
    raise AssertionError(f"no row starting with {start!r}")


def test_captured_run_renders_every_section_from_its_own_figures():
    text = rendered()
    assert "${" not in text
    for heading in ("## Selection", "## Conversions", "## Result lists on PyPy",
                    "## Native memory on PyPy", "## Similarity and typicality",
                    "## PaCMAP reducer and TwoDimEmbedding", "### Time against rows, with UMAP",
                    "## The run"):
        assert heading in text
    # Figures come from the captured output, not from the template.
    selection = report.last_json(CAPTURED["results"]["selection"]["output"])
    assert row(text, FLOOR)[1] == report.milliseconds(selection["per_pick"])
    assert row(text, "7,999 × 256, exact path")[1] == "1.45 s; peak extra memory 14.6 MiB"
    assert row(text, "10,000 × 784 (clustered synthetic)")[4] == "no: 0.32 ×"
    assert row(text, "docstring sentence embeddings")[1] == "not measured"
    assert row(text, "digits, 1,797 × 64")[1:] == ["0.9861", "0.9878", "0.9829", "0.9827"]
    assert row(text, "clustered synthetic, 4,000 × 784")[1:3] == ["60", "0.989"]
    assert row(text, "clustered synthetic, 4,000 × 50")[1:3] == ["60", "0.992"]
    assert "Smoke run" in text
    assert "Smoke run" not in rendered(meta=dict(CAPTURED["meta"], quick=False))


def with_figures(change):
    results = report.read_figures(copy.deepcopy(CAPTURED["results"]))
    change(results)
    return rendered(results)


def scale(name, key, factor, base=None):
    def change(results):
        figures = results[name]["figures"]
        figures[key] = figures[base or key] * factor
    return change


def set_exact(total, extra_bytes):
    def change(results):
        figures = results["reducer_exact"]["figures"]
        figures["best"]["total"], figures["extra"] = total, extra_bytes
    return change


def set_large_peak(peak):
    def change(results):
        results["large"]["figures"]["peak"] = peak
    return change


def set_reference_ratio(value):
    def change(results):
        figures = results["reference_50"]["figures"]
        figures["ours"] = figures["reference"] * value
    return change


def set_fresh_rate(name, key, value):
    def change(results):
        results[name]["figures"]["lists"][key]["fresh"] = value
    return change


def both(*changes):
    def change(results):
        for each in changes:
            each(results)
    return change


def set_typicality_ratio(value):
    def change(results):
        figures = results["conversions_pypy"]["figures"]["typicality"]
        figures["best"] = results["conversions_cpython"]["figures"]["typicality"]["best"] * value
    return change


@pytest.mark.parametrize("change, start, cell, expected", [
    # Selection: ratio of time per pick to the sgemv floor, at most 1.3.
    (scale("selection", "per_pick", 1.29, base="floor"), FLOOR, 3, "yes"),
    (scale("selection", "per_pick", 1.31, base="floor"), FLOOR, 3, "no"),
    # The exact path must meet both its time and its memory limit.
    (set_exact(2.9, 150e6), "7,999 × 256", 4, "yes"),
    (set_exact(2.9, 201e6), "7,999 × 256", 4, "no"),
    (set_exact(3.1, 10e6), "7,999 × 256", 4, "no"),
    (set_reference_ratio(0.24), "10,000 × 50 (clustered", 4, "yes: 0.24 ×"),
    (set_reference_ratio(0.26), "10,000 × 50 (clustered", 4, "no: 0.26 ×"),
    (set_large_peak(23 * 2**30), "30,000 × 128 |", 4, "yes"),
    (set_large_peak(25 * 2**30), "30,000 × 128 |", 4, "no"),
    # Lists built before each call: each interpreter against its own floor.
    (both(set_fresh_rate("conversions_pypy", "nested_floats", 101e6),
          set_fresh_rate("conversions_cpython", "nested_floats", 31e6)),
     "list of lists of float", 7, "yes"),
    (set_fresh_rate("conversions_pypy", "nested_floats", 99e6), "list of lists of float", 7,
     "no"),
    (both(set_fresh_rate("conversions_pypy", "nested_floats", 101e6),
          set_fresh_rate("conversions_cpython", "nested_floats", 29e6)),
     "list of lists of float", 7, "no"),
    (set_fresh_rate("conversions_pypy", "flat_ints", 51e6), "flat list of int", 7, "yes"),
    (set_fresh_rate("conversions_pypy", "flat_ints", 49e6), "flat list of int", 7, "no"),
    (set_typicality_ratio(1.19), "`Typicality", 5, "yes"),
    (set_typicality_ratio(1.21), "`Typicality", 5, "no"),
])
def test_targets_are_judged_from_the_figures(change, start, cell, expected):
    assert row(with_figures(change), start)[cell] == expected


def test_skipped_large_run_leaves_no_figure():
    results = report.read_figures(CAPTURED["results"])
    del results["large"]
    text = report.render(results, CAPTURED["environment"], dict(CAPTURED["meta"], skip_large=True),
                         TEMPLATE)
    assert row(text, "30,000 × 128")[1:] == ["skipped (`SKIP_LARGE=1`)", "—", "fits in 24 GiB",
                                            "not measured"]
    stage_rows = [line for line in text.split("Stage times")[1].split("Quality")[0].splitlines()
                  if line.startswith("| 30,000")]
    assert stage_rows == []


def test_scaling_series_renders_the_runs_the_reference_could_not_finish():
    records = copy.deepcopy(CAPTURED["results"])
    series = {"dims": 128, "rows": [10000, 1000000], "limit": 1200.0, "results": {
        "vornish_ketrel": [{"seconds": 2.5, "peak_bytes": 2**27},
                           {"seconds": 300.0, "peak_bytes": 3 * 2**30}],
        "pacmap (reference)": [{"seconds": 20.0, "peak_bytes": 2**28}, None]}}
    records["scaling"] = dict(records["plot"], command="python bench/scaling.py",
                              output="10000 ...\n" + json.dumps(series) + "\n")
    text = report.render(report.read_figures(records), CAPTURED["environment"], CAPTURED["meta"],
                         TEMPLATE)
    section = text.split("### Time and memory against rows")[1]
    assert row(section, "10,000")[1:] == ["2.50 s, 128.0 MiB", "20.0 s, 256.0 MiB"]
    assert row(section, "1,000,000")[1:] == ["300 s, 3.0 GiB", "not run: over 20 minutes"]
    assert "our peak is 3.1 KB per row" in section
    assert "Not measured in this run" in rendered()


def test_failed_step_output_names_the_step():
    records = copy.deepcopy(CAPTURED["results"])
    records["native"]["output"] = "BLAS: OpenBLAS\nSmall inputs\n"
    with pytest.raises(ValueError, match="^native: "):
        report.read_figures(records)


# ---- The comparisons with numpy (compare_numpy_screen.py, _queries.py, _strategies.py) ----

def numpy_outputs():
    """Outputs of the six steps as their programs print them: a human line, then the JSON."""
    floats = 1_000_000 * 384 * 4
    figures = {
        "screen_real": {"data": "real", "n": 53017, "d": 384, "skip": 100, "picks": 900,
                        "first": 0.3, "first_cpu": 0.28, "per_pick": 0.0105,
                        "per_pick_cpu": 0.00208, "numpy_product": 0.0385,
                        "numpy_product_cpu": 0.00687, "built_bytes": None,
                        "float_bytes": 53017 * 384 * 4},
        "screen_clusters": {"data": "clusters", "n": 1_000_000, "d": 384, "skip": 100,
                            "picks": 200, "first": 30.0, "first_cpu": 4.9, "per_pick": 0.08,
                            "per_pick_cpu": 0.04, "numpy_product": 0.32,
                            "numpy_product_cpu": 0.136, "built_bytes": int(floats * 1.26),
                            "float_bytes": floats},
        "screen_three": {"data": "three", "n": 1_000_000, "d": 384, "skip": 100, "picks": 100,
                         "first": 34.5, "first_cpu": 7.4, "per_pick": 0.363,
                         "per_pick_cpu": 0.0897, "numpy_product": 1.0, "numpy_product_cpu": 0.2,
                         "total": 10000, "estimated_total": 3600.0, "estimated_total_cpu": 895.0,
                         "measured_total": 1860.0, "measured_total_cpu": 900.0},
        "queries": {"rows": 30000, "k": 20, "dims": 384} | {
            f"{kind}_{computation}": {"ours": 10.0, "sgemm": 20.0, "ours_cpu": 5.0,
                                      "sgemm_cpu": 10.0}
            for kind in ("real", "gaussian") for computation in ("similarity", "typicality")},
        "balancing": {"strategy": "balancing", "n": 1_000_000, "picks": 20, "classes": 10,
                      "one_hot": False, "ours": 0.03, "numpy": 0.2, "ours_cpu": 0.02,
                      "numpy_cpu": 0.15},
        "weighting": {"strategy": "weighting", "n": 1_000_000, "picks": 200, "classes": None,
                      "one_hot": False, "ours": 0.003, "numpy": 0.007, "ours_cpu": 0.0022,
                      "numpy_cpu": 0.007},
    }
    return {name: "ratio 0.3 / 0.3\n" + json.dumps(f) + "\n" for name, f in figures.items()}


def with_numpy_steps(change=None):
    """The captured run with the six steps added (their figures changed by `change`), rendered."""
    records = copy.deepcopy(CAPTURED["results"])
    for name, output in numpy_outputs().items():
        records[name] = dict(records["selection"], command=f"python {name}", output=output)
    results = report.read_figures(records)
    if change:
        change({name: results[name]["figures"] for name in numpy_outputs()})
    return rendered(results)


def test_numpy_comparisons_are_read_with_both_ratios():
    outputs = numpy_outputs()
    screen = report.parse_screen(outputs["screen_real"])
    assert (screen["ratio"], screen["ratio_cpu"]) == pytest.approx((0.0105 / 0.0385,
                                                                    0.00208 / 0.00687))
    queries = report.parse_queries(outputs["queries"])
    assert (queries["gaussian_typicality"]["ratio"],
            queries["gaussian_typicality"]["ratio_cpu"]) == (0.5, 0.5)
    balancing = report.parse_strategy(outputs["balancing"])
    assert (balancing["ratio"], balancing["ratio_cpu"]) == pytest.approx((0.15, 0.02 / 0.15))
    with pytest.raises(ValueError):
        report.parse_queries('{"rows": 3000, "k": 20, "dims": 384}\n')  # nothing measured
    records = {"screen_real": {"output": '{"per_pick": 0.01, "per_pick_cpu": 0.01}\n'}}
    with pytest.raises(ValueError, match="^screen_real: "):  # no numpy figure to divide by
        report.read_figures(records)


def set_ratio(name, ratio, cpu_ratio, key=None):
    def change(figures):
        f = figures[name][key] if key else figures[name]
        f["ratio"], f["ratio_cpu"] = ratio, cpu_ratio
    return change


def set_real_rows(rows):
    def change(figures):
        figures["screen_real"]["n"] = rows
    return change


def set_built_share(share):
    def change(figures):
        f = figures["screen_clusters"]
        f["built_bytes"] = f["float_bytes"] * (1 + share)
    return change


@pytest.mark.parametrize("change, start, cell, expected", [
    # Diversifying: at most 0.35 × numpy's `x @ v`, in wall and in thread CPU time.
    (set_ratio("screen_real", 0.34, 0.3), "diversifying, 53,017", 6, "yes"),
    (set_ratio("screen_real", 0.36, 0.3), "diversifying, 53,017", 6, "no (wall)"),
    (set_ratio("screen_clusters", 0.3, 0.36), "diversifying, 1,000,000", 6, "no (CPU)"),
    (set_real_rows(40_000), "diversifying, 40,000", 6, "not judged: fewer than 50,000 rows"),
    # Balancing: at most 0.2 × numpy's utilities.
    (set_ratio("balancing", 0.19, 0.19), "balancing alone", 6, "yes"),
    (set_ratio("balancing", 0.21, 0.21), "balancing alone", 6, "no (wall, CPU)"),
    # Real embeddings: at most 0.6 × the sgemm; Gaussian data: no slower than before.
    (set_ratio("queries", 0.59, 0.5, key="real_similarity"), "similarity, 30,000 queries "
     "× 30,000 keys × 384, docstring", 6, "yes"),
    (set_ratio("queries", 0.61, 0.5, key="real_typicality"), "typicality, 30,000 × 384, K = 20, "
     "docstring", 6, "no (wall)"),
    (set_ratio("queries", 1.16, 1.16, key="gaussian_similarity"), "similarity, 30,000 queries "
     "× 30,000 keys × 384, Gaussian", 6, "yes"),
    (set_ratio("queries", 0.86, 0.88, key="gaussian_typicality"), "typicality, 30,000 × 384, "
     "K = 20, Gaussian", 6, "no (CPU)"),
    # The codes' memory: at most 30 % beyond the floats, measured and by their layout.
    (set_built_share(0.29), "1,000,000 × 384 Gaussian clusters |", 5, "yes"),
    (set_built_share(0.31), "1,000,000 × 384 Gaussian clusters |", 5, "no"),
])
def test_numpy_targets_are_judged_from_both_ratios(change, start, cell, expected):
    assert row(with_numpy_steps(change), start)[cell] == expected


def test_numpy_section_reports_the_measured_total_and_the_codes_layout():
    text = with_numpy_steps()
    total = row(text, "10,000 picks from 1,000,000 × 384")
    assert total[1:3] == ["31.0 min / 15.0 min", "60.0 min / 14.9 min"]
    memory = row(text, "53,017 × 384 docstring")
    assert memory[2:5] == ["not measured", "396 B per row beside 1,536 B: 25.8 %", "≤ 30 %"]
    assert row(text, "1,000,000 × 384 Gaussian clusters |")[2].endswith(": 26.0 %")
    # Runs recorded before these steps existed render without them.
    section = rendered().split("## The code screen against numpy")[1].split("## PaCMAP")[0]
    assert section.count(report.NOT_MEASURED) == 5


def logarithm_output(level, differing=0, decreases=0, avx512_differing=None, beyond=None):
    figures = {"level": level, "vector_active": level != "generic",
               "avx2_form_checked": True, "inputs": 2 ** 32,
               "differ_dispatched": differing, "differ_avx2_form": 0, "differ_fused": 0,
               "decreases": decreases, "seconds": 33.0}
    if avx512_differing is not None:  # runs since the AVX-512 form was checked
        figures.update(avx512_form_checked=True, differ_avx512_form=avx512_differing)
    if beyond is not None:  # runs since logf's error was checked
        figures.update(beyond_error_bound=beyond)
    return ("kernel level ..., vector logarithm active\nall 2^32 inputs in 33 s; ...\n" +
            json.dumps(figures) + "\n")


def test_logarithm_checks_are_judged_per_level():
    records = copy.deepcopy(CAPTURED["results"])
    for asked, level, differing, decreases, avx512, beyond in (
            ("default", "avx512", 0, 0, 2, 0), ("avx2", "avx2", 0, 0, None, 2),
            ("generic", "generic", 0, 1, 0, None)):
        env = "" if asked == "default" else f"VK_SIMD={asked} "
        records[f"logarithm_{asked}"] = dict(
            records["selection"], command=f"{env}vk_bench_selection --check-logarithm --json",
            output=logarithm_output(level, differing, decreases, avx512, beyond))
    text = rendered(report.read_figures(records))
    assert "VK_SIMD=avx2 vk_bench_selection --check-logarithm --json" in text
    # A difference of the AVX-512 form alone fails its level, and so does an error of logf beyond
    # its bound; a record without a count shows it as not run.
    assert row(text, "the processor's best")[1:] == [
        "avx512", "vector form", "0 / 0 / 2 / 0", "0", "0", "33.0 s", "no"]
    assert row(text, "`VK_SIMD=avx2`")[3:] == ["0 / 0 / not run / 0", "0", "2", "33.0 s", "no"]
    assert row(text, "`VK_SIMD=generic`")[2:6] == [
        "the C library's logf", "0 / 0 / 0 / 0", "1", "not run"]
    assert row(text, "`VK_SIMD=generic`")[-1] == "no"


@pytest.mark.parametrize("dims, expected", [(384, 396), (385, 428), (1, 44), (32, 44)])
def test_code_layout_pads_each_row_to_a_block(dims, expected):
    assert report.code_bytes_per_row(dims) == expected
