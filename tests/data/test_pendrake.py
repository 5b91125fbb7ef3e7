"""TradingDatesStore over real bcolz calendars."""

import os

import bcolz
import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
from talvery.data.pendrake import TradingDatesStore


def raw_array(path, values, dtype, chunklen=2):
    a = bcolz.carray(np.asarray(values, dtype=dtype), rootdir=str(path), mode="w", chunklen=chunklen)
    a.flush()
    return str(path)


@pytest.mark.parametrize("chunklen", [1, 3, None])
def test_calendar_in_stored_order(tmp_path, chunklen):
    days = [20151231, 20160104, 20160105, 20160106, 20160229, 20161230, 20170103]
    store = TradingDatesStore(bw.write_trading_dates(str(tmp_path / "trading_dates.bcolz"), days,
                                                     chunklen=chunklen))
    cal = store.get_trading_calendar()
    assert isinstance(cal, pd.DatetimeIndex)
    assert list(cal) == [pd.Timestamp(str(d)) for d in days]
    assert all(type(t) is pd.Timestamp and t == t.normalize() and t.tz is None for t in cal)
    assert cal.searchsorted(pd.Timestamp("2016-01-05")) == 2
    assert store.get_trading_calendar() is cal


@pytest.mark.parametrize("dtype", ["uint32", "int32", "int64", "uint64"])
def test_stored_width_is_free(tmp_path, dtype):
    store = TradingDatesStore(raw_array(tmp_path / "t.bcolz", [20160104, 20160105], dtype))
    assert list(store.get_trading_calendar()) == [pd.Timestamp("2016-01-04"), pd.Timestamp("2016-01-05")]


@pytest.mark.parametrize("dtype", ["uint16", "uint32", "int32", "int64", "uint64"])
def test_the_index_is_the_one_parsed_day_by_day(tmp_path, dtype):
    days = [10000101, 19991231, 20000229, 20160104, 20160104, 99991231] if dtype != "uint16" else [2016]
    path = raw_array(tmp_path / "t.bcolz", days, dtype, chunklen=4)
    if dtype == "uint16":  # a short text pandas would read as a year
        with pytest.raises(ValueError, match=r"row 0 holds 2016, not a YYYYMMDD day"):
            TradingDatesStore(path)
        return
    got = TradingDatesStore(path).get_trading_calendar()
    want = pd.Index([pd.Timestamp(str(v)) for v in bcolz.open(path, "r")[:]])
    assert type(got) is type(want) and got.dtype == want.dtype and got.equals(want)
    assert (getattr(got, "freq", None), got.name) == (getattr(want, "freq", None), want.name)


@pytest.mark.parametrize("value", [20161301, 20160230, 100000101, 2 ** 63 + 20160104])
def test_a_value_that_is_no_day_names_its_row(tmp_path, value):
    path = raw_array(tmp_path / "t.bcolz", [20160104, value], "uint64")
    with pytest.raises(ValueError, match=r"t\.bcolz: row 1 holds %d, not a YYYYMMDD day" % value):
        TradingDatesStore(path)


def test_no_sorting_or_deduplication(tmp_path):
    store = TradingDatesStore(raw_array(tmp_path / "t.bcolz", [20160105, 20160104, 20160105], "uint32"))
    assert [t.day for t in store.get_trading_calendar()] == [5, 4, 5]


def test_empty_calendar(tmp_path):
    cal = TradingDatesStore(raw_array(tmp_path / "t.bcolz", [], "uint32")).get_trading_calendar()
    assert len(cal) == 0 and isinstance(cal, pd.Index)


def test_calendar_cannot_be_changed_in_place(tmp_path):
    cal = TradingDatesStore(raw_array(tmp_path / "t.bcolz", [20160104, 20160105], "uint32")).get_trading_calendar()
    with pytest.raises(TypeError):
        cal[0] = pd.Timestamp("2020-01-01")


def test_bad_calendars(tmp_path):
    with pytest.raises(FileNotFoundError, match="trading_dates.bcolz"):
        TradingDatesStore(str(tmp_path / "trading_dates.bcolz"))
    with pytest.raises(ValueError):
        TradingDatesStore(raw_array(tmp_path / "bad.bcolz", [20161301], "uint32"))
    table = bw.write_ex_cum_factors(str(tmp_path / "table.bcolz"), {"A": [(20160104, 1.0)]})
    with pytest.raises(TypeError, match="table.bcolz"):
        TradingDatesStore(table)


def test_class_shape(tmp_path):
    store = TradingDatesStore(f=raw_array(tmp_path / "t.bcolz", [20160104], "uint32"))
    assert TradingDatesStore.__bases__ == (object,)
    assert set(vars(store)) == {"_dates"}


def test_a_file_of_one_partial_chunk_is_checked_too(tmp_path):
    # bcolz trusts meta/storage: a smaller item size would overrun its buffers
    import json
    path = raw_array(tmp_path / "t.bcolz", np.arange(25) + 20160101, "uint32", chunklen=1000)
    storage = os.path.join(path, "meta", "storage")
    meta = json.load(open(storage))
    meta["dtype"] = "uint8"
    json.dump(meta, open(storage, "w"))
    with pytest.raises(ValueError, match="t.bcolz/data/__0.blp holds items of 4 bytes, the column's are 1"):
        TradingDatesStore(path)
