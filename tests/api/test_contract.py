"""The contract each API function is built with: its phases, and the rules and
decorators made for it while the module loads."""

import json
import os
import subprocess
import sys

import pytest

TRADING = ["BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING", "SCHEDULED"]
WITH_INIT = ["ON_INIT"] + TRADING
ALL_PHASES = ["GLOBAL", "ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING",
              "FINALIZED", "SCHEDULED"]

# name: (phases, a call that passes the argument rules)
CALLS = {
    "get_order": (TRADING, lambda L: L.get_order(None)),
    "get_open_orders": (TRADING, lambda L: L.get_open_orders()),
    "cancel_order": (TRADING + ["GLOBAL"], lambda L: L.cancel_order(object())),
    "update_universe": (WITH_INIT, lambda L: L.update_universe("000001.XSHE")),
    "subscribe": (WITH_INIT, lambda L: L.subscribe("000001.XSHE")),
    "unsubscribe": (WITH_INIT, lambda L: L.unsubscribe(["000001.XSHE"])),
    "get_yield_curve": (WITH_INIT, lambda L: L.get_yield_curve()),
    "history_bars": (TRADING, lambda L: L.history_bars("000001.XSHE", 5, "1d")),
    "all_instruments": (WITH_INIT, lambda L: L.all_instruments()),
    "instruments": (WITH_INIT, lambda L: L.instruments("000001.XSHE")),
    "sector": (WITH_INIT, lambda L: L.sector("Energy")),
    "industry": (WITH_INIT, lambda L: L.industry("A01")),
    "get_trading_dates": (WITH_INIT, lambda L: L.get_trading_dates("2016-01-01", "2016-01-04")),
    "get_previous_trading_date": (WITH_INIT, lambda L: L.get_previous_trading_date("2016-01-04")),
    "get_next_trading_date": (WITH_INIT, lambda L: L.get_next_trading_date("2016-01-04")),
    "get_dividend": (WITH_INIT, lambda L: L.get_dividend("000001.XSHE", "2015-01-01")),
    "plot": (["ON_BAR", "ON_TICK", "SCHEDULED"], lambda L: L.plot("nav", 1.0)),
    "current_snapshot": (TRADING, lambda L: L.current_snapshot("000001.XSHE")),
}


@pytest.mark.parametrize("phase_name", ALL_PHASES + [None])
@pytest.mark.parametrize("name", sorted(CALLS))
def test_phases(api, lorvane, tag, EXC_TYPE, name, phase_name):
    from talvery.execution_context import ExecutionContext, ExecutionPhaseError
    phases, call = CALLS[name]
    ExecutionContext.reset()
    def run():
        if phase_name is None:
            return call(lorvane)                    # outside every phase
        return api.phase.run(phase_name, call, lorvane)
    if phase_name in phases:
        run()
    else:
        api.proxy.calls[:] = []
        with pytest.raises(ExecutionPhaseError) as info:
            run()
        assert tag(info.value) is EXC_TYPE.USER_EXC
        assert api.proxy.calls == [] and api.env.universe_updates == [] and api.env.plots == []


def test_phase_check_comes_before_the_argument_rules(api, lorvane):
    from talvery.execution_context import ExecutionPhaseError
    with api.phase("ON_INIT"):
        with pytest.raises(ExecutionPhaseError):
            lorvane.history_bars("NOPE", -1, "1x")


