"""Abstract bases of the pluggable run components.

They are plain classes: a subclass (a Python class or a type built by a
native module) need not call their constructor, and nothing here keeps a
subclass from being instantiated. The operations document what a component
offers; those a subclass does not provide raise NotImplementedError.
Only methods are declared, no properties, so a subclass may keep a field of
any name in its instance dictionary.
"""


class AbstractDataSource(object):
    """Answers market and reference data questions, by Instrument."""

    def get_all_instruments(self):
        raise NotImplementedError

    def get_trading_calendar(self):
        raise NotImplementedError

    def get_yield_curve(self, start_date, end_date, tenor=None):
        raise NotImplementedError

    def get_risk_free_rate(self, start_date, end_date):
        raise NotImplementedError

    def get_dividend(self, order_book_id):
        raise NotImplementedError

    def get_split(self, order_book_id):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def get_settle_price(self, instrument, date):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt,
                     skip_suspended=True, include_now=False, adjust_type="pre", adjust_orig=None):
        raise NotImplementedError

    def current_snapshot(self, instrument, frequency, dt):
        raise NotImplementedError

    def get_trading_minutes_for(self, instrument, trading_dt):
        raise NotImplementedError

    def available_data_range(self, frequency):
        raise NotImplementedError

    def get_margin_info(self, instrument):
        raise NotImplementedError

    def get_commission_info(self, instrument):
        raise NotImplementedError

    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        raise NotImplementedError

    def is_suspended(self, order_book_id, dates):
        raise NotImplementedError

    def is_st_stock(self, order_book_id, dates):
        raise NotImplementedError


class AbstractAccount(object):
    """A trading account: cash, positions and their valuation."""

    def get_state(self):
        raise NotImplementedError

    def set_state(self, state):
        raise NotImplementedError

    def fast_forward(self, orders, trades):
        raise NotImplementedError


class AbstractPosition(object):
    """The holding of one instrument in one account."""

    def get_state(self):
        raise NotImplementedError

    def set_state(self, state):
        raise NotImplementedError


class AbstractPersistProvider(object):
    """Stores the bytes of persisted objects under text keys."""

    def store(self, key, value):
        raise NotImplementedError

    def load(self, key, large_file=False):
        """The stored bytes of ``key``, or None."""
        raise NotImplementedError


class AbstractStrategyLoader(object):
    """Fills a scope (a dict) with the names of a strategy."""

    def load(self, scope, safe_mode=False):
        raise NotImplementedError
