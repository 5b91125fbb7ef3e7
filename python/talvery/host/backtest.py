"""Runs a strategy day by day over a data bundle with talvery's own parts.

    python -m talvery.host.backtest STRATEGY.py BUNDLE_DIR [--start DATE] [--end DATE]
        [--cash 100000] [--benchmark 000300.XSHG] [--commission 0.0008] [--persist DIR]

Host code: it only wires the compiled modules together (see ``talvery.host``).
A trading day is four steps, each published on the event bus as PRE_x, x and
POST_x: before trading, the bar, after trading and settlement. The strategy's
``before_trading``, ``handle_bar`` and ``after_trading`` listen to
BEFORE_TRADING, BAR and AFTER_TRADING and run in their execution phase; the
account, the universe and the persistence listen to the bus as well. With a
persistence folder the context, the universe, the account and the run's own
record and its progress are persisted in real time (after each step), and a run started again
over the same folder resumes after the last step it finished.

A strategy error (in loading it or in one of its functions) ends the run with
``CustomException``, whose error holds the strategy's traceback;
``main`` prints it and exits with the status of its ``EXIT_CODE``.
"""

import argparse
import datetime
import linecache
import sys
import time
import traceback

import numpy as np

from talvery.api import ferrask, lorvane
from talvery.const import DEFAULT_ACCOUNT_TYPE, EXC_TYPE, EXECUTION_PHASE, EXIT_CODE, PERSIST_MODE
from talvery.core.morquell import FileStrategyLoader
from talvery.core.pellmira import StrategyContext
from talvery.core.ulmarest import StrategyUniverse
from talvery.data.quendor import BaseDataSource
from talvery.environment import Environment, make_config
from talvery.events import EVENT, Event
from talvery.execution_context import ExecutionContext
from talvery.host.accounts import Portfolio
from talvery.host.broker import Broker
from talvery.host.data_proxy import DataProxy
from talvery.utils.exception import CustomError, CustomException, is_system_exc
from talvery.utils.glimmard import PlotStore
from talvery.utils.hollisk import DiskPersistProvider
from talvery.utils.nuvaret import (
    convert_date_to_date_int,
    convert_dt_to_int,
    convert_int_to_date,
    convert_int_to_datetime,
)
from talvery.utils.risk import Risk
from talvery.utils.sorvel import convert_dict_to_json, convert_json_to_dict
from talvery.utils.wextrin import PersistHelper

STEPS = ("before_trading", "bar", "after_trading", "settlement")
STEP_EVENTS = {
    "before_trading": (EVENT.PRE_BEFORE_TRADING, EVENT.BEFORE_TRADING, EVENT.POST_BEFORE_TRADING),
    "bar": (EVENT.PRE_BAR, EVENT.BAR, EVENT.POST_BAR),
    "after_trading": (EVENT.PRE_AFTER_TRADING, EVENT.AFTER_TRADING, EVENT.POST_AFTER_TRADING),
    "settlement": (EVENT.PRE_SETTLEMENT, EVENT.SETTLEMENT, EVENT.POST_SETTLEMENT),
}
OPEN, CLOSE = datetime.time(9, 30), datetime.time(15, 0)
EXIT_STATUS = {EXIT_CODE.EXIT_SUCCESS: 0, EXIT_CODE.EXIT_USER_ERROR: 1, EXIT_CODE.EXIT_INTERNAL_ERROR: 2}


def strategy_scope():
    """The names a strategy sees: the API of ``lorvane`` and the order functions of ``ferrask``."""
    scope = {name: getattr(lorvane, name) for name in lorvane.__all__}
    scope.update((name, getattr(ferrask, name)) for name in ferrask.__all__)
    return scope


class _Shown(object):
    """A local variable of a failed frame as it printed then: the text is shown
    after the run's environment, which some values print through, is gone."""

    def __init__(self, value):
        try:
            self._text = repr(value)
        except Exception:
            self._text = None

    def __repr__(self):
        if self._text is None:
            raise ValueError("unprintable")
        return self._text


