#!/usr/bin/env python3
"""Writes a generated stock market as a data bundle, for back-tests of any size.

    make_market_bundle.py DIR [--stocks 300] [--days 2500] [--seed N]

The bundle holds the index 000300.XSHG and ``stocks`` stocks over ``days``
weekdays from 2010-01-04: 000001.XSHE, then 600000.XSHG, 600001.XSHG, ...
Every stock follows a common market factor with its own noise, closes within
10 % of the previous close (the price limits) and trades in lots of 100.
A few events that a back-test must handle, at fixed places of the run:

* 000001.XSHE rises through the first half of the run and falls through the
  second; it pays 0.25 a share and splits 2 for 1 on the ex-date
  ``EVENTS["split"]`` (dividend, split factor and ex-cum factor rows that
  agree with the prices);
* 600000.XSHG, the strongest stock, is suspended (no trade, price kept) on the
  days ``EVENTS["suspended"]`` and de-listed on ``EVENTS["de_listed"]``,
  its last bar the day before;
* the last stock is listed on ``EVENTS["listed"]``.

Each entry of ``EVENTS`` is a fraction of the run; ``event_days(days)`` gives
the days themselves. The data is deterministic for a seed.
"""

import argparse
import datetime
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle_writer as bw  # noqa: E402

START = datetime.date(2010, 1, 4)
INDEX = "000300.XSHG"
SPLIT_STOCK, SPLIT_CASH, SPLIT_RATIO = "000001.XSHE", 0.25, 2.0
STRONG_STOCK = "600000.XSHG"
# where the events fall, as fractions of the run
EVENTS = {"split": 0.40, "suspended": (0.38, 0.40), "de_listed": 0.75, "listed": 0.50}


def weekdays(n, start=START):
    """The first ``n`` weekdays from ``start``, as YYYYMMDD ints."""
    return bw.weekdays(n, start)


def stock_ids(n):
    return [SPLIT_STOCK] + ["%06d.XSHG" % (600000 + i) for i in range(n - 1)]


def event_days(days):
    """The days of ``EVENTS`` in the calendar ``days``: split, (first, last)
    suspended, de-listed and listed, as YYYYMMDD ints."""
    at = lambda f: days[int(len(days) * f)]  # noqa: E731
    return {"split": at(EVENTS["split"]), "suspended": tuple(at(f) for f in EVENTS["suspended"]),
            "de_listed": at(EVENTS["de_listed"]), "listed": at(EVENTS["listed"])}


