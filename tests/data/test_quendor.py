"""BaseDataSource over small bundles written with real bcolz (chunk lengths
varied so that an instrument's rows cross chunk boundaries), and over the
sample bundle."""

import datetime
import inspect
import os
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
import make_sample_bundle as msb

quendor = pytest.importorskip("talvery.data.quendor")
from talvery.data import adjust as adjust_mod  # noqa: E402
from talvery.data.adjust import adjust_bars  # noqa: E402
from talvery.utils import vintari  # noqa: E402
from reference import quendor as ref  # noqa: E402

BaseDataSource = quendor.BaseDataSource

# -- the small bundle ---------------------------------------------------------------------------

DAYS = [20160104, 20160105, 20160106, 20160107, 20160108, 20160111, 20160112, 20160113]
SUSPENDED = 20160107  # the stock's and the ETF's zero-volume day
FACTORS = [(20160106, 1.5), (20160112, 2.0)]  # ex-cum factors of the stock and the ETF


def factor_on(day):
    f = 1.0
    for start, value in FACTORS:
        if day >= start:
            f = value
    return f


def day_bars(days, base, zero_day=None, **extra):
    close = np.array([base + 0.5 * i for i in range(len(days))])
    volume = np.array([0 if d == zero_day else 1000 * (i + 1) for i, d in enumerate(days)])
    cols = {"date": list(days), "open": close - 0.1, "close": close, "high": close + 0.2, "low": close - 0.3,
            "limit_up": np.round(close * 1.1, 2), "limit_down": np.round(close * 0.9, 2), "volume": volume,
            "total_turnover": volume * 10}
    cols.update(extra)
    return cols


def index_bars(days, base):
    cols = day_bars(days, base)
    for k in ("limit_up", "limit_down"):
        del cols[k]
    return cols


def future_bars(days, base):
    cols = day_bars(days, base)
    n = len(days)
    cols.update(settlement=cols["close"] + 0.25, prev_settlement=cols["close"], open_interest=np.arange(n) + 5)
    return {k: cols[k] for k, _ in bw.DAY_BAR_COLUMNS["futures"]}


def fund_bars(days, base, zero_day=None):
    cols = day_bars(days, base, zero_day)
    cols.update(acc_net_value=cols["close"] + 1, unit_net_value=cols["close"], discount_rate=np.zeros(len(days)))
    return cols


def public_fund_bars(days, base):
    close = np.array([base + 0.01 * i for i in range(len(days))])
    return {"date": list(days), "close": close, "unit_net_value": close, "acc_net_value": close + 0.5}


INSTRUMENTS = [
    bw.stock_record("000001.XSHE", "平安银行"),
    bw.stock_record("000002.XSHE", "万科A", sector_code="Financials", industry_code="K70"),
    bw.stock_record("600005.XSHG", "武钢股份"),  # an empty block of rows
    bw.stock_record("600009.XSHG", "上海机场"),  # not in the stock table at all
    bw.index_record("000001.XSHG", "上证指数"),
    bw.future_record("IF1601", "沪深300股指1601", "IF", listed_date="2015-05-18", de_listed_date="2016-01-15"),
    bw.fund_record("510050.XSHG", "50ETF"),
]
PUBLIC = [bw.public_fund_record("110022", "易方达消费行业", fund_type="Stock")]


def write_small_bundle(path, chunklen, public_funds=False):
    bars = {
        "000001.XSHE": day_bars(DAYS, 10.0, SUSPENDED),
        "000002.XSHE": day_bars(DAYS[2:], 20.0),
        "600005.XSHG": {k: v[:0] for k, v in day_bars(DAYS, 5.0).items()},
        "000001.XSHG": index_bars(DAYS[1:], 3000.0),
        "IF1601": future_bars(DAYS, 3500.0),
        "510050.XSHG": fund_bars(DAYS, 2.0, SUSPENDED),
    }
    extra = {}
    records = list(INSTRUMENTS)
    if public_funds:
        records += PUBLIC
        bars["110022"] = public_fund_bars(DAYS, 1.0)
        extra = dict(public_fund_dividends={"110022": [dict(announcement_date=20160105, closure_date=20160106,
                                                            ex_date=20160107, payable_date=20160108,
                                                            cash_before_tax=0.05, round_lot=1)]},
                     non_subscribable_days={"110022": [20160105]}, non_redeemable_days={"110022": [20160106]})
    return bw.write_bundle(
        str(path), records, bars=bars, chunklen=chunklen,
        yield_curve=(DAYS, bw.flat_yield_curve(DAYS, 0.03)),
        dividends={"000001.XSHE": [dict(announcement_date=20160104, closure_date=20160105, ex_date=20160106,
                                        payable_date=20160106, cash_before_tax=1.2, round_lot=10)]},
        split_factors={"000001.XSHE": [(20160106, 1.2)]},
        ex_cum_factors={"000001.XSHE": FACTORS, "510050.XSHG": FACTORS, "000001.XSHG": FACTORS,
                        "IF1601": FACTORS},
        st_days={"000002.XSHE": [20160111, 20160108]},
        suspended_days={"000001.XSHE": [SUSPENDED]},
        **extra)


@pytest.fixture(scope="module", params=[1, 3, 1024], ids=lambda c: "chunklen%d" % c)
def bundle(request, tmp_path_factory):
    return write_small_bundle(tmp_path_factory.mktemp("small") / "bundle", request.param)