def strategy_exception(exc, strategy_file):
    """The ``CustomException`` of an exception out of a strategy function: its
    frames in the strategy's file, with their local variables. Blamed on the
    system when the exception is tagged a system error (a fault behind the API)."""
    error = CustomError()
    try:
        error.set_msg(str(exc))
    except Exception:
        error.set_msg("")
    error.set_exc(type(exc), exc, exc.__traceback__)
    error.error_type = EXC_TYPE.SYSTEM_EXC if is_system_exc(exc) else EXC_TYPE.USER_EXC
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == strategy_file:
            error.add_stack_info(code.co_filename, tb.tb_lineno, code.co_name,
                                 linecache.getline(code.co_filename, tb.tb_lineno).strip(),
                                 {name: _Shown(value) for name, value in tb.tb_frame.f_locals.items()})
        tb = tb.tb_next
    return CustomException(error)


def exit_code_of(exc):
    """The ``EXIT_CODE`` of a run that ended with ``exc`` (None: a run that ended well)."""
    if exc is None:
        return EXIT_CODE.EXIT_SUCCESS
    if isinstance(exc, CustomException):
        exc = exc.error.exc_val
    return EXIT_CODE.EXIT_INTERNAL_ERROR if is_system_exc(exc) else EXIT_CODE.EXIT_USER_ERROR


class Progress(object):
    """The last step the run finished, (YYYYMMDD, step): persisted on its own,
    as it changes at every step."""

    def __init__(self):
        self.done = None

    def get_state(self):
        return convert_dict_to_json({"done": self.done}).encode("utf-8")

    def set_state(self, state):
        done = convert_json_to_dict(state.decode("utf-8"))["done"]
        self.done = tuple(done) if done else None


class RunRecord(object):
    """What the run has recorded, persisted with the context: each settled
    day's total value and benchmark close, the trades and the plotted points.
    Days and times are kept as date integers (YYYYMMDD, YYYYMMDDHHMMSS), which
    keeps the state small. It grows all run long, so its text is made again
    only after something may have changed it (``touch``)."""

    def __init__(self, plot_store):
        self.days, self.values, self.benchmark, self.trades = [], [], [], []
        self._plots = plot_store
        self._state = None

    def touch(self):
        self._state = None

    def add_trade(self, event):
        self.trades.append(event.trade.__simple_object__())
        self._state = None

    def add_day(self, day, value, benchmark_close):
        self.days.append(day)
        self.values.append(value)
        self.benchmark.append(benchmark_close)
        self._state = None

    def get_state(self):
        if self._state is None:
            plots = {name: [[convert_dt_to_int(dt), value] for dt, value in points.items()]
                     for name, points in self._plots.get_plots().items()}
            self._state = convert_dict_to_json({"days": self.days, "values": self.values,
                                                "benchmark": self.benchmark, "trades": self.trades,
                                                "plots": plots}).encode("utf-8")
        return self._state

    def set_state(self, state):
        state = convert_json_to_dict(state.decode("utf-8"))
        self.days, self.values, self.benchmark = state["days"], state["values"], state["benchmark"]
        self.trades = state["trades"]
        for name, points in state["plots"].items():
            for dt, value in points:
                self._plots.add_plot(convert_int_to_datetime(dt), name, value)
        self._state = None


class Result(object):
    """The outcome of a run: the daily series, the trades, the final portfolio and the metrics."""

    def __init__(self, backtest, record, metrics, seconds):
        portfolio = Environment.get_instance().portfolio
        self.strategy_file = backtest.strategy_file
        self.starting_cash = backtest.starting_cash
        self.benchmark_id = backtest.benchmark
        self.days = [convert_int_to_date(day).date() for day in record.days]
        self.values, self.benchmark = record.values, record.benchmark
        self.trades = record.trades
        self.plots = backtest.env.plot_store.get_plots()
        self.metrics = metrics
        self.cash = portfolio.cash
        self.market_value = portfolio.market_value
        self.final_value = portfolio.total_value
        self.positions = {oid: p.quantity for oid, p in portfolio.positions.items()}
        # (day, step) of the persisted run this one went on from, or None
        done = backtest.resumed_after
        self.resumed_after = None if done is None else (convert_int_to_date(done[0]).date(), done[1])
        self.days_run = backtest.days_run
        self.seconds = seconds


