"""The data proxy of a daily run: the strategy API, the bar map, the universe
and the positions ask it by ``order_book_id``; it resolves the id with
``InstrumentMixin`` and asks ``BaseDataSource``, which works by ``Instrument``.
The day's bars live in its ``bars`` (a ``BarMap`` the runner moves each day),
so a last price is the close of the day's cached bar.
"""

import datetime
import math

import pandas as pd

from talvery.data.harnova import InstrumentMixin
from talvery.model.bar import BarMap, BarObject


class DataProxy(InstrumentMixin):
    """``instruments``, ``all_instruments``, ``sector`` and ``industry`` come
    from ``InstrumentMixin``; the rest adapts ``BaseDataSource``."""

    def __init__(self, data_source):
        super(DataProxy, self).__init__(data_source.get_all_instruments())
        self._source = data_source
        self._calendar = data_source.get_trading_calendar()
        self.bars = BarMap(self, "1d")

    @property
    def trading_calendar(self):
        return self._calendar

    # -- market data ------------------------------------------------------------------

    def get_bar(self, order_book_id, dt, frequency):
        instrument = self.instruments(order_book_id)
        record = self._source.get_bar(instrument, dt, frequency)
        return None if record is None else BarObject(instrument, record)

    def history_bars(self, order_book_id, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        return self._source.history_bars(self.instruments(order_book_id), bar_count, frequency, fields, dt,
                                         skip_suspended=skip_suspended, include_now=include_now,
                                         adjust_type=adjust_type, adjust_orig=adjust_orig)

    def fast_history(self, order_book_id, bar_count, frequency, field, dt):
        return self._source.history_bars(self.instruments(order_book_id), bar_count, frequency, field, dt,
                                         adjust_orig=dt)

    def get_last_price(self, order_book_id):
        """The close of today's bar; NaN on a day without one (de-listed, not yet listed)."""
        return self.bars[order_book_id].close

    def _previous_value(self, order_book_id, field, dt):
        window = self._source.history_bars(self.instruments(order_book_id), 1, "1d", field,
                                           self.get_previous_trading_date(dt), skip_suspended=False,
                                           adjust_type="none")
        return float(window[0]) if window is not None and len(window) else math.nan

    def get_prev_close(self, order_book_id, dt):
        return self._previous_value(order_book_id, "close", dt)

    def get_prev_settlement(self, order_book_id, dt):
        return self._previous_value(order_book_id, "settlement", dt)

    def current_snapshot(self, order_book_id, frequency, dt):
        return self._source.current_snapshot(self.instruments(order_book_id), frequency, dt)

    def is_suspended(self, order_book_id, date):
        return self._source.is_suspended(order_book_id, (date,))[0]

    # -- corporate actions and rates -----------------------------------------------

    def get_dividend(self, order_book_id):
        return self._source.get_dividend(order_book_id)

    def get_split(self, order_book_id):
        return self._source.get_split(order_book_id)

    def get_yield_curve(self, start_date, end_date, tenor=None):
        return self._source.get_yield_curve(start_date, end_date, tenor)

    def get_risk_free_rate(self, start_date, end_date):
        return self._source.get_risk_free_rate(start_date, end_date)

    # -- calendar -------------------------------------------------------------------

    def get_trading_dates(self, start_date, end_date):
        """The trading days from ``start_date`` to ``end_date``, both included, as dates."""
        cal = self._calendar
        days = cal[cal.searchsorted(pd.Timestamp(start_date).normalize()):
                   cal.searchsorted(pd.Timestamp(end_date).normalize(), "right")]
        return [d.date() for d in days]

    def get_previous_trading_date(self, date, n=1):
        """The n-th trading day before ``date``, a ``Timestamp``; before the
        calendar, the day n days before its first day (a window there is empty)."""
        cal = self._calendar
        pos = cal.searchsorted(pd.Timestamp(date).normalize()) - n
        return cal[pos] if pos >= 0 else cal[0] - datetime.timedelta(days=int(-pos))

    def get_next_trading_date(self, date, n=1):
        """The n-th trading day after ``date``; past the calendar, counted in days from its last day."""
        cal = self._calendar
        pos = cal.searchsorted(pd.Timestamp(date).normalize(), "right") + n - 1
        return cal[pos] if pos < len(cal) else cal[-1] + datetime.timedelta(days=int(pos - len(cal) + 1))
