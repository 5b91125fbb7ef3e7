"""Day bars and history windows of the data source in plain numpy, answering
as talvery.data.quendor.BaseDataSource does (memoised bar arrays, the
stock filter for days without trading, the window of the last N bars up to a
day, adjustment by the ex-cum factors), written with numpy's own searches,
slices, masks and products.

``NumpyBars(source)`` reads the bars and factors through the stores of a
constructed data source, so both answer from the same tables.
"""

import functools

import numpy as np

from reference.adjust import PRICE_FIELDS, adjust_bars
from talvery.utils.nuvaret import convert_date_to_int

FIELDS_REQUIRE_ADJUSTMENT = PRICE_FIELDS | {"volume"}
INSTRUMENT_TYPE_MAP = {"CS": 0, "INDX": 1, "Future": 2, "ETF": 3, "LOF": 3, "FenjiA": 3, "FenjiB": 3,
                       "FenjiMu": 3, "PublicFund": 4}


def fields_valid(fields, valid_fields):
    if fields is None:
        return True
    if isinstance(fields, str):
        return fields in valid_fields
    for field in fields:
        if field not in valid_fields:
            return False
    return True


class NumpyBars(object):
    """get_bar and history_bars over the stores of a data source."""

    def __init__(self, source):
        self._day_bars = source._day_bars
        self._ex_cum_factor = source._ex_cum_factor

    @functools.lru_cache(None)
    def _all_day_bars_of(self, instrument):
        return self._day_bars[INSTRUMENT_TYPE_MAP[instrument.type]].get_bars(instrument.order_book_id, fields=None)

    @functools.lru_cache(None)
    def _filtered_day_bars(self, instrument):
        bars = self._all_day_bars_of(instrument)
        if bars is None:
            return None
        traded = bars[bars["volume"] > 0]
        traded.flags.writeable = False  # memoised: handed out read-only
        return traded

    def get_bar(self, instrument, dt, frequency):
        if frequency != "1d":
            raise NotImplementedError
        bars = self._all_day_bars_of(instrument)
        if bars is None:
            return None
        dt = np.uint64(convert_date_to_int(dt))
        pos = bars["datetime"].searchsorted(dt)
        if pos >= len(bars) or bars["datetime"][pos] != dt:
            return None
        return bars[pos]

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        if frequency != "1d":
            raise NotImplementedError
        if skip_suspended and instrument.type == "CS":
            bars = self._filtered_day_bars(instrument)
        else:
            bars = self._all_day_bars_of(instrument)
        if bars is None or not fields_valid(fields, bars.dtype.names):
            return None
        dt = np.uint64(convert_date_to_int(dt))
        i = bars["datetime"].searchsorted(dt, side="right")
        left = i - bar_count if i >= bar_count else 0
        bars = bars[left:i]
        if adjust_type == "none" or instrument.type in {"Future", "INDX"}:
            return bars if fields is None else bars[fields]
        if isinstance(fields, str) and fields not in FIELDS_REQUIRE_ADJUSTMENT:
            return bars[fields]
        return adjust_bars(bars, self._ex_cum_factor.get_factors(instrument.order_book_id), fields,
                           adjust_type, adjust_orig)
