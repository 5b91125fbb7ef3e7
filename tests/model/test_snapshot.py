import copy
import datetime
import inspect
import math
import pickle
import sys

import numpy as np
import pytest

from talvery.model.instrument import Instrument
from talvery.model.snapshot import SnapshotObject
from talvery.model.tick import Tick

DT = datetime.datetime
FIELDS = ["open", "last", "low", "high", "prev_close", "volume", "total_turnover", "prev_settlement",
          "open_interest"]


@pytest.fixture
def stock():
    return Instrument({"order_book_id": "000001.XSHE", "type": "CS"})


@pytest.fixture
def future():
    return Instrument({"order_book_id": "IF1701", "type": "Future"})


def stock_record(dt=20160104093300, last=9.9917):
    arr = np.zeros(1, SnapshotObject._STOCK_FIELD_DTYPE)
    arr[0] = (dt, 10.0, 10.025, 9.9667, last, 2050320, 20485195, 9.99)
    return arr


def future_record():
    arr = np.zeros(1, SnapshotObject._FUTURE_FIELD_DTYPE)
    arr[0] = (20160104093305, 3500.0, 3510.0, 3490.0, 3505.2, 1200, 4200000000, 3498.0, 35000, 3499.4)
    return arr


def test_record_layouts():
    stock_dt, future_dt = SnapshotObject._STOCK_FIELD_DTYPE, SnapshotObject._FUTURE_FIELD_DTYPE
    expected = [("datetime", "<u8", 0), ("open", "<f8", 8), ("high", "<f8", 16), ("low", "<f8", 24),
                ("last", "<f8", 32), ("volume", "<i4", 40), ("total_turnover", "<i8", 44),
                ("prev_close", "<f8", 52), ("open_interest", "<i4", 60), ("prev_settlement", "<f8", 64)]
    got = [(n, future_dt.fields[n][0].str, future_dt.fields[n][1]) for n in future_dt.names]
    assert got == expected
    assert list(stock_dt.names) == [e[0] for e in expected[:8]]
    assert (stock_dt.itemsize, future_dt.itemsize) == (60, 72)
    assert SnapshotObject._STOCK_FIELDS == [(n, np.dtype(t).type) for n, t, _ in expected[:8]]
    assert SnapshotObject._FUTURE_FIELDS[:8] == SnapshotObject._STOCK_FIELDS
    assert SnapshotObject._FUTURE_FIELDS is not SnapshotObject._STOCK_FIELDS
    assert SnapshotObject._FUTURE_FIELD_NAMES == [e[0] for e in expected]
    assert SnapshotObject._STOCK_FIELD_NAMES == [e[0] for e in expected[:8]]
    nan = SnapshotObject._NANDict
    assert list(nan) == SnapshotObject._FUTURE_FIELD_NAMES and all(v is np.nan for v in nan.values())


def test_layout_for_instrument(stock, future):
    assert SnapshotObject.fields_for_(future) is SnapshotObject._FUTURE_FIELD_NAMES
    assert SnapshotObject.dtype_for_(instrument=future) is SnapshotObject._FUTURE_FIELD_DTYPE
    for t in ("CS", "INDX", "FUTURE", "PublicFund"):
        ins = Instrument({"type": t})
        assert SnapshotObject.fields_for_(ins) is SnapshotObject._STOCK_FIELD_NAMES
        assert SnapshotObject.dtype_for_(ins) is SnapshotObject._STOCK_FIELD_DTYPE
    with pytest.raises(AttributeError):
        SnapshotObject.fields_for_(object())


def test_stock_numpy_record(stock):
    arr = stock_record()
    s = SnapshotObject(stock, arr[0])
    assert type(s.volume) is np.int32 and s.volume == 2050320
    assert type(s.total_turnover) is np.int64 and s.total_turnover == 20485195  # unaligned field
    assert type(s.last) is np.float64 and s.last == 9.9917
    assert (s.open, s.high, s.low, s.prev_close) == (10.0, 10.025, 9.9667, 9.99)
    assert s.datetime == DT(2016, 1, 4, 9, 33)
    assert s.order_book_id == "000001.XSHE" and s.instrument is stock
    assert not s.isnan and type(s.isnan) is np.bool_
    assert repr(s) == str(s) == (
        "Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), "
        "open: 10.0, high: 10.025, low: 9.9667, last: 9.9917, volume: 2050320, "
        "total_turnover: 20485195, prev_close: 9.99)")
    with pytest.raises(ValueError):
        s.open_interest
    with pytest.raises(ValueError):
        s.prev_settlement
    arr[0]["last"] = 11.5  # the owner's change shows through
    assert s.last == 11.5


