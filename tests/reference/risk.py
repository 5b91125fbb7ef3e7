"""The risk metrics (talvery.utils.risk.Risk) in plain numpy, as the formulas
are written: the running peak of the drawdown starts at the initial wealth
1.0; numpy's own warnings are left to the caller."""

import numpy as np

ANNUAL_FACTORS = {"daily": 244, "weekly": 52, "monthly": 12}

# the keys of Risk.all(), in order, and the property each one reads
ALL_KEYS = {"return": "return_rate", "annual_return": "annual_return", "benchmark_return": "benchmark_return",
            "benchmark_annual_return": "benchmark_annual_return", "alpha": "alpha", "beta": "beta",
            "sharpe": "sharpe", "max_drawdown": "max_drawdown", "volatility": "volatility",
            "annual_volatility": "annual_volatility", "information_ratio": "information_ratio",
            "downside_risk": "downside_risk", "sortino": "sortino", "tracking_error": "tracking_error",
            "calmar": "calmar"}


def metrics(p, b, risk_free_rate, days, period="daily", benchmark_volatility=True):
    """Every property of Risk (the benchmark's volatility only when asked for,
    since all() does not read it)."""
    F = ANNUAL_FACTORS[period]
    p = np.asarray(p, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    rf = risk_free_rate / F
    n = len(p)
    out = {}
    out["return_rate"] = np.expm1(np.log1p(p).sum())
    out["annual_return"] = (1 + out["return_rate"]) ** (365 / days) - 1
    out["benchmark_return"] = np.expm1(np.log1p(b).sum())
    out["benchmark_annual_return"] = (1 + out["benchmark_return"]) ** (365 / days) - 1
    if n <= 1:
        out["alpha"] = out["beta"] = np.nan
    else:
        C = np.cov(np.vstack([p, b]), ddof=1)
        out["beta"] = C[0][1] / C[1][1]
        out["alpha"] = np.mean((p - rf) - out["beta"] * (b - rf)) * F
    out["avg_excess_return"] = np.mean(p - rf)
    for name, x in (("", p), ("benchmark_", b)) if benchmark_volatility else (("", p),):
        vol = x.std(ddof=1) if n > 1 else 0.0
        out[name + "volatility"] = vol
        out[name + "annual_volatility"] = vol * F ** 0.5 if n > 1 else 0.0
    if n < 1:
        mdd = np.nan
    else:
        wealth = np.exp(np.cumsum(np.log1p(p)))
        peak = np.maximum.accumulate(np.concatenate(([1.0], wealth)))[1:]  # the initial wealth 1.0
        mdd = np.min((wealth - peak) / peak)
    out["max_drawdown"] = abs(mdd)
    if n <= 1:
        out["tracking_error"] = out["annual_tracking_error"] = 0.0
        out["information_ratio"] = np.nan
    else:
        active = p - b
        te = active.std(ddof=1)
        out["tracking_error"] = te
        out["annual_tracking_error"] = te * F ** 0.5
        out["information_ratio"] = np.nan if te == 0 else np.sqrt(F) * np.mean(active) / te
    if out["volatility"] == 0:
        out["sharpe"] = np.nan
    else:
        std_excess = np.sqrt((1 / (n - 1)) * np.sum((p - rf - out["avg_excess_return"]) ** 2))
        out["sharpe"] = np.sqrt(F) * out["avg_excess_return"] / std_excess
    if n <= 1:
        out["downside_risk"] = out["annual_downside_risk"] = 0.0
    else:
        diff = p - b
        diff[diff > 0] = 0.0
        out["downside_risk"] = (np.sum(np.square(diff)) / (n - 1)) ** 0.5
        out["annual_downside_risk"] = out["downside_risk"] * F ** 0.5
    if out["downside_risk"] == 0:
        out["sortino"] = np.nan
    else:
        out["sortino"] = F * out["avg_excess_return"] / out["annual_downside_risk"]
    d = out["max_drawdown"]
    if d > 0:
        tmp = out["annual_return"] / d
        out["calmar"] = np.nan if np.isinf(tmp) else tmp
    else:
        out["calmar"] = np.nan
    return out


def all_metrics(p, b, risk_free_rate, days, period="daily"):
    """The fifteen metrics of Risk.all(), in its order."""
    m = metrics(p, b, risk_free_rate, days, period, benchmark_volatility=False)
    return {key: m[prop] for key, prop in ALL_KEYS.items()}
