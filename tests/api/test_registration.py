"""The API module's frame: its public list, its bindings, registration and the
marker walk."""

import functools
import importlib.machinery
import inspect
import types

import pytest

LEADING = ["logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS", "SIDE",
           "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"]

EXPORTED = ["get_order", "get_open_orders", "cancel_order", "update_universe", "subscribe", "unsubscribe",
            "get_yield_curve", "history_bars", "all_instruments", "instruments", "sector", "industry",
            "get_trading_dates", "get_previous_trading_date", "get_next_trading_date", "get_dividend", "plot",
            "current_snapshot"]

SIGNATURES = {
    "get_order": "(order)",
    "get_open_orders": "()",
    "cancel_order": "(order)",
    "update_universe": "(id_or_symbols)",
    "subscribe": "(id_or_symbols)",
    "unsubscribe": "(id_or_symbols)",
    "get_yield_curve": "(date=None, tenor=None)",
    "history_bars": "(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, include_now=False, "
                    "adjust_type='pre')",
    "all_instruments": "(type=None, date=None)",
    "instruments": "(id_or_symbols)",
    "sector": "(code)",
    "industry": "(code)",
    "get_trading_dates": "(start_date, end_date)",
    "get_previous_trading_date": "(date, n=1)",
    "get_next_trading_date": "(date, n=1)",
    "get_dividend": "(order_book_id, start_date, *args, **kwargs)",
    "plot": "(series_name, value)",
    "current_snapshot": "(id_or_symbol)",
}


def test_modules_are_extensions(lorvane, ferrask):
    for mod in (lorvane, ferrask):
        assert mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_public_list(lorvane):
    assert lorvane.__all__ == LEADING + EXPORTED
    for hidden in ("to_date", "cal_style", "assure_order_book_id", "export_as_api", "register_api",
                   "decorate_api_exc", "api_exc_patch", "EXECUTION_PHASE", "EXC_TYPE", "OrderStyle",
                   "Instrument", "Environment", "ExecutionContext"):
        assert hidden not in lorvane.__all__


def test_star_import_binds_the_thirty_names(lorvane):
    from talvery.model.instrument import SectorCode
    scope = {}
    exec("from talvery.api.lorvane import *", scope)
    scope.pop("__builtins__")
    assert sorted(scope) == sorted(LEADING + EXPORTED)
    assert scope["sector_code"] is SectorCode
    assert all(scope[name] is getattr(lorvane, name) for name in scope)


def test_imported_names_are_the_objects_of_their_modules(lorvane):
    import collections.abc
    import datetime
    import sys

    import dateutil.parser
    import pandas
    import six

    import talvery.api.names
    import talvery.const as const
    import talvery.events
    import talvery.model.instrument as instrument
    import talvery.model.order as order
    import talvery.utils
    import talvery.utils.arg_checker as arg_checker
    import talvery.utils.exception as exception
    import talvery.utils.i18n as i18n
    import talvery.utils.logger
    from talvery.environment import Environment
    from talvery.execution_context import ExecutionContext

    expected = {
        "datetime": datetime, "inspect": inspect, "sys": sys, "Iterable": collections.abc.Iterable,
        "wraps": functools.wraps, "FunctionType": types.FunctionType, "pd": pandas, "six": six,
        "parse": dateutil.parser.parse, "names": talvery.api.names, "Environment": Environment,
        "ExecutionContext": ExecutionContext, "to_industry_code": talvery.utils.to_industry_code,
        "to_sector_name": talvery.utils.to_sector_name, "unwrapper": talvery.utils.unwrapper,
        "patch_user_exc": exception.patch_user_exc, "patch_system_exc": exception.patch_system_exc,
        "EXC_EXT_NAME": exception.EXC_EXT_NAME, "VXInvalidArgument": exception.VXInvalidArgument,
        "_": i18n.gettext, "logger": talvery.utils.logger.user_log,
        "SectorCodeItem": instrument.SectorCodeItem, "IndustryCodeItem": instrument.IndustryCodeItem,
        "apply_rules": arg_checker.apply_rules, "verify_that": arg_checker.verify_that,
        "Instrument": instrument.Instrument, "sector_code": instrument.SectorCode,
        "industry_code": instrument.IndustryCode, "MarketOrder": order.MarketOrder,
        "LimitOrder": order.LimitOrder, "OrderStyle": order.OrderStyle, "EVENT": talvery.events.EVENT,
    }
    for name in ("EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "ORDER_TYPE",
                 "MATCHING_TYPE", "RUN_TYPE"):
        expected[name] = getattr(const, name)
    for name, obj in expected.items():
        assert getattr(lorvane, name) is obj, name


