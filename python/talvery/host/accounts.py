"""The stock account, its positions and the portfolio of a daily run.

``StockPosition`` and ``StockAccount`` fill in the abstract members of
``BasePosition`` and ``BaseAccount``; the bases keep the cash, the positions
container (``Positions``), the last prices and the de-listing test. The
account follows the run through the event bus: fills (``TRADE``), dividends
and splits on their ex-dates (``PRE_BEFORE_TRADING``), today's prices
(``PRE_BAR``) and de-listings (``SETTLEMENT``).
"""

from talvery.const import DEFAULT_ACCOUNT_TYPE, POSITION_EFFECT, SIDE
from talvery.environment import Environment
from talvery.events import EVENT
from talvery.model.dolvenar import BaseAccount
from talvery.model.order import Order
from talvery.model.trimbaud import BasePosition, Positions
from talvery.utils.exception import VXInvalidArgument
from talvery.utils.logger import user_system_log
from talvery.utils.sorvel import convert_dict_to_json, convert_json_to_dict

TRADABLE_TYPES = ("CS", "ETF", "LOF", "FenjiA", "FenjiB", "FenjiMu")


class StockPosition(BasePosition):
    def __init__(self, order_book_id):
        super(StockPosition, self).__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0.0
        self._transaction_cost = 0.0

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK

    @property
    def quantity(self):
        return self._quantity

    @property
    def avg_price(self):
        return self._avg_price

    @property
    def market_value(self):
        return self._quantity * self.last_price if self._quantity else 0.0

    @property
    def transaction_cost(self):
        return self._transaction_cost

    def apply_trade(self, trade):
        quantity = trade.last_quantity
        if trade.side == SIDE.BUY:
            cost = self._avg_price * self._quantity + trade.last_price * quantity
            self._avg_price = cost / (self._quantity + quantity)
            self._quantity += quantity
        else:
            self._quantity -= quantity
        self._transaction_cost += trade.transaction_cost
        self._last_price = trade.last_price

    def apply_split(self, ratio):
        self._quantity = int(round(self._quantity * ratio))
        self._avg_price /= ratio
        self._last_price /= ratio

    def apply_settlement(self):
        self.update_last_price()

    def get_state(self):
        return {"quantity": self._quantity, "avg_price": self._avg_price, "last_price": self._last_price,
                "transaction_cost": self._transaction_cost}

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._avg_price = state["avg_price"]
        self._last_price = state["last_price"]
        self._transaction_cost = state["transaction_cost"]

    def output_json(self):
        return dict(self.get_state(), order_book_id=self.order_book_id, market_value=self.market_value)


