"""talvery.utils.risk: Risk.

The metrics are checked against tests/reference/risk.py, the formulas in plain
numpy (the running peak of the drawdown starts at the initial wealth 1.0), on a
worked example and on seeded random series.
"""

import copy
import gc
import json
import math
import os
import pickle
import subprocess
import sys
import textwrap
import warnings
import weakref

import numpy as np
import pandas as pd
import pytest

import talvery.utils.risk as risk_module
from reference import risk as reference
from talvery.utils.risk import Risk

ALL_KEYS = list(reference.ALL_KEYS)

PROPERTIES = ["return_rate", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha", "beta",
              "avg_excess_return", "volatility", "annual_volatility", "benchmark_volatility",
              "benchmark_annual_volatility", "max_drawdown", "tracking_error", "annual_tracking_error",
              "information_ratio", "sharpe", "downside_risk", "annual_downside_risk", "sortino", "calmar"]

FIELDS = ["_portfolio", "_benchmark", "_risk_free_rate", "_annual_factor", "_daily_risk_free_rate", "_alpha",
          "_beta", "_sharpe", "_return", "_annual_return", "_benchmark_return", "_benchmark_annual_return",
          "_max_drawdown", "_volatility", "_annual_volatility", "_benchmark_volatility",
          "_benchmark_annual_volatility", "_information_ratio", "_sortino", "_tracking_error",
          "_annual_tracking_error", "_downside_risk", "_annual_downside_risk", "_calmar", "_avg_excess_return"]


