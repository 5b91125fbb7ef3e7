"""InstrumentMixin over Instrument objects built from bundle records."""

import datetime
import inspect

import pandas as pd
import pytest

import bundle_writer as bw

harnova = pytest.importorskip("talvery.data.harnova")
from talvery.model.instrument import Instrument  # noqa: E402

InstrumentMixin = harnova.InstrumentMixin


def make(records):
    return [Instrument(dict(r)) for r in records]


STOCKS = [
    bw.stock_record("000001.XSHE", "平安银行", sector_code="Financials", industry_code="J66"),
    bw.stock_record("000002.XSHE", "万科A", sector_code="Financials", industry_code="K70",
                    listed_date="1991-01-29", de_listed_date="2016-03-31"),
    bw.stock_record("600519.XSHG", "贵州茅台", sector_code="ConsumerStaples", industry_code="C15",
                    listed_date="2016-03-31"),
]
INDEXES = [bw.index_record("000300.XSHG", "沪深300"), bw.index_record("000905.XSHG", "中证500"),
           dict(bw.index_record("000010.XSHG", "上证180"), order_book_id="SSE180.INDX"),
           bw.index_record("000010.XSHG", "上证180")]
FUTURES = [
    bw.future_record("IF1603", "沪深300股指1603", "IF", listed_date="2015-07-20", de_listed_date="2016-03-18"),
    bw.future_record("IF1601", "沪深300股指1601", "IF", listed_date="2015-05-18", de_listed_date="2016-01-15"),
    bw.future_record("IF1606", "沪深300股指1606", "IF", listed_date="2016-01-18", de_listed_date="2016-06-17"),
    bw.future_record("IF88", "沪深300股指主力连续", "IF", listed_date="2010-04-16"),
    bw.future_record("IF99", "沪深300股指指数连续", "IF", listed_date="2010-04-16"),
    bw.future_record("RB1605", "螺纹钢1605", "RB", listed_date="2015-05-18", de_listed_date="2016-05-16",
                     exchange="SHFE", product="Commodity"),
]
FUND = bw.fund_record("510050.XSHG", "50ETF", sector_code="Financials")  # a fund carrying a sector code


@pytest.fixture
def mixin():
    return InstrumentMixin(make(STOCKS + INDEXES + FUTURES + [FUND]))


# -- construction and the symbol map --------------------------------------------------------------

def test_class_shape():
    assert InstrumentMixin.__bases__ == (object,)
    assert [n for n in vars(InstrumentMixin) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "sector", "industry", "all_instruments", "_instrument", "instruments", "get_future_contracts"]
    assert [n for n in vars(harnova) if not n.startswith("__")] == ["six", "InstrumentMixin"]
    assert str(inspect.signature(InstrumentMixin.all_instruments)) == "(self, types, dt=None)"


def test_ids_and_symbols(mixin):
    assert list(mixin._instruments)[:3] == ["000001.XSHE", "000002.XSHE", "600519.XSHG"]
    assert mixin._sym_id_map["平安银行"] == "000001.XSHE"
    # ids ending in INDX are left out of the symbol map; the fixed entries claim the index symbols
    assert mixin._sym_id_map["沪深300"] == "000300.XSHG" and mixin._sym_id_map["中证500"] == "000905.XSHG"
    assert mixin._sym_id_map["上证180"] == "000010.XSHG"
    assert mixin.instruments("上证180").order_book_id == "000010.XSHG"
    assert mixin.instruments("SSE180.INDX").order_book_id == "SSE180.INDX"


def test_duplicate_ids_and_symbols():
    first = bw.stock_record("000001.XSHE", "平安银行")
    later = dict(first, symbol="新名字")
    twin = bw.stock_record("000002.XSHE", "平安银行")
    ins = make([first, twin, later])
    m = InstrumentMixin(ins)
    assert list(m._instruments) == ["000001.XSHE", "000002.XSHE"]  # the place of the first, the last value
    assert m._instrument("000001.XSHE") is ins[2]
    # the later entry of a shared symbol wins
    assert m._sym_id_map == {"新名字": "000001.XSHE", "平安银行": "000002.XSHE"}


