"""Accounts, positions and trades: talvery's BaseAccount, BasePosition,
Positions and Trade against plain-Python classes that behave the same
(tests/reference/accounts.py), each under the same host subclasses.

    PYTHONPATH=python:tools:tests .venv/bin/python bench/bench_accounts.py [--quick]

Each case runs both in this process and prints the time per call and the
ratio plain / native. It reports and never fails.
"""

import datetime
import sys
import traceback

from _paths import per_call_ns

N_POSITIONS = 300


def case(name, native, plain, n):
    a = per_call_ns(native, n, 7)
    b = per_call_ns(plain, n, 7)
    print("%-52s native %9.1f ns   plain %9.1f ns   plain/native %5.2f" % (name, a, b, b / a))


def loop(fn):
    def run(n):
        for _ in range(n):
            fn()
    return run


def hosts(bases):
    """The same host account and position over either set of bases."""
    account_base, position_base, positions_cls = bases

    class Position(position_base):
        def __init__(self, order_book_id):
            super(Position, self).__init__(order_book_id)
            self._quantity = 100

        @property
        def market_value(self):
            return self._quantity * self.last_price

    class Held(object):
        def __init__(self, value):
            self.market_value = value

    class Account(account_base):
        def register_event(self):
            pass

    ids = ["%06d.XSHE" % i for i in range(N_POSITIONS)]
    priced = positions_cls(Position)
    for order_book_id in ids:
        priced.get_or_create(order_book_id).update_last_price()
    stored = positions_cls(Held)
    for k, order_book_id in enumerate(ids):
        stored[order_book_id] = Held(1000.0 + k)
    return Account(1e6, priced), Account(1e6, stored), priced[ids[0]]


def main():
    from talvery.environment import Environment
    from talvery.model.dolvenar import BaseAccount
    from talvery.model.trade import Trade
    from talvery.model.trimbaud import BasePosition, Positions
    from reference.accounts import PyBaseAccount, PyBasePosition, PyPositions, PyTrade

    quick = "--quick" in sys.argv
    ids = ["%06d.XSHE" % i for i in range(N_POSITIONS)]
    Environment(calendar_dt=datetime.datetime(2016, 1, 4, 15), last_prices={i: 10.0 + k for k, i in enumerate(ids)})

    native_priced, native_stored, native_position = hosts((BaseAccount, BasePosition, Positions))
    plain_priced, plain_stored, plain_position = hosts((PyBaseAccount, PyBasePosition, PyPositions))
    assert native_priced.market_value == plain_priced.market_value
    assert native_stored.market_value == plain_stored.market_value

    n = 200 if quick else 3000
    case("market_value, %d positions (quantity * last_price)" % N_POSITIONS,
         loop(lambda: native_priced.market_value), loop(lambda: plain_priced.market_value), n)
    case("market_value, %d positions (stored values)" % N_POSITIONS,
         loop(lambda: native_stored.market_value), loop(lambda: plain_stored.market_value), n)

    n = 20000 if quick else 500000
    case("BasePosition.last_price (stored price)",
         loop(lambda: native_position.last_price), loop(lambda: plain_position.last_price), n)

    n = 5000 if quick else 100000
    nf, pf = Trade.__from_create__, PyTrade.__from_create__
    case("Trade.__from_create__ (id drawn)",
         loop(lambda: nf(1, 10.5, 300, "BUY", "OPEN", "000001.XSHE", commission=5.0)),
         loop(lambda: pf(1, 10.5, 300, "BUY", "OPEN", "000001.XSHE", commission=5.0)), n)
    case("Trade.__from_create__ (id given)",
         loop(lambda: nf(1, 10.5, 300, "BUY", "OPEN", "000001.XSHE", trade_id=7)),
         loop(lambda: pf(1, 10.5, 300, "BUY", "OPEN", "000001.XSHE", trade_id=7)), n)
    nt, pt = nf(1, 10.5, 300, "BUY", "OPEN", "A", tax=1.0), pf(1, 10.5, 300, "BUY", "OPEN", "A", tax=1.0)
    n = 20000 if quick else 500000
    case("Trade.transaction_cost", loop(lambda: nt.transaction_cost), loop(lambda: pt.transaction_cost), n)


if __name__ == "__main__":
    try:
        main()
    except Exception:
        traceback.print_exc()
    sys.exit(0)