@pytest.fixture(scope="module")
def public_bundle(tmp_path_factory):
    return write_small_bundle(tmp_path_factory.mktemp("public") / "bundle", 3, public_funds=True)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return msb.make_sample_bundle(str(tmp_path_factory.mktemp("sample") / "bundle"), chunklen=100)


@pytest.fixture
def ds(bundle):
    return BaseDataSource(bundle)


def by_id(source):
    return {i.order_book_id: i for i in source.get_all_instruments()}


def dt(day, hour=0, minute=0):
    return datetime.datetime(day // 10000, day // 100 % 100, day % 100, hour, minute)


def days_of(bars):
    return [int(t) // 1000000 for t in bars["datetime"]]


def assert_same(got, want):
    """Same type, dtype, shape and field values, bit for bit."""
    assert type(got) is type(want)
    assert got.dtype == want.dtype and got.shape == want.shape
    for name in want.dtype.names or (None,):
        a, b = (got, want) if name is None else (got[name], want[name])
        assert a.tobytes() == b.tobytes(), name


# -- construction --------------------------------------------------------------------------------

def test_missing_path_names_the_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as info:
        BaseDataSource("bundle")
    assert str(info.value) == "bundle path {} not exist".format(os.path.join(str(tmp_path), "bundle"))


def test_a_regular_file_passes_the_test_and_fails_at_the_first_table(tmp_path):
    path = tmp_path / "file"
    path.write_text("not a bundle")
    with pytest.raises(FileNotFoundError, match="stocks.bcolz"):
        BaseDataSource(str(path))


@pytest.mark.parametrize("missing", bw.REQUIRED_FILES)
def test_every_required_file_fails_construction_with_its_stores_error(tmp_path, missing):
    path = write_small_bundle(tmp_path / "b", 3)
    victim = os.path.join(path, missing)
    shutil.rmtree(victim) if os.path.isdir(victim) else os.remove(victim)
    with pytest.raises((FileNotFoundError, OSError)) as info:
        BaseDataSource(path)
    assert missing in str(info.value)


def test_construction_without_public_funds(bundle):
    ds = BaseDataSource(bundle)
    assert [type(s).__name__ for s in ds._day_bars] == ["DayBarStore"] * 4
    converters = [s._converter for s in ds._day_bars]
    assert converters == [quendor.StockBarConverter, quendor.IndexBarConverter, quendor.FutureDayBarConverter,
                          quendor.FundDayBarConverter]
    for attr in ("_public_fund_dividends", "_non_subscribable_days", "_non_redeemable_days"):
        assert not hasattr(ds, attr)
    assert list(vars(ds)) == ["_day_bars", "_instruments", "_dividends", "_trading_dates", "_yield_curve",
                              "_split_factor", "_ex_cum_factor", "_st_stock_days", "_suspend_days",
                              "get_yield_curve", "get_risk_free_rate"]
    # the store's bound methods shadow the class's
    assert ds.get_yield_curve == ds._yield_curve.get_yield_curve
    assert ds.get_risk_free_rate.__self__ is ds._yield_curve


def test_companion_files_alone_do_not_bring_the_public_fund_group(tmp_path, public_bundle):
    path = str(tmp_path / "b")
    shutil.copytree(public_bundle, path)
    shutil.rmtree(os.path.join(path, "public_funds.bcolz"))
    ds = BaseDataSource(path)
    assert len(ds._day_bars) == 4 and not hasattr(ds, "_non_redeemable_days")


def test_construction_with_public_funds(public_bundle):
    ds = BaseDataSource(public_bundle)
    assert len(ds._day_bars) == 5 and ds._day_bars[4]._converter is quendor.PublicFundDayBarConverter
    fund = by_id(ds)["110022"]
    assert days_of(ds.history_bars(fund, 2, "1d", None, dt(20160113))) == [20160112, 20160113]
    assert ds.get_dividend("110022", public_fund=1)["dividend_cash_before_tax"].tolist() == [0.05]
    assert ds.get_dividend("110022") is None
    assert ds.non_subscribable("110022", [20160105, 20160106]) == [True, False]
    assert ds.non_redeemable("110022", [20160105, 20160106]) == [False, True]


def test_a_missing_companion_fails_after_the_fifth_store(tmp_path, public_bundle):
    path = str(tmp_path / "b")
    shutil.copytree(public_bundle, path)
    shutil.rmtree(os.path.join(path, "non_redeemable_days.bcolz"))
    with pytest.raises(FileNotFoundError, match="non_redeemable_days.bcolz"):
        BaseDataSource(path)


def test_damaged_tables_raise_in_a_child_interpreter(tmp_path):
    # a chunk cut short and a stock table whose row map points outside it
    path = write_small_bundle(tmp_path / "b", 3)
    chunk = os.path.join(path, "ex_cum_factor.bcolz", "ex_cum_factor", "data", "__0.blp")
    with open(chunk, "rb") as f:
        raw = f.read()
    with open(chunk, "wb") as f:
        f.write(raw[:-5])
    other = write_small_bundle(tmp_path / "c", 3)
    import bcolz
    t = bcolz.open(os.path.join(other, "stocks.bcolz"), "a")
    t.attrs["line_map"] = dict(t.attrs["line_map"], **{"000001.XSHE": [0, 10 ** 6]})
    t.flush()
    code = ("import sys, datetime\nfrom talvery.data.quendor import BaseDataSource\n"
            "try:\n    ds = BaseDataSource(sys.argv[1])\n"
            "    ins = {i.order_book_id: i for i in ds.get_all_instruments()}['000001.XSHE']\n"
            "    ds.history_bars(ins, 5, '1d', None, datetime.datetime(2016, 1, 13))\n"
            "except Exception as e:\n    print(type(e).__name__, e)\nelse:\n    print('no error')\n")
    import talvery
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(talvery.__file__)),
                                         env.get("PYTHONPATH", "")])
    for bundle_path, name in ((path, "ex_cum_factor.bcolz"), (other, "stocks.bcolz")):
        out = subprocess.run([sys.executable, "-c", code, bundle_path], capture_output=True, text=True, env=env)
        assert out.returncode == 0, out.stderr
        assert out.stdout.split()[0] == "ValueError" and name in out.stdout, out.stdout


