"""The order functions, symbol and now_time_str."""

import datetime
import inspect

import pytest

from talvery.model.order import LimitOrder, MarketOrder, Order
from talvery.utils.exception import VXInvalidArgument


@pytest.fixture
def portfolio(api):
    return api.env.portfolio


def placed(portfolio):
    return portfolio.calls_of("order")


def test_public_list_and_bindings(ferrask, lorvane):
    assert ferrask.__all__ == ["order", "order_to", "order", "order_to"]
    scope = {}
    exec("from talvery.api.ferrask import *", scope)
    assert sorted(k for k in scope if k != "__builtins__") == ["order", "order_to"]
    for name in ("decorate_api_exc", "instruments", "cal_style"):
        assert getattr(ferrask, name) is getattr(lorvane, name)
    import six

    from talvery.environment import Environment
    from talvery.utils import arg_checker
    assert (ferrask.six, ferrask.Environment, ferrask.Order) == (six, Environment, Order)
    assert (ferrask.apply_rules, ferrask.verify_that) == (arg_checker.apply_rules, arg_checker.verify_that)
    assert "order" not in lorvane.__all__


@pytest.mark.parametrize("name", ["order", "order_to"])
def test_published_order_functions(ferrask, name):
    fn = getattr(ferrask, name)
    assert (fn.__name__, fn.__module__) == (name, "talvery.api.ferrask")
    assert str(inspect.signature(fn)) == "(order_book_id, quantity, price=None, style=None)"
    assert "调仓" in fn.__doc__
    rule_check = fn.__wrapped__                    # the rule check alone: no phase check
    body = rule_check.__wrapped__
    assert not hasattr(body, "__wrapped__") and str(inspect.signature(body)) == str(inspect.signature(fn))


ONE = Order("000001.XSHE", 100)
TWO = [Order("000001.XSHE", 100), Order("000001.XSHE", 200)]
EMPTY = []


@pytest.mark.parametrize("answer", [TWO, EMPTY, None, "other"])
def test_order_answers_pass_unchanged(api, ferrask, portfolio, answer):
    portfolio.answer("order", lambda *a, **k: answer)
    assert ferrask.order("000001.XSHE", 100) is answer
    assert ferrask.order_to("000001.XSHE", 100) is answer


def test_a_single_order_comes_back_in_a_new_list(api, ferrask, portfolio):
    portfolio.answer("order", lambda *a, **k: ONE)
    first, second = ferrask.order("000001.XSHE", 100), ferrask.order_to("000001.XSHE", 100)
    assert first == [ONE] and first[0] is ONE and second == [ONE] and first is not second


@pytest.mark.parametrize("name, keywords", [("order", {}), ("order_to", {"target": True})])
def test_order_styles_and_keywords(api, ferrask, portfolio, name, keywords):
    fn = getattr(ferrask, name)
    style = LimitOrder(9.5)
    fn("000001.XSHE", 100)
    fn("000001.XSHE", 100, 10.5)
    fn("000001.XSHE", 100, 10.5, style)
    fn(order_book_id="000001.XSHE", quantity=100, style=style)
    (a, ka), (b, kb), (c, kc), (d, kd) = placed(portfolio)
    assert isinstance(a[2], MarketOrder)
    assert isinstance(b[2], LimitOrder) and b[2].limit_price == 10.5
    assert c[2] is style and d[2] is style
    assert ka == kb == kc == kd == keywords


@pytest.mark.parametrize("quantity", [0, -3, 1.5, 10 ** 12])
def test_quantities_and_instruments_pass_unchanged(api, ferrask, portfolio, quantity):
    ins = api.ins("IF1701")
    ferrask.order_to(ins, quantity)
    (args, _), = placed(portfolio)
    assert args[0] is ins and args[1] is quantity


@pytest.mark.parametrize("phase_name", ["GLOBAL", "ON_INIT", "FINALIZED", None])
def test_orders_carry_no_phase_check(lorvane, ferrask, make_env, phase, phase_name):
    env = make_env()
    if phase_name is None:
        ferrask.order("000001.XSHE", 1)
    else:
        with phase(phase_name):
            ferrask.order("000001.XSHE", 1)
    assert len(placed(env.portfolio)) == 1


@pytest.mark.parametrize("name", ["order", "order_to"])
@pytest.mark.parametrize("quantity", ["100", None, True])
def test_quantity_must_be_a_number(api, ferrask, portfolio, name, quantity):
    with pytest.raises(VXInvalidArgument, match="function {}: invalid quantity argument".format(name)):
        getattr(ferrask, name)("000001.XSHE", quantity)
    assert placed(portfolio) == []


