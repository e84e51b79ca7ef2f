import os
import platform

import pytest

import vornish_ketrel as vk

IS_PYPY = platform.python_implementation() == "PyPy"
# Set by scripts/test-sanitizers.sh. AddressSanitizer's operator new ends the process instead of
# throwing bad_alloc, and its quarantine keeps freed memory resident; tests that need a failing
# allocation to raise MemoryError, or a steady resident size, leave those parts out then.
SANITIZED = os.environ.get("VK_SANITIZED") == "1"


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