def _date_text(i):
    return "%04d-%02d-%02d" % (i // 10000, i // 100 % 100, i % 100)


def _bars(rng, days, closes, volume):
    """Open, high, low, limits and turnover around ``closes`` (prices to 0.01)."""
    n = len(closes)
    prev = np.concatenate(([closes[0]], closes[:-1]))
    opens = np.round(prev * np.exp(0.004 * rng.standard_normal(n)), 2)
    up, down = np.round(prev * 1.1, 2), np.round(prev * 0.9, 2)
    opens = np.clip(opens, down, up)
    high = np.minimum(np.maximum(opens, closes) * np.exp(np.abs(0.006 * rng.standard_normal(n))), up)
    low = np.maximum(np.minimum(opens, closes) * np.exp(-np.abs(0.006 * rng.standard_normal(n))), down)
    return {"date": days, "open": opens, "close": closes, "high": np.round(high, 2), "low": np.round(low, 2),
            "limit_up": up, "limit_down": down, "volume": volume,
            "total_turnover": np.round(volume * (opens + closes) / 2)}


def build(stocks=300, days=2500, seed=20100104):
    """Keyword arguments of ``bundle_writer.write_bundle`` for the generated market."""
    calendar = weekdays(days)
    ev = event_days(calendar)
    rng = np.random.default_rng(seed)
    n = len(calendar)
    market = 0.0002 + 0.011 * rng.standard_normal(n)
    index = 3000.0 * np.exp(np.cumsum(market))
    records = [bw.index_record(INDEX, "沪深300", listed_date="2005-04-08")]
    bars = {INDEX: {"date": calendar, "open": np.round(index * np.exp(0.002 * rng.standard_normal(n)), 4),
                    "close": np.round(index, 4), "high": np.round(index * 1.006, 4), "low": np.round(index * 0.994, 4),
                    "volume": np.full(n, 1e10), "total_turnover": np.full(n, 1.5e11)}}
    dividends, splits, factors, suspended = {}, {}, {}, {}
    sectors = sorted(bw.SECTOR_CODES)
    ids = stock_ids(stocks)
    for k, oid in enumerate(ids):
        own = calendar
        extra = {}
        if oid == STRONG_STOCK:
            own = [d for d in calendar if d < ev["de_listed"]]
            extra = dict(de_listed_date=_date_text(ev["de_listed"]), status="Delisted")
        elif k == len(ids) - 1 and stocks > 2:
            own = [d for d in calendar if d >= ev["listed"]]
        m = len(own)
        offset = calendar.index(own[0])
        drift, sigma = np.zeros(m), rng.uniform(0.008, 0.02)
        if oid == STRONG_STOCK:
            drift[:], sigma = 2.0 / n, 0.005
        elif oid == SPLIT_STOCK:
            drift[:int(m * 0.55)], drift[int(m * 0.55):] = 1.5 / n, -1.5 / n
        returns = drift + rng.uniform(0.6, 1.4) * market[offset:offset + m] + sigma * rng.standard_normal(m)
        price = float(rng.uniform(5, 50))
        closes = []
        volume = np.round(rng.uniform(1e6, 5e7) * np.exp(0.3 * rng.standard_normal(m)), -2)
        first_off, last_off = ev["suspended"] if oid == STRONG_STOCK else (None, None)
        for d, r in zip(own, np.exp(returns).tolist()):   # plain floats: a day is a few operations
            if oid == SPLIT_STOCK and d == ev["split"]:
                ref = round((price - SPLIT_CASH) / SPLIT_RATIO, 2)
                factors[oid] = [(d, price / ref)]
                price = ref
            if first_off is None or not first_off <= d <= last_off:
                price = min(max(round(price * r, 2), round(price * 0.9, 2)), round(price * 1.1, 2))
            closes.append(price)
        closes = np.array(closes)
        if first_off is not None:
            volume[(np.array(own) >= first_off) & (np.array(own) <= last_off)] = 0
        if oid == SPLIT_STOCK:
            dividends[oid] = [{"announcement_date": calendar[calendar.index(ev["split"]) - 5],
                               "closure_date": calendar[calendar.index(ev["split"]) - 1], "ex_date": ev["split"],
                               "payable_date": ev["split"], "cash_before_tax": SPLIT_CASH * 10, "round_lot": 10}]
            splits[oid] = [(ev["split"], SPLIT_RATIO)]
        if first_off is not None:
            suspended[oid] = [d for d in own if first_off <= d <= last_off]
        bars[oid] = _bars(rng, own, closes, volume)
        records.append(bw.stock_record(oid, "股票%03d" % k, sectors[k % len(sectors)], "J66",
                                       listed_date=_date_text(own[0]) if own is not calendar else "2000-01-04",
                                       **extra))
    return dict(instruments=records, bars=bars, trading_dates=calendar,
                yield_curve=(calendar, bw.flat_yield_curve(calendar, 0.03)), dividends=dividends, split_factors=splits,
                ex_cum_factors=factors, suspended_days=suspended)


def make_market_bundle(path, stocks=300, days=2500, seed=20100104, chunklen=None):
    """Writes the generated market into the directory ``path``; returns the path."""
    return bw.write_bundle(path, chunklen=chunklen, **build(stocks, days, seed))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write a generated stock market as a talvery data bundle.")
    parser.add_argument("dir")
    parser.add_argument("--stocks", type=int, default=300)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--seed", type=int, default=20100104)
    args = parser.parse_args(argv)
    if args.stocks < 2 or args.days < 10:
        parser.error("at least 2 stocks and 10 days")
    print("bundle written to {}".format(make_market_bundle(args.dir, args.stocks, args.days, args.seed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
