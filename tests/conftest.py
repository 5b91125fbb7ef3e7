"""Shared fixtures: the host side of a run, in small recording form.

- ``recording_logger``: every call of ``user_log``, ``user_system_log`` and
  ``system_log`` while the test runs (``.calls``, ``.of(...)``, ``.texts(...)``).
- ``data_proxy``: a ``RecordingDataProxy``; it records every call and answers
  from what the test configured (``add_instrument``, ``answer``, ``answer_by_key``).
- ``phase``: ``with phase(EXECUTION_PHASE.ON_BAR): ...`` (or ``phase("ON_BAR")``)
  runs code inside an execution phase; ``phase.run(p, fn, *args)`` calls one function.
- ``env``: an ``Environment`` over ``data_proxy`` with a recording broker and
  portfolio, torn down after the test; ``make_env(**kwargs)`` builds one with
  other settings (``config=dict(frequency="1m")``, ``calendar_dt=...``).
- ``python_child``: ``python_child(code, *args, input=None)`` runs ``code`` in a
  new interpreter that imports the same talvery (and finds tools/ and tests/),
  for tests that pass only by not crashing; gives the ``CompletedProcess``.
- ``make_instrument``: a ``talvery.model.instrument.Instrument`` from a record;
  ``real=False`` gives a plain stand-in with the same attributes instead, for
  tests of the host side that must not depend on the native class.
- ``host_decorator``: a host's decorator, ``functools.wraps`` over a call passed
  straight through; ``wrapper_loop``: two functions ``(f, g)`` whose
  ``__wrapped__`` name each other; ``endless_wrapped``: an object whose
  ``__wrapped__`` is a new such object at every read.

C++ modules are imported inside the fixtures only, so a test of one module
still collects while another module is missing.
"""

import datetime
import functools
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

_NOT_SET = object()


# -- recording stubs ----------------------------------------------------------------

class Recorder(object):
    """Records calls of its operations as ``(name, args, kwargs)`` and answers
    from configured values: a callable answer is called with the call's
    arguments, any other answer is returned as is."""

    def __init__(self, **answers):
        self.calls = []
        self._answers = dict(answers)

    def answer(self, name, value):
        self._answers[name] = value
        return self

    def answer_by_key(self, name, mapping, default=None):
        """Answer ``name`` by looking its first argument up in ``mapping``."""
        mapping = dict(mapping)
        self._answers[name] = lambda key, *a, **k: mapping.get(key, default)
        return self

    def calls_of(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]

    def _call(self, name, default, args, kwargs):
        self.calls.append((name, args, kwargs))
        answer = self._answers.get(name, _NOT_SET)
        if answer is _NOT_SET:
            return default(*args, **kwargs) if callable(default) else default
        return answer(*args, **kwargs) if callable(answer) else answer


def _op(name, default=None):
    def method(self, *args, **kwargs):
        d = getattr(self, "_default_" + name, None) if default is None else default
        return self._call(name, d, args, kwargs)
    method.__name__ = name
    return method


class RecordingDataProxy(Recorder):
    """A data proxy answering by ``order_book_id``.

    Without a configured answer: ``instruments`` looks the added instruments up
    by id, then symbol (a list gives a list); ``all_instruments`` lists them,
    filtered by type; ``sector``/``industry`` list the ids of the stocks with
    that code; ``is_suspended`` is False; the previous/next trading date is the
    date moved by n calendar days, as a pandas Timestamp (or moved along
    ``trading_dates`` when set); everything else answers None.
    """

    def __init__(self, instruments=(), trading_dates=None, **answers):
        super(RecordingDataProxy, self).__init__(**answers)
        self._by_id = {}
        self._by_symbol = {}
        self.trading_dates = trading_dates
        for ins in instruments:
            self.add_instrument(ins)

    def add_instrument(self, ins):
        self._by_id[ins.order_book_id] = ins
        symbol = getattr(ins, "symbol", None)
        if symbol is not None:
            self._by_symbol.setdefault(symbol, ins)
        return ins

    def _lookup(self, key):
        if not isinstance(key, str):
            return None
        return self._by_id.get(key) or self._by_symbol.get(key)

    def _default_instruments(self, id_or_symbols):
        if isinstance(id_or_symbols, str):
            return self._lookup(id_or_symbols)
        return [i for i in (self._lookup(k) for k in id_or_symbols) if i is not None]

    def _default_all_instruments(self, types=None, dt=None):
        return [i for i in self._by_id.values() if types is None or i.type in types]

    def _default_sector(self, code):
        return [i.order_book_id for i in self._by_id.values()
                if i.type == "CS" and getattr(i, "sector_code", None) == code]

    def _default_industry(self, code):
        return [i.order_book_id for i in self._by_id.values()
                if i.type == "CS" and getattr(i, "industry_code", None) == code]

    def _default_is_suspended(self, order_book_id, date):
        return False

    def _shift(self, date, n):
        import pandas as pd
        ts = pd.Timestamp(date)
        if self.trading_dates is None:
            return ts + pd.Timedelta(days=n)
        days = [pd.Timestamp(d) for d in self.trading_dates]
        if n < 0:
            earlier = [d for d in days if d < ts]
            return earlier[n] if len(earlier) >= -n else None
        later = [d for d in days if d > ts]
        return later[n - 1] if len(later) >= n else None

    def _default_get_previous_trading_date(self, date, n=1):
        return self._shift(date, -n)

    def _default_get_next_trading_date(self, date, n=1):
        return self._shift(date, n)

    instruments = _op("instruments")
    all_instruments = _op("all_instruments")
    sector = _op("sector")
    industry = _op("industry")
    is_suspended = _op("is_suspended")
    get_previous_trading_date = _op("get_previous_trading_date")
    get_next_trading_date = _op("get_next_trading_date")
    get_trading_dates = _op("get_trading_dates")
    history_bars = _op("history_bars")
    fast_history = _op("fast_history")
    get_bar = _op("get_bar")
    get_prev_close = _op("get_prev_close")
    get_prev_settlement = _op("get_prev_settlement")
    get_dividend = _op("get_dividend")
    get_yield_curve = _op("get_yield_curve")
    current_snapshot = _op("current_snapshot")


