import os
import os
import platform
import subprocess
import sys
import textwrap

import pytest

import vornish_ketrel as vk

IS_PYPY = platform.python_implementation() == "PyPy"
# Set by scripts/test-sanitizers.sh. AddressSanitizer's operator new ends the process instead of
# throwing bad_alloc, and its quarantine keeps freed memory resident; tests that need a failing
# allocation to raise MemoryError, or a steady resident size, leave those parts out then.
SANITIZED = os.environ.get("VK_SANITIZED") == "1"


HERE = os.path.dirname(os.path.abspath(__file__))


def python_process(code, timeout=120, env=None):
    """Runs `code` in a fresh process of this interpreter, from this folder; it must succeed."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=env, cwd=HERE)
    assert done.returncode == 0, done.stderr[-3000:]
    return done


def internal_failure(call):
    """Runs `call`, which must raise the internal-failure exception; returns its message."""
    with pytest.raises(BaseException) as caught:
        call()
    assert not isinstance(caught.value, Exception), repr(caught.value)
    assert type(caught.value).__bases__ == (BaseException,)
    assert len(caught.value.args) == 1
    return caught.value.args[0]


@pytest.fixture
def selection():
    return vk.Selection()