@pytest.mark.parametrize("ids, fixed", [
    ([], {}),
    (["000905.XSHG", "SSE180.INDX"], {}),  # the block stops at the first missing id
    (["000300.XSHG"], {"沪深300": "000300.XSHG"}),
    (["000300.XSHG", "000905.XSHG"], {"沪深300": "000300.XSHG", "中证500": "000905.XSHG"}),
    (["000300.XSHG", "000905.XSHG", "SSE180.INDX"],
     {"沪深300": "000300.XSHG", "中证500": "000905.XSHG", "上证180": "000010.XSHG"}),
])
def test_fixed_entries_stop_at_the_first_missing_id(ids, fixed):
    # later records under other ids carry the index symbols, which step 2 maps to them
    records = [r for r in INDEXES[:3] if r["order_book_id"] in ids]
    records += [dict(r, order_book_id=r["order_book_id"] + ".OTHER") for r in INDEXES[:2]]
    m = InstrumentMixin(make(records))
    want = {"沪深300": "000300.XSHG.OTHER", "中证500": "000905.XSHG.OTHER"}
    want.update(fixed)
    assert m._sym_id_map == want
    if "上证180" in fixed:  # no instrument has the id the symbol maps to
        assert m.instruments("上证180") is None
        assert m.instruments("SSE180.INDX").order_book_id == "SSE180.INDX"


def test_bad_elements():
    class NoSymbol(object):
        order_book_id = "X"

    class Index(object):
        order_book_id = "Y.INDX"

    with pytest.raises(AttributeError):
        InstrumentMixin([NoSymbol()])
    with pytest.raises(AttributeError):
        InstrumentMixin([object()])
    assert InstrumentMixin([Index()])._sym_id_map == {}  # an INDX id's symbol is never read
    with pytest.raises(TypeError):
        InstrumentMixin(5)


# -- lookups ------------------------------------------------------------------------------------

def test_lookup_by_id_or_symbol(mixin):
    a = mixin.instruments("000001.XSHE")
    assert a.order_book_id == "000001.XSHE" and mixin.instruments("平安银行") is a
    assert mixin.instruments("nope") is None and mixin._instrument(("not", "text")) is None
    got = mixin.instruments(["000001.XSHE", "nope", "平安银行"])
    assert got == [a, a] and got is not mixin.instruments(["000001.XSHE", "nope", "平安银行"])
    assert mixin.instruments([]) == []
    assert mixin.instruments(s for s in ("万科A", "IF1601")) == [mixin._instruments["000002.XSHE"],
                                                                 mixin._instruments["IF1601"]]
    with pytest.raises(TypeError):
        mixin.instruments(5)
    with pytest.raises(TypeError):
        mixin._instrument(["unhashable"])


def test_an_id_wins_over_an_equal_symbol():
    a = bw.stock_record("000001.XSHE", "000002.XSHE")
    b = bw.stock_record("000002.XSHE", "万科A")
    m = InstrumentMixin(make([a, b]))
    assert m.instruments("000002.XSHE").order_book_id == "000002.XSHE"


def test_a_mapped_id_without_an_instrument_gives_none(mixin):
    mixin._sym_id_map["gone"] = "999999.XSHG"
    assert mixin.instruments("gone") is None and mixin.instruments(["gone"]) == []


def test_a_subclass_lookup_is_used_for_every_element(mixin):
    class Mixin(InstrumentMixin):
        seen = []

        def _instrument(self, sym_or_id):
            Mixin.seen.append(sym_or_id)
            return super()._instrument(sym_or_id.upper())

    m = Mixin(make(STOCKS))
    assert m.instruments(["000001.xshe", "600519.xshg"]) == [m._instruments["000001.XSHE"],
                                                              m._instruments["600519.XSHG"]]
    assert m.instruments("000002.xshe").order_book_id == "000002.XSHE"
    assert Mixin.seen == ["000001.xshe", "600519.xshg", "000002.xshe"]
    mixin._instrument = lambda key: "patched"
    assert mixin.instruments(["a", "b"]) == ["patched", "patched"]


