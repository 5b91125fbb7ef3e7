"""The classification wrapper: what leaves a published call, and its tag."""

import traceback

import pytest


# -- functions to classify ---------------------------------------------------------

def two_args(a, b=2):
    return (a, b)


def make_plain(lorvane, host_decorator):
    return lorvane.api_exc_patch(two_args)


def make_host_wrapped(lorvane, host_decorator):
    # the host's decorators between the wrapper and the body: the probe still
    # binds against the body's own parameters
    return lorvane.api_exc_patch(host_decorator(host_decorator(two_args)))


FORMS = {"plain": make_plain, "host_wrapped": make_host_wrapped}


@pytest.fixture(params=sorted(FORMS))
def wrapped(request, lorvane, host_decorator):
    return FORMS[request.param](lorvane, host_decorator)


# -- calls that do not bind ------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2, 3), {}, "two_args() takes from 1 to 2 positional arguments but 3 were given"),
    ((), {}, "two_args() missing 1 required positional argument: 'a'"),
    ((1,), {"c": 3}, "two_args() got an unexpected keyword argument 'c'"),
    ((1,), {"a": 3}, "two_args() got multiple values for argument 'a'"),
])
def test_unbound_call_is_the_callers_error(wrapped, tag, EXC_TYPE, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        wrapped(*args, **kwargs)
    assert str(info.value) == message
    assert tag(info.value) is EXC_TYPE.USER_EXC


@pytest.mark.parametrize("args, kwargs, message", [
    (("2016-01-04", 1, 2), {},
     "get_previous_trading_date() takes from 1 to 2 positional arguments but 3 were given"),
    ((), {}, "get_previous_trading_date() missing 1 required positional argument: 'date'"),
    (("2016-01-04",), {"count": 1}, "get_previous_trading_date() got an unexpected keyword argument 'count'"),
    (("2016-01-04",), {"date": 1}, "get_previous_trading_date() got multiple values for argument 'date'"),
])
def test_unbound_call_of_a_published_function(api, lorvane, tag, EXC_TYPE, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        lorvane.get_previous_trading_date(*args, **kwargs)
    assert str(info.value) == message
    assert tag(info.value) is EXC_TYPE.USER_EXC
    assert api.proxy.calls_of("get_previous_trading_date") == []


@pytest.mark.parametrize("call", [
    lambda L: L.get_open_orders(1),
    lambda L: L.get_order(),
    lambda L: L.plot("s"),
    lambda L: L.history_bars("000001.XSHE", 5, "1d", None, True, False, "pre", 1),
    lambda L: L.current_snapshot("000001.XSHE", frequency="1d"),
    lambda L: L.all_instruments(types="CS"),
])
def test_unbound_calls_across_the_api(api, lorvane, tag, EXC_TYPE, call):
    with pytest.raises(TypeError) as info:
        call(lorvane)
    assert tag(info.value) is EXC_TYPE.USER_EXC


def test_unbound_error_leaves_as_the_same_object_with_its_traceback(lorvane, tag, EXC_TYPE):
    raised = TypeError("from the body")

    def body(a, b):
        pass

    def outer(*args, **kwargs):
        raise raised

    outer.__wrapped__ = body
    published = lorvane.api_exc_patch(outer)
    with pytest.raises(TypeError) as info:
        published(1)            # does not bind to body(a, b)
    assert info.value is raised
    assert tag(raised) is EXC_TYPE.USER_EXC
    frames = [f.name for f in traceback.extract_tb(raised.__traceback__)]
    assert frames[-1] == "outer"


# -- calls that bind -------------------------------------------------------------------

def test_type_error_inside_a_bound_call_is_a_system_error(api, lorvane, tag, EXC_TYPE):
    def broken(*args, **kwargs):
        raise TypeError("inside the proxy")
    api.proxy.answer("get_previous_trading_date", broken)
    with pytest.raises(TypeError, match="inside the proxy") as info:
        lorvane.get_previous_trading_date("2016-01-04", 2)
    assert tag(info.value) is EXC_TYPE.SYSTEM_EXC


@pytest.mark.parametrize("form", sorted(FORMS))
def test_type_error_inside_python_bodies(lorvane, tag, EXC_TYPE, form, host_decorator):
    def two_args(a, b=2):
        return a + b            # TypeError for 1 + "x"
    wrapped = lorvane.api_exc_patch(host_decorator(two_args) if form == "host_wrapped" else two_args)
    with pytest.raises(TypeError) as info:
        wrapped(1, "x")
    assert tag(info.value) is EXC_TYPE.SYSTEM_EXC


def test_result_and_arguments_pass_unchanged(wrapped):
    marker = object()
    assert wrapped(marker) == (marker, 2)
    assert wrapped(b=marker, a=1) == (1, marker)


@pytest.mark.parametrize("preset, expected", [
    (None, "SYSTEM_EXC"),       # untagged
    ("NOTSET", "SYSTEM_EXC"),   # a NOTSET tag counts as none
    ("USER_EXC", "USER_EXC"),   # the raiser's tag wins
    ("SYSTEM_EXC", "SYSTEM_EXC"),
])
def test_other_exceptions_are_system_errors_unless_tagged(lorvane, tag, EXC_TYPE, preset, expected):
    error = RuntimeError("boom")
    if preset is not None:
        error.talvery_exc = EXC_TYPE[preset]

    def body():
        raise error

    with pytest.raises(RuntimeError) as info:
        lorvane.api_exc_patch(body)()
    assert info.value is error
    assert tag(error) is EXC_TYPE[expected]


def test_bound_type_error_keeps_an_existing_tag(lorvane, tag, EXC_TYPE):
    error = TypeError("tagged")
    error.talvery_exc = EXC_TYPE.USER_EXC

    def body(a):
        raise error

    with pytest.raises(TypeError):
        lorvane.api_exc_patch(body)(1)
    assert tag(error) is EXC_TYPE.USER_EXC


def test_invalid_argument_passes_untouched(lorvane):
    from talvery.utils.exception import VXInvalidArgument

    class Refused(VXInvalidArgument):
        pass

    for error in (VXInvalidArgument("bad"), Refused("worse")):
        def body(e=error):
            raise e
        with pytest.raises(VXInvalidArgument) as info:
            lorvane.api_exc_patch(body)()
        assert info.value is error
        assert "talvery_exc" not in vars(error)      # only the class attribute


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_exceptions_outside_exception_pass_untagged(lorvane, kind):
    error = kind()

    def body():
        raise error

    with pytest.raises(kind) as info:
        lorvane.api_exc_patch(body)()
    assert info.value is error
    assert not hasattr(error, "talvery_exc")


def test_keyboard_interrupt_inside_a_published_call(api, lorvane):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    api.proxy.answer("instruments", interrupted)
    with pytest.raises(KeyboardInterrupt) as info:
        lorvane.instruments("000001.XSHE")
    assert not hasattr(info.value, "talvery_exc")


# -- nesting ----------------------------------------------------------------------------

def test_nested_api_call_keeps_the_inner_tag(api, lorvane, tag, EXC_TYPE):
    def outer(order):
        return lorvane.get_order(order, order)      # does not bind: a user error inside
    with pytest.raises(TypeError) as info:
        lorvane.api_exc_patch(outer)(1)             # the outer call binds
    assert tag(info.value) is EXC_TYPE.USER_EXC


def test_subscribe_keeps_the_tag_of_its_inner_instruments_call(api, lorvane, monkeypatch, tag, EXC_TYPE):
    # subscribe reaches instruments through the module and its wrappers: a
    # call there that does not bind is the user's error, though subscribe's
    # own arguments bind
    def instruments():
        pass

    monkeypatch.setattr(lorvane, "instruments", lorvane.api_exc_patch(instruments))
    with pytest.raises(TypeError) as info:
        lorvane.subscribe("000001.XSHE")
    assert tag(info.value) is EXC_TYPE.USER_EXC
    assert api.env.universe_updates == []


# -- the probe ----------------------------------------------------------------------------

def test_probe_failure_leaves_in_place_chained_to_the_type_error(api, lorvane, monkeypatch, tag, EXC_TYPE):
    probe_error = RuntimeError("unwrapper failed")

    def broken_unwrapper(func):
        raise probe_error

    monkeypatch.setattr(lorvane, "unwrapper", broken_unwrapper)
    with pytest.raises(RuntimeError) as info:
        lorvane.get_order(1, 2)
    assert info.value is probe_error
    original = probe_error.__context__
    assert isinstance(original, TypeError)
    assert str(original) == "get_order() takes 1 positional argument but 2 were given"
    assert tag(probe_error) is EXC_TYPE.NOTSET and tag(original) is EXC_TYPE.NOTSET


def test_probe_error_raised_in_native_code_is_chained_too(lorvane, monkeypatch):
    class NoGetcallargs(object):
        pass

    monkeypatch.setattr(lorvane, "inspect", NoGetcallargs())
    with pytest.raises(AttributeError) as info:
        lorvane.api_exc_patch(two_args)()
    assert isinstance(info.value.__context__, TypeError)


def test_type_error_anywhere_in_the_probe_counts_as_unbound(lorvane, monkeypatch, tag, EXC_TYPE):
    def refusing_unwrapper(func):
        raise TypeError("cannot unwrap")

    monkeypatch.setattr(lorvane, "unwrapper", refusing_unwrapper)

    def body(a):
        return a + "x"

    with pytest.raises(TypeError) as info:
        lorvane.api_exc_patch(body)(1)
    assert "unsupported operand" in str(info.value)
    assert tag(info.value) is EXC_TYPE.USER_EXC


def test_probe_over_a_wrapper_loop_raises_value_error(lorvane, tag, EXC_TYPE):
    def f(a):
        return a + "x"

    def g(*args):
        return f(*args)

    g.__wrapped__ = g
    with pytest.raises(ValueError, match="wrapper loop when unwrapping") as info:
        lorvane.api_exc_patch(g)(1)
    assert isinstance(info.value.__context__, TypeError)


def test_probe_sees_the_caller_s_arguments(lorvane, monkeypatch, host_decorator):
    seen = []
    real = lorvane.inspect

    class Spy(object):
        @staticmethod
        def getcallargs(func, *args, **kwargs):
            seen.append((func, args, kwargs))
            return real.getcallargs(func, *args, **kwargs)

    monkeypatch.setattr(lorvane, "inspect", Spy())
    wrapped = lorvane.api_exc_patch(host_decorator(two_args))
    with pytest.raises(TypeError):
        wrapped(1, 2, c=3)
    assert seen == [(two_args, (1, 2), {"c": 3})]


def test_the_module_s_tagging_functions_are_read_at_call_time(lorvane, monkeypatch):
    seen = []
    monkeypatch.setattr(lorvane, "patch_system_exc", lambda e: seen.append(("system", e)))
    monkeypatch.setattr(lorvane, "patch_user_exc", lambda e: seen.append(("user", e)) or e)
    inner = RuntimeError("x")

    def body(a=None):
        raise inner

    wrapped = lorvane.api_exc_patch(body)
    with pytest.raises(RuntimeError):
        wrapped()
    with pytest.raises(TypeError) as info:
        wrapped(1, 2)
    assert seen == [("system", inner), ("user", info.value)]


def test_tagging_that_fails_leaves_in_place_of_the_exception(lorvane):
    class Frozen(Exception):
        def __setattr__(self, name, value):
            raise AttributeError("frozen exception")

    error = Frozen("original")

    def body():
        raise error

    with pytest.raises(AttributeError, match="frozen exception") as info:
        lorvane.api_exc_patch(body)()
    assert info.value.__context__ is error


def test_phase_refusal_is_the_users_error(api, lorvane, tag, EXC_TYPE):
    from talvery.execution_context import ExecutionPhaseError
    with api.phase("ON_INIT"):
        with pytest.raises(ExecutionPhaseError) as info:
            lorvane.history_bars("000001.XSHE", 5, "1d")
    assert tag(info.value) is EXC_TYPE.USER_EXC
    assert api.proxy.calls_of("history_bars") == []


def test_wrapper_holds_its_function(lorvane):
    import gc
    import weakref

    def body():
        return "alive"

    ref = weakref.ref(body)
    wrapped = lorvane.api_exc_patch(body)
    del body
    gc.collect()
    assert wrapped() == "alive" and ref() is not None
    del wrapped
    gc.collect()
    assert ref() is None


def test_wrapper_cycles_are_collected(lorvane):
    import gc
    import weakref

    def body():
        pass

    wrapped = lorvane.api_exc_patch(body)
    body.published = wrapped             # function -> wrapper -> function
    wrapped.self_ref = wrapped
    ref = weakref.ref(wrapped)
    del body, wrapped
    gc.collect()
    assert ref() is None


def test_handled_exception_is_read_through_the_module_s_sys(lorvane, monkeypatch, tag, EXC_TYPE):
    import sys
    seen = []

    class Sys(object):
        @staticmethod
        def exc_info():
            seen.append(sys.exc_info()[1])
            return sys.exc_info()

    class Traced(TypeError):
        def with_traceback(self, tb):
            seen.append(tb)
            return super(Traced, self).with_traceback(tb)

    raised = Traced("from the body")

    def body(a):
        pass

    def outer(*args, **kwargs):
        raise raised

    outer.__wrapped__ = body
    monkeypatch.setattr(lorvane, "sys", Sys)
    wrapped = lorvane.api_exc_patch(outer)
    with pytest.raises(TypeError) as info:
        wrapped()                       # does not bind: the triple's value is tagged and raised
    assert info.value is raised and tag(raised) is EXC_TYPE.USER_EXC
    assert seen[0] is raised and seen[1].tb_frame.f_code is outer.__code__ and len(seen) == 2
    del seen[:]
    with pytest.raises(TypeError):
        wrapped(1)                      # binds: the triple is taken all the same
    assert seen == [raised]

    class NoSys(object):
        pass

    monkeypatch.setattr(lorvane, "sys", NoSys)
    with pytest.raises(AttributeError) as info:
        wrapped()
    assert info.value.__context__ is raised


@pytest.mark.parametrize("replacement", [None, "VXInvalidArgument", (ValueError, 1)])
def test_invalid_argument_class_that_cannot_be_caught(lorvane, monkeypatch, replacement):
    # as an except clause over a value that is not an exception class
    error = RuntimeError("boom")

    def body():
        raise error

    monkeypatch.setattr(lorvane, "VXInvalidArgument", replacement)
    with pytest.raises(TypeError, match="^catching classes that do not inherit from BaseException is not allowed$") \
            as info:
        lorvane.api_exc_patch(body)()
    assert info.value.__context__ is error


def test_invalid_argument_class_may_be_a_tuple(lorvane, monkeypatch):
    from talvery.utils.exception import VXInvalidArgument
    monkeypatch.setattr(lorvane, "VXInvalidArgument", (KeyError, VXInvalidArgument))
    error = KeyError("passes")

    def body():
        raise error

    with pytest.raises(KeyError) as info:
        lorvane.api_exc_patch(body)()
    assert info.value is error and not hasattr(error, "talvery_exc")
