import importlib
import importlib.machinery
import os

import pytest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "src")


def _system_modules():
    """talvery.<package>.<module> for every src/<package>/<module>.cpp or folder
    src/<package>/<module>/, and talvery.<module> for src/<module>.cpp."""
    names = set()
    for entry in os.listdir(SRC):
        path = os.path.join(SRC, entry)
        if entry.endswith(".cpp"):
            names.add(entry[:-4])
        elif os.path.isdir(path) and entry not in ("kernels", "toolkit"):
            for sub in os.listdir(path):
                if sub.endswith(".cpp"):
                    names.add(entry + "." + sub[:-4])
                elif os.path.isdir(os.path.join(path, sub)) and any(
                        f.endswith(".cpp") for f in os.listdir(os.path.join(path, sub))):
                    names.add(entry + "." + sub)
    names.discard("_toolkit")  # the test-only module
    return sorted("talvery." + n for n in names)


MODULES = _system_modules()


def test_the_sources_hold_the_modules():
    assert {"talvery.const", "talvery.model.bar", "talvery.utils.risk", "talvery.data.kestival"} <= set(MODULES)


# Every module of the system is a compiled extension; a .py stand-in would shadow it.
@pytest.mark.parametrize("name", MODULES)
def test_module_is_an_extension_module(name):
    mod = importlib.import_module(name)
    assert mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_wendrel_is_empty():
    import talvery.wendrel as w
    assert [n for n in vars(w) if not n.startswith("__")] == []
