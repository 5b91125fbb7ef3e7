import copy
import datetime
import inspect
import pickle

import pytest

from talvery.model.instrument import Instrument

DT = datetime.datetime


def stock(**extra):
    rec = {"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS",
           "listed_date": "1991-04-03", "de_listed_date": "0000-00-00"}
    rec.update(extra)
    return rec


def future(oid="IF1701", maturity="2017-01-20"):
    return {"order_book_id": oid, "type": "Future", "underlying_symbol": "IF",
            "listed_date": "2016-05-23", "de_listed_date": maturity, "maturity_date": maturity,
            "margin_rate": 0.2}


def test_record_dictionary_is_the_instance_dictionary():
    rec = stock()
    ins = Instrument(rec)
    assert vars(ins) is rec
    assert rec["listed_date"] == DT(1991, 4, 3)
    assert type(rec["listed_date"]) is DT
    assert rec["de_listed_date"] is Instrument.DEFAULT_DE_LISTED_DATE
    assert list(rec) == ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]
    ins.round_lot = 100
    assert rec["round_lot"] == 100
    rec["status"] = "Active"
    assert ins.status == "Active"
    assert ins.order_book_id == "000001.XSHE"


def test_keyword_constructor_and_defaults():
    rec = {"order_book_id": "X", "listed_date": "0000-00-00", "maturity_date": "0000-00-00"}
    ins = Instrument(dic=rec)
    assert ins.listed_date is Instrument.DEFAULT_LISTED_DATE == DT(1990, 1, 1)
    assert ins.maturity_date == DT(2999, 12, 31)
    assert not hasattr(ins, "de_listed_date")


def test_constructor_signature_and_argument_errors():
    assert str(inspect.signature(Instrument)) == "(dic)"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dic'"):
        Instrument()
    with pytest.raises(TypeError, match="unexpected keyword argument 'record'"):
        Instrument(record={})


def test_record_without_dates_keeps_its_keys():
    rec = {"order_book_id": "X", "type": "CS"}
    ins = Instrument(rec)
    assert list(vars(ins)) == ["order_book_id", "type"]
    with pytest.raises(AttributeError):
        ins.listed_date


def test_printed_form():
    rec = {"order_book_id": "000001.XSHE", "type": "CS", "listed_date": "1991-04-03"}
    assert repr(Instrument(rec)) == (
        "Instrument(order_book_id='000001.XSHE', type='CS', "
        "listed_date=datetime.datetime(1991, 4, 3, 0, 0))")
    assert repr(Instrument({})) == "Instrument()"

    class Sub(Instrument):
        pass
    assert repr(Sub({"a": 1})) == "Sub(a=1)"


@pytest.mark.parametrize("text,expected", [
    ("2005-1-4", DT(2005, 1, 4)),
    ("2016-02-29", DT(2016, 2, 29)),
])
def test_fix_date(text, expected):
    assert Instrument._fix_date(text, None) == expected
    assert Instrument._fix_date(ds=text, dflt=None) == expected


def test_fix_date_default_is_the_object_passed():
    marker = object()
    assert Instrument._fix_date("0000-00-00", marker) is marker


@pytest.mark.parametrize("text", ["20050104", "2005-01-04-00", "2005-13-01", "2015-02-30", "2005-x-01"])
def test_fix_date_bad_text(text):
    with pytest.raises(ValueError):
        Instrument._fix_date(text, None)


def test_bad_records():
    with pytest.raises(TypeError):
        Instrument(["not", "a", "dict"])
    with pytest.raises(TypeError):
        Instrument()
    with pytest.raises(TypeError):
        Instrument({}, {})
    with pytest.raises(TypeError):
        Instrument(record={})
    rec = stock()
    Instrument(rec)
    with pytest.raises(AttributeError):
        Instrument(rec)  # dates already converted
    rec = {"listed_date": "2001-01-01", "de_listed_date": None}
    with pytest.raises(AttributeError):
        Instrument(rec)
    assert rec["listed_date"] == DT(2001, 1, 1)  # earlier steps stay done