def test_order_failures_are_classified(api, ferrask, portfolio, tag, EXC_TYPE):
    with pytest.raises(RuntimeError) as info:
        ferrask.order("000001.XSHE", 1, style="limit")        # refused by cal_style
    assert tag(info.value) is EXC_TYPE.SYSTEM_EXC and placed(portfolio) == []

    def refuse(*args, **kwargs):
        raise ValueError("no cash")
    portfolio.answer("order", refuse)
    with pytest.raises(ValueError) as info:
        ferrask.order_to("000001.XSHE", 1)
    assert tag(info.value) is EXC_TYPE.SYSTEM_EXC
    with pytest.raises(TypeError, match="order_to\\(\\) got an unexpected keyword argument 'amount'") as info:
        ferrask.order_to("000001.XSHE", amount=1)
    assert tag(info.value) is EXC_TYPE.USER_EXC


def test_order_reads_cal_style_and_environment_through_the_module(api, ferrask, portfolio, monkeypatch):
    style = object()
    monkeypatch.setattr(ferrask, "cal_style", lambda price, style_: style)
    ferrask.order("000001.XSHE", 1)
    assert placed(portfolio)[0][0][2] is style


def test_export_as_api_uses_this_modules_list(ferrask, lorvane, monkeypatch, tag, EXC_TYPE):
    monkeypatch.setattr(ferrask, "__all__", list(ferrask.__all__))
    before = list(lorvane.__all__)

    def my_order():
        raise RuntimeError("x")

    published = ferrask.export_as_api(my_order)
    assert ferrask.__all__[-1] == "my_order" and lorvane.__all__ == before
    assert not hasattr(ferrask, "my_order")            # bound by the caller, not here
    with pytest.raises(RuntimeError) as info:
        published()
    assert tag(info.value) is EXC_TYPE.SYSTEM_EXC
    assert ferrask.export_as_api(len) is len           # not a plain function: returned as is


# -- symbol and now_time_str --------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    (("000001.XSHE",), "000001.XSHE[PAYH]"),
    ((["000001.XSHE", "000024.XSHE"],), "000001.XSHE[PAYH], 000024.XSHE[ZSDC]"),
    ((["000001.XSHE", "000024.XSHE"], "|"), "000001.XSHE[PAYH]|000024.XSHE[ZSDC]"),
    (([],), ""),
    (([["000001.XSHE", "000024.XSHE"], "IF1701"], " / "), "000001.XSHE[PAYH], 000024.XSHE[ZSDC] / IF1701[IF1701]"),
    ((("000001.XSHE", "IF1701"),), "000001.XSHE[PAYH], IF1701[IF1701]"),
    (((i for i in ["IF1701", "000001.XSHE"]),), "IF1701[IF1701], 000001.XSHE[PAYH]"),
    (("PAYH",), "PAYH[PAYH]"),
])
def test_symbol(api, ferrask, args, expected):
    assert ferrask.symbol(*args) == expected


def test_symbol_of_a_set_follows_its_iteration_order(api, ferrask):
    ids = {"000001.XSHE", "IF1701", "000024.XSHE"}
    assert ferrask.symbol(ids, ";") == ";".join(ferrask.symbol(i) for i in ids)


def test_symbol_failures(api, ferrask):
    from talvery.execution_context import ExecutionPhaseError
    with pytest.raises(AttributeError):
        ferrask.symbol("NOPE")                          # the lookup finds nothing
    for value in (None, 5, api.ins("000001.XSHE")):
        with pytest.raises(TypeError):
            ferrask.symbol(value)
    with api.phase("FINALIZED"):                        # the published instruments' phase check
        with pytest.raises(ExecutionPhaseError):
            ferrask.symbol("000001.XSHE")


def test_symbol_recurses_through_the_module(api, ferrask, monkeypatch):
    seen = []
    real = ferrask.symbol
    monkeypatch.setattr(ferrask, "symbol", lambda oid: seen.append(oid) or "?")
    assert real(["000001.XSHE", "IF1701"]) == "?, ?"
    assert seen == ["000001.XSHE", "IF1701"]


@pytest.mark.parametrize("args, expected", [((), "09:05:07"), (("%Y-%m-%d",), "2016-01-04"),
                                            (("%H%M",), "0905")])
def test_now_time_str(lorvane, ferrask, make_env, args, expected):
    make_env(calendar_dt=datetime.datetime(2016, 1, 4, 9, 6), trading_dt=datetime.datetime(2016, 1, 4, 9, 5, 7))
    assert ferrask.now_time_str(*args) == expected
