import pytest

from persist_doubles import MemoryProvider


@pytest.fixture
def provider():
    return MemoryProvider()