# What the module hands the phase check and the argument checker while it
# loads, recorded in a fresh interpreter.
RECORDER = r"""
import json, sys
import talvery.api.names as names
import talvery.execution_context as ec
import talvery.utils.arg_checker as ac

log = []
real_enforce = ec.ExecutionContext.enforce_phase.__func__

def enforce_phase(cls, *phases, **kwargs):
    log.append(["phases", [p.name for p in phases], sorted(kwargs)])
    return real_enforce(cls, *phases)

ec.ExecutionContext.enforce_phase = classmethod(enforce_phase)

def describe(v):
    for name in ("VALID_HISTORY_FIELDS", "VALID_INSTRUMENT_TYPES", "VALID_TENORS"):
        if v is getattr(names, name):
            return "names." + name
    if isinstance(v, (set, frozenset)):
        return "set:" + ",".join(sorted(v))
    if isinstance(v, tuple):
        return [describe(x) for x in v]
    if isinstance(v, type):
        return "type:" + v.__name__
    return repr(v)

class Recording(object):
    def __init__(self, checker, chain):
        self._checker, self._chain = checker, chain

    def __getattr__(self, name):
        value = getattr(self._checker, name)
        if not callable(value) or name == "verify":
            return value
        def method(*args, **kwargs):
            self._chain.append([name, [describe(a) for a in args], {k: describe(v) for k, v in kwargs.items()}])
            result = value(*args, **kwargs)
            return self if result is self._checker else result
        return method

real_verify, real_apply = ac.verify_that, ac.apply_rules

def verify_that(arg_name):
    chain = []
    log.append(["rule", arg_name, chain])
    return Recording(real_verify(arg_name), chain)

def apply_rules(*rules, **kwargs):
    log.append(["apply", [r.arg_name for r in rules], sorted(kwargs)])
    decorator = real_apply(*rules)
    def recorded(func):
        log.append(["body", func.__name__])
        return decorator(func)
    return recorded

ac.verify_that, ac.apply_rules = verify_that, apply_rules
import talvery.api.lorvane
log.append(["loaded", "lorvane"])
import talvery.api.ferrask
json.dump(log, sys.stdout)
"""


def rule(arg, *chain):
    return ["rule", arg, [[m, list(a), k] for m, a, k in chain]]


def published(name, phases, *rules, body_name=None):
    out = [["phases", phases, []]] if phases is not None else []
    out += list(rules)
    if rules:
        out += [["apply", [r[1] for r in rules], []], ["body", body_name or name]]
    return out


def is_date(ignore_none):
    return ("is_valid_date", (), {"ignore_none": repr(ignore_none)})


EXPECTED_LOAD = (
    published("get_order", TRADING)
    + published("get_open_orders", TRADING)
    + published("cancel_order", TRADING + ["GLOBAL"])
    + published("update_universe", WITH_INIT, rule("id_or_symbols", ("are_valid_instruments", (), {})))
    + published("subscribe", WITH_INIT, rule("id_or_symbols", ("are_valid_instruments", (), {})))
    + published("unsubscribe", WITH_INIT, rule("id_or_symbols", ("are_valid_instruments", (), {})))
    + published("get_yield_curve", WITH_INIT, rule("date", is_date(True)),
                rule("tenor", ("is_in", ("names.VALID_TENORS",), {"ignore_none": "True"})))
    + published("history_bars", TRADING,
                rule("order_book_id", ("is_valid_instrument", (), {})),
                rule("bar_count", ("is_instance_of", ("type:int",), {}), ("is_greater_than", ("0",), {})),
                rule("frequency", ("is_valid_frequency", (), {})),
                rule("fields", ("are_valid_fields", ("names.VALID_HISTORY_FIELDS",), {"ignore_none": "True"})),
                rule("skip_suspended", ("is_instance_of", ("type:bool",), {})),
                rule("include_now", ("is_instance_of", ("type:bool",), {})),
                rule("adjust_type", ("is_in", ("set:none,post,pre",), {})))
    + published("all_instruments", WITH_INIT,
                rule("type", ("are_valid_fields", ("names.VALID_INSTRUMENT_TYPES",), {"ignore_none": "True"})),
                rule("date", is_date(True)))
    + published("instruments", WITH_INIT,
                rule("id_or_symbols", ("is_instance_of", (["type:str", "type:Iterable"],), {})))
    + published("sector", WITH_INIT, rule("code", ("is_instance_of", (["type:str", "type:SectorCodeItem"],), {})))
    + published("industry", WITH_INIT,
                rule("code", ("is_instance_of", (["type:str", "type:IndustryCodeItem"],), {})))
    + published("get_trading_dates", WITH_INIT, rule("start_date", is_date(False)), rule("end_date", is_date(False)))
    + published("get_previous_trading_date", WITH_INIT, rule("date", is_date(False)),
                rule("n", ("is_instance_of", ("type:int",), {}), ("is_greater_or_equal_than", ("1",), {})))
    + published("get_next_trading_date", WITH_INIT, rule("date", is_date(False)),
                rule("n", ("is_instance_of", ("type:int",), {}), ("is_greater_or_equal_than", ("1",), {})))
    + published("get_dividend", WITH_INIT, rule("order_book_id", ("is_valid_instrument", (), {})),
                rule("start_date", is_date(False)))
    + published("plot", ["ON_BAR", "ON_TICK", "SCHEDULED"],
                rule("series_name", ("is_instance_of", ("type:str",), {})), rule("value", ("is_number", (), {})))
    + published("current_snapshot", TRADING, rule("id_or_symbol", ("is_valid_instrument", (), {})))
    + [["loaded", "lorvane"]]
    + published("order", None, rule("quantity", ("is_number", (), {})))
    + published("order_to", None, rule("quantity", ("is_number", (), {})))
)


