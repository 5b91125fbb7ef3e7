import os.path
import sys
import types

import pytest

import talvery.utils.yarrowel as yarrowel
from talvery.utils.yarrowel import import_mod

BANNER = "*" * 30


def test_imports_dotted_submodule():
    assert import_mod("os.path") is os.path
    assert import_mod(mod_name="json") is sys.modules["json"]


def test_missing_module_is_logged_in_a_frame_then_reraised(recording_logger):
    with pytest.raises(ModuleNotFoundError) as info:
        import_mod("talvery_no_such_module.sub")
    errors = recording_logger.of("system_log", "error")
    assert [c.text for c in errors] == [
        BANNER,
        "Mod Import Error: talvery_no_such_module.sub, error: {}".format(info.value),
        BANNER,
    ]
    # the template and its two values go to the logger unfilled
    assert errors[1].message == "Mod Import Error: {}, error: {}"
    assert errors[1].args[0] == "talvery_no_such_module.sub"
    assert errors[1].args[1] is info.value
    assert len(recording_logger.calls) == 3


def test_error_raised_by_the_module_passes_unchanged(recording_logger, tmp_path, monkeypatch):
    (tmp_path / "talvery_broken_mod.py").write_text("def f():\n    raise KeyError('inner')\nf()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(KeyError) as info:
        import_mod("talvery_broken_mod")
    assert info.value.args == ("inner",)
    # the traceback still reaches the module's own frame
    frames = []
    tb = info.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "f" in frames
    assert len(recording_logger.of("system_log", "error")) == 3


def test_relative_name_is_logged_and_raised(recording_logger):
    with pytest.raises(TypeError):
        import_mod(".relative")
    assert len(recording_logger.calls) == 3


def test_non_exception_errors_pass_without_records(recording_logger, tmp_path, monkeypatch):
    (tmp_path / "talvery_exit_mod.py").write_text("raise SystemExit(3)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(SystemExit):
        import_mod("talvery_exit_mod")
    assert recording_logger.calls == []


def test_uses_module_system_log(monkeypatch):
    calls = []
    monkeypatch.setattr(yarrowel, "system_log",
                        types.SimpleNamespace(error=lambda *a: calls.append(a)), raising=False)
    with pytest.raises(ImportError):
        import_mod("talvery_no_such_module")
    assert [c[0] for c in calls] == [BANNER, "Mod Import Error: {}, error: {}", BANNER]


def test_failing_logger_error_is_chained_to_the_import_error(monkeypatch):
    def error(*a):
        raise RuntimeError("log down")

    monkeypatch.setattr(yarrowel, "system_log", types.SimpleNamespace(error=error), raising=False)
    with pytest.raises(RuntimeError) as info:
        import_mod("talvery_no_such_module")
    assert isinstance(info.value.__context__, ImportError)


def test_call_form():
    with pytest.raises(TypeError):
        import_mod()
    with pytest.raises(TypeError):
        import_mod("os", "sys")
