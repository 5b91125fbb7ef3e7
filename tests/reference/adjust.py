"""Price adjustment (talvery.data.adjust) in plain numpy: the same searches,
gathers and products, in the same order, so the results agree bit for bit."""

import numpy as np

from talvery.utils.nuvaret import convert_date_to_int

PRICE_FIELDS = {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"}


def factor_for_date(dates, factors, d):
    if d < dates[0]:
        return 1
    if d > dates[-1]:
        return factors[-1]
    return factors[np.searchsorted(dates, d, side="right") - 1]


def adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig):
    if ex_factors is None or len(bars) == 0 or len(ex_factors) == 0:
        return bars if fields is None else bars[fields]
    dates = ex_factors["start_date"]
    ex_cum = ex_factors["ex_cum_factor"]
    if adjust_type == "pre":
        base = factor_for_date(dates, ex_cum, np.uint64(convert_date_to_int(adjust_orig)))
    else:
        base = 1.0
    if (factor_for_date(dates, ex_cum, bars["datetime"][0]) == base and
            factor_for_date(dates, ex_cum, bars["datetime"][-1]) == base):
        return bars if fields is None else bars[fields]
    p = dates.searchsorted(bars["datetime"], side="right")
    factors = ex_cum.take(np.maximum(p - 1, 0))
    factors[p == 0] = 1
    factors /= base
    if isinstance(fields, str):
        if fields in PRICE_FIELDS:
            return bars[fields] * factors
        if fields == "volume":
            return bars[fields] * (1 / factors)
        return bars[fields]
    result = np.copy(bars if fields is None else bars[fields])
    for f in result.dtype.names:
        if f in PRICE_FIELDS:
            result[f] *= factors
        elif f == "volume":
            result[f] *= 1 / factors
    return result
