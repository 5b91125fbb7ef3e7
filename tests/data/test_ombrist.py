"""YieldCurveStore over small yield-curve tables written with real bcolz."""

import datetime
import os
import re

import bcolz
import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
import talvery.data.ombrist as ombrist

YieldCurveStore = ombrist.YieldCurveStore

D = datetime.date
# weekdays of January 2016, less a holiday on the 11th
DAYS = [20160104, 20160105, 20160106, 20160107, 20160108, 20160112, 20160113, 20160114, 20160115, 20160118,
        20160119, 20160120]


def rates_for(days):
    n = len(days)
    rates = {t: np.round(0.02 + 0.0001 * np.arange(n) + 0.001 * i, 6) for i, t in enumerate(bw.TENORS)}
    rates["3M"] = rates["3M"].copy()
    rates["3M"][[2, 3]] = np.nan        # no 3M rate on the 6th and 7th
    rates["50Y"] = np.full(n, np.nan)   # never a 50Y rate
    return rates


@pytest.fixture(params=[1, 4, 64], ids=lambda c: "chunklen%d" % c)
def curve(request, tmp_path):
    return bw.write_yield_curve(tmp_path / "yield_curve.bcolz", DAYS, rates_for(DAYS), chunklen=request.param)


def ref_curve(path, start_date, end_date, tenor):
    """The curve read in plain pandas and numpy."""
    t = bcolz.open(path, "r")
    dates = t.cols["date"][:]
    d1 = start_date.year * 10000 + start_date.month * 100 + start_date.day
    d2 = end_date.year * 10000 + end_date.month * 100 + end_date.day
    s = dates.searchsorted(d1)
    e = dates.searchsorted(d2, side="right")
    if e < s:
        return None
    df = pd.DataFrame(t[s:e])
    df.index = pd.Index([pd.Timestamp(str(d)) for d in df["date"]])
    del df["date"]
    df = df.rename(columns=lambda n: n[1:] + n[0])
    return df if tenor is None else df[tenor]


@pytest.mark.parametrize("start, end", [
    (D(2016, 1, 4), D(2016, 1, 20)),
    (D(2016, 1, 6), D(2016, 1, 6)),                          # one stored day
    (D(2016, 1, 11), D(2016, 1, 11)),                        # a holiday: no rows, all columns
    (D(2015, 1, 1), D(2015, 12, 31)),                        # wholly before
    (D(2017, 1, 1), D(2017, 2, 1)),                          # wholly after
    (D(2016, 1, 13), D(2016, 6, 30)),                        # through the last row
    (datetime.datetime(2016, 1, 5, 14, 30), pd.Timestamp("2016-01-08 09:00")),  # times of day play no part
    (D(2016, 1, 12), D(2016, 1, 11)),                        # start after end, nothing stored between
])
@pytest.mark.parametrize("tenor", [None, "10Y", "0S"])
def test_curve_equals_the_pandas_read(curve, start, end, tenor):
    store = YieldCurveStore(curve)
    got = store.get_yield_curve(start, end, tenor)
    want = ref_curve(curve, start, end, tenor)
    if tenor is None:
        pd.testing.assert_frame_equal(got, want)
        assert list(got.columns) == list(bw.TENORS)
    else:
        pd.testing.assert_series_equal(got, want)
        assert got.name == tenor


def test_curve_values_and_index(curve):
    df = YieldCurveStore(curve).get_yield_curve(D(2016, 1, 6), D(2016, 1, 6), None)
    assert list(df.index) == [pd.Timestamp("2016-01-06")]
    assert df["1M"].iloc[0] == rates_for(DAYS)["1M"][2]
    assert np.isnan(df["3M"].iloc[0])


def test_start_after_end_with_a_stored_day_between(curve):
    assert YieldCurveStore(curve).get_yield_curve(D(2016, 1, 8), D(2016, 1, 5), None) is None


def test_unknown_tenor(curve):
    with pytest.raises(KeyError):
        YieldCurveStore(curve).get_yield_curve(D(2016, 1, 4), D(2016, 1, 8), "11M")


@pytest.mark.parametrize("start, days, want_tenor, want_row", [
    (D(2016, 1, 8), 100, "3M", 4),      # 100 days: the 3M column
    (D(2016, 1, 8), 29, "0S", 4),
    (D(2016, 1, 8), 365, "1Y", 4),
    (D(2016, 1, 8), -3, "0S", 4),       # the end before the start
    (D(2016, 1, 11), 30, "1M", 4),      # a holiday: the day before
    (D(2016, 1, 7), 100, "3M", 1),      # no 3M rate on the 7th nor the 6th: the 5th's
    (D(2015, 6, 1), 30, "1M", 0),       # before the first day: the first row
    (D(2016, 3, 1), 2000, "5Y", 11),    # after the last day: the last row
])
def test_risk_free_rate(curve, start, days, want_tenor, want_row):
    rate = YieldCurveStore(curve).get_risk_free_rate(start, start + datetime.timedelta(days=days))
    assert type(rate) is float
    assert rate == rates_for(DAYS)[want_tenor][want_row]


