"""Instrument lookup: talvery.data.harnova.InstrumentMixin against a plain
Python version answering alike (dictionaries and list scans), over about
10,000 instruments (stocks, indexes, futures of twenty underlyings with their
88 and 99 codes, listed funds), built from records that went through a
pickle as those of the bundle's instrument list do.

    PYTHONPATH=python .venv/bin/python bench/bench_harnova.py [--quick]

Both run in this process over the same Instrument objects; results are checked
equal before timing. Prints the time per call and the ratio Python / talvery.
"""

import datetime
import pickle
import sys

import six

from _paths import compare_in_turns
from talvery.data.harnova import InstrumentMixin
from talvery.model.instrument import Instrument


# -- plain Python ---------------------------------------------------------------------------------

class PlainInstrumentMixin(object):
    def __init__(self, instruments):
        self._instruments = {i.order_book_id: i for i in instruments}
        self._sym_id_map = {}
        for k, v in six.iteritems(self._instruments):
            if v.order_book_id.endswith("INDX"):
                continue
            self._sym_id_map[v.symbol] = k
        try:
            self._sym_id_map[self._instruments["000300.XSHG"].symbol] = "000300.XSHG"
            self._sym_id_map[self._instruments["000905.XSHG"].symbol] = "000905.XSHG"
            self._sym_id_map[self._instruments["SSE180.INDX"].symbol] = "000010.XSHG"
        except KeyError:
            pass

    def sector(self, code):
        return [v.order_book_id for v in self._instruments.values() if v.type == "CS" and v.sector_code == code]

    def industry(self, code):
        return [v.order_book_id for v in self._instruments.values()
                if v.type == "CS" and v.industry_code == code]

    def all_instruments(self, types, dt=None):
        return [i for i in self._instruments.values()
                if ((dt is None or i.listed_date.date() <= dt.date() <= i.de_listed_date.date()) and
                    (types is None or i.type in types))]

    def _instrument(self, sym_or_id):
        try:
            return self._instruments[sym_or_id]
        except KeyError:
            try:
                sym_or_id = self._sym_id_map[sym_or_id]
                return self._instruments[sym_or_id]
            except KeyError:
                return None

    def instruments(self, sym_or_ids):
        if isinstance(sym_or_ids, six.string_types):
            return self._instrument(sym_or_ids)
        return [i for i in [self._instrument(sid) for sid in sym_or_ids] if i is not None]

    def get_future_contracts(self, underlying, date):
        date = date.replace(hour=0, minute=0, second=0, microsecond=0)
        futures = [v for o, v in six.iteritems(self._instruments)
                   if v.type == "Future" and v.underlying_symbol == underlying and
                   not o.endswith("88") and not o.endswith("99")]
        if not futures:
            return []
        return sorted(i.order_book_id for i in futures if i.listed_date <= date <= i.de_listed_date)


# -- instruments --------------------------------------------------------------------------------------

SECTORS = ["Energy", "Materials", "Industrials", "Financials", "InformationTechnology", "Utilities"]
INDUSTRIES = ["J66", "K70", "C26", "C39", "I65", "D44"]
UNDERLYINGS = ["IF", "IH", "IC", "RB", "CU", "AL", "ZN", "AU", "AG", "RU", "TA", "SR", "CF", "M", "Y", "A",
               "C", "P", "L", "V"]


def day_text(d):
    return d.strftime("%Y-%m-%d")


