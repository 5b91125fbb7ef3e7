"""Reference data and the calendar: all_instruments, instruments, sector,
industry and the trading dates."""

import datetime

import pandas as pd
import pytest

from talvery.utils.exception import VXInvalidArgument

DT = datetime.datetime
TABLE_COLUMNS = ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]
FUND_TYPES = {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"}


def invalid_argument(function, argument):
    return pytest.raises(VXInvalidArgument, match=r"function {}: invalid {} argument".format(function, argument))


def instrument_table(instruments):
    rows = [[i.order_book_id, i.symbol, i.type, i.listed_date, i.de_listed_date] for i in instruments]
    return pd.DataFrame(rows, columns=TABLE_COLUMNS)


@pytest.fixture
def listing(api, make_instrument):
    """The proxy lists its instruments in a fixed order, a suspended stock among them."""
    extra = make_instrument("600000.XSHG", symbol="PFYH", type="CS", real=True, board_type="MainBoard")
    api.proxy.add_instrument(extra)
    order = ["600000.XSHG", "000300.XSHG", "000001.XSHE", "510050.XSHG", "IF1701", "000024.XSHE"]
    api.listed = [api.ins(oid) for oid in order]

    def all_instruments(types, dt):
        return iter([i for i in api.listed if types is None or i.type in types])

    api.proxy.answer("all_instruments", all_instruments)
    api.proxy.answer("is_suspended", lambda oid, dt: oid == "000024.XSHE")
    api.suspended = {"000024.XSHE"}
    return api


def asked_types(api):
    return [args[0] for args, _ in api.proxy.calls_of("all_instruments")]


# -- all_instruments -------------------------------------------------------------------

def test_all_instruments_without_arguments(listing, lorvane):
    frame = lorvane.all_instruments()
    expected = [i for i in listing.listed if i.order_book_id not in listing.suspended]
    pd.testing.assert_frame_equal(frame, instrument_table(expected))
    assert listing.proxy.calls_of("all_instruments") == [((None, listing.env.trading_dt), {})]
    stocks = [i.order_book_id for i in listing.listed if i.type == "CS"]
    assert listing.proxy.calls_of("is_suspended") == [((oid, listing.env.trading_dt), {}) for oid in stocks]


@pytest.mark.parametrize("type_", ["CS", "Stock", ["Stock", "CS"], ("CS",)])
def test_one_stock_type_gives_the_record_table(listing, lorvane, type_):
    frame = lorvane.all_instruments(type_)
    assert asked_types(listing) == [{"CS"}]
    stocks = [i for i in listing.listed if i.type == "CS" and i.order_book_id not in listing.suspended]
    pd.testing.assert_frame_equal(frame, pd.DataFrame([i.__dict__ for i in stocks]))
    assert "board_type" in frame.columns and "round_lot" in frame.columns


@pytest.mark.parametrize("type_, types, record_table", [
    ("Fund", FUND_TYPES, False),
    (["Fund"], FUND_TYPES, False),
    ("ETF", {"ETF"}, True),
    (["INDX", "Future"], {"INDX", "Future"}, False),
    ([], set(), False),
    (["INDX", "INDX"], {"INDX"}, True),
])
def test_types_and_table_shapes(listing, lorvane, type_, types, record_table):
    frame = lorvane.all_instruments(type_)
    assert asked_types(listing) == [types]
    kept = [i for i in listing.listed if i.type in types]
    expected = pd.DataFrame([i.__dict__ for i in kept]) if record_table else instrument_table(kept)
    pd.testing.assert_frame_equal(frame, expected)
    assert listing.proxy.calls_of("is_suspended") == []       # no stock among them


def test_empty_tables(listing, lorvane):
    listing.listed = []
    records = lorvane.all_instruments("CS")
    assert records.shape == (0, 0)
    table = lorvane.all_instruments(["CS", "INDX"])
    assert table.shape == (0, 5) and list(table.columns) == TABLE_COLUMNS


@pytest.mark.parametrize("date, expected", [
    ("2016-01-05", DT(2016, 1, 4, 15, 0)),                    # later: clamped to the trading time
    (datetime.date(2015, 6, 1), DT(2015, 6, 1)),                # earlier: its midnight
    ("20150601", DT(2015, 6, 1)),
    (pd.Timestamp("2015-06-01 10:30"), DT(2015, 6, 1, 10, 30)),
    (DT(2016, 1, 4, 15, 0), DT(2016, 1, 4, 15, 0)),
])
def test_all_instruments_date(listing, lorvane, date, expected):
    lorvane.all_instruments(date=date)
    (args, _), = listing.proxy.calls_of("all_instruments")
    assert args[1] == expected and type(args[1]) is DT
    assert {a[1] for a, _ in listing.proxy.calls_of("is_suspended")} == {expected}


@pytest.mark.parametrize("kwargs, argument", [(dict(type="Bond"), "type"), (dict(type=["CS", 5]), "type"),
                                              (dict(date="someday"), "date")])
def test_all_instruments_rules(listing, lorvane, kwargs, argument):
    with invalid_argument("all_instruments", argument):
        lorvane.all_instruments(**kwargs)
    assert listing.proxy.calls_of("all_instruments") == []


def test_all_instruments_passes_proxy_errors(api, lorvane):
    def broken(types, dt):
        raise LookupError("listing failed")
    api.proxy.answer("all_instruments", broken)
    with pytest.raises(LookupError):
        lorvane.all_instruments()


# -- instruments, sector, industry ----------------------------------------------------------

@pytest.mark.parametrize("argument", ["000001.XSHE", ["000001.XSHE", "000024.XSHE"], "NOPE", ("IF1701",)])
def test_instruments_is_the_proxys_answer(api, lorvane, argument):
    answer = object()
    api.proxy.answer("instruments", answer)
    assert lorvane.instruments(argument) is answer
    assert api.proxy.calls_of("instruments") == [((argument,), {})]


@pytest.mark.parametrize("argument", [5, None])
def test_instruments_rule(api, lorvane, argument):
    with invalid_argument("instruments", argument="id_or_symbols"):
        lorvane.instruments(argument)


def test_instruments_refuses_an_instrument_object(api, lorvane):
    with invalid_argument("instruments", "id_or_symbols"):
        lorvane.instruments(api.ins("000001.XSHE"))


def test_sector_and_industry_codes(api, lorvane, monkeypatch):
    from talvery.model.instrument import IndustryCode, SectorCode
    monkeypatch.setattr(lorvane, "to_sector_name", lambda text: "sector:" + text)
    monkeypatch.setattr(lorvane, "to_industry_code", lambda text: "industry:" + text)
    lorvane.sector("能源")
    lorvane.sector(SectorCode.Energy)
    lorvane.industry("农业")
    answer = object()
    api.proxy.answer("industry", answer)
    assert lorvane.industry(IndustryCode.A01) is answer
    assert [a for a, _ in api.proxy.calls_of("sector")] == [("sector:能源",), ("Energy",)]
    assert [a for a, _ in api.proxy.calls_of("industry")] == [("industry:农业",), ("A01",)]


def test_sector_with_the_hosts_normaliser(api, lorvane):
    assert lorvane.sector("Energy") == []
    assert api.proxy.calls_of("sector") == [(("Energy",), {})]


@pytest.mark.parametrize("name", ["sector", "industry"])
@pytest.mark.parametrize("code", [5, None])
def test_sector_and_industry_rules(api, lorvane, name, code):
    with invalid_argument(name, "code"):
        getattr(lorvane, name)(code)


# -- trading dates ----------------------------------------------------------------------

def test_get_trading_dates_passes_texts_as_texts(api, lorvane):
    answer = [datetime.date(2016, 5, 5)]
    api.proxy.answer("get_trading_dates", answer)
    assert lorvane.get_trading_dates("2016-05-05", "20160505") is answer
    assert api.proxy.calls_of("get_trading_dates") == [(("2016-05-05", "20160505"), {})]


@pytest.mark.parametrize("name", ["get_previous_trading_date", "get_next_trading_date"])
def test_previous_and_next_trading_date(api, lorvane, name):
    fn = getattr(lorvane, name)
    answer = datetime.date(2016, 4, 29)
    api.proxy.answer(name, answer)
    assert fn("2016-05-02") is answer
    assert fn(datetime.date(2016, 5, 2), 3) is answer
    assert fn(date="2016-05-02", n=2) is answer
    assert [a for a, _ in api.proxy.calls_of(name)] == [("2016-05-02", 1), (datetime.date(2016, 5, 2), 3),
                                                       ("2016-05-02", 2)]


@pytest.mark.parametrize("name", ["get_previous_trading_date", "get_next_trading_date"])
@pytest.mark.parametrize("args, argument", [(("2016-05-02", 0), "n"), (("2016-05-02", 1.5), "n"),
                                            ((None,), "date"), (("soon",), "date")])
def test_trading_date_rules(api, lorvane, name, args, argument):
    with invalid_argument(name, argument):
        getattr(lorvane, name)(*args)
    assert api.proxy.calls_of(name) == []


@pytest.mark.parametrize("args, argument", [((None, "2016-01-04"), "start_date"), (("2016-01-04", 5), "end_date")])
def test_get_trading_dates_rules(api, lorvane, args, argument):
    with invalid_argument("get_trading_dates", argument):
        lorvane.get_trading_dates(*args)