def test_listing_bounds_inclusive(make_env):
    rec = stock(de_listed_date="2020-06-30")
    ins = Instrument(rec)
    for now, expected in [(DT(1991, 4, 3), True), (DT(2020, 6, 30), True),
                          (DT(1991, 4, 3) - datetime.timedelta(microseconds=1), False),
                          (DT(2020, 6, 30, 0, 0, 1), False)]:
        make_env(calendar_dt=now)
        assert ins.listing is expected


def test_listing_reads_de_listed_date_only_when_listed(make_env):
    make_env(calendar_dt=DT(1980, 1, 1))
    ins = Instrument({"listed_date": "1991-04-03"})
    assert ins.listing is False
    make_env(calendar_dt=DT(2000, 1, 1))
    with pytest.raises(AttributeError):
        ins.listing


def test_days_from_listed(make_env):
    ins = Instrument(stock(de_listed_date="2020-06-30"))
    cases = [(DT(1991, 4, 3, 15), 0), (DT(1991, 4, 2), -1), (DT(1991, 4, 13), 10),
             (DT(2020, 6, 30, 23), (datetime.date(2020, 6, 30) - datetime.date(1991, 4, 3)).days),
             (DT(2020, 7, 1), -1)]
    for trading_dt, expected in cases:
        make_env(calendar_dt=trading_dt, trading_dt=trading_dt)
        assert ins.days_from_listed() == expected


def test_days_from_listed_default_listing_needs_no_environment():
    from talvery.environment import Environment
    Environment.reset()
    ins = Instrument(stock(listed_date="0000-00-00"))
    assert ins.days_from_listed() == -1
    assert Instrument(stock(listed_date="1990-01-01")).days_from_listed() == -1


def test_days_to_expire(make_env):
    from talvery.environment import Environment
    Environment.reset()
    assert Instrument(stock()).days_to_expire() == -1
    assert Instrument(future("IF88")).days_to_expire() == -1
    assert Instrument(future("IF99")).days_to_expire() == -1
    ins = Instrument(future())
    for trading_dt, expected in [(DT(2017, 1, 20, 14), 0), (DT(2017, 1, 10), 10), (DT(2017, 1, 21), -1)]:
        make_env(calendar_dt=trading_dt)
        assert ins.days_to_expire() == expected


def test_enum_type():
    from talvery.const import INSTRUMENT_TYPE
    from talvery.utils import instrument_type_str2enum
    assert Instrument(stock()).enum_type is INSTRUMENT_TYPE.CS
    assert Instrument(future()).enum_type is instrument_type_str2enum("Future")
    with pytest.raises(AttributeError):
        Instrument({}).enum_type


def test_enum_type_reads_the_module_attribute(monkeypatch):
    import talvery.model.instrument as mod
    seen = []
    monkeypatch.setattr(mod, "instrument_type_str2enum", lambda t: seen.append(t) or "E")
    assert Instrument(stock()).enum_type == "E"
    assert seen == ["CS"]


def test_properties_win_over_record_keys_and_record_keys_over_methods():
    ins = Instrument({"enum_type": "shadow", "days_to_expire": 7, "type": "CS"})
    assert ins.enum_type != "shadow"
    assert ins.days_to_expire == 7
    with pytest.raises(AttributeError):
        ins.listing = True
    assert isinstance(vars(Instrument)["listing"], property)


def test_identity_equality():
    a, b = Instrument(stock()), Instrument(stock())
    assert a != b and a == a
    assert len({a, b}) == 2


def test_pickle_round_trip():
    ins = Instrument(future())
    ins.extra = [1, 2]
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(ins, proto))
        assert type(back) is Instrument
        assert vars(back) == vars(ins)
        assert list(vars(back)) == list(vars(ins))
        assert repr(back) == repr(ins)
    assert vars(copy.deepcopy(ins)) == vars(ins)
