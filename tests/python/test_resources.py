"""Memory and processes: no call leaks memory or references, an allocation that fails raises
MemoryError and the process goes on, and a forked child can still compute a 2D embedding."""
import json
import os
import subprocess
import sys

import pytest

import vornish_ketrel as vk
from conftest import IS_PYPY, SANITIZED, python_process

HERE = os.path.dirname(os.path.abspath(__file__))
HAS_EMBEDDING = hasattr(vk, "TwoDimEmbedding")


def run_python(code, timeout=120, env=None):
    return python_process(code, timeout, env).stdout


@pytest.mark.skipif(IS_PYPY, reason="PyPy has no count of allocated blocks or references")
def test_thousands_of_calls_of_every_kind_leave_no_memory_behind():
    # One thread for the reducer: what is measured is memory, and a busy machine makes the
    # pool's barriers slow. Under the sanitizers every call is many times slower; 2,000 calls
    # still show a leak of one block per call well above the threshold.
    env = dict(os.environ, OMP_NUM_THREADS="1")
    repeats = "2000" if SANITIZED else "10000"
    done = subprocess.run([sys.executable, os.path.join(HERE, "probe_leaks.py"), repeats],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
                          timeout=600)
    assert done.returncode == 0
    growth = json.loads(done.stdout)
    leaking = {name: g for name, g in growth.items()
               if g["blocks"] > 50 or (g["bytes"] > 2 * 2 ** 20 and not SANITIZED)}
    assert leaking == {}


def references(value, seen=None):
    """Reference count of `value` and of every list, tuple and element inside it."""
    seen = {} if seen is None else seen
    if id(value) not in seen:
        seen[id(value)] = (value, sys.getrefcount(value))
        if isinstance(value, (list, tuple)):
            for item in value:
                references(item, seen)
    return {key: count for key, (_, count) in seen.items()}


class Refuses:
    def __init__(self, error_class):
        self.error_class = error_class

    def __float__(self):
        raise self.error_class("refused")  # a new one each time: a kept one would keep a frame


def rows(n, d=3, offset=0.5):
    return [[i * 1.25 + j + offset for j in range(d)] for i in range(n)]


def reference_cases():
    weights = [i + 0.5 for i in range(6)]
    cases = [
        ("weighting", vk.Selection, "add_weighting_strategy", (weights, 1.5)),
        ("weighting, TypeError", vk.Selection, "add_weighting_strategy",
         (weights + [Refuses(TypeError)], 1.5)),
        ("weighting, ValueError", vk.Selection, "add_weighting_strategy",
         (weights + [Refuses(ValueError)], 1.5)),
        ("diversifying", vk.Selection, "add_diversifying_strategy", (rows(6), 2.5)),
        ("diversifying, uneven", vk.Selection, "add_diversifying_strategy",
         (rows(6) + [[1.5]], 2.5)),
        ("balancing", vk.Selection, "add_balancing_strategy", (rows(6, 2), [0.25, 0.75], 0.5)),
        ("balancing, uneven", vk.Selection, "add_balancing_strategy",
         (rows(6, 2) + [[1.5]], [0.25, 0.75], 0.5)),
        ("balancing, mismatch", vk.Selection, "add_balancing_strategy",
         (rows(6, 2), [0.25, 0.5, 0.25], 0.5)),
        ("run", vk.Selection, "run_selection", (10 ** 3, 7)),
        ("run, overflow", vk.Selection, "run_selection", (2 ** 64 + 1, 7)),
        ("similarity", lambda: vk.Similarity(rows(4)), "calculate_similarity", (rows(5),)),
        ("similarity, wrong width", lambda: vk.Similarity(rows(4)), "calculate_similarity",
         (rows(5, 2),)),
        ("typicality", lambda: vk.Typicality(rows(6)), "calculate_typicality", (10 ** 3,)),
        ("typicality, zero", lambda: vk.Typicality(rows(6)), "calculate_typicality", (0,)),
    ]
    return [pytest.param(*case[1:], id=case[0]) for case in cases]


@pytest.mark.skipif(IS_PYPY, reason="PyPy has no reference counts to read")
@pytest.mark.parametrize("make, method, arguments", reference_cases())
def test_calls_leave_the_reference_counts_of_their_arguments_unchanged(make, method, arguments):
    bound = getattr(make(), method)
    before = references(arguments)
    try:
        result = bound(*arguments)
    except BaseException:  # noqa: BLE001 - failures must not keep references either
        result = None
    assert references(arguments) == before
    if isinstance(result, list):
        assert sys.getrefcount(result) == 2
        assert all(sys.getrefcount(result[i]) == 2 for i in range(len(result))
                   if type(result[i]) is float)


