"""Shared timing helper of the Python benchmarks."""
import time


def best_of(repeats, call):
    """The shortest of `repeats` timed calls of `call`, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best
