"""The bar converters, the bundle writer and the sample bundle, read back with bcolz."""

import datetime
import math
import os
import pickle
import subprocess
import sys

import bcolz
import numpy as np
import pytest

import bundle_writer as bw
import make_sample_bundle as msb
from talvery.data import converter

TOOLS = os.path.dirname(os.path.abspath(bw.__file__))

CONVERTERS = [converter.StockBarConverter, converter.IndexBarConverter, converter.FutureDayBarConverter,
              converter.FundDayBarConverter, converter.PublicFundDayBarConverter]
DAY_BAR_FILES = [(t, f, c) for t, (f, c) in bw.DAY_BAR_TABLES.items()]
PER_ID_CTABLES = ["original_dividends.bcolz", "public_fund_dividends.bcolz", "ex_cum_factor.bcolz",
                  "split_factor.bcolz"]
DAY_SETS = ["st_stock_days.bcolz", "suspended_days.bcolz", "non_subscribable_days.bcolz",
            "non_redeemable_days.bcolz"]


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("sample") / "bundle")
    msb.make_sample_bundle(path)
    return path


@pytest.fixture(scope="module")
def records(sample):
    with open(os.path.join(sample, "instruments.pk"), "rb") as f:
        return {r["order_book_id"]: r for r in pickle.load(f)}


def _open(bundle, name):
    return bcolz.open(os.path.join(bundle, name), "r")


def _block(table, oid, column):
    s, e = table.attrs["line_map"][oid]
    return table.cols[column][s:e] if hasattr(table, "cols") else table[s:e]


def _bars(bundle, table_file, conv, oid):
    """The bar array built the way the day-bar store builds it."""
    t = _open(bundle, table_file)
    s, e = t.attrs["line_map"][oid]
    fields = t.names[1:]
    dtype = [("datetime", np.uint64)] + [(f, conv.field_type(f, t.cols[f].dtype)) for f in fields]
    out = np.empty(shape=(e - s,), dtype=dtype)
    for f in fields:
        out[f] = conv.convert(f, t.cols[f][s:e])
    out["datetime"] = t.cols["date"][s:e]
    out["datetime"] *= 1000000
    return out


def _assert_line_map(line_map, nrows):
    """Blocks are contiguous, in order, cover every row and stay in bounds."""
    blocks = sorted((tuple(v), k) for k, v in line_map.items())
    pos = 0
    for (s, e), oid in blocks:
        assert isinstance(oid, str)
        assert s == pos and s <= e <= nrows, (oid, s, e, pos)
        pos = e
    assert pos == nrows


def _half_up(x, tick=0.01):
    return round(math.floor(x / tick + 0.5 + 1e-9) * tick, 4)


# -- converters ----------------------------------------------------------------------------

@pytest.mark.parametrize("conv", CONVERTERS, ids=lambda c: c.name)
class TestConverters:
    @pytest.mark.parametrize("field,raw,expected", [
        ("close", np.array([123456, 105000, 0], dtype=np.uint32), [12.3456, 10.5, 0.0]),
        ("open", np.array([-55000, 36000000000], dtype=np.int64), [-5.5, 3600000.0]),
        ("volume", np.array([2 ** 40 + 1, 0], dtype=np.uint64), [float(2 ** 40 + 1), 0.0]),
        ("total_turnover", np.array([7], dtype=np.int32), [7.0]),
        ("high", np.array([1.25, np.nan]), [1.25, np.nan]),  # float columns are natural units
        ("low", np.array([], dtype=np.uint32), []),
    ])
    def test_known_fields_become_float64(self, conv, field, raw, expected):
        assert conv.field_type(field, raw.dtype) == np.float64
        out = conv.convert(field, raw)
        assert out.dtype == np.float64 and out.shape == raw.shape
        np.testing.assert_array_equal(out, np.array(expected, dtype=np.float64))

    def test_unknown_columns_pass_through(self, conv):
        raw = np.array([3, 4], dtype=np.int16)
        assert conv.convert("my_flag", raw) is raw
        assert conv.field_type("my_flag", raw.dtype) == np.int16
        assert conv.scale("my_flag") is None and conv.scale("date") is None

    def test_non_numeric_column_of_a_price_field_is_rejected(self, conv):
        with pytest.raises(TypeError):
            conv.convert("close", np.array(["a", "b"]))

    def test_decimal_prices_round_trip_exactly(self, conv):
        prices = np.round(np.random.default_rng(7).uniform(0.001, 400000, 5000), 4)
        stored = bw._encode("close", prices, "int64", conv.scale("close"), "x")
        assert (conv.convert("close", stored) == prices).all()