def test_decorators_made_while_loading():
    import talvery
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(talvery.__file__))   # the package this test imports
    env["PYTHONPATH"] = os.pathsep.join([root] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    out = subprocess.run([sys.executable, "-c", RECORDER], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    log = json.loads(out.stdout)
    for got, want in zip(log, EXPECTED_LOAD):
        assert got == want
    assert len(log) == len(EXPECTED_LOAD)


# -- names read through the module at call time ---------------------------------------------

def test_environment_is_read_at_each_call(api, lorvane, monkeypatch):
    from talvery.environment import Environment

    class OtherBroker(object):
        def get_open_orders(self):
            return ["from the replacement"]

    class Replacement(object):
        broker = OtherBroker()

        @classmethod
        def get_instance(cls):
            return cls

    assert lorvane.get_open_orders() == []
    monkeypatch.setattr(lorvane, "Environment", Replacement)
    assert lorvane.get_open_orders() == ["from the replacement"]
    monkeypatch.setattr(lorvane, "Environment", Environment)
    assert lorvane.get_open_orders() == []


def test_assure_order_book_id_is_read_at_each_call(api, lorvane, monkeypatch):
    seen = []
    monkeypatch.setattr(lorvane, "assure_order_book_id", lambda x: seen.append(x) or "REPLACED")
    lorvane.history_bars("000001.XSHE", 5, "1d")
    lorvane.current_snapshot("000001.XSHE")
    assert seen == ["000001.XSHE", "000001.XSHE"]
    assert api.proxy.calls_of("history_bars")[0][0][0] == "REPLACED"
    assert api.proxy.calls_of("current_snapshot")[0][0][0] == "REPLACED"


def test_execution_context_phase_is_read_at_each_call(api, lorvane, monkeypatch):
    from talvery.const import EXECUTION_PHASE
    real = lorvane.ExecutionContext

    class BeforeTrading(object):
        @staticmethod
        def phase():
            return EXECUTION_PHASE.BEFORE_TRADING

    monkeypatch.setattr(lorvane, "ExecutionContext", BeforeTrading)
    lorvane.history_bars("000001.XSHE", 5, "1d")        # the phase check was built with the real one
    monkeypatch.setattr(lorvane, "ExecutionContext", real)
    lorvane.history_bars("000001.XSHE", 5, "1d")
    first, second = api.proxy.calls_of("history_bars")
    assert first[0][4] != api.env.calendar_dt and second[0][4] == api.env.calendar_dt


@pytest.mark.parametrize("module, call", [
    ("lorvane", lambda L: L.assure_order_book_id("000001.XSHE")),
    ("lorvane", lambda L: L.to_date("2016-01-04")),
    ("lorvane", lambda L: L.update_universe("000001.XSHE")),
    ("lorvane", lambda L: L.subscribe("000001.XSHE")),
    ("lorvane", lambda L: L.unsubscribe("000001.XSHE")),
    ("lorvane", lambda L: L.all_instruments("CS")),
    ("lorvane", lambda L: L.sector("Energy")),
    ("lorvane", lambda L: L.industry("A01")),
    ("ferrask", lambda F: F.symbol("000001.XSHE")),
])
def test_text_tests_read_six_through_the_module(api, lorvane, ferrask, monkeypatch, module, call):
    import types
    mod = {"lorvane": lorvane, "ferrask": ferrask}[module]
    monkeypatch.setattr(mod, "six", types.SimpleNamespace())
    with pytest.raises(AttributeError, match="string_types"):
        call(mod)


def test_a_replaced_six_decides_what_counts_as_text(api, lorvane, monkeypatch):
    import types
    monkeypatch.setattr(lorvane, "six", types.SimpleNamespace(string_types=(str, bytes)))
    api.proxy.answer("instruments", lambda key: api.ins("000024.XSHE"))
    assert lorvane.assure_order_book_id(b"000001.XSHE") == "000024.XSHE"
    assert api.proxy.calls_of("instruments") == [((b"000001.XSHE",), {})]