def test_future_numpy_record(future):
    s = SnapshotObject(future, future_record()[0])
    assert type(s.open_interest) is np.int32 and s.open_interest == 35000
    assert type(s.prev_settlement) is np.float64 and s.prev_settlement == 3499.4
    assert s.total_turnover == 4200000000
    assert repr(s).endswith("prev_close: 3498.0, open_interest: 35000, prev_settlement: 3499.4)")


def test_numpy_record_of_another_layout(stock):
    rec = np.zeros(1, [("last", ">f8"), ("volume", "<f4"), ("datetime", "<i8")])
    rec[0] = (2.5, 7.0, 20160104093300)
    s = SnapshotObject(stock, rec[0])
    assert s.last == 2.5 and type(s.volume) is np.float32
    assert s.datetime == DT(2016, 1, 4, 9, 33)
    with pytest.raises(ValueError):
        s.open


@pytest.mark.parametrize("stored,expected", [
    (20160104093305, DT(2016, 1, 4, 9, 33, 5)),
    (20160104093305250, DT(2016, 1, 4, 9, 33, 5, 250000)),
    (20991231235959999, DT(2099, 12, 31, 23, 59, 59, 999000)),
])
def test_time_forms(stock, stored, expected):
    assert SnapshotObject(stock, stock_record(stored)[0]).datetime == expected
    assert SnapshotObject(stock, {"datetime": stored, "last": 1.0}).datetime == expected


def test_millisecond_threshold_is_strict(stock, monkeypatch):
    import talvery.model.snapshot as mod
    seen = []
    monkeypatch.setattr(mod, "convert_int_to_datetime", lambda v: seen.append(("s", v)) or 1)
    monkeypatch.setattr(mod, "convert_ms_int_to_datetime", lambda v: seen.append(("ms", v)) or 2)
    assert SnapshotObject(stock, {"datetime": 10 ** 16, "last": 1.0}).datetime == 1
    assert SnapshotObject(stock, {"datetime": 10 ** 16 + 1, "last": 1.0}).datetime == 2
    assert seen == [("s", 10 ** 16), ("ms", 10 ** 16 + 1)]


def test_given_time_wins(stock):
    when = DT(2020, 5, 6, 10, 0)
    s = SnapshotObject(stock, stock_record()[0], when)
    assert s.datetime is when
    assert SnapshotObject(stock, {"last": 1.0}, dt=when).datetime is when


@pytest.mark.parametrize("kind", ["stock", "future"])
def test_nan_snapshot(kind, request):
    ins = request.getfixturevalue(kind)
    s = SnapshotObject(ins, None)
    assert s.isnan and type(s.isnan) is np.bool_
    for name in FIELDS:
        assert math.isnan(getattr(s, name))
    assert s.datetime is DT.min
    assert s["_data"] is SnapshotObject._NANDict
    assert repr(s) == ("Snapshot(order_book_id: '%s', datetime: datetime.datetime(1, 1, 1, 0, 0), "
                       "error: 'DATA UNAVAILABLE' NaN SNAPSHOT)" % ins.order_book_id)
    when = DT(2016, 1, 4, 15)
    assert repr(SnapshotObject(ins, None, when)) == (
        "Snapshot(order_book_id: '%s', datetime: datetime.datetime(2016, 1, 4, 15, 0), "
        "error: 'DATA UNAVAILABLE' NaN SNAPSHOT)" % ins.order_book_id)


