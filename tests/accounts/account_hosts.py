"""A stock account and position written over talvery's bases the way the
host's own accounts are: they fill in the abstract members, add fields of
their own, call the bases through super(), subscribe to trade events and
keep what pickling must not carry out of their pickled state."""

from talvery.const import DEFAULT_ACCOUNT_TYPE, SIDE
from talvery.environment import Environment
from talvery.events import EVENT
from talvery.model.dolvenar import BaseAccount
from talvery.model.trimbaud import BasePosition


class StockPosition(BasePosition):
    def __init__(self, order_book_id):
        super(StockPosition, self).__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0.
        self._transaction_cost = 0.

    def get_state(self):
        return {"order_book_id": self._order_book_id, "quantity": self._quantity,
                "avg_price": self._avg_price, "last_price": self._last_price}

    def set_state(self, state):
        assert state["order_book_id"] == self._order_book_id
        self._quantity = state["quantity"]
        self._avg_price = state["avg_price"]
        self._last_price = state["last_price"]

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK

    @property
    def quantity(self):
        return self._quantity

    @property
    def market_value(self):
        return 0 if self._quantity == 0 else self._quantity * self.last_price

    @property
    def transaction_cost(self):
        return self._transaction_cost

    @property
    def last_price(self):
        # a host may refine the base's rule and still lean on it
        price = super(StockPosition, self).last_price
        return self._avg_price if price != price else price

    def apply_trade(self, trade):
        self._transaction_cost += trade.transaction_cost
        if trade.side == SIDE.BUY:
            cost = self._avg_price * self._quantity + trade.last_price * trade.last_quantity
            self._quantity += trade.last_quantity
            self._avg_price = cost / self._quantity
        else:
            self._quantity -= trade.last_quantity
        self._last_price = trade.last_price

    def apply_settlement(self):
        self.update_last_price()

    def output_json(self):
        return dict(self.get_state(), market_value=self.market_value)

    # the environment is the run's, not the position's: it is found again
    # when the position is restored
    def __getstate__(self):
        state = self.__dict__.copy()
        del state["_env"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._env = Environment.get_instance()


class StockAccount(BaseAccount):
    def __init__(self, total_cash, positions, *args, **kwargs):
        self.registered = 0
        super(StockAccount, self).__init__(total_cash, positions, *args, **kwargs)

    def register_event(self):
        # the base calls this once its fields are set
        self.registered += 1
        self.cash_at_registration = self.cash
        Environment.get_instance().event_bus.add_listener(EVENT.TRADE, self._on_trade)

    def _on_trade(self, event):
        self._apply_trade(event.trade)

    def _apply_trade(self, trade):
        if trade.exec_id in self._backward_trade_set:
            return
        self._positions.get_or_create(trade.order_book_id).apply_trade(trade)
        sign = -1 if trade.side == SIDE.BUY else 1
        self._total_cash += sign * trade.last_price * trade.last_quantity - trade.transaction_cost
        self._transaction_cost += trade.transaction_cost
        self._backward_trade_set.add(trade.exec_id)

    def fast_forward(self, orders, trades=[]):
        for trade in trades:
            self._apply_trade(trade)
        if orders is not None:
            self._frozen_cash = sum(o.frozen for o in orders)

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK

    @property
    def total_value(self):
        return self.cash + self.market_value

    @property
    def dividend_receivable(self):
        return 0

    def get_state(self):
        return {"total_cash": self._total_cash, "transaction_cost": self._transaction_cost,
                "positions": {k: p.get_state() for k, p in self._positions.items()},
                "backward_trade_set": sorted(self._backward_trade_set)}

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        self._transaction_cost = state["transaction_cost"]
        self._backward_trade_set = set(state["backward_trade_set"])
        self._positions.clear()
        for order_book_id, position_state in state["positions"].items():
            self._positions.get_or_create(order_book_id).set_state(position_state)
