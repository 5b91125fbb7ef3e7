import datetime
import inspect
import pickle
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import talvery.utils.nuvaret as nuvaret
import talvery.utils.vintari as vintari
from reference import nuvaret as ref

DT = datetime.datetime
D = datetime.date


def outcome(fn, *args):
    try:
        r = fn(*args)
        return ("ok", type(r), r)
    except Exception as e:  # compare class and message
        return ("err", type(e), str(e))


def same_outcome(native, ref, *args):
    assert outcome(native, *args) == outcome(ref, *args)


@pytest.fixture(autouse=True)
def fresh_caches():
    vintari.clear_all_cached_functions()
    ref.clear_caches()
    yield
    vintari.clear_all_cached_functions()
    ref.clear_caches()


class Stamp(object):
    """Not a datetime: the encoders read its attributes."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


# -- encoders -------------------------------------------------------------------------

ENCODER_INPUTS = [
    D(2016, 1, 4),
    DT(2016, 1, 4, 9, 33, 5, 250000),
    DT(1, 1, 1),
    DT(9999, 12, 31, 23, 59, 59, 999999),
    DT(2016, 1, 4, 9, 33, 5, tzinfo=datetime.timezone.utc),
    pd.Timestamp("2016-01-04 09:33:05.250"),
    Stamp(year=2016, month=1, day=4, hour=9, minute=33, second=5),
    Stamp(year=np.int64(2016), month=np.int32(1), day=np.uint8(4), hour=9, minute=33, second=5),
    Stamp(year=2016.0, month=1, day=4, hour=1, minute=2, second=3),
    Stamp(year=10 ** 20, month=1, day=4, hour=1, minute=2, second=3),
    Stamp(year=2016, month=1),
    Stamp(year=None, month=1, day=2),
    None,
    "20160104",
]


@pytest.mark.parametrize("value", ENCODER_INPUTS, ids=repr)
@pytest.mark.parametrize("native, ref", [
    (nuvaret.convert_date_to_date_int, ref.convert_date_to_date_int),
    (nuvaret.convert_date_to_int, ref.convert_date_to_int),
    (nuvaret.convert_dt_to_int, ref.convert_dt_to_int),
], ids=["date_int", "date_to_int", "dt_to_int"])
def test_encoders_match_python(native, ref, value):
    same_outcome(native, ref, value)


def test_encoder_examples():
    d = DT(2016, 1, 4, 9, 33, 5, 250000)
    assert nuvaret.convert_date_to_date_int(D(2016, 1, 4)) == 20160104
    assert nuvaret.convert_date_to_date_int(DT(2016, 1, 4, 23)) == 20160104
    assert nuvaret.convert_date_to_int(d) == 20160104000000
    assert nuvaret.convert_dt_to_int(d) == 20160104093305
    assert type(nuvaret.convert_dt_to_int(d)) is int
    with pytest.raises(AttributeError):
        nuvaret.convert_dt_to_int(D(2016, 1, 4))
    with pytest.raises(AttributeError):
        nuvaret.convert_date_to_int(None)


def test_dt_to_int_calls_date_encoder_through_module(monkeypatch):
    monkeypatch.setattr(nuvaret, "convert_date_to_int", lambda dt: 7000000)
    assert nuvaret.convert_dt_to_int(DT(2016, 1, 4, 1, 2, 3)) == 7010203


# -- decoders -------------------------------------------------------------------------

DECODER_INPUTS = [
    20160104, 20160104093305, 20160229, 20150229, 20161301, 20160100, 20160132,
    100000000, 100000001, 99991231, 99991231235959, 0, -5, -20160104,
    20160104240000, 20160104236000, 20160104235960, 20160104235959,
    "20160104", "20160104093305", " 20160104 ", "2016-01-04", "", None, [],
    20160104.7, 20160104093305.0, float("nan"), float("inf"),
    np.int64(20160104), np.uint64(20160104093305), np.float32(20160104), np.int8(5),
    True, Decimal("20160104.9"),
    2 ** 63, 10 ** 30, -(10 ** 30), 2 ** 40, 2 ** 62,
]


@pytest.mark.parametrize("value", DECODER_INPUTS, ids=repr)
@pytest.mark.parametrize("native, ref", [
    (nuvaret.convert_int_to_date, ref.convert_int_to_date),
    # the memoised decoder hashes its argument first, as the standard cache does
    (nuvaret.convert_int_to_datetime, ref.convert_int_to_datetime),
], ids=["int_to_date", "int_to_datetime"])
def test_converting_decoders_match_python(native, ref, value):
    same_outcome(native, ref, value)


@pytest.mark.parametrize("value", [
    20160104, 20160229, 20150229, 0, -1, True, 10 ** 30, 2 ** 50,
    20160104.0, np.int64(20160104), "20160104", None,
], ids=repr)
def test_raw_date_decoder_matches_python(value):
    # no int() of its own: a float or a text fails as in the plain version
    same_outcome(nuvaret._convert_int_to_date, ref._convert_int_to_date, value)


@pytest.mark.parametrize("value", [
    20160104093305250, 20160104093305999, 20160104093305000, 20160104240000000,
    20160104, 0, -1, 10 ** 30, 2 ** 63 + 5, 20160104093305250.0, "20160104093305250", None,
], ids=repr)
def test_ms_decoder_matches_python(value):
    same_outcome(nuvaret.convert_ms_int_to_datetime, ref.convert_ms_int_to_datetime, value)


@pytest.mark.parametrize("value", [np.uint64(20160104093305250), np.int64(20160104093305250)], ids=repr)
def test_ms_decoder_reads_numpy_integers_exactly(value):
    # numpy's mixed uint64/int arithmetic would lose the low digits on numpy 1.x
    assert nuvaret.convert_ms_int_to_datetime(value) == DT(2016, 1, 4, 9, 33, 5, 250000)


@pytest.mark.parametrize("date_int, time_int", [
    (20160104, 93305250), (20160104, 0), (20160104, 235959999), (20160104, 240000000),
    (20160104, 96000000), (20160104, 93360000), (20160104, -1), (20160104, 10 ** 30),
    (20160104093305, 0), ("20160104", "93305250"), (20160104.5, 93305250.9),
    (np.int64(20160104), np.int64(93305250)), (None, 0), (20160104, None), (20150229, 0),
], ids=repr)
def test_date_time_ms_decoder_matches_python(date_int, time_int):
    same_outcome(nuvaret.convert_date_time_ms_int_to_datetime, ref.convert_date_time_ms_int_to_datetime, date_int,
                 time_int)


def test_decoder_examples():
    a = nuvaret.convert_int_to_date(20160104)
    b = nuvaret.convert_int_to_date(20160104093305)
    assert a == DT(2016, 1, 4) and type(a) is DT
    assert b is a                                       # served by the inner cache
    assert nuvaret.convert_int_to_datetime(20160104093305) == DT(2016, 1, 4, 9, 33, 5)
    assert nuvaret.convert_ms_int_to_datetime(20160104093305250) == DT(2016, 1, 4, 9, 33, 5, 250000)
    assert nuvaret.convert_date_time_ms_int_to_datetime(20160104, 93305250) == DT(2016, 1, 4, 9, 33, 5, 250000)
    assert nuvaret.convert_date_time_ms_int_to_datetime(date_int=20160104, time_int=0) == DT(2016, 1, 4)
    for value in [nuvaret.convert_int_to_datetime(20160104093305),
                  nuvaret.convert_date_time_ms_int_to_datetime(20160104, 1)]:
        assert value.tzinfo is None


def test_decoders_memoise_by_argument_and_clear_with_registry():
    first = nuvaret.convert_int_to_datetime(20160104093305)
    assert nuvaret.convert_int_to_datetime(20160104093305) is first
    vintari.clear_all_cached_functions()
    again = nuvaret.convert_int_to_datetime(20160104093305)
    assert again == first and again is not first

    info = nuvaret.convert_int_to_datetime.cache_info()
    assert info.maxsize == 20480
    assert nuvaret._convert_int_to_date.cache_info().maxsize is None
    # the key is the argument as passed: a text is its own entry
    nuvaret.convert_int_to_datetime("20160104093305")
    assert nuvaret.convert_int_to_datetime.cache_info().currsize == 2


def test_failures_are_not_cached():
    with pytest.raises(ValueError):
        nuvaret.convert_int_to_datetime(20160104240000)
    with pytest.raises(ValueError):
        nuvaret.convert_int_to_date(20161301)
    assert nuvaret.convert_int_to_datetime.cache_info().currsize == 0
    assert nuvaret._convert_int_to_date.cache_info().currsize == 0


def test_outer_date_decoder_is_not_memoised_itself():
    assert not hasattr(nuvaret.convert_int_to_date, "cache_info")
    nuvaret.convert_int_to_date(20160104093305)
    nuvaret.convert_int_to_date("20160104")
    assert nuvaret._convert_int_to_date.cache_info().currsize == 1


def test_decoders_call_through_module_attributes(monkeypatch):
    inner = []
    monkeypatch.setattr(nuvaret, "_convert_int_to_date", lambda v: inner.append(v) or DT(2000, 1, 1))
    nuvaret.convert_int_to_date(20160104093305)
    nuvaret.convert_date_time_ms_int_to_datetime(20160104, 5)
    assert inner == [20160104, 20160104]
    assert type(inner[0]) is int

    outer = []
    monkeypatch.setattr(nuvaret, "convert_int_to_datetime", lambda v: outer.append(v) or DT(2000, 1, 1))
    assert nuvaret.convert_ms_int_to_datetime(20160104093305250) == DT(2000, 1, 1, 0, 0, 0, 250000)
    assert outer == [20160104093305]


def test_replacement_results_keep_their_own_type(monkeypatch):
    class MyDT(DT):
        pass

    monkeypatch.setattr(nuvaret, "convert_int_to_datetime", lambda v: MyDT(2000, 1, 1, 5, tzinfo=datetime.timezone.utc))
    r = nuvaret.convert_ms_int_to_datetime(20160104093305250)
    assert type(r) is MyDT and r.tzinfo is datetime.timezone.utc and r.hour == 5 and r.microsecond == 250000


# -- month bounds and the previous calendar entry -------------------------------------

@pytest.mark.parametrize("time, begin, end", [
    (DT(2024, 2, 15, 13, 45, 7, 123), DT(2024, 2, 1), DT(2024, 2, 29, 23, 59, 59, 999)),
    (DT(2023, 12, 5), DT(2023, 12, 1), DT(2023, 12, 31, 23, 59, 59, 999)),
    (DT(2023, 1, 31, 18), DT(2023, 1, 1), DT(2023, 1, 31, 23, 59, 59, 999)),
    (DT(2100, 2, 3), DT(2100, 2, 1), DT(2100, 2, 28, 23, 59, 59, 999)),
])
def test_month_bounds(time, begin, end):
    assert nuvaret.get_month_begin_time(time) == begin
    assert nuvaret.get_month_end_time(time=time) == end


def test_month_bounds_keep_time_zone_and_default_to_now():
    tz = datetime.timezone(datetime.timedelta(hours=8))
    t = DT(2024, 2, 15, 13, tzinfo=tz)
    assert nuvaret.get_month_begin_time(t).tzinfo is tz
    assert nuvaret.get_month_end_time(t).tzinfo is tz
    before = DT.now()
    end = nuvaret.get_month_end_time()
    begin = nuvaret.get_month_begin_time(None)
    assert end.month == before.month or end.month == DT.now().month
    assert end.day >= 28 and (end.hour, end.minute, end.second, end.microsecond) == (23, 59, 59, 999)
    assert begin.day == 1 and begin.hour == 0 and begin <= before


@pytest.mark.parametrize("fn", [nuvaret.get_month_begin_time, nuvaret.get_month_end_time])
def test_month_bounds_of_plain_date_raise_type_error(fn):
    with pytest.raises(TypeError):
        fn(D(2024, 2, 15))


def test_month_end_of_last_december_raises():
    with pytest.raises(ValueError):
        nuvaret.get_month_end_time(DT(9999, 12, 3))


@pytest.mark.parametrize("calendar", [
    pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"]),
    np.array(["2024-01-02", "2024-01-03", "2024-01-04"], dtype="datetime64[ns]"),
], ids=["index", "array"])
def test_get_last_date(calendar):
    def last(dt):
        when = np.datetime64(dt) if isinstance(calendar, np.ndarray) else dt
        return pd.Timestamp(nuvaret.get_last_date(calendar, when))

    assert last(DT(2024, 1, 3, 12)) == pd.Timestamp("2024-01-03")
    assert last(DT(2024, 1, 3)) == pd.Timestamp("2024-01-02")
    assert last(DT(2030, 1, 1)) == pd.Timestamp("2024-01-04")
    for early in [DT(2024, 1, 2), DT(2023, 1, 1)]:
        with pytest.raises(IndexError):
            last(early)


def test_get_last_date_keywords_and_integer_calendar():
    cal = np.array([20240102, 20240103, 20240104])
    assert nuvaret.get_last_date(trading_calendar=cal, dt=20240104) == 20240103


# -- module shape ---------------------------------------------------------------------

def test_time_range():
    r = nuvaret.TimeRange(start=datetime.time(9, 30), end=datetime.time(11, 30))
    assert r == nuvaret.TimeRange(datetime.time(9, 30), datetime.time(11, 30))
    assert r.start == r[0] and r.end == r[1] and nuvaret.TimeRange._fields == ("start", "end")
    assert pickle.loads(pickle.dumps(r)) == r
    with pytest.raises(TypeError):
        nuvaret.TimeRange(1)


def test_module_attributes():
    import collections
    assert nuvaret.datetime is datetime
    assert nuvaret.namedtuple is collections.namedtuple
    assert nuvaret.lru_cache is vintari.lru_cache


SINGLE = ["convert_date_to_date_int", "convert_date_to_int", "convert_dt_to_int", "convert_int_to_date",
          "_convert_int_to_date", "convert_int_to_datetime", "convert_ms_int_to_datetime"]


@pytest.mark.parametrize("name", SINGLE)
def test_single_argument_functions_are_positional_only(name):
    fn = getattr(nuvaret, name)
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(20160104, 1)
    with pytest.raises(TypeError):
        fn(dt=20160104)
    params = list(inspect.signature(fn).parameters.values())
    assert len(params) == 1 and params[0].kind is inspect.Parameter.POSITIONAL_ONLY


@pytest.mark.parametrize("name, params", [
    ("convert_date_time_ms_int_to_datetime", ["date_int", "time_int"]),
    ("get_month_begin_time", ["time"]),
    ("get_month_end_time", ["time"]),
    ("get_last_date", ["trading_calendar", "dt"]),
])
def test_named_parameter_functions(name, params):
    sig = inspect.signature(getattr(nuvaret, name))
    assert list(sig.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


@pytest.mark.parametrize("call, message", [
    (lambda: nuvaret.convert_date_time_ms_int_to_datetime(20160104),
     "missing 1 required positional argument: 'time_int'"),
    (lambda: nuvaret.convert_date_time_ms_int_to_datetime(1, 2, 3), "takes 2 positional arguments but 3 were given"),
    (lambda: nuvaret.convert_date_time_ms_int_to_datetime(1, date_int=2), "multiple values for argument 'date_int'"),
    (lambda: nuvaret.get_month_end_time(when=None), "unexpected keyword argument 'when'"),
    (lambda: nuvaret.get_last_date(), "missing 2 required positional arguments: 'trading_calendar' and 'dt'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()
