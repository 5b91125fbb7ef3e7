import decimal
import fractions
import inspect
import pickle
import sys

import numpy as np
import pytest

from accounts_market import LISTED, SECOND

DEPRECATED = ["portfolio_value", "starting_cash", "daily_returns", "total_returns", "pnl"]


def method_of(cls, name):
    """An argument error's name of a method: qualified by its class from 3.10 on."""
    return (cls + r"\." if sys.version_info >= (3, 10) else "") + name


@pytest.fixture
def positions(position_cls):
    from talvery.model.trimbaud import Positions
    return Positions(position_cls)


@pytest.fixture
def account(account_cls, positions):
    return account_cls(100000.0, positions)


class Holding(object):
    """A position as the sum sees it: something with a market value."""

    def __init__(self, value):
        self.market_value = value


def valued(*values):
    from talvery.model.trimbaud import Positions
    p = Positions(Holding)
    for i, v in enumerate(values):
        p["P%d" % i] = Holding(v)
    return p


# -- construction ----------------------------------------------------------------------

def test_a_new_account(account, positions, market):
    assert account.positions is positions
    assert type(account.frozen_cash) is int and account.frozen_cash == 0
    assert type(account.transaction_cost) is int and account.transaction_cost == 0
    assert account.cash == 100000.0
    # the host's own field, the base's in their order, then what registration added
    assert list(vars(account)) == ["registered", "_positions", "_frozen_cash", "_total_cash",
                                   "_backward_trade_set", "_transaction_cost", "cash_at_registration"]


@pytest.mark.parametrize("flag, calls", [
    (True, 1), (1, 1), ("yes", 1), ([0], 1), (False, 0), (None, 0), (0, 0), ([], 0), ("", 0),
])
def test_register_event_runs_once_after_the_fields_when_asked(account_cls, positions, flag, calls):
    a = account_cls(500.0, positions, register_event=flag)
    assert a.registered == calls
    if calls:
        # the override already saw the fields
        assert a.cash_at_registration == 500.0


def test_a_class_that_registers_nothing_cannot_be_built_with_registration(positions):
    from talvery.model.dolvenar import BaseAccount
    a = BaseAccount.__new__(BaseAccount)
    with pytest.raises(NotImplementedError) as e:
        a.__init__(10, positions)
    assert e.value.args == ()
    assert a.cash == 10 and a.positions is positions
    BaseAccount(10, positions, register_event=False)


def test_an_account_without_a_trade_set_gets_one_of_its_own(account_cls, positions):
    first, second = account_cls(1.0, positions), account_cls(1.0, positions)
    assert first._backward_trade_set == set() and type(first._backward_trade_set) is set
    assert first._backward_trade_set is not second._backward_trade_set
    first._backward_trade_set.add("T1")
    assert second._backward_trade_set == set()
    assert account_cls(1.0, positions)._backward_trade_set == set()


def test_a_given_trade_set_is_kept_by_reference(account_cls, positions):
    mine = {"T0"}
    assert account_cls(1.0, positions, mine)._backward_trade_set is mine
    assert account_cls(1.0, positions, backward_trade_set=None)._backward_trade_set is None


def test_accounts_without_a_trade_set_skip_only_their_own_trades(account_cls, market, trade_ids):
    from talvery.const import POSITION_EFFECT, SIDE
    from talvery.model.trimbaud import Positions
    from account_hosts import StockPosition
    trade = trade_ids.__from_create__(1, 10.0, 100, SIDE.BUY, POSITION_EFFECT.OPEN, LISTED, trade_id="T1")
    first = account_cls(5000.0, Positions(StockPosition))
    second = account_cls(5000.0, Positions(StockPosition))
    first.fast_forward(None, [trade])
    second.fast_forward(None, [trade])
    assert first.positions[LISTED].quantity == second.positions[LISTED].quantity == 100
    assert first.cash == second.cash == 4000.0


