"""Price adjustment: talvery.data.adjust.adjust_bars against the plain numpy
version in tests/reference/adjust.py (the same searches, gathers and products).

    PYTHONPATH=python .venv/bin/python bench/bench_adjust.py [--quick]

Windows of 1, 20 and 250 stock bars, each with an ex-cum factor change inside
(the one-bar window sits on a later factor than the origin), adjusted "pre" to
the last bar's day and "post", whole and for one field. Both run in this
process on the same arrays; the results are checked equal before timing.
Prints the time per call and the ratio numpy / talvery.
"""

import datetime
import sys
import timeit

import numpy as np

import _paths  # noqa: F401  (tools/ and tests/ on sys.path)
from reference.adjust import adjust_bars as np_adjust_bars
from talvery.data.adjust import adjust_bars


# -- data -----------------------------------------------------------------------------

def stock_bars(n):
    days = np.array([int((datetime.date(2016, 1, 4) + datetime.timedelta(days=i)).strftime("%Y%m%d"))
                     for i in range(n)], dtype=np.uint64)
    rng = np.random.default_rng(5)
    bars = np.empty(n, dtype=[("datetime", "u8"), ("open", "f8"), ("close", "f8"), ("high", "f8"),
                              ("low", "f8"), ("limit_up", "f8"), ("limit_down", "f8"), ("volume", "f8"),
                              ("total_turnover", "f8")])
    bars["datetime"] = days * 1000000
    for f in bars.dtype.names[1:]:
        bars[f] = rng.random(n) * 20 + 5
    return bars


def factors_inside(bars):
    """Ten factor rows, one of them inside the window (or, for one bar, on it)."""
    first, last = int(bars["datetime"][0]), int(bars["datetime"][-1])
    inside = int(bars["datetime"][len(bars) // 2]) if len(bars) > 1 else first
    starts = [19900101000000 + i * 10000000000 for i in range(8)] + [inside, last + 1000000000]
    out = np.empty(len(starts), dtype=[("start_date", "u8"), ("ex_cum_factor", "f8")])
    out["start_date"] = sorted(starts)
    out["ex_cum_factor"] = np.cumprod(np.full(len(starts), 1.1))
    return out


def bench(fn, args, number, repeat=5):
    return min(timeit.repeat(lambda: fn(*args), number=number, repeat=repeat)) / number


def main(argv):
    quick = "--quick" in argv
    print("{:<34} {:>12} {:>12} {:>8}".format("case", "numpy us", "talvery us", "ratio"))
    for n in (1, 20, 250):
        bars = stock_bars(n)
        factors = factors_inside(bars)
        origin = datetime.datetime(2030, 1, 1)  # after every factor: forward adjustment moves the window
        number = (2000 if n < 250 else 500) // (10 if quick else 1)
        for adjust_type, orig in (("pre", origin), ("post", None)):
            for fields in (None, "close"):
                args = (bars, factors, fields, adjust_type, orig)
                want = np_adjust_bars(*args)
                got = adjust_bars(*args)
                assert want.dtype == got.dtype and np.array_equal(want, got), (n, adjust_type, fields)
                t_np = bench(np_adjust_bars, args, number)
                t_tv = bench(adjust_bars, args, number)
                label = "{} bars, {}, fields={!r}".format(n, adjust_type, fields)
                print("{:<34} {:>12.2f} {:>12.2f} {:>7.1f}x".format(label, t_np * 1e6, t_tv * 1e6, t_np / t_tv))


if __name__ == "__main__":
    main(sys.argv[1:])