class Backtest(object):
    """One run of one strategy. ``bundle`` is a bundle directory or an open ``BaseDataSource``."""

    def __init__(self, strategy_file, bundle, start_date=None, end_date=None, starting_cash=100000.0,
                 benchmark="000300.XSHG", commission_rate=0.0008, persist_dir=None, context_vars=None):
        self.strategy_file = strategy_file
        self.starting_cash = starting_cash
        self.benchmark = benchmark
        self.source = bundle if isinstance(bundle, BaseDataSource) else BaseDataSource(bundle)
        self.proxy = proxy = DataProxy(self.source)
        calendar = proxy.trading_calendar
        self.days = proxy.get_trading_dates(start_date or calendar[0], end_date or calendar[-1])
        if not self.days:
            raise ValueError("no trading day from {} to {} in the bundle".format(start_date, end_date))

        self.env = env = Environment(
            config=make_config(start_date=self.days[0], end_date=self.days[-1], benchmark=benchmark,
                               accounts={DEFAULT_ACCOUNT_TYPE.STOCK.name: starting_cash}),
            data_proxy=proxy, plot_store=PlotStore())
        self.universe = StrategyUniverse()
        env.set_universe(self.universe)
        env.broker = Broker(commission_rate)
        env.portfolio = Portfolio(starting_cash, env.broker)
        self.context = StrategyContext()
        for name, value in (context_vars or {}).items():
            setattr(self.context, name, value)
        self.record = RunRecord(env.plot_store)
        self.progress = Progress()

        bus = env.event_bus
        self.scope = FileStrategyLoader(strategy_file).load(strategy_scope())
        for name, event, phase in (("before_trading", EVENT.BEFORE_TRADING, EXECUTION_PHASE.BEFORE_TRADING),
                                   ("handle_bar", EVENT.BAR, EXECUTION_PHASE.ON_BAR),
                                   ("after_trading", EVENT.AFTER_TRADING, EXECUTION_PHASE.AFTER_TRADING)):
            if callable(self.scope.get(name)):
                bus.add_listener(event, self._strategy_listener(self.scope[name], phase, name == "handle_bar"))
        bus.add_listener(EVENT.TRADE, self.record.add_trade)
        bus.add_listener(EVENT.SETTLEMENT, self._record_day)   # after the account has settled

        self.persist_helper = None
        if persist_dir is not None:
            self.persist_helper = PersistHelper(DiskPersistProvider(persist_dir), bus, PERSIST_MODE.REAL_TIME)
            for key, obj in (("context", self.context), ("universe", self.universe),
                             ("stock_account", env.portfolio.stock_account), ("run", self.record),
                             ("progress", self.progress)):
                self.persist_helper.register(key, obj)
        self.resumed_after = None
        self.days_run = 0

    def _call_strategy(self, func, *args):
        try:
            func(self.context, *args)
        except Exception as exc:
            raise strategy_exception(exc, self.strategy_file)
        finally:
            self.record.touch()     # the strategy may have plotted

    def _strategy_listener(self, func, phase, with_bars):
        bars = self.proxy.bars

        def listener(event):
            with ExecutionContext(phase, bars):
                if with_bars:
                    self._call_strategy(func, bars)
                else:
                    self._call_strategy(func)
        return listener

    def _record_day(self, event):
        self.record.add_day(convert_date_to_date_int(self.env.trading_dt), self.env.portfolio.total_value,
                            float(self.proxy.bars[self.benchmark].close))

    def _set_clock(self, day, at):
        self.env.calendar_dt = self.env.trading_dt = datetime.datetime.combine(day, at)

    def _run_step(self, day, step):
        self._set_clock(day, OPEN if step == "before_trading" else CLOSE)
        pre, event, post = STEP_EVENTS[step]
        bus = self.env.event_bus
        bus.publish_event(Event(pre))
        bus.publish_event(Event(event))
        self.progress.done = (convert_date_to_date_int(day), step)
        bus.publish_event(Event(post))

    def _pending_steps(self):
        done = self.progress.done
        key = None if done is None else (done[0], STEPS.index(done[1]))
        return [(day, step) for day in self.days for i, step in enumerate(STEPS)
                if key is None or (convert_date_to_date_int(day), i) > key]

    def run(self, progress=None):
        """Runs the days not run yet and gives the ``Result``. ``progress(done, total, day, value)``
        is called after each settled day."""
        started = time.perf_counter()
        env = self.env
        self._set_clock(self.days[0], OPEN)
        if callable(self.scope.get("init")):
            with ExecutionContext(EXECUTION_PHASE.ON_INIT):
                self._call_strategy(self.scope["init"])
        env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
        if self.persist_helper is not None:
            self.persist_helper.restore()
            self.resumed_after = self.progress.done
            env.event_bus.publish_event(Event(EVENT.POST_SYSTEM_RESTORED))

        steps = self._pending_steps()
        total = sum(step == "settlement" for _, step in steps)
        today = None
        for day, step in steps:
            if day != today:
                self.proxy.bars.update_dt(datetime.datetime.combine(day, CLOSE))
                today = day
            self._run_step(day, step)
            if step == "settlement":
                self.days_run += 1
                if progress is not None:
                    progress(self.days_run, total, day, self.record.values[-1])
        with ExecutionContext(EXECUTION_PHASE.FINALIZED):
            env.event_bus.publish_event(Event(EVENT.POST_STRATEGY_RUN))
        return Result(self, self.record, self._metrics(), time.perf_counter() - started)

    def _metrics(self):
        """``Risk.all()`` over the daily returns of the settled days against the benchmark's."""
        record = self.record
        if not record.values:
            return {}
        values, closes = np.asarray(record.values, dtype=float), np.asarray(record.benchmark, dtype=float)
        first, last = convert_int_to_date(record.days[0]).date(), convert_int_to_date(record.days[-1]).date()
        returns = values / np.concatenate(([self.starting_cash], values[:-1])) - 1
        base = self.proxy.get_prev_close(self.benchmark, first)
        if base != base:    # no close before the bundle's first day: the benchmark starts at its first close
            base = closes[0]
        bench_returns = closes / np.concatenate(([base], closes[:-1])) - 1
        risk_free_rate = self.source.get_risk_free_rate(first, last)
        return Risk(returns, bench_returns, risk_free_rate, (last - first).days + 1).all()

    def close(self):
        ExecutionContext.reset()
        self.env.close()


