"""The data source: talvery.data.quendor.BaseDataSource against a plain numpy
version answering alike (tests/reference/quendor.py: the same memoised
arrays, numpy's searchsorted, slices, masks and products).

    PYTHONPATH=python .venv/bin/python bench/bench_quendor.py [--quick]

A bundle of 3,000 stocks times 2,500 trading days (300 times 500 with
--quick) is written with the bundle writer into a temporary directory. Every
stock has ex-cum factor changes and a tenth of them days without trading.
Both implementations run in this process over the same data source's stores;
results are checked equal before timing.

Reported:
- warm history_bars windows of 1, 20 and 250 bars, fields None, one field and
  a list, adjust "none", "pre" and "post": microseconds per window, both, and
  the ratio numpy / talvery;
- get_bar over instruments times days;
- the cold first window of an instrument (the bcolz read included) and the
  construction of BaseDataSource on the bundle;
- what the memo holds once every stock's window was read: bytes per stored
  bar of the all-rows arrays and of the traded-rows arrays (which share the
  all-rows storage when no row is filtered out).
"""

import datetime
import gc
import os
import shutil
import sys
import tempfile
import time

import numpy as np

from _paths import compare_in_turns  # also puts tools/ and tests/ on sys.path
import bundle_writer as bw
from reference.quendor import NumpyBars

from talvery.data.quendor import BaseDataSource
from talvery.utils.vintari import clear_all_cached_functions


# -- the bundle -----------------------------------------------------------------------------------

def trading_days(n):
    return bw.weekdays(n, datetime.date(2008, 1, 2))


def stock_id(i):
    return "%06d.%s" % (600000 + i, "XSHG" if i % 2 else "XSHE")


