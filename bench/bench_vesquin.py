"""Day-set lookups: talvery.data.vesquin.DateSet.contains against the plain
numpy/Python DateSet in tests/reference/vesquin.py (memoised the same way,
with functools.lru_cache), over one real bcolz day-set array.

    PYTHONPATH=python .venv/bin/python bench/bench_vesquin.py [--quick]

Each case times the same calls through both, in this process, and prints the
time per call and the ratio plain / native. The per-bar case (one date per
call, many instruments) is the one a back-test runs.
"""

import datetime
import os
import random
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import _paths  # noqa: F401  (tools/ and tests/ on sys.path)
import bundle_writer as bw
from reference.vesquin import DateSet as PyDateSet
from talvery.data.vesquin import DateSet


# -- inputs ---------------------------------------------------------------------------

def trading_days(n):
    days, d = [], datetime.date(2010, 1, 4)
    while len(days) < n:
        if d.weekday() < 5:
            days.append(d)
        d += datetime.timedelta(days=1)
    return days


def make_bundle(path, n_ids, days):
    rng = random.Random(7)
    ints = [d.year * 10000 + d.month * 100 + d.day for d in days]
    sets = {}
    for i in range(n_ids):
        k = rng.choice([0, 3, 20, 150, 600])
        sets["%06d.XSHE" % i] = sorted(rng.sample(ints, k))
    return bw.write_date_set(path, sets, chunklen=4096)


def timeit(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main(argv):
    quick = "--quick" in argv
    n_ids = 300 if quick else 3000
    days = trading_days(1500)
    bar_days = days[-250:]
    repeat = 3 if quick else 5
    with tempfile.TemporaryDirectory() as tmp:
        path = make_bundle(os.path.join(tmp, "suspended_days.bcolz"), n_ids, days)
        native, plain = DateSet(path), PyDateSet(path)
        ids = list(native._index)[: (100 if quick else 500)] + ["999999.XSHE"]

        stamps = [pd.Timestamp(d) for d in bar_days]
        dts = [datetime.datetime(d.year, d.month, d.day, 15) for d in bar_days]
        ints = [d.year * 10000 + d.month * 100 + d.day for d in bar_days]
        bar_ints = [v * 1000000 for v in ints]
        u64 = np.array(bar_ints, dtype=np.uint64)

        cases = [
            # one date per call, per instrument and bar: the back-test path
            ("per bar, int YYYYMMDDHHMMSS", lambda ds: [ds.contains(i, [v]) for v in bar_ints[:50] for i in ids]),
            ("per bar, datetime", lambda ds: [ds.contains(i, [d]) for d in dts[:50] for i in ids]),
            ("per bar, Timestamp", lambda ds: [ds.contains(i, [d]) for d in stamps[:20] for i in ids]),
            # a year of days per call
            ("year, int list", lambda ds: [ds.contains(i, ints) for i in ids]),
            ("year, datetime list", lambda ds: [ds.contains(i, dts) for i in ids]),
            ("year, uint64 array", lambda ds: [ds.contains(i, u64) for i in ids]),
        ]
        # same answers first
        for name, fn in cases:
            assert fn(native) == fn(plain), name

        print("%-30s %14s %14s %8s" % ("case", "plain s", "native s", "ratio"))
        total_p = total_n = 0.0
        for name, fn in cases:
            tp = timeit(lambda: fn(plain), repeat)
            tn = timeit(lambda: fn(native), repeat)
            total_p += tp
            total_n += tn
            print("%-30s %14.6f %14.6f %7.1fx" % (name, tp, tn, tp / tn))
        print("%-30s %14.6f %14.6f %7.1fx" % ("all cases", total_p, total_n, total_p / total_n))


if __name__ == "__main__":
    main(sys.argv[1:])