def test_converter_scales_per_table():
    assert converter.StockBarConverter.scale("close") == 10000
    assert converter.StockBarConverter.scale("volume") == 1
    assert converter.StockBarConverter.scale("settlement") is None
    assert converter.FutureDayBarConverter.scale("settlement") == 10000
    assert converter.FutureDayBarConverter.scale("open_interest") == 1
    assert converter.FundDayBarConverter.scale("unit_net_value") == 10000
    assert converter.FundDayBarConverter.scale("discount_rate") == 1000000
    np.testing.assert_array_equal(
        converter.FundDayBarConverter.convert("discount_rate", np.array([-52300], dtype=np.int32)), [-0.0523])


# -- the sample bundle: layout -------------------------------------------------------------

def test_sample_has_every_file_of_the_layout(sample):
    names = set(os.listdir(sample))
    assert set(bw.REQUIRED_FILES) | set(bw.PUBLIC_FUND_FILES) == names
    assert os.path.isfile(os.path.join(sample, "instruments.pk"))
    for name in names - {"instruments.pk"}:
        kind = bcolz.ctable if name not in DAY_SETS + ["trading_dates.bcolz"] else bcolz.carray
        assert isinstance(_open(sample, name), kind), name


@pytest.mark.parametrize("table,fname,conv", DAY_BAR_FILES, ids=[t for t, _, _ in DAY_BAR_FILES])
def test_day_bar_tables(sample, records, table, fname, conv):
    t = _open(sample, fname)
    assert [(n, str(t.cols[n].dtype)) for n in t.names] == list(bw.DAY_BAR_COLUMNS[table])
    assert all(t.cols[n].dtype.kind in "iu" for n in t.names)
    line_map = t.attrs["line_map"]
    _assert_line_map(line_map, len(t))
    calendar = set(_open(sample, "trading_dates.bcolz")[:].tolist())
    for oid in line_map:
        rec = records[oid]
        assert bw.TABLE_OF_TYPE[rec["type"]] == table
        dates = _block(t, oid, "date")
        assert len(dates) > 0 and (np.diff(dates.astype(np.int64)) > 0).all()
        assert set(dates.tolist()) <= calendar
        listed = int(rec["listed_date"].replace("-", ""))
        assert dates[0] >= listed
        if rec["de_listed_date"] != "0000-00-00":
            assert dates[-1] <= int(rec["de_listed_date"].replace("-", ""))
    # every instrument of this table's types has bars
    assert {o for o, r in records.items() if bw.TABLE_OF_TYPE[r["type"]] == table} == set(line_map)


@pytest.mark.parametrize("table,fname,conv", DAY_BAR_FILES, ids=[t for t, _, _ in DAY_BAR_FILES])
def test_bar_arrays_are_float64_and_consistent(sample, table, fname, conv):
    for oid in _open(sample, fname).attrs["line_map"]:
        bars = _bars(sample, fname, conv, oid)
        assert bars.dtype.names[0] == "datetime" and bars.dtype["datetime"] == np.uint64
        assert all(bars.dtype[n] == np.float64 for n in bars.dtype.names[1:])
        assert (bars["datetime"] % 1000000 == 0).all()
        if "high" in bars.dtype.names:
            assert (bars["low"] <= np.minimum(bars["open"], bars["close"])).all()
            assert (bars["high"] >= np.maximum(bars["open"], bars["close"])).all()
            assert (bars["low"] > 0).all()
        if "limit_up" in bars.dtype.names:
            assert (bars["high"] <= bars["limit_up"]).all() and (bars["low"] >= bars["limit_down"]).all()
        if "unit_net_value" in bars.dtype.names:
            assert (bars["unit_net_value"] > 0).all() and (bars["acc_net_value"] >= bars["unit_net_value"]).all()


