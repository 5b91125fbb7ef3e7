"""What a strategy touches on every bar: talvery's BarObject and BarMap against
plain-Python classes that behave the same.

    PYTHONPATH=python .venv/bin/python bench/bench_bar.py [--quick]

Each case runs both in this process over the same records and prints the time
per read (ten reads per loop turn, best of seven runs, the two taking turns) and the ratio
plain / native.
"""

import os

# numpy's BLAS threads spin and steal the core being timed
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import datetime  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from _paths import best_in_turns  # noqa: E402

from talvery.const import BAR_STATUS  # noqa: E402
from talvery.model.bar import BarMap, BarObject  # noqa: E402
from talvery.model.instrument import Instrument  # noqa: E402
from talvery.utils.nuvaret import convert_int_to_datetime  # noqa: E402


# -- plain Python -------------------------------------------------------------------

class PyBar(object):
    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = data
        self._prev_close = None
        self._prev_settlement = None
        self._basis_spread = None
        self._instrument = instrument

    @property
    def close(self):
        return self._data["close"]

    @property
    def limit_up(self):
        try:
            v = self._data["limit_up"]
        except (KeyError, ValueError):
            return np.nan
        return v if v != 0 else np.nan

    @property
    def limit_down(self):
        try:
            v = self._data["limit_down"]
        except (KeyError, ValueError):
            return np.nan
        return v if v != 0 else np.nan

    @property
    def isnan(self):
        return np.isnan(self._data["close"])

    @property
    def _bar_status(self):
        if self.isnan or np.isnan(self.limit_up):
            return BAR_STATUS.ERROR
        if self.close >= self.limit_up:
            return BAR_STATUS.LIMIT_UP
        if self.close <= self.limit_down:
            return BAR_STATUS.LIMIT_DOWN
        return BAR_STATUS.NORMAL

    @property
    def datetime(self):
        if self._dt is not None:
            return self._dt
        return convert_int_to_datetime(self._data["datetime"])


class PyBarMap(object):
    def __init__(self, data_proxy, frequency):
        self._dt = None
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._cache = {}

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise ValueError("invalid key {} (use order_book_id please)".format(key))
        instrument = self._data_proxy.instruments(key)
        if instrument is None:
            raise ValueError("invalid order book id or symbol: {}".format(key))
        order_book_id = instrument.order_book_id
        try:
            return self._cache[order_book_id]
        except KeyError:
            pass
        bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
        if bar is None:
            return BarObject(instrument, None, self._dt)
        self._cache[order_book_id] = bar
        return bar


class DictProxy(object):
    """Resolves ids through a bound dict.get: the cheapest resolution a host can give."""

    def __init__(self, instruments, bars):
        self._by_key = dict(instruments)
        self._bars = bars
        self.instruments = self._by_key.get

    def get_bar(self, order_book_id, dt, frequency):
        return self._bars[order_book_id]


class MethodProxy(DictProxy):
    """Resolves ids in a Python method, as a host written in Python does."""

    def __init__(self, instruments, bars):
        super(MethodProxy, self).__init__(instruments, bars)
        del self.instruments

    def instruments(self, key):
        return self._by_key.get(key)


# -- timing -------------------------------------------------------------------------

def read_close(o, n):
    for _ in range(n):
        o.close; o.close; o.close; o.close; o.close; o.close; o.close; o.close; o.close; o.close  # noqa: E702


def read_status(o, n):
    for _ in range(n):
        o._bar_status; o._bar_status; o._bar_status; o._bar_status; o._bar_status  # noqa: E702
        o._bar_status; o._bar_status; o._bar_status; o._bar_status; o._bar_status  # noqa: E702


def read_datetime(o, n):
    for _ in range(n):
        o.datetime; o.datetime; o.datetime; o.datetime; o.datetime  # noqa: E702
        o.datetime; o.datetime; o.datetime; o.datetime; o.datetime  # noqa: E702


def look_up(m, n, k="000001.XSHE"):
    for _ in range(n):
        m[k]; m[k]; m[k]; m[k]; m[k]; m[k]; m[k]; m[k]; m[k]; m[k]  # noqa: E702


def resolve(proxy, n, k="000001.XSHE"):
    f = proxy.instruments
    for _ in range(n):
        f(k); f(k); f(k); f(k); f(k); f(k); f(k); f(k); f(k); f(k)  # noqa: E702


def once(fn, obj, n):
    t0 = time.perf_counter()
    fn(obj, n // 10)
    return (time.perf_counter() - t0) / (n // 10 * 10) * 1e9


def per_read(fn, obj, n, runs=7):
    return min(once(fn, obj, n) for _ in range(runs))


def case(name, fn, native, plain, n, results, runs=7):
    a, b = best_in_turns([lambda: once(fn, native, n), lambda: once(fn, plain, n)], runs)
    results.append((name, b / a))
    print("%-44s native %7.1f ns   plain %7.1f ns   plain/native %5.2f" % (name, a, b, b / a))


def main():
    n = 20000 if "--quick" in sys.argv else 1000000
    ins = Instrument({"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS"})
    dtype = np.dtype([("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
                      ("limit_up", "<f8"), ("limit_down", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8")])
    arr = np.zeros(1, dtype)
    arr[0] = (20160104000000, 10.0, 10.5, 11.0, 9.5, 11.55, 9.45, 1000.0, 10500.0)
    rec = arr[0]
    d = {name: rec[name].item() for name in dtype.names}
    results = []

    case("bar.close (numpy record)", read_close, BarObject(ins, rec), PyBar(ins, rec), n, results)
    case("bar.close (dict record)", read_close, BarObject(ins, d), PyBar(ins, d), n, results)
    case("bar._bar_status (numpy record)", read_status, BarObject(ins, rec), PyBar(ins, rec), n // 10, results)
    case("bar._bar_status (dict record)", read_status, BarObject(ins, d), PyBar(ins, d), n // 10, results)
    case("bar.datetime (numpy record)", read_datetime, BarObject(ins, rec), PyBar(ins, rec), n, results)
    case("bar.datetime (dict record)", read_datetime, BarObject(ins, d), PyBar(ins, d), n, results)
    given = datetime.datetime(2016, 1, 4, 15)
    case("bar.datetime (given time)", read_datetime, BarObject(ins, d, given), PyBar(ins, d, given), n, results)

    bar = BarObject(ins, rec)
    for proxy_cls in (DictProxy, MethodProxy):
        proxy = proxy_cls({"000001.XSHE": ins, "平安银行": ins}, {"000001.XSHE": bar})
        native, plain = BarMap(proxy, "1d"), PyBarMap(proxy, "1d")
        native["000001.XSHE"], plain["000001.XSHE"]
        case("bar_dict[id] cache hit (%s)" % proxy_cls.__name__, look_up, native, plain, n, results)
        cost = per_read(resolve, proxy, n)
        print("%-44s %7.1f ns of each lookup is the proxy's own instruments(key)" % ("", cost))

    print()
    print("lowest ratio: %.2f (%s)" % min((r, name) for name, r in results))


if __name__ == "__main__":
    main()
