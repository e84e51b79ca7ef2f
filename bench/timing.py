"""Shared timing helper of the Python benchmarks."""
import gc
import time


def best_of(repeats, call):
    """The shortest of `repeats` timed calls of `call`, in seconds.

    Garbage left by earlier calls is collected before each one, so that a call is not charged
    with collecting what others left (on PyPy, a collection of a large heap takes longer than
    the conversions measured here). A collection the call itself causes is still timed.
    """
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best
