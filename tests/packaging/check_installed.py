"""Run inside a throwaway venv that holds only the installed wheel (no numpy, no test packages):
by scripts/wheels.sh --check in clean Debian roots, and by scripts/check-packaging.sh. The module
imports, every class works on plain lists, a layout of 8,000 rows runs the worker pool and the
approximate neighbour search, the BLAS starts no thread, and the type stubs were installed beside
it. In a repaired wheel (a vornish_ketrel.libs directory beside the module) the native
libraries the module needs must come from that directory, not from the system."""
import math
import os
import random
import sysconfig
from pathlib import Path

# A threaded BLAS would start this many threads when it loads.
os.environ["OPENBLAS_NUM_THREADS"] = "8"


def thread_count():
    return len(os.listdir("/proc/self/task"))


threads_at_start = thread_count()
import vornish_ketrel as vk  # noqa: E402  (after the BLAS's setting)

rows = [[0.0, 0.0], [0.0, 1.0], [5.0, 5.0], [9.0, 0.0]]
selection = vk.Selection()
selection.add_weighting_strategy([0.2, 0.9, 0.5, 0.4], 1.0)
selection.add_diversifying_strategy(rows, 1.0)
assert selection.run_selection(4, 2) == [1, 3]
scores = vk.Similarity([[0.0, 0.0]]).calculate_similarity([[1.0, 0.0], [3.0, 0.0]])
assert [round(s, 6) for s in scores] == [round(math.exp(-0.5), 6), round(math.exp(-1.5), 6)]

# Eight well separated clusters in 16 dimensions; every BLAS product above runs on this thread.
rng = random.Random(7)
centres = [[rng.uniform(-20.0, 20.0) for _ in range(16)] for _ in range(8)]
labels = [i % 8 for i in range(8000)]
points = [[c + rng.gauss(0.0, 1.0) for c in centres[label]] for label in labels]
typicality = vk.Typicality(points[:2000]).calculate_typicality(10)
assert len(typicality) == 2000 and all(0.0 < t <= 1.0 for t in typicality)
assert thread_count() == threads_at_start, "the BLAS started threads"

layout = vk.TwoDimEmbedding(points).calculate_2d_embedding()
assert len(layout) == 8000 and all(math.isfinite(x) and math.isfinite(y) for x, y in layout)
# The layout keeps the clusters apart: a sample's nearest point lies in its own cluster.
same = 0
for i in range(0, 8000, 40):
    nearest = min((j for j in range(8000) if j != i),
                  key=lambda j: (layout[j][0] - layout[i][0]) ** 2 + (layout[j][1] - layout[i][1]) ** 2)
    same += labels[nearest] == labels[i]
assert same >= 0.95 * 200, f"only {same} of 200 sampled points lie beside their own cluster"

module_dir = Path(vk.__file__).parent
bundled = module_dir / "vornish_ketrel.libs"
if bundled.is_dir():
    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps if "/" in line}
    runtimes = [p for p in mapped
                if any(name in Path(p).name for name in ("gomp", "openblas", "stdc++", "gfortran"))]
    assert any("gomp" in Path(p).name for p in runtimes), "no OpenMP runtime loaded"
    strays = [p for p in runtimes if Path(p).parent != bundled]
    assert not strays, f"libraries from outside the wheel: {strays}"

stubs = Path(sysconfig.get_paths()["purelib"]) / "vornish_ketrel-stubs"
assert (stubs / "__init__.pyi").is_file(), f"no stubs in {stubs}"
assert (stubs / "py.typed").is_file(), f"no py.typed in {stubs}"
print(f"installed wheel works: {Path(vk.__file__).name}")
