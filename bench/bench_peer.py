"""Day-bar reads against a peer: talvery.data.kestival.DayBarStore against
zipline-reloaded's bcolz daily-bar reader (BcolzDailyBarReader), the reader
US back-testers use, on the same prices written by each system's own writer.

zipline is a peer, never a dependency: install it into an environment of the
benchmark's own, with the Python the package is built for, and run there:

    python3.11 -m venv /tmp/peer && /tmp/peer/bin/pip install zipline-reloaded
    PYTHONPATH=python:tools:tests /tmp/peer/bin/python bench/bench_peer.py [--data DIR] [--quick]

One generated set of prices (3,000 instruments times 2,500 sessions of the
XNYS calendar, prices in thousandths so both writers store them exactly) is
written by tools/bundle_writer.py as the stock table of a bundle and by
zipline's BcolzDailyBarWriter, each at its default chunk length; `--data DIR`
keeps both in DIR and reuses them on the next run. The answers of both
readers are checked equal before timing (prices to within zipline's one
unit of 0.001, volumes exactly).

Cases, each from a reader of its own so no cache of an earlier case helps:
the full histories of 300 neighbouring instruments; a 20-session window of
the same 300 (talvery reads the whole bar arrays, as its data source does,
and slices the window); one instrument's history with a fresh reader (the
reader's construction timed too), with the files in the page cache and with
them evicted (posix_fadvise(POSIX_FADV_DONTNEED) on every file of both
tables before each run, rather than drop_caches, which empties the page
cache of the whole machine); one instrument from an open reader. Times are
the best of several runs, the two readers in turns (bench/_paths). Peak
memory (VmHWM) of each reader is measured in a child of its own doing every
case once. Last, the construction of talvery's BaseDataSource on the bundle,
with each store's share of it. Exits 0 always.
"""

import gc
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _paths  # tools/ and tests/ on sys.path; the timing helpers

N_INSTRUMENTS = 3000
N_DAYS = 2500
N_READ = 300
WINDOW = 20
FIELDS = ["open", "high", "low", "close", "volume"]
PRICE_UNIT = 0.001  # zipline stores prices in thousandths


def oid_of(sid):
    return "%06d.XSHE" % sid


def sessions():
    from zipline.utils.calendar_utils import get_calendar

    cal = get_calendar("XNYS")
    s = cal.sessions
    s = s[s >= "2010-01-04"][:N_DAYS]
    return cal, s


def prices(seed=7):
    """{field: (N_DAYS, N_INSTRUMENTS) array}: thousandths, volumes whole."""
    rng = np.random.default_rng(seed)
    close = np.round(np.exp(np.cumsum(rng.normal(0, 0.02, (N_DAYS, N_INSTRUMENTS)), axis=0))
                     * rng.uniform(5, 80, N_INSTRUMENTS), 3)
    close = np.clip(close, 0.5, 2000.0)
    open_ = np.round(close * rng.uniform(0.97, 1.03, close.shape), 3)
    high = np.round(np.maximum(open_, close) * rng.uniform(1.0, 1.02, close.shape), 3)
    low = np.round(np.minimum(open_, close) * rng.uniform(0.98, 1.0, close.shape), 3)
    volume = rng.integers(0, 10 ** 7, close.shape).astype(np.float64)
    return {"open": open_, "high": high, "low": low, "close": close, "volume": volume}


