"""Plain-Python account base, position base, position container and trade
record with the contract of talvery.model.dolvenar, talvery.model.trimbaud and
talvery.model.trade: the tests run the same host subclasses over both, the
benchmark times one against the other."""

from talvery.environment import Environment
from talvery.interface import AbstractAccount, AbstractPosition
from talvery.utils import id_gen
from talvery.utils.i18n import gettext as _
from talvery.utils.logger import user_system_log
from talvery.utils.repr import properties, property_repr


class PyBaseAccount(AbstractAccount):
    __abandon_properties__ = ["portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"]

    AGGRESSIVE_UPDATE_LAST_PRICE = False

    __repr__ = property_repr

    def __init__(self, total_cash, positions, backward_trade_set=None, register_event=True):
        self._positions = positions
        self._frozen_cash = 0
        self._total_cash = total_cash
        self._backward_trade_set = set() if backward_trade_set is None else backward_trade_set
        self._transaction_cost = 0
        if register_event:
            self.register_event()

    def register_event(self):
        raise NotImplementedError

    def fast_forward(self, orders, trades=[]):
        raise NotImplementedError

    @property
    def type(self):
        raise NotImplementedError

    @property
    def total_value(self):
        raise NotImplementedError

    def get_state(self):
        raise NotImplementedError

    def set_state(self, state):
        raise NotImplementedError

    @property
    def positions(self):
        return self._positions

    @property
    def frozen_cash(self):
        return self._frozen_cash

    @property
    def cash(self):
        return self._total_cash - self._frozen_cash

    @property
    def market_value(self):
        return sum(position.market_value for position in self._positions.values())

    @property
    def transaction_cost(self):
        return self._transaction_cost

    @property
    def portfolio_value(self):
        user_system_log.warn(_("[abandon] {} is no longer used.").format("account.portfolio_value"))
        return self.total_value

    @property
    def starting_cash(self):
        user_system_log.warn(_("[abandon] {} is no longer used.").format("account.starting_cash"))
        return 0

    @property
    def daily_returns(self):
        user_system_log.warn(_("[abandon] {} is no longer used.").format("account.daily_returns"))
        return 0

    @property
    def total_returns(self):
        user_system_log.warn(_("[abandon] {} is no longer used.").format("account.total_returns"))
        return 0

    @property
    def pnl(self):
        user_system_log.warn(_("[abandon] {} is no longer used.").format("account.pnl"))
        return 0


class PyPositions(dict):
    def __init__(self, position_cls):
        super(PyPositions, self).__init__()
        self._position_cls = position_cls
        self._cached_positions = {}

    def __missing__(self, key):
        if key not in self._cached_positions:
            self._cached_positions[key] = self._position_cls(key)
        return self._cached_positions[key]

    def get_or_create(self, order_book_id):
        if order_book_id not in self:
            self[order_book_id] = self._position_cls(order_book_id)
        return self[order_book_id]


class PyBasePosition(AbstractPosition):
    __abandon_properties__ = ["total_orders", "total_trades"]

    NaN = float("NaN")

    def __init__(self, order_book_id):
        self._env = Environment.get_instance()
        self._order_book_id = order_book_id
        self._instrument = self._env.get_instrument(order_book_id)
        self._last_price = float("NaN")

    def get_state(self):
        raise NotImplementedError

    def set_state(self, state):
        raise NotImplementedError

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def market_value(self):
        raise NotImplementedError

    @property
    def transaction_cost(self):
        raise NotImplementedError

    @property
    def type(self):
        raise NotImplementedError

    @property
    def last_price(self):
        if self._last_price == self._last_price:
            return self._last_price
        return Environment.get_instance().get_last_price(self._order_book_id)

    def update_last_price(self):
        price = Environment.get_instance().get_last_price(self._order_book_id)
        if price == price:
            self._last_price = price

    def is_de_listed(self):
        instrument = Environment.get_instance().get_instrument(self._order_book_id)
        current_date = Environment.get_instance().trading_dt
        if instrument.de_listed_date is None:
            return False
        return current_date >= instrument.de_listed_date

    def apply_settlement(self):
        raise NotImplementedError

    def apply_trade(self, trade):
        raise NotImplementedError

    def output_json(self):
        raise NotImplementedError

    @property
    def total_orders(self):
        user_system_log.warn(_("[abandon] {} is no longer valid.").format("position.total_orders"))
        return 0

    @property
    def total_trades(self):
        user_system_log.warn(_("[abandon] {} is no longer valid.").format("position.total_trades"))
        return 0


class PyTrade(object):
    __repr__ = property_repr

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id, commission=0.,
                        tax=0., trade_id=None, close_today_amount=0, frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def trading_datetime(self):
        return self._trading_dt

    @property
    def datetime(self):
        return self._calendar_dt

    @property
    def order_id(self):
        return self._order_id

    @property
    def last_price(self):
        return self._price

    @property
    def last_quantity(self):
        return self._amount

    @property
    def commission(self):
        return self._commission

    @property
    def tax(self):
        return self._tax

    @property
    def transaction_cost(self):
        return self._tax + self._commission

    @property
    def side(self):
        return self._side

    @property
    def position_effect(self):
        return self._position_effect

    @property
    def exec_id(self):
        return self._trade_id

    @property
    def frozen_price(self):
        return self._frozen_price

    @property
    def close_today_amount(self):
        return self._close_today_amount

    def __simple_object__(self):
        return properties(self)

    def output_json(self):
        raise NotImplementedError
