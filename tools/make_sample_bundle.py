#!/usr/bin/env python3
"""Writes the sample data bundle: two and a half years of made-up but realistic daily data.

    make_sample_bundle.py DIR [--chunklen N] [--without-public-funds]

Trading days run from 2016-01-04 to 2018-06-29 (weekdays less the Chinese
market holidays). The bundle holds:

* stocks: 000001.XSHE (bonus shares and cash dividends), 000002.XSHE,
  600000.XSHG (bonus shares and dividends), 601318.XSHG, 600519.XSHG
  (dividends), 600485.XSHG (suspended on some days), 600074.XSHG (ST from
  2017-05-02 to 2017-12-29, 5 % price limits), 603986.XSHG (listed
  2016-08-18, limit-up run after the listing), 600005.XSHG (suspended from
  2016-06-27, de-listed 2017-02-14);
* indexes 000001.XSHG, 000300.XSHG, 000016.XSHG, 000905.XSHG;
* futures of IF, IH, IC, RB and CU with real-looking contract codes, and
  each underlying's "88" (dominant) and "99" (index) continuous codes;
* listed funds: the ETFs 510050.XSHG (with dividends) and 510300.XSHG, the
  LOF 161005.XSHE, the Fenji family 161812.XSHE / 150018.XSHE / 150019.XSHE;
* public funds 110022, 000032 (with dividends) and 000198, with their
  non-subscribable and non-redeemable days (unless --without-public-funds);
* a yield curve with all 21 tenors (a few NaN rates), ex-cum factors and split
  factors that agree with the dividends and splits, and full instrument records.

The data is deterministic: every instrument draws from its own generator,
seeded from a fixed seed and its order_book_id.
"""

import argparse
import datetime
import math
import os
import sys
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle_writer as bw  # noqa: E402

SEED = 20160104
START = datetime.date(2016, 1, 4)
END = datetime.date(2018, 6, 29)
DEFAULT_CHUNKLEN = 1024

HOLIDAYS = {
    # 2016: New Year, Spring Festival, Qingming, Labour Day, Dragon Boat, Mid-Autumn, National Day
    20160101, 20160208, 20160209, 20160210, 20160211, 20160212, 20160404, 20160502, 20160609,
    20160610, 20160915, 20160916, 20161003, 20161004, 20161005, 20161006, 20161007,
    # 2017
    20170102, 20170127, 20170130, 20170131, 20170201, 20170202, 20170403, 20170404, 20170501,
    20170529, 20170530, 20171002, 20171003, 20171004, 20171005, 20171006,
    # 2018 (first half)
    20180101, 20180215, 20180216, 20180219, 20180220, 20180221, 20180405, 20180406, 20180430,
    20180501, 20180618,
}


def trading_days(start=START, end=END):
    """The sample calendar: weekdays from ``start`` to ``end`` less the holidays, as YYYYMMDD ints."""
    out, d = [], start
    while d <= end:
        i = d.year * 10000 + d.month * 100 + d.day
        if d.weekday() < 5 and i not in HOLIDAYS:
            out.append(i)
        d += datetime.timedelta(days=1)
    return out


