import copy
import datetime
import decimal
import inspect
import math
import pickle
import sys

import numpy as np
import pytest

from accounts_market import DE_LISTED, DE_LISTED_DAY, LISTED, SECOND


def method_of(cls, name):
    """An argument error's name of a method: qualified by its class from 3.10 on."""
    return (cls + r"\." if sys.version_info >= (3, 10) else "") + name


@pytest.fixture
def positions(position_cls):
    from talvery.model.trimbaud import Positions
    return Positions(position_cls)


class CountingPosition(object):
    """A position class that records what it is asked to make."""

    def __init__(self):
        self.made = []

    def __call__(self, order_book_id):
        self.made.append(order_book_id)
        return ("position", order_book_id, len(self.made))


# -- the container ----------------------------------------------------------------------

def test_reading_an_absent_id_gives_a_position_it_does_not_hold(positions, account_cls):
    held = positions.get_or_create(LISTED)
    fresh = positions[SECOND]
    assert fresh.order_book_id == SECOND and fresh is not held
    assert SECOND not in positions
    assert len(positions) == 1 and list(positions) == [LISTED] and list(positions.values()) == [held]
    assert positions.get(SECOND) is None
    assert positions[SECOND] is fresh
    assert account_cls(100.0, positions).market_value == 0


def test_get_or_create_makes_its_own_position_and_holds_it(positions):
    fresh = positions[LISTED]
    made = positions.get_or_create(LISTED)
    assert made is not fresh
    assert positions[LISTED] is made and positions.get(LISTED) is made
    assert positions.get_or_create(LISTED) is made
    # the read's position stays cached, and comes back once the held one goes
    del positions[LISTED]
    assert positions[LISTED] is fresh


def test_each_position_is_made_once_by_the_class_given():
    from talvery.model.trimbaud import Positions
    maker = CountingPosition()
    p = Positions(maker)
    p["A"], p["A"], p.get_or_create("A"), p.get_or_create("A"), p["B"]
    assert maker.made == ["A", "A", "B"]
    assert p["A"] == ("position", "A", 2)
    assert p._cached_positions == {"A": ("position", "A", 1), "B": ("position", "B", 3)}


def test_a_failing_position_class_leaves_nothing_behind():
    from talvery.model.trimbaud import Positions

    def refuse(order_book_id):
        raise LookupError(order_book_id)

    p = Positions(refuse)
    with pytest.raises(LookupError):
        p["A"]
    with pytest.raises(LookupError):
        p.get_or_create("A")
    assert p == {} and p._cached_positions == {}


def test_the_container_is_a_dict_with_two_fields_of_its_own():
    from talvery.model.trimbaud import Positions
    p = Positions(CountingPosition())
    assert isinstance(p, dict) and type(p).__mro__[1:] == (dict, object)
    assert list(vars(p)) == ["_position_cls", "_cached_positions"]
    p.update(A=1)
    p["B"] = 2
    assert p.pop("A") == 1 and dict(p) == {"B": 2}
    assert str(inspect.signature(Positions)) == "(position_cls)"
    assert str(inspect.signature(Positions.get_or_create)) == "(self, order_book_id)"
    message = r"\(\) missing 1 required positional argument: 'position_cls'"
    with pytest.raises(TypeError, match=method_of("Positions", "__init__") + message):
        Positions()


def test_a_subclass_may_change_how_it_holds_positions(position_cls):
    from talvery.model.trimbaud import Positions

    class Upper(Positions):
        def __contains__(self, key):
            return super(Upper, self).__contains__(key.upper())

        def __setitem__(self, key, value):
            super(Upper, self).__setitem__(key.upper(), value)

        def __getitem__(self, key):
            return super(Upper, self).__getitem__(key.upper())

    p = Upper(position_cls)
    made = p.get_or_create(LISTED.lower())
    assert list(p) == [LISTED] and p.get_or_create(LISTED) is made
    assert made.order_book_id == LISTED.lower()


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_containers_and_their_positions_pickle(positions, position_cls, market, protocol):
    positions.get_or_create(LISTED).update_last_price()
    positions[SECOND]
    back = pickle.loads(pickle.dumps(positions, protocol))
    assert type(back) is type(positions) and back._position_cls is position_cls
    assert list(back) == [LISTED] and list(back._cached_positions) == [SECOND]
    restored = back[LISTED]
    assert type(restored) is position_cls and restored._env is market
    assert restored.last_price == 10.5 and restored._instrument.order_book_id == LISTED
    assert copy.deepcopy(positions)[LISTED].get_state() == positions[LISTED].get_state()