def write_bundle(path, n_stocks, n_days):
    days = trading_days(n_days)
    rng = np.random.default_rng(20160104)
    bars, factors, records = {}, {}, []
    for i in range(n_stocks):
        oid = stock_id(i)
        close = np.round(10 * np.exp(np.cumsum(rng.normal(0, 0.02, n_days))), 2) + 1
        volume = rng.integers(1000, 10 ** 7, n_days)
        if i % 10 == 0:  # suspended now and then
            volume[rng.choice(n_days, n_days // 20, replace=False)] = 0
        bars[oid] = {"date": days, "open": close, "close": close, "high": np.round(close * 1.02, 2),
                     "low": np.round(close * 0.98, 2), "limit_up": np.round(close * 1.1, 2),
                     "limit_down": np.round(close * 0.9, 2), "volume": volume,
                     "total_turnover": volume * 10}
        changes = sorted(rng.choice(np.arange(1, n_days), 4, replace=False))
        factors[oid] = [(days[c], 1.0 + 0.1 * (k + 1)) for k, c in enumerate(changes)]
        records.append(bw.stock_record(oid, "S%d" % i, listed_date="2000-01-04"))
    records.append(bw.index_record("000001.XSHG", "上证指数"))
    bars["000001.XSHG"] = {"date": days, "open": np.full(n_days, 3000.0), "close": np.full(n_days, 3000.0),
                           "high": np.full(n_days, 3000.0), "low": np.full(n_days, 3000.0),
                           "volume": np.full(n_days, 10 ** 9), "total_turnover": np.full(n_days, 10 ** 10)}
    bw.write_bundle(path, records, bars=bars, ex_cum_factors=factors, trading_dates=days,
                    yield_curve=(days[:10], bw.flat_yield_curve(days[:10])))
    return days


# -- checks -----------------------------------------------------------------------------------------

def same(a, b):
    if a is None or b is None:
        return a is b
    if isinstance(a, np.void):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    return all((a if n is None else a[n]).tobytes() == (b if n is None else b[n]).tobytes()
               for n in (a.dtype.names or (None,)))


def dt(day):
    return datetime.datetime(day // 10000, day // 100 % 100, day % 100, 15, 0)


def bench_windows(ds, ref, stocks, days, quick):
    print("\nwarm history_bars (microseconds per window; numpy / talvery)")
    print("{:<40} {:>10} {:>10} {:>8}".format("case", "numpy", "talvery", "ratio"))
    print("(adjusted cases time the windows that are adjusted)")
    orig = dt(days[-1])
    ends = [dt(days[i]) for i in range(300, len(days), max(1, len(days) // 8))]
    cases = [(s, e) for s in stocks for e in ends]
    for count in (1, 20, 250):
        for adjust_type in ("none", "pre", "post"):
            for fields in (None, "close", ["close", "volume"]):
                # adjusted windows only, for "pre" and "post": a window whose bars all stand at the
                # base comes back unadjusted
                timed = []
                for s, e in cases:
                    a = ds.history_bars(s, count, "1d", fields, e, adjust_type=adjust_type, adjust_orig=orig)
                    b = ref.history_bars(s, count, "1d", fields, e, adjust_type=adjust_type, adjust_orig=orig)
                    assert same(a, b), (s.order_book_id, count, fields, adjust_type)
                    if adjust_type == "none" or a.flags.writeable:
                        timed.append((s, e))
                number = 20 if quick else 60

                def run(source):
                    h = source.history_bars
                    return lambda: [h(s, count, "1d", fields, e, adjust_type=adjust_type, adjust_orig=orig)
                                    for s, e in timed]

                t_np, t_tv = compare_in_turns(run(ref), run(ds), len(timed), number, 11)
                label = "{} bars, {}, fields={!r}".format(count, adjust_type, fields)
                print("{:<40} {:>10.2f} {:>10.2f} {:>7.1f}x".format(label, t_np * 1e6, t_tv * 1e6, t_np / t_tv))


def bench_get_bar(ds, ref, stocks, days, quick):
    probe = [dt(d) for d in days[::max(1, len(days) // 50)]]
    for s in stocks:
        for d in probe:
            assert same(ds.get_bar(s, d, "1d"), ref.get_bar(s, d, "1d"))

    def run(source):
        g = source.get_bar
        return lambda: [g(s, d, "1d") for s in stocks for d in probe]

    n = len(stocks) * len(probe)
    t_np, t_tv = compare_in_turns(run(ref), run(ds), n, 5 if quick else 10, 11)
    print("\nget_bar over {} instruments x {} days: numpy {:.2f} us, talvery {:.2f} us, {:.1f}x".format(
        len(stocks), len(probe), t_np * 1e6, t_tv * 1e6, t_np / t_tv))


def bench_cold(path, days, n_cold):
    def first_windows(make):
        clear_all_cached_functions()
        ds = BaseDataSource(path)
        source = make(ds)
        stocks = ds.get_all_instruments()[:n_cold]
        t0 = time.perf_counter()
        for s in stocks:
            source.history_bars(s, 20, "1d", "close", dt(days[-1]), adjust_type="pre", adjust_orig=dt(days[-1]))
        return (time.perf_counter() - t0) / len(stocks)

    t_np = t_tv = float("inf")
    for _ in range(3):
        t_np = min(t_np, first_windows(NumpyBars))
        t_tv = min(t_tv, first_windows(lambda ds: ds))
    print("\ncold first window of an instrument (bcolz read included), {} stocks: numpy {:.0f} us, "
          "talvery {:.0f} us, {:.2f}x".format(n_cold, t_np * 1e6, t_tv * 1e6, t_np / t_tv))


def bench_construction(path):
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        BaseDataSource(path)
        times.append(time.perf_counter() - t0)
    print("BaseDataSource construction: {:.3f} s".format(min(times)))


def memo_memory(path, days):
    clear_all_cached_functions()
    gc.collect()
    ds = BaseDataSource(path)
    stocks = [i for i in ds.get_all_instruments() if i.type == "CS"]
    for s in stocks:
        ds.history_bars(s, 20, "1d", None, dt(days[-1]), adjust_type="none")
    owners, n_bars, n_traded, shared = {}, 0, 0, 0
    for s in stocks:
        full, traded = ds._all_day_bars_of(s), ds._filtered_day_bars(s)
        n_bars += len(full)
        n_traded += len(traded)
        owners[id(full)] = full.nbytes
        if traded.base is full:
            shared += 1
        else:
            owners[id(traded)] = traded.nbytes
    full_bytes = sum(ds._all_day_bars_of(s).nbytes for s in stocks)
    traded_bytes = sum(owners.values()) - full_bytes
    print("\nmemo after every stock's window was read once ({} stocks, {} bars):".format(len(stocks), n_bars))
    print("  all-rows arrays:    {:.1f} MB, {:.1f} bytes per stored bar".format(full_bytes / 1e6,
                                                                                full_bytes / n_bars))
    print("  traded-rows arrays: {:.1f} MB, {:.2f} bytes per stored bar ({} of {} share the all-rows storage, "
          "{:.1f} bytes per bar of the {} that copy)".format(
              traded_bytes / 1e6, traded_bytes / n_bars, shared, len(stocks),
              traded_bytes / max(1, n_traded - sum(len(ds._filtered_day_bars(s)) for s in stocks
                                                    if ds._filtered_day_bars(s).base is ds._all_day_bars_of(s))),
              len(stocks) - shared))
    clear_all_cached_functions()


def main(argv):
    quick = "--quick" in argv
    n_stocks, n_days = (300, 500) if quick else (3000, 2500)
    tmp = tempfile.mkdtemp(prefix="bench_quendor_")
    try:
        path = os.path.join(tmp, "bundle")
        t0 = time.perf_counter()
        days = write_bundle(path, n_stocks, n_days)
        print("bundle of {} stocks x {} days written in {:.1f} s".format(n_stocks, n_days, time.perf_counter() - t0))
        bench_construction(path)
        ds = BaseDataSource(path)
        ref = NumpyBars(ds)
        all_stocks = [i for i in ds.get_all_instruments() if i.type == "CS"]
        stocks = all_stocks[:20]
        bench_windows(ds, ref, stocks[:8], days, quick)
        bench_get_bar(ds, ref, stocks, days, quick)
        bench_cold(path, days, 100 if quick else 300)
        del ds, ref
        memo_memory(path, days)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
