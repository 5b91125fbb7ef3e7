"""Market data: history_bars, get_yield_curve, get_dividend, to_date and
current_snapshot."""

import datetime

import numpy as np
import pandas as pd
import pytest

from talvery.utils.exception import VXInvalidArgument

DT = datetime.datetime
DAY = DT(2016, 1, 4, 15, 0)           # a Monday
MINUTE = DT(2016, 1, 4, 10, 31)
PREVIOUS = pd.Timestamp("2016-01-03")  # what the recording proxy answers for the day before


def invalid_argument(function, argument):
    return pytest.raises(VXInvalidArgument, match=r"function {}: invalid {} argument".format(function, argument))


@pytest.fixture
def run(lorvane, make_env, proxy, phase):
    """run(base_frequency, phase_name, fn) calls fn inside that phase of a run
    of that base frequency and gives back the environment."""
    def start(base, phase_name, fn, when=None):
        when = when or (DAY if base == "1d" else MINUTE)
        env = make_env(config=dict(frequency=base), calendar_dt=when, trading_dt=when)
        with phase(phase_name):
            env.answer = fn()
        return env
    return start


# -- history_bars --------------------------------------------------------------

@pytest.mark.parametrize("frequency, base, phase_name, include_now, previous_day, include_now_passed", [
    ("1d", "1d", "BEFORE_TRADING", True, True, False),
    ("1d", "1d", "ON_BAR", True, False, False),
    ("1d", "1d", "AFTER_TRADING", False, False, False),
    ("1d", "1m", "ON_BAR", False, True, False),
    ("1d", "tick", "ON_TICK", False, True, False),
    ("1d", "1m", "BEFORE_TRADING", True, True, False),
    ("1d", "tick", "ON_TICK", True, False, True),
    ("1d", "1m", "ON_BAR", True, False, True),
    ("1m", "1m", "ON_BAR", True, False, True),
    ("1m", "1m", "BEFORE_TRADING", False, False, False),
    ("5m", "tick", "ON_TICK", True, False, True),
])
def test_history_bars_window_end(run, lorvane, proxy, frequency, base, phase_name, include_now, previous_day,
                                 include_now_passed):
    answer = np.zeros(3)
    proxy.answer("history_bars", answer)
    env = run(base, phase_name,
              lambda: lorvane.history_bars("PAYH", 5, frequency, "close", include_now=include_now))
    assert env.answer is answer
    (args, kwargs), = proxy.calls_of("history_bars")
    end = proxy.calls_of("get_previous_trading_date")
    if previous_day:
        assert end == [((env.trading_dt.date(),), {})]
        expected_dt = PREVIOUS
    else:
        assert end == []
        expected_dt = env.calendar_dt
    assert args == ("000001.XSHE", 5, frequency, "close", expected_dt)
    assert list(kwargs) == ["skip_suspended", "include_now", "adjust_type", "adjust_orig"]
    assert kwargs == dict(skip_suspended=True, include_now=include_now_passed, adjust_type="pre",
                          adjust_orig=env.trading_dt)


@pytest.mark.parametrize("frequency", ["1m", "5m", "60m"])
def test_history_bars_refuses_minutes_in_a_daily_run(run, lorvane, proxy, frequency):
    with pytest.raises(VXInvalidArgument, match="^can not get minute history in day back test$"):
        run("1d", "ON_BAR", lambda: lorvane.history_bars("000001.XSHE", 5, frequency))
    assert proxy.calls_of("history_bars") == []


def test_history_bars_default_fields_are_a_new_list_each_time(api, lorvane):
    lorvane.history_bars(api.ins("000001.XSHE"), 2, "1d")
    fields = ["open", "close"]
    lorvane.history_bars("000001.XSHE", 2, "1d", fields, False, adjust_type="post")
    lorvane.history_bars("000001.XSHE", 2, "1d")
    (a, ka), (b, kb), (c, kc) = api.proxy.calls_of("history_bars")
    assert a[3] == ["datetime", "open", "high", "low", "close", "volume"] and a[3] is not c[3]
    assert b[3] is fields and kb["skip_suspended"] is False and kb["adjust_type"] == "post"


def test_history_bars_body_guards(api, lorvane):
    body = lorvane.unwrapper(lorvane.history_bars)
    with pytest.raises(RuntimeError, match="^invalid adjust_type$"):
        body("000001.XSHE", 5, "1d", adjust_type="forward")
    with pytest.raises(VXInvalidArgument, match="minute history"):     # checked first
        body("000001.XSHE", 5, "1m", adjust_type="forward")
    assert api.proxy.calls_of("history_bars") == []


