import pytest

from talvery import interface
from talvery.model.order import LimitOrder, MarketOrder, Order, OrderStyle


def test_order_styles():
    assert isinstance(MarketOrder(), OrderStyle) and MarketOrder() is not MarketOrder()
    lo = LimitOrder(10.5)
    assert isinstance(lo, OrderStyle) and lo.get_limit_price() == 10.5
    assert LimitOrder("3").limit_price == 3.0
    for bad in ("abc", None, float("nan")):
        with pytest.raises((ValueError, TypeError)):
            LimitOrder(bad)


def test_orders_get_distinct_ids_and_track_fills():
    a = Order("000001.XSHE", 100, style=LimitOrder(10))
    b = Order("000001.XSHE", -100)
    assert a.order_id != b.order_id
    assert a.price == 10.0 and b.price is None and isinstance(b.style, MarketOrder)
    a.fill(40, 10.0)
    a.fill(60, 11.0)
    assert a.unfilled_quantity == 0 and a.avg_price == pytest.approx(10.6)
    assert a.is_final() and not b.is_final()


def test_order_status_members():
    import talvery.const as const
    o = Order("RB1710", 2)
    assert o.status is const.ORDER_STATUS.PENDING_NEW and o.type is const.ORDER_TYPE.MARKET
    o.mark_cancelled("user")
    assert o.status is const.ORDER_STATUS.CANCELLED and o.is_final()


@pytest.mark.parametrize("name", ["AbstractDataSource", "AbstractAccount", "AbstractPosition",
                                  "AbstractPersistProvider", "AbstractStrategyLoader"])
def test_bases_allow_plain_subclassing(name):
    base = getattr(interface, name)
    # the way a native module builds its class: through the base's metaclass
    cls = type(base)("Native" + name, (base,), {"__init__": lambda self, x: setattr(self, "x", x)})
    obj = cls(1)
    assert obj.x == 1 and isinstance(obj, base)
    # any field name may live in the instance dictionary
    for attr in [a for a in vars(base) if not a.startswith("__")]:
        setattr(obj, attr, 0)
    base()  # the base itself takes no arguments


def test_loader_base_declares_the_loaders_call_form():
    import inspect
    assert str(inspect.signature(interface.AbstractStrategyLoader.load)) == "(self, scope, safe_mode=False)"
    with pytest.raises(NotImplementedError):
        interface.AbstractStrategyLoader().load({}, True)
