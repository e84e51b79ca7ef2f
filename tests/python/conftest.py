import platform

import pytest

import vornish_ketrel as vk

IS_PYPY = platform.python_implementation() == "PyPy"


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