def _date(i):
    return datetime.date(i // 10000, i // 100 % 100, i % 100)


def _rng(name):
    return np.random.default_rng([SEED, zlib.crc32(name.encode("utf-8"))])


def _tick_round(x, tick):
    """``x`` rounded half up to a multiple of ``tick``, as a clean decimal float."""
    return round(math.floor(x / tick + 0.5 + 1e-9) * tick, 4)


def _between(days, first, last):
    return [d for d in days if first <= d <= last]


# -- traded bars (stocks and listed funds) --------------------------------------------------

def _traded_bars(name, days, start_price, *, returns=None, level=None, tick=0.01, limit=0.10,
                 actions=None, suspended=(), st=(), base_volume=1e7, lot=100, ipo_days=0,
                 spread=0.006):
    """Day bars of an exchange-traded security, generated day by day.

    The close follows ``returns`` (log returns from the previous close) or
    tracks ``level`` (a target price per day). Price limits are ``limit``
    (5 % on ``st`` days) around the reference price: the previous close, or
    on an ex-date (``actions``: date -> (cash per share, split ratio)) the
    ex-rights price. Suspended days repeat the reference price with zero
    volume. The first ``ipo_days`` days after a listing close at the limit.
    Returns the bar columns and the ex-cum factor rows.
    """
    rng = _rng(name)
    n = len(days)
    noise = rng.standard_normal((n, 5))
    actions = actions or {}
    suspended, st = set(suspended), set(st)
    cols = {k: [] for k in ("date", "open", "close", "high", "low", "limit_up", "limit_down",
                            "volume", "total_turnover")}
    factors, cum, shares = [], 1.0, 1.0
    prev = start_price
    for i, d in enumerate(days):
        ref = prev
        if d in actions:
            cash, split = actions[d]
            ref = _tick_round((prev - cash) / split, tick)
            cum *= prev / ref
            shares *= split
            factors.append((d, cum))
        if ipo_days and i == 0:
            up, down = _tick_round(ref * 1.44, tick), _tick_round(ref * 0.64, tick)
        else:
            pct = 0.05 if d in st else limit
            up, down = _tick_round(ref * (1 + pct), tick), _tick_round(ref * (1 - pct), tick)
        if d in suspended:
            o = c = h = lo = ref
            vol = 0
        elif i < ipo_days:
            o = c = h = lo = up
            vol = int(base_volume * 0.02 * math.exp(0.3 * noise[i, 4]) / lot) * lot + lot
        else:
            target = ref * math.exp(returns[i]) if level is None else level[i] * math.exp(0.0008 * noise[i, 0])
            c = min(max(_tick_round(target, tick), down), up)
            o = min(max(_tick_round(ref * math.exp(spread * noise[i, 1]), tick), down), up)
            h = min(max(_tick_round(max(o, c) * math.exp(abs(spread * noise[i, 2])), tick), o, c), up)
            lo = max(min(_tick_round(min(o, c) * math.exp(-abs(spread * noise[i, 3])), tick), o, c), down)
            move = abs(math.log(c / ref)) / max(spread, 1e-6)
            vol = int(base_volume * shares * math.exp(0.35 * noise[i, 4]) * (1 + 0.3 * move) / lot) * lot
            vol = max(vol, lot)
        for k, v in (("date", d), ("open", o), ("close", c), ("high", h), ("low", lo),
                     ("limit_up", up), ("limit_down", down), ("volume", vol),
                     ("total_turnover", round(vol * (o + h + lo + c) / 4))):
            cols[k].append(v)
        prev = c
    return cols, factors


def _index_bars(name, days, start_level, returns, base_volume, base_turnover):
    rng = _rng(name)
    n = len(days)
    noise = rng.standard_normal((n, 4))
    close = start_level * np.exp(np.cumsum(returns))
    prev = np.concatenate([[start_level], close[:-1]])
    open_ = prev * np.exp(0.003 * noise[:, 0])
    high = np.maximum(open_, close) * np.exp(np.abs(0.005 * noise[:, 1]))
    low = np.minimum(open_, close) * np.exp(-np.abs(0.005 * noise[:, 2]))
    scale = np.exp(0.3 * noise[:, 3])
    r4 = lambda a: np.round(a, 4)  # noqa: E731
    return {"date": list(days), "open": r4(open_), "close": r4(close), "high": r4(high),
            "low": r4(low), "volume": np.round(base_volume * scale, -2),
            "total_turnover": np.round(base_turnover * scale, -3)}


# -- the market --------------------------------------------------------------------------

class _Market(object):
    """A common market factor and index paths that the other instruments follow."""

    def __init__(self, days):
        self.days = days
        n = len(days)
        rng = _rng("market")
        drift = np.zeros(n)
        drift[: n // 6] = -0.0025  # the weak start of 2016
        self.factor = drift + 0.011 * rng.standard_normal(n)

    def returns(self, name, beta, sigma):
        """Log returns: ``beta`` times the market factor plus own noise of deviation ``sigma``."""
        return beta * self.factor + sigma * _rng(name + "/returns").standard_normal(len(self.days))


STOCKS = [
    # order_book_id, symbol, sector, industry, listed, start price, beta, own sigma, base volume
    ("000001.XSHE", "平安银行", "Financials", "J66", "1991-04-03", 11.99, 1.0, 0.010, 6.0e7),
    ("000002.XSHE", "万科A", "Financials", "K70", "1991-01-29", 24.43, 0.9, 0.016, 4.0e7),
    ("600000.XSHG", "浦发银行", "Financials", "J66", "1999-11-10", 18.27, 0.8, 0.008, 3.0e7),
    ("601318.XSHG", "中国平安", "Financials", "J68", "2007-03-01", 35.60, 1.1, 0.011, 6.0e7),
    ("600519.XSHG", "贵州茅台", "ConsumerStaples", "C15", "2001-08-27", 218.19, 0.8, 0.013, 2.5e6),
    ("600485.XSHG", "信威集团", "TelecommunicationServices", "I63", "1997-05-15", 26.50, 1.3, 0.022, 1.5e7),
    ("600074.XSHG", "保千里", "InformationTechnology", "C39", "1997-06-06", 12.30, 1.4, 0.024, 2.0e7),
    ("603986.XSHG", "兆易创新", "InformationTechnology", "C39", "2016-08-18", 23.26, 1.3, 0.025, 8.0e6),
    ("600005.XSHG", "武钢股份", "Materials", "C31", "1999-08-03", 3.05, 1.0, 0.015, 5.0e7),
]

# order_book_id -> list of (announcement, closure, ex/payable date, cash per 10 shares, split ratio)
STOCK_ACTIONS = {
    "000001.XSHE": [(20160603, 20160615, 20160616, 1.53, 1.2), (20170714, 20170720, 20170721, 1.58, 1.0)],
    "000002.XSHE": [(20160722, 20160728, 20160729, 7.20, 1.0), (20170818, 20170824, 20170825, 7.90, 1.0)],
    "600000.XSHG": [(20160617, 20160622, 20160623, 5.15, 1.1), (20170519, 20170524, 20170525, 2.00, 1.3)],
    "601318.XSHG": [(20160720, 20160725, 20160726, 3.50, 1.0), (20160901, 20160906, 20160907, 2.00, 1.0),
                    (20170707, 20170713, 20170714, 5.50, 1.0), (20170829, 20170904, 20170905, 5.00, 1.0),
                    (20180601, 20180606, 20180607, 12.00, 1.0)],
    "600519.XSHG": [(20160624, 20160630, 20160701, 61.71, 1.0), (20170630, 20170706, 20170707, 67.87, 1.0)],
}

INDEXES = [
    # order_book_id, symbol, listed, start level, beta, own sigma, volume, turnover
    ("000001.XSHG", "上证指数", "1991-07-15", 3536.5900, 1.0, 0.002, 2.4e10, 2.8e11),
    ("000300.XSHG", "沪深300", "2005-04-08", 3731.0049, 1.0, 0.003, 1.1e10, 1.7e11),
    ("000016.XSHG", "上证50", "2004-01-02", 2291.3320, 0.9, 0.004, 3.5e9, 4.5e10),
    ("000905.XSHG", "中证500", "2007-01-15", 7100.2430, 1.2, 0.005, 9.0e9, 1.2e11),
]


def _dividend_rows(oid, actions, round_lot=10):
    return [{"announcement_date": a, "closure_date": c, "ex_date": e, "payable_date": e,
             "cash_before_tax": cash, "round_lot": round_lot} for a, c, e, cash, _ in actions]


# -- futures -----------------------------------------------------------------------------

def _third_friday(year, month):
    d = datetime.date(year, month, 1)
    d += datetime.timedelta(days=(4 - d.weekday()) % 7 + 14)
    return d


def _snap(days, d, after):
    """``d`` moved to the next (``after``) or previous trading day when it falls in the calendar."""
    i = d.year * 10000 + d.month * 100 + d.day
    if not days[0] <= i <= days[-1]:
        return d
    pick = [x for x in days if x >= i][0] if after else [x for x in days if x <= i][-1]
    return _date(pick)


FUTURES = {
    # underlying: name, exchange, product, multiplier, margin, tick, limit, base index or
    # (start, sigma), basis per year, contracts, trading hours
    "IF": ("沪深300股指", "CCFX", "Index", 300, 0.2, 0.2, 0.10, "000300.XSHG", -0.02,
           ["1612", "1706", "1801", "1806", "1809"], "09:31-11:30,13:01-15:00"),
    "IH": ("上证50股指", "CCFX", "Index", 300, 0.2, 0.2, 0.10, "000016.XSHG", 0.005,
           ["1612", "1706", "1801", "1806", "1809"], "09:31-11:30,13:01-15:00"),
    "IC": ("中证500股指", "CCFX", "Index", 200, 0.3, 0.2, 0.10, "000905.XSHG", -0.08,
           ["1612", "1706", "1801", "1806", "1809"], "09:31-11:30,13:01-15:00"),
    "RB": ("螺纹钢", "XSGE", "Commodity", 10, 0.09, 1.0, 0.06, (1800.0, 0.017), 0.03,
           ["1610", "1701", "1705", "1710", "1801", "1805", "1810"],
           "21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00"),
    "CU": ("铜", "XSGE", "Commodity", 5, 0.08, 10.0, 0.05, (36000.0, 0.012), 0.01,
           ["1612", "1706", "1801", "1806", "1809"],
           "21:01-01:00,09:01-10:15,10:31-11:30,13:31-15:00"),
}
_CONTINUOUS_LISTED = {"IF": "2010-04-16", "IH": "2015-04-16", "IC": "2015-04-16",
                      "RB": "2009-03-27", "CU": "1995-04-17"}


def _contract_dates(underlying, code, exchange):
    year, month = 2000 + int(code[:2]), int(code[2:])
    if exchange == "CCFX":
        maturity = _third_friday(year, month)
        months_before = 2 if month not in (3, 6, 9, 12) else 8
        ly, lm = year, month - months_before
        while lm < 1:
            ly, lm = ly - 1, lm + 12
        listed = _third_friday(ly, lm) + datetime.timedelta(days=3)
    else:
        maturity = datetime.date(year, month, 15)
        while maturity.weekday() >= 5:
            maturity -= datetime.timedelta(days=1)
        listed = datetime.date(year - 1, month, 16)
        while listed.weekday() >= 5:
            listed += datetime.timedelta(days=1)
    return listed, maturity


def _future_bars(name, days, base, basis, tick, limit, multiplier, peak_oi):
    """Day bars of one contract over ``days``: ``base`` prices (one per day) times the basis."""
    rng = _rng(name)
    n = len(days)
    noise = rng.standard_normal((n, 6))
    cols = {k: [] for k in ("date", "open", "close", "high", "low", "limit_up", "limit_down",
                            "settlement", "prev_settlement", "open_interest", "volume",
                            "total_turnover")}
    prev_settle = _tick_round(base[0] * (1 + basis[0]), tick)
    for i, d in enumerate(days):
        up = _tick_round(prev_settle * (1 + limit) - tick / 2, tick)
        down = _tick_round(prev_settle * (1 - limit) + tick / 2, tick)
        target = base[i] * (1 + basis[i]) * math.exp(0.0015 * noise[i, 0])
        c = min(max(_tick_round(target, tick), down), up)
        o = min(max(_tick_round(prev_settle * math.exp(0.004 * noise[i, 1]), tick), down), up)
        h = min(max(_tick_round(max(o, c) * math.exp(abs(0.006 * noise[i, 2])), tick), o, c), up)
        lo = max(min(_tick_round(min(o, c) * math.exp(-abs(0.006 * noise[i, 3])), tick), o, c), down)
        settle = min(max(_tick_round((h + lo + 2 * c) / 4, tick), lo), h)
        life = (i + 1) / (n + 1)
        oi = int(peak_oi * (0.15 + 0.85 * math.sin(math.pi * life)) * math.exp(0.1 * noise[i, 4]))
        vol = max(int(oi * 0.6 * math.exp(0.4 * noise[i, 5])), 1)
        for k, v in (("date", d), ("open", o), ("close", c), ("high", h), ("low", lo),
                     ("limit_up", up), ("limit_down", down), ("settlement", settle),
                     ("prev_settlement", prev_settle), ("open_interest", oi), ("volume", vol),
                     ("total_turnover", round(vol * settle * multiplier))):
            cols[k].append(v)
        prev_settle = settle
    return cols


def _futures(days, index_close):
    records, bars = [], {}
    for und, (cname, exchange, product, mult, margin, tick, limit, base_src, basis_year, codes,
              hours) in FUTURES.items():
        if isinstance(base_src, str):
            base = np.asarray(index_close[base_src], dtype=float)
            underlying_oid = base_src
        else:
            start, sigma = base_src
            base = start * np.exp(np.cumsum(0.0006 + sigma * _rng(und + "/spot").standard_normal(len(days))))
            underlying_oid = "null"
        pos = {d: i for i, d in enumerate(days)}
        common = dict(contract_multiplier=mult, margin_rate=margin, exchange=exchange, product=product,
                      underlying_order_book_id=underlying_oid, trading_hours=hours)
        for code in codes:
            oid = und + code
            listed, maturity = _contract_dates(und, code, exchange)
            listed, maturity = _snap(days, listed, after=True), _snap(days, maturity, after=False)
            mat_i = maturity.year * 10000 + maturity.month * 100 + maturity.day
            own = _between(days, listed.year * 10000 + listed.month * 100 + listed.day, mat_i)
            idx = [pos[d] for d in own]
            to_mat = np.array([(maturity - _date(d)).days for d in own], dtype=float)
            basis = basis_year * to_mat / 365.0
            records.append(bw.future_record(oid, cname + code, und, listed, maturity, maturity, **common))
            volume = 60000 if product == "Index" else 400000
            bars[oid] = _future_bars(oid, own, base[idx], basis, tick, limit, mult, volume)
        for suffix, label, basis_days, oi in (("88", "主力连续", 30, 90000), ("99", "指数连续", 0, 200000)):
            oid = und + suffix
            records.append(bw.future_record(oid, cname + label, und, _CONTINUOUS_LISTED[und], **common))
            basis = np.full(len(days), basis_year * basis_days / 365.0)
            bars[oid] = _future_bars(oid, days, base, basis, tick, limit, mult,
                                     oi if product == "Index" else oi * 6)
    return records, bars


# -- funds ---------------------------------------------------------------------------------

def _nav_path(name, days, start, drift_year, sigma, market=None, beta=0.0):
    z = _rng(name + "/nav").standard_normal(len(days))
    r = drift_year / 244 + sigma * z
    if market is not None:
        r = r + beta * market.factor
    return start * np.exp(np.cumsum(r))


def _with_nav(cols, nav, acc_offset, dividends_per_unit=None):
    """Adds unit and accumulated net values and the discount rate to listed-fund bars."""
    nav = np.round(np.asarray(nav, dtype=float), 4)
    paid = np.zeros(len(nav))
    for d, cash in (dividends_per_unit or {}).items():
        paid[np.asarray(cols["date"]) >= d] += cash
    close = np.asarray(cols["close"], dtype=float)
    cols["acc_net_value"] = np.round(nav + acc_offset + paid, 4)
    cols["unit_net_value"] = nav
    cols["discount_rate"] = np.round((nav - close) / nav, 6)
    return cols


def _funds(days, market, index_close):
    records, bars, dividends, factors = [], {}, {}, {}
    n = len(days)

    # 50ETF follows SSE 50 / 1000 and pays a dividend each November
    etf_div = {20161129: 0.053, 20171128: 0.054}
    nav = np.asarray(index_close["000016.XSHG"]) / 1000.0 * 1.0
    paid = np.zeros(n)
    for d, cash in etf_div.items():
        paid[np.asarray(days) >= d] += cash
    nav50 = nav - paid
    cols, f = _traded_bars("510050.XSHG", days, round(nav50[0], 3), level=nav50, tick=0.001,
                           actions={d: (c, 1.0) for d, c in etf_div.items()}, base_volume=3e8)
    bars["510050.XSHG"] = _with_nav(cols, nav50, 0.2680, etf_div)
    factors["510050.XSHG"] = f
    dividends["510050.XSHG"] = [
        {"announcement_date": 20161123, "closure_date": 20161128, "ex_date": 20161129,
         "payable_date": 20161202, "cash_before_tax": 0.53, "round_lot": 10},
        {"announcement_date": 20171122, "closure_date": 20171127, "ex_date": 20171128,
         "payable_date": 20171201, "cash_before_tax": 0.54, "round_lot": 10}]
    records.append(bw.fund_record("510050.XSHG", "50ETF", "ETF", "2005-02-23", fund_manager="华夏基金"))

    nav300 = np.asarray(index_close["000300.XSHG"]) / 1000.0 * 0.98
    cols, _ = _traded_bars("510300.XSHG", days, round(nav300[0], 3), level=nav300, tick=0.001,
                           base_volume=1.5e8)
    bars["510300.XSHG"] = _with_nav(cols, nav300, 0.1120)
    records.append(bw.fund_record("510300.XSHG", "300ETF", "ETF", "2012-05-28", fund_manager="华泰柏瑞基金"))

    navlof = _nav_path("161005.XSHE", days, 2.105, 0.08, 0.006, market, 0.8)
    cols, _ = _traded_bars("161005.XSHE", days, round(navlof[0], 3), level=navlof * 0.995, tick=0.001,
                           base_volume=2e6)
    bars["161005.XSHE"] = _with_nav(cols, navlof, 1.4950)
    records.append(bw.fund_record("161005.XSHE", "富国天惠", "LOF", "2005-11-16", fund_manager="富国基金"))

    # Fenji: the parent tracks SZSE 100; A earns a fixed rate; B takes the rest (1:1 split)
    mu = _nav_path("161812.XSHE", days, 1.052, 0.0, 0.004, market, 0.9)
    mu = np.maximum(mu, 0.75)
    cal = np.array([(_date(d) - _date(days[0])).days for d in days], dtype=float)
    a = 1.021 * (1 + 0.04 * cal / 365.0)
    b = 2 * mu - a
    for oid, sym, typ, nav_f, prem in (("161812.XSHE", "银华深证100", "FenjiMu", mu, 1.0),
                                       ("150018.XSHE", "银华稳进", "FenjiA", a, 0.93),
                                       ("150019.XSHE", "银华锐进", "FenjiB", b, 1.06)):
        cols, _ = _traded_bars(oid, days, round(nav_f[0] * prem, 3), level=nav_f * prem, tick=0.001,
                               base_volume=5e6 if typ != "FenjiMu" else 5e5)
        bars[oid] = _with_nav(cols, nav_f, 0.0)
        records.append(bw.fund_record(oid, sym, typ, "2010-06-18", fund_manager="银华基金",
                                      fenji_mu_order_book_id="161812.XSHE"))
    return records, bars, dividends, factors


def _public_funds(days, market):
    records, bars, dividends, factors = [], {}, {}, {}
    d_arr = np.asarray(days)

    def put(oid, nav, acc_offset, divs=None):
        nav = np.round(nav, 4)
        acc = nav + acc_offset
        for d, cash in (divs or {}).items():
            acc = acc + np.where(d_arr >= d, cash, 0.0)
        bars[oid] = {"date": list(days), "close": nav, "unit_net_value": nav, "acc_net_value": np.round(acc, 4)}

    nav = _nav_path("110022", days, 1.602, 0.10, 0.004, market, 0.9)
    put("110022", nav, 0.0)
    records.append(bw.public_fund_record("110022", "易方达消费行业", "Stock", "2010-08-20",
                                         fund_manager="易方达基金"))

    # a bond fund that distributes three times; its unit value drops by the cash on each ex-date
    divs = {20161215: 0.020, 20170615: 0.015, 20180315: 0.010}
    growth = _nav_path("000032", days, 1.105, 0.045, 0.0006)
    nav = growth.copy()
    factor_rows, cum = [], 1.0
    for d, cash in sorted(divs.items()):
        i = days.index(d)
        prev = round(nav[i - 1], 4)
        nav[i:] -= cash * growth[i:] / growth[i - 1]
        cum *= prev / (prev - cash)
        factor_rows.append((d, cum))
    put("000032", nav, 0.0, divs)
    factors["000032"] = factor_rows
    dividends["000032"] = [{"announcement_date": int((_date(d) - datetime.timedelta(days=6)).strftime("%Y%m%d")),
                            "closure_date": d, "ex_date": d, "payable_date": d, "cash_before_tax": cash * 10,
                            "round_lot": 10} for d, cash in sorted(divs.items())]
    records.append(bw.public_fund_record("000032", "易方达信用债债券A", "Bond", "2013-03-15",
                                         fund_manager="易方达基金"))

    put("000198", np.ones(len(days)), 0.0)
    records.append(bw.public_fund_record("000198", "天弘余额宝货币", "Other", "2013-05-29",
                                         fund_manager="天弘基金"))

    before_holiday = [d for i, d in enumerate(days[:-1])
                      if (_date(days[i + 1]) - _date(d)).days > 3]
    non_subscribable = {
        "110022": _between(days, 20180115, 20180214),
        "000198": before_holiday,
        "000032": [],
    }
    non_redeemable = {"000032": [20170929, 20180214], "110022": [], "000198": []}
    return records, bars, dividends, factors, non_subscribable, non_redeemable


# -- yield curve ---------------------------------------------------------------------------

_TENOR_YEARS = (0.0, 1 / 12, 2 / 12, 0.25, 0.5, 0.75, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50)


def _yield_curve(days):
    n = len(days)
    rng = _rng("yield_curve")
    t = np.linspace(0.0, 1.0, n)
    rise = 1 / (1 + np.exp(-(t - 0.45) * 12))  # rates climbed through 2017
    short = 0.0215 + 0.0125 * rise + np.cumsum(0.0002 * rng.standard_normal(n)) * 0.3
    long_ = 0.0330 + 0.0075 * rise + np.cumsum(0.0002 * rng.standard_normal(n)) * 0.3
    rates = {}
    for name, tau in zip(bw.TENORS, _TENOR_YEARS):
        shape = 1.0 if tau == 0 else (1 - math.exp(-tau / 2.0)) / (tau / 2.0)
        rates[name] = np.round(long_ + (short - long_) * shape, 6)
    rates["50Y"][:18] = np.nan  # the 50-year point is not quoted in the first weeks
    rates["0S"][[40, 41, 300]] = np.nan  # a few days without an overnight rate
    return days, rates


# -- the bundle -------------------------------------------------------------------------------

def build(days=None):
    """Generates the sample data: keyword arguments for ``bundle_writer.write_bundle``."""
    days = days or trading_days()
    market = _Market(days)
    records, bars, dividends, ex_cum, splits = [], {}, {}, {}, {}
    st_days, suspended = {}, {}

    index_close = {}
    for oid, sym, listed, level, beta, sigma, vol, turnover in INDEXES:
        bars[oid] = _index_bars(oid, days, level, market.returns(oid, beta, sigma), vol, turnover)
        index_close[oid] = bars[oid]["close"]
        records.append(bw.index_record(oid, sym, listed))

    stock_days = {
        "603986.XSHG": _between(days, 20160818, days[-1]),
        "600005.XSHG": _between(days, days[0], 20170213),
    }
    suspended["600485.XSHG"] = (_between(days, 20160606, 20160729) + [20170315]
                                + _between(days, 20171120, 20171122))
    suspended["600005.XSHG"] = _between(days, 20160627, 20170213)
    st_days["600074.XSHG"] = _between(days, 20170502, 20171229)
    for oid, sym, sector, industry, listed, p0, beta, sigma, volume in STOCKS:
        own = stock_days.get(oid, days)
        offset = days.index(own[0])
        returns = market.returns(oid, beta, sigma)[offset:]
        acts = {e: (cash / 10.0, split) for _, _, e, cash, split in STOCK_ACTIONS.get(oid, [])}
        cols, factors = _traded_bars(oid, own, p0, returns=returns, actions=acts,
                                     suspended=suspended.get(oid, ()), st=st_days.get(oid, ()),
                                     base_volume=volume, ipo_days=9 if oid == "603986.XSHG" else 0,
                                     spread=max(sigma, 0.008))
        bars[oid] = cols
        if factors:
            ex_cum[oid] = factors
        if oid in STOCK_ACTIONS:
            dividends[oid] = _dividend_rows(oid, STOCK_ACTIONS[oid])
            sp = [(e, s) for _, _, e, _, s in STOCK_ACTIONS[oid] if s != 1.0]
            if sp:
                splits[oid] = sp
        extra = {}
        if oid == "600005.XSHG":
            extra = dict(de_listed_date="2017-02-14", status="Delisted")
        records.append(bw.stock_record(oid, sym, sector, industry, listed, **extra))
    st_days["000001.XSHE"] = []  # listed with an empty block

    frec, fbars, fdiv, ffac = _funds(days, market, index_close)
    records += frec
    bars.update(fbars)
    dividends.update(fdiv)
    ex_cum.update(ffac)

    furec, fubars = _futures(days, index_close)
    records += furec
    bars.update(fubars)

    prec, pbars, pdiv, pfac, nsub, nred = _public_funds(days, market)
    ex_cum.update(pfac)

    return dict(instruments=records, bars=bars, trading_dates=days, yield_curve=_yield_curve(days),
                dividends=dividends, split_factors=splits, ex_cum_factors=ex_cum, st_days=st_days,
                suspended_days=suspended, public_fund_records=prec, public_fund_bars=pbars,
                public_fund_dividends=pdiv, non_subscribable_days=nsub, non_redeemable_days=nred)


def make_sample_bundle(path, chunklen=DEFAULT_CHUNKLEN, public_funds=True):
    """Writes the sample bundle into the directory ``path``; returns the path.

    Files of the bundle already in ``path`` are replaced; other files are left alone.
    """
    if os.path.exists(path) and not os.path.isdir(path):
        raise ValueError("{} exists and is not a directory".format(path))
    data = build()
    prec, pbars = data.pop("public_fund_records"), data.pop("public_fund_bars")
    pdiv, nsub, nred = (data.pop("public_fund_dividends"), data.pop("non_subscribable_days"),
                        data.pop("non_redeemable_days"))
    if public_funds:
        data["instruments"] = data["instruments"] + prec
        data["bars"].update(pbars)
        data.update(public_funds=True, public_fund_dividends=pdiv, non_subscribable_days=nsub,
                    non_redeemable_days=nred)
    else:
        for oid in pbars:
            data["ex_cum_factors"].pop(oid, None)
    return bw.write_bundle(path, chunklen=chunklen, **data)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Write the sample talvery data bundle (deterministic, 2016-01-04 to 2018-06-29).")
    parser.add_argument("dir", help="bundle directory to write (created if missing)")
    parser.add_argument("--chunklen", type=int, default=DEFAULT_CHUNKLEN,
                        help="bcolz chunk length of every column (default %(default)s)")
    parser.add_argument("--without-public-funds", action="store_true",
                        help="leave out public_funds.bcolz and its three companion files")
    args = parser.parse_args(argv)
    if args.chunklen < 1:
        parser.error("--chunklen must be positive")
    try:
        path = make_sample_bundle(args.dir, chunklen=args.chunklen, public_funds=not args.without_public_funds)
    except (OSError, ValueError) as e:
        print("make_sample_bundle: {}".format(e), file=sys.stderr)
        return 1
    print("sample bundle written to {}".format(path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