# -- BasePosition ---------------------------------------------------------------------------

def test_construction_keeps_the_environment_and_the_instrument(position_cls, market):
    p = position_cls(LISTED)
    assert p._env is market and p._order_book_id == LISTED and p.order_book_id == LISTED
    assert p._instrument is market.get_instrument(LISTED)
    assert type(p._last_price) is float and math.isnan(p._last_price)
    assert list(vars(p))[:4] == ["_env", "_order_book_id", "_instrument", "_last_price"]


def test_an_unknown_id_is_built_with_no_instrument(position_cls):
    p = position_cls("UNKNOWN")
    assert p._instrument is None
    with pytest.raises(AttributeError, match="de_listed_date"):
        p.is_de_listed()


def test_no_position_without_an_environment(position_cls):
    from talvery.environment import Environment
    Environment.reset()
    with pytest.raises(RuntimeError, match="no run environment"):
        position_cls(LISTED)


def test_last_price_falls_back_to_the_environment_until_one_is_stored(position_cls, market):
    p = position_cls(LISTED)
    from talvery.model.trimbaud import BasePosition
    base_price = lambda: BasePosition.last_price.fget(p)  # noqa: E731  the base's rule alone
    assert base_price() == 10.5
    market.set_last_price(LISTED, 11.0)
    assert base_price() == 11.0 and math.isnan(p._last_price)
    p.update_last_price()
    market.set_last_price(LISTED, 12.0)
    assert base_price() == 11.0
    market.set_last_price(LISTED, float("nan"))
    p.update_last_price()
    assert base_price() == 11.0


NANS = [math.nan, float("nan"), np.float64("nan"), np.float32("nan"), decimal.Decimal("NaN"), np.nan]


@pytest.mark.parametrize("nan", NANS, ids=lambda v: type(v).__name__)
def test_nan_of_any_type_counts_as_no_price(position_cls, market, nan):
    market.set_last_price(LISTED, nan)
    p = position_cls(LISTED)
    p.update_last_price()
    assert math.isnan(p._last_price) and type(p._last_price) is float
    # a stored NaN object is no price either, though it is itself
    from talvery.model.trimbaud import BasePosition
    p._last_price = nan
    market.set_last_price(LISTED, 9.0)
    assert BasePosition.last_price.fget(p) == 9.0


@pytest.mark.parametrize("price", [7, 7.25, np.float64(7.25), decimal.Decimal("7.25"), np.int64(7)],
                         ids=lambda v: type(v).__name__)
def test_a_known_price_of_any_type_is_stored_as_it_comes(position_cls, market, price):
    market.set_last_price(LISTED, price)
    p = position_cls(LISTED)
    p.update_last_price()
    assert p._last_price is price and p.last_price is price


def test_a_price_whose_comparison_fails_raises(position_cls, market):
    market.set_last_price(LISTED, np.array([1.0, 2.0]))
    with pytest.raises(ValueError, match="truth value"):
        position_cls(LISTED).update_last_price()


@pytest.mark.parametrize("order_book_id, trading_dt, expected", [
    (DE_LISTED, DE_LISTED_DAY - datetime.timedelta(days=1), False),
    (DE_LISTED, DE_LISTED_DAY - datetime.timedelta(seconds=1), False),
    (DE_LISTED, DE_LISTED_DAY, True),
    (DE_LISTED, DE_LISTED_DAY + datetime.timedelta(hours=15), True),
    (DE_LISTED, datetime.datetime(2030, 1, 1), True),
    (LISTED, datetime.datetime(2998, 12, 31), False),
])
def test_is_de_listed_from_the_de_listing_day_on(position_cls, market, order_book_id, trading_dt, expected):
    p = position_cls(order_book_id)
    market.trading_dt = trading_dt
    assert p.is_de_listed() is expected


def test_is_de_listed_looks_the_instrument_up_afresh(position_cls, market, make_instrument):
    p = position_cls(LISTED)
    market.trading_dt = datetime.datetime(2016, 1, 4)
    market._instruments[LISTED] = make_instrument(LISTED, real=True, de_listed_date="2016-01-04")
    assert p.is_de_listed() is True
    market._instruments[LISTED] = type("NoDate", (), {"de_listed_date": None})()
    assert p.is_de_listed() is False


@pytest.mark.parametrize("member", ["get_state", "set_state", "market_value", "transaction_cost", "type",
                                    "apply_settlement", "apply_trade", "output_json"])
