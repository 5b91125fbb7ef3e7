"""Date-integer encodings: talvery.utils.nuvaret against the plain-Python
versions in tests/reference/nuvaret.py (memoised the same way, with
functools.lru_cache).

    PYTHONPATH=python .venv/bin/python bench/bench_nuvaret.py [--quick]

Each case times the same inputs through both, in this process, and prints the
time per call and the ratio plain / native.
"""

import datetime
import sys
import time

import pandas as pd

import _paths  # noqa: F401  (tools/ and tests/ on sys.path)
import talvery.utils.nuvaret as nuvaret
import talvery.utils.vintari as vintari
from reference import nuvaret as plain

py_convert_date_to_int = plain.convert_date_to_int
py_convert_dt_to_int = plain.convert_dt_to_int
py_convert_int_to_date = plain.convert_int_to_date
py_convert_int_to_datetime = plain.convert_int_to_datetime
py_convert_ms_int_to_datetime = plain.convert_ms_int_to_datetime
py_convert_date_time_ms_int_to_datetime = plain.convert_date_time_ms_int_to_datetime
py_clear = plain.clear_caches


# -- inputs ---------------------------------------------------------------------------

N = 20000  # distinct keys: within the bounded cache, so a miss run never evicts


def make_inputs():
    start = datetime.datetime(2005, 1, 4, 9, 30)
    step = datetime.timedelta(days=1, minutes=7, seconds=13)
    dts = [start + i * step for i in range(N)]
    return {
        "datetimes": dts,
        "timestamps": [pd.Timestamp(d) for d in dts[:2000]],
        "dt_ints": [d.year * 10000000000 + d.month * 100000000 + d.day * 1000000 +
                    d.hour * 10000 + d.minute * 100 + d.second for d in dts],
        "date_ints": [d.year * 10000 + d.month * 100 + d.day for d in dts],
        "ms_ints": [(d.year * 10000000000 + d.month * 100000000 + d.day * 1000000 +
                     d.hour * 10000 + d.minute * 100 + d.second) * 1000 + i % 1000 for i, d in enumerate(dts)],
        "time_ints": [d.hour * 10000000 + d.minute * 100000 + d.second * 1000 + i % 1000 for i, d in enumerate(dts)],
    }


def timed(run, before=None):
    if before is not None:
        before()
    t0 = time.perf_counter()
    run()
    return time.perf_counter() - t0


def case(name, calls, native_run, plain_run, repeat, before_native=None, before_plain=None, target=None):
    # alternate the two so that load on the machine hits both alike; keep the best
    tn = tp = float("inf")
    for _ in range(repeat):
        tn = min(tn, timed(native_run, before_native))
        tp = min(tp, timed(plain_run, before_plain))
    ratio = tp / tn
    mark = ""
    if target is not None:
        mark = "  (target {}x: {})".format(target, "met" if ratio >= target else "NOT met")
    print("{:<44} native {:8.1f} ns  python {:8.1f} ns  ratio {:5.2f}x{}".format(
        name, tn / calls * 1e9, tp / calls * 1e9, ratio, mark))
    return ratio


def main(argv):
    repeat = 3 if "--quick" in argv else 9
    inp = make_inputs()
    dts, stamps = inp["datetimes"], inp["timestamps"]
    dt_ints, date_ints, ms_ints, time_ints = inp["dt_ints"], inp["date_ints"], inp["ms_ints"], inp["time_ints"]
    # date-time integers map onto many fewer days: a realistic mix for the date decoder
    n = len(dts)

    def warm_native():
        list(map(nuvaret.convert_int_to_datetime, dt_ints))
        list(map(nuvaret.convert_int_to_date, dt_ints))

    def warm_plain():
        list(map(py_convert_int_to_datetime, dt_ints))
        list(map(py_convert_int_to_date, dt_ints))

    print("talvery.utils.nuvaret vs plain Python ({} inputs, best of {})".format(n, repeat))
    results = {}

    results["encode"] = case(
        "convert_date_to_int(datetime)", n,
        lambda: list(map(nuvaret.convert_date_to_int, dts)),
        lambda: list(map(py_convert_date_to_int, dts)), repeat, target=5)
    case("convert_date_to_int(pandas.Timestamp)", len(stamps),
         lambda: list(map(nuvaret.convert_date_to_int, stamps)),
         lambda: list(map(py_convert_date_to_int, stamps)), repeat)
    results["encode_dt"] = case(
        "convert_dt_to_int(datetime)", n,
        lambda: list(map(nuvaret.convert_dt_to_int, dts)),
        lambda: list(map(py_convert_dt_to_int, dts)), repeat, target=5)

    results["miss"] = case(
        "convert_int_to_datetime, misses", n,
        lambda: list(map(nuvaret.convert_int_to_datetime, dt_ints)),
        lambda: list(map(py_convert_int_to_datetime, dt_ints)), repeat,
        before_native=vintari.clear_all_cached_functions, before_plain=py_clear, target=3)
    warm_native()
    warm_plain()
    case("convert_int_to_datetime, hits", n,
         lambda: list(map(nuvaret.convert_int_to_datetime, dt_ints)),
         lambda: list(map(py_convert_int_to_datetime, dt_ints)), repeat)

    results["date_miss"] = case(
        "convert_int_to_date(YYYYMMDD), misses", n,
        lambda: list(map(nuvaret.convert_int_to_date, date_ints)),
        lambda: list(map(py_convert_int_to_date, date_ints)), repeat,
        before_native=vintari.clear_all_cached_functions, before_plain=py_clear, target=3)
    warm_native()
    warm_plain()
    case("convert_int_to_date(YYYYMMDD), hits", n,
         lambda: list(map(nuvaret.convert_int_to_date, date_ints)),
         lambda: list(map(py_convert_int_to_date, date_ints)), repeat)
    case("convert_int_to_date(YYYYMMDDHHMMSS), hits", n,
         lambda: list(map(nuvaret.convert_int_to_date, dt_ints)),
         lambda: list(map(py_convert_int_to_date, dt_ints)), repeat)

    warm_native()
    warm_plain()
    case("convert_ms_int_to_datetime (inner hits)", n,
         lambda: list(map(nuvaret.convert_ms_int_to_datetime, ms_ints)),
         lambda: list(map(py_convert_ms_int_to_datetime, ms_ints)), repeat)
    case("convert_date_time_ms_int_to_datetime (hits)", n,
         lambda: list(map(nuvaret.convert_date_time_ms_int_to_datetime, date_ints, time_ints)),
         lambda: list(map(py_convert_date_time_ms_int_to_datetime, date_ints, time_ints)), repeat)

    # the two must agree on these inputs
    assert list(map(nuvaret.convert_dt_to_int, dts)) == list(map(py_convert_dt_to_int, dts))
    assert list(map(nuvaret.convert_ms_int_to_datetime, ms_ints)) == list(map(py_convert_ms_int_to_datetime, ms_ints))
    return results


if __name__ == "__main__":
    main(sys.argv[1:])
