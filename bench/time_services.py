"""Times each service once on clustered rows, in whichever build of the module this interpreter
has installed, and prints the times with a hash of the results as one JSON line. Run it in two
venvs alternately to compare two builds (e.g. `pip install .` against a portable wheel):

    python bench/time_services.py

Needs numpy. The hash covers a layout of 9,000 × 32 (approximate path), typicality, similarity
and a combined selection: two builds that compute the same bits print the same hash."""
import hashlib
import json
import time

import numpy as np
import vornish_ketrel as vk


def clustered(rng, n, d, k):
    centres = rng.standard_normal((k, d)).astype(np.float32) * 4
    return centres[rng.integers(0, k, n)] + rng.standard_normal((n, d)).astype(np.float32)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def result_hash():
    rng = np.random.default_rng(3)
    x = clustered(rng, 9000, 32, 10)
    selection = vk.Selection()
    selection.add_diversifying_strategy(x, 1.0)
    selection.add_weighting_strategy(list(rng.random(9000)), 0.5)
    digest = hashlib.sha256()
    for values in (vk.TwoDimEmbedding(x).calculate_2d_embedding(),
                   vk.Typicality(x).calculate_typicality(15),
                   vk.Similarity(x[:500]).calculate_similarity(x[500:1500]),
                   selection.run_selection(9000, 50)):
        digest.update(np.array(values, dtype=np.float64).tobytes())
    return digest.hexdigest()[:16]


def main():
    rng = np.random.default_rng(1)
    rows = clustered(rng, 5000, 384, 20)
    queries = clustered(rng, 3000, 384, 20)
    pool = clustered(rng, 30000, 384, 20)
    layout_rows = clustered(rng, 20000, 50, 20)
    selection = vk.Selection()
    selection.add_diversifying_strategy(pool, 1.0)
    print(json.dumps({
        "module": vk.__file__,
        "typicality_5000x384": timed(lambda: vk.Typicality(rows).calculate_typicality(20)),
        "similarity_3000x3000x384":
            timed(lambda: vk.Similarity(rows[:3000]).calculate_similarity(queries)),
        "selection_30000x384_100": timed(lambda: selection.run_selection(30000, 100)),
        "layout_20000x50": timed(lambda: vk.TwoDimEmbedding(layout_rows).calculate_2d_embedding()),
        "result_hash": result_hash(),
    }))


if __name__ == "__main__":
    main()
