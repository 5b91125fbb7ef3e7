"""Parsing of strategy source, with the checks of safe mode."""

import ast

# modules a strategy in safe mode may not import (a package's submodules neither)
UNSAFE_MODULES = frozenset([
    "os", "sys", "subprocess", "shutil", "socket", "ctypes", "importlib",
    "builtins", "__builtin__", "multiprocessing", "threading", "_thread",
    "signal", "pty", "pickle", "marshal", "shelve", "code", "codeop",
    "inspect", "gc", "resource", "posix", "nt", "pathlib", "tempfile",
    "io", "runpy", "urllib", "http", "ftplib", "telnetlib", "smtplib",
])

# names a strategy in safe mode may not use
UNSAFE_NAMES = frozenset([
    "__import__", "exec", "eval", "compile", "execfile", "globals",
    "vars", "getattr", "setattr", "delattr", "breakpoint", "__builtins__",
])


class UnsafeStrategyError(ValueError):
    """A strategy uses a construct that safe mode does not allow."""


def _refuse(node, what):
    exc = UnsafeStrategyError("unsafe strategy code at line {}: {}".format(
        getattr(node, "lineno", "?"), what))
    try:
        from talvery.const import EXC_TYPE
        exc.talvery_exc = EXC_TYPE.USER_EXC
    except ImportError:
        pass
    raise exc


class _SafetyCheck(ast.NodeVisitor):
    def visit_Import(self, node):
        for alias in node.names:
            if alias.name.split(".")[0] in UNSAFE_MODULES:
                _refuse(node, "import of {}".format(alias.name))
        self.generic_visit(node)

    def visit_ImportFrom(self, node):
        if node.level == 0 and node.module and node.module.split(".")[0] in UNSAFE_MODULES:
            _refuse(node, "import from {}".format(node.module))
        self.generic_visit(node)

    def visit_Name(self, node):
        if node.id in UNSAFE_NAMES:
            _refuse(node, "use of {}".format(node.id))
        self.generic_visit(node)

    def visit_Attribute(self, node):
        if node.attr.startswith("__") and node.attr.endswith("__"):
            _refuse(node, "access to attribute {}".format(node.attr))
        self.generic_visit(node)


def ast_parse(source, safe_mode):
    """The module syntax tree of ``source``.

    In safe mode a tree using an unsafe construct (imports of system modules,
    ``__import__``, ``exec``, ``eval``, dunder attributes, ...) raises
    ``UnsafeStrategyError``. A source that does not parse is returned as it
    is, so that compiling it reports the syntax error like any other.
    """
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return source
    if safe_mode:
        _SafetyCheck().visit(tree)
    return tree
