"""Benchmark: Risk(...).all() against the same formulas in plain numpy.

    PYTHONPATH=python .venv/bin/python bench/bench_risk.py [--quick] [SIZES...]

Both run in this one process on the same seeded series (60, 250, 2,440 and
100,000 days by default). Each size alternates rounds of the two, so that a
busy machine slows both alike, and reports the best round of each (and the
median ratio). Targets: Risk at least 10x faster than numpy up to 2,440 days,
at least 3x at 100,000. The exit status is 1 when a target is missed.

The numpy side is numpy_all() below: the metrics' formulas, with numpy's own
functions, as a plain Python implementation would write them.
"""

import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np

from talvery.utils.risk import Risk

SIZES = [60, 250, 2440, 100000]
TARGETS = {60: 10.0, 250: 10.0, 2440: 10.0, 100000: 3.0}


def numpy_all(p, b, risk_free_rate, days, period="daily"):
    """The fifteen metrics of Risk.all(), in plain numpy."""
    F = {"daily": 244, "weekly": 52, "monthly": 12}[period]
    rf = risk_free_rate / F
    n = len(p)
    ret = np.expm1(np.log1p(p).sum())
    annual = (1 + ret) ** (365 / days) - 1
    bret = np.expm1(np.log1p(b).sum())
    bannual = (1 + bret) ** (365 / days) - 1
    if n <= 1:
        alpha = beta = np.nan
    else:
        C = np.cov(np.vstack([p, b]), ddof=1)
        beta = C[0][1] / C[1][1]
        alpha = np.mean((p - rf) - beta * (b - rf)) * F
    vol = p.std(ddof=1) if n > 1 else 0.0
    annual_vol = vol * F ** 0.5 if n > 1 else 0.0
    avg_excess = np.mean(p - rf)
    if vol == 0:
        sharpe = np.nan
    else:
        sharpe = np.sqrt(F) * avg_excess / np.sqrt((1 / (n - 1)) * np.sum((p - rf - avg_excess) ** 2))
    if n < 1:
        mdd = np.nan
    else:
        wealth = np.exp(np.cumsum(np.log1p(p)))
        peak = np.maximum.accumulate(np.concatenate(([1.0], wealth)))[1:]  # the initial wealth 1.0
        mdd = np.min((wealth - peak) / peak)
    mdd = abs(mdd)
    if n <= 1:
        te = 0.0
        ir = np.nan
    else:
        active = p - b
        te = active.std(ddof=1)
        ir = np.nan if te == 0 else np.sqrt(F) * np.mean(active) / te
    if n <= 1:
        dr = adr = 0.0
    else:
        diff = p - b
        diff[diff > 0] = 0.0
        dr = (np.sum(np.square(diff)) / (n - 1)) ** 0.5
        adr = dr * F ** 0.5
    sortino = np.nan if dr == 0 else F * avg_excess / adr
    if mdd > 0:
        tmp = annual / mdd
        calmar = np.nan if np.isinf(tmp) else tmp
    else:
        calmar = np.nan
    return {"return": ret, "annual_return": annual, "benchmark_return": bret, "benchmark_annual_return": bannual,
            "alpha": alpha, "beta": beta, "sharpe": sharpe, "max_drawdown": mdd, "volatility": vol,
            "annual_volatility": annual_vol, "information_ratio": ir, "downside_risk": dr, "sortino": sortino,
            "tracking_error": te, "calmar": calmar}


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
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = numpy_all(p, b, rf, days)
    got = Risk(p, b, rf, days).all()
    for k, w in want.items():
        g = got[k]
        if not (g == w or abs(g - w) <= 1e-12 * max(abs(g), abs(w)) or (g != g and w != w)):
            raise SystemExit("{}: Risk gives {!r}, numpy {!r}".format(k, g, w))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sizes", nargs="*", type=int, default=SIZES)
    ap.add_argument("--quick", action="store_true", help="fewer, shorter rounds")
    args = ap.parse_args()
    rounds, seconds = (5, 0.02) if args.quick else (21, 0.05)
    rf = 0.03
    print("numpy {}, python {}; {} rounds per size, best round reported".format(
        np.__version__, sys.version.split()[0], rounds))
    if os.environ.get("TALVERY_RISK_ISA"):
        print("kernels capped at", os.environ["TALVERY_RISK_ISA"])
    print("{:>8} {:>12} {:>12} {:>8} {:>8} {:>8}".format("days", "numpy", "Risk", "ratio", "median", "target"))
    missed = []
    for n in args.sizes:
        p, b = seeded_series(n)
        days = max(1, round(n * 365 / 244))
        check_agreement(p, b, rf, days)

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
            flag = "{:.0f}x {}".format(target, "ok" if ratio >= target else "MISSED")
            if ratio < target:
                missed.append(n)
        print("{:>8} {:>10.1f}us {:>10.2f}us {:>7.1f}x {:>7.1f}x  {}".format(
            n, best_theirs * 1e6, best_ours * 1e6, ratio, median, flag))
    if missed:
        print("missed the target at", ", ".join(str(n) for n in missed), "days")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
