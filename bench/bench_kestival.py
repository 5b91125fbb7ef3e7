"""Day-bar reads: talvery.data.kestival.DayBarStore.get_bars against the plain
numpy version in tests/reference/kestival.py, and against bcolz's own column slicing of
the same rows.

    PYTHONPATH=python .venv/bin/python bench/bench_kestival.py [--quick]

A stock table of 300 instruments times 2,500 days is written with the bundle
writer into a temporary directory, once with bcolz's own chunk length and once
with the sample bundle's 1,024 rows. The results are checked equal before
timing.

First case: one instrument's bars (all fields), read again and again from one
store, so the store's decompressed chunks serve every read after the first.
Columns: bcolz (the column slices alone, which decompress the chunks each
time), +convert (the slices and the converter's calls, before any bar is
built), numpy, talvery, and the ratios talvery / bcolz, talvery / +convert
and numpy / talvery.

Second case: every instrument in row order from a new store (construction not
timed), as a data source warming up reads them: bcolz decompresses each chunk
once per instrument in it, talvery once. Columns: numpy, talvery, numpy /
talvery.
"""

import os
import random
import shutil
import sys
import tempfile
import timeit

import bcolz
import numpy as np

import _paths  # noqa: F401  (tools/ and tests/ on sys.path)
import bundle_writer as bw
from reference.kestival import DayBarStore as NumpyDayBarStore
from talvery.data.converter import StockBarConverter
from talvery.data.kestival import DayBarStore

N_INSTRUMENTS = 300
N_DAYS = 2500


def bcolz_slices(table, s, e):
    cols = table.cols
    return [cols[name][s:e] for name in table.names]


def bcolz_converted(table, converter, s, e):
    """The slices and the converter's calls alone: what a read costs before any bar is built."""
    cols = table.cols
    return [converter.convert(name, cols[name][s:e]) for name in table.names[1:]] + [cols["date"][s:e]]


# -- data -----------------------------------------------------------------------------

def write_table(path, chunklen):
    dates = np.array([int(d) for d in np.arange(N_DAYS) + 20000000], dtype=np.int64)
    rng = np.random.default_rng(11)
    bars = {}
    for i in range(N_INSTRUMENTS):
        close = np.round(rng.random(N_DAYS) * 40 + 2, 4)
        bars["%06d.XSHE" % i] = {
            "date": dates, "open": close, "close": close, "high": close + 0.5, "low": close - 0.5,
            "limit_up": np.round(close * 1.1, 4), "limit_down": np.round(close * 0.9, 4),
            "volume": rng.integers(0, 10 ** 7, N_DAYS), "total_turnover": rng.integers(0, 10 ** 9, N_DAYS)}
    return bw.write_day_bars(path, "stocks", bars, chunklen=chunklen)


def bench_interleaved(fns, number, rounds=25):
    """Best time per call of each function. The functions take turns in a
    shuffled order, each after a warm-up call, so that the machine's load and
    the caches (each reader decompresses its own chunks) fall on all alike."""
    rng = random.Random(3)
    best = [float("inf")] * len(fns)
    order = list(range(len(fns)))
    for _ in range(rounds):
        rng.shuffle(order)
        for i in order:
            fns[i]()
            best[i] = min(best[i], timeit.timeit(fns[i], number=number) / number)
    return best


def bench_fresh(makers, run, rounds):
    """Best time of `run` on a new reader from each maker, the makers taking
    turns; making the reader is not timed."""
    best = [float("inf")] * len(makers)
    for r in range(rounds):
        for i in (range(len(makers)) if r % 2 == 0 else reversed(range(len(makers)))):
            reader = makers[i]()
            t = timeit.default_timer()
            run(reader)
            best[i] = min(best[i], timeit.default_timer() - t)
    return best


def main(argv):
    quick = "--quick" in argv
    number = 5 if quick else 20
    tmp = tempfile.mkdtemp(prefix="bench_kestival_")
    try:
        print("{:<28} {:>9} {:>12} {:>9} {:>11} {:>14} {:>14} {:>14}".format(
            "case", "bcolz ms", "+convert ms", "numpy ms", "talvery ms", "talvery/bcolz",
            "talv/+convert", "numpy/talvery"))
        rows_order = []
        for chunklen in (None, 1024):
            path = write_table(os.path.join(tmp, "stocks_%s.bcolz" % chunklen), chunklen)
            store = DayBarStore(path, StockBarConverter)
            plain = NumpyDayBarStore(path, StockBarConverter)
            table = bcolz.open(path, "r")
            oid = "%06d.XSHE" % (N_INSTRUMENTS // 2)
            s, e = table.attrs["line_map"][oid]
            got, want = store.get_bars(oid), plain.get_bars(oid)
            assert got.dtype == want.dtype and all(np.array_equal(got[f], want[f]) for f in want.dtype.names)

            conv_table = bcolz.open(path, "r")
            t_bcolz, t_conv, t_np, t_tv = bench_interleaved(
                [lambda: bcolz_slices(table, s, e), lambda: bcolz_converted(conv_table, StockBarConverter, s, e),
                 lambda: plain.get_bars(oid), lambda: store.get_bars(oid)],
                number)
            label = "one of 300 x 2500, chunk {}".format(chunklen or table.cols["close"].chunklen)
            print("{:<28} {:>9.3f} {:>12.3f} {:>9.3f} {:>11.3f} {:>13.2f}x {:>13.2f}x {:>13.2f}x".format(
                label, t_bcolz * 1e3, t_conv * 1e3, t_np * 1e3, t_tv * 1e3, t_tv / t_bcolz, t_tv / t_conv,
                t_np / t_tv))
            rows_order.append((chunklen or table.cols["close"].chunklen, path))
        print()
        print("{:<28} {:>9} {:>11} {:>14}".format("case", "numpy ms", "talvery ms", "numpy/talvery"))
        for chunk, path in rows_order:
            ids = list(bcolz.open(path, "r").attrs["line_map"])
            t_np, t_tv = bench_fresh([lambda: NumpyDayBarStore(path, StockBarConverter),
                                      lambda: DayBarStore(path, StockBarConverter)],
                                     lambda store: [store.get_bars(oid) for oid in ids], 3 if quick else 7)
            print("{:<28} {:>9.1f} {:>11.1f} {:>13.2f}x".format(
                "all 300 in order, chunk %d" % chunk, t_np * 1e3, t_tv * 1e3, t_np / t_tv))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