def write_tables(data_dir):
    """The talvery bundle (its stock table the one compared) and zipline's table."""
    bundle = os.path.join(data_dir, "bundle")
    talvery_path = os.path.join(bundle, "stocks.bcolz")
    zipline_path = os.path.join(data_dir, "zipline_daily.bcolz")
    if os.path.exists(os.path.join(data_dir, "written")):
        return talvery_path, zipline_path
    import pandas as pd
    import bundle_writer as bw
    from zipline.data.bcolz_daily_bars import BcolzDailyBarWriter

    cal, days = sessions()
    p = prices()
    date_ints = np.array([d.year * 10000 + d.month * 100 + d.day for d in days], dtype=np.uint32)
    t = time.perf_counter()
    bars = {oid_of(j): dict({"date": date_ints}, **{f: p[f][:, j] for f in FIELDS}) for j in range(N_INSTRUMENTS)}
    # the rest of a bundle, so that the data source can be built on it: an
    # index for the data range, two factor changes for every stock, dividends
    # and days without trading for some
    records = [bw.stock_record(oid, "S" + oid[:6], listed_date="2000-01-04") for oid in bars]
    records.append(bw.index_record("000001.XSHG", "SH"))
    bars["000001.XSHG"] = dict({"date": date_ints}, **{f: p[f][:, 0] for f in FIELDS})
    rng = np.random.default_rng(3)
    factors = {oid: [(int(date_ints[k]), 1.0 + 0.1 * (i + 1))
                     for i, k in enumerate(sorted(rng.choice(N_DAYS, 2, replace=False)))]
               for oid in list(bars)[:N_INSTRUMENTS]}
    dividends = {oid_of(j): [dict(announcement_date=int(d), closure_date=int(d), ex_date=int(d), payable_date=int(d),
                                  cash_before_tax=0.25, round_lot=100) for d in date_ints[::250]]
                 for j in range(0, N_INSTRUMENTS, 3)}
    suspended = {oid_of(j): [int(d) for d in date_ints[rng.choice(N_DAYS, 25, replace=False)]]
                 for j in range(0, N_INSTRUMENTS, 10)}
    bw.write_bundle(bundle, records, bars=bars, trading_dates=date_ints,
                    yield_curve=(date_ints, bw.flat_yield_curve(date_ints)), ex_cum_factors=factors,
                    split_factors=factors, dividends=dividends, suspended_days=suspended,
                    st_days=dict(list(suspended.items())[:30]))
    print("talvery's writer (the whole bundle): %.1f s" % (time.perf_counter() - t))
    t = time.perf_counter()
    writer = BcolzDailyBarWriter(zipline_path, cal, days[0], days[-1])
    frames = ((j, pd.DataFrame({f: p[f][:, j] for f in FIELDS}, index=days)) for j in range(N_INSTRUMENTS))
    writer.write(frames, assets=set(range(N_INSTRUMENTS)))
    print("zipline's writer: %.1f s" % (time.perf_counter() - t))
    np.save(os.path.join(data_dir, "sessions.npy"), date_ints)
    open(os.path.join(data_dir, "written"), "w").close()
    return talvery_path, zipline_path


# -- the two readers --------------------------------------------------------------------

class Talvery(object):
    name = "talvery"

    def __init__(self, path, days):
        from talvery.data.converter import StockBarConverter
        from talvery.data.kestival import DayBarStore

        self.path, self.cls, self.conv = path, DayBarStore, StockBarConverter
        self.bar_times = days.astype(np.uint64) * 1000000

    def open(self):
        return self.cls(self.path, self.conv)

    def histories(self, reader, sids):
        return [reader.get_bars(oid_of(s)) for s in sids]

    def window(self, reader, sids, end):
        """The last WINDOW bars up to session `end` of each instrument."""
        when = self.bar_times[end]
        out = []
        for s in sids:
            bars = reader.get_bars(oid_of(s))
            i = int(np.searchsorted(bars["datetime"], when, "right"))
            out.append(bars[max(0, i - WINDOW):i])
        return out


class Zipline(object):
    name = "zipline"

    def __init__(self, path, days):
        import bcolz
        import pandas as pd
        from zipline.data.bcolz_daily_bars import BcolzDailyBarReader

        self.path, self.bcolz, self.cls = path, bcolz, BcolzDailyBarReader
        self.days = pd.DatetimeIndex([pd.Timestamp(str(d)) for d in days])

    def open(self):
        return self.cls(self.bcolz.ctable(rootdir=self.path, mode="r"))

    def histories(self, reader, sids):
        return reader.load_raw_arrays(FIELDS, self.days[0], self.days[-1], list(sids))

    def window(self, reader, sids, end):
        return reader.load_raw_arrays(FIELDS, self.days[end - WINDOW + 1], self.days[end], list(sids))


# -- checks ---------------------------------------------------------------------------

def check_equal(talvery_bars, zipline_arrays, what):
    for j, bars in enumerate(talvery_bars):
        for f, arr in zip(FIELDS, zipline_arrays):
            ours, theirs = bars[f], arr[:, j]
            if len(ours) != len(theirs):
                raise AssertionError("%s: %d rows against %d" % (what, len(ours), len(theirs)))
            tol = 0.0 if f == "volume" else PRICE_UNIT * 1.0001
            diff = np.max(np.abs(ours - theirs)) if len(ours) else 0.0
            if not diff <= tol:
                raise AssertionError("%s: field %s of instrument %d differs by %g" % (what, f, j, diff))


