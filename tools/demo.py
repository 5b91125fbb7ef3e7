"""A tour of talvery over a data bundle.

    python tools/demo.py BUNDLE_DIR

Lists the native modules, opens the bundle with the native stores, serves
bars through a bar map the way a back-test's ``handle_bar`` sees them, cuts
adjusted history windows and scores a buy-and-hold run with the risk metrics
and the plot store.
"""
import datetime
import importlib
import importlib.machinery
import math
import os
import sys
import textwrap
import types
import unicodedata

import numpy as np

# Modules with nothing to list, and why.
EMPTY = {"talvery.wendrel": "empty: the package module of the strategy runtime"}
WIDTH = 100


def native_modules():
    """The public extension modules of the installed talvery, package by package."""
    import talvery

    root = os.path.dirname(os.path.abspath(talvery.__file__))
    found = []
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        rel = os.path.relpath(top, root)
        package = "talvery" if rel == "." else "talvery." + rel.replace(os.sep, ".")
        for name in sorted(files):
            suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if name.endswith(s)), None)
            stem = name[:-len(suffix)] if suffix else ""
            # skips private modules and builds for other interpreters (const.cpython-39-...so)
            if stem and not stem.startswith("_") and "." not in stem:
                found.append(package + "." + stem)
    return found


def section(title):
    print()
    print(title)
    print("-" * len(title))