def run(strategy_file, bundle, progress=None, **options):
    """Runs ``strategy_file`` over ``bundle`` (see ``Backtest``) and gives the ``Result``;
    the run's environment is torn down afterwards, also on failure."""
    backtest = None
    try:
        backtest = Backtest(strategy_file, bundle, **options)
        return backtest.run(progress)
    finally:
        if backtest is not None:
            backtest.close()
        else:
            Environment.reset()


def failure_text(exc):
    """What a user reads of a run that failed with ``exc``: the strategy traceback
    and, for a fault of the system, the traceback behind it as well."""
    if not isinstance(exc, CustomException):
        return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)).rstrip()
    error = exc.error
    text = repr(error)
    if exit_code_of(exc) == EXIT_CODE.EXIT_INTERNAL_ERROR:
        text += "\n\nThe error arose inside talvery or the host:\n" + "".join(
            traceback.format_exception(error.exc_type, error.exc_val, error.exc_tb)).rstrip()
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m talvery.host.backtest",
                                     description="Back-test a strategy file over a talvery data bundle.")
    parser.add_argument("strategy")
    parser.add_argument("bundle")
    parser.add_argument("--start", help="first day (default: the bundle's first trading day)")
    parser.add_argument("--end", help="last day (default: the bundle's last trading day)")
    parser.add_argument("--cash", type=float, default=100000.0, help="starting cash (default %(default)s)")
    parser.add_argument("--benchmark", default="000300.XSHG", help="benchmark index (default %(default)s)")
    parser.add_argument("--commission", type=float, default=0.0008,
                        help="commission, a fraction of the traded value (default %(default)s)")
    parser.add_argument("--persist", metavar="DIR", help="persist the run in DIR, and resume it from there")
    args = parser.parse_args(argv)
    try:
        result = run(args.strategy, args.bundle, start_date=args.start, end_date=args.end,
                     starting_cash=args.cash, benchmark=args.benchmark, commission_rate=args.commission,
                     persist_dir=args.persist)
    except CustomException as exc:
        print(failure_text(exc), file=sys.stderr)
        return EXIT_STATUS[exit_code_of(exc)]
    except (OSError, ValueError, RuntimeError) as exc:   # a missing file or bundle, an empty period
        print("{}: {}".format(parser.prog, exc), file=sys.stderr)
        return EXIT_STATUS[EXIT_CODE.EXIT_USER_ERROR]
    print("{} over {} to {}: {} trades, final value {:,.2f} (cash {:,.2f}, market value {:,.2f})".format(
        args.strategy, result.days[0], result.days[-1], len(result.trades), result.final_value,
        result.cash, result.market_value))
    for name, value in result.metrics.items():
        print("  {:<28} {: .6f}".format(name, value))
    return EXIT_STATUS[EXIT_CODE.EXIT_SUCCESS]


if __name__ == "__main__":
    sys.exit(main())
