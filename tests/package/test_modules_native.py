import importlib
import importlib.machinery

import pytest

# Every deliverable is a compiled extension; a .py stand-in would shadow it.
DELIVERABLES = ["talvery.wendrel"]


@pytest.mark.parametrize("name", DELIVERABLES)
def test_deliverable_is_extension_module(name):
    mod = importlib.import_module(name)
    assert mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_wendrel_is_empty():
    import talvery.wendrel as w
    assert [n for n in vars(w) if not n.startswith("__")] == []
