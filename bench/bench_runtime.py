"""Strategy state on the real-time path: StrategyContext.get_state for a
context of 20 mixed attributes and StrategyUniverse.get_state for 300 ids,
against plain-Python classes that behave the same (tests/reference/runtime.py).
Restoring the context and its printed form are timed too.

    PYTHONPATH=python:tools:tests .venv/bin/python bench/bench_runtime.py [--quick]

Both run in this one process on the same values and must give the same
bytes; each case prints the best time per call of each and the ratio
plain / native. It always exits 0.
"""

import datetime
import sys
import time

from _paths import best_in_turns  # also puts tools/ and tests/ on sys.path
from reference.runtime import PyStrategyContext, PyStrategyUniverse
from talvery.core.pellmira import StrategyContext
from talvery.core.ulmarest import StrategyUniverse
from talvery.environment import Environment


def mixed_attributes():
    ids = ["%06d.XSHE" % i for i in range(30)]
    return [
        ("counter", 17), ("ratio", 0.618), ("name", "均线策略"), ("stock", "000001.XSHE"),
        ("ids", ids), ("weights", {i: 1.0 / 30 for i in ids}), ("last_dt", datetime.datetime(2016, 1, 4, 15)),
        ("start", datetime.date(2016, 1, 4)), ("window", (5, 10, 20)), ("held", set(ids[:5])),
        ("fired", False), ("nothing", None), ("prices", [10.5 + i * 0.01 for i in range(60)]),
        ("big", 2 ** 70), ("raw", b"\x00\x01" * 20), ("nested", {"a": [1, {"b": (2, 3)}], "c": "x"}),
        ("short_ma", 10.25), ("long_ma", 10.5), ("orders", [("000001.XSHE", 100), ("600000.XSHG", -200)]),
        ("flags", {"buy": True, "sell": False}),
    ]


def per_call(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def best_times(plain, native, number, repeat):
    """Best time per call of each, the rounds alternating."""
    return best_in_turns([lambda: per_call(plain, number), lambda: per_call(native, number)], repeat)


def main(argv):
    quick = "--quick" in argv
    number, repeat = (200, 3) if quick else (1000, 15)
    Environment()

    native_ctx, plain_ctx = StrategyContext(), PyStrategyContext()
    for name, value in mixed_attributes():
        setattr(native_ctx, name, value)
        setattr(plain_ctx, name, value)
    state = native_ctx.get_state()
    assert state == plain_ctx.get_state()

    ids = ["%06d.XSH%s" % (i, "EG"[i % 2]) for i in range(300)]
    native_u, plain_u = StrategyUniverse(), PyStrategyUniverse(ids)
    native_u.update(ids)
    assert native_u.get_state() == plain_u.get_state()

    cases = [
        ("context get_state, 20 attrs", native_ctx.get_state, plain_ctx.get_state),
        ("context set_state, 20 attrs", lambda: StrategyContext().set_state(state),
         lambda: PyStrategyContext().set_state(state)),
        ("context repr, 20 attrs", native_ctx.__repr__, plain_ctx.__repr__),
        ("universe get_state, 300 ids", native_u.get_state, plain_u.get_state),
        ("universe get, 300 ids", native_u.get, plain_u.get),
    ]
    assert repr(native_ctx) == repr(plain_ctx)

    print("%-30s %14s %14s %8s" % ("case", "plain us", "native us", "ratio"))
    for name, native, plain in cases:
        tp, tn = best_times(plain, native, number, repeat)
        print("%-30s %14.2f %14.2f %7.2fx" % (name, tp * 1e6, tn * 1e6, tp / tn))
    return 0


if __name__ == "__main__":
    main(sys.argv[1:])
    sys.exit(0)