# -- timing ---------------------------------------------------------------------------

def evict(paths):
    """Drops the files under `paths` from the page cache, file by file (the
    machine's whole page cache is not ours to drop)."""
    for root in paths:
        for d, _, files in os.walk(root):
            for name in files:
                fd = os.open(os.path.join(d, name), os.O_RDONLY)
                try:
                    os.fsync(fd)
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)
    return "posix_fadvise(POSIX_FADV_DONTNEED) on every file of both tables"


def best_of(cases, rounds):
    """Best time of each (setup, run) pair, the pairs in turns, each run on a
    fresh setup; setups are not timed."""
    def timer(setup, run):
        def timed():
            arg = setup()
            gc.collect()
            t = time.perf_counter()
            run(arg)
            return time.perf_counter() - t
        return timed

    return _paths.best_in_turns([timer(setup, run) for setup, run in cases], rounds)


def main(argv):
    try:
        import importlib.util
        if importlib.util.find_spec("zipline") is None:
            raise ImportError("no module named 'zipline'")
    except ImportError as e:
        print("zipline-reloaded is not installed here (%s): see the docstring for its environment" % e)
        return
    quick = "--quick" in argv
    data_dir = argv[argv.index("--data") + 1] if "--data" in argv else None
    own_dir = data_dir is None
    if own_dir:
        data_dir = tempfile.mkdtemp(prefix="bench_peer_")
    os.makedirs(data_dir, exist_ok=True)
    try:
        if "--child" in argv:
            return child(argv[argv.index("--child") + 1], data_dir)
        run_all(data_dir, quick)
    finally:
        if own_dir:
            shutil.rmtree(data_dir, ignore_errors=True)


def readers(data_dir, only=None):
    """The readers (only the one named by `only`, the other None) and the two tables' paths."""
    talvery_path, zipline_path = write_tables(data_dir)
    days = np.load(os.path.join(data_dir, "sessions.npy"))
    tv = Talvery(talvery_path, days) if only in (None, "talvery") else None
    zl = Zipline(zipline_path, days) if only in (None, "zipline") else None
    return tv, zl, (talvery_path, zipline_path)


def run_all(data_dir, quick):
    tv, zl, paths = readers(data_dir)
    import bcolz

    print("chunk lengths: talvery %d, zipline %d rows" % (
        bcolz.open(paths[0], "r").cols["close"].chunklen, bcolz.open(paths[1], "r").cols["close"].chunklen))
    first = N_INSTRUMENTS // 3
    sids = range(first, first + N_READ)
    end = N_DAYS // 2

    check_equal(tv.histories(tv.open(), sids), zl.histories(zl.open(), sids), "full histories")
    check_equal(tv.window(tv.open(), sids, end), zl.window(zl.open(), sids, end), "windows")
    check_equal(tv.histories(tv.open(), [first]), zl.histories(zl.open(), [first]), "one instrument")
    print("answers equal (prices within %g, volumes exactly)" % PRICE_UNIT)

    rounds = 3 if quick else 7
    how = [None]

    def cold():
        how[0] = evict(paths)

    cases = [
        ("%d instruments' full histories" % N_READ, lambda r: lambda x: r.histories(x, sids), "open", rounds),
        ("%d-day window for %d instruments" % (WINDOW, N_READ), lambda r: lambda x: r.window(x, sids, end), "open",
         rounds),
        ("one instrument, fresh reader", lambda r: lambda x: r.histories(r.open(), [first]), "none", rounds * 3),
        ("the same, files out of the page cache", lambda r: lambda x: r.histories(r.open(), [first]), "cold",
         rounds * 2),
        ("one instrument, reader open", lambda r: lambda x: r.histories(x, [first]), "open", rounds * 3),
    ]
    print("{:<40} {:>12} {:>12} {:>16}".format("case", "talvery ms", "zipline ms", "zipline/talvery"))
    for label, make, setup_kind, n in cases:
        pairs = []
        for r in (tv, zl):
            setup = {"open": r.open, "none": lambda: None, "cold": cold}[setup_kind]
            pairs.append((setup, make(r)))
        t_tv, t_zl = best_of(pairs, n)
        print("{:<40} {:>12.2f} {:>12.2f} {:>15.2f}x".format(label, t_tv * 1e3, t_zl * 1e3, t_zl / t_tv))
    if how[0]:
        print("files evicted by " + how[0])

    construction(os.path.dirname(paths[0]), 3 if quick else 7)

    for r in (tv, zl):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", r.name, "--data", data_dir],
                             capture_output=True, text=True, env=dict(os.environ))
        print(out.stdout.strip() or ("%s child failed: %s" % (r.name, out.stderr[-2000:])))