def test_constructor_arguments(account_cls, positions):
    from talvery.model.dolvenar import BaseAccount
    assert str(inspect.signature(BaseAccount.__init__)) == \
        "(self, total_cash, positions, backward_trade_set=set(), register_event=True)"
    a = account_cls(positions=positions, total_cash=3, register_event=False, backward_trade_set={"x"})
    assert (a.cash, a.registered, a._backward_trade_set) == (3, 0, {"x"})
    init = method_of("BaseAccount", "__init__")
    with pytest.raises(TypeError, match=r"^%s\(\) missing 1 required positional argument: 'positions'$" % init):
        BaseAccount(1.0)
    with pytest.raises(TypeError, match=r"^%s\(\) got an unexpected keyword argument 'cash'$" % init):
        account_cls(1.0, positions, cash=2)
    with pytest.raises(TypeError, match=r"^%s\(\) takes from 3 to 5 positional arguments but 6 were given$" % init):
        account_cls(1.0, positions, set(), True, "extra")


@pytest.mark.parametrize("member, args", [
    ("register_event", ()), ("fast_forward", ([],)), ("fast_forward", ([], [])), ("get_state", ()),
    ("set_state", ({},)), ("type", None), ("total_value", None),
])
def test_abstract_members_raise_a_bare_not_implemented_error(positions, member, args):
    from talvery.model.dolvenar import BaseAccount
    a = BaseAccount(0, positions, register_event=False)
    with pytest.raises(NotImplementedError) as e:
        value = getattr(a, member)
        if args is not None:
            value(*args)
    assert e.value.args == ()


# -- valuation -------------------------------------------------------------------------------

def test_cash_is_total_less_frozen(account):
    account._total_cash, account._frozen_cash = 1000, 250.5
    assert account.cash == 749.5
    account._total_cash, account._frozen_cash = decimal.Decimal("10.5"), decimal.Decimal("0.25")
    assert account.cash == decimal.Decimal("10.25")


@pytest.mark.parametrize("values", [
    (),
    (1.5, 2.5),
    (1, 2, 3),
    (0.1, 0.2, 0.3, 1e16, -1e16, 0.7),
    (decimal.Decimal("0.1"), decimal.Decimal("0.2")),
    (fractions.Fraction(1, 3), fractions.Fraction(1, 6)),
    (np.float64(0.1), 2, np.float32(0.5)),
    (True, True, 2.5),
    (2 ** 70, 1),
    (1, 0.5, decimal.Decimal("1")),
    ("not", "numbers"),
    (np.array([1.0, 2.0]), 1),
], ids=["empty", "floats", "ints", "cancelling", "decimal", "fraction", "numpy", "bool", "big", "mixed",
        "text", "array"])
def test_market_value_is_the_interpreters_sum(account_cls, values):
    a = account_cls(0, valued(*values))
    try:
        expected = sum(h.market_value for h in a.positions.values())
    except Exception as e:
        with pytest.raises(type(e)) as got:
            a.market_value
        assert str(got.value) == str(e)
    else:
        got = a.market_value
        assert type(got) is type(expected)
        assert np.array_equal(got, expected) if isinstance(got, np.ndarray) else repr(got) == repr(expected)


def test_market_value_of_held_positions(account, positions, market):
    assert account.market_value == 0 and type(account.market_value) is int
    positions.get_or_create(LISTED)._quantity = 100
    positions.get_or_create(SECOND)._quantity = 200
    positions["000003.XSHE"]._quantity = 1000   # read only: not held, not counted
    assert account.market_value == 100 * 10.5 + 200 * 8.25
    assert account.total_value == 100000.0 + 2700.0


def test_market_value_reads_each_position_once_in_container_order(account_cls):
    read = []

    class Loud(object):
        def __init__(self, name):
            self.name = name

        @property
        def market_value(self):
            read.append(self.name)
            return 1

    from talvery.model.trimbaud import Positions
    p = Positions(Loud)
    for name in ["c", "a", "b"]:
        p[name] = Loud(name)
    assert account_cls(0, p).market_value == 3
    assert read == ["c", "a", "b"]


@pytest.mark.parametrize("holding, error", [
    (object(), AttributeError),
    (None, AttributeError),
])
def test_market_value_passes_on_what_reading_a_position_raises(account_cls, holding, error):
    from talvery.model.trimbaud import Positions
    p = Positions(Holding)
    p["A"] = Holding(1.0)
    p["B"] = holding
    with pytest.raises(error, match="market_value"):
        account_cls(0, p).market_value


