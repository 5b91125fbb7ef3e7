import math

import pytest

from talvery.environment import Environment, make_config
from talvery.events import EventBus


def test_get_instance_without_environment_is_a_clear_error():
    Environment.reset()
    with pytest.raises(RuntimeError, match="no run environment"):
        Environment.get_instance()


def test_new_environment_is_the_instance_until_reset(make_env):
    first = make_env()
    assert Environment.get_instance() is first
    second = make_env()
    assert Environment.get_instance() is second
    first.close()                        # not the instance any more: no effect
    assert Environment.get_instance() is second
    Environment.reset()
    with pytest.raises(RuntimeError):
        Environment.get_instance()


def test_get_universe_gives_a_new_set_each_call(env):
    env.update_universe(["000001.XSHE", "000024.XSHE"])
    u = env.get_universe()
    assert u == {"000001.XSHE", "000024.XSHE"}
    u.add("600000.XSHG")
    u.discard("000001.XSHE")
    assert env.get_universe() == {"000001.XSHE", "000024.XSHE"}
    assert env.get_universe() is not env.get_universe()
    env.update_universe(u)
    u.clear()                            # the handed-in set is not kept either
    assert env.get_universe() == {"000024.XSHE", "600000.XSHG"}
    assert env.universe_updates[-1] == {"000024.XSHE", "600000.XSHG"}


def test_universe_can_be_a_universe_object(make_env):
    class Universe(object):
        def __init__(self):
            self._set = set()

        def get(self):
            return set(self._set)

        def update(self, ids):
            self._set = set(ids)

    uni = Universe()
    env = make_env(universe=uni)
    env.update_universe({"A"})
    assert uni._set == {"A"} and env.get_universe() == {"A"}


def test_config_defaults_and_overrides(make_env):
    env = make_env(config=dict(frequency="1m", accounts={"STOCK": 5.0, "FUTURE": 7.0}))
    base = env.config.base
    assert base.frequency == "1m"
    assert base.accounts.get("FUTURE", 0) == 7.0
    for name in ("run_type", "start_date", "end_date", "benchmark", "margin_multiplier"):
        assert hasattr(base, name)
    assert make_config().base.frequency == "1d"
    assert isinstance(env.event_bus, EventBus)


def test_config_run_type_is_backtest_member():
    import talvery.const as const
    assert make_config().base.run_type is const.RUN_TYPE.BACKTEST


def test_plot_points_carry_the_bar_time(make_env):
    class Store(object):
        def __init__(self):
            self.points = []

        def add_plot(self, dt, series_name, value):
            self.points.append((dt, series_name, value))

    store = Store()
    env = make_env(plot_store=store)
    assert env.add_plot("s", 1.5) is None
    assert store.points == [(env.calendar_dt, "s", 1.5)] == env.plots


def test_instruments_prices_and_cancel(env, data_proxy, make_instrument):
    ins = data_proxy.add_instrument(make_instrument("000001.XSHE", real=False))
    assert env.get_instrument("000001.XSHE") is ins
    assert env.get_instrument("nope") is None
    assert math.isnan(env.get_last_price("000001.XSHE"))
    env.set_last_price("000001.XSHE", 10.0)
    assert env.get_last_price("000001.XSHE") == 10.0

    class Done(object):
        def is_final(self):
            return True

    assert env.can_cancel_order(object()) is True
    assert env.can_cancel_order(Done()) is False