class StockAccount(BaseAccount):
    """Cash and stock positions; dividends are paid in cash on the ex-date."""

    def __init__(self, total_cash):
        self._actions = {}
        super(StockAccount, self).__init__(total_cash, Positions(StockPosition), set())

    def register_event(self):
        bus = Environment.get_instance().event_bus
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._on_before_trading)
        bus.add_listener(EVENT.PRE_BAR, self._on_bar)
        bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK

    @property
    def total_value(self):
        return self.cash + self.market_value

    def _on_trade(self, event):
        self._apply_trade(event.trade)

    def _apply_trade(self, trade):
        if trade.exec_id in self._backward_trade_set:
            return
        self._backward_trade_set.add(trade.exec_id)
        self._positions.get_or_create(trade.order_book_id).apply_trade(trade)
        value = trade.last_price * trade.last_quantity
        self._total_cash += (-value if trade.side == SIDE.BUY else value) - trade.transaction_cost
        self._transaction_cost += trade.transaction_cost

    def _corporate_actions(self, order_book_id):
        """{ex-date as YYYYMMDD: (cash per share, split ratio)} of one instrument, read once."""
        actions = self._actions.get(order_book_id)
        if actions is None:
            proxy = Environment.get_instance().data_proxy
            actions = {}
            dividends = proxy.get_dividend(order_book_id)
            for row in (() if dividends is None else dividends):
                per_share = float(row["dividend_cash_before_tax"]) / float(row["round_lot"])
                actions[int(row["ex_dividend_date"])] = (per_share, 1.0)
            splits = proxy.get_split(order_book_id)
            for row in (() if splits is None else splits):
                day = int(row["ex_date"]) // 1000000
                actions[day] = (actions.get(day, (0.0, 1.0))[0], float(row["split_factor"]))
            self._actions[order_book_id] = actions
        return actions

    def _on_before_trading(self, event):
        dt = Environment.get_instance().trading_dt
        today = dt.year * 10000 + dt.month * 100 + dt.day
        for order_book_id, position in list(self._positions.items()):
            action = self._corporate_actions(order_book_id).get(today)
            if action is not None and position.quantity:
                cash, ratio = action
                self._total_cash += cash * position.quantity  # paid on the shares held before the split
                if ratio != 1.0:
                    position.apply_split(ratio)

    def _on_bar(self, event):
        for position in self._positions.values():
            position.update_last_price()

    def _on_settlement(self, event):
        for order_book_id, position in list(self._positions.items()):
            if position.quantity == 0:
                del self._positions[order_book_id]
            elif position.is_de_listed():
                # what a de-listed holding was last worth comes back as cash
                user_system_log.warn("{} is de-listed: {} shares closed at {}".format(
                    order_book_id, position.quantity, position.last_price))
                self._total_cash += position.market_value
                del self._positions[order_book_id]
            else:
                position.apply_settlement()

    def fast_forward(self, orders, trades=()):
        for trade in trades:
            self._apply_trade(trade)

    def get_state(self):
        return convert_dict_to_json({
            "total_cash": self._total_cash, "transaction_cost": self._transaction_cost,
            "positions": {k: p.get_state() for k, p in self._positions.items()},
        }).encode("utf-8")

    def set_state(self, state):
        state = convert_json_to_dict(state.decode("utf-8"))
        self._total_cash = state["total_cash"]
        self._transaction_cost = state["transaction_cost"]
        self._positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self._positions.get_or_create(order_book_id).set_state(position_state)


class Portfolio(object):
    """The run's one stock account; ``order`` turns a quantity or a target into an ``Order``."""

    def __init__(self, starting_cash, broker):
        self.starting_cash = starting_cash
        self.accounts = {DEFAULT_ACCOUNT_TYPE.STOCK.name: StockAccount(starting_cash)}
        self._broker = broker

    @property
    def stock_account(self):
        return self.accounts[DEFAULT_ACCOUNT_TYPE.STOCK.name]

    @property
    def positions(self):
        return self.stock_account.positions

    @property
    def cash(self):
        return self.stock_account.cash

    @property
    def market_value(self):
        return self.stock_account.market_value

    @property
    def total_value(self):
        return self.stock_account.total_value

    def order(self, order_book_id, quantity, style, target=False):
        """Buys or sells the difference (``target``: to ``quantity`` shares) in
        whole lots; selling a whole holding may leave an odd lot. Nothing to
        trade gives None."""
        env = Environment.get_instance()
        instrument = env.data_proxy.instruments(order_book_id) if isinstance(order_book_id, str) else order_book_id
        if instrument is None:
            raise VXInvalidArgument("unknown instrument {}".format(order_book_id))
        if instrument.type not in TRADABLE_TYPES:
            raise VXInvalidArgument("{} is a {} instrument; this back-test trades stocks and listed funds".format(
                instrument.order_book_id, instrument.type))
        position = self.positions.get(instrument.order_book_id)
        held = position.quantity if position is not None else 0
        amount = quantity - held if target else quantity
        if amount != -held:
            lot = instrument.round_lot or 1
            amount = int(amount / lot) * lot
        if amount == 0:
            return None
        order = Order(instrument.order_book_id, abs(amount), SIDE.BUY if amount > 0 else SIDE.SELL, style,
                      POSITION_EFFECT.OPEN if amount > 0 else POSITION_EFFECT.CLOSE,
                      calendar_dt=env.calendar_dt, trading_dt=env.trading_dt)
        self._broker.submit_order(order, self.stock_account)
        return order