def test_nan_last_price_makes_a_nan_snapshot(stock):
    s = SnapshotObject(stock, stock_record(last=np.nan)[0])
    assert s.isnan
    assert s.datetime is DT.min
    assert repr(s).endswith("error: 'DATA UNAVAILABLE' NaN SNAPSHOT)")
    assert s.open == 10.0 and s.volume == 2050320
    other_nan = {"last": 1.0, "open": float("nan"), "datetime": 20160104093300}
    assert not SnapshotObject(stock, other_nan).isnan


@pytest.mark.parametrize("last,expected", [
    (1.0, False), (float("nan"), True), (np.float32("nan"), True), (np.float32(2), False),
    (3, False), (np.int64(3), False), (True, False), (10 ** 30, None), ("x", None),
    (np.timedelta64("NaT"), True), (np.timedelta64(5, "s"), False),
])
def test_isnan_is_numpys(stock, last, expected):
    s = SnapshotObject(stock, {"last": last})
    if expected is None:
        with pytest.raises(TypeError):
            np.isnan(last)
        with pytest.raises(TypeError):
            s.isnan
    else:
        assert s.isnan == np.isnan(last) == expected and type(s.isnan) is np.bool_


def test_dict_record(stock):
    rec = {"datetime": 20160104093300, "open": 10.0, "last": 10.5, "extra": "x"}
    s = SnapshotObject(stock, rec)
    assert s.last is rec["last"] and s.open is rec["open"]
    assert repr(s) == ("Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), "
                       "open: 10.0, last: 10.5, extra: x)")
    with pytest.raises(KeyError) as e:
        s.prev_settlement
    assert e.value.args == ("prev_settlement",)
    rec["last"] = 12.0
    assert s.last == 12.0


def test_empty_dict_is_a_record_not_nan(stock):
    s = SnapshotObject(stock, {})
    assert s["_data"] == {} and s["_data"] is not SnapshotObject._NANDict
    for read in (lambda: s.open, lambda: s.isnan, lambda: s.datetime, lambda: repr(s)):
        with pytest.raises(KeyError):
            read()


def test_tick_record(stock):
    rec = {"date": 20160104, "time": 93305250, "open": 10.0, "last": 10.5, "high": 11.0, "low": 9.5,
           "prev_close": 10.1, "volume": 100, "total_turnover": 1050, "open_interest": 0,
           "prev_settlement": 10.2, "limit_up": 11.1, "limit_down": 9.1}
    for side in "ab":
        for i in range(1, 6):
            rec["%s%d" % (side, i)] = float(i)
            rec["%s%d_v" % (side, i)] = i * 100
    tick = Tick("000001.XSHE", rec)
    when = DT(2016, 1, 4, 9, 33, 6)
    s = SnapshotObject(stock, tick, when)
    assert s.last == 10.5 and s.open_interest == 0 and s.prev_settlement == 10.2
    assert repr(s) == repr(tick).replace("Tick", "Snapshot")
    assert repr(s).startswith("Snapshot(a1: 1.0, a1_v: 100")
    # without a time of its own, a snapshot over a tick reads the tick's time
    s = SnapshotObject(stock, tick)
    assert s.datetime == tick.datetime == DT(2016, 1, 4, 9, 33, 5, 250000)
    assert repr(s) == repr(tick).replace("Tick", "Snapshot")


def test_instance_dictionary_and_subscript(stock):
    rec = {"last": 1.0}
    s = SnapshotObject(data=rec, instrument=stock)
    assert list(vars(s).items()) == [("_dt", None), ("_data", rec), ("_instrument", stock)]
    assert s["_instrument"] is stock and s["_dt"] is None
    with pytest.raises(KeyError) as e:
        s["last"]
    assert e.value.args == ("last",)
    s.tag = "mine"
    assert s["tag"] == "mine" and s.__getitem__(key="tag") == "mine"
    s._data = {"last": 2.0}
    assert s.last == 2.0
    s._instrument = Instrument({"order_book_id": "600000.XSHG"})
    assert s.order_book_id == "600000.XSHG"


