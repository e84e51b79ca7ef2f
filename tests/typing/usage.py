"""Typed use of the module, checked two ways.

`mypy --strict --warn-unused-ignores` checks it against the installed stubs: the calls in
`accepted` must type-check with the result types given, and every call in `rejected` must be an
error (its ignore comment would otherwise be reported as unused). Running the file checks that
the calls in `accepted` work and return what the stubs promise.
"""
from __future__ import annotations

import array

import numpy as np
from typing_extensions import assert_type

import vornish_ketrel as vk

ROWS = [[0.0, 0.0], [0.0, 1.0], [5.0, 5.0], [9.0, 0.0]]


def accepted() -> None:
    selection = vk.Selection()
    selection.add_weighting_strategy([0.2, 0.9, 0.5, 0.4], 1.0)
    selection.add_weighting_strategy(array.array("f", [1, 1, 1, 1]), strength=1)
    selection.add_diversifying_strategy(np.array(ROWS, dtype=np.float32), np.float32(0.5))
    selection.add_balancing_strategy(((1, 0), (0, 1), (1, 0), (0, 1)), [0.5, 0.5], 2.0)
    picks = selection.run_selection(4, n_samples_to_select=np.int64(2))
    assert_type(picks, list[int])
    assert len(picks) == 2 and all(type(i) is int for i in picks)

    typicality = vk.Typicality(embeddings=ROWS).calculate_typicality(2)
    assert_type(typicality, list[float])
    assert len(typicality) == 4 and all(type(t) is float for t in typicality)

    scores = vk.Similarity(ROWS[:2]).calculate_similarity(np.array(ROWS))
    assert_type(scores, list[float])
    assert len(scores) == 4 and all(type(s) is float for s in scores)

    points = vk.TwoDimEmbedding([list(row) for row in np.eye(3)]).calculate_2d_embedding()
    assert_type(points, list[tuple[float, float]])
    assert len(points) == 3
    assert all(type(p) is tuple and len(p) == 2 and all(type(c) is float for c in p)
               for p in points)


def rejected() -> None:
    """Never called: each line must fail type checking."""
    vk.Selection(1)  # type: ignore[call-arg]
    vk.Selection().add_weighting_strategy("0.5", 1.0)  # type: ignore[arg-type]
    vk.Selection().add_weighting_strategy([0.5], strength="1")  # type: ignore[arg-type]
    vk.Selection().add_diversifying_strategy(ROWS)  # type: ignore[call-arg]
    vk.Selection().add_diversifying_strategy([0.0, 1.0], 1.0)  # type: ignore[list-item]
    vk.Selection().run_selection(4, 2.0)  # type: ignore[arg-type]
    vk.Selection().run_selection(4, 2, [])  # type: ignore[call-arg]
    vk.Typicality("abc")  # type: ignore[arg-type]
    vk.Typicality(ROWS).calculate_typicality(num_neighbors=3)  # type: ignore[call-arg]
    vk.TwoDimEmbedding(ROWS).calculate_2d_embedding(2)  # type: ignore[call-arg]
    vk.Similarity(key_embeddings=ROWS).calculate_similarity({1.0, 2.0})  # type: ignore[arg-type]
    picks: list[str] = vk.Selection().run_selection(1, 1)  # type: ignore[assignment]
    x, y, z = vk.TwoDimEmbedding(ROWS).calculate_2d_embedding()[0]  # type: ignore[misc]

    class Derived(vk.Selection):  # type: ignore[misc]
        pass

    vk.InternalFailure  # type: ignore[attr-defined]


if __name__ == "__main__":
    accepted()
    print("typed usage: all calls behave as the stubs say")
