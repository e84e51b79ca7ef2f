"""Repeats every kind of call of the module, successes and failures, and prints as JSON how much
memory each kind leaves behind: Python memory blocks (sys.getallocatedblocks) and resident set
size. Run by test_resources.py in a process of its own (CPython: PyPy has no block count)."""
import gc
import json
import os
import sys

import vornish_ketrel as vk

REPEATS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
N = 256
ROWS = [[float((i * 7 + j) % 11) for j in range(8)] for i in range(N)]
WEIGHTS = [float(i % 13) + 0.5 for i in range(N)]
CLASSES = [[0.25, 0.75] if i % 3 else [0.9, 0.1] for i in range(N)]


class Refuses:
    def __float__(self):
        raise ValueError("refused")


def selection_with_strategies():
    s = vk.Selection()
    s.add_weighting_strategy(WEIGHTS, 1.0)
    s.add_diversifying_strategy(ROWS, 1.0)
    s.add_balancing_strategy(CLASSES, [0.5, 0.5], 1.0)
    return s


SELECTION = vk.Selection()
SIMILARITY = vk.Similarity(ROWS[:64])
TYPICALITY = vk.Typicality(ROWS)
SMALL_ROWS = ROWS[:12]

CASES = {
    "Selection()": lambda: vk.Selection(),
    "Selection(1)": lambda: vk.Selection(1),
    "add_weighting_strategy": lambda: vk.Selection().add_weighting_strategy(WEIGHTS, 1.0),
    "add_weighting_strategy, None element":
        lambda: SELECTION.add_weighting_strategy(WEIGHTS + [None], 1.0),
    "add_weighting_strategy, user ValueError":
        lambda: SELECTION.add_weighting_strategy(WEIGHTS + [Refuses()], 1.0),
    "add_weighting_strategy, str": lambda: SELECTION.add_weighting_strategy("abc", 1.0),
    "add_diversifying_strategy": lambda: vk.Selection().add_diversifying_strategy(ROWS, 1.0),
    "add_diversifying_strategy, uneven":
        lambda: SELECTION.add_diversifying_strategy(ROWS + [[1.0]], 1.0),
    "add_balancing_strategy":
        lambda: vk.Selection().add_balancing_strategy(CLASSES, [0.5, 0.5], 1.0),
    "add_balancing_strategy, uneven":
        lambda: SELECTION.add_balancing_strategy(CLASSES + [[1.0]], [0.5, 0.5], 1.0),
    "add_balancing_strategy, target mismatch":
        lambda: SELECTION.add_balancing_strategy(CLASSES, [1.0], 1.0),
    "add_balancing_strategy, empty": lambda: SELECTION.add_balancing_strategy([], [], 1.0),
    "run_selection": lambda: selection_with_strategies().run_selection(N, 8),
    "run_selection, incompatible shapes": lambda: selection_with_strategies().run_selection(3, 1),
    "run_selection, impossible pick count": lambda: SELECTION.run_selection(3, 2 ** 63),
    "run_selection, negative": lambda: SELECTION.run_selection(-1, 1),
    "run_selection, keywords":
        lambda: SELECTION.run_selection(n_samples_to_select=2, n_total_samples=4),
    "Similarity": lambda: vk.Similarity(ROWS),
    "Similarity, empty": lambda: vk.Similarity([]),
    "calculate_similarity": lambda: SIMILARITY.calculate_similarity(ROWS),
    "calculate_similarity, wrong width": lambda: SIMILARITY.calculate_similarity([[1.0, 2.0]]),
    "calculate_similarity, int row": lambda: SIMILARITY.calculate_similarity([ROWS[0], 3]),
    "Typicality": lambda: vk.Typicality(ROWS),
    "calculate_typicality": lambda: TYPICALITY.calculate_typicality(5),
    "calculate_typicality, zero": lambda: TYPICALITY.calculate_typicality(0),
    "calculate_typicality, negative": lambda: TYPICALITY.calculate_typicality(-1),
}
if hasattr(vk, "TwoDimEmbedding"):
    EMBEDDING = vk.TwoDimEmbedding(SMALL_ROWS)
    CASES.update({
        "TwoDimEmbedding": lambda: vk.TwoDimEmbedding(ROWS),
        "TwoDimEmbedding, short row": lambda: vk.TwoDimEmbedding(SMALL_ROWS + [[1.0]]),
        "calculate_2d_embedding": lambda: EMBEDDING.calculate_2d_embedding(),
        "calculate_2d_embedding, one row":
            lambda: vk.TwoDimEmbedding([[1.0, 2.0]]).calculate_2d_embedding(),
    })


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def repeat(call, times):
    for _ in range(times):
        try:
            call()
        except BaseException:  # noqa: BLE001 - failures are among the calls measured
            pass


def growth(call):
    repeat(call, REPEATS // 10)  # caches, free lists and arenas settle first
    gc.collect()
    blocks, resident = sys.getallocatedblocks(), resident_bytes()
    repeat(call, REPEATS)
    gc.collect()
    return {"blocks": sys.getallocatedblocks() - blocks, "bytes": resident_bytes() - resident}


if __name__ == "__main__":
    print(json.dumps({name: growth(call) for name, call in CASES.items()}))