@pytest.mark.skipif(IS_PYPY, reason="PyPy has no reference counts to read")
def test_constructors_and_results_hold_no_extra_references():
    keys = rows(5)
    before = references(keys)
    objects = [vk.Similarity(keys), vk.Typicality(keys)]
    if HAS_EMBEDDING:
        objects.append(vk.TwoDimEmbedding(keys))
        layout = objects[-1].calculate_2d_embedding()
        assert sys.getrefcount(layout) == 2
        assert all(sys.getrefcount(layout[i]) == 2 for i in range(len(layout)))
        assert all(sys.getrefcount(layout[i][c]) == 2 for i in range(len(layout)) for c in (0, 1))
    assert references(keys) == before


# Allocation failures. The limit on the address space leaves some room above what the process
# already holds: enough for the interpreter to go on, too little for the calls below.
LIMITED = """
    import array, json, resource, sys
    import vornish_ketrel as vk

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    rows = [[float((i * 7 + j) % 11) for j in range(16)] for i in range(3000)]
    wide = array.array("d", bytes(8 * 30_000_000))
    objects = {"similarity": vk.Similarity(rows), "typicality": vk.Typicality(rows),
               "selection": vk.Selection()}
    objects["selection"].add_diversifying_strategy(rows, 1.0)
    calls = CALLS
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    room = ROOM * 2 ** 20
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, hard))
    seen = {}
    for name, call in calls.items():
        try:
            call()
            seen[name] = "returned"
        except BaseException as error:
            seen[name] = type(error).__name__
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    for name, call in calls.items():
        result = call()
        assert type(result) in (list, type(None)), name
    print(json.dumps(seen))
"""


@pytest.mark.skipif(SANITIZED, reason="needs allocations that fail; ASan's operator new aborts")
def test_allocations_that_fail_raise_memory_error_and_the_process_goes_on():
    # Typicality with every other row as a neighbour needs the 3,000 x 2,999 neighbour matrix
    # and as many candidates; similarity holds a few blocks of codes only, so it goes through.
    calls = """{
        "run_selection": lambda: vk.Selection().run_selection(100_000_000, 1),
        "weights": lambda: vk.Selection().add_weighting_strategy(wide, 1.0),
        "calculate_typicality": lambda: objects["typicality"].calculate_typicality(2999),
        "diversifying run_selection": lambda: objects["selection"].run_selection(3000, 2),
        "calculate_similarity": lambda: objects["similarity"].calculate_similarity(rows),
    }"""
    seen = json.loads(run_python(LIMITED.replace("CALLS", calls).replace("ROOM", "64"),
                                 timeout=300))
    # Distances are measured in place (no BLAS, no work buffer): a diversifying pick needs no
    # memory beyond the strategy's own, allocated before the limit, and similarity holds a few
    # blocks of codes only.
    assert seen.pop("diversifying run_selection") == "returned"
    assert seen.pop("calculate_similarity") == "returned"
    assert seen == dict.fromkeys(seen, "MemoryError") and len(seen) == 3


@pytest.mark.skipif(not HAS_EMBEDDING, reason="TwoDimEmbedding not built yet")
@pytest.mark.skipif(SANITIZED, reason="needs allocations that fail; ASan's operator new aborts")
@pytest.mark.xfail(reason="libgomp ends the process when it cannot start a worker thread")
def test_embedding_short_of_memory_raises_memory_error_and_the_process_goes_on():
    calls = """{
        "calculate_2d_embedding": lambda: vk.TwoDimEmbedding(rows).calculate_2d_embedding(),
    }"""
    seen = json.loads(run_python(LIMITED.replace("CALLS", calls).replace("ROOM", "8"),
                                 timeout=300))
    assert seen == {"calculate_2d_embedding": "MemoryError"}


@pytest.mark.skipif(not HAS_EMBEDDING, reason="TwoDimEmbedding not built yet")
@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_forked_child_computes_an_embedding_after_the_parent_used_the_pool():
    code = """
        import multiprocessing, os, time
        import vornish_ketrel as vk

        rows = [[float((i * 7 + j) % 11) for j in range(8)] for i in range(300)]

        def layout(_=None):
            return vk.TwoDimEmbedding(rows).calculate_2d_embedding()

        expected = layout()  # the parent's pool is running now
        pid = os.fork()
        if pid == 0:
            os._exit(0 if layout() == expected else 3)
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                raise SystemExit("the forked child hangs")
            time.sleep(0.05)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        # What data-loading code does: a pool of forked workers, each computing layouts.
        with multiprocessing.get_context("fork").Pool(2) as pool:
            results = pool.map_async(layout, range(4)).get(timeout=60)
        assert all(result == expected for result in results)
        # And the parent's own pool still works.
        assert layout() == expected
        print("ok")
    """
    assert run_python(code, timeout=180).strip() == "ok"
