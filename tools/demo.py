"""A tour of talvery over a data bundle.

    python tools/demo.py BUNDLE_DIR

Opens the bundle with the native stores, serves bars through a bar map the
way a back-test's ``handle_bar`` sees them, cuts adjusted history windows and
scores a buy-and-hold run with the risk metrics.
"""
import datetime
import importlib
import os
import sys

import numpy as np

DELIVERABLES = [
    "talvery.const", "talvery.wendrel",
    "talvery.utils.exception", "talvery.utils.i18n", "talvery.utils.repr",
    "talvery.utils.vintari", "talvery.utils.nuvaret", "talvery.utils.ruvisk",
    "talvery.utils.yarrowel", "talvery.utils.brennog", "talvery.utils.tosvik",
    "talvery.utils.risk", "talvery.utils.glimmard",
    "talvery.model.instrument", "talvery.model.bar", "talvery.model.tick",
    "talvery.model.snapshot",
    "talvery.data.brastel", "talvery.data.ostravin", "talvery.data.kestival",
    "talvery.data.ombrist", "talvery.data.adjust", "talvery.data.vesquin",
    "talvery.data.ambrisk", "talvery.data.fenwold", "talvery.data.pendrake",
    "talvery.data.tellquist", "talvery.data.corrandel",
]


def section(title):
    print()
    print(title)
    print("-" * len(title))


def show_modules():
    section("Native modules")
    for name in DELIVERABLES:
        mod = importlib.import_module(name)
        public = [n for n in vars(mod) if not n.startswith("_")]
        print("  %-26s %-44s %d names" % (name, os.path.basename(mod.__file__), len(public)))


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
    try:
        bar_map = BarMap(proxy, "1d")
        for day in calendar[100:103]:
            dt = day.to_pydatetime()
            env.calendar_dt = env.trading_dt = dt
            bar_map.update_dt(dt)
            bar = bar_map["000001.XSHE"]
            print("  %s  000001.XSHE close %.2f volume %.0f  status %s" % (
                dt.date(), bar.close, bar.volume, bar._bar_status))
            by_symbol = bar_map["沪深300"]
            print("              沪深300 (%s) close %.2f" % (by_symbol.order_book_id, by_symbol.close))
        print("  %d bars in the universe, e.g. %r" % (len(bar_map), bar_map["600000.XSHG"]))
    finally:
        Environment.reset()


def show_adjustment(proxy):
    from talvery.data.adjust import adjust_bars

    section("History window of 000001.XSHE across its ex-rights days")
    bars = proxy.bars("000001.XSHE")
    factors = proxy.ex_factors.get_factors("000001.XSHE")
    ex_day = factors["start_date"][0]
    pos = int(bars["datetime"].searchsorted(ex_day))
    window = bars[pos - 3:pos + 2]
    last = datetime.datetime.strptime(str(int(window["datetime"][-1]) // 1000000), "%Y%m%d")
    pre = adjust_bars(window, factors, ["close", "volume"], "pre", last)
    post = adjust_bars(window, factors, ["close", "volume"], "post", last)
    print("  %-10s %10s %10s %10s" % ("day", "close", "pre", "post"))
    for raw, p, q in zip(window, pre, post):
        day = str(int(raw["datetime"]) // 1000000)
        print("  %-10s %10.2f %10.2f %10.2f" % (day, raw["close"], p["close"], q["close"]))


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
    first = datetime.datetime.strptime(str(int(common[0]) // 1000000), "%Y%m%d")
    last = datetime.datetime.strptime(str(int(common[-1]) // 1000000), "%Y%m%d")
    metrics = Risk(returns, bench_returns, 0.03, (last - first).days + 1).all()
    for name, value in metrics.items():
        print("  %-22s %12.6f" % (name, value))
    plots = PlotStore()
    for stamp, value in zip(common[1:6], np.cumprod(1 + returns[:5])):
        plots.add_plot(int(stamp), "wealth", float(value))
    print("  plot series: %r" % {k: len(v) for k, v in plots.get_plots().items()})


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