def test_writes_straight_into_the_instance_dictionary_reach_the_getters(stock, future):
    s = SnapshotObject(stock, {"last": 1.0, "datetime": 20160104093300})
    assert (s.last, s.datetime, s.order_book_id) == (1.0, DT(2016, 1, 4, 9, 33), "000001.XSHE")
    vars(s)["_data"] = stock_record(last=2.5)[0]
    vars(s)["_dt"] = DT(2017, 1, 3)
    vars(s)["_instrument"] = future
    assert type(s.last) is np.float64 and s.last == 2.5
    assert (s.datetime, s.order_book_id, s.instrument) == (DT(2017, 1, 3), "IF1701", future)
    vars(s).update(_data=future_record()[0], _dt=None)
    assert type(s.open_interest) is np.int32 and s.datetime == DT(2016, 1, 4, 9, 33, 5)
    vars(s).clear()
    for name in ("last", "datetime", "instrument"):
        with pytest.raises(AttributeError):
            getattr(s, name)


def test_introspection():
    assert str(inspect.signature(SnapshotObject)) == "(instrument, data, dt=None)"
    assert SnapshotObject.__doc__ is None
    assert str(inspect.signature(SnapshotObject.fields_for_)) == "(instrument)"
    assert str(inspect.signature(SnapshotObject.dtype_for_)) == "(instrument)"
    with pytest.raises(TypeError, match="fields_for_"):
        SnapshotObject.fields_for_()
    if sys.version_info >= (3, 10):  # properties learn their names from 3.10 on
        with pytest.raises(AttributeError, match="'last'"):
            SnapshotObject(None, None).last = 1


def test_read_only_properties_and_docs():
    docs = {"open": "[float] 当日开盘价", "last": "[float] 当前最新价", "low": "[float] 截止到当前的最低价",
            "high": "[float] 截止到当前的最高价", "prev_close": "[float] 昨日收盘价",
            "volume": "[float] 截止到当前的成交量", "total_turnover": "[float] 截止到当前的成交额",
            "datetime": "[datetime.datetime] 当前快照数据的时间戳", "instrument": None,
            "order_book_id": "[str] 股票代码", "prev_settlement": "[float] 昨日结算价（期货专用）",
            "open_interest": "[float] 截止到当前的持仓量（期货专用）", "isnan": None}
    props = [k for k, v in vars(SnapshotObject).items() if isinstance(v, property)]
    assert props == list(docs)
    for name, doc in docs.items():
        prop = vars(SnapshotObject)[name]
        assert prop.fset is None
        assert prop.__doc__ == (None if doc is None else "\n        %s\n        " % doc)
    s = SnapshotObject(None, None)
    with pytest.raises(AttributeError):
        s.last = 1
    with pytest.raises(TypeError):
        SnapshotObject.last.fget({"last": 1})


def test_errors(stock):
    with pytest.raises(TypeError):
        SnapshotObject(stock)
    with pytest.raises(TypeError):
        SnapshotObject(stock, None, None, None)
    s = SnapshotObject(object(), {"last": 1.0, "datetime": 20160104093300})
    with pytest.raises(AttributeError):
        s.order_book_id
    with pytest.raises(AttributeError):
        repr(s)
    with pytest.raises(ValueError):
        SnapshotObject(stock, {"last": 1.0, "datetime": 20161304093300}).datetime


@pytest.mark.parametrize("proto", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(stock, future, proto):
    for s in (SnapshotObject(stock, stock_record()[0]), SnapshotObject(future, future_record()[0], DT(2016, 1, 4)),
              SnapshotObject(stock, {"datetime": 20160104093300, "last": 3.0, "open": 2.0})):
        back = pickle.loads(pickle.dumps(s, proto))
        assert type(back) is SnapshotObject
        assert list(vars(back)) == ["_dt", "_data", "_instrument"]
        assert repr(back) == repr(s)
        assert type(back.last) is type(s.last) and back.last == s.last
    nan = pickle.loads(pickle.dumps(SnapshotObject(stock, None), proto))
    assert nan["_data"] is SnapshotObject._NANDict
    assert list(vars(nan)) == ["_dt", "_data", "_instrument"]
    assert nan.isnan and nan.order_book_id == "000001.XSHE"


def test_copies(stock):
    s = SnapshotObject(stock, None)
    assert copy.copy(s)["_data"] is SnapshotObject._NANDict
    d = copy.deepcopy(SnapshotObject(stock, {"last": 1.0}))
    assert d.last == 1.0 and d.instrument is not stock