@pytest.mark.parametrize("name", PER_ID_CTABLES + DAY_SETS)
def test_per_instrument_tables_have_consistent_line_maps(sample, records, name):
    t = _open(sample, name)
    _assert_line_map(t.attrs["line_map"], len(t))
    assert set(t.attrs["line_map"]) <= set(records)


def test_stored_columns_of_reference_tables(sample):
    div = _open(sample, "original_dividends.bcolz")
    assert div.names == ["announcement_date", "closure_date", "ex_date", "payable_date", "cash_before_tax",
                         "round_lot"]
    assert _open(sample, "public_fund_dividends.bcolz").names == div.names
    ex = _open(sample, "ex_cum_factor.bcolz")
    assert ex.names == ["start_date", "ex_cum_factor"]
    assert ex.cols["start_date"].dtype == np.uint64 and ex.cols["ex_cum_factor"].dtype == np.float64
    assert (ex.cols["start_date"][:] % 1000000 == 0).all()
    assert _open(sample, "split_factor.bcolz").names == ["ex_date", "split_factor"]
    for name in DAY_SETS + ["trading_dates.bcolz"]:
        assert _open(sample, name).dtype == np.uint32
    yc = _open(sample, "yield_curve.bcolz")
    assert yc.names == ["date", "S0", "M1", "M2", "M3", "M6", "M9", "Y1", "Y2", "Y3", "Y4", "Y5", "Y6",
                        "Y7", "Y8", "Y9", "Y10", "Y15", "Y20", "Y30", "Y40", "Y50"]
    assert "line_map" not in yc.attrs and "line_map" not in _open(sample, "trading_dates.bcolz").attrs


# -- the sample bundle: content ---------------------------------------------------------------

