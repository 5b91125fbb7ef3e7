"""Benchmark: Risk(...).all() against the same formulas in plain numpy.

    PYTHONPATH=python .venv/bin/python bench/bench_risk.py [--quick] [SIZES...]

Both run in this one process on the same seeded series (60, 250, 2,440 and
100,000 days by default). Each size alternates rounds of the two, so that a
busy machine slows both alike, and reports the best round of each (and the
median ratio) beside its target: Risk at least 10x faster than numpy up to
2,440 days, at least 3x at 100,000. The targets are reported, never enforced:
the exit status is 0 whatever the ratios. The kernel variant that ran (the
vector instruction set, capped by TALVERY_RISK_ISA) is printed first.

The numpy side is all_metrics() of tests/reference/risk.py, the very formulas
the tests compare Risk with, with numpy's own functions.
"""

import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np

import _paths  # noqa: F401  (tools/ and tests/ on sys.path)
import talvery.utils.risk as risk_module
from reference.risk import all_metrics as numpy_all
from talvery.utils.risk import Risk

SIZES = [60, 250, 2440, 100000]
TARGETS = {60: 10.0, 250: 10.0, 2440: 10.0, 100000: 3.0}


def seeded_series(n):
    rng = np.random.default_rng(20240000 + n)
    return rng.normal(0.0006, 0.018, n), rng.normal(0.0004, 0.014, n)


def batch_time(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def calibrate(fn, seconds):
    number = 1
    while True:
        t = batch_time(fn, number)
        if t * number >= seconds or number >= 1 << 20:
            return max(1, int(seconds / max(t, 1e-9)))
        number *= 4


def check_agreement(p, b, rf, days):
    """Where Risk and numpy differ beyond rounding, a line saying so; empty otherwise."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = numpy_all(p, b, rf, days)
    got = Risk(p, b, rf, days).all()
    bad = []
    for k, w in want.items():
        g = got[k]
        if not (g == w or abs(g - w) <= 1e-12 * max(abs(g), abs(w)) or (g != g and w != w)):
            bad.append("{}: Risk gives {!r}, numpy {!r}".format(k, g, w))
    return "; ".join(bad)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sizes", nargs="*", type=int, default=SIZES)
    ap.add_argument("--quick", action="store_true", help="fewer, shorter rounds")
    args = ap.parse_args()
    rounds, seconds = (5, 0.02) if args.quick else (21, 0.05)
    rf = 0.03
    kernels = risk_module._kernels()
    print("numpy {}, python {}; {} rounds per size, best round reported".format(
        np.__version__, sys.version.split()[0], rounds))
    print("kernels: {} block kernels{}, elementwise log1p/exp/expm1 from {}".format(
        kernels["isa"],
        " (capped by TALVERY_RISK_ISA={})".format(os.environ["TALVERY_RISK_ISA"])
        if os.environ.get("TALVERY_RISK_ISA") else "",
        kernels["elementwise"]))
    print("{:>8} {:>12} {:>12} {:>8} {:>8}  {}".format("days", "numpy", "Risk", "ratio", "median", "target"))
    missed = []
    for n in args.sizes:
        p, b = seeded_series(n)
        days = max(1, round(n * 365 / 244))
        disagreement = check_agreement(p, b, rf, days)

        def ours():
            Risk(p, b, rf, days).all()

        def theirs():
            numpy_all(p, b, rf, days)

        n_ours, n_theirs = calibrate(ours, seconds), calibrate(theirs, seconds)
        t_ours, t_theirs = [], []
        for _ in range(rounds):
            t_theirs.append(batch_time(theirs, n_theirs))
            t_ours.append(batch_time(ours, n_ours))
        best_ours, best_theirs = min(t_ours), min(t_theirs)
        ratio = best_theirs / best_ours
        median = statistics.median(a / b for a, b in zip(t_theirs, t_ours))
        target = TARGETS.get(n)
        flag = ""
        if target is not None:
            flag = "{:.0f}x {}".format(target, "met" if ratio >= target else "not met")
            if ratio < target:
                missed.append(n)
        print("{:>8} {:>10.1f}us {:>10.2f}us {:>7.1f}x {:>7.1f}x  {}".format(
            n, best_theirs * 1e6, best_ours * 1e6, ratio, median, flag))
        if disagreement:
            print("         results differ: " + disagreement)
    if missed:
        print("target not met at {} days with the {} kernels".format(", ".join(str(n) for n in missed),
                                                                      kernels["isa"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
