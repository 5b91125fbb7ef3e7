"""One run of a small host over the native bases and over the plain-Python
reference the benchmark times against: both must tell the same story."""

import datetime

import pytest

from accounts_market import DE_LISTED, LISTED, SECOND


def native():
    from talvery.model.dolvenar import BaseAccount
    from talvery.model.trade import Trade
    from talvery.model.trimbaud import BasePosition, Positions
    return BaseAccount, BasePosition, Positions, Trade


def reference():
    from reference.accounts import PyBaseAccount, PyBasePosition, PyPositions, PyTrade
    return PyBaseAccount, PyBasePosition, PyPositions, PyTrade


def run(market, bases):
    account_base, position_base, positions_cls, trade_cls = bases
    story = []

    class Position(position_base):
        def __init__(self, order_book_id):
            super(Position, self).__init__(order_book_id)
            self.quantity = 0

        @property
        def market_value(self):
            return self.quantity * self.last_price

        def apply_trade(self, trade):
            self.quantity += trade.last_quantity

    class Account(account_base):
        def register_event(self):
            story.append(("registered", self.cash))

        @property
        def type(self):
            return "STOCK"

        @property
        def total_value(self):
            return self.cash + self.market_value

    class Fill(trade_cls):
        pass

    trade_cls._trade_id_gen = iter(range(100, 200))
    positions = positions_cls(Position)
    account = Account(1000, positions)
    for order_book_id, amount in [(LISTED, 100), (SECOND, 50), (LISTED, 20)]:
        t = trade_cls.__from_create__(1, 10.0, amount, "BUY", "OPEN", order_book_id, tax=0.5)
        positions.get_or_create(order_book_id).apply_trade(t)
        story.append(("trade", repr(t).split("(", 1)[1], t.exec_id))
    story.append(("fill", Fill.__from_create__(2, 1, 1, "SELL", "CLOSE", LISTED).exec_id, type(Fill._trade_id_gen)))
    positions[DE_LISTED]
    story.append(("account", repr(account).split("(", 1)[1], account.market_value, account.cash))
    positions[LISTED].update_last_price()
    market.set_last_price(LISTED, float("nan"))
    market.set_last_price(SECOND, 9)
    positions[SECOND].update_last_price()
    story.append(("prices", positions[LISTED].last_price, positions[SECOND].last_price, account.market_value))
    for trading_dt in (datetime.datetime(2016, 1, 4), datetime.datetime(2016, 1, 5)):
        market.trading_dt = trading_dt
        story.append(("de-listed", positions[DE_LISTED].is_de_listed(), positions[LISTED].is_de_listed()))
    story.append(("deprecated", account.pnl, account.portfolio_value, positions[LISTED].total_trades))
    for call in (lambda: account_base(1), lambda: position_base(), lambda: trade_cls.__from_create__(1, tax=2),
                 lambda: positions_cls(), lambda: positions.get_or_create(), lambda: account.fast_forward(None)):
        with pytest.raises(Exception) as e:
            call()
        story.append(("error", type(e.value).__name__, str(e.value).split(".", 1)[-1], e.value.args == ()))
    return story


def test_native_and_reference_agree(make_env, make_instrument, recording_logger, trade_ids):
    stories, logs = [], []
    for bases in (native(), reference()):
        from accounts_market import PRICES
        instruments = {i: make_instrument(i, real=True) for i in (LISTED, SECOND)}
        instruments[DE_LISTED] = make_instrument(DE_LISTED, real=True, de_listed_date="2016-01-05")
        market = make_env(instruments=instruments, last_prices=PRICES)
        saved = vars(bases[3]).get("_trade_id_gen")
        try:
            stories.append(run(market, bases))
        finally:
            bases[3]._trade_id_gen = saved
        logs.append(recording_logger.texts())
        recording_logger.clear()
    assert stories[0] == stories[1]
    assert logs[0] == logs[1] and len(logs[0]) == 3