def test_calendar(sample):
    days = _open(sample, "trading_dates.bcolz")[:]
    assert days[0] == 20160104 and days[-1] == 20180629
    assert (np.diff(days.astype(np.int64)) > 0).all()
    assert 590 <= len(days) <= 620
    as_dates = [datetime.date(d // 10000, d // 100 % 100, d % 100) for d in days.tolist()]
    assert all(d.weekday() < 5 for d in as_dates)
    assert not {20160208, 20161003, 20170127, 20180216} & set(days.tolist())
    # the data range is the block of 000001.XSHG, which covers every trading day
    np.testing.assert_array_equal(_block(_open(sample, "indexes.bcolz"), "000001.XSHG", "date"), days)


def test_required_instruments_are_present(records):
    wanted = {"000001.XSHE": "CS", "600000.XSHG": "CS", "000002.XSHE": "CS", "601318.XSHG": "CS",
              "000001.XSHG": "INDX", "000300.XSHG": "INDX", "000016.XSHG": "INDX", "000905.XSHG": "INDX",
              "510050.XSHG": "ETF", "IF1801": "Future", "RB1805": "Future", "IF88": "Future",
              "IF99": "Future"}
    for oid, typ in wanted.items():
        assert records[oid]["type"] == typ
    types = {r["type"] for r in records.values()}
    assert types == set(bw.INSTRUMENT_TYPES)
    for und in ("IF", "IH", "IC", "RB", "CU"):
        assert und + "88" in records and und + "99" in records


def test_instrument_records_are_complete(records):
    common = {"order_book_id", "symbol", "abbrev_symbol", "type", "listed_date", "de_listed_date",
              "round_lot"}
    for oid, rec in records.items():
        assert common <= set(rec), oid
        for key in ("listed_date", "de_listed_date", "maturity_date"):
            if key in rec and rec[key] != "0000-00-00":
                y, m, d = (int(p) for p in rec[key].split("-"))
                datetime.date(y, m, d)
        for v in rec.values():
            assert v is None or type(v) in (str, int, float, bool), (oid, v)
        if rec["type"] == "CS":
            assert rec["sector_code"] in bw.SECTOR_CODES and rec["industry_code"] in bw.INDUSTRY_CODES
            assert rec["industry_name"] and rec["sector_code_name"] == bw.SECTOR_CODES[rec["sector_code"]]
            assert rec["exchange"] == oid[-4:]
        elif rec["type"] == "Future":
            assert oid.startswith(rec["underlying_symbol"])
            assert 0 < rec["margin_rate"] < 1 and rec["contract_multiplier"] > 0
            if oid[-2:] in ("88", "99"):
                assert rec["maturity_date"] == "0000-00-00" == rec["de_listed_date"]
            else:
                assert rec["maturity_date"] == rec["de_listed_date"] > rec["listed_date"]
        elif rec["type"] == "PublicFund":
            assert rec["fund_type"] in bw.FUND_TYPES
    assert len(bw.INDUSTRY_CODES) == 90 and bw.INDUSTRY_CODES[-1] == "S90"


def test_ex_cum_factors_agree_with_dividends_and_splits(sample):
    div, ex, sp = (_open(sample, n) for n in ("original_dividends.bcolz", "ex_cum_factor.bcolz",
                                              "split_factor.bcolz"))
    stocks = _open(sample, "stocks.bcolz")
    splits = {o: dict(zip((_block(sp, o, "ex_date") // 1000000).tolist(), _block(sp, o, "split_factor").tolist()))
              for o in sp.attrs["line_map"]}
    assert splits["000001.XSHE"] == {20160616: 1.2}
    checked = 0
    for oid in div.attrs["line_map"]:
        ex_dates = _block(div, oid, "ex_date").tolist()
        cash = (_block(div, oid, "cash_before_tax") / 10000.0 / _block(div, oid, "round_lot")).tolist()
        starts = (_block(ex, oid, "start_date") // 1000000).tolist()
        factors = _block(ex, oid, "ex_cum_factor").tolist()
        assert starts == ex_dates
        if oid not in stocks.attrs["line_map"]:
            continue
        bars = _bars(sample, "stocks.bcolz", converter.StockBarConverter, oid)
        dates = (bars["datetime"] // 1000000).tolist()
        cum = 1.0
        for d, c, f in zip(ex_dates, cash, factors):
            i = dates.index(d)
            prev = bars["close"][i - 1]
            ref = _half_up((prev - c) / splits.get(oid, {}).get(d, 1.0))
            cum *= prev / ref
            assert f == pytest.approx(cum, rel=1e-12)
            assert bars["limit_up"][i] == _half_up(ref * 1.1)
            checked += 1
        # adjusted back, the closes move no more than a limit from day to day
        in_force = np.ones(len(dates))
        for d, f in zip(ex_dates, factors):
            in_force[np.asarray(dates) >= d] = f
        post = bars["close"] * in_force
        assert (np.abs(np.diff(np.log(post))) < 0.105).all(), oid
    assert checked >= 10
    assert "000001.XSHE" in div.attrs["line_map"] and "000001.XSHE" in ex.attrs["line_map"]


def test_suspended_and_st_days(sample):
    stocks = _open(sample, "stocks.bcolz")
    susp, st = _open(sample, "suspended_days.bcolz"), _open(sample, "st_stock_days.bcolz")
    suspended_ids = set()
    for oid in stocks.attrs["line_map"]:
        bars = _bars(sample, "stocks.bcolz", converter.StockBarConverter, oid)
        dates = bars["datetime"] // 1000000
        zero = set(dates[bars["volume"] == 0].tolist())
        days = set(_block(susp, oid, None).tolist()) if oid in susp.attrs["line_map"] else set()
        assert zero == days, oid
        if days:
            suspended_ids.add(oid)
            flat = bars[bars["volume"] == 0]
            assert (flat["open"] == flat["close"]).all() and (flat["total_turnover"] == 0).all()
        if oid in st.attrs["line_map"] and len(_block(st, oid, None)):
            on = np.isin(dates, _block(st, oid, None))
            prev = np.concatenate([[np.nan], bars["close"][:-1]])
            assert np.allclose(bars["limit_up"][on][1:], np.round(prev[on][1:] * 1.05, 2), atol=0.011)
    assert "600485.XSHG" in suspended_ids
    assert len(_block(st, "600074.XSHG", None)) > 100
    assert st.attrs["line_map"]["000001.XSHE"][0] == st.attrs["line_map"]["000001.XSHE"][1]


def test_public_fund_group(sample, records):
    pf = _open(sample, "public_funds.bcolz")
    assert set(pf.attrs["line_map"]) == {o for o, r in records.items() if r["type"] == "PublicFund"}
    pdiv = _open(sample, "public_fund_dividends.bcolz")
    assert set(pdiv.attrs["line_map"]) <= set(pf.attrs["line_map"]) and len(pdiv) > 0
    for name in ("non_subscribable_days.bcolz", "non_redeemable_days.bcolz"):
        t = _open(sample, name)
        assert set(t.attrs["line_map"]) <= set(pf.attrs["line_map"]) and len(t) > 0


def test_yield_curve_values(sample):
    yc = _open(sample, "yield_curve.bcolz")
    np.testing.assert_array_equal(yc.cols["date"][:], _open(sample, "trading_dates.bcolz")[:])
    s0 = yc.cols["S0"][:]
    assert not np.isnan(s0[0]) and np.isnan(s0).sum() >= 1
    assert np.isnan(yc.cols["Y50"][0])
    for name in yc.names[1:]:
        col = yc.cols[name][:]
        assert col.dtype == np.float64
        good = col[~np.isnan(col)]
        assert ((good > 0.005) & (good < 0.08)).all(), name


def test_sample_is_deterministic(sample, tmp_path):
    again = str(tmp_path / "again")
    msb.make_sample_bundle(again)
    for root, _, files in os.walk(sample):
        for f in files:
            a = os.path.join(root, f)
            b = os.path.join(again, os.path.relpath(a, sample))
            with open(a, "rb") as fa, open(b, "rb") as fb:
                assert fa.read() == fb.read(), os.path.relpath(a, sample)
    assert sorted(os.listdir(sample)) == sorted(os.listdir(again))


# -- the writer on tiny bundles --------------------------------------------------------------

def _tiny(path, chunklen=2, **kw):
    recs = [bw.stock_record("000001.XSHE", "平安银行"), bw.stock_record("600000.XSHG", "浦发银行"),
            bw.index_record("000001.XSHG", "上证指数", "1991-07-15")]
    d = [20160104, datetime.date(2016, 1, 5), "2016-01-06", 20160107000000, np.datetime64("2016-01-08")]
    bars = {
        "000001.XSHE": dict(date=d[:3], open=[10.0, 10.1, 10.2], close=[10.1, 10.2, 10.35],
                            high=[10.2, 10.3, 10.4], low=[9.9, 10.0, 10.1], limit_up=[11.0] * 3,
                            limit_down=[9.0] * 3, volume=[100, 0, 300], total_turnover=[1010, 0, 3105]),
        "600000.XSHG": dict(date=d, open=[18.0] * 5, close=[18.1, 18.2, 18.3, 18.4, 18.5], high=[18.6] * 5,
                            low=[17.9] * 5, limit_up=[19.8] * 5, limit_down=[16.2] * 5, volume=[5] * 5,
                            total_turnover=[90] * 5),
        "000001.XSHG": dict(date=d, open=[3536.59] * 5, close=[3296.2579] * 5, high=[3540.0] * 5,
                            low=[3280.0] * 5, volume=[2e10] * 5, total_turnover=[2.5e11] * 5),
    }
    return bw.write_bundle(path, recs, bars, chunklen=chunklen, **kw)


def test_tiny_bundle_reads_across_chunks(tmp_path):
    path = _tiny(str(tmp_path / "tiny"), chunklen=2,
                 dividends={"000001.XSHE": [dict(announcement_date=20160101, book_closure_date=20160105,
                                                  ex_dividend_date=20160106, payable_date=20160106,
                                                  dividend_cash_before_tax=0.25, round_lot=10)]},
                 suspended_days={"000001.XSHE": [20160105]}, ex_cum_factors={"000001.XSHE": [(20160106, 1.01)]})
    assert set(os.listdir(path)) == set(bw.REQUIRED_FILES)
    t = _open(path, "stocks.bcolz")
    assert t.cols["close"].chunklen == 2
    assert t.attrs["line_map"] == {"000001.XSHE": [0, 3], "600000.XSHG": [3, 8]}
    bars = _bars(path, "stocks.bcolz", converter.StockBarConverter, "600000.XSHG")  # rows 3..7: chunks 1-3
    np.testing.assert_array_equal(bars["datetime"], [20160104000000, 20160105000000, 20160106000000,
                                                     20160107000000, 20160108000000])
    np.testing.assert_array_equal(bars["close"], [18.1, 18.2, 18.3, 18.4, 18.5])
    assert _bars(path, "stocks.bcolz", converter.StockBarConverter, "000001.XSHE")["close"][2] == 10.35
    idx = _bars(path, "indexes.bcolz", converter.IndexBarConverter, "000001.XSHG")
    assert idx["close"][0] == 3296.2579 and idx["volume"][0] == 2e10
    div = _open(path, "original_dividends.bcolz")[:]
    assert div["cash_before_tax"][0] == 2500 and div["ex_date"][0] == 20160106
    np.testing.assert_array_equal(_open(path, "trading_dates.bcolz")[:],
                                  [20160104, 20160105, 20160106, 20160107, 20160108])
    assert len(_open(path, "yield_curve.bcolz")) == 0 and len(_open(path, "funds.bcolz")) == 0
    assert _open(path, "funds.bcolz").attrs["line_map"] == {}
    assert _open(path, "ex_cum_factor.bcolz")[:].tolist() == [(20160106000000, 1.01)]


def test_public_fund_group_is_written_and_removed_as_a_whole(tmp_path):
    path = str(tmp_path / "b")
    _tiny(path, public_funds=True)
    assert set(os.listdir(path)) == set(bw.REQUIRED_FILES) | set(bw.PUBLIC_FUND_FILES)
    assert _open(path, "public_funds.bcolz").names == [c for c, _ in bw.DAY_BAR_COLUMNS["public_funds"]]
    _tiny(path)  # rewritten without public funds: no stale group left behind
    assert set(os.listdir(path)) == set(bw.REQUIRED_FILES)


def test_day_bar_column_order_and_dtypes_can_be_chosen(tmp_path):
    path = bw.write_day_bars(str(tmp_path / "s.bcolz"), "stocks",
                             {"A": dict(date=[20160104, 20160105], close=[1.5, np.nan], open=[1.0, 2.0],
                                        my_flag=np.array([1, 0], dtype=np.int8))},
                             dtypes={"close": "float64"}, chunklen=1)
    t = _open(path, "")
    assert t.names == ["date", "close", "open", "my_flag"]
    assert [str(t.cols[n].dtype) for n in t.names] == ["uint32", "float64", "uint32", "int8"]
    conv = converter.StockBarConverter
    np.testing.assert_array_equal(conv.convert("close", t.cols["close"][:]), [1.5, np.nan])
    np.testing.assert_array_equal(conv.convert("open", t.cols["open"][:]), [1.0, 2.0])
    assert conv.convert("my_flag", t.cols["my_flag"][:]).dtype == np.int8


def test_yield_curve_writer(tmp_path):
    path = bw.write_yield_curve(str(tmp_path / "yc.bcolz"), [20160104, 20160105],
                                {"3M": [0.0279, 0.028], "Y10": [0.03, np.nan]}, chunklen=1)
    t = _open(path, "")
    assert t.names == ["date"] + list(bw.STORED_TENORS)
    np.testing.assert_array_equal(t.cols["M3"][:], [0.0279, 0.028])
    assert np.isnan(t.cols["Y10"][1]) and np.isnan(t.cols["S0"][:]).all()


@pytest.mark.parametrize("call,error", [
    (lambda p: bw.write_day_bars(p, "stocks", {"A": dict(date=[20160104], close=[np.nan])}), ValueError),
    (lambda p: bw.write_day_bars(p, "stocks", {"A": dict(date=[20160105, 20160104], close=[1, 2])}), ValueError),
    (lambda p: bw.write_day_bars(p, "stocks", {"A": dict(date=[1], close=[1]), "B": dict(date=[1])}), ValueError),
    (lambda p: bw.write_day_bars(p, "stocks", {"A": dict(close=[1.0], date=[20160104])}), ValueError),
    (lambda p: bw.write_day_bars(p, "stocks", {"A": dict(date=[20160104], close=[-1.0])}), ValueError),
    (lambda p: bw.write_day_bars(p, "stocks", {"A": dict(date=[20160104], close=["x"])}), TypeError),
    (lambda p: bw.write_day_bars(p, "bonds", {}), ValueError),
    (lambda p: bw.write_day_bars(p, "stocks", {"A": dict(date=[20160104], close=[1.0])}, chunklen=0), ValueError),
    (lambda p: bw.write_yield_curve(p, [20160104], {"3W": [0.01]}), ValueError),
    (lambda p: bw.write_ex_cum_factors(p, {"A": [(20160105, 1.1), (20160104, 1.2)]}), ValueError),
    (lambda p: bw.write_dividends(p, {"A": [dict(ex_date=20160104)]}), ValueError),
    (lambda p: bw.write_date_set(p, {"A": ["2016-13-01"]}), ValueError),
    (lambda p: bw.write_instruments(p, [dict(order_book_id="A", symbol="A", type="Bond")]), ValueError),
    (lambda p: bw.write_instruments(p, [dict(order_book_id="A", symbol="A", type="CS",
                                             listed_date="20160104")]), ValueError),
    (lambda p: bw.write_instruments(p, [dict(order_book_id="A", symbol="A", type="CS", x=object())]), TypeError),
    (lambda p: bw.write_bundle(p, [], {"A": dict(date=[20160104])}), ValueError),
    (lambda p: bw.stock_record("000001.XSHE", "x", sector_code="Banks"), ValueError),
    (lambda p: bw.stock_record("000001.XSHE", "x", industry_code="T91"), ValueError),
])
def test_writer_rejects_bad_input(tmp_path, call, error):
    with pytest.raises(error):
        call(str(tmp_path / "out"))


def test_date_forms():
    assert bw.to_date_int(20160104) == bw.to_date_int(20160104000000) == bw.to_date_int("2016-01-04") \
        == bw.to_date_int("20160104") == bw.to_date_int(datetime.datetime(2016, 1, 4, 15)) \
        == bw.to_date_int(np.datetime64("2016-01-04")) == 20160104
    assert bw.date_text(None) == bw.date_text("0000-00-00") == "0000-00-00"
    assert bw.date_text(20160104) == "2016-01-04"


# -- the command line ---------------------------------------------------------------------------

def _run(*args):
    return subprocess.run([sys.executable, os.path.join(TOOLS, "make_sample_bundle.py")] + list(args),
                          capture_output=True, text=True, timeout=120)


def test_command_line(tmp_path):
    r = _run("--help")
    assert r.returncode == 0 and "usage" in r.stdout and "--without-public-funds" in r.stdout
    out = tmp_path / "b"
    out.mkdir()
    (out / "README").write_text("kept")
    r = _run(str(out), "--without-public-funds", "--chunklen", "64")
    assert r.returncode == 0, r.stderr
    assert set(os.listdir(out)) == set(bw.REQUIRED_FILES) | {"README"}
    assert _open(str(out), "stocks.bcolz").cols["close"].chunklen == 64
    with open(out / "instruments.pk", "rb") as f:
        assert "PublicFund" not in {r["type"] for r in pickle.load(f)}
    assert "000032" not in _open(str(out), "ex_cum_factor.bcolz").attrs["line_map"]
    r = _run(str(out / "README"))
    assert r.returncode == 1 and "not a directory" in r.stderr