def construction(bundle, rounds):
    """BaseDataSource(bundle), and each store's own construction on its file:
    the shares of the data source's construction."""
    try:
        from talvery.data.quendor import BaseDataSource
    except ImportError:
        print("no talvery.data.quendor here: the data source's construction is not timed")
        return
    from talvery.data.ambrisk import DividendStore
    from talvery.data.converter import (FundDayBarConverter, FutureDayBarConverter, IndexBarConverter,
                                        StockBarConverter)
    from talvery.data.fenwold import SimpleFactorStore
    from talvery.data.kestival import DayBarStore
    from talvery.data.ombrist import YieldCurveStore
    from talvery.data.pendrake import TradingDatesStore
    from talvery.data.tellquist import InstrumentStore
    from talvery.data.vesquin import DateSet

    def f(name):
        return os.path.join(bundle, name)

    parts = [
        ("instruments (InstrumentStore)", lambda: InstrumentStore(f("instruments.pk"))),
        ("stocks (DayBarStore)", lambda: DayBarStore(f("stocks.bcolz"), StockBarConverter)),
        ("indexes (DayBarStore)", lambda: DayBarStore(f("indexes.bcolz"), IndexBarConverter)),
        ("futures (DayBarStore)", lambda: DayBarStore(f("futures.bcolz"), FutureDayBarConverter)),
        ("funds (DayBarStore)", lambda: DayBarStore(f("funds.bcolz"), FundDayBarConverter)),
        ("dividends (DividendStore)", lambda: DividendStore(f("original_dividends.bcolz"))),
        ("calendar (TradingDatesStore)", lambda: TradingDatesStore(f("trading_dates.bcolz"))),
        ("yield curve (YieldCurveStore)", lambda: YieldCurveStore(f("yield_curve.bcolz"))),
        ("split factors (SimpleFactorStore)", lambda: SimpleFactorStore(f("split_factor.bcolz"))),
        ("ex-cum factors (SimpleFactorStore)", lambda: SimpleFactorStore(f("ex_cum_factor.bcolz"))),
        ("ST days (DateSet)", lambda: DateSet(f("st_stock_days.bcolz"))),
        ("suspended days (DateSet)", lambda: DateSet(f("suspended_days.bcolz"))),
    ]

    # the data source and every store in turns, so a busy machine slows all alike
    times = best_of([(lambda: None, lambda _, fn=fn: fn()) for fn in [lambda: BaseDataSource(bundle)] +
                     [fn for _, fn in parts]], rounds)
    total = times[0]
    print("\nBaseDataSource construction on that bundle (%d stocks x %d days): %.1f ms" % (
        N_INSTRUMENTS, N_DAYS, total * 1e3))
    print("{:<40} {:>10} {:>8}".format("store", "ms", "share"))
    spent = 0.0
    for (label, _), t in zip(parts, times[1:]):
        spent += t
        print("{:<40} {:>10.2f} {:>7.1f}%".format(label, t * 1e3, 100 * t / total))
    rest = max(total - spent, 0.0)
    print("{:<40} {:>10.2f} {:>7.1f}%".format("the data source's own work", rest * 1e3, 100 * rest / total))


def peak_mib():
    """The process's peak resident memory; ru_maxrss would count the parent's,
    which Linux carries over an exec."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def child(name, data_dir):
    """Every case once, in a process of its own: the reader's peak memory."""
    t = time.perf_counter()
    tv, zl, _ = readers(data_dir, name)
    r = tv or zl
    r.open()  # the import of the reader's package
    imported = time.perf_counter() - t
    first = N_INSTRUMENTS // 3
    sids = range(first, first + N_READ)
    r.histories(r.open(), sids)
    r.window(r.open(), sids, N_DAYS // 2)
    r.histories(r.open(), [first])
    peak = peak_mib()
    print("%s: peak memory %.0f MiB after every case (imports and first open %.2f s)" % (name, peak, imported))


if __name__ == "__main__":
    main(sys.argv[1:])