# -- the module and the class --------------------------------------------------------------------

def test_module_names_and_class_members_in_order():
    names = [n for n in vars(quendor) if not n.startswith("__")]
    assert names == ["os", "six", "np", "AbstractDataSource", "MARGIN_TYPE", "lru_cache", "convert_date_to_int",
                     "convert_int_to_date", "CN_FUTURE_INFO", "StockBarConverter", "IndexBarConverter",
                     "FutureDayBarConverter", "FundDayBarConverter", "PublicFundDayBarConverter", "DayBarStore",
                     "DateSet", "DividendStore", "InstrumentStore", "TradingDatesStore", "YieldCurveStore",
                     "SimpleFactorStore", "adjust_bars", "FIELDS_REQUIRE_ADJUSTMENT", "OSTRAVIN", "BaseDataSource"]
    from talvery.interface import AbstractDataSource
    assert BaseDataSource.__bases__ == (AbstractDataSource,)
    members = [n for n in vars(BaseDataSource) if not n.startswith("__") or n == "__init__"]
    assert members == ["__init__", "get_dividend", "get_trading_minutes_for", "get_trading_calendar",
                       "get_all_instruments", "is_suspended", "is_st_stock", "INSTRUMENT_TYPE_MAP", "_index_of",
                       "_all_day_bars_of", "_filtered_day_bars", "get_bar", "get_settle_price",
                       "_are_fields_valid", "get_ex_cum_factor", "history_bars", "get_yield_curve",
                       "get_risk_free_rate", "current_snapshot", "get_split", "available_data_range",
                       "get_margin_info", "get_commission_info", "get_ticks", "ostravin", "non_subscribable",
                       "non_redeemable"]
    assert list(BaseDataSource.INSTRUMENT_TYPE_MAP.items()) == [
        ("CS", 0), ("INDX", 1), ("Future", 2), ("ETF", 3), ("LOF", 3), ("FenjiA", 3), ("FenjiB", 3),
        ("FenjiMu", 3), ("PublicFund", 4)]
    assert isinstance(vars(BaseDataSource)["_are_fields_valid"], staticmethod)
    assert BaseDataSource.__module__ == "talvery.data.quendor"


@pytest.mark.parametrize("method, params", [
    ("history_bars", "(instrument, bar_count, frequency, fields, dt, skip_suspended=True, include_now=False, "
                     "adjust_type='pre', adjust_orig=None)"),
    ("get_bar", "(instrument, dt, frequency)"),
    ("get_settle_price", "(instrument, date)"),
    ("get_dividend", "(order_book_id, public_fund=False)"),
    ("get_ticks", "(order_book_id, date)"),
])
def test_signatures(ds, method, params):
    assert str(inspect.signature(getattr(ds, method))) == params


