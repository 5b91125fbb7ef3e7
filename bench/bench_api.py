"""The strategy API: talvery's published functions against plain-Python
versions of the same wrapper and bodies, over the same host stand-ins.

    PYTHONPATH=python:tools:tests .venv/bin/python bench/bench_api.py [--quick]

Cases, each timed in this process, best of three, per call:
- the classification wrapper alone over a no-op function (the path every
  API call takes when nothing fails), and the two failure paths;
- one full published call of get_order, history_bars and order, through the
  stand-ins' phase check and argument checker. The stand-ins' own time (their
  wrappers over a body that does nothing, plus the host calls the body makes)
  is shown apart, and the ratio is taken over what is left: the system's share;
- all_instruments over 4,000 stocks, both table shapes.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # numpy's idle BLAS threads compete for the cores we time

import datetime
import inspect
import sys
from functools import wraps
from types import FunctionType

import pandas as pd

from _paths import best_in_turns, per_call_ns

import talvery.api.ferrask as ferrask
import talvery.api.lorvane as lorvane
from talvery.const import EXC_TYPE, EXECUTION_PHASE
from talvery.environment import Environment, make_config
from talvery.execution_context import ExecutionContext
from talvery.model.instrument import Instrument
from talvery.model.order import LimitOrder, MarketOrder, Order, OrderStyle
from talvery.utils import unwrapper
from talvery.utils.arg_checker import apply_rules, verify_that
from talvery.utils.exception import EXC_EXT_NAME, VXInvalidArgument, patch_system_exc, patch_user_exc

TRADING = (EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.OPEN_AUCTION, EXECUTION_PHASE.ON_BAR,
           EXECUTION_PHASE.ON_TICK, EXECUTION_PHASE.AFTER_TRADING, EXECUTION_PHASE.SCHEDULED)
WITH_INIT = (EXECUTION_PHASE.ON_INIT,) + TRADING


# -- plain Python: the wrapper ---------------------------------------------------------

def py_api_exc_patch(func):
    if isinstance(func, FunctionType):
        @wraps(func)
        def deco(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except VXInvalidArgument:
                raise
            except Exception as e:
                if isinstance(e, TypeError):
                    exc_info = sys.exc_info()
                    try:
                        inspect.getcallargs(unwrapper(func), *args, **kwargs)
                    except TypeError:
                        t, v, tb = exc_info
                        raise patch_user_exc(v.with_traceback(tb))
                if getattr(e, EXC_EXT_NAME, EXC_TYPE.NOTSET) == EXC_TYPE.NOTSET:
                    patch_system_exc(e)
                raise
        return deco
    return func


# -- plain Python: the bodies ------------------------------------------------------------

def py_assure_order_book_id(id_or_ins):
    if isinstance(id_or_ins, Instrument):
        return id_or_ins.order_book_id
    elif isinstance(id_or_ins, str):
        return Environment.get_instance().data_proxy.instruments(id_or_ins).order_book_id
    raise VXInvalidArgument("unsupported order_book_id type")


def py_cal_style(price, style):
    if price is None and style is None:
        return MarketOrder()
    if style is not None:
        if not isinstance(style, OrderStyle):
            raise RuntimeError
        return style
    if isinstance(price, OrderStyle):
        return price
    return LimitOrder(price)


@py_api_exc_patch
@ExecutionContext.enforce_phase(*TRADING)
def py_get_order(order):
    return order


@py_api_exc_patch
@ExecutionContext.enforce_phase(*TRADING)
@apply_rules(verify_that("order_book_id").is_valid_instrument(),
             verify_that("bar_count").is_instance_of(int).is_greater_than(0),
             verify_that("frequency").is_valid_frequency(),
             verify_that("fields").are_valid_fields(lorvane.names.VALID_HISTORY_FIELDS, ignore_none=True),
             verify_that("skip_suspended").is_instance_of(bool),
             verify_that("include_now").is_instance_of(bool),
             verify_that("adjust_type").is_in({"pre", "none", "post"}))
def py_history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, include_now=False,
                    adjust_type="pre"):
    order_book_id = py_assure_order_book_id(order_book_id)
    env = Environment.get_instance()
    dt = env.calendar_dt
    if frequency[-1] == "m" and env.config.base.frequency == "1d":
        raise VXInvalidArgument("can not get minute history in day back test")
    if adjust_type not in ("pre", "post", "none"):
        raise RuntimeError("invalid adjust_type")
    if frequency == "1d":
        sys_frequency = Environment.get_instance().config.base.frequency
        if ((sys_frequency in ["1m", "tick"] and not include_now) or
                ExecutionContext.phase() == EXECUTION_PHASE.BEFORE_TRADING):
            dt = env.data_proxy.get_previous_trading_date(env.trading_dt.date())
            include_now = False
        if sys_frequency == "1d":
            include_now = False
    if fields is None:
        fields = ["datetime", "open", "high", "low", "close", "volume"]
    return env.data_proxy.history_bars(order_book_id, bar_count, frequency, fields, dt,
                                       skip_suspended=skip_suspended, include_now=include_now,
                                       adjust_type=adjust_type, adjust_orig=env.trading_dt)


@py_api_exc_patch
@apply_rules(verify_that("quantity").is_number())
def py_order(order_book_id, quantity, price=None, style=None):
    style = py_cal_style(price, style)
    orders = Environment.get_instance().portfolio.order(order_book_id, quantity, style)
    if isinstance(orders, Order):
        return [orders]
    return orders


@py_api_exc_patch
@ExecutionContext.enforce_phase(*WITH_INIT)
@apply_rules(verify_that("type").are_valid_fields(lorvane.names.VALID_INSTRUMENT_TYPES, ignore_none=True),
             verify_that("date").is_valid_date(ignore_none=True))
def py_all_instruments(type=None, date=None):
    env = Environment.get_instance()
    if date is None:
        dt = env.trading_dt
    else:
        dt = pd.Timestamp(date).to_pydatetime()
        if env.trading_dt < dt:
            dt = env.trading_dt
    if type is not None:
        if isinstance(type, str):
            type = [type]
        types = set()
        for t in type:
            if t == "Stock":
                types.add("CS")
            elif t == "Fund":
                types.update(["ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"])
            else:
                types.add(t)
    else:
        types = None
    result = [i for i in env.data_proxy.all_instruments(types, dt)
              if i.type != "CS" or not env.data_proxy.is_suspended(i.order_book_id, dt)]
    if types is not None and len(types) == 1:
        return pd.DataFrame([i.__dict__ for i in result])
    return pd.DataFrame([[i.order_book_id, i.symbol, i.type, i.listed_date, i.de_listed_date] for i in result],
                        columns=["order_book_id", "symbol", "type", "listed_date", "de_listed_date"])


# -- the host: a small proxy and portfolio ----------------------------------------------

class Proxy(object):
    def __init__(self, instruments):
        self._by_id = {i.order_book_id: i for i in instruments}
        self._all = list(instruments)
        self.bars = object()

    def instruments(self, key):
        return self._by_id.get(key)

    def history_bars(self, order_book_id, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        return self.bars

    def get_previous_trading_date(self, date, n=1):
        return date - datetime.timedelta(days=n)

    def all_instruments(self, types, dt):
        return self._all

    def is_suspended(self, order_book_id, dt):
        return order_book_id.endswith("7.XSHE")


class Portfolio(object):
    def order(self, order_book_id, quantity, style, target=False):
        return ORDER


ORDER = Order("000001.XSHE", 100)


def make_instruments(n):
    out = []
    for k in range(n):
        out.append(Instrument({"order_book_id": "%06d.XSHE" % k, "symbol": "S%d" % k, "type": "CS",
                               "listed_date": "2000-01-04", "de_listed_date": "0000-00-00", "round_lot": 100.0,
                               "board_type": "MainBoard", "exchange": "XSHE"}))
    return out


# -- timing -------------------------------------------------------------------------

def per_call_pair(native, plain, n, rounds=7):
    """Both timed in alternating rounds, best of each."""
    return best_in_turns([lambda: per_call_ns(native, n, 1), lambda: per_call_ns(plain, n, 1)], rounds)


def caller(fn, args, kwargs=None, unroll=10):
    """run(n) calls fn(*args, **kwargs) n times, spelled out as a plain call on
    local names and unrolled, so the loop's own share stays small."""
    kwargs = dict(kwargs or {})
    ns = {"fn": fn, "args": tuple(args), "kwargs": kwargs}
    setup = ["    f = fn"]
    names = []
    for i in range(len(args)):
        setup.append("    x%d = args[%d]" % (i, i))
        names.append("x%d" % i)
    for i, key in enumerate(kwargs):
        setup.append("    y%d = kwargs[%r]" % (i, key))
        names.append("%s=y%d" % (key, i))
    code = ("def run(n):\n" + "\n".join(setup) + "\n    for _ in range(n):\n"
            + ("        f(%s)\n" % ", ".join(names)) * unroll)
    exec(code, ns)
    return lambda n: ns["run"](n // unroll)


def failing_caller(fn, args, exc, unroll=10):
    ns = {"fn": fn, "args": tuple(args), "exc": exc}
    setup = ["    f, E = fn, exc"] + ["    x%d = args[%d]" % (i, i) for i in range(len(args))]
    call = "f(%s)" % ", ".join("x%d" % i for i in range(len(args)))
    code = ("def run(n):\n" + "\n".join(setup) + "\n    for _ in range(n):\n"
            + ("        try:\n            %s\n        except E:\n            pass\n" % call) * unroll)
    exec(code, ns)
    return lambda n: ns["run"](n // unroll)


def show(name, native, plain):
    print("%-52s native %9.1f ns   plain %9.1f ns   plain/native %5.2f" % (name, native, plain, plain / native))


def wrapper_cases(n):
    def noop(a, b=None):
        return a

    native, plain = lorvane.api_exc_patch(noop), py_api_exc_patch(noop)
    bare = per_call_ns(caller(noop, (1,)), n, 7)
    a, b = per_call_pair(caller(native, (1,)), caller(plain, (1,)), n)
    bare = min(bare, per_call_ns(caller(noop, (1,)), n, 7))
    show("classification wrapper alone, over a no-op function", a - bare, b - bare)
    print("%-52s (a call through it less the bare call of the function, %.1f ns)" % ("", bare))
    show("  f(1) through the wrapper, the function's own call in", a, b)
    show("  f(1, b=2) through the wrapper",
         *per_call_pair(caller(native, (1,), {"b": 2}), caller(plain, (1,), {"b": 2}), n))

    def raising(a):
        raise RuntimeError(a)

    m = max(n // 20, 1000)
    show("  failure path: RuntimeError tagged SYSTEM_EXC",
         *per_call_pair(failing_caller(lorvane.api_exc_patch(raising), (1,), RuntimeError),
                        failing_caller(py_api_exc_patch(raising), (1,), RuntimeError), m))
    show("  failure path: unbound call, TypeError probed",
         *per_call_pair(failing_caller(lorvane.api_exc_patch(raising), (1, 2), TypeError),
                        failing_caller(py_api_exc_patch(raising), (1, 2), TypeError), m // 5))


def full_call_case(name, native, plain, args, standins, host_calls, n):
    show(name, *per_call_pair(caller(native, args), caller(plain, args), n))
    wrappers = per_call_ns(caller(standins, args), n, 7)
    host = per_call_ns(host_calls, n, 7)
    print("%-52s %9.1f ns   (their wrappers over a body that does nothing %.1f ns, host calls %.1f ns)"
          % ("  the stand-ins' own time", wrappers + host, wrappers, host))
    body_native, body_plain = per_call_pair(caller(unwrapper(native), args), caller(unwrapper(plain), args), n)
    show("  the bodies alone, host calls included", body_native, body_plain)
    wrap_native, wrap_plain = WRAPPER_COST
    own_native, own_plain = body_native - host + wrap_native, body_plain - host + wrap_plain
    print("%-52s native %9.1f ns   plain %9.1f ns   plain/native %5.2f"
          % ("  system's share: body less host calls, + wrapper", own_native, own_plain,
             own_plain / max(own_native, 1e-9)))


WRAPPER_COST = (0.0, 0.0)


def full_call_cases(n):
    global WRAPPER_COST

    def noop(a):
        return a

    bare = per_call_ns(caller(noop, (1,)), n, 7)
    a, b = per_call_pair(caller(lorvane.api_exc_patch(noop), (1,)), caller(py_api_exc_patch(noop), (1,)), n)
    WRAPPER_COST = (max(a - bare, 0.0), max(b - bare, 0.0))

    instruments = make_instruments(10)
    proxy = Proxy(instruments)
    env = Environment(config=make_config(frequency="1d"), data_proxy=proxy, portfolio=Portfolio(),
                      calendar_dt=datetime.datetime(2016, 1, 4, 15), trading_dt=datetime.datetime(2016, 1, 4, 15))
    order = object()
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        # get_order: the phase check alone
        noop_get_order = ExecutionContext.enforce_phase(*TRADING)(lambda order: order)
        full_call_case("get_order(order), full published call", lorvane.get_order, py_get_order, (order,),
                       noop_get_order, lambda k: None, n)

        # history_bars: phase check, seven rules, the id lookup and the proxy
        def hb_noop(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, include_now=False,
                    adjust_type="pre"):
            pass
        standins = ExecutionContext.enforce_phase(*TRADING)(apply_rules(
            verify_that("order_book_id").is_valid_instrument(),
            verify_that("bar_count").is_instance_of(int).is_greater_than(0),
            verify_that("frequency").is_valid_frequency(),
            verify_that("fields").are_valid_fields(lorvane.names.VALID_HISTORY_FIELDS, ignore_none=True),
            verify_that("skip_suspended").is_instance_of(bool),
            verify_that("include_now").is_instance_of(bool),
            verify_that("adjust_type").is_in({"pre", "none", "post"}))(hb_noop))

        def hb_host(k):
            for _ in range(k):
                e = Environment.get_instance()
                e.data_proxy.instruments("000001.XSHE")
                Environment.get_instance()
                Environment.get_instance()
                ExecutionContext.phase()
                e.data_proxy.history_bars("000001.XSHE", 5, "1d", ["close"], e.calendar_dt, skip_suspended=True,
                                          include_now=False, adjust_type="pre", adjust_orig=e.trading_dt)

        full_call_case("history_bars('000001.XSHE', 5, '1d'), full call", lorvane.history_bars, py_history_bars,
                       ("000001.XSHE", 5, "1d"), standins, hb_host, n // 4)

        # order: one rule, the order style and the portfolio
        def order_noop(order_book_id, quantity, price=None, style=None):
            pass
        order_standins = apply_rules(verify_that("quantity").is_number())(order_noop)

        def order_host(k):
            for _ in range(k):
                MarketOrder()
                Environment.get_instance().portfolio.order("000001.XSHE", 100, None)

        full_call_case("order('000001.XSHE', 100), full published call", ferrask.order, py_order,
                       ("000001.XSHE", 100), order_standins, order_host, n // 2)
    env.close()


def all_instruments_cases(n_stocks, repeat):
    instruments = make_instruments(n_stocks)
    env = Environment(data_proxy=Proxy(instruments), calendar_dt=datetime.datetime(2016, 1, 4, 15))
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        pd.testing.assert_frame_equal(lorvane.all_instruments(), py_all_instruments())
        pd.testing.assert_frame_equal(lorvane.all_instruments("CS"), py_all_instruments("CS"))
        show("all_instruments() over %d stocks (instrument table)" % n_stocks,
             *per_call_pair(caller(lorvane.all_instruments, (), unroll=1),
                            caller(py_all_instruments, (), unroll=1), repeat, 3))
        show("all_instruments('CS') over %d stocks (record table)" % n_stocks,
             *per_call_pair(caller(lorvane.all_instruments, ("CS",), unroll=1),
                            caller(py_all_instruments, ("CS",), unroll=1), repeat, 3))
        proxy = env.data_proxy
        frame_only = per_call_ns(caller(lambda: pd.DataFrame(
            [[i.order_book_id, i.symbol, i.type, i.listed_date, i.de_listed_date] for i in instruments],
            columns=["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]), (), unroll=1), repeat, 5)
        suspension = per_call_ns(caller(lambda: [proxy.is_suspended(i.order_book_id, None) for i in instruments], (),
                                     unroll=1), repeat, 5)
        print("%-52s %9.1f ns   (pandas building the table %.0f ns, the proxy's suspension answers %.0f ns)"
              % ("  of which outside the system, about", frame_only + suspension, frame_only, suspension))
    env.close()


def main():
    quick = "--quick" in sys.argv
    n = 20000 if quick else 400000
    wrapper_cases(n)
    full_call_cases(n // 10)
    all_instruments_cases(4000, 2 if quick else 10)


if __name__ == "__main__":
    try:
        main()
    except Exception:           # a benchmark reports; it never fails the build
        import traceback
        traceback.print_exc()
    sys.exit(0)
