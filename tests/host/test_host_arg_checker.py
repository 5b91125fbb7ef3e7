import datetime
import inspect
import types
from collections.abc import Iterable

import pytest

from talvery.api import names
from talvery.utils import unwrapper
from talvery.utils.arg_checker import apply_rules, verify_that


@pytest.fixture
def vx():
    from talvery.utils.exception import VXInvalidArgument
    return VXInvalidArgument


@pytest.fixture
def known(env, data_proxy, make_instrument):
    data_proxy.add_instrument(make_instrument("000001.XSHE", symbol="平安银行", real=False))
    return env


def history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True,
                 include_now=False, adjust_type="pre"):
    return "body"


checked_history_bars = apply_rules(
    verify_that("order_book_id").is_valid_instrument(),
    verify_that("bar_count").is_instance_of(int).is_greater_than(0),
    verify_that("frequency").is_valid_frequency(),
    verify_that("fields").are_valid_fields(names.VALID_HISTORY_FIELDS, ignore_none=True),
    verify_that("skip_suspended").is_instance_of(bool),
    verify_that("include_now").is_instance_of(bool),
    verify_that("adjust_type").is_in({"pre", "none", "post"}),
)(history_bars)


def get_dividend(order_book_id, start_date, *args, **kwargs):
    return "body"


checked_get_dividend = apply_rules(
    verify_that("order_book_id").is_valid_instrument(),
    verify_that("start_date").is_valid_date(ignore_none=False),
)(get_dividend)


def test_apply_rules_gives_plain_function_over_the_body():
    assert type(checked_history_bars) is types.FunctionType
    assert checked_history_bars.__name__ == "history_bars"
    assert unwrapper(checked_history_bars) is history_bars
    assert inspect.signature(checked_get_dividend) == inspect.signature(get_dividend)


@pytest.mark.parametrize("args, kwargs", [
    (("000001.XSHE", 5, "1d"), {}),
    (("平安银行", 1, "5m"), dict(fields="close")),
    (("000001.XSHE", 1, "1d"), dict(fields=["open", "close"], adjust_type="none", include_now=True)),
])
def test_valid_calls_reach_the_body(known, args, kwargs):
    assert checked_history_bars(*args, **kwargs) == "body"


@pytest.mark.parametrize("kwargs, arg", [
    (dict(order_book_id="999999.XSHE"), "order_book_id"),
    (dict(order_book_id=5), "order_book_id"),
    (dict(bar_count=0), "bar_count"),
    (dict(bar_count=1.0), "bar_count"),
    (dict(frequency="1x"), "frequency"),
    (dict(frequency="0d"), "frequency"),
    (dict(frequency=1), "frequency"),
    (dict(fields="price"), "fields"),
    (dict(fields=["close", "price"]), "fields"),
    (dict(fields=5), "fields"),
    (dict(skip_suspended=1), "skip_suspended"),
    (dict(adjust_type="forward"), "adjust_type"),
    (dict(adjust_type=None), "adjust_type"),
])
def test_refusals_name_function_and_argument(known, vx, kwargs, arg):
    call = dict(order_book_id="000001.XSHE", bar_count=5, frequency="1d")
    call.update(kwargs)
    with pytest.raises(vx) as info:
        checked_history_bars(**call)
    msg = str(info.value)
    assert "history_bars" in msg and arg in msg


def test_rules_check_defaults_and_extra_parameters(known, vx):
    assert checked_get_dividend("000001.XSHE", "2016-01-04", 1, 2, extra=3) == "body"
    assert checked_get_dividend(start_date=datetime.date(2016, 1, 4), order_book_id="000001.XSHE") == "body"
    for bad in (None, "not a date", 20160104):
        with pytest.raises(vx, match="start_date"):
            checked_get_dividend("000001.XSHE", bad)


def test_arguments_that_do_not_fit_raise_the_interpreters_type_error(known):
    with pytest.raises(TypeError, match="history_bars"):
        checked_history_bars("000001.XSHE")
    with pytest.raises(TypeError):
        checked_history_bars("000001.XSHE", 1, "1d", nope=1)
    with pytest.raises(TypeError, match="multiple values"):
        checked_history_bars("000001.XSHE", 1, "1d", frequency="1d")
    with pytest.raises(TypeError, match="positional"):
        checked_history_bars("000001.XSHE", 1, "1d", None, True, False, "pre", "extra")


@pytest.mark.parametrize("rule, good, bad", [
    (lambda: verify_that("v").is_number(), [1, 1.5, -3, float("nan")], ["1", None, True, [1]]),
    (lambda: verify_that("v").is_instance_of((str, Iterable)), ["a", ["a"], ("a",)], [1, None]),
    (lambda: verify_that("v").is_instance_of(int).is_greater_or_equal_than(1), [1, 7], [0, -1, 1.5, "2"]),
    (lambda: verify_that("v").is_in(names.VALID_TENORS, ignore_none=True), [None, "0S", "10Y", "50Y"],
     ["1D", "10y", ["1Y"]]),
    (lambda: verify_that("v").are_valid_fields(names.VALID_INSTRUMENT_TYPES, ignore_none=True),
     [None, "CS", ["Stock", "Fund"], []], ["Bond", ["CS", "Bond"], 3]),
    (lambda: verify_that("v").is_valid_date(ignore_none=True),
     [None, "20160104", "2016-01-04", datetime.date(2016, 1, 4), datetime.datetime(2016, 1, 4)],
     ["yesterday", 20160104]),
    (lambda: verify_that("v").are_valid_instruments(),
     ["000001.XSHE", ["000001.XSHE", "平安银行"], ("000001.XSHE",), set(), []],
     ["nope", ["000001.XSHE", "nope"], 5, None]),
])
def test_rule_table(known, vx, rule, good, bad):
    def plot(v):
        return "body"

    checked = apply_rules(rule())(plot)
    for value in good:
        assert checked(value) == "body", value
    for value in bad:
        with pytest.raises(vx, match="plot"):
            checked(value)


def test_instrument_objects_pass(known, vx, make_instrument):
    ins = make_instrument("000024.XSHE")
    checked = apply_rules(verify_that("v").is_valid_instrument())(lambda v: "body")
    assert checked(ins) == "body"
    assert verify_that("id_or_symbols")._are_valid_instruments("subscribe", [ins, "000001.XSHE"]) is None
    with pytest.raises(vx, match="subscribe"):
        verify_that("id_or_symbols")._are_valid_instruments("subscribe", ["000001.XSHE", "nope"])


def test_rule_on_a_missing_parameter_is_refused_at_decoration():
    with pytest.raises(ValueError, match="nope"):
        apply_rules(verify_that("nope").is_number())(lambda v: v)


def test_phase_and_rules_compose(known, vx, phase):
    import talvery.const as const
    from talvery.execution_context import ExecutionContext

    published = ExecutionContext.enforce_phase(const.EXECUTION_PHASE.ON_BAR)(checked_history_bars)
    assert type(published) is types.FunctionType and unwrapper(published) is history_bars
    with phase(const.EXECUTION_PHASE.ON_BAR):
        assert published("000001.XSHE", 1, "1d") == "body"
        with pytest.raises(vx):
            published("000001.XSHE", 0, "1d")