@pytest.mark.parametrize("kwargs, argument", [
    (dict(order_book_id="NOPE"), "order_book_id"),
    (dict(bar_count=0), "bar_count"),
    (dict(bar_count=2.0), "bar_count"),
    (dict(frequency="1w"), "frequency"),
    (dict(fields=["close", "nope"]), "fields"),
    (dict(fields="nope"), "fields"),
    (dict(skip_suspended=1), "skip_suspended"),
    (dict(include_now="yes"), "include_now"),
    (dict(adjust_type="forward"), "adjust_type"),
    (dict(adjust_type=None), "adjust_type"),
])
def test_history_bars_rules(api, lorvane, kwargs, argument):
    call = dict(order_book_id="000001.XSHE", bar_count=5, frequency="1d")
    call.update(kwargs)
    with invalid_argument("history_bars", argument):
        lorvane.history_bars(**call)
    assert api.proxy.calls_of("history_bars") == []


# -- get_yield_curve --------------------------------------------------------------

def test_get_yield_curve_defaults_to_the_previous_trading_day(api, lorvane):
    answer = pd.DataFrame({"1Y": [0.03]})
    api.proxy.answer("get_yield_curve", answer)
    with api.phase("ON_INIT"):
        assert lorvane.get_yield_curve() is answer
    assert api.proxy.calls_of("get_previous_trading_date") == [((DAY.date(),), {})]
    (args, kwargs), = api.proxy.calls_of("get_yield_curve")
    assert args == () and kwargs == dict(start_date=PREVIOUS, end_date=PREVIOUS, tenor=None)


@pytest.mark.parametrize("date, tenor, expected", [
    ("20130104", None, pd.Timestamp("2013-01-04")),
    (datetime.date(2013, 1, 4), "1Y", pd.Timestamp("2013-01-04")),
    (DT(2016, 1, 3), "0S", PREVIOUS),                 # the previous trading day itself
])
def test_get_yield_curve_of_a_date(api, lorvane, date, tenor, expected):
    lorvane.get_yield_curve(date, tenor=tenor)
    (args, kwargs), = api.proxy.calls_of("get_yield_curve")
    assert kwargs == dict(start_date=expected, end_date=expected, tenor=tenor)
    assert type(kwargs["start_date"]) is pd.Timestamp


def test_get_yield_curve_refuses_a_date_after_the_previous_trading_day(api, lorvane):
    with pytest.raises(VXInvalidArgument) as info:
        lorvane.get_yield_curve("2016-01-04")
    assert str(info.value) == "get_yield_curve: 2016-01-04 00:00:00 >= now(2016-01-03 00:00:00)"
    assert api.proxy.calls_of("get_yield_curve") == []


@pytest.mark.parametrize("previous", [datetime.date(2016, 1, 3), DT(2016, 1, 3)])
def test_get_yield_curve_with_a_proxy_answering_plain_dates(api, lorvane, previous):
    api.proxy.answer("get_previous_trading_date", previous)
    lorvane.get_yield_curve("2016-01-03")
    lorvane.get_yield_curve()
    (_, first), (_, second) = api.proxy.calls_of("get_yield_curve")
    assert first["start_date"] == pd.Timestamp("2016-01-03")
    assert second["start_date"] is previous           # unconverted when no date is given
    with pytest.raises(VXInvalidArgument) as info:
        lorvane.get_yield_curve("2016-01-04")
    assert str(info.value) == "get_yield_curve: 2016-01-04 00:00:00 >= now({})".format(previous)


def test_get_yield_curve_without_a_previous_trading_day_accepts_no_date(api, lorvane, tag, EXC_TYPE):
    # None is no day to compare with: as a timestamp it would be NaT, which
    # every date passes, and a date after the trading day would be served
    api.proxy.answer("get_previous_trading_date", None)
    with pytest.raises(TypeError) as info:
        lorvane.get_yield_curve("2099-01-01")
    assert tag(info.value) is EXC_TYPE.SYSTEM_EXC
    assert api.proxy.calls_of("get_yield_curve") == []
    lorvane.get_yield_curve()
    (_, kwargs), = api.proxy.calls_of("get_yield_curve")
    assert kwargs["start_date"] is None


@pytest.mark.parametrize("kwargs, argument", [(dict(tenor="7X"), "tenor"), (dict(date="not a date"), "date"),
                                              (dict(date=20130104), "date")])