def test_market_value_passes_on_the_containers_own_errors(account_cls):
    class Book(object):
        def values(self):
            yield Holding(1)
            raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        account_cls(0, Book()).market_value


def test_market_value_of_an_abstract_position_raises(account_cls, positions, market):
    from talvery.model.trimbaud import BasePosition
    positions["X"] = BasePosition(LISTED)
    with pytest.raises(NotImplementedError):
        account_cls(0, positions).market_value


def test_a_container_changed_while_summed_fails_as_the_generator_does(account_cls):
    from talvery.model.trimbaud import Positions
    p = Positions(Holding)

    class Growing(object):
        @property
        def market_value(self):
            p["new%d" % len(p)] = Holding(1)
            return 1

    p["A"] = Growing()
    p["B"] = Holding(1)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        account_cls(0, p).market_value


def test_any_mapping_with_values_will_do(account_cls):
    class Book(object):
        def values(self):
            return (Holding(v) for v in (1, 2.5))

        def keys(self):
            return ["A", "B"]

    a = account_cls(0, Book())
    assert a.market_value == 3.5
    assert repr(a).startswith("StockAccount({'type': ")


def test_sum_is_read_through_the_module(account_cls, monkeypatch):
    import talvery.model.dolvenar as dolvenar
    monkeypatch.setattr(dolvenar, "sum", lambda items: sorted(items), raising=False)
    assert account_cls(0, valued(3, 1, 2)).market_value == [1, 2, 3]


# -- deprecated properties and the printed form -----------------------------------------

@pytest.mark.parametrize("name", DEPRECATED)
def test_deprecated_properties_warn_on_every_read(account, recording_logger, name):
    values = [getattr(account, name), getattr(account, name)]
    if name == "portfolio_value":
        assert values == [account.total_value] * 2
    else:
        assert values == [0, 0] and type(values[0]) is int
    text = "[abandon] account.{} is no longer used.".format(name)
    assert recording_logger.texts("user_system_log", "warning") == [text, text]
    assert all(c.message == text and c.args == () for c in recording_logger.calls)


def test_portfolio_value_warns_before_it_fails(positions, recording_logger):
    from talvery.model.dolvenar import BaseAccount
    a = BaseAccount(0, positions, register_event=False)
    with pytest.raises(NotImplementedError):
        a.portfolio_value
    assert recording_logger.texts() == ["[abandon] account.portfolio_value is no longer used."]


def test_the_template_is_translated_then_filled(account, monkeypatch, recording_logger):
    import talvery.model.dolvenar as dolvenar
    monkeypatch.setattr(dolvenar, "_", lambda text: "{} 已不再使用" if "no longer used" in text else text)
    assert account.pnl == 0
    assert recording_logger.texts() == ["account.pnl 已不再使用"]


def test_a_failing_logger_gives_no_value(account, monkeypatch):
    import talvery.model.dolvenar as dolvenar

    class Broken(object):
        def warn(self, text):
            raise IOError("log closed")

    monkeypatch.setattr(dolvenar, "user_system_log", Broken())
    with pytest.raises(IOError, match="log closed"):
        account.starting_cash
    monkeypatch.delattr(dolvenar, "user_system_log")
    with pytest.raises(NameError, match="user_system_log"):
        account.starting_cash


def test_printed_form(account, positions, recording_logger, market):
    positions.get_or_create(LISTED)._quantity = 10
    positions[SECOND]
    from talvery.const import DEFAULT_ACCOUNT_TYPE
    expected = {"type": DEFAULT_ACCOUNT_TYPE.STOCK, "total_value": 100105.0, "dividend_receivable": 0,
                "positions": [LISTED], "frozen_cash": 0, "cash": 100000.0, "market_value": 105.0,
                "transaction_cost": 0}
    # the concrete class's properties first, then the base's not yet listed
    assert repr(account) == "StockAccount(" + str(expected) + ")"
    assert recording_logger.calls == []