class RecordingBroker(Recorder):
    """``get_open_orders()`` answers [] unless configured."""
    get_open_orders = _op("get_open_orders", default=list)
    cancel_order = _op("cancel_order")


class RecordingPortfolio(Recorder):
    """``order(...)`` answers None unless configured; ``accounts`` is a plain dict."""

    def __init__(self, accounts=None, **answers):
        super(RecordingPortfolio, self).__init__(**answers)
        self.accounts = dict(accounts or {})

    order = _op("order")


class RecordedLog(object):
    def __init__(self, calls):
        self.calls = calls            # talvery.utils.logger.LogCall entries

    def of(self, logger=None, level=None):
        """Calls of one logger ("system_log", ...) and/or one level ("warning", ...)."""
        return [c for c in self.calls
                if (logger is None or c.logger == logger) and (level is None or c.level == level)]

    def texts(self, logger=None, level=None):
        return [c.text for c in self.of(logger, level)]

    def clear(self):
        del self.calls[:]


class PhaseControl(object):
    def _member(self, phase):
        if isinstance(phase, str):
            from talvery.const import EXECUTION_PHASE
            return EXECUTION_PHASE[phase]
        return phase

    def __call__(self, phase):
        from talvery.execution_context import ExecutionContext
        return ExecutionContext(self._member(phase))

    def run(self, phase, func, *args, **kwargs):
        with self(phase):
            return func(*args, **kwargs)


# -- fixtures ---------------------------------------------------------------------

@pytest.fixture
def recording_logger():
    from talvery.utils import logger
    with logger.record() as calls:
        yield RecordedLog(calls)


@pytest.fixture
def data_proxy():
    return RecordingDataProxy()


@pytest.fixture
def phase():
    from talvery.execution_context import ExecutionContext
    ExecutionContext.reset()
    yield PhaseControl()
    ExecutionContext.reset()


TRADING_DT = datetime.datetime(2016, 1, 4, 15, 0)


@pytest.fixture
def make_env(data_proxy):
    from talvery.environment import Environment
    Environment.reset()

    def make(**kwargs):
        kwargs.setdefault("data_proxy", data_proxy)
        kwargs.setdefault("broker", RecordingBroker())
        kwargs.setdefault("portfolio", RecordingPortfolio())
        kwargs.setdefault("calendar_dt", TRADING_DT)
        kwargs.setdefault("trading_dt", kwargs["calendar_dt"])
        return Environment(**kwargs)

    yield make
    Environment.reset()


@pytest.fixture
def env(make_env):
    return make_env()


@pytest.fixture(scope="session")
def python_child():
    import talvery
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(talvery.__file__)))
    here = os.path.dirname(os.path.abspath(__file__))
    path = [package_root, os.path.join(here, os.pardir, "tools"), here, os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p))

    def run(code, *args, input=None):
        return subprocess.run([sys.executable, "-c", code] + [str(a) for a in args], input=input,
                              capture_output=True, text=True, env=env)

    return run


_DATE_KEYS = {"listed_date": "1990-01-01", "de_listed_date": "2999-12-31", "maturity_date": "2999-12-31"}


@pytest.fixture
def make_instrument():
    def make(order_book_id="000001.XSHE", real=True, **fields):
        record = dict(order_book_id=order_book_id, symbol=fields.pop("symbol", order_book_id),
                      type=fields.pop("type", "CS"), listed_date="2000-01-04",
                      de_listed_date="0000-00-00", round_lot=100.0)
        record.update(fields)
        if real:
            from talvery.model.instrument import Instrument
            return Instrument(record)
        ns = SimpleNamespace(**record)
        for key, none_value in _DATE_KEYS.items():
            v = getattr(ns, key, None)
            if isinstance(v, str):
                v = none_value if v == "0000-00-00" else v
                setattr(ns, key, datetime.datetime.strptime(v, "%Y-%m-%d"))
        return ns

    return make


# -- wrapper chains ----------------------------------------------------------------

def _host_decorator(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)
    return wrapper


@pytest.fixture
def host_decorator():
    return _host_decorator


@pytest.fixture
def wrapper_loop():
    def f():
        pass

    def g():
        pass

    f.__wrapped__ = g
    g.__wrapped__ = f
    return f, g


class _Endless(object):
    @property
    def __wrapped__(self):
        return _Endless()


@pytest.fixture
def endless_wrapped():
    return _Endless()