def test_get_yield_curve_rules(api, lorvane, kwargs, argument):
    with invalid_argument("get_yield_curve", argument):
        lorvane.get_yield_curve(**kwargs)


# -- to_date ----------------------------------------------------------------------

class OddDate(datetime.date):
    def date(self):
        raise KeyError("odd")


@pytest.mark.parametrize("value, expected", [
    ("20160104", datetime.date(2016, 1, 4)),
    ("2016-01-04", datetime.date(2016, 1, 4)),
    (DT(2016, 1, 4, 9, 33), datetime.date(2016, 1, 4)),
    (pd.Timestamp("2016-01-04 09:33"), datetime.date(2016, 1, 4)),
])
def test_to_date(lorvane, value, expected):
    result = lorvane.to_date(value)
    assert result == expected and type(result) is datetime.date


def test_to_date_failures(lorvane):
    plain = datetime.date(2016, 1, 4)
    assert lorvane.to_date(plain) is plain
    with pytest.raises(VXInvalidArgument, match="^unknown date value: 20160104$"):
        lorvane.to_date(20160104)
    with pytest.raises(ValueError):
        lorvane.to_date("not a date")
    with pytest.raises(KeyError):
        lorvane.to_date(OddDate(2016, 1, 4))


# -- get_dividend ------------------------------------------------------------------

DIVIDENDS = np.array([(20151230, 1.0), (20151231, 2.0), (20160103, 3.0), (20160104, 4.0)],
                     dtype=[("announcement_date", "<u4"), ("cash", "<f8")])


@pytest.fixture
def dividends(api):
    api.proxy.answer_by_key("get_dividend", {"000001.XSHE": DIVIDENDS, "IF1701": DIVIDENDS[[0, 3]]})
    return api


@pytest.mark.parametrize("start, cash", [
    ("2015-12-31", [2.0, 3.0]),
    (datetime.date(2016, 1, 3), [3.0]),            # the Sunday before the Monday's trading date
    (DT(2015, 1, 1, 12), [1.0, 2.0, 3.0]),
    (pd.Timestamp("20151230"), [1.0, 2.0, 3.0]),
])
def test_get_dividend_window(dividends, lorvane, start, cash):
    result = lorvane.get_dividend("PAYH", start)
    assert result.dtype == DIVIDENDS.dtype and list(result["cash"]) == cash
    assert dividends.proxy.calls_of("get_dividend") == [(("000001.XSHE",), {})]


def test_get_dividend_answers(dividends, lorvane):
    assert lorvane.get_dividend("000024.XSHE", "2015-01-01") is None
    empty = lorvane.get_dividend("IF1701", DT(2016, 1, 1))   # records on either side only
    assert len(empty) == 0 and empty.dtype == DIVIDENDS.dtype
    extra = lorvane.get_dividend("000001.XSHE", "2015-12-31", 3, "x", adjusted=True)
    assert list(extra["cash"]) == [2.0, 3.0]


def test_get_dividend_refuses_a_late_start_date_before_the_lookup(dividends, lorvane, monkeypatch):
    monkeypatch.setattr(lorvane, "_", lambda text: "[translated] " + text)
    with pytest.raises(VXInvalidArgument) as info:
        lorvane.get_dividend(dividends.ins("000001.XSHE"), "2016-01-04")
    assert str(info.value) == ("[translated] in get_dividend, start_date 2016-01-04 is later than "
                               "the previous test day 2016-01-03")
    assert dividends.proxy.calls == []


@pytest.mark.parametrize("args, argument", [(("NOPE", "2015-01-01"), "order_book_id"),
                                            (("000001.XSHE", None), "start_date")])
def test_get_dividend_rules(dividends, lorvane, args, argument):
    with invalid_argument("get_dividend", argument):
        lorvane.get_dividend(*args)
    assert dividends.proxy.calls_of("get_dividend") == []


# -- current_snapshot ----------------------------------------------------------------

@pytest.mark.parametrize("base", ["1d", "1m", "tick"])
def test_current_snapshot(run, lorvane, proxy, base):
    snapshot = object()
    proxy.answer("current_snapshot", snapshot)
    env = run(base, "ON_TICK", lambda: lorvane.current_snapshot("PAYH"))
    assert env.answer is snapshot
    assert proxy.calls_of("current_snapshot") == [(("000001.XSHE", base, env.calendar_dt), {})]


def test_current_snapshot_rule(api, lorvane):
    with invalid_argument("current_snapshot", "id_or_symbol"):
        lorvane.current_snapshot("NOPE")