@pytest.mark.parametrize("name, signature", [
    ("assure_order_book_id", "(id_or_ins)"), ("cal_style", "(price, style)"), ("to_date", "(date)"),
    ("decorate_api_exc", "(func)"), ("api_exc_patch", "(func)"), ("register_api", "(name, func)"),
    ("export_as_api", "(func)"),
])
def test_module_functions_carry_no_wrapper(lorvane, name, signature):
    fn = getattr(lorvane, name)
    assert not hasattr(fn, "__wrapped__")
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "talvery.api.lorvane" and fn.__name__ == name


@pytest.mark.parametrize("name", EXPORTED)
def test_published_functions(lorvane, name):
    fn = getattr(lorvane, name)
    phase_check = fn.__wrapped__
    assert type(phase_check) is types.FunctionType        # the phase decorator's function
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "talvery.api.lorvane")
    assert fn.__doc__ == phase_check.__doc__
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    body = lorvane.unwrapper(fn)
    assert body is not phase_check and not hasattr(body, "__wrapped__")
    assert str(inspect.signature(body)) == SIGNATURES[name]
    inspect.getcallargs(body, *[None] * len(inspect.signature(body).parameters))


def test_documentation_texts(lorvane):
    without_docstring = {"get_order", "sector", "industry", "get_dividend"}
    for name in EXPORTED:
        doc = getattr(lorvane, name).__doc__
        assert (doc is None) == (name in without_docstring), name
    assert lorvane.plot.__doc__.startswith("Add a point to custom series.")
    assert "股票池" in lorvane.update_universe.__doc__
    assert lorvane.to_date.__doc__ is None


def test_published_functions_pickle_by_reference(lorvane):
    import pickle
    assert pickle.loads(pickle.dumps(lorvane.history_bars)) is lorvane.history_bars


def test_host_decorator_over_a_published_function(api, lorvane, tag, EXC_TYPE):
    @functools.wraps(lorvane.get_previous_trading_date)
    def logged(*args, **kwargs):
        return lorvane.get_previous_trading_date(*args, **kwargs)

    assert logged.__name__ == "get_previous_trading_date"
    assert str(inspect.signature(logged)) == "(date, n=1)"
    republished = lorvane.decorate_api_exc(logged)
    assert republished is not logged and republished.__wrapped__ is logged
    assert republished("2016-01-04") is not None
    with pytest.raises(TypeError) as info:
        republished("2016-01-04", 1, 2)
    assert tag(info.value) is EXC_TYPE.USER_EXC


# -- the marker walk -----------------------------------------------------------------

def test_marker_on_the_chain_leaves_the_function_unwrapped(lorvane):
    def body():
        pass

    outer = functools.wraps(body)(lambda: None)
    body._vx_exception_checked = True
    assert lorvane.decorate_api_exc(outer) is outer
    assert lorvane.decorate_api_exc(body) is body
    body._vx_exception_checked = 0              # false: wrapped
    wrapped = lorvane.decorate_api_exc(outer)
    assert wrapped is not outer and wrapped.__wrapped__ is outer


@pytest.mark.parametrize("obj", [int, len, functools.partial(print), type("Callable", (), {"__call__": print})()])
def test_objects_that_are_not_plain_functions_stay_unwrapped(lorvane, obj):
    assert lorvane.decorate_api_exc(obj) is obj
    assert lorvane.api_exc_patch(obj) is obj


