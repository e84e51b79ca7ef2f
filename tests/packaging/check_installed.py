"""Run by scripts/check-packaging.sh inside a throwaway venv that holds only the installed wheel
(no numpy, no test packages): the module imports, every class works on plain lists, and the
type stubs were installed beside it."""
import math
import sysconfig
from pathlib import Path

import vornish_ketrel as vk

rows = [[0.0, 0.0], [0.0, 1.0], [5.0, 5.0], [9.0, 0.0]]
selection = vk.Selection()
selection.add_diversifying_strategy(rows, 1.0)
assert selection.run_selection(4, 2) == [0, 3]
assert len(vk.Typicality(rows).calculate_typicality(2)) == 4
scores = vk.Similarity([[0.0, 0.0]]).calculate_similarity([[1.0, 0.0], [3.0, 0.0]])
assert [round(s, 6) for s in scores] == [round(math.exp(-0.5), 6), round(math.exp(-1.5), 6)]
assert len(vk.TwoDimEmbedding(rows).calculate_2d_embedding()) == 4

stubs = Path(sysconfig.get_paths()["purelib"]) / "vornish_ketrel-stubs"
assert (stubs / "__init__.pyi").is_file(), f"no stubs in {stubs}"
assert (stubs / "py.typed").is_file(), f"no py.typed in {stubs}"
print(f"installed wheel works: {Path(vk.__file__).name}")