def test_keyword_arguments_and_binding_errors(ds):
    stock = by_id(ds)["000001.XSHE"]
    a = ds.history_bars(instrument=stock, bar_count=2, frequency="1d", fields="close", dt=dt(20160113),
                        adjust_type="none")
    assert a.tolist() == [13.0, 13.5]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dt'"):
        ds.history_bars(stock, 2, "1d", None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'when'"):
        ds.get_bar(stock, dt(20160113), "1d", when=1)
    with pytest.raises(TypeError):
        ds.get_ticks("000001.XSHE")


def test_memo_functions_are_registered_and_cleared(ds):
    for name in ("_all_day_bars_of", "_filtered_day_bars"):
        fn = vars(BaseDataSource)[name]
        assert fn in vintari.cached_functions and fn.cache_parameters()["maxsize"] is None
        assert fn.__qualname__ == "BaseDataSource." + name
    stock = by_id(ds)["000001.XSHE"]
    first = ds._filtered_day_bars(stock)
    assert ds._filtered_day_bars(stock) is first and ds._all_day_bars_of(stock) is ds._all_day_bars_of(stock)
    vintari.clear_all_cached_functions()
    assert ds._filtered_day_bars(stock) is not first


def test_every_window_asks_the_memo_and_nested_requests_on_a_miss_work(bundle):
    class Source(BaseDataSource):
        def _index_of(self, instrument):
            if instrument.order_book_id == "000002.XSHE":  # a miss that asks for another window meanwhile
                inner.append(self.history_bars(by_id(self)["000001.XSHE"], 2, "1d", "close", dt(20160113),
                                               adjust_type="none").tolist())
            return super()._index_of(instrument)

    inner = []
    ds = Source(bundle)
    ins = by_id(ds)
    hits = BaseDataSource._filtered_day_bars.cache_info
    first = ds.history_bars(ins["000002.XSHE"], 3, "1d", "close", dt(20160113), adjust_type="none")
    assert inner == [[13.0, 13.5]] and first.tolist() == [21.5, 22.0, 22.5]
    before = hits().hits
    for _ in range(3):
        assert ds.history_bars(ins["000002.XSHE"], 3, "1d", "close", dt(20160113), adjust_type="none").tolist() == [
            21.5, 22.0, 22.5]
    assert hits().hits == before + 3


def test_a_warm_window_counts_one_hit_and_hashes_its_key_once(ds):
    memo = BaseDataSource._all_day_bars_of
    plain = by_id(ds)["000001.XSHG"]
    hashed = []

    class Keyed(type(plain)):
        def __hash__(self):
            hashed.append(self.order_book_id)
            return 7

        def __eq__(self, other):
            return self is other

    keyed = Keyed(dict(order_book_id="000001.XSHG", symbol="上证指数", type="INDX"))
    for ins in (plain, keyed):
        ds.history_bars(ins, 2, "1d", "close", dt(20160113))
        hashed.clear()
        info = memo.cache_info()
        for _ in range(3):
            assert ds.history_bars(ins, 2, "1d", "close", dt(20160113)).tolist() == [3002.5, 3003.0]
        assert memo.cache_info().hits == info.hits + 3 and memo.cache_info().misses == info.misses
    assert hashed == ["000001.XSHG"] * 3
    memo.cache_clear()  # the next window reads the store again, and is remembered again
    assert ds.history_bars(plain, 2, "1d", "close", dt(20160113)).tolist() == [3002.5, 3003.0]
    assert memo.cache_info()[:2] == (0, 1)
    ds.history_bars(plain, 2, "1d", "close", dt(20160113))
    assert memo.cache_info()[:2] == (1, 1)


def test_two_sources_share_the_caches_but_not_their_entries(bundle, public_bundle):
    a, b = BaseDataSource(bundle), BaseDataSource(public_bundle)
    sa, sb = by_id(a)["000001.XSHE"], by_id(b)["000001.XSHE"]
    assert a._all_day_bars_of(sa) is not b._all_day_bars_of(sa)
    assert a._all_day_bars_of(sa) is a._all_day_bars_of(sa)
    # Instruments are keys by identity: one id, two objects, two entries
    assert a._all_day_bars_of(sb) is not a._all_day_bars_of(sa)


# -- get_bar and get_settle_price ----------------------------------------------------------------------

def test_get_bar(ds):
    ins = by_id(ds)
    stock = ins["000001.XSHE"]
    bar = ds.get_bar(stock, dt(20160108, 14, 30), "1d")
    assert isinstance(bar, np.void) and bar["datetime"] == 20160108000000 and bar["close"] == 12.0
    assert ds.get_bar(stock, datetime.date(2016, 1, 7), "1d")["volume"] == 0  # zero volume: still its bar
    for missing in (20160109, 20160101, 20160120):
        assert ds.get_bar(stock, dt(missing), "1d") is None
    assert ds.get_bar(ins["600005.XSHG"], dt(20160108), "1d") is None
    assert ds.get_bar(stock, pd.Timestamp("2016-01-13 09:31"), "1d")["close"] == 13.5
    with pytest.raises(NotImplementedError) as info:
        ds.get_bar(stock, dt(20160108), "1m")
    assert info.value.args == ()


def test_records_cannot_be_written(ds):
    stock = by_id(ds)["000001.XSHE"]
    bar = ds.get_bar(stock, dt(20160108), "1d")
    with pytest.raises(ValueError, match="read-only"):
        bar["close"] = 0.0
    assert ds.get_bar(stock, dt(20160108), "1d")["close"] == 12.0


def test_settle_price(ds):
    ins = by_id(ds)
    assert ds.get_settle_price(ins["IF1601"], dt(20160105)) == 3500.75
    assert np.isnan(ds.get_settle_price(ins["IF1601"], dt(20160109)))
    with pytest.raises(ValueError, match="settlement"):  # numpy's error: stocks carry no settlement
        ds.get_settle_price(ins["000001.XSHE"], dt(20160105))


def test_store_of_an_instrument_type(ds, make_instrument):
    with pytest.raises(KeyError):
        ds.get_bar(make_instrument("X", type="Option"), dt(20160105), "1d")
    fund = make_instrument("110022", type="PublicFund")
    with pytest.raises(IndexError):  # no public-fund table: four stores only
        ds.history_bars(fund, 1, "1d", None, dt(20160105))
    assert ds._index_of(fund) == 4


def test_an_id_without_rows_prints_once_per_instrument_object(ds, capsys, make_instrument):
    ins = by_id(ds)["600009.XSHG"]
    assert ds.get_bar(ins, dt(20160105), "1d") is None
    assert ds.history_bars(ins, 3, "1d", None, dt(20160105)) is None
    assert np.isnan(ds.get_settle_price(ins, dt(20160105)))
    assert capsys.readouterr().out == "No data for 600009.XSHG\n"
    assert ds.history_bars(make_instrument("600009.XSHG"), 3, "1d", None, dt(20160105)) is None
    assert capsys.readouterr().out == "No data for 600009.XSHG\n"


# -- history windows --------------------------------------------------------------------------------

@pytest.mark.parametrize("end, count, skip, want", [
    (20160108, 3, True, [20160105, 20160106, 20160108]),           # the zero-volume day is left out
    (20160108, 3, False, [20160106, 20160107, 20160108]),
    (20160109, 2, True, [20160106, 20160108]),                     # a weekend ends at the last bar before
    (20160120, 2, True, [20160112, 20160113]),                     # after the last bar
    (20160113, 100, True, [d for d in DAYS if d != SUSPENDED]),    # more than there are
    (20160113, 10 ** 30, False, DAYS),
    (20160101, 3, True, []),                                       # before the first bar
    (20160104, 1, True, [20160104]),
    (20160113, 0, True, []),
    (20160113, -1, True, []),                                      # negative counts slice to nothing
    (20160108, -100, False, []),
    (20160113, -10 ** 30, True, []),
])
def test_window_arithmetic(ds, end, count, skip, want):
    stock = by_id(ds)["000001.XSHE"]
    for when in (dt(end), dt(end, 14, 59), datetime.date(end // 10000, end // 100 % 100, end % 100)):
        bars = ds.history_bars(stock, count, "1d", None, when, skip_suspended=skip, adjust_type="none")
        assert days_of(bars) == want
        assert bars.dtype == ds._all_day_bars_of(stock).dtype
        close = ds.history_bars(stock, count, "1d", "close", when, skip_suspended=skip, adjust_type="none")
        assert close.dtype == np.float64 and len(close) == len(want)


def test_windows_of_an_empty_block_keep_the_bar_dtype(ds):
    ins = by_id(ds)["600005.XSHG"]
    for count in (0, 5, -5):
        bars = ds.history_bars(ins, count, "1d", None, dt(20160113))
        assert len(bars) == 0 and bars.dtype.names[:3] == ("datetime", "open", "close")
        assert ds.history_bars(ins, count, "1d", "close", dt(20160113)).dtype == np.float64
        assert ds.history_bars(ins, count, "1d", ["close", "volume"], dt(20160113)).dtype.names == (
            "close", "volume")


def test_count_types(ds):
    stock = by_id(ds)["000001.XSHE"]
    want = [20160112, 20160113]
    for count, days in ((np.int64(2), want), (np.uint8(2), want), (True, want[1:])):
        assert days_of(ds.history_bars(stock, count, "1d", None, dt(20160113), adjust_type="none")) == days
    with pytest.raises(TypeError, match="slice indices"):
        ds.history_bars(stock, 2.0, "1d", None, dt(20160113), adjust_type="none")


def test_etfs_are_never_filtered_and_other_types_not_read(ds):
    ins = by_id(ds)
    etf = ds.history_bars(ins["510050.XSHG"], 3, "1d", None, dt(20160108), adjust_type="none")
    assert days_of(etf) == [20160106, 20160107, 20160108]

    class Recording(object):
        def __init__(self, inner):
            self.inner, self.reads = inner, []

        def __getattr__(self, name):
            self.reads.append(name)
            return getattr(self.inner, name)

    stock = Recording(ins["000001.XSHE"])
    ds.history_bars(stock, 3, "1d", None, dt(20160108), skip_suspended=False, adjust_type="none")
    assert stock.reads.count("type") == 1  # the store's position, once: the memo keeps the array
    del stock.reads[:]
    ds.history_bars(stock, 3, "1d", None, dt(20160108), skip_suspended=False, adjust_type="none")
    assert "type" not in stock.reads


@pytest.mark.parametrize("fields, shape", [
    (None, ("datetime", "open", "close", "high", "low", "limit_up", "limit_down", "volume", "total_turnover")),
    ("close", None),
    (["volume", "close"], ("volume", "close")),
])
def test_field_selection(ds, fields, shape):
    stock = by_id(ds)["000001.XSHE"]
    bars = ds.history_bars(stock, 3, "1d", fields, dt(20160113), adjust_type="none")
    memo = ds._filtered_day_bars(stock)
    if shape is None:
        assert bars.dtype == np.float64 and bars.tolist() == [12.5, 13.0, 13.5]
    else:
        assert bars.dtype.names == shape
        for name in shape:
            assert bars[name].tolist() == memo[-3:][name].tolist()
    # a tuple is numpy's index of dimensions, which a structured array refuses
    with pytest.raises(IndexError):
        ds.history_bars(stock, 3, "1d", ("close",), dt(20160113), adjust_type="none")


@pytest.mark.parametrize("fields", ["nope", ["close", "nope"], [1], ("close", "nope")])
def test_fields_the_bars_lack_give_none(ds, fields):
    stock = by_id(ds)["000001.XSHE"]
    assert ds.history_bars(stock, 3, "1d", fields, dt(20160113)) is None


def test_frequency_checked_before_any_read(ds, capsys):
    ins = by_id(ds)["600009.XSHG"]
    with pytest.raises(NotImplementedError) as info:
        ds.history_bars(ins, 3, "1m", None, dt(20160105))
    assert info.value.args == () and capsys.readouterr().out == ""


# -- sharing and read-only arrays ------------------------------------------------------------------

def test_memoised_arrays_and_windows_are_read_only(ds):
    ins = by_id(ds)
    for oid in ("000001.XSHE", "000002.XSHE", "IF1601"):
        memo = [ds._all_day_bars_of(ins[oid]), ds._filtered_day_bars(ins[oid])]
        windows = [ds.history_bars(ins[oid], 3, "1d", f, dt(20160113), adjust_type=a)
                   for f in (None, "close", ["close", "open"]) for a in ("none", "post")
                   if a == "none" or oid == "IF1601"]
        for arr in memo + windows:
            assert not arr.flags.writeable
            with pytest.raises(ValueError):
                arr[...] = 0
            if arr.base is not None:
                assert not arr.base.flags.writeable
    assert ds._all_day_bars_of(ins["000001.XSHE"])["close"][-1] == 13.5


def test_unadjusted_windows_are_views_and_adjusted_ones_new_arrays(ds):
    stock = by_id(ds)["000001.XSHE"]
    memo = ds._filtered_day_bars(stock)
    view = ds.history_bars(stock, 3, "1d", None, dt(20160113), adjust_type="none")
    assert np.shares_memory(view, memo) and view.base is memo
    assert np.shares_memory(ds.history_bars(stock, 3, "1d", "close", dt(20160113), adjust_type="none"), memo)
    same_factor = ds.history_bars(stock, 2, "1d", None, dt(20160113), adjust_type="pre", adjust_orig=dt(20160113))
    assert np.shares_memory(same_factor, memo)  # every bar already at the base: unadjusted, a view
    for fields in (None, "close", ["close", "volume"]):
        adjusted = ds.history_bars(stock, 4, "1d", fields, dt(20160113), adjust_type="post")
        assert adjusted.flags.writeable and not np.shares_memory(adjusted, memo)
        adjusted[...] = 0
    assert memo["close"][-1] == 13.5


def test_traded_rows_share_the_all_rows_storage_when_none_is_filtered(ds):
    ins = by_id(ds)
    full = ds._all_day_bars_of(ins["000002.XSHE"])
    traded = ds._filtered_day_bars(ins["000002.XSHE"])
    assert traded is not full and traded.base is full and traded.dtype == full.dtype
    assert traded.tobytes() == full.tobytes()
    filtered = ds._filtered_day_bars(ins["000001.XSHE"])
    assert filtered.base is None and days_of(filtered) == [d for d in DAYS if d != SUSPENDED]
    assert filtered.flags.c_contiguous and not filtered.flags.writeable


# -- adjustment ------------------------------------------------------------------------------------

@pytest.mark.parametrize("adjust_type, orig, base", [
    ("post", None, 1.0),
    ("pre", dt(20160113), 2.0),
    ("pre", dt(20160107, 10), 1.5),
    ("pre", datetime.date(2016, 1, 4), 1.0),
    ("other", None, 1.0),  # any text but "pre" and "none" adjusts backwards
])
def test_adjustment_of_each_type(ds, adjust_type, orig, base):
    stock = by_id(ds)["000001.XSHE"]
    memo = ds._filtered_day_bars(stock)
    window = memo[-6:]
    ratio = np.array([factor_on(d) for d in days_of(window)]) / base
    bars = ds.history_bars(stock, 6, "1d", None, dt(20160113), adjust_type=adjust_type, adjust_orig=orig)
    for name in ("open", "close", "high", "low", "limit_up", "limit_down"):
        assert bars[name].tobytes() == (window[name] * ratio).tobytes(), name
    assert bars["volume"].tobytes() == (window["volume"] * (1 / ratio)).tobytes()
    assert bars["total_turnover"].tobytes() == window["total_turnover"].tobytes()
    assert bars["datetime"].tolist() == window["datetime"].tolist()
    close = ds.history_bars(stock, 6, "1d", "close", dt(20160113), adjust_type=adjust_type, adjust_orig=orig)
    assert close.tobytes() == (window["close"] * ratio).tobytes()
    volume = ds.history_bars(stock, 6, "1d", "volume", dt(20160113), adjust_type=adjust_type, adjust_orig=orig)
    assert volume.tobytes() == (window["volume"] * (1 / ratio)).tobytes()
    # fields adjustment leaves alone come back as stored, and not copied
    raw = ds.history_bars(stock, 6, "1d", "datetime", dt(20160113), adjust_type=adjust_type, adjust_orig=orig)
    assert raw.tolist() == window["datetime"].tolist() and np.shares_memory(raw, memo)


@pytest.mark.parametrize("oid", ["000001.XSHE", "510050.XSHG"])
@pytest.mark.parametrize("adjust_type", ["pre", "post"])
def test_adjusted_windows_equal_adjust_bars_and_numpy(ds, oid, adjust_type):
    ins = by_id(ds)[oid]
    orig = dt(20160108)
    numpy_version = ref.NumpyBars(ds)
    for count, end in ((1, 20160106), (4, 20160108), (20, 20160113), (3, 20160120), (2, 20160105)):
        window = ds.history_bars(ins, count, "1d", None, dt(end), adjust_type="none")
        for fields in (None, "close", "volume", ["close", "volume", "datetime"], ["high"]):
            got = ds.history_bars(ins, count, "1d", fields, dt(end), adjust_type=adjust_type, adjust_orig=orig)
            assert_same(got, numpy_version.history_bars(ins, count, "1d", fields, dt(end),
                                                        adjust_type=adjust_type, adjust_orig=orig))
            assert_same(got, adjust_bars(window, ds.get_ex_cum_factor(oid), fields, adjust_type, orig))


def test_futures_and_indexes_are_never_adjusted(ds):
    ins = by_id(ds)
    for oid in ("IF1601", "000001.XSHG"):
        memo = ds._all_day_bars_of(ins[oid])
        bars = ds.history_bars(ins[oid], 5, "1d", "close", dt(20160113), adjust_type="post")
        assert np.shares_memory(bars, memo) and bars.tolist() == memo["close"][-5:].tolist()


def test_no_factor_rows_no_adjustment_even_without_an_origin(ds):
    stock = by_id(ds)["000002.XSHE"]
    memo = ds._filtered_day_bars(stock)
    bars = ds.history_bars(stock, 3, "1d", None, dt(20160113))  # "pre", adjust_orig None
    assert np.shares_memory(bars, memo)


def test_pre_without_an_origin_fails_when_it_adjusts(ds):
    stock = by_id(ds)["000001.XSHE"]
    with pytest.raises(AttributeError):
        ds.history_bars(stock, 5, "1d", None, dt(20160113))
    # a window at the base needs no origin... but "pre" reads it first, as adjust_bars does
    with pytest.raises(AttributeError):
        ds.history_bars(stock, 2, "1d", "close", dt(20160113))
    assert ds.history_bars(stock, 0, "1d", "close", dt(20160113)).tolist() == []  # empty: nothing to adjust


def test_replaced_module_functions_are_called(ds, monkeypatch):
    stock = by_id(ds)["000001.XSHE"]
    calls = []

    def recording_adjust(*args):
        calls.append(args)
        return adjust_bars(*args)

    native = ds.history_bars(stock, 5, "1d", ["close", "volume"], dt(20160113), adjust_type="post")
    monkeypatch.setattr(quendor, "adjust_bars", recording_adjust)
    through_python = ds.history_bars(stock, 5, "1d", ["close", "volume"], dt(20160113), adjust_type="post")
    assert_same(native, through_python) and len(calls) == 1
    window, factors, fields, adjust_type, orig = calls[0]
    assert days_of(window) == [20160106, 20160108, 20160111, 20160112, 20160113]
    assert factors["ex_cum_factor"].tolist() == [1.5, 2.0] and fields == ["close", "volume"]
    assert (adjust_type, orig) == ("post", None)

    monkeypatch.setattr(quendor, "convert_date_to_int", lambda d: 20160106000000)
    assert days_of(ds.history_bars(stock, 9, "1d", None, dt(20160113), adjust_type="none")) == DAYS[:3]
    assert ds.get_bar(stock, dt(20160113), "1d")["datetime"] == 20160106000000
    monkeypatch.setattr(quendor, "FIELDS_REQUIRE_ADJUSTMENT", set())
    assert np.shares_memory(ds.history_bars(stock, 5, "1d", "close", dt(20160113), adjust_type="post"),
                            ds._filtered_day_bars(stock))


def test_the_origin_goes_through_the_adjustment_modules_own_conversion(ds, monkeypatch):
    stock = by_id(ds)["000001.XSHE"]
    monkeypatch.setattr(adjust_mod, "convert_date_to_int", lambda d: 20160105000000)  # base 1
    bars = ds.history_bars(stock, 2, "1d", "close", dt(20160113), adjust_type="pre", adjust_orig=dt(20160113))
    assert bars.tolist() == [13.0 * 2.0, 13.5 * 2.0]


# -- subclasses ------------------------------------------------------------------------------------

def test_a_python_subclass_replaces_members(bundle):
    class Source(BaseDataSource):
        INSTRUMENT_TYPE_MAP = dict(BaseDataSource.INSTRUMENT_TYPE_MAP, CS=3)  # stocks read from the fund table
        factor_calls = 0

        def get_ex_cum_factor(self, order_book_id):
            Source.factor_calls += 1
            return None if order_book_id == "510050.XSHG" else super().get_ex_cum_factor(order_book_id)

        def get_bar(self, instrument, dt, frequency):
            return {"settlement": 42.0}

        @staticmethod
        def _are_fields_valid(fields, valid_fields):
            return fields != "close"

    ds = Source(bundle)
    ins = by_id(ds)
    assert ds.get_settle_price(ins["IF1601"], dt(20160105)) == 42.0
    assert ds.history_bars(ins["510050.XSHG"], 3, "1d", "close", dt(20160113)) is None
    etf = ds.history_bars(ins["510050.XSHG"], 3, "1d", "open", dt(20160113), adjust_type="post")
    assert Source.factor_calls == 1 and np.shares_memory(etf, ds._all_day_bars_of(ins["510050.XSHG"]))
    # the stock is not in the fund table
    assert ds.history_bars(ins["000002.XSHE"], 3, "1d", None, dt(20160113)) is None


def test_a_subclass_memo_and_instance_attributes_are_used(bundle, make_instrument):
    bars = np.array([(20160104000000, 1.0, 5.0), (20160105000000, 2.0, 0.0), (20160106000000, 3.0, 7.0)],
                    dtype=[("datetime", "u8"), ("close", "f8"), ("volume", "f8")])

    class Source(BaseDataSource):
        def _all_day_bars_of(self, instrument):
            return bars

    ds = Source(bundle)
    stock = make_instrument("ANY")
    assert days_of(ds.history_bars(stock, 5, "1d", None, dt(20160106), skip_suspended=False,
                                   adjust_type="none")) == [20160104, 20160105, 20160106]
    assert days_of(ds._filtered_day_bars(stock)) == [20160104, 20160106]
    assert ds.get_bar(stock, dt(20160105), "1d")["close"] == 2.0
    ds.get_ex_cum_factor = lambda oid: np.array([(20160105000000, 2.0)], dtype=[("start_date", "u8"),
                                                                                 ("ex_cum_factor", "f8")])
    assert ds.history_bars(stock, 3, "1d", "close", dt(20160106), skip_suspended=False,
                           adjust_type="post").tolist() == [1.0, 4.0, 6.0]


def test_a_memo_of_plain_columns_goes_through_numpy(bundle, make_instrument):
    class Source(BaseDataSource):
        def _all_day_bars_of(self, instrument):
            return np.array([1.0, 2.0])

    ds = Source(bundle)
    with pytest.raises((IndexError, ValueError, TypeError)):
        ds.get_bar(make_instrument("ANY"), dt(20160105), "1d")


# -- data range and reference queries ----------------------------------------------------------

def test_available_data_range(ds):
    assert ds.available_data_range("1d") == (datetime.date(2016, 1, 5), datetime.date(2016, 1, 13))
    assert ds.available_data_range("tick") == ds.available_data_range("1d")
    with pytest.raises(NotImplementedError):
        ds.available_data_range("1m")


def test_calendar_instruments_dividends_and_splits(ds):
    cal = ds.get_trading_calendar()
    assert cal is ds.get_trading_calendar() and list(cal) == [pd.Timestamp(str(d)) for d in DAYS]
    assert ds.get_all_instruments() is ds.get_all_instruments()
    assert [i.order_book_id for i in ds.get_all_instruments()] == [r["order_book_id"] for r in INSTRUMENTS]
    div = ds.get_dividend("000001.XSHE")
    assert div["dividend_cash_before_tax"].tolist() == [1.2] and div["ex_dividend_date"].tolist() == [20160106]
    assert ds.get_dividend("000002.XSHE") is None
    with pytest.raises(AttributeError, match="_public_fund_dividends"):
        ds.get_dividend("000001.XSHE", public_fund=True)
    assert ds.get_split("000001.XSHE")["split_factor"].tolist() == [1.2] and ds.get_split("X") is None
    factors = ds.get_ex_cum_factor("000001.XSHE")
    assert factors["start_date"].tolist() == [20160106000000, 20160112000000]
    assert ds.get_ex_cum_factor("000002.XSHE") is None


def test_day_sets(ds):
    day = 20160111
    forms = [day, day * 1000000 + 93000, datetime.date(2016, 1, 11), pd.Timestamp("2016-01-11 10:00"),
             np.int64(day), np.uint64(day * 1000000)]
    assert ds.is_st_stock("000002.XSHE", forms) == [True] * len(forms)
    assert ds.is_st_stock("000002.XSHE", [20160112]) == [False]
    assert ds.is_suspended("000001.XSHE", [SUSPENDED, 20160108]) == [True, False]
    assert ds.is_suspended("X", [1, 2, 3]) == [False, False, False] and ds.is_suspended("X", []) == []
    with pytest.raises(TypeError):
        ds.is_suspended("X", (d for d in [20160104]))
    for method in ("non_subscribable", "non_redeemable"):
        with pytest.raises(AttributeError):
            getattr(ds, method)("110022", [20160105])


def test_futures_and_fund_costs(ds, make_instrument):
    future = by_id(ds)["IF1601"]
    a, b = ds.get_margin_info(future), ds.get_margin_info(future)
    assert a == {"margin_type": quendor.MARGIN_TYPE.BY_MONEY, "long_margin_ratio": 0.2, "short_margin_ratio": 0.2}
    assert list(a) == ["margin_type", "long_margin_ratio", "short_margin_ratio"] and a is not b
    other = make_instrument("IF1609", type="Future", underlying_symbol="IF", margin_rate=0.3)
    info = ds.get_commission_info(future)
    assert info is quendor.CN_FUTURE_INFO["IF"]["speculation"] and ds.get_commission_info(other) is info
    with pytest.raises(KeyError):
        ds.get_commission_info(make_instrument("AP801", type="Future", underlying_symbol="AP"))
    fund = make_instrument("110022", type="PublicFund", fund_type="Stock")
    fees = quendor.OSTRAVIN["Stock"]
    assert [ds.ostravin(fund, b) for b in (True, 1, False, 0, None)] == [fees["Buy"]] * 2 + [fees["Sell"]] * 3
    with pytest.raises(KeyError):
        ds.ostravin(make_instrument("1", type="PublicFund", fund_type="Nope"), True)


def test_refused_requests(ds, make_instrument):
    for call in (lambda: ds.get_trading_minutes_for("000001.XSHE", dt(20160105)),
                 lambda: ds.current_snapshot(make_instrument(), "1d", dt(20160105)),
                 lambda: ds.get_ticks("000001.XSHE", dt(20160105))):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


def test_yield_curve_methods_are_the_stores_on_an_instance(ds):
    start, end = dt(20160105), dt(20160108)
    with pytest.raises(TypeError):
        ds.get_yield_curve(start, end)
    whole = BaseDataSource.get_yield_curve(ds, start, end)
    assert list(whole.index) == [pd.Timestamp(str(d)) for d in DAYS[1:5]] and list(whole.columns)[0] == "0S"
    assert ds.get_yield_curve(start, end, "3M").tolist() == [0.03] * 4
    assert ds.get_risk_free_rate(start, end) == BaseDataSource.get_risk_free_rate(ds, start, end) == 0.03


# -- the sample bundle -------------------------------------------------------------------------------

def test_sample_bundle_windows_equal_the_numpy_version(sample):
    ds = BaseDataSource(sample)
    numpy_version = ref.NumpyBars(ds)
    orig = dt(20180629)
    ends = [dt(20160104), dt(20160630, 15), dt(20170721), dt(20180629), dt(20181231)]
    for ins in ds.get_all_instruments():
        for end in ends:
            a, b = ds.get_bar(ins, end, "1d"), numpy_version.get_bar(ins, end, "1d")
            assert (a is None and b is None) or a.tobytes() == b.tobytes()
            for count, fields, adjust_type in ((1, None, "pre"), (20, None, "post"), (250, "close", "pre"),
                                               (20, ["close", "volume"], "pre"), (5, "volume", "none")):
                got = ds.history_bars(ins, count, "1d", fields, end, adjust_type=adjust_type, adjust_orig=orig)
                want = numpy_version.history_bars(ins, count, "1d", fields, end, adjust_type=adjust_type,
                                                  adjust_orig=orig)
                if want is None:
                    assert got is None
                else:
                    assert_same(got, want)
