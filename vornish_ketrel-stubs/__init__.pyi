"""Selection, similarity, typicality and 2D layout over embeddings (native module).

Inputs are read as sequences: lists and tuples of numbers, numpy arrays, array.array, or any
indexable iterable of values with ``__float__`` (or ``__index__``). A str is refused. All
arithmetic is single precision; results are new lists of Python ints, floats or (x, y) tuples.
"""

from collections.abc import Iterator
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeVar, final

from typing_extensions import Self, TypeAlias

__all__ = ["Selection", "Typicality", "TwoDimEmbedding", "Similarity"]

_T_co = TypeVar("_T_co", covariant=True)

class _Values(Protocol[_T_co]):
    # What the module reads as a sequence: it must be indexable (the sequence check) and is
    # then read in iteration order. Lists, tuples, numpy arrays and array.array all qualify.
    def __getitem__(self, index: Any, /) -> Any: ...
    def __iter__(self) -> Iterator[_T_co]: ...

_Float: TypeAlias = SupportsFloat | SupportsIndex
# One value per sample, or one embedding.
_Vector: TypeAlias = _Values[_Float]
# One row per sample; a 2D numpy array of float32 or float64 is read directly.
_Rows: TypeAlias = _Values[_Vector]

@final
class Selection:
    """Greedy selection of samples that combines weighting, diversifying and balancing
    strategies, each with a strength.

    Every pick maximises the sum over strategies of strength * ln(objective with the candidate
    added). Strategies keep their state across runs.
    """

    def __new__(cls) -> Self: ...
    def add_weighting_strategy(self, weights: _Vector, strength: _Float) -> None:
        """Prefer samples with a large weight (for example their typicality)."""

    def add_diversifying_strategy(self, embeddings: _Rows, strength: _Float) -> None:
        """Prefer samples far from those already chosen."""

    def add_balancing_strategy(
        self, class_distributions: _Rows, target: _Vector, strength: _Float
    ) -> None:
        """Steer the class make-up of the chosen samples towards `target`.

        Raises ValueError when the rows of `class_distributions` differ in length.
        """

    def run_selection(
        self, n_total_samples: SupportsIndex, n_samples_to_select: SupportsIndex
    ) -> list[int]:
        """Choose `n_samples_to_select` of `n_total_samples` candidates; returns their indices
        in the order of choice. Raises OverflowError for a negative count."""

@final
class Typicality:
    """How densely the nearest neighbours surround each embedding of a fixed set."""

    def __new__(cls, embeddings: _Rows) -> Self: ...
    def calculate_typicality(self, num_nearest_neighbors: SupportsIndex) -> list[float]:
        """One score in [0, 1] per embedding, from its `num_nearest_neighbors` nearest others;
        needs at least two embeddings and a positive count."""

@final
class TwoDimEmbedding:
    """A 2D layout of a fixed set of embeddings with the PaCMAP method."""

    def __new__(cls, embeddings: _Rows) -> Self: ...
    def calculate_2d_embedding(self) -> list[tuple[float, float]]:
        """One (x, y) point per embedding, in input order. Raises RuntimeError
        ("Error during 2D embedding calculation: PaCMap error: ...") with fewer than two
        embeddings or empty rows."""

@final
class Similarity:
    """Scores query embeddings by their distance to the nearest of fixed key embeddings."""

    def __new__(cls, key_embeddings: _Rows) -> Self:
        """Raises ValueError when `key_embeddings` is empty."""

    def calculate_similarity(self, query_embeddings: _Rows) -> list[float]:
        """exp(-distance to the nearest key / mean of those distances over the batch), one
        score in [0, 1] per query, in query order."""
