import functools
import inspect
import pickle

import pytest

import talvery.const as const
import talvery.utils.exception as exc_mod
from talvery.const import EXC_TYPE
from talvery.utils.exception import (
    EXC_EXT_NAME, CustomError, CustomException, ModifyExceptionFromType, VXInvalidArgument, VXTypeError,
    VXUserError, get_exc_from_type, is_system_exc, is_user_exc, patch_system_exc, patch_user_exc,
)


def test_module_names():
    assert exc_mod.const is const
    assert EXC_EXT_NAME == "talvery_exc"


# ---- tagging -----------------------------------------------------------------

def test_first_tag_wins_unless_forced():
    e = ValueError("bad")
    assert patch_user_exc(e) is e
    assert e.talvery_exc is EXC_TYPE.USER_EXC
    assert patch_system_exc(e) is e
    assert e.talvery_exc is EXC_TYPE.USER_EXC
    assert patch_system_exc(e, True) is e
    assert e.talvery_exc is EXC_TYPE.SYSTEM_EXC
    assert patch_user_exc(e, force=1) is e
    assert e.talvery_exc is EXC_TYPE.USER_EXC


@pytest.mark.parametrize("force", [0, "", None, [], False])
def test_false_force_values_do_not_force(force):
    e = patch_system_exc(KeyError(), force)
    assert patch_user_exc(e, force) is e
    assert get_exc_from_type(e) is EXC_TYPE.SYSTEM_EXC


def test_user_error_classes_are_tagged_from_birth():
    assert VXUserError.__bases__ == (Exception,)
    assert VXInvalidArgument.__bases__ == (VXUserError,)
    assert VXTypeError.__bases__ == (VXUserError,)
    for cls in (VXUserError, VXInvalidArgument, VXTypeError):
        assert cls.__module__ == "talvery.utils.exception"
        assert cls.__qualname__ == cls.__name__
        assert cls.__doc__ is None
        assert getattr(exc_mod, cls.__name__) is cls
    assert vars(VXUserError)["talvery_exc"] is EXC_TYPE.USER_EXC
    assert "talvery_exc" not in vars(VXInvalidArgument)

    e = VXInvalidArgument("wrong", 1)
    assert e.args == ("wrong", 1)
    assert "talvery_exc" not in vars(e)
    assert is_user_exc(e) is True
    assert is_system_exc(e) is False
    assert patch_system_exc(e) is e and get_exc_from_type(e) is EXC_TYPE.USER_EXC
    patch_system_exc(e, force=True)
    assert e.talvery_exc is EXC_TYPE.SYSTEM_EXC
    assert VXInvalidArgument.talvery_exc is EXC_TYPE.USER_EXC


def test_untagged_object_reads_notset_and_stays_unchanged():
    e = RuntimeError()
    assert get_exc_from_type(e) is EXC_TYPE.NOTSET
    assert not hasattr(e, "talvery_exc")
    assert is_user_exc(e) is False
    assert is_system_exc(e) is False


def test_get_exc_from_type_returns_whatever_is_stored():
    e = ValueError()
    e.talvery_exc = "odd"
    assert get_exc_from_type(e) == "odd"
    # an odd tag is not NOTSET, so the setters leave it
    assert patch_user_exc(e).talvery_exc == "odd"


class _Boom:
    def __getattr__(self, name):
        raise RuntimeError("lookup failed")


def test_only_attribute_error_counts_as_missing_tag():
    with pytest.raises(RuntimeError, match="lookup failed"):
        get_exc_from_type(_Boom())
    with pytest.raises(RuntimeError):
        patch_user_exc(_Boom())


def test_setters_propagate_refused_attribute():
    with pytest.raises(AttributeError):
        patch_user_exc(None)
    with pytest.raises(AttributeError):
        patch_system_exc(object(), True)