def test_risk_free_rate_without_any_number(curve):
    assert np.isnan(YieldCurveStore(curve).get_risk_free_rate(D(2016, 1, 20), D(2066, 1, 20)))


def test_risk_free_rate_goes_back_over_a_long_gap(tmp_path):
    days = [int((D(2015, 1, 1) + datetime.timedelta(days=i)).strftime("%Y%m%d")) for i in range(300)]
    rates = {"0S": np.full(300, np.nan)}
    rates["0S"][3] = 0.0123
    rates["0S"][200] = np.nan
    path = bw.write_yield_curve(tmp_path / "yc.bcolz", days, rates, chunklen=16)
    store = YieldCurveStore(path)
    assert store.get_risk_free_rate(D(2015, 10, 1), D(2015, 10, 2)) == 0.0123
    rates["0S"][:] = np.nan
    path = bw.write_yield_curve(tmp_path / "yc2.bcolz", days, rates, chunklen=16)
    assert np.isnan(YieldCurveStore(path).get_risk_free_rate(D(2015, 10, 1), D(2015, 10, 2)))


def test_empty_table(tmp_path):
    store = YieldCurveStore(bw.write_yield_curve(tmp_path / "yc.bcolz", [], {}))
    df = store.get_yield_curve(D(2016, 1, 1), D(2016, 2, 1), None)
    assert len(df) == 0 and list(df.columns) == list(bw.TENORS)
    assert np.isnan(store.get_risk_free_rate(D(2016, 1, 1), D(2016, 2, 1)))


def test_dates_in_memory_are_read_only(curve):
    store = YieldCurveStore(curve)
    assert store._dates.tolist() == DAYS and not store._dates.flags.writeable
    with pytest.raises(ValueError):
        store._dates[0] = 0
    assert isinstance(store._table, bcolz.ctable)


def test_arguments(curve):
    store = YieldCurveStore(f=curve)
    with pytest.raises(TypeError):
        store.get_yield_curve(D(2016, 1, 4), D(2016, 1, 8))
    got = store.get_yield_curve(start_date=D(2016, 1, 4), end_date=D(2016, 1, 8), tenor="1Y")
    assert len(got) == 5
    with pytest.raises(AttributeError):
        store.get_yield_curve(None, D(2016, 1, 8), None)
    with pytest.raises(TypeError):
        store.get_risk_free_rate("2016-01-04", "2016-02-04")


def test_bad_tables(tmp_path):
    with pytest.raises(FileNotFoundError, match="nothing.bcolz"):
        YieldCurveStore(str(tmp_path / "nothing.bcolz"))
    no_date = bcolz.ctable(columns=[np.arange(3.0)], names=["S0"], rootdir=str(tmp_path / "nd.bcolz"), mode="w")
    no_date.flush()
    with pytest.raises(KeyError, match="date"):
        YieldCurveStore(str(tmp_path / "nd.bcolz"))


def test_a_date_chunk_bcolz_only_notices_while_reading_names_the_table(tmp_path):
    # the dates are read on opening (tests/data/test_bundle_damage.py damages a column of rates)
    path = bw.write_yield_curve(tmp_path / "yc.bcolz", DAYS, rates_for(DAYS), chunklen=4)
    with open(os.path.join(path, "date", "data", "__0.blp"), "r+b") as f:
        f.seek(16)
        f.write(bytes([99]))  # a blosc version no reader knows
    with pytest.raises(RuntimeError, match=re.escape(path + ": column 'date': fatal error during Blosc")):
        YieldCurveStore(path)


def test_the_index_is_the_one_parsed_day_by_day(tmp_path):
    # pandas before 3 holds days beyond nanoseconds' range only as objects
    days = [10000101, 20160104, 99991231]
    path = bw.write_yield_curve(str(tmp_path / "yc.bcolz"), days, bw.flat_yield_curve(days))
    frame = YieldCurveStore(path).get_yield_curve(datetime.date(1000, 1, 1), datetime.date(9999, 12, 31), None)
    want = pd.Index([pd.Timestamp(str(d)) for d in days])
    assert type(frame.index) is type(want) and frame.index.dtype == want.dtype and frame.index.equals(want)
