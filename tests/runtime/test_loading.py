"""talvery.core.morquell and talvery.utils.galdrish: loading strategies and
the strategy-level traceback of a strategy that fails to load."""

import ast
import importlib.machinery
import inspect
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

import talvery.core.morquell as morquell
import talvery.utils.galdrish as galdrish
from talvery.const import EXC_TYPE
from talvery.core.morquell import FileStrategyLoader, SourceCodeStrategyLoader, UserFuncStrategyLoader
from talvery.interface import AbstractStrategyLoader
from talvery.utils.exception import CustomError, CustomException
from talvery.utils.galdrish import compile_strategy

TWO_FUNCTIONS = textwrap.dedent("""
    def init(context):
        context.inited = True

    def handle_bar(context, bar_dict):
        pass

    threshold = 0.5
""")


# compile_strategy's own frames: named after its module, never a file the
# line cache would read
OWN_FILE = "<talvery.utils.galdrish>"


@pytest.fixture(autouse=True)
def no_strategy_py_here(tmp_path, monkeypatch):
    # "strategy.py" names no file unless one is in the working folder
    monkeypatch.chdir(tmp_path)


def load_failure(source, name="strategy.py", scope=None):
    """The CustomException of compiling and running `source`."""
    with pytest.raises(CustomException) as info:
        compile_strategy(source, name, {} if scope is None else scope)
    return info.value


def entries(exc):
    return [entry[:4] for entry in exc.error.stacks]


def own_frame(exc):
    """The first frame of the caught exception's traceback."""
    return traceback.extract_tb(exc.error.exc_tb)[0]


# ---- the modules ------------------------------------------------------------------------------

def test_modules_bind_their_imports():
    from talvery.utils import exception, transformer
    for mod in (morquell, galdrish):
        assert mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert morquell.compile_strategy is compile_strategy
    assert morquell.AbstractStrategyLoader is AbstractStrategyLoader
    assert morquell.ast_parse is transformer.ast_parse
    assert galdrish.patch_user_exc is exception.patch_user_exc
    assert (galdrish.CustomError, galdrish.CustomException) == (CustomError, CustomException)


@pytest.mark.parametrize("module, blocked", [
    ("talvery.core.morquell", "talvery.utils.transformer"),
    ("talvery.core.morquell", "talvery.interface"),
    ("talvery.core.morquell", "talvery.utils.galdrish"),
    ("talvery.utils.galdrish", "talvery.utils.exception"),
    ("talvery.core.pellmira", "talvery.utils.logger"),
    ("talvery.core.pellmira", "six"),
    ("talvery.core.ulmarest", "talvery.events"),
])
def test_a_missing_import_fails_the_module(child_python, module, blocked):
    script = textwrap.dedent("""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            import {module}
        except ImportError as e:
            print("ImportError")
    """).format(module=module, blocked=blocked)
    out = child_python(script)
    assert out.stdout.strip() == "ImportError", out.stderr


def test_wendrel_defines_and_imports_nothing(child_python):
    script = textwrap.dedent("""
        import sys
        import talvery
        before = set(sys.modules)
        import talvery.wendrel as w
        print(sorted(set(sys.modules) - before), [n for n in vars(w) if not n.startswith("__")])
    """)
    out = child_python(script)
    assert out.stdout.strip() == "['talvery.wendrel'] []", out.stderr


def test_loader_classes():
    for cls in (FileStrategyLoader, SourceCodeStrategyLoader, UserFuncStrategyLoader):
        assert cls.__bases__ == (AbstractStrategyLoader,)
        assert cls.__module__ == "talvery.core.morquell" and cls.__qualname__ == cls.__name__
        assert [k for k in vars(cls) if k in ("__init__", "load")] == ["__init__", "load"]
        assert str(inspect.signature(cls.load)) == "(self, scope, safe_mode=False)"
    assert vars(FileStrategyLoader("p.py")) == {"_strategy_file_path": "p.py"}
    assert vars(SourceCodeStrategyLoader("x = 1")) == {"_code": "x = 1"}
    funcs = {}
    assert vars(UserFuncStrategyLoader(funcs))["_user_funcs"] is funcs
    assert str(inspect.signature(compile_strategy)) == "(source_code, strategy, scope)"