def test_a_concrete_property_with_a_deprecated_name_is_left_out(account_cls, positions, recording_logger):
    class PnlAccount(account_cls):
        @property
        def pnl(self):
            return 42

        @property
        def margin(self):
            return 1

    a = PnlAccount(0, positions)
    assert a.pnl == 42
    assert "pnl" not in repr(a) and repr(a).startswith("PnlAccount({'margin': 1, 'type': ")
    assert recording_logger.calls == []


def test_printing_passes_on_what_a_property_raises(positions):
    from talvery.model.dolvenar import BaseAccount
    with pytest.raises(NotImplementedError):
        repr(BaseAccount(0, positions, register_event=False))


# -- a host's account -----------------------------------------------------------------------

def test_a_host_account_over_the_run(account, positions, market, trade_ids):
    from talvery.const import POSITION_EFFECT, SIDE
    from talvery.events import EVENT, Event
    Trade = trade_ids
    buy = Trade.__from_create__(1, 10.0, 300, SIDE.BUY, POSITION_EFFECT.OPEN, LISTED, commission=5.0)
    market.event_bus.publish_event(Event(EVENT.TRADE, trade=buy))
    assert positions[LISTED].quantity == 300 and LISTED in positions
    assert account.cash == 100000.0 - 3000.0 - 5.0 and account.transaction_cost == 5.0
    market.set_last_price(LISTED, 11.0)
    positions[LISTED].apply_settlement()
    assert account.market_value == 3300.0 and account.total_value == 100000.0 - 3005.0 + 3300.0
    # a trade met again, as when the run fast-forwards, is not applied twice
    account.fast_forward(None, [buy])
    assert positions[LISTED].quantity == 300

    state = account.get_state()
    from talvery.model.trimbaud import Positions
    from account_hosts import StockPosition
    restored = type(account)(0, Positions(StockPosition), register_event=False)
    restored.set_state(state)
    assert repr(restored) == repr(account)


def test_subclasses_override_and_call_through_super(account_cls, positions):
    class Margined(account_cls):
        @property
        def cash(self):
            return super(Margined, self).cash * 2

        @property
        def frozen_cash(self):
            return -1

    a = Margined(10, positions)
    a._frozen_cash = 4
    assert (a.cash, a.frozen_cash) == (12, -1)
    assert repr(a).startswith("Margined({'cash': 12, 'frozen_cash': -1, 'type': ")


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_accounts_pickle_by_their_class(account, positions, market, protocol):
    positions.get_or_create(LISTED)._quantity = 100
    account._backward_trade_set.add("T9")
    back = pickle.loads(pickle.dumps(account, protocol))
    assert type(back) is type(account) and repr(back) == repr(account)
    assert back._backward_trade_set == {"T9"} and back.positions[LISTED]._env is market


def test_class_layout():
    from talvery.interface import AbstractAccount
    from talvery.model.dolvenar import BaseAccount
    from talvery.utils.repr import property_repr
    assert BaseAccount.__bases__ == (AbstractAccount,) and type(BaseAccount) is type(AbstractAccount)
    assert (BaseAccount.__module__, BaseAccount.__qualname__, BaseAccount.__doc__) == \
        ("talvery.model.dolvenar", "BaseAccount", None)
    assert BaseAccount.__abandon_properties__ == DEPRECATED
    assert BaseAccount.AGGRESSIVE_UPDATE_LAST_PRICE is False
    assert vars(BaseAccount)["__repr__"] is property_repr
    assert list(vars(BaseAccount))[1:4] == ["__abandon_properties__", "AGGRESSIVE_UPDATE_LAST_PRICE", "__repr__"]
    props = [n for n, v in vars(BaseAccount).items() if isinstance(v, property)]
    assert props == ["type", "total_value", "positions", "frozen_cash", "cash", "market_value",
                     "transaction_cost"] + DEPRECATED
    assert all(vars(BaseAccount)[n].fset is None for n in props)
    assert BaseAccount.portfolio_value.__doc__ == "deprecated, use total_value"
    assert str(inspect.signature(BaseAccount.fast_forward)) == "(self, orders, trades=[])"
