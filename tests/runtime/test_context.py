"""talvery.core.pellmira: the strategy's context and the run information."""

import collections
import datetime
import importlib.machinery
import pickle
import textwrap
from types import SimpleNamespace

import pytest

import talvery.core.pellmira as pellmira
import talvery.utils.repr as repr_mod
from reference.runtime import PyStrategyContext
from talvery.core.pellmira import RunInfo, StrategyContext
from talvery.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE


# module-level values pickle by reference
def module_function(x):
    return x


class Point(object):
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __eq__(self, other):
        return type(other) is Point and (self.x, self.y) == (other.x, other.y)


class Caller(object):
    def __call__(self):
        return 1


def interrupt():
    raise KeyboardInterrupt


class InterruptsOnLoad(object):
    def __reduce__(self):
        return (interrupt, ())


class InterruptsOnDump(object):
    def __reduce__(self):
        raise KeyboardInterrupt


class BadReduce(object):
    def __reduce__(self):
        raise ValueError("not today")


def mixed_attributes():
    """(name, value) pairs of every kind a strategy keeps, some that do not pickle."""
    return [
        ("count", 3), ("ratio", 0.25), ("name", "沪深300"), ("ids", ["000001.XSHE", "600000.XSHG"]),
        ("weights", {"000001.XSHE": 0.5, "nested": [1, (2, 3)]}), ("flag", None),
        ("when", datetime.datetime(2016, 1, 4)),
        ("day", datetime.date(2016, 1, 5)), ("blob", b"\x00\xff"), ("point", Point(1, 2)), ("fn", module_function),
        ("lam", lambda: 1), ("gen", (i for i in range(3))), ("bad", BadReduce()), ("big", 2 ** 100),
        ("shared", ["same"]), ("again", ["same"]), ("account_type", DEFAULT_ACCOUNT_TYPE.STOCK),
        ("deque", collections.deque([1, 2])), ("frozen", frozenset([1])),
    ]


def fill(ctx, pairs):
    for name, value in pairs:
        setattr(ctx, name, value)
    return ctx


def module_of_extension():
    assert pellmira.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


# ---- the module and its classes -------------------------------------------------------------

def test_module_binds_its_imports():
    module_of_extension()
    import six
    from talvery.environment import Environment
    from talvery.utils.i18n import gettext
    from talvery.utils.logger import system_log, user_system_log
    assert pellmira.six is six and pellmira.pickle is pickle
    assert pellmira.DEFAULT_ACCOUNT_TYPE is DEFAULT_ACCOUNT_TYPE
    assert pellmira.Environment is Environment
    assert pellmira.user_system_log is user_system_log and pellmira.system_log is system_log
    assert pellmira._ is gettext
    assert pellmira.property_repr is repr_mod.property_repr


def test_class_shapes():
    members = [k for k in vars(StrategyContext) if not (k.startswith("__") and k.endswith("__")) or
               k in ("__repr__", "__init__")]
    assert members == ["__repr__", "__init__", "get_state", "set_state", "universe", "now", "run_info", "portfolio",
                       "stock_account", "future_account", "config", "slippage", "benchmark", "margin_rate",
                       "commission", "stock_portfolio", "future_portfolio"]
    for name in members[4:]:
        prop = vars(StrategyContext)[name]
        assert isinstance(prop, property) and prop.fset is None
    docstrings = {"universe": "在运行 update_universe", "now": "[datetime.datetime]", "run_info": "[:class:`~RunInfo`]",
                  "portfolio": "[:class:`~Portfolio`]"}
    for name in members[4:]:
        doc = vars(StrategyContext)[name].__doc__
        if name in docstrings:
            assert doc.startswith(docstrings[name])
        else:
            assert doc is None
    assert "unit_net_value" in StrategyContext.portfolio.__doc__
    assert StrategyContext.__bases__ == (object,) and RunInfo.__bases__ == (object,)
    for cls in (StrategyContext, RunInfo):
        assert cls.__module__ == "talvery.core.pellmira" and cls.__qualname__ == cls.__name__

    props = [k for k, v in vars(RunInfo).items() if isinstance(v, property)]
    assert props == ["start_date", "end_date", "frequency", "stock_starting_cash", "future_starting_cash",
                     "benchmark", "margin_multiplier", "run_type"]
    types = ["datetime.date", "datetime.date", "str", "float", "float", "str", "float", "str"]
    for name, t in zip(props, types):
        assert vars(RunInfo)[name].__doc__.startswith("[" + t + "] ")
    assert vars(RunInfo)["__repr__"] is repr_mod.property_repr
    assert RunInfo.__doc__