def test_abstract_members_raise_a_bare_not_implemented_error(market, member):
    from talvery.model.trimbaud import BasePosition
    p = BasePosition(LISTED)
    args = {"set_state": (None,), "apply_trade": (None,)}.get(member, ())
    with pytest.raises(NotImplementedError) as e:
        value = getattr(p, member)
        if callable(value):
            value(*args)
    assert e.value.args == ()


@pytest.mark.parametrize("name", ["total_orders", "total_trades"])
def test_deprecated_properties_warn_on_every_read(position_cls, recording_logger, name):
    p = position_cls(LISTED)
    assert [getattr(p, name), getattr(p, name)] == [0, 0]
    assert type(getattr(p, name)) is int
    text = "[abandon] position.{} is no longer valid.".format(name)
    assert recording_logger.of("user_system_log", "warning") == recording_logger.calls
    assert recording_logger.texts() == [text] * 3
    # the finished text is the only argument
    assert all(c.args == () and c.message == text for c in recording_logger.calls)


def test_the_warning_is_translated_and_logged_through_the_module(position_cls, monkeypatch):
    import talvery.model.trimbaud as trimbaud
    seen = []
    monkeypatch.setattr(trimbaud, "_", lambda text: text.replace("no longer valid", "gone"))
    monkeypatch.setattr(trimbaud, "user_system_log", type("Log", (), {"warn": lambda self, t: seen.append(t)})())
    assert position_cls(LISTED).total_trades == 0
    assert seen == ["[abandon] position.total_trades is gone."]


def test_printing_a_position_reads_no_deprecated_property(position_cls, recording_logger):
    from talvery.utils.repr import properties
    p = position_cls(LISTED)
    p.update_last_price()
    assert properties(p) == {"type": p.type, "quantity": 0, "market_value": 0, "transaction_cost": 0.,
                             "last_price": 10.5, "order_book_id": LISTED}
    assert recording_logger.calls == []


def test_class_layout():
    from talvery.interface import AbstractPosition
    from talvery.model.trimbaud import BasePosition
    assert BasePosition.__bases__ == (AbstractPosition,) and type(BasePosition) is type(AbstractPosition)
    assert (BasePosition.__module__, BasePosition.__qualname__) == ("talvery.model.trimbaud", "BasePosition")
    assert BasePosition.__abandon_properties__ == ["total_orders", "total_trades"]
    assert math.isnan(BasePosition.NaN) and type(BasePosition.NaN) is float
    props = [n for n, v in vars(BasePosition).items() if isinstance(v, property)]
    assert props == ["order_book_id", "market_value", "transaction_cost", "type", "last_price",
                     "total_orders", "total_trades"]
    assert BasePosition.market_value.__doc__ == "[float] 当前仓位市值"
    assert BasePosition.is_de_listed.__doc__ == "判断合约是否过期"
    assert BasePosition.total_orders.__doc__ == BasePosition.total_trades.__doc__ == "abandon"
    assert BasePosition.type.__doc__ is None
    assert str(inspect.signature(BasePosition)) == "(order_book_id)"
    assert str(inspect.signature(BasePosition.apply_trade)) == "(self, trade)"
    message = r"\(\) missing 1 required positional argument: 'order_book_id'"
    with pytest.raises(TypeError, match=method_of("BasePosition", "__init__") + message):
        BasePosition()
    with pytest.raises(TypeError, match=r"update_last_price\(\) takes 1 positional argument but 2 were given"):
        BasePosition.update_last_price(None, 1)


# -- a host's position ------------------------------------------------------------------

def test_a_host_position_follows_its_trades(position_cls, market, trade_ids):
    from talvery.const import POSITION_EFFECT, SIDE
    Trade = trade_ids
    p = position_cls(LISTED)
    p.apply_trade(Trade.__from_create__(1, 10.0, 200, SIDE.BUY, POSITION_EFFECT.OPEN, LISTED, commission=5.0))
    p.apply_trade(Trade.__from_create__(2, 11.0, 100, SIDE.SELL, POSITION_EFFECT.CLOSE, LISTED, tax=1.1))
    assert (p.quantity, p.transaction_cost, p.last_price, p.market_value) == (100, 6.1, 11.0, 1100.0)
    state = p.get_state()
    other = position_cls(LISTED)
    other.set_state(state)
    assert other.market_value == 1100.0 and other.output_json()["quantity"] == 100
    p.apply_settlement()
    assert p.last_price == 10.5