def numpy_metrics(p, b, risk_free_rate, days, period="daily"):
    """Every metric, computed with numpy as the formulas are written, numpy's own reports silenced."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return reference.metrics(p, b, risk_free_rate, days, period)


def risk_metrics(r):
    return {name: getattr(r, name) for name in PROPERTIES}


def same(a, b, rel=1e-12):
    """Equal within `rel` relative, NaN equal to NaN, infinities equal by sign."""
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= rel * max(abs(a), abs(b)) or a == b


def assert_metrics_match(got, want, rel=1e-12, exact=()):
    bad = {k: (got[k], want[k]) for k in want if not same(got[k], want[k], rel)}
    assert not bad, bad
    for k in exact:  # the same bits as numpy
        g, w = float(got[k]), float(want[k])
        assert (math.isnan(g) and math.isnan(w)) or g == w, (k, g, w)


# metrics whose every operation this module shares with numpy, so the bits agree;
# beta (and alpha through it) differs from np.cov's BLAS dot product in the last ulp
# The kernels follow numpy 2's reduction order, so there they agree to the bit
# (beta goes through BLAS); other numpy versions agree within the tolerance.
# Before 2.3, numpy adds a series longer than its 8192-element buffer chunk by
# chunk; the kernels take it in one pairwise pass, as numpy 2.3 on does.
NUMPY = tuple(int(part) for part in np.__version__.split(".")[:2])
EXACT = [k for k in PROPERTIES if k not in ("alpha", "beta")] if NUMPY >= (2, 0) else []


def exact_for(n):
    return EXACT if NUMPY >= (2, 3) or n <= 8192 else []


def series(n, seed, mu=0.0005, sigma=0.02):
    rng = np.random.default_rng(seed)
    return rng.normal(mu, sigma, n), rng.normal(mu * 0.6, sigma * 0.75, n)


# -- the module -----------------------------------------------------------------------

def test_constants():
    assert risk_module.APPROX_BDAYS_PER_MONTH == 21
    assert risk_module.APPROX_BDAYS_PER_YEAR == 244
    assert risk_module.MONTHS_PER_YEAR == 12
    assert risk_module.WEEKS_PER_YEAR == 52
    assert (risk_module.DAILY, risk_module.WEEKLY, risk_module.MONTHLY, risk_module.YEARLY) == \
        ("daily", "weekly", "monthly", "yearly")
    table = risk_module.ANNUALIZATION_FACTORS
    assert type(table) is dict
    assert list(table.items()) == [("daily", 244), ("weekly", 52), ("monthly", 12)]
    assert all(type(v) is int for v in table.values())
    assert risk_module.np is np


def test_annual_factor():
    assert risk_module._annual_factor("daily") == 244
    assert risk_module._annual_factor("weekly") == 52
    assert risk_module._annual_factor(period="monthly") == 12


@pytest.mark.parametrize("period", ["yearly", "hourly", None, 3])
def test_annual_factor_unknown_period(period):
    with pytest.raises(ValueError) as info:
        risk_module._annual_factor(period)
    assert str(info.value) == "period cannot be {}, possible values: daily, weekly, monthly".format(period)
    assert isinstance(info.value.__context__, KeyError)


def test_annual_factor_reads_the_table_at_each_call(monkeypatch):
    monkeypatch.setitem(risk_module.ANNUALIZATION_FACTORS, "quarterly", 4)
    assert risk_module._annual_factor("quarterly") == 4
    r = Risk(np.array([0.01, 0.02]), np.array([0.0, 0.01]), 0.04, 365, "quarterly")
    assert r._annual_factor == 4 and r._daily_risk_free_rate == 0.01


def test_class_shape():
    assert Risk.__bases__ == (object,)
    assert Risk.__module__ == "talvery.utils.risk"
    for name in PROPERTIES:
        assert isinstance(Risk.__dict__[name], property), name
        assert Risk.__dict__[name].fset is None


# -- construction -----------------------------------------------------------------------

P3 = [0.02, 0.04, -0.02]
B3 = [0.01, 0.02, -0.01]


def test_fields_after_construction():
    p, b = np.array(P3), np.array(B3)
    r = Risk(p, b, 0.0244, 73)
    assert list(vars(r)) == FIELDS
    assert r._portfolio is p and r._benchmark is b  # kept by reference, not copied
    assert r._risk_free_rate == 0.0244 and r._annual_factor == 244
    assert r._daily_risk_free_rate == 0.0244 / 244 == 0.0001
    computed = {"_portfolio", "_benchmark", "_risk_free_rate", "_annual_factor", "_daily_risk_free_rate",
                "_return", "_annual_return", "_benchmark_return", "_benchmark_annual_return"}
    assert all(getattr(r, f) is None for f in FIELDS if f not in computed)
    assert not hasattr(r, "_avg_tracking_return")
    assert not hasattr(r, "days") and not hasattr(r, "period")


def test_keyword_arguments_and_default_period():
    r = Risk(daily_returns=np.array(P3), benchmark_daily_returns=np.array(B3), risk_free_rate=0.0244, days=73)
    assert r._annual_factor == 244
    r = Risk(np.array(P3), np.array(B3), 0.0244, 73, period="weekly")
    assert r._annual_factor == 52 and r._daily_risk_free_rate == 0.0244 / 52


def test_properties_have_no_setters():
    r = Risk(np.array(P3), np.array(B3), 0.0244, 73)

    class Plain:  # the interpreter's own message for a property without a setter
        x = property(lambda self: None)

    with pytest.raises(AttributeError) as plain:
        Plain().x = 1.0
    for name in PROPERTIES:
        with pytest.raises(AttributeError) as info:
            setattr(r, name, 1.0)
        assert str(info.value) == str(plain.value).replace("'x'", repr(name)).replace(Plain.__qualname__, "Risk")


def test_attribute_errors_name_the_class_as_a_class_statement_does():
    r = Risk(np.array(P3), np.array(B3), 0.0244, 73)
    with pytest.raises(AttributeError, match=r"^'Risk' object has no attribute 'colour'$"):
        r.colour
    del r._annual_factor
    with pytest.raises(AttributeError, match=r"^'Risk' object has no attribute '_annual_factor'$"):
        r.volatility
    assert repr(Risk) == "<class 'talvery.utils.risk.Risk'>"


@pytest.mark.parametrize("method", ["all", "_calc_volatility", "_calc_benchmark_volatility", "_calc_tracking_error",
                                    "_calc_downside_risk"])
def test_method_signatures(method):
    import inspect
    assert list(inspect.signature(getattr(Risk, method)).parameters) == ["self"]
    assert str(inspect.signature(getattr(Risk(np.array(P3), np.array(B3), 0.0244, 73), method))) == "()"


def test_unknown_period_raises_value_error():
    with pytest.raises(ValueError, match=r"^period cannot be yearly, possible values: daily, weekly, monthly$"):
        Risk(np.array(P3), np.array(B3), 0.0244, 73, "yearly")


def test_days_zero_raises_zero_division():
    with pytest.raises(ZeroDivisionError):
        Risk(np.array(P3), np.array(B3), 0.0244, 0)


def test_unequal_lengths_raise_assertion_error_without_message():
    with pytest.raises(AssertionError) as info:
        Risk(np.zeros(3), np.zeros(4), 0.03, 365)
    assert str(info.value) == "" and info.value.args == ()


def test_unequal_lengths_checked_with_assertions_disabled():
    code = textwrap.dedent("""
        import numpy as np
        from talvery.utils.risk import Risk
        assert False, "assertions are on"
    """)
    probe = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                           env=dict(os.environ))
    assert probe.returncode == 0, probe.stderr  # -O really disables assert statements
    code = textwrap.dedent("""
        import numpy as np
        from talvery.utils.risk import Risk
        try:
            Risk(np.zeros(3), np.zeros(4), 0.03, 365)
        except AssertionError as e:
            print("AssertionError", repr(str(e)))
    """)
    run = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert run.stdout.strip() == "AssertionError ''", run.stderr


@pytest.mark.parametrize("bad", [["a", "b"], [1.0, None], [object(), object()], np.array(["x", "y"]),
                                 np.array([1 + 2j, 3j]), [{"a": 1}, {"b": 2}],
                                 pd.Series(["x", "y"]), np.array([np.datetime64("2020-01-01")] * 2)])
def test_non_numeric_series_raise_type_error(bad):
    with pytest.raises(TypeError, match="Risk: .* real numbers"):
        Risk(bad, [0.0, 0.0], 0.03, 365)
    with pytest.raises(TypeError, match="Risk: benchmark_daily_returns"):
        Risk([0.0, 0.0], bad, 0.03, 365)


@pytest.mark.parametrize("bad", [None, 0.5, np.float64(0.5), np.array(0.5)])
def test_a_scalar_is_not_a_series(bad):
    with pytest.raises(TypeError):
        Risk(bad, bad, 0.03, 365)


def test_two_dimensional_series_raise_value_error():
    with pytest.raises(ValueError, match="one-dimensional"):
        Risk(np.zeros((3, 2)), np.zeros((3, 2)), 0.03, 365)


def test_non_numeric_rate_or_days_raise_type_error():
    with pytest.raises(TypeError):
        Risk(np.array(P3), np.array(B3), "0.03", 365)
    with pytest.raises(TypeError):
        Risk(np.array(P3), np.array(B3), 0.03, "365")


# -- a worked example ----------------------------------------------------------------------

def digits(value, text):
    """`value` agrees with the figure `text` to its last digit."""
    decimals = len(text.split(".")[1]) if "." in text else 0
    return abs(float(value) - float(text)) <= 0.5 * 10 ** -decimals


def test_worked_example():
    r = Risk(np.array(P3), np.array(B3), 0.0244, 73)
    assert r._daily_risk_free_rate == 0.0001
    expected = {
        "return_rate": "0.039584", "annual_return": "0.2142215", "benchmark_return": "0.019898",
        "benchmark_annual_return": "0.1035289", "alpha": "0.0244", "avg_excess_return": "0.0132333",
        "volatility": "0.0305505", "annual_volatility": "0.4772141", "benchmark_volatility": "0.0152753",
        "benchmark_annual_volatility": "0.2386071", "max_drawdown": "0.02", "calmar": "10.711",
        "tracking_error": "0.0152753", "annual_tracking_error": "0.2386071", "information_ratio": "6.81734",
        "sharpe": "6.76621", "downside_risk": "0.0070711", "annual_downside_risk": "0.1104536",
        "sortino": "29.2334",
    }
    for name, text in expected.items():
        assert digits(getattr(r, name), text), (name, getattr(r, name), text)
    assert r.beta == pytest.approx(2.0, rel=1e-12)
    # the strategy is exactly twice the benchmark: alpha is the per-period rate times 244
    assert r.alpha == pytest.approx(0.0001 * 244, rel=1e-10)
    assert r._max_drawdown < 0 and r.max_drawdown == -r._max_drawdown
    assert_metrics_match(risk_metrics(r), numpy_metrics(P3, B3, 0.0244, 73), exact=EXACT)


def test_worked_example_all():
    r = Risk(np.array(P3), np.array(B3), 0.0244, 73)
    d = r.all()
    assert list(d) == ALL_KEYS
    want = reference.all_metrics(P3, B3, 0.0244, 73)
    assert list(want) == ALL_KEYS
    assert_metrics_match(d, want)
    assert digits(d["calmar"], "10.711") and digits(d["max_drawdown"], "0.02")


def test_value_types_follow_numpy():
    r = Risk(np.array(P3), np.array(B3), 0.0244, 73)
    d = r.all()
    assert all(type(v) is np.float64 for v in d.values()), {k: type(v) for k, v in d.items()}
    one = Risk(np.array([0.05]), np.array([0.01]), 0.03, 365)
    assert type(one.volatility) is float and one.volatility == 0.0
    assert type(one.alpha) is float and math.isnan(one.alpha)
    assert type(one.return_rate) is np.float64


# -- random series against numpy -----------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 3, 7, 8, 9, 15, 16, 17, 60, 127, 128, 129, 136, 250, 257, 1000, 2440, 10007])
def test_random_series_match_numpy(n):
    p, b = series(n, seed=n)
    days = max(1, n * 365 // 244)
    r = Risk(p, b, 0.03, days)
    assert_metrics_match(risk_metrics(r), numpy_metrics(p, b, 0.03, days), exact=exact_for(n))


@pytest.mark.parametrize("period", ["daily", "weekly", "monthly"])
@pytest.mark.parametrize("seed", range(4))
def test_random_series_all_match_numpy(period, seed):
    rng = np.random.default_rng(1000 + seed)
    n = int(rng.integers(2, 3000))
    p, b = series(n, seed=seed, mu=float(rng.normal(0, 0.002)), sigma=float(rng.uniform(0.001, 0.05)))
    rf = float(rng.uniform(-0.01, 0.08))
    days = int(rng.integers(1, 5000))
    d = Risk(p, b, rf, days, period).all()
    assert_metrics_match(d, reference.all_metrics(p, b, rf, days, period))  # what bench/bench_risk.py times


def test_trending_series_with_many_peaks():
    n = 5000
    p = np.abs(series(n, 7)[0]) * 0.1 + 0.001
    p[::97] = -0.05
    b = series(n, 8)[1]
    assert_metrics_match(risk_metrics(Risk(p, b, 0.02, 7000)), numpy_metrics(p, b, 0.02, 7000), exact=EXACT)


def test_every_kernel_variant_gives_the_same_bits():
    code = textwrap.dedent("""
        import json, numpy as np
        from talvery.utils.risk import Risk
        out = []
        for n in (1, 9, 60, 129, 2440, 5003):
            rng = np.random.default_rng(n)
            p = rng.normal(0.0005, 0.02, n); b = rng.normal(0.0003, 0.015, n)
            p[n // 3] = np.nan if n == 5003 else p[n // 3]
            out.append({k: float(v).hex() for k, v in Risk(p, b, 0.03, 3650).all().items()})
        print(json.dumps(out))
    """)
    results = {}
    for isa in ("", "avx2", "base"):
        env = dict(os.environ, TALVERY_RISK_ISA=isa)
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
        assert run.returncode == 0, run.stderr
        results[isa] = json.loads(run.stdout)
    assert results["avx2"] == results[""]
    assert results["base"] == results[""]


# -- inputs other than float64 arrays -------------------------------------------------------------

def test_lists_and_series_give_the_same_metrics():
    p, b = series(300, 3)
    want = risk_metrics(Risk(p, b, 0.03, 450))
    for pp, bb in ((list(p), list(b)), (pd.Series(p), pd.Series(b)), (tuple(p), tuple(b)),
                   (pd.Series(p, index=pd.date_range("2020-01-01", periods=300)), b)):
        got = risk_metrics(Risk(pp, bb, 0.03, 450))
        assert_metrics_match(got, want, rel=0, exact=PROPERTIES)


def test_other_numeric_dtypes_are_converted():
    p = np.array([1, 0, -1, 2], dtype=np.int64) / 100
    for arr in (p.astype(np.float32), p[::-1].copy()[::-1], np.asfortranarray(p), p.astype(">f8")):
        r = Risk(arr, np.zeros(4, dtype=np.int32), 0.0, 365)
        assert_metrics_match(risk_metrics(r), numpy_metrics(np.asarray(arr, np.float64), np.zeros(4), 0.0, 365))
    strided = np.arange(20, dtype=np.float64)[::2] / 1000
    assert_metrics_match(risk_metrics(Risk(strided, strided[::-1], 0.01, 30)),
                         numpy_metrics(strided, strided[::-1], 0.01, 30), exact=EXACT)


def test_pandas_series_with_nan_follow_numpy_not_pandas():
    p = pd.Series([0.01, np.nan, 0.02, -0.01])
    b = pd.Series([0.0, 0.01, 0.0, 0.01])
    r = Risk(p, b, 0.03, 365)
    assert math.isnan(r.return_rate) and math.isnan(r.volatility)


# -- special values --------------------------------------------------------------------------------

SPECIAL_CASES = {
    "nan_strategy": ([0.01, np.nan, 0.02, -0.01], [0.0, 0.01, 0.0, 0.01]),
    "nan_benchmark": ([0.01, 0.03, 0.02, -0.01], [0.0, np.nan, 0.0, 0.01]),
    "inf_strategy": ([0.01, np.inf, 0.02, -0.01], [0.0, 0.01, 0.0, 0.01]),
    "minus_inf": ([0.01, -np.inf, 0.02], [0.0, 0.01, 0.0]),
    "total_loss": ([0.05, -1.0, 0.02], [0.0, 0.01, 0.0]),
    "below_total_loss": ([0.05, -1.5, 0.02], [0.0, 0.01, 0.0]),
    "wealth_overflows": ([1e300, 1e300, -0.5], [0.0, 0.0, 0.0]),
    "huge_growth": ([1e10] * 40, [0.01] * 40),
    "all_zero": ([0.0] * 5, [0.0] * 5),
    "equal": ([0.01, -0.02, 0.03], [0.01, -0.02, 0.03]),
    "zero_benchmark": ([0.01, -0.02, 0.03], [0.0, 0.0, 0.0]),
    "never_below": ([0.02, 0.0, 0.05], [0.01, -0.02, 0.05]),
    "negative_zero": ([-0.0, -0.0, -0.0], [-0.0, 0.0, -0.0]),
}


@pytest.mark.parametrize("case", sorted(SPECIAL_CASES))
def test_special_values_follow_numpy(case):
    p, b = (np.array(x, dtype=np.float64) for x in SPECIAL_CASES[case])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = risk_metrics(Risk(p, b, 0.03, 100))
    assert_metrics_match(got, numpy_metrics(p, b, 0.03, 100), exact=EXACT)


def test_nan_reaches_every_result_of_its_series():
    p, b = series(50, 11)
    p[20] = np.nan
    r = Risk(p, b, 0.03, 75)
    for name in ("return_rate", "annual_return", "alpha", "beta", "avg_excess_return", "volatility",
                 "max_drawdown", "tracking_error", "information_ratio", "sharpe", "downside_risk", "sortino"):
        assert math.isnan(getattr(r, name)), name
    assert not math.isnan(r.benchmark_return) and not math.isnan(r.benchmark_volatility)


def test_calmar_overflowing_to_inf_is_nan():
    # the smallest drawdown a double holds (one ulp of the wealth) under a huge
    # but finite annual return: the quotient overflows to inf
    p, b = np.array([1.0, -1e-16]), np.zeros(2)
    r = Risk(p, b, 0.0, 365 / 1020)
    assert math.isfinite(r.annual_return) and r.annual_return > 1e306
    assert 0 < r.max_drawdown < 1e-15
    assert math.isnan(r.calmar)
    assert same(r.calmar, numpy_metrics(p, b, 0.0, 365 / 1020)["calmar"])
    # and an infinite annual return
    r = Risk(np.array([10.0, -5e-16]), np.zeros(2), 0.0, 1e-3)
    assert math.isinf(r.annual_return) and r.max_drawdown > 0
    assert math.isnan(r.calmar)


def test_no_overflow_error_where_python_floats_would_overflow():
    p, b = np.array(P3), np.array(B3)
    # an integer rate too large for a float: the per-period rate is infinite
    r = Risk(p, b, 10 ** 400, 73)
    assert r._daily_risk_free_rate == math.inf
    assert r.avg_excess_return == -math.inf
    r = Risk(p, b, -(10 ** 400), 73)
    assert r._daily_risk_free_rate == -math.inf
    # 365 / days overflowing: the annual return is numpy's power of it
    r = Risk(p, b, 0.03, 1e-310)
    assert r.annual_return == math.inf and r.benchmark_annual_return == math.inf
    with np.errstate(all="ignore"):
        assert r.annual_return == (1 + np.float64(r.return_rate)) ** (365 / 1e-310) - 1
    r = Risk(p, b, 0.03, 10 ** 400)  # an exponent of 0.0
    assert r.annual_return == 0.0
    d = Risk(np.array([1e308, 1e308]), np.array([1e308, -1e308]), 0.0, 365).all()
    assert set(d) == set(ALL_KEYS)


# -- numpy's floating-point reports -----------------------------------------------------------

def runtime_warnings(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fn()
    return {str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)}


# (strategy, benchmark, days, the metric read, the numpy expression of its formula that warns)
FPE_CASES = {
    "empty_mean": ([], [], 365, "avg_excess_return", lambda p, b, d: np.mean(p - 0.03 / 244)),
    "zero_benchmark_variance": ([0.01, -0.02, 0.03], [0.0] * 3, 365, "beta",
                                lambda p, b, d: (lambda c: c[0][1] / c[1][1])(np.cov(np.vstack([p, b]), ddof=1))),
    "total_loss": ([0.05, -1.0], [0.0, 0.0], 365, "return_rate", lambda p, b, d: np.log1p(p)),
    "below_total_loss": ([0.05, -1.5], [0.0, 0.0], 365, "return_rate", lambda p, b, d: np.log1p(p)),
    "return_overflows": ([1e300, 1e300], [0.0, 0.0], 365, "return_rate",
                         lambda p, b, d: np.expm1(np.log1p(p).sum())),
    "annual_return_overflows": ([1e10, 0.0], [0.0, 0.0], 1, "annual_return",
                                lambda p, b, d: (1 + np.expm1(np.log1p(p).sum())) ** (365 / d) - 1),
    "wealth_overflows": ([1e300, 1e300, -0.5], [0.0] * 3, 365, "max_drawdown",
                         lambda p, b, d: (lambda w, m: (w - m) / m)(np.exp(np.cumsum(np.log1p(p))),
                                                                    np.maximum.accumulate(np.exp(np.cumsum(np.log1p(p)))))),
    "calmar_overflows": ([1.0, -1e-16], [0.0, 0.0], 365 / 1020, "calmar",
                         lambda p, b, d: np.float64(1.0000000000000000e307) / np.float64(1.1e-16) * 1e10),
}


@pytest.mark.parametrize("case", sorted(FPE_CASES))
def test_floating_point_reports_are_numpys(case):
    p, b, days, name, formula = FPE_CASES[case]
    p, b = np.array(p, dtype=np.float64), np.array(b, dtype=np.float64)
    want = runtime_warnings(lambda: formula(p, b, days))
    assert want  # the case does reach a report of numpy's
    got = runtime_warnings(lambda: getattr(Risk(p, b, 0.03, days), name))
    assert want <= got, (want, got)
    with np.errstate(all="ignore"):
        assert runtime_warnings(lambda: getattr(Risk(p, b, 0.03, days), name)) <= {"Mean of empty slice",
                                                                                  "Mean of empty slice."}
    with np.errstate(all="raise"):
        r = None
        with pytest.raises(FloatingPointError):
            r = Risk(p, b, 0.03, days)
            getattr(r, name)


def test_a_raising_report_stores_nothing():
    r = Risk(np.array([0.01, -0.02, 0.03]), np.zeros(3), 0.03, 365)
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        r.beta
    assert r._beta is None
    with np.errstate(invalid="ignore"):
        assert math.isnan(r.beta)


def test_masked_periods_read_nan():
    data = np.array([0.01, 0.5, -0.02, 0.03])
    b = np.array([0.0, 0.01, 0.0, 0.01])
    for masked in (np.ma.masked_array(data, [0, 1, 0, 0]), np.ma.masked_array((data * 100).astype(int), [0, 1, 0, 0])):
        r = Risk(masked, b, 0.03, 365)
        assert r._portfolio is masked
        filled = np.ma.filled(masked.astype(np.float64), np.nan)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            assert_metrics_match(risk_metrics(r), numpy_metrics(filled, b, 0.03, 365))
        assert math.isnan(r.return_rate)
    unmasked = np.ma.masked_array(data)
    assert_metrics_match(risk_metrics(Risk(unmasked, b, 0.03, 365)), numpy_metrics(data, b, 0.03, 365), exact=EXACT)
    with pytest.raises(TypeError):
        Risk(np.ma.masked_array(["a", "b"], [0, 1]), np.zeros(2), 0.03, 365)


# -- short series: the edge cases ------------------------------------------------------------

def test_empty_series():
    r = Risk(np.array([]), np.array([]), 0.03, 365)
    assert r.return_rate == 0.0 and r.annual_return == 0.0
    assert r.benchmark_return == 0.0 and r.benchmark_annual_return == 0.0
    assert math.isnan(r.alpha) and math.isnan(r.beta)
    assert r.volatility == r.annual_volatility == r.benchmark_volatility == r.benchmark_annual_volatility == 0.0
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        assert math.isnan(r.avg_excess_return)
    assert math.isnan(r.max_drawdown) and math.isnan(r.calmar)
    assert r.tracking_error == r.annual_tracking_error == 0.0
    assert math.isnan(r.information_ratio) and math.isnan(r.sharpe)
    assert r.downside_risk == r.annual_downside_risk == 0.0
    assert math.isnan(r.sortino)
    d = Risk([], [], 0.03, 365).all()
    assert list(d) == ALL_KEYS


def test_one_period():
    r = Risk(np.array([0.05]), np.array([0.01]), 0.0244, 365)
    assert r.return_rate == pytest.approx(0.05, rel=1e-15)
    assert math.isnan(r.alpha) and math.isnan(r.beta)
    assert r.volatility == 0.0 and r.annual_volatility == 0.0
    assert r.avg_excess_return == pytest.approx(0.05 - 0.0001, rel=1e-15)
    assert r.max_drawdown == 0.0 and math.isnan(r.calmar)
    assert r.tracking_error == r.annual_tracking_error == r.downside_risk == r.annual_downside_risk == 0.0
    assert math.isnan(r.information_ratio) and math.isnan(r.sharpe) and math.isnan(r.sortino)


def test_alpha_first_on_one_period_fills_beta():
    r = Risk(np.array([0.05]), np.array([0.01]), 0.03, 365)
    assert math.isnan(r.alpha)
    assert math.isnan(r._beta) and math.isnan(r.beta)


def test_days_365_annual_return_is_total_return():
    p, b = series(100, 5)
    r = Risk(p, b, 0.03, 365)
    assert r.annual_return == pytest.approx(r.return_rate, rel=1e-13)


def test_zero_benchmark_gives_nan_beta_and_alpha():
    r = Risk(np.array([0.01, 0.02, -0.01]), np.zeros(3), 0.03, 365)
    assert math.isnan(r.beta) and math.isnan(r.alpha)


def test_weekly_and_monthly_factors():
    p, b = series(30, 9)
    for period, F in (("weekly", 52), ("monthly", 12)):
        r = Risk(p, b, 0.05, 365, period)
        assert r._daily_risk_free_rate == 0.05 / F
        assert r.annual_volatility == r.volatility * F ** 0.5
        assert_metrics_match(risk_metrics(r), numpy_metrics(p, b, 0.05, 365, period), exact=EXACT)


# -- the drawdown ------------------------------------------------------------------------------------

@pytest.mark.parametrize("returns, expected", [
    ([0.02, 0.04, -0.02], 0.02),
    ([0.10, -0.20, 0.05, -0.10], 1 - 0.8316 / 1.1),
    ([0.10, -0.10], 0.1),
    ([-0.10, 0.0], 0.1),           # the peak starts at the initial wealth 1.0
    ([-0.10], 0.1),
    ([0.05], 0.0),
    ([0.01, 0.0, 0.03, 0.02], 0.0),
    ([-0.5, 1.0, -0.5], 0.5),
])
def test_max_drawdown(returns, expected):
    p = np.array(returns)
    r = Risk(p, np.zeros(len(p)), 0.0, 365)
    assert r.max_drawdown == pytest.approx(expected, rel=1e-12, abs=1e-15)
    assert r.max_drawdown == r.max_drawdown >= 0  # a magnitude on every reading
    assert r._max_drawdown <= 0
    assert same(r.max_drawdown, numpy_metrics(p, np.zeros(len(p)), 0.0, 365)["max_drawdown"])


def test_first_period_loss_gives_a_calmar():
    r = Risk(np.array([-0.10, 0.0]), np.zeros(2), 0.0, 365)
    assert r.max_drawdown == pytest.approx(0.1, rel=1e-12)
    assert r.calmar == pytest.approx(r.annual_return / 0.1, rel=1e-12)
    assert r.calmar < 0


def test_calmar_does_not_depend_on_reading_order():
    p, b = series(200, 4)
    first = Risk(p, b, 0.03, 300)
    c1 = first.calmar
    second = Risk(p, b, 0.03, 300)
    _ = second.max_drawdown
    assert c1 == second.calmar


def test_non_negative_returns_have_no_drawdown():
    r = Risk(np.abs(series(100, 2)[0]), np.zeros(100), 0.03, 150)
    assert r.max_drawdown == 0.0 and math.isnan(r.calmar)


def test_downside_example_leaves_inputs_unchanged():
    p, b = np.array([0.01, -0.02, 0.03]), np.zeros(3)
    pc, bc = p.copy(), b.copy()
    r = Risk(p, b, 0.0, 365)
    assert r.downside_risk == pytest.approx(math.sqrt(0.0004 / 2), rel=1e-15)
    assert np.array_equal(p, pc) and np.array_equal(b, bc)


def test_equal_series_and_never_below():
    p = np.array([0.01, -0.02, 0.03])
    r = Risk(p, p.copy(), 0.0, 365)
    assert r.tracking_error == 0.0 and math.isnan(r.information_ratio)
    assert r.downside_risk == 0.0 and math.isnan(r.sortino)
    r = Risk(np.array([0.02, 0.0, 0.05]), np.array([0.01, -0.02, 0.05]), 0.0, 365)
    assert r.downside_risk == 0.0 and math.isnan(r.sortino)
    z = Risk(np.zeros(4), np.zeros(4), 0.03, 365)
    assert z.volatility == 0.0 and math.isnan(z.sharpe)


# -- caching -------------------------------------------------------------------------------------------

def test_each_metric_is_computed_once_and_kept():
    p, b = series(100, 6)
    r = Risk(p, b, 0.03, 150)
    for name in PROPERTIES:
        if name == "max_drawdown":
            continue  # a new magnitude object on every reading, of the same value
        first = getattr(r, name)
        assert getattr(r, name) is first, name
    assert r.max_drawdown == r.max_drawdown


def test_pairs_are_filled_together():
    p, b = series(20, 1)
    r = Risk(p, b, 0.03, 30)
    assert r._annual_tracking_error is None
    r.tracking_error
    assert r._annual_tracking_error is not None and r._avg_tracking_return is not None
    r.annual_downside_risk
    assert r._downside_risk is not None
    r.benchmark_annual_volatility
    assert r._benchmark_volatility is not None and r._volatility is None


def test_reading_one_metric_fills_what_it_reads():
    p, b = series(20, 1)
    r = Risk(p, b, 0.03, 30)
    r.alpha
    assert r._beta is not None
    r.sharpe
    assert r._volatility is not None and r._avg_excess_return is not None
    r.calmar
    assert r._max_drawdown is not None
    r.sortino
    assert r._downside_risk is not None


def test_nan_results_are_cached():
    r = Risk(np.zeros(4), np.zeros(4), 0.03, 365)
    s = r.sharpe
    assert math.isnan(s) and r.sharpe is s and r._sharpe is s


def test_a_field_set_by_hand_is_the_answer():
    p, b = series(30, 2)
    r = Risk(p, b, 0.03, 45)
    r._beta = 0.5
    assert r.beta == 0.5
    want = np.mean((p - 0.03 / 244) - 0.5 * (b - 0.03 / 244)) * 244
    assert r.alpha == want
    r2 = Risk(p, b, 0.03, 45)
    r2._volatility = 0.0
    assert math.isnan(r2.sharpe)  # the zero test looks at the field


def test_a_changed_rate_field_is_read_at_the_metric():
    p, b = series(300, 21)
    r = Risk(p, b, 0.03, 450)
    r._daily_risk_free_rate = 0.05 / 244
    want = numpy_metrics(p, b, 0.05, 450)
    for name in ("avg_excess_return", "sharpe", "alpha", "sortino", "max_drawdown", "volatility",
                 "information_ratio"):
        assert same(getattr(r, name), want[name]), name


def test_any_reading_order_gives_the_same_bits():
    p, b = series(3000, 22)
    want = risk_metrics(Risk(p, b, 0.03, 4500))
    rng = np.random.default_rng(5)
    for _ in range(6):
        r = Risk(p, b, 0.03, 4500)
        order = list(rng.permutation(PROPERTIES))
        got = {name: getattr(r, name) for name in order}
        assert_metrics_match(got, want, rel=0, exact=PROPERTIES)


def test_calc_methods_recompute():
    p, b = series(30, 3)
    r = Risk(p, b, 0.03, 45)
    assert r._calc_volatility() is None and r._calc_benchmark_volatility() is None
    assert r._calc_tracking_error() is None and r._calc_downside_risk() is None
    r._volatility = 123.0
    r._calc_volatility()
    assert r._volatility == np.std(p, ddof=1)


def test_replaced_series_are_read_anew():
    p, b = series(40, 8)
    q, c = series(40, 9)
    r = Risk(p, b, 0.03, 60)
    r._portfolio, r._benchmark = q, c
    want = numpy_metrics(q, c, 0.03, 60)
    # the returns were filled by the constructor, and Calmar divides that annual return
    old = numpy_metrics(p, b, 0.03, 60)
    for name in ("return_rate", "annual_return", "benchmark_return", "benchmark_annual_return"):
        want[name] = old[name]
    want["calmar"] = old["annual_return"] / want["max_drawdown"]
    for name in PROPERTIES:
        assert same(getattr(r, name), want[name]), name


# filled by the constructor, from the series as they were then
CONSTRUCTED = ("return_rate", "annual_return", "benchmark_return", "benchmark_annual_return")


def expected_after_change(p, b, rf, days, old):
    """What Python gives for metrics first computed after the series changed:
    the new values, except the constructor's returns, which Calmar divides."""
    want = numpy_metrics(p, b, rf, days)
    for name in CONSTRUCTED:
        want[name] = old[name]
    want["calmar"] = old["annual_return"] / want["max_drawdown"]
    return want


@pytest.mark.parametrize("kind", ["array", "list"])
def test_series_changed_in_place_are_read_as_they_are_when_a_metric_is_first_computed(kind):
    p, b = series(300, 40)
    old = numpy_metrics(p, b, 0.03, 450)
    if kind == "list":
        p, b = list(p), list(b)
    r = Risk(p, b, 0.03, 450)
    vol = r.volatility  # computed before the change, and kept
    p[10] = 0.25
    b[20] = -0.1
    want = expected_after_change(np.array(p), np.array(b), 0.03, 450, old)
    want["volatility"], want["annual_volatility"] = old["volatility"], old["annual_volatility"]
    got = risk_metrics(r)
    assert got["volatility"] is vol
    bad = {k: (got[k], want[k]) for k in PROPERTIES if not same(got[k], want[k])}
    assert not bad, bad
    # a change after a metric is kept changes nothing of it
    p[11] = -0.3
    assert risk_metrics(r) == got


def test_a_change_between_reads_is_seen_by_the_next_metric():
    p, b = series(200, 41)
    r = Risk(p, b, 0.03, 300)
    assert same(r.tracking_error, np.std(p - b, ddof=1))
    p *= 2  # in place
    assert same(r.downside_risk, numpy_metrics(p, b, 0.03, 300)["downside_risk"])
    assert same(r.beta, numpy_metrics(p, b, 0.03, 300)["beta"])


def test_series_resized_by_their_owner_are_never_read_freed(python_child):
    # resize(refcheck=False) frees the buffers the series had at construction;
    # large ones are unmapped, so a read of them would crash (and AddressSanitizer
    # reports any read of them): in a child interpreter
    code = textwrap.dedent("""
        import json, sys
        import numpy as np
        from talvery.utils.risk import Risk
        rng = np.random.default_rng(42)
        p, b = rng.normal(0.0005, 0.02, 200000), rng.normal(0.0003, 0.015, 200000)
        r = Risk(p, b, 0.03, 3000)
        p.resize(1000, refcheck=False)
        b.resize(1000, refcheck=False)
        print(json.dumps({name: float(getattr(r, name)).hex() for name in sys.argv[1:]}))
    """)
    run = python_child(code, *PROPERTIES)
    assert run.returncode == 0, run.stderr
    got = {k: float.fromhex(v) for k, v in json.loads(run.stdout).items()}
    rng = np.random.default_rng(42)
    p, b = rng.normal(0.0005, 0.02, 200000), rng.normal(0.0003, 0.015, 200000)
    want = expected_after_change(p[:1000], b[:1000], 0.03, 3000, numpy_metrics(p, b, 0.03, 3000))
    bad = {k: (got[k], want[k]) for k in PROPERTIES if not same(got[k], want[k])}
    assert not bad, bad


def test_a_pair_of_unequal_lengths_is_refused_as_numpy_refuses_it():
    p, b = series(40, 8)
    r = Risk(p, b, 0.03, 60)
    r._benchmark = b[:30]
    with pytest.raises(ValueError, match="different lengths"):
        r.beta
    assert same(r.volatility, np.std(p, ddof=1))  # the strategy alone still reads


def test_subclass_overrides_are_read_through_the_attribute():
    class Tweaked(Risk):
        @property
        def beta(self):
            return 1.0

    p, b = series(30, 4)
    t = Tweaked(p, b, 0.03, 45)
    rf = 0.03 / 244
    assert t.all()["beta"] == 1.0
    assert t.alpha == np.mean((p - rf) - 1.0 * (b - rf)) * 244
    plain = Risk(p, b, 0.03, 45).all()
    sub = type("Plain", (Risk,), {})(p, b, 0.03, 45).all()
    assert_metrics_match(sub, plain, rel=0, exact=ALL_KEYS)


# -- all() and the release of the series ---------------------------------------------------------------

def test_all_releases_the_series():
    p, b = series(100, 12)
    wp, wb = weakref.ref(p), weakref.ref(b)
    r = Risk(p, b, 0.03, 150)
    first = r.all()
    assert r._portfolio is None and r._benchmark is None
    del p, b
    gc.collect()
    assert wp() is None and wb() is None
    second = r.all()
    assert second is not first and list(second) == ALL_KEYS
    assert_metrics_match(second, first, rel=0, exact=ALL_KEYS)
    assert r.volatility == first["volatility"]
    assert r.annual_tracking_error is not None and r.annual_downside_risk is not None
    with pytest.raises(TypeError):
        r.benchmark_volatility
    with pytest.raises(TypeError):
        r.benchmark_annual_volatility


def test_converted_copies_are_released_too():
    p = list(series(50, 13)[0])
    r = Risk(p, p, 0.03, 75)
    r.all()
    with pytest.raises(TypeError):
        r._calc_volatility()  # the series is gone, converted or not


def test_avg_excess_return_after_all_when_not_needed():
    r = Risk(np.zeros(3), np.zeros(3), 0.03, 365)
    r.all()  # zero volatility and downside: avg_excess_return was never needed
    assert r._avg_excess_return is None
    with pytest.raises(TypeError):
        r.avg_excess_return


def test_all_computes_each_metric_once():
    p, b = series(60, 14)
    r = Risk(p, b, 0.03, 90)
    r.all()
    fields = {f: getattr(r, f) for f in FIELDS + ["_avg_tracking_return"]}
    r.all()
    for f, v in fields.items():
        assert getattr(r, f) is v, f


# -- copies ----------------------------------------------------------------------------------------------

def test_pickle_and_copy():
    p, b = series(30, 15)
    r = Risk(p, b, 0.03, 45)
    r.alpha
    fields = list(vars(r))
    clones = (pickle.loads(pickle.dumps(r)), copy.copy(r), copy.deepcopy(r))
    want = risk_metrics(r)
    for clone in clones:
        assert type(clone) is Risk
        assert list(vars(clone)) == fields
        assert_metrics_match(risk_metrics(clone), want, rel=0, exact=PROPERTIES)