def test_tag_name_and_enum_are_read_at_each_call(monkeypatch):
    e = ValueError()
    monkeypatch.setattr(exc_mod, "EXC_EXT_NAME", "other_tag")
    patch_user_exc(e)
    assert e.other_tag is EXC_TYPE.USER_EXC
    assert not hasattr(e, "talvery_exc")
    monkeypatch.undo()

    class FakeConst:
        class EXC_TYPE:
            USER_EXC = "u"
            SYSTEM_EXC = "s"
            NOTSET = "n"

    monkeypatch.setattr(exc_mod, "const", FakeConst)
    e2 = KeyError()
    assert get_exc_from_type(e2) == "n"
    assert patch_system_exc(e2).talvery_exc == "s"
    assert is_system_exc(e2) is True


def test_function_signatures_and_argument_errors():
    assert str(inspect.signature(patch_user_exc)) == "(exc_val, force=False)"
    assert str(inspect.signature(patch_system_exc)) == "(exc_val, force=False)"
    assert str(inspect.signature(get_exc_from_type)) == "(exc_val)"
    assert str(inspect.signature(CustomError.add_stack_info)) == \
        "(self, filename, lineno, func_name, code, local_variables={})"
    assert str(inspect.signature(ModifyExceptionFromType)) == "(exc_from_type, force=False)"
    with pytest.raises(TypeError, match=r"patch_user_exc\(\) missing 1 required positional argument: 'exc_val'"):
        patch_user_exc()
    with pytest.raises(TypeError, match=r"takes from 1 to 2 positional arguments but 3 were given"):
        patch_system_exc(ValueError(), True, 3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'forced'"):
        patch_user_exc(ValueError(), forced=True)
    with pytest.raises(TypeError):
        is_user_exc()
    with pytest.raises(TypeError):
        CustomError(1)


@pytest.mark.parametrize("fn", [patch_user_exc, patch_system_exc, get_exc_from_type, is_user_exc, is_system_exc])
def test_functions_pickle_by_reference(fn):
    assert fn.__module__ == "talvery.utils.exception"
    assert pickle.loads(pickle.dumps(fn)) is fn


# ---- context manager ---------------------------------------------------------

def test_context_manager_tags_and_propagates_same_exception():
    manager = ModifyExceptionFromType(EXC_TYPE.SYSTEM_EXC)
    assert manager.exc_from_type is EXC_TYPE.SYSTEM_EXC and manager.force is False
    raised = KeyError("k")

    def fail():
        raise raised

    with pytest.raises(KeyError) as info:
        with manager:
            fail()
    assert info.value is raised
    assert raised.talvery_exc is EXC_TYPE.SYSTEM_EXC
    # the traceback still reaches the raising frame
    assert info.traceback[-1].name == "fail"

    # reusable, and the first tag wins
    with pytest.raises(VXUserError) as info:
        with manager:
            raise VXUserError()
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC

    with pytest.raises(VXUserError) as info:
        with ModifyExceptionFromType(EXC_TYPE.SYSTEM_EXC, force=True):
            raise VXUserError()
    assert info.value.talvery_exc is EXC_TYPE.SYSTEM_EXC


def test_context_manager_without_exception():
    manager = ModifyExceptionFromType(EXC_TYPE.USER_EXC, True)
    with manager as bound:
        pass
    assert bound is manager
    assert manager.__exit__(None, None, None) is None
    e = ValueError()
    assert manager.__exit__(ValueError, e, None) is None
    assert e.talvery_exc is EXC_TYPE.USER_EXC


def test_context_manager_stores_tag_unchecked():
    e = ValueError()
    ModifyExceptionFromType("anything").__exit__(type(e), e, None)
    assert e.talvery_exc == "anything"


def test_context_manager_never_swallows_base_exceptions():
    with pytest.raises(KeyboardInterrupt):
        with ModifyExceptionFromType(EXC_TYPE.SYSTEM_EXC):
            raise KeyboardInterrupt()


# ---- CustomError ---------------------------------------------------------------

def test_custom_error_initial_state():
    err = CustomError()
    assert list(vars(err).items()) == [
        ("stacks", []), ("msg", None), ("exc_type", None), ("exc_val", None), ("exc_tb", None),
        ("error_type", EXC_TYPE.NOTSET), ("max_exc_var_len", 160),
    ]
    assert CustomError.__bases__ == (object,)
    assert not issubclass(CustomError, BaseException)
    assert err.stacks_length == 0
    assert err.set_msg("m") is None and err.msg == "m"
    tb = object()
    assert err.set_exc(ValueError, "v", tb) is None
    assert (err.exc_type, err.exc_val, err.exc_tb) == (ValueError, "v", tb)
    with pytest.raises(TypeError):
        err.set_exc(ValueError, "v")


def test_example_traceback_text():
    err = CustomError()
    err.set_msg("division by zero")
    err.set_exc(ZeroDivisionError, ZeroDivisionError("division by zero"), None)
    assert err.add_stack_info("strat.py", 12, "handle_bar", "x = 1 / 0", {"a": 1}) is None
    text = repr(err)
    assert text == ("Traceback (most recent call last):\n"
                    "  File strat.py, line 12 in handle_bar\n"
                    "    x = 1 / 0\n"
                    "    --> a = 1\n"
                    "\n"
                    "ZeroDivisionError: division by zero")
    assert str(err) == text


def test_frames_in_order_and_without_locals():
    err = CustomError()
    err.set_exc(KeyError, None, None)
    err.set_msg(42)
    err.add_stack_info("a.py", 1, "outer", "inner()", {"x": "s", "y": [1, 2]})
    err.add_stack_info("b.py", 7, "inner", "raise KeyError")
    assert err.stacks_length == 2
    assert repr(err).split("\n") == [
        "Traceback (most recent call last):",
        "  File a.py, line 1 in outer",
        "    inner()",
        "    --> x = 's'",
        "    --> y = [1, 2]",
        "",
        "  File b.py, line 7 in inner",
        "    raise KeyError",
        "",
        "KeyError: 42",
    ]


def test_no_frames_renders_msg_alone():
    err = CustomError()
    err.set_msg("just the message")
    assert repr(err) == "just the message"
    err.set_msg(None)
    with pytest.raises(TypeError):
        repr(err)


def test_frames_without_exc_type_raise_attribute_error():
    err = CustomError()
    err.add_stack_info("f", 1, "g", "c")
    with pytest.raises(AttributeError):
        repr(err)


@pytest.mark.parametrize("entry,error", [
    (("f", 1, "g", "c"), ValueError),
    (("f", 1, "g", "c", {}, 6), ValueError),
    (5, TypeError),
    (("f", 1, "g", "c", 7), AttributeError),
])
def test_malformed_frame_entries(entry, error):
    err = CustomError()
    err.set_exc(ValueError, None, None)
    err.stacks.append(entry)
    with pytest.raises(error):
        repr(err)


class _Sized:
    def __init__(self, n):
        self.n = n

    def __repr__(self):
        return "x" * self.n


class _Unrepresentable:
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize("n,expected", [
    (160, "x" * 160),
    (161, "x" * 160 + " ..."),
    (1000, "x" * 160 + " ..."),
])
def test_value_cut_at_max_len(n, expected):
    err = CustomError()
    err.set_exc(ValueError, None, None)
    err.set_msg("m")
    err.add_stack_info("f", 1, "g", "c", {"v": _Sized(n)})
    assert repr(err).split("\n")[3] == "    --> v = " + expected


def test_max_len_read_at_render_time():
    err = CustomError()
    err.set_exc(ValueError, None, None)
    err.set_msg("m")
    err.add_stack_info("f", 1, "g", "c", {"v": _Sized(30)})
    assert "x" * 30 in repr(err)
    err.max_exc_var_len = 20
    assert repr(err).split("\n")[3] == "    --> v = " + "x" * 20 + " ..."


def test_unrepresentable_values_do_not_spoil_the_text():
    err = CustomError()
    err.set_exc(ValueError, None, None)
    err.set_msg("m")
    err.add_stack_info("f", 1, "g", "c", {"bad": _Unrepresentable(), "good": 1})
    lines = repr(err).split("\n")
    assert lines[3:5] == ["    --> bad = UNREPRESENTABLE VALUE", "    --> good = 1"]


class _Interrupting:
    def __repr__(self):
        raise KeyboardInterrupt()


def test_interrupt_while_rendering_propagates():
    err = CustomError()
    err.set_exc(ValueError, None, None)
    err.add_stack_info("f", 1, "g", "c", {"v": _Interrupting()})
    with pytest.raises(KeyboardInterrupt):
        repr(err)


def test_default_locals_mapping_is_shared():
    (default,) = CustomError.add_stack_info.__defaults__
    assert default == {}
    a, b = CustomError(), CustomError()
    a.add_stack_info("f", 1, "g", "c")
    a.add_stack_info("f", 2, "g", "c")
    b.add_stack_info("f", 3, "g", "c")
    assert a.stacks[0][4] is a.stacks[1][4] is b.stacks[0][4] is default


def test_stacks_length_is_read_only_property():
    err = CustomError()
    for i in range(3):
        err.add_stack_info("f", i, "g", "c")
    assert err.stacks_length == 3
    assert isinstance(vars(CustomError)["stacks_length"], property)
    with pytest.raises(AttributeError):
        err.stacks_length = 1


def test_custom_error_methods_bind_and_introspect():
    err = CustomError()
    assert str(inspect.signature(err.add_stack_info)) == \
        "(filename, lineno, func_name, code, local_variables={})"
    assert CustomError.add_stack_info.__qualname__ == "CustomError.add_stack_info"
    assert pickle.loads(pickle.dumps(CustomError.add_stack_info)) is CustomError.add_stack_info
    with pytest.raises(TypeError, match=r"set_msg\(\) missing 1 required positional argument: 'msg'"):
        err.set_msg()


def test_custom_error_unicode_and_surrogates():
    err = CustomError()
    err.set_exc(ValueError, None, None)
    err.set_msg("错误")
    err.add_stack_info("策略.py", 3, "handle_bar", "x = '\udcff'", {"名": "值"})
    text = repr(err)
    assert "  File 策略.py, line 3 in handle_bar" in text
    assert "x = '\udcff'" in text
    assert text.endswith("ValueError: 错误")


def test_custom_error_pickles():
    err = CustomError()
    err.set_msg("m")
    err.add_stack_info("f", 1, "g", "c", {"a": 1})
    back = pickle.loads(pickle.dumps(err))
    assert vars(back) == vars(err)


# ---- CustomException -------------------------------------------------------------

def test_custom_exception_carries_error():
    err = CustomError()
    err.set_exc(ZeroDivisionError, None, None)
    err.set_msg("division by zero")
    err.add_stack_info("strat.py", 12, "handle_bar", "x = 1 / 0")
    e = CustomException(err)
    assert CustomException.__bases__ == (Exception,)
    assert e.error is err
    assert e.args == (err,)
    assert str(e) == repr(err)
    assert get_exc_from_type(e) is EXC_TYPE.NOTSET
    with pytest.raises(CustomException) as info:
        raise e
    assert info.value is e
    with pytest.raises(TypeError):
        CustomException()
    with pytest.raises(TypeError):
        CustomException(err, 2)
    e2 = CustomException(error="kw")
    assert e2.error == "kw"


def test_wrapping_exported_functions_with_functools():
    @functools.wraps(patch_user_exc)
    def wrapper(*args, **kwargs):
        return patch_user_exc(*args, **kwargs)

    assert wrapper.__wrapped__ is patch_user_exc
    assert wrapper.__name__ == "patch_user_exc"
    assert str(inspect.signature(wrapper)) == "(exc_val, force=False)"
    e = wrapper(ValueError())
    assert is_user_exc(e)