@pytest.mark.parametrize("call, message", [
    (lambda: RunInfo(), "missing 1 required positional argument: 'config'"),
    (lambda: RunInfo(1, 2), "takes 2 positional arguments but 3 were given"),
    (lambda: StrategyContext(1), "takes 1 positional argument but 2 were given"),
    (lambda: StrategyContext().set_state(), "missing 1 required positional argument: 'state'"),
    (lambda: StrategyContext().get_state(1), "takes 1 positional argument but 2 were given"),
    (lambda: StrategyContext().set_state(b"", x=1), "got an unexpected keyword argument 'x'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ---- run information --------------------------------------------------------------------------

def config(**base):
    values = dict(start_date=datetime.date(2016, 1, 4), end_date=datetime.date(2016, 12, 30), frequency="1d",
                  accounts={"STOCK": 100000.0, "FUTURE": 50000}, benchmark="000300.XSHG", margin_multiplier=1.5,
                  run_type=RUN_TYPE.BACKTEST)
    values.update(base)
    return SimpleNamespace(base=SimpleNamespace(**values))


def test_run_info_copies_the_configuration_unchanged():
    cfg = config()
    info = RunInfo(config=cfg)
    assert list(vars(info)) == ["_start_date", "_end_date", "_frequency", "_stock_starting_cash",
                                "_future_starting_cash", "_benchmark", "_margin_multiplier", "_run_type"]
    assert (info.start_date, info.end_date, info.frequency) == (cfg.base.start_date, cfg.base.end_date, "1d")
    assert info.stock_starting_cash == 100000.0 and info.future_starting_cash == 50000
    assert type(info.future_starting_cash) is int
    assert (info.benchmark, info.margin_multiplier, info.run_type) == ("000300.XSHG", 1.5, RUN_TYPE.BACKTEST)
    assert repr(info) == str(info) == "RunInfo({})".format({
        "start_date": cfg.base.start_date, "end_date": cfg.base.end_date, "frequency": "1d",
        "stock_starting_cash": 100000.0, "future_starting_cash": 50000, "benchmark": "000300.XSHG",
        "margin_multiplier": 1.5, "run_type": RUN_TYPE.BACKTEST})
    with pytest.raises(AttributeError):
        info.start_date = 1
    # nothing is kept of the configuration itself
    cfg.base.benchmark = "000905.XSHG"
    assert info.benchmark == "000300.XSHG"


def test_missing_cash_entry_is_integer_zero_and_other_values_are_not_defaulted():
    info = RunInfo(config(accounts={"STOCK": 10}, benchmark=None, frequency="weird"))
    assert info.future_starting_cash == 0 and type(info.future_starting_cash) is int
    assert info.benchmark is None and info.frequency == "weird"
    assert RunInfo(config(accounts={})).stock_starting_cash == 0


def test_run_info_reads_base_for_each_value():
    reads = []

    class Config(object):
        @property
        def base(self):
            reads.append(1)
            return config().base

    RunInfo(Config())
    assert len(reads) == 8


@pytest.mark.parametrize("broken", [SimpleNamespace(), config(accounts=None), SimpleNamespace(base=SimpleNamespace())])
def test_incomplete_configuration_raises_attribute_error(broken):
    with pytest.raises(AttributeError):
        RunInfo(broken)


# ---- properties over the environment ------------------------------------------------------------

def test_properties_ask_the_environment_at_each_read(make_env):
    ctx = StrategyContext()
    stock, future = object(), object()
    env = make_env(config=config())
    env.portfolio.accounts.update({"STOCK": stock, "FUTURE": future})
    universe = object()
    env.get_universe = lambda: universe

    assert ctx.universe is universe
    assert ctx.now == env.calendar_dt
    assert ctx.portfolio is env.portfolio and ctx.config is env.config
    assert ctx.stock_account is stock and ctx.future_account is future
    first, second = ctx.run_info, ctx.run_info
    assert first is not second and repr(first) == repr(second)
    assert ctx.run_info.benchmark == "000300.XSHG"

    env.calendar_dt = datetime.datetime(2016, 1, 5, 15)
    assert ctx.now == datetime.datetime(2016, 1, 5, 15)
    env.config.base.benchmark = "000905.XSHG"
    assert ctx.run_info.benchmark == "000905.XSHG"

    other = make_env(config=config(frequency="1m"))
    assert ctx.config is other.config and ctx.run_info.frequency == "1m"
    assert ctx.portfolio is other.portfolio


def test_environment_is_read_through_the_module(monkeypatch, env):
    fake = SimpleNamespace(calendar_dt="then")
    monkeypatch.setattr(pellmira, "Environment", SimpleNamespace(get_instance=lambda: fake))
    assert StrategyContext().now == "then"


def test_accounts_are_read_through_the_portfolio_property(env):
    class Sub(StrategyContext):
        @property
        def portfolio(self):
            return SimpleNamespace(accounts={"STOCK": "mine"})

    assert Sub().stock_account == "mine"


@pytest.mark.parametrize("name", ["slippage", "benchmark", "margin_rate", "commission"])
def test_unsupported_properties_raise_bare_not_implemented(env, name):
    with pytest.raises(NotImplementedError) as info:
        getattr(StrategyContext(), name)
    assert info.value.args == ()


@pytest.mark.parametrize("alias, account", [("stock_portfolio", "STOCK"), ("future_portfolio", "FUTURE")])
def test_deprecated_aliases_warn_on_every_read(env, recording_logger, alias, account):
    ctx = StrategyContext()
    held = object()
    env.portfolio.accounts[account] = held
    assert getattr(ctx, alias) is held
    assert getattr(ctx, alias) is held
    warnings = recording_logger.of("user_system_log", "warning")
    assert [(w.message, w.args) for w in warnings] == [
        ("[abandon] context.{} is no longer used.".format(alias), ())] * 2


@pytest.mark.parametrize("name", ["stock_account", "future_account", "stock_portfolio", "future_portfolio"])
def test_missing_account_raises_key_error(env, recording_logger, name):
    with pytest.raises(KeyError):
        getattr(StrategyContext(), name)
    # the alias warns before it fails
    assert len(recording_logger.of("user_system_log", "warning")) == (1 if name.endswith("portfolio") else 0)


def test_deprecation_template_is_translated_then_filled(monkeypatch, env, recording_logger):
    env.portfolio.accounts["STOCK"] = 1
    monkeypatch.setattr(pellmira, "_",
                        lambda text: "已废弃 {} !" if text == "[abandon] {} is no longer used." else text)
    StrategyContext().stock_portfolio
    assert recording_logger.texts("user_system_log") == ["已废弃 context.stock_portfolio !"]


@pytest.mark.parametrize("name", ["now", "universe", "run_info", "portfolio", "config", "stock_account",
                                  "future_portfolio", "slippage"])
def test_property_names_cannot_be_assigned(name):
    ctx = StrategyContext()
    with pytest.raises(AttributeError):
        setattr(ctx, name, 1)
    ctx.anything_else = 1
    assert ctx.anything_else == 1


def test_reads_come_in_the_order_python_evaluates_them(monkeypatch, env, recording_logger):
    reads = []

    class Named(object):
        def __init__(self, name):
            self._name = name

        @property
        def name(self):
            reads.append("key " + self._name)
            return self._name

    class Kinds(object):
        STOCK, FUTURE = Named("STOCK"), Named("FUTURE")

    class Accounts(dict):
        def __getattribute__(self, name):
            if name == "get":
                reads.append("look up get")
            return dict.__getattribute__(self, name)

        def get(self, key, default=None):
            reads.append("get " + key)
            return dict.get(self, key, default)

    class Holder(object):
        @property
        def accounts(self):
            reads.append("accounts")
            return Accounts(STOCK=1, FUTURE=2)

    monkeypatch.setattr(pellmira, "DEFAULT_ACCOUNT_TYPE", Kinds)
    env.portfolio = Holder()
    env.config.base = Holder()
    for name in ("start_date", "end_date", "frequency", "benchmark", "margin_multiplier", "run_type"):
        setattr(Holder, name, None)
    ctx = StrategyContext()
    assert (ctx.stock_account, ctx.future_portfolio) == (1, 2)
    ctx.run_info
    # the mapping (and its method) before the key, as in `portfolio.accounts[KIND.name]`
    assert reads == ["accounts", "key STOCK", "accounts", "key FUTURE",
                     "accounts", "look up get", "key STOCK", "get STOCK",
                     "accounts", "look up get", "key FUTURE", "get FUTURE"]


# ---- printed form ---------------------------------------------------------------------------------

def test_printed_form_lists_public_non_callable_attributes_in_order():
    from talvery.environment import Environment
    Environment.reset()       # printing never asks the environment
    ctx = StrategyContext()
    assert repr(ctx) == str(ctx) == "Context({})"
    ctx.a = 1
    ctx._b = 2
    ctx.name = "x"
    ctx.f = module_function
    ctx.call = Caller()
    ctx.cls = Point
    ctx.items = [1, "two"]
    assert repr(ctx) == "Context({a = 1, name = 'x', items = [1, 'two']})"
    ref = fill(PyStrategyContext(), vars(ctx).items())
    assert repr(ref) == repr(ctx)


class PrivateByItsOwnRule(str):
    def startswith(self, prefix, *args):
        return True


def test_a_name_that_is_a_text_subclass_answers_by_its_own_startswith():
    native, plain = StrategyContext(), PyStrategyContext()
    for ctx in (native, plain):
        vars(ctx)[PrivateByItsOwnRule("looks_public")] = 1
        ctx.shown = 2
    assert repr(native) == repr(plain) == "Context({shown = 2})"
    assert native.get_state() == plain.get_state() == pickle.dumps({"shown": pickle.dumps(2)})


def test_printed_form_of_a_subclass_still_reads_context():
    class MyContext(StrategyContext):
        pass

    c = MyContext()
    c.x = 1.5
    assert repr(c) == "Context({x = 1.5})"


# ---- saving and restoring ---------------------------------------------------------------------------

def test_state_is_byte_for_byte_what_a_python_class_writes(recording_logger):
    native = fill(StrategyContext(), mixed_attributes())
    native_state = native.get_state()
    native_calls = [(c.logger, c.level, c.message, c.args) for c in recording_logger.calls]
    recording_logger.clear()
    plain_state = fill(PyStrategyContext(), mixed_attributes()).get_state()
    plain_calls = [(c.logger, c.level, c.message, c.args) for c in recording_logger.calls]

    assert native_state == plain_state
    assert native_calls == plain_calls == [
        ("user_system_log", "warning", "context.{} can not pickle", (name,)) for name in ("lam", "gen", "bad")]
    saved = pickle.loads(native_state)
    assert list(saved) == [n for n, _ in mixed_attributes() if n not in ("lam", "gen", "bad")]
    assert all(isinstance(v, bytes) for v in saved.values())
    assert saved["shared"] == pickle.dumps(["same"])


def test_fresh_context_state_is_an_empty_dict_pickle():
    state = StrategyContext().get_state()
    assert state == pickle.dumps({}) and state


def test_round_trip_restores_every_attribute_that_pickled_in_order(recording_logger):
    source = fill(StrategyContext(), mixed_attributes())
    target = StrategyContext()
    target.set_state(source.get_state())
    restored = [n for n, _ in mixed_attributes() if n not in ("lam", "gen", "bad")]
    assert list(vars(target)) == ["_config"] + restored
    for name in restored:
        value = getattr(target, name)
        if isinstance(value, collections.deque):
            assert list(value) == list(getattr(source, name))
        else:
            assert value == getattr(source, name)
    assert target.fn is module_function
    assert target.account_type is DEFAULT_ACCOUNT_TYPE.STOCK
    debug = recording_logger.of("system_log", "debug")
    assert [(c.message, c.args) for c in debug] == [
        ("restore context.{} {}", (name, type(getattr(source, name)))) for name in restored]


def test_restore_keeps_other_attributes_and_replaces_same_names():
    ctx = StrategyContext()
    ctx.keep = "kept"
    ctx.a = "old"
    ctx.set_state(pickle.dumps({"a": pickle.dumps("new"), "_hidden": pickle.dumps(5)}))
    assert (ctx.keep, ctx.a, ctx._hidden) == ("kept", "new", 5)
    assert list(vars(ctx)) == ["_config", "keep", "a", "_hidden"]


def test_one_attribute_that_does_not_load_costs_only_itself(recording_logger):
    ctx = StrategyContext()
    ctx.set_state(pickle.dumps({"a": pickle.dumps(1), "broken": b"\x80\x04garbage", "c": pickle.dumps(3)}))
    assert (ctx.a, ctx.c) == (1, 3) and not hasattr(ctx, "broken")
    warnings = recording_logger.of("user_system_log", "warning")
    assert [(w.message, w.args) for w in warnings] == [("context.{} can not restore", ("broken",))]


def test_a_failing_debug_line_keeps_the_value_and_warns(monkeypatch, recording_logger):
    class Failing(object):
        def debug(self, *args):
            raise RuntimeError("log down")

    monkeypatch.setattr(pellmira, "system_log", Failing())
    ctx = StrategyContext()
    ctx.set_state(pickle.dumps({"a": pickle.dumps(1)}))
    assert ctx.a == 1
    assert recording_logger.texts("user_system_log") == ["context.a can not restore"]


class NotADict(object):
    def items(self):
        return [("a", pickle.dumps(1)), ("b",)]


@pytest.mark.parametrize("state, error", [
    (b"not a pickle", pickle.UnpicklingError),
    (b"", EOFError),
    (pickle.dumps([1, 2]), AttributeError),
    (pickle.dumps(NotADict()), ValueError),
    (None, TypeError),
])
def test_bad_state_raises_and_leaves_the_context_unchanged(state, error):
    ctx = StrategyContext()
    ctx.a = "before"
    with pytest.raises(error):
        ctx.set_state(state)
    assert vars(ctx) == {"_config": None, "a": "before"}


def test_interrupts_pass_through_saving_and_restoring():
    ctx = StrategyContext()
    ctx.x = InterruptsOnDump()
    with pytest.raises(KeyboardInterrupt):
        ctx.get_state()

    ctx = StrategyContext()
    state = pickle.dumps({"a": pickle.dumps(1), "b": pickle.dumps(InterruptsOnLoad()), "c": pickle.dumps(3)})
    with pytest.raises(KeyboardInterrupt):
        ctx.set_state(state)
    assert ctx.a == 1 and not hasattr(ctx, "c")     # stopped part-way


def test_pickle_is_read_through_the_module(monkeypatch):
    calls = []

    class Recording(object):
        @staticmethod
        def dumps(value):
            calls.append(value)
            return pickle.dumps(value)

    monkeypatch.setattr(pellmira, "pickle", Recording)
    ctx = StrategyContext()
    ctx.a = 1
    ctx.get_state()
    assert calls == [1, {"a": pickle.dumps(1)}]


def test_values_that_change_the_context_while_saved_or_printed(child_python):
    # pickling or printing a value may run code that changes the very dict
    # being walked; that must never bring the interpreter down
    script = textwrap.dedent("""
        import pickle
        from talvery.core.pellmira import StrategyContext

        ctx = StrategyContext()

        class Meddler(object):
            def __reduce__(self):
                for k in list(vars(ctx)):
                    if k != "m":
                        delattr(ctx, k)
                for i in range(50):
                    setattr(ctx, "n%d" % i, i)
                return (int, (7,))
            def __repr__(self):
                self.__reduce__()
                return "M"

        for i in range(20):
            setattr(ctx, "a%d" % i, "x" * 100)
        ctx.m = Meddler()
        ctx.z = "last"
        state = pickle.loads(ctx.get_state())
        assert list(state)[:20] == ["a%d" % i for i in range(20)], list(state)
        assert "z" in state
        text = repr(ctx)
        assert text.startswith("Context({") and "m = M" in text
        print("ok")
    """)
    out = child_python(script)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
