"""Both example strategies back-tested over a generated bundle of 300 stocks
times 2,500 days with the host runner (talvery.host.backtest).

    PYTHONPATH=python:tools:tests .venv/bin/python bench/bench_backtest.py [--quick]

For each strategy it prints the wall time per simulated day of a first run
(every stock's bars read from the bundle as the strategy first asks for them)
and of a second run over the same open data source, against the time a US
back-tester (zipline-reloaded 3.2.1) needs on data of that size: about 1.8 ms
a day for a 20/60-day crossover on one stock and 9.7 ms for a top-10 rotation
over 300 stocks every 20 days; the aim is 5 times faster. A profiled run then
splits the time between the compiled modules, the bundle reads (bcolz), the
host runner, the host stand-ins, the strategy itself and the rest (Python,
numpy, pandas); the profiler sees a compiled function only when it is called
as one, so time in a compiled type's slots (``bar_map[id]``, attribute reads)
counts for its caller. It always exits 0.
"""

import cProfile
import importlib
import importlib.machinery
import os
import pstats
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__))))
import _paths  # noqa: E402,F401

import make_market_bundle  # noqa: E402

import talvery  # noqa: E402
from talvery.data.quendor import BaseDataSource  # noqa: E402
from talvery.host import backtest  # noqa: E402
from talvery.utils.logger import user_system_log  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
PACKAGE = os.path.dirname(os.path.abspath(talvery.__file__))
CASES = [
    ("crossover 20/60 on one stock", os.path.join(ROOT, "examples", "ma_crossover.py"),
     {"stock": "000001.XSHE", "short": 20, "long": 60}, 1.8),
    ("rotation top 10 of 300 every 20 days", os.path.join(ROOT, "examples", "rotation.py"),
     {"top": 10, "every": 20, "lookback": 20}, 9.7),
]
AIM = 5.0


def native_names():
    """Module names and class names of talvery's extension modules, as the profiler names their C functions."""
    modules, classes = set(), set()
    for top, dirs, files in os.walk(PACKAGE):
        rel = os.path.relpath(top, PACKAGE)
        package = "talvery" if rel == "." else "talvery." + rel.replace(os.sep, ".")
        for name in files:
            suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if name.endswith(s)), None)
            if suffix and "." not in name[:-len(suffix)]:
                module = package + "." + name[:-len(suffix)]
                modules.add(module)
                try:
                    mod = importlib.import_module(module)
                except ImportError:
                    continue
                classes.update(n for n, v in vars(mod).items() if isinstance(v, type))
    return modules, classes


def where(key, strategy, modules, classes):
    filename, _, func = key
    if filename == "~":
        if "bcolz" in func or "carray" in func or "ctable" in func:
            return "bundle reads (bcolz)"
        if any(m in func for m in modules) or any("'%s'" % c in func for c in classes):
            return "compiled modules"
        return "Python, numpy, pandas"
    filename = os.path.abspath(filename)
    if "bcolz" in filename:
        return "bundle reads (bcolz)"
    if filename == os.path.abspath(strategy):
        return "the strategy"
    if filename.startswith(os.path.join(PACKAGE, "host") + os.sep):
        return "host runner"
    if filename.startswith(PACKAGE + os.sep):
        return "host stand-ins"
    return "Python, numpy, pandas"


def shares(profile, strategy, names):
    totals = {}
    for key, (_, _, tottime, _, _) in pstats.Stats(profile).stats.items():
        part = where(key, strategy, *names)
        totals[part] = totals.get(part, 0.0) + tottime
    whole = sum(totals.values()) or 1.0
    return sorted(((part, t / whole) for part, t in totals.items()), key=lambda x: -x[1])


def timed_run(strategy, source, context_vars):
    t0 = time.perf_counter()
    result = backtest.run(strategy, source, context_vars=dict(context_vars))
    return (time.perf_counter() - t0) * 1000.0 / len(result.days), result


def main(argv):
    quick = "--quick" in argv
    stocks, days = (60, 500) if quick else (300, 2500)
    user_system_log.logger.disabled = True     # the rotation's rejected orders would flood the output
    names = native_names()
    with tempfile.TemporaryDirectory(prefix="talvery-bench-") as folder:
        path = os.path.join(folder, "bundle")
        t0 = time.perf_counter()
        make_market_bundle.make_market_bundle(path, stocks=stocks, days=days)
        print("generated bundle: %d stocks x %d days in %.1f s" % (stocks, days, time.perf_counter() - t0))
        for title, strategy, context_vars, anchor in CASES:
            vars_ = dict(context_vars, top=min(context_vars.get("top", 0), stocks)) if "top" in context_vars \
                else context_vars
            source = BaseDataSource(path)
            cold, result = timed_run(strategy, source, vars_)
            warm, _ = timed_run(strategy, source, vars_)
            print()
            print("%s: %d days, %d trades, final value %.2f" % (title, len(result.days), len(result.trades),
                                                                result.final_value))
            print("  first run   %7.3f ms/day   anchor %.1f ms/day: %5.1fx faster" % (cold, anchor, anchor / cold))
            print("  second run  %7.3f ms/day   anchor %.1f ms/day: %5.1fx faster   (aim %.0fx: %.2f ms/day)" % (
                warm, anchor, anchor / warm, AIM, anchor / AIM))
            profile = os.path.join(folder, "profile")
            profiler = cProfile.Profile()
            profiler.enable()
            backtest.run(strategy, BaseDataSource(path), context_vars=dict(vars_))
            profiler.disable()
            profiler.dump_stats(profile)
            print("  where a first run's time goes (profiled, exclusive time):")
            for part, share in shares(profile, strategy, names):
                print("    %-24s %5.1f %%" % (part, 100 * share))
    return 0


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Exception as exc:  # a benchmark reports, it never fails
        print("benchmark failed: %r" % (exc,))
    sys.exit(0)
