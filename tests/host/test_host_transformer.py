import ast

import pytest

from talvery.utils.transformer import UnsafeStrategyError, ast_parse

SAFE = """
import numpy as np
from math import sqrt

def init(context):
    context.s = "000001.XSHE"

def handle_bar(context, bar_dict):
    x = np.mean([1, 2]) + sqrt(4)
"""


@pytest.mark.parametrize("safe_mode", [False, True, 1])
def test_a_plain_strategy_gives_a_tree_that_compiles(safe_mode):
    tree = ast_parse(SAFE, safe_mode)
    assert isinstance(tree, ast.Module)
    scope = {}
    exec(compile(tree, "strategy.py", "exec"), scope)
    assert callable(scope["handle_bar"])


@pytest.mark.parametrize("source", [
    "import os",
    "import os.path as p",
    "from subprocess import call",
    "import sys",
    "__import__('os')",
    "exec('1')",
    "eval('1')",
    "x = ().__class__.__bases__",
    "def f(context):\n    return context.__dict__",
])
def test_safe_mode_refuses_unsafe_code(source):
    with pytest.raises(UnsafeStrategyError, match="line"):
        ast_parse(source, True)
    assert isinstance(ast_parse(source, False), ast.Module)


def test_unparsable_source_is_left_to_the_compile_step():
    source = "def broken(:\n"
    assert ast_parse(source, True) == source
    with pytest.raises(SyntaxError):
        compile(ast_parse(source, True), "strategy.py", "exec")
