"""Puts tools/ (the bundle writer) and tests/ (the reference implementations
the tests hold the native modules to) on sys.path, so a benchmark run as a
script times against the very code the tests compare with."""

import os
import sys

_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

for _name in ("tools", "tests"):
    _dir = os.path.join(_ROOT, _name)
    if _dir not in sys.path:
        sys.path.insert(1, _dir)