def width(text):
    """Columns `text` takes on a terminal: wide (CJK) characters take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def table(header, rows, right=()):
    """Prints rows under a header, each column as wide as its widest cell;
    the columns numbered in `right` are right-aligned."""
    cells = [list(header)] + [[str(c) for c in row] for row in rows]
    widths = [max(width(row[i]) for row in cells) for i in range(len(header))]

    def line(row):
        out = []
        for i, cell in enumerate(row):
            pad = " " * (widths[i] - width(cell))
            out.append(pad + cell if i in right else cell + pad)
        return "  " + "  ".join(out).rstrip()

    print(line(cells[0]))
    print(line(["-" * w for w in widths]))
    for row in cells[1:]:
        print(line(row))


def ymd(stamp):
    """A bundle time (YYYYMMDDhhmmss) as a date."""
    return datetime.datetime.strptime(str(int(stamp) // 1000000), "%Y%m%d").date()


def own_names(mod):
    """The public names a module defines itself (not the ones it imports):
    classes first, then functions, then values."""
    names = [n for n, v in vars(mod).items()
             if not n.startswith("_") and not isinstance(v, types.ModuleType)
             and getattr(v, "__module__", mod.__name__) == mod.__name__]

    def kind(name):
        value = getattr(mod, name)
        return 0 if isinstance(value, type) else 1 if callable(value) else 2

    return sorted(names, key=kind)


def show_modules():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    section("Native modules (C++ extensions, %s)" % suffix)
    rows = []
    modules = native_modules()
    room = WIDTH - (2 + max(len(n) for n in modules) + 2 + len("names") + 2)
    for name in modules:
        mod = importlib.import_module(name)
        names = own_names(mod)
        if name in EMPTY and not names:
            shown = "(%s)" % EMPTY[name]
        else:
            shown = ", ".join(names)
            if len(shown) > room:
                shown = shown[:room - 4].rsplit(", ", 1)[0] + ", ..."
        rows.append((name, len(names), shown))
    table(("module", "names", "what it defines"), rows, right=(1,))


class BundleProxy(object):
    """The least of a data proxy that a bar map needs, over the bundle's stores."""

    def __init__(self, path):
        from talvery.data import converter
        from talvery.data.kestival import DayBarStore
        from talvery.data.tellquist import InstrumentStore
        from talvery.data.fenwold import SimpleFactorStore
        from talvery.model.bar import BarObject

        self._bar_cls = BarObject
        self.instrument_list = InstrumentStore(os.path.join(path, "instruments.pk")).get_all_instruments()
        self._by_key = {}
        for ins in self.instrument_list:
            self._by_key[ins.order_book_id] = ins
            self._by_key.setdefault(ins.symbol, ins)
        self.stores = {
            "CS": DayBarStore(os.path.join(path, "stocks.bcolz"), converter.StockBarConverter),
            "INDX": DayBarStore(os.path.join(path, "indexes.bcolz"), converter.IndexBarConverter),
            "Future": DayBarStore(os.path.join(path, "futures.bcolz"), converter.FutureDayBarConverter),
        }
        self.ex_factors = SimpleFactorStore(os.path.join(path, "ex_cum_factor.bcolz"))

    def instruments(self, key):
        if isinstance(key, (list, tuple)):
            return [self._by_key.get(k) for k in key]
        return self._by_key.get(key)

    def bars(self, order_book_id):
        ins = self._by_key[order_book_id]
        return self.stores[ins.type].get_bars(order_book_id)

    def get_bar(self, order_book_id, dt, frequency):
        bars = self.bars(order_book_id)
        if bars is None:
            return None
        key = np.uint64((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000)
        pos = bars["datetime"].searchsorted(key)
        if pos >= len(bars) or bars["datetime"][pos] != key:
            return None
        return self._bar_cls(self._by_key[order_book_id], bars[pos], dt)

    def get_prev_close(self, order_book_id, dt):
        bars = self.bars(order_book_id)
        key = np.uint64((dt.year * 10000 + dt.month * 100 + dt.day) * 1000000)
        pos = bars["datetime"].searchsorted(key)
        return float(bars["close"][pos - 1]) if pos > 0 else float("nan")

    def is_suspended(self, order_book_id, date):
        return False


def show_bundle(path, proxy):
    from talvery.data.pendrake import TradingDatesStore

    section("Bundle " + path)
    calendar = TradingDatesStore(os.path.join(path, "trading_dates.bcolz")).get_trading_calendar()
    print("  %d trading days, %s to %s" % (len(calendar), calendar[0].date(), calendar[-1].date()))
    kinds = {}
    for ins in proxy.instrument_list:
        kinds[ins.type] = kinds.get(ins.type, 0) + 1
    print("  instruments: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
    return calendar


def show_bar_map(proxy, calendar):
    from talvery.environment import Environment
    from talvery.model.bar import BarMap

    section("Bar map over three trading days")
    universe = {"000001.XSHE", "600000.XSHG", "000300.XSHG", "IF1801"}
    env = Environment(data_proxy=proxy, universe=universe)
    rows = []
    try:
        bar_map = BarMap(proxy, "1d")
        for day in calendar[100:103]:
            dt = day.to_pydatetime()
            env.calendar_dt = env.trading_dt = dt
            bar_map.update_dt(dt)
            for key in ("000001.XSHE", "沪深300"):  # by id, or by symbol
                bar = bar_map[key]
                rows.append((dt.date(), key, bar.order_book_id, "%.2f" % bar.close,
                             "%+.2f%%" % (100 * (bar.close / bar.prev_close - 1)), "{:,.0f}".format(bar.volume),
                             "" if math.isnan(bar.limit_up) else "%.2f - %.2f" % (bar.limit_down, bar.limit_up),
                             "suspended" if bar.suspended else "trading" if bar.is_trading else "no trade"))
        table(("day", "asked for", "order_book_id", "close", "change", "volume", "price limits", "status"),
              rows, right=(3, 4, 5))
        print()
        print("  %d bars in the universe; one of them:" % len(bar_map))
        for line in textwrap.wrap(repr(bar_map["600000.XSHG"]), WIDTH - 4):
            print("    " + line)
    finally:
        Environment.reset()


def show_adjustment(proxy):
    from talvery.data.adjust import adjust_bars

    section("History window of 000001.XSHE across its ex-rights day")
    bars = proxy.bars("000001.XSHE")
    factors = proxy.ex_factors.get_factors("000001.XSHE")
    ex_day = factors["start_date"][0]
    pos = int(bars["datetime"].searchsorted(ex_day))
    window = bars[pos - 3:pos + 2]
    last = datetime.datetime.combine(ymd(window["datetime"][-1]), datetime.time())
    pre = adjust_bars(window, factors, ["close", "volume"], "pre", last)
    post = adjust_bars(window, factors, ["close", "volume"], "post", last)
    rows = []
    for raw, p, q in zip(window, pre, post):
        note = "ex-rights" if raw["datetime"] == ex_day else ""
        rows.append((ymd(raw["datetime"]), "%.2f" % raw["close"], "%.2f" % p["close"], "%.2f" % q["close"], note))
    table(("day", "close", "pre-adjusted", "post-adjusted", "event"), rows, right=(1, 2, 3))


def show_risk(proxy):
    from talvery.utils.glimmard import PlotStore
    from talvery.utils.risk import Risk

    section("Buy and hold 600000.XSHG against 000300.XSHG")
    stock = proxy.bars("600000.XSHG")
    bench = proxy.bars("000300.XSHG")
    common = np.intersect1d(stock["datetime"], bench["datetime"])
    s = stock["close"][np.isin(stock["datetime"], common)]
    b = bench["close"][np.isin(bench["datetime"], common)]
    returns = s[1:] / s[:-1] - 1
    bench_returns = b[1:] / b[:-1] - 1
    first, last = ymd(common[0]), ymd(common[-1])
    print("  %d trading days, %s to %s, risk-free rate 3 %%" % (len(common), first, last))
    print()
    metrics = list(Risk(returns, bench_returns, 0.03, (last - first).days + 1).all().items())
    half = (len(metrics) + 1) // 2
    rows = []
    for i in range(half):
        row = [metrics[i][0], "%.6f" % metrics[i][1]]
        if i + half < len(metrics):
            row += ["", metrics[i + half][0], "%.6f" % metrics[i + half][1]]
        rows.append(row + [""] * (5 - len(row)))
    table(("metric", "value", "", "metric", "value"), rows, right=(1, 4))

    # what a strategy's plot() calls leave in the run's store, one point a day
    plots = PlotStore()
    for stamp, wealth, index in zip(common[1:], np.cumprod(1 + returns), np.cumprod(1 + bench_returns)):
        day = ymd(stamp)
        plots.add_plot(day, "wealth", float(wealth))
        plots.add_plot(day, "benchmark", float(index))
    series = plots.get_plots()
    days = list(series["wealth"])
    shown = days[:3] + days[-3:]
    print()
    print("  plot series %s, %d points each; the first and last three:" % (
        " and ".join(repr(k) for k in series), len(days)))
    rows = [(day, "%.4f" % series["wealth"][day], "%.4f" % series["benchmark"][day]) for day in shown]
    rows.insert(3, ("...", "", ""))
    table(("day", "wealth", "benchmark"), rows, right=(1, 2))


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    path = argv[1]
    show_modules()
    proxy = BundleProxy(path)
    calendar = show_bundle(path, proxy)
    show_bar_map(proxy, calendar)
    show_adjustment(proxy)
    show_risk(proxy)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