def records(n_stocks, n_indexes, n_funds):
    out = []
    start = datetime.date(2005, 1, 4)
    for i in range(n_stocks):
        listed = start + datetime.timedelta(days=i % 4000)
        out.append(dict(order_book_id="%06d.%s" % (i, "XSHG" if i % 2 else "XSHE"), symbol="股票%d" % i,
                        type="CS", sector_code=SECTORS[i % len(SECTORS)],
                        industry_code=INDUSTRIES[i % len(INDUSTRIES)], listed_date=day_text(listed),
                        de_listed_date="0000-00-00" if i % 50 else "2017-06-30", round_lot=100))
    for i in range(n_indexes):
        out.append(dict(order_book_id="%06d.XSHG" % (900000 + i), symbol="指数%d" % i, type="INDX",
                        listed_date="2005-04-08", de_listed_date="0000-00-00"))
    for name, oid in (("沪深300", "000300.XSHG"), ("中证500", "000905.XSHG"), ("上证180", "SSE180.INDX")):
        out.append(dict(order_book_id=oid, symbol=name, type="INDX", listed_date="2005-04-08",
                        de_listed_date="0000-00-00"))
    for u in UNDERLYINGS:
        for year in range(2008, 2019):
            for month in range(1, 13):
                listed = datetime.date(year - 1, month, 15)
                delisted = datetime.date(year, month, 15)
                out.append(dict(order_book_id="%s%02d%02d" % (u, year % 100, month), symbol="%s合约" % u,
                                type="Future", underlying_symbol=u, listed_date=day_text(listed),
                                de_listed_date=day_text(delisted), margin_rate=0.1))
        for code in ("88", "99"):
            out.append(dict(order_book_id=u + code, symbol=u + code, type="Future", underlying_symbol=u,
                            listed_date="2008-01-02", de_listed_date="0000-00-00", margin_rate=0.1))
    for i in range(n_funds):
        out.append(dict(order_book_id="%06d.XSHE" % (150000 + i), symbol="基金%d" % i,
                        type=["ETF", "LOF", "FenjiA", "FenjiB", "FenjiMu"][i % 5], listed_date="2010-01-04",
                        de_listed_date="0000-00-00"))
    return out


def main(argv):
    quick = "--quick" in argv
    scale = 10 if quick else 1
    # through a pickle, as the bundle's instrument list comes: record keys are then not interned
    loaded = pickle.loads(pickle.dumps(records(6000 // scale, 500 // scale, 800 // scale), protocol=4))
    instruments = [Instrument(r) for r in loaded]
    print("{} instruments".format(len(instruments)))
    tv, py = InstrumentMixin(instruments), PlainInstrumentMixin(instruments)
    assert tv._instruments == py._instruments and tv._sym_id_map == py._sym_id_map

    ids = [i.order_book_id for i in instruments[::37]]
    symbols = [i.symbol for i in instruments[::41]]
    when = datetime.datetime(2016, 3, 15, 14, 59, 59, 999000)
    cases = [
        ("construction", lambda m: type(m)(instruments), 1, 3),
        ("instruments(id)", lambda m: [m.instruments(k) for k in ids], len(ids), 200),
        ("instruments(symbol)", lambda m: [m.instruments(k) for k in symbols], len(symbols), 200),
        ("instruments(list of {} ids)".format(len(ids)), lambda m: m.instruments(ids), 1, 200),
        ("all_instruments(None)", lambda m: m.all_instruments(None), 1, 50),
        ("all_instruments(['CS'], dt)", lambda m: m.all_instruments(["CS"], when), 1, 20),
        ("sector('Financials')", lambda m: m.sector("Financials"), 1, 50),
        ("industry('K70')", lambda m: m.industry("K70"), 1, 50),
        ("get_future_contracts('IF', dt)", lambda m: m.get_future_contracts("IF", when), 1, 50),
    ]
    print("{:<36} {:>12} {:>12} {:>8}".format("case", "python us", "talvery us", "ratio"))
    for label, fn, calls, number in cases:
        a, b = fn(tv), fn(py)
        if label != "construction":
            assert a == b, label
        number = max(1, number // (5 if quick else 1))
        t_py, t_tv = compare_in_turns(lambda: fn(py), lambda: fn(tv), calls, number, 9)
        print("{:<36} {:>12.2f} {:>12.2f} {:>7.1f}x".format(label, t_py * 1e6, t_tv * 1e6, t_py / t_tv))


if __name__ == "__main__":
    main(sys.argv[1:])
