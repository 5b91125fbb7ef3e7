"""Odd objects handed to the bases' members give Python errors, never a crash;
run in a child interpreter, which also shuts down with accounts, positions
and trades still alive and holding one another."""

import os
import subprocess
import sys

import talvery

CHILD = r'''
import gc, datetime, weakref
from talvery.environment import Environment
from talvery.model.dolvenar import BaseAccount
from talvery.model.trimbaud import BasePosition, Positions
from talvery.model.trade import Trade

def outcome(fn):
    try:
        fn()
    except BaseException as e:
        return type(e).__name__
    return "ok"

results = []
check = lambda name, fn: results.append("%s %s" % (name, outcome(fn)))

class NoNext(object):
    def __iter__(self):
        return self

check("no-env trade", lambda: Trade.__from_create__(1, 1.0, 1, "B", "O", "A"))
check("no-env position", lambda: BasePosition("A"))
env = Environment(calendar_dt=datetime.datetime(2016, 1, 4))
for bad in (NoNext(), 5, None, object(), iter(()), "ab"):
    Trade._trade_id_gen = bad
    check("draw over %s" % type(bad).__name__, lambda: Trade.__from_create__(1, 1.0, 1, "B", "O", "A"))
from_create = vars(Trade)["__from_create__"].__func__
draw = vars(Trade)["trade_id_gen"].__func__
check("factory on a non-class", lambda: from_create(5, 1, 1.0, 1, "B", "O", "A"))
check("factory on a builtin class", lambda: from_create(int, 1, 1.0, 1, "B", "O", "A"))
check("draw on a non-class", lambda: draw(5))
check("draw on a builtin class", lambda: draw(int))
check("getter on None", lambda: vars(Trade)["order_book_id"].fget(None))
check("cost on an int", lambda: vars(Trade)["transaction_cost"].fget(5))
check("last price on None", lambda: vars(BasePosition)["last_price"].fget(None))
check("update on None", lambda: BasePosition.update_last_price(None))
check("market value on None", lambda: vars(BaseAccount)["market_value"].fget(None))
check("cash on an object", lambda: vars(BaseAccount)["cash"].fget(object()))
check("missing on a plain dict", lambda: vars(Positions)["__missing__"]({}, "A"))
check("positions without values", lambda: BaseAccount(0, 5, register_event=False).market_value)
check("values not iterable", lambda: BaseAccount(0, type("V", (), {"values": lambda s: 5})(),
                                                   register_event=False).market_value)

class Pos(BasePosition):
    market_value = 1.0

class Acc(BaseAccount):
    def register_event(self):
        self.me = self

# cycles through the account, its container, a position and a trade
for _ in range(200):
    p = Positions(Pos)
    a = Acc(1.0, p)
    pos = p.get_or_create("A")
    pos.account = a
    pos.trade = Trade.__from_create__(1, 1.0, 1, "B", "O", "A")
    pos.trade.owner = pos
    p.self = p
r = weakref.ref(a)
del a, p, pos
gc.collect()
results.append("collected %s" % (r() is None))
keep = Acc(2.0, Positions(Pos))
keep.positions.get_or_create("B").account = keep
print("\n".join(results))
'''


def test_odd_objects_give_python_errors():
    package_root = os.path.dirname(os.path.dirname(talvery.__file__))
    env = dict(os.environ, PYTHONPATH=package_root)
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = dict(line.rsplit(" ", 1) for line in done.stdout.splitlines())
    assert lines == {
        "no-env trade": "RuntimeError",
        "no-env position": "RuntimeError",
        "draw over NoNext": "ok",
        "draw over int": "ok",
        "draw over NoneType": "ok",
        "draw over object": "ok",
        "draw over tuple_iterator": "ok",
        "draw over str": "ok",
        "factory on a non-class": "TypeError",
        "factory on a builtin class": "AttributeError",
        "draw on a non-class": "AttributeError",
        "draw on a builtin class": "TypeError",
        "getter on None": "AttributeError",
        "cost on an int": "AttributeError",
        "last price on None": "AttributeError",
        "update on None": "AttributeError",
        "market value on None": "AttributeError",
        "cash on an object": "AttributeError",
        "missing on a plain dict": "AttributeError",
        "positions without values": "AttributeError",
        "values not iterable": "TypeError",
        "collected": "True",
    }
