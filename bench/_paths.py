"""Puts tools/ (the bundle writer) and tests/ (the reference implementations
the tests hold the native modules to) on sys.path, so a benchmark run as a
script times against the very code the tests compare with; and the timing
helpers the benchmarks share."""

import os
import sys
import time
import timeit

_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

for _name in ("tools", "tests"):
    _dir = os.path.join(_ROOT, _name)
    if _dir not in sys.path:
        sys.path.insert(1, _dir)


def per_call_ns(run, n, repeat):
    """The best of `repeat` timings of run(n), which makes n calls, in
    nanoseconds per call."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        run(n)
        best = min(best, time.perf_counter() - t0)
    return best / n * 1e9


def best_in_turns(timers, rounds):
    """The least of `rounds` results of each timer (a function of no arguments
    that gives a time). In each round every timer runs once, in turn, so a
    busy machine slows all of them alike."""
    best = [float("inf")] * len(timers)
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer())
    return best


def compare_in_turns(fn_a, fn_b, calls, number, repeat):
    """Best time per call of each of two functions that make `calls` calls
    each, timed `number` times a round by timeit, the two in turns."""
    a, b = best_in_turns([lambda: timeit.timeit(fn_a, number=number), lambda: timeit.timeit(fn_b, number=number)],
                         repeat)
    return a / (number * calls), b / (number * calls)