def test_marker_walk_stops_on_a_loop(lorvane, wrapper_loop):
    f, g = wrapper_loop
    with pytest.raises(ValueError, match="wrapper loop when unwrapping <function .*f at"):
        lorvane.decorate_api_exc(f)
    f.__wrapped__ = f
    with pytest.raises(ValueError, match="wrapper loop"):
        lorvane.decorate_api_exc(f)
    g._vx_exception_checked = True               # the marker is found before the loop
    f.__wrapped__ = g
    assert lorvane.decorate_api_exc(f) is f


def test_marker_walk_stops_on_an_endless_chain(lorvane, endless_wrapped):
    with pytest.raises(ValueError, match="wrapper loop"):
        lorvane.decorate_api_exc(endless_wrapped)


def test_marker_walk_errors_propagate(lorvane):
    class BadTruth(object):
        def __bool__(self):
            raise ZeroDivisionError("truth")

    class BadWrapped(object):
        @property
        def __wrapped__(self):
            raise KeyError("wrapped")

    def f():
        pass

    f._vx_exception_checked = BadTruth()
    with pytest.raises(ZeroDivisionError):
        lorvane.decorate_api_exc(f)
    with pytest.raises(KeyError):
        lorvane.decorate_api_exc(BadWrapped())


def test_wrapper_carries_what_functools_wraps_gives(lorvane):
    def body(a: int) -> int:
        """Body text."""
        return a

    body.extra = "kept"
    wrapped = lorvane.api_exc_patch(body)
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__module__, wrapped.__doc__) == \
        (body.__name__, body.__qualname__, body.__module__, "Body text.")
    assert wrapped.__annotations__ == {"a": int, "return": int}
    assert wrapped.extra == "kept" and wrapped.__wrapped__ is body
    assert str(inspect.signature(wrapped)) == "(a: int) -> int"
    assert repr(wrapped).startswith("<function ")

    class Holder(object):
        method = wrapped

    assert Holder().method() is not None         # binds as a method, as a function does


# -- registration --------------------------------------------------------------------

@pytest.fixture
def scratch(lorvane, monkeypatch):
    """The module's list and the names the tests bind are restored afterwards."""
    monkeypatch.setattr(lorvane, "__all__", list(lorvane.__all__))
    for name in ("my_api", "MyClass", "get_order"):
        monkeypatch.setattr(lorvane, name, getattr(lorvane, name, None), raising=False)
    return lorvane


def test_export_as_api_wraps_and_binds_a_function(scratch, tag, EXC_TYPE):
    def my_api(x):
        raise RuntimeError(x)

    published = scratch.export_as_api(my_api)
    assert scratch.__all__[-1] == "my_api"
    assert scratch.my_api is published and published.__wrapped__ is my_api
    with pytest.raises(RuntimeError) as info:
        published(1)
    assert tag(info.value) is EXC_TYPE.SYSTEM_EXC


def test_export_as_api_binds_other_objects_unwrapped(scratch):
    class MyClass(object):
        pass

    assert scratch.export_as_api(MyClass) is MyClass
    assert scratch.MyClass is MyClass and scratch.__all__[-1] == "MyClass"
    marked = functools.wraps(len)(lambda: None)
    marked._vx_exception_checked = True
    marked.__name__ = "my_api"
    assert scratch.export_as_api(marked) is marked and scratch.my_api is marked


def test_export_as_api_needs_a_name(scratch):
    with pytest.raises(AttributeError):
        scratch.export_as_api(object())


def test_register_api_binds_without_wrapper_and_repeats_names(scratch):
    def my_api():
        pass

    assert scratch.register_api("get_order", my_api) is None
    assert scratch.get_order is my_api
    assert scratch.__all__.count("get_order") == 2 and scratch.__all__[-1] == "get_order"
    assert scratch.register_api("my_api", 5) is None and scratch.my_api == 5