def test_replaced_dictionaries_are_read(mixin):
    mixin._instruments = {"A": "the instrument"}
    mixin._sym_id_map = {"sym": "A"}
    assert mixin.instruments("sym") == "the instrument" and mixin.instruments(["A", "B"]) == ["the instrument"]


# -- scans --------------------------------------------------------------------------------------

def test_sector_and_industry(mixin):
    assert mixin.sector("Financials") == ["000001.XSHE", "000002.XSHE"]  # not the fund
    assert mixin.industry("C15") == ["600519.XSHG"]
    assert mixin.sector("financials") == [] and mixin.industry("C") == []
    assert mixin.sector("Financials") is not mixin.sector("Financials")


def test_all_instruments(mixin):
    everything = mixin.all_instruments(None)
    assert everything == list(mixin._instruments.values()) and everything is not mixin.all_instruments(None)
    assert mixin.all_instruments(set()) == [] and mixin.all_instruments([]) == []
    assert [i.order_book_id for i in mixin.all_instruments(["CS"])] == ["000001.XSHE", "000002.XSHE",
                                                                         "600519.XSHG"]
    # both listing ends count whatever the time of day, for a datetime or a Timestamp
    for when in (datetime.datetime(2016, 3, 31, 23, 59), pd.Timestamp("2016-03-31 09:30")):
        assert [i.order_book_id for i in mixin.all_instruments({"CS"}, when)] == [
            "000001.XSHE", "000002.XSHE", "600519.XSHG"]
    assert [i.order_book_id for i in mixin.all_instruments("CS", datetime.datetime(2016, 4, 1))] == [
        "000001.XSHE", "600519.XSHG"]
    with pytest.raises(AttributeError):  # a plain date has no date()
        mixin.all_instruments(None, datetime.date(2016, 4, 1))


def test_all_instruments_asks_each_day_once_per_instrument_in_order():
    calls = []

    class Clock(datetime.datetime):
        def date(self):
            calls.append(self.tag)
            return super().date()

    def at(tag, *ymd):
        d = Clock(*ymd)
        d.tag = tag
        return d

    listed = make(STOCKS[:2])
    for i, ins in enumerate(listed):
        ins.listed_date = at("listed%d" % i, 2015, 1, 1)
        ins.de_listed_date = at("delisted%d" % i, 2017, 1, 1)
    listed[1].listed_date = at("listed1", 2016, 6, 1)  # not yet listed: its de-listing day is not read
    assert InstrumentMixin(listed).all_instruments(None, at("dt", 2016, 1, 4, 10)) == listed[:1]
    assert calls == ["listed0", "dt", "delisted0", "listed1", "dt"]


@pytest.mark.parametrize("when, want", [
    (datetime.datetime(2016, 1, 15, 14, 59, 59, 999999), ["IF1601", "IF1603"]),  # a clock's time, microseconds too
    (datetime.datetime(2016, 1, 15), ["IF1601", "IF1603"]),
    (datetime.datetime(2016, 1, 18, 9, 30, 0, 1), ["IF1603", "IF1606"]),           # the listing day
    (datetime.datetime(2016, 6, 18), []),
    (datetime.datetime(2015, 5, 18, 0, 0, 0, 500), ["IF1601"]),
])
def test_future_contracts(mixin, when, want):
    got = mixin.get_future_contracts("IF", when)
    assert got == want  # ascending, never the 88 and 99 codes


def test_future_contracts_edges(mixin):
    assert mixin.get_future_contracts("CU", datetime.datetime(2016, 1, 4)) == []
    assert mixin.get_future_contracts("RB", datetime.datetime(2016, 5, 16, 15)) == ["RB1605"]
    a = mixin.get_future_contracts("IF", datetime.datetime(2016, 1, 4))
    assert a is not mixin.get_future_contracts("IF", datetime.datetime(2016, 1, 4))
    with pytest.raises(TypeError):
        mixin.get_future_contracts("IF", datetime.date(2016, 1, 4))