@pytest.mark.parametrize("call, message", [
    (lambda: FileStrategyLoader(), "missing 1 required positional argument: 'strategy_file_path'"),
    (lambda: SourceCodeStrategyLoader("a", "b"), "takes 2 positional arguments but 3 were given"),
    (lambda: UserFuncStrategyLoader({}).load(), "missing 1 required positional argument: 'scope'"),
    (lambda: SourceCodeStrategyLoader("a").load({}, False, 1), "takes from 2 to 3 positional arguments"),
    (lambda: compile_strategy("x = 1", "s.py"), "missing 1 required positional argument: 'scope'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ---- loading ------------------------------------------------------------------------------------

def test_source_loader_fills_and_returns_the_scope():
    scope = {}
    assert SourceCodeStrategyLoader(TWO_FUNCTIONS).load(scope) is scope
    assert callable(scope["init"]) and callable(scope["handle_bar"]) and scope["threshold"] == 0.5
    assert scope["init"].__code__.co_filename == "strategy.py"
    # exec's own namespace: the scope gets __builtins__
    assert "__builtins__" in scope


def test_keyword_arguments_and_a_scope_with_builtins_of_its_own():
    scope = {"__builtins__": {"len": lambda x: 42}}
    assert compile_strategy(strategy="s.py", scope=scope, source_code="n = len([1])") is scope
    assert scope["n"] == 42


@pytest.mark.parametrize("source", [
    b"# -*- coding: latin-1 -*-\nname = '\xe9'\n",
    ast.parse("name = '\xe9'"),
])
def test_compile_takes_bytes_and_syntax_trees(source):
    scope = {}
    compile_strategy(source, "s.py", scope)
    assert scope["name"] == "\xe9"


def test_file_loader_uses_the_path_as_given(tmp_path):
    (tmp_path / "strat.py").write_text(TWO_FUNCTIONS, encoding="utf-8")
    scope = {}
    assert FileStrategyLoader("strat.py").load(scope) is scope
    assert scope["threshold"] == 0.5 and scope["init"].__code__.co_filename == "strat.py"


def test_the_file_is_read_as_utf8_whatever_it_declares(tmp_path):
    path = tmp_path / "s.py"
    path.write_bytes("# -*- coding: latin-1 -*-\nname = '中é'\n".encode("utf-8"))
    scope = FileStrategyLoader(str(path)).load({})
    assert scope["name"] == "中é"


def test_a_byte_order_mark_is_dropped_as_python_drops_it(tmp_path):
    path = tmp_path / "bom.py"
    path.write_bytes(b"\xef\xbb\xbfname = '\xe4\xb8\xad'\ndef f():\n    return 1 / 0\nf()\n")
    result = subprocess.run([sys.executable, str(path)], capture_output=True, text=True)
    assert "ZeroDivisionError" in result.stderr      # Python itself runs it
    exc = load_failure_of_file(str(path))
    assert entries(exc) == [(str(path), 4, "<module>", "f()"), (str(path), 3, "f", "return 1 / 0")]
    path.write_bytes(b"\xef\xbb\xbfname = '\xe4\xb8\xad'\n")
    assert FileStrategyLoader(str(path)).load({})["name"] == "中"


def load_failure_of_file(path):
    with pytest.raises(CustomException) as info:
        FileStrategyLoader(path).load({})
    return info.value


@pytest.mark.parametrize("data", [
    b"name = '\xff'\n",
    b"x = 1\n# \xe4\xb8",             # cut short in the middle of a character
    b"\xff\xfex\x00=\x001\x00",         # UTF-16
])
def test_a_file_that_is_not_utf8_raises_unicode_decode_error(tmp_path, data):
    path = tmp_path / "s.py"
    path.write_bytes(data)
    scope = {}
    with pytest.raises(UnicodeDecodeError) as info:
        FileStrategyLoader(str(path)).load(scope)
    assert not hasattr(info.value, "talvery_exc") and scope == {}


@pytest.mark.parametrize("make, error", [
    (lambda tmp: tmp / "missing.py", FileNotFoundError),
    (lambda tmp: tmp, IsADirectoryError),
])
def test_file_errors_pass_unchanged(tmp_path, make, error):
    scope = {}
    with pytest.raises(error) as info:
        FileStrategyLoader(str(make(tmp_path))).load(scope)
    assert not hasattr(info.value, "talvery_exc") and scope == {}
    assert info.value.__context__ is None


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_the_file_is_closed_before_the_strategy_runs(tmp_path):
    path = tmp_path / "s.py"
    path.write_text(textwrap.dedent("""
        import os
        open_here = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                open_here.append(os.readlink("/proc/self/fd/" + fd))
            except OSError:
                pass            # the listing's own descriptor, closed by now
        still_open = [p for p in open_here if p.endswith("s.py")]
    """))
    assert FileStrategyLoader(str(path)).load({})["still_open"] == []


def test_each_load_runs_the_strategy_again(tmp_path):
    source = "runs.append(1)\n"
    loader = SourceCodeStrategyLoader(source)
    scope = {"runs": []}
    loader.load(scope)
    loader.load(scope)
    assert scope["runs"] == [1, 1]

    path = tmp_path / "s.py"
    path.write_text("value = 1\n")
    file_loader = FileStrategyLoader(str(path))
    assert file_loader.load({})["value"] == 1
    path.write_text("value = 2\n")
    assert file_loader.load({})["value"] == 2


def test_user_functions_are_returned_untouched():
    funcs = {"init": lambda context: None}
    scope = {"x": 1}
    assert UserFuncStrategyLoader(funcs).load(scope, True) is funcs
    assert scope == {"x": 1} and UserFuncStrategyLoader(None).load(None) is None


def test_future_imports_of_the_caller_do_not_reach_the_strategy():
    loader = SourceCodeStrategyLoader("def f(x: int): pass\nok = 1 != 2\n")
    host = compile(textwrap.dedent("""
        from __future__ import annotations, barry_as_FLUFL
        result = loader.load({})
        direct = compile_strategy("def g(y: float): pass", "s.py", {})
    """), "host.py", "exec")
    namespace = {"loader": loader, "compile_strategy": compile_strategy}
    exec(host, namespace)
    assert namespace["result"]["f"].__annotations__ == {"x": int}
    assert namespace["result"]["ok"] is True
    assert namespace["direct"]["g"].__annotations__ == {"y": float}


def test_the_strategy_prints_through_sys_stdout(capsys):
    SourceCodeStrategyLoader("print('hello', 42)\n").load({})
    assert capsys.readouterr().out == "hello 42\n"


# ---- safe mode ------------------------------------------------------------------------------------

@pytest.fixture
def parses(monkeypatch):
    calls = []

    def ast_parse(source, safe_mode):
        calls.append((source, safe_mode))
        return ast.parse(source)

    monkeypatch.setattr(morquell, "ast_parse", ast_parse)
    return calls


@pytest.mark.parametrize("safe_mode", [True, 1, "yes", [0]])
def test_safe_mode_parses_once_with_the_value_as_given(tmp_path, parses, safe_mode):
    scope = SourceCodeStrategyLoader("x = 1\n").load({}, safe_mode)
    path = tmp_path / "s.py"
    path.write_text("y = 2\n")
    file_scope = FileStrategyLoader(str(path)).load({}, safe_mode=safe_mode)
    assert scope["x"] == 1 and file_scope["y"] == 2
    assert parses == [("x = 1\n", safe_mode), ("y = 2\n", safe_mode)]
    assert parses[0][1] is safe_mode


@pytest.mark.parametrize("args", [(), (False,), (0,), (None,), ("",)])
def test_without_safe_mode_nothing_is_parsed(parses, args):
    SourceCodeStrategyLoader("x = 1\n").load({}, *args)
    assert parses == []


def test_what_ast_parse_raises_reaches_the_caller_unchanged():
    from talvery.utils.transformer import UnsafeStrategyError
    scope = {}
    with pytest.raises(UnsafeStrategyError):
        SourceCodeStrategyLoader("import os\n").load(scope, True)
    assert scope == {}


def test_a_parsed_tree_still_reports_the_strategy_frames():
    with pytest.raises(CustomException) as info:
        SourceCodeStrategyLoader("x = 1\ny = x / 0\n").load({}, True)
    assert entries(info.value) == [("strategy.py", 2, "<module>", "")]


# ---- failures -----------------------------------------------------------------------------------------

def test_syntax_error_is_one_entry_from_the_error_itself():
    exc = load_failure("a = 1\nb = 2\nc = (1 +\n")
    error = exc.error
    assert isinstance(error, CustomError) and type(exc) is CustomException
    assert entries(exc) == [("strategy.py", 3, "", "c = (1 +\n")]
    assert error.stacks[0][4] == {}
    assert error.exc_type is SyntaxError and isinstance(error.exc_val, SyntaxError)
    assert error.msg == str(error.exc_val)
    assert error.exc_val.talvery_exc is EXC_TYPE.USER_EXC
    assert exc.__context__ is error.exc_val and exc.__cause__ is None and not exc.__suppress_context__
    assert error.exc_tb is error.exc_val.__traceback__


@pytest.mark.parametrize("source, expected", [
    ("def f():\nreturn 1\n", (IndentationError, 2, "return 1\n")),
    ("if True:\n        x = 1\n    y = 2\n", (IndentationError, 3, "    y = 2\n")),
    ("x = 1\n  y = 2\n", (IndentationError, 2, "  y = 2\n")),
    ("x = $\n", (SyntaxError, 1, "x = $\n")),
])
def test_indentation_and_other_syntax_errors(source, expected):
    exc = load_failure(source)
    cls, line, text = expected
    assert isinstance(exc.error.exc_val, cls)
    assert entries(exc) == [("strategy.py", line, "", text)]


def test_a_syntax_error_in_code_the_strategy_imports_names_that_file(tmp_path, monkeypatch):
    (tmp_path / "helper_mod_bad.py").write_text("ok = 1\ndef broken(:\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    exc = load_failure("x = 1\nimport helper_mod_bad\n")
    (filename, lineno, name, code), = entries(exc)
    assert filename.endswith("helper_mod_bad.py") and lineno == 2 and name == "" and "broken" in code
    sys.modules.pop("helper_mod_bad", None)


def test_a_function_called_from_the_top_level_gives_both_frames():
    source = "def f():\n    return 1 / 0\n\nf()\n"
    exc = load_failure(source)
    assert entries(exc) == [("strategy.py", 4, "<module>", ""), ("strategy.py", 2, "f", "")]
    text = str(exc.error)
    assert text == repr(exc.error)
    assert text.splitlines() == [
        "Traceback (most recent call last):",
        "  File strategy.py, line 4 in <module>", "    ", "",
        "  File strategy.py, line 2 in f", "    ", "",
        "ZeroDivisionError: division by zero",
    ]
    assert exc.error.exc_type is ZeroDivisionError


def test_frames_come_from_the_interpreter_with_compile_strategy_first():
    exc = load_failure("def f():\n    raise KeyError('k')\nf()\n")
    frames = traceback.extract_tb(exc.error.exc_tb)
    assert [(f.filename, f.name) for f in frames] == [
        (OWN_FILE, "compile_strategy"), ("strategy.py", "<module>"), ("strategy.py", "f")]
    assert isinstance(frames[0].lineno, int) and frames[0].lineno > 0
    # the carrier is raised from compile_strategy too
    raised = traceback.extract_tb(exc.__traceback__)
    assert (raised[-1].filename, raised[-1].name) == (OWN_FILE, "compile_strategy")
    formatted = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    assert "During handling of the above exception" in formatted and "KeyError: 'k'" in formatted


def test_a_failure_inside_the_package_shows_only_the_calling_line():
    source = "import talvery.utils as u\nx = 1\nu.instrument_type_str2enum('nonsense')\n"
    exc = load_failure(source)
    assert entries(exc) == [("strategy.py", 3, "<module>", "")]
    assert isinstance(exc.error.exc_val, ValueError)
    names = [f.filename for f in traceback.extract_tb(exc.error.exc_tb)]
    assert any(n.endswith(os.path.join("talvery", "utils", "__init__.py")) for n in names)


def test_strategy_code_called_back_by_other_code_is_recorded_in_call_order():
    source = "def key(v):\n    return 1 / v\n\nsorted([1, 0], key=key)\n"
    exc = load_failure(source)
    assert entries(exc) == [("strategy.py", 4, "<module>", ""), ("strategy.py", 2, "key", "")]


def test_file_strategy_entries_carry_the_relative_path_and_the_file_lines(tmp_path):
    (tmp_path / "strat.py").write_text("def f(x):\n    return x['missing']\n\nf({})\n")
    exc = load_failure_of_file("strat.py")
    assert entries(exc) == [("strat.py", 4, "<module>", "f({})"), ("strat.py", 2, "f", "return x['missing']")]
    assert str(exc.error).splitlines()[-1] == "KeyError: 'missing'"


def test_source_lines_come_from_a_strategy_py_in_the_working_folder(tmp_path):
    (tmp_path / "strategy.py").write_text("x = 1\ny = 2\nz = x / 0\n")
    exc = load_failure("x = 1\ny = 2\nz = x / 0\n")
    assert entries(exc) == [("strategy.py", 3, "<module>", "z = x / 0")]


@pytest.mark.parametrize("source, name, scope, error", [
    ("x = 1\0", "strategy.py", {}, (ValueError, SyntaxError)),     # the interpreter refuses NUL bytes
    (12345, "strategy.py", {}, TypeError),
    ("x = 1", 3.5, {}, TypeError),
    ("x = 1", "strategy.py", [], TypeError),
])
def test_failures_outside_the_strategy_are_reported_at_compile_strategy(source, name, scope, error):
    exc = load_failure(source, name, scope)
    (filename, lineno, func, code), = entries(exc)
    assert (filename, func) == (OWN_FILE, "compile_strategy")
    assert isinstance(lineno, int) and code == ""
    assert isinstance(exc.error.exc_val, error)
    assert own_frame(exc).name == "compile_strategy"


def test_names_bound_before_a_failure_stay():
    scope = {}
    load_failure("a = 1\ndef g(): pass\nraise RuntimeError('late')\nb = 2\n", scope=scope)
    assert scope["a"] == 1 and "g" in scope and "b" not in scope


def test_a_system_tag_becomes_a_user_tag():
    exc = load_failure(textwrap.dedent("""
        from talvery.const import EXC_TYPE
        e = ValueError("tagged")
        e.talvery_exc = EXC_TYPE.SYSTEM_EXC
        raise e
    """))
    assert exc.error.exc_val.talvery_exc is EXC_TYPE.USER_EXC
    assert exc.error.msg == "tagged"


def test_patch_user_exc_is_read_through_the_module(monkeypatch):
    seen = []
    monkeypatch.setattr(galdrish, "patch_user_exc", lambda value, force: seen.append(force) or value)
    load_failure("1 / 0")
    assert seen == [True]


def test_an_exception_whose_text_fails_gives_an_empty_message(capsys):
    exc = load_failure(textwrap.dedent("""
        class Unprintable(Exception):
            def __str__(self):
                raise ValueError("no text for you")
        raise Unprintable()
    """))
    assert exc.error.msg == ""
    assert capsys.readouterr().out == "no text for you\n"
    assert str(exc.error).splitlines()[-1] == "Unprintable: "


def test_even_an_unprintable_failure_of_the_text_still_gives_the_carrier(capsys):
    exc = load_failure(textwrap.dedent("""
        class Worse(Exception):
            def __str__(self):
                raise Worse()
        raise Worse()
    """))
    assert exc.error.msg == "" and entries(exc)[0][:3] == ("strategy.py", 5, "<module>")


@pytest.mark.parametrize("source, error", [
    ("raise SystemExit(3)", SystemExit),
    ("raise KeyboardInterrupt", KeyboardInterrupt),
    ("def f():\n    raise GeneratorExit\nf()", GeneratorExit),
])
def test_exceptions_outside_the_exception_family_pass_unchanged(source, error):
    with pytest.raises(error) as info:
        SourceCodeStrategyLoader(source).load({})
    assert not hasattr(info.value, "talvery_exc")
    files = [f.filename for f in traceback.extract_tb(info.value.__traceback__)]
    # it passed through compile_strategy as through any Python function
    assert files[-1] == "strategy.py" and OWN_FILE in files


def test_an_error_of_the_capture_itself_leaves_through_compile_strategy(monkeypatch):
    def broken_record():
        raise RuntimeError("no record")

    monkeypatch.setattr(galdrish, "CustomError", broken_record)
    with pytest.raises(RuntimeError) as info:
        compile_strategy("def f():\n    return 1 / 0\nf()\n", "strategy.py", {})
    assert isinstance(info.value.__context__, ZeroDivisionError)
    frames = [(f.filename, f.name) for f in traceback.extract_tb(info.value.__traceback__)]
    assert frames[-2:] == [(OWN_FILE, "compile_strategy"), (__file__, "broken_record")]


def test_an_interrupt_while_the_message_is_made_passes_through_compile_strategy():
    with pytest.raises(KeyboardInterrupt) as info:
        compile_strategy(textwrap.dedent("""
            class Stubborn(Exception):
                def __str__(self):
                    raise KeyboardInterrupt
            raise Stubborn()
        """), "strategy.py", {})
    frames = [(f.filename, f.name) for f in traceback.extract_tb(info.value.__traceback__)]
    assert frames[-2:] == [(OWN_FILE, "compile_strategy"), ("strategy.py", "__str__")]


def test_the_frames_keep_their_file_name_whatever_the_module_is_renamed_to(child_python):
    script = textwrap.dedent("""
        import traceback
        import talvery.utils.galdrish as galdrish
        from talvery.utils.exception import CustomException
        for name in (None, 5, "renamed"):
            galdrish.__name__ = name
            try:
                galdrish.compile_strategy("1 / 0", "strategy.py", {})
            except CustomException as e:
                first = traceback.extract_tb(e.error.exc_tb)[0]
                last = traceback.extract_tb(e.__traceback__)[-1]
                print(first.filename, first.name, last.filename)
    """)
    out = child_python(script)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["<talvery.utils.galdrish> compile_strategy <talvery.utils.galdrish>"] * 3


def unreadable_lines(monkeypatch):
    # what Python 3.9's line cache does with a source it cannot decode
    import linecache

    def getline(filename, lineno, module_globals=None):
        raise UnicodeDecodeError("gbk", b"\xaa", 0, 1, "illegal multibyte sequence")

    monkeypatch.setattr(linecache, "getline", getline)


@pytest.mark.parametrize("data, patch", [
    (b"# coding: nosuchcodec\nx = 1\n1 / 0\n", None),               # a declaration the line cache cannot use
    (b"\xef\xbb\xbf# -*- coding: latin-1 -*-\nx = 1\n1 / 0\n", None),  # a mark beside another declaration
    (b"# -*- coding: ascii -*-\nx = '\xc3\xa9'\n1 / 0\n", None),   # UTF-8 under a narrower declaration
    (b"x = 1\n\n1 / 0\n", unreadable_lines),
])
def test_source_lines_that_cannot_be_read_are_empty_and_the_carrier_is_raised(tmp_path, monkeypatch, data, patch):
    (tmp_path / "s.py").write_bytes(data)
    with monkeypatch.context() as patching:
        if patch:
            patch(patching)
        try:
            FileStrategyLoader("s.py").load({})
        except Exception as e:
            raised = e
    # the line cache is itself again here, so a failure reads normally
    assert type(raised) is CustomException, repr(raised)
    assert entries(raised) == [("s.py", 3, "<module>", "")]
    assert isinstance(raised.error.exc_val, ZeroDivisionError)
