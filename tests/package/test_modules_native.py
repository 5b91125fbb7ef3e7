import importlib
import importlib.machinery

import pytest

# Every deliverable is a compiled extension; a .py stand-in would shadow it.
DELIVERABLES = [
    "talvery.const",
    "talvery.wendrel",
    "talvery.utils.exception",
    "talvery.utils.i18n",
    "talvery.utils.repr",
    "talvery.utils.vintari",
    "talvery.utils.nuvaret",
    "talvery.utils.ruvisk",
    "talvery.utils.yarrowel",
    "talvery.utils.brennog",
    "talvery.utils.tosvik",
    "talvery.utils.risk",
    "talvery.utils.glimmard",
    "talvery.model.instrument",
    "talvery.model.bar",
    "talvery.model.tick",
    "talvery.model.snapshot",
    "talvery.data.brastel",
    "talvery.data.ostravin",
    "talvery.data.kestival",
    "talvery.data.ombrist",
    "talvery.data.adjust",
    "talvery.data.vesquin",
    "talvery.data.ambrisk",
    "talvery.data.fenwold",
    "talvery.data.pendrake",
    "talvery.data.tellquist",
    "talvery.data.corrandel",
    "talvery.data.quendor",
    "talvery.data.harnova",
]


@pytest.mark.parametrize("name", DELIVERABLES)
def test_deliverable_is_extension_module(name):
    mod = importlib.import_module(name)
    assert mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_wendrel_is_empty():
    import talvery.wendrel as w
    assert [n for n in vars(w) if not n.startswith("__")] == []
