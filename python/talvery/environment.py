"""The run's environment: the one object through which the core reaches the
data proxy, broker, portfolio, configuration, event bus and clock of a run.

Creating an ``Environment`` makes it the instance that
``Environment.get_instance()`` answers; ``Environment.reset()`` (or
``env.close()``) tears it down again.
"""

import math
from types import SimpleNamespace

from talvery.events import EventBus

_BASE_DEFAULTS = dict(
    frequency="1d",
    run_type=None,          # RUN_TYPE.BACKTEST when talvery.const is available
    accounts=None,          # {"STOCK": 100000.0}
    start_date=None,
    end_date=None,
    benchmark=None,
    margin_multiplier=1,
)


def make_config(**base):
    """A run configuration with ``config.base.<name>`` for the given values,
    the others taking their defaults; further names are kept as given."""
    values = dict(_BASE_DEFAULTS)
    values.update(base)
    if values["run_type"] is None:
        try:
            from talvery.const import RUN_TYPE
            values["run_type"] = RUN_TYPE.BACKTEST
        except ImportError:
            pass
    if values["accounts"] is None:
        values["accounts"] = {"STOCK": 100000.0}
    return SimpleNamespace(base=SimpleNamespace(**values))


class Environment(object):
    _env = None

    def __init__(self, config=None, data_proxy=None, broker=None, portfolio=None,
                 event_bus=None, calendar_dt=None, trading_dt=None, universe=(),
                 plot_store=None, instruments=None, last_prices=None,
                 can_cancel=None):
        if config is None:
            config = make_config()
        elif isinstance(config, dict):
            config = make_config(**config)
        self.config = config
        self.data_proxy = data_proxy
        self.broker = broker
        self.portfolio = portfolio
        self.event_bus = event_bus if event_bus is not None else EventBus()
        self.calendar_dt = calendar_dt
        self.trading_dt = trading_dt if trading_dt is not None else calendar_dt
        self.plot_store = plot_store
        self.plots = []                     # (calendar_dt, series_name, value)
        self._instruments = dict(instruments or {})
        self._last_prices = dict(last_prices or {})
        self._can_cancel = can_cancel
        self.universe_updates = []          # every set handed to update_universe
        self.set_universe(universe)
        Environment._env = self

    # -- the instance ------------------------------------------------------

    @classmethod
    def get_instance(cls):
        env = Environment._env
        if env is None:
            raise RuntimeError(
                "no run environment is set up: create talvery.environment.Environment(...) first")
        return env

    @classmethod
    def reset(cls):
        Environment._env = None

    def close(self):
        if Environment._env is self:
            Environment._env = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- universe ----------------------------------------------------------

    def set_universe(self, universe):
        """Makes ``universe`` the run's: an object with ``get()`` and
        ``update(ids)`` (a ``StrategyUniverse``, which can only be built once the
        environment exists), or the ids themselves."""
        if (hasattr(universe, "get") and hasattr(universe, "update")
                and not isinstance(universe, (set, frozenset, dict))):
            self._universe_obj = universe
            self._universe = None
        else:
            self._universe_obj = None
            self._universe = set(universe or ())

    def get_universe(self):
        """A new set of the universe's ids: the caller may change it freely."""
        if self._universe_obj is not None:
            return set(self._universe_obj.get())
        return set(self._universe)

    def update_universe(self, ids):
        ids = set(ids)
        self.universe_updates.append(set(ids))
        if self._universe_obj is not None:
            self._universe_obj.update(ids)
        else:
            self._universe = ids

    # -- orders --------------------------------------------------------------

    def can_cancel_order(self, order):
        if self._can_cancel is not None:
            return bool(self._can_cancel(order)) if callable(self._can_cancel) else bool(self._can_cancel)
        is_final = getattr(order, "is_final", None)
        if callable(is_final):
            return not is_final()
        return order is not None

    # -- plots ---------------------------------------------------------------

    def add_plot(self, series_name, value):
        self.plots.append((self.calendar_dt, series_name, value))
        if self.plot_store is not None:
            self.plot_store.add_plot(self.calendar_dt, series_name, value)

    # -- instruments and prices ----------------------------------------------

    def get_instrument(self, order_book_id):
        if order_book_id in self._instruments:
            return self._instruments[order_book_id]
        if self.data_proxy is not None:
            return self.data_proxy.instruments(order_book_id)
        return None

    def set_last_price(self, order_book_id, price):
        self._last_prices[order_book_id] = price

    def get_last_price(self, order_book_id):
        """The last known price; NaN when none is known."""
        if order_book_id in self._last_prices:
            return self._last_prices[order_book_id]
        proxy = self.data_proxy
        getter = getattr(proxy, "get_last_price", None) if proxy is not None else None
        if callable(getter):
            price = getter(order_book_id)
            if price is not None:
                return price
        return math.nan
