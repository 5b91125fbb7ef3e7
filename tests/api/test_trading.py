"""assure_order_book_id, cal_style, and the order, universe and plot functions."""

import pytest

from talvery.utils.exception import VXInvalidArgument


class LooksLikeInstrument(object):
    """Has an order_book_id (the argument rule accepts it) but is no Instrument."""
    order_book_id = "000024.XSHE"


def invalid_argument(function, argument):
    return pytest.raises(VXInvalidArgument, match=r"function {}: invalid {} argument".format(function, argument))


# -- assure_order_book_id ------------------------------------------------------------

def test_assure_order_book_id_of_an_instrument_needs_no_environment(lorvane, make_instrument):
    from talvery.environment import Environment
    Environment.reset()
    assert lorvane.assure_order_book_id(make_instrument("600000.XSHG", real=True)) == "600000.XSHG"


@pytest.mark.parametrize("text, order_book_id", [("000001.XSHE", "000001.XSHE"), ("PAYH", "000001.XSHE")])
def test_assure_order_book_id_of_a_text_asks_the_proxy(api, lorvane, text, order_book_id):
    assert lorvane.assure_order_book_id(text) == order_book_id
    assert api.proxy.calls_of("instruments") == [((text,), {})]


@pytest.mark.parametrize("value", [5, None, ["000001.XSHE"], b"000001.XSHE"])
def test_assure_order_book_id_refuses_other_values(api, lorvane, value):
    with pytest.raises(VXInvalidArgument, match="^unsupported order_book_id type$"):
        lorvane.assure_order_book_id(value)


def test_assure_order_book_id_of_an_unknown_text(api, lorvane):
    with pytest.raises(AttributeError):
        lorvane.assure_order_book_id("NOPE")


# -- cal_style ---------------------------------------------------------------------

def test_cal_style(lorvane):
    from talvery.model.order import LimitOrder, MarketOrder
    first, second = lorvane.cal_style(None, None), lorvane.cal_style(None, None)
    assert isinstance(first, MarketOrder) and first is not second
    limit = lorvane.cal_style(10.5, None)
    assert isinstance(limit, LimitOrder) and limit.limit_price == 10.5
    style = LimitOrder(3)
    assert lorvane.cal_style(style, None) is style       # a style in the place of the price
    assert lorvane.cal_style(10.5, style) is style       # the price is dropped
    assert lorvane.cal_style(None, style) is style


@pytest.mark.parametrize("price", [None, 10.5])
@pytest.mark.parametrize("style", ["limit", 3])
def test_cal_style_refuses_other_styles(lorvane, price, style):
    with pytest.raises(RuntimeError) as info:
        lorvane.cal_style(price, style)
    assert info.value.args == ()


def test_cal_style_passes_on_the_limit_order_error(lorvane):
    with pytest.raises(ValueError):
        lorvane.cal_style(float("nan"), None)


# -- orders ------------------------------------------------------------------------

@pytest.mark.parametrize("order", [None, object(), "anything"])
def test_get_order_gives_back_what_it_was_given(api, lorvane, order):
    assert lorvane.get_order(order) is order


def test_get_open_orders_is_the_brokers_answer(api, lorvane):
    answer = [object()]
    api.env.broker.answer("get_open_orders", answer)
    assert lorvane.get_open_orders() is answer
    assert api.env.broker.calls_of("get_open_orders") == [((), {})]


@pytest.mark.parametrize("can_cancel", [False, True])
def test_cancel_order(lorvane, make_env, phase, can_cancel):
    asked = []
    env = make_env(can_cancel=lambda order: asked.append(order) or can_cancel)
    order = object()
    with phase("ON_BAR"):
        assert lorvane.cancel_order(order) is order
    assert asked == [order]
    assert env.broker.calls_of("cancel_order") == ([((order,), {})] if can_cancel else [])


def test_cancel_order_without_an_order_is_the_users_error(lorvane, make_env, phase, tag, EXC_TYPE):
    asked = []
    env = make_env(can_cancel=lambda order: asked.append(order))
    with phase("GLOBAL"):
        with pytest.raises(KeyError) as info:
            lorvane.cancel_order(None)
    assert info.value.args == ("Cancel order fail: invalid order id",)
    assert tag(info.value) is EXC_TYPE.USER_EXC
    assert asked == [] and env.broker.calls == []


# -- update_universe ------------------------------------------------------------------

@pytest.mark.parametrize("universe, argument, expected", [
    ({"000001.XSHE", "000024.XSHE"}, ["000024.XSHE", "000001.XSHE", "000001.XSHE"], None),
    ({"000001.XSHE"}, [], set()),
    (set(), [], None),
    (set(), "000001.XSHE", {"000001.XSHE"}),
    (set(), ["000001.XSHE"], {"000001.XSHE"}),
    (set(), ("000001.XSHE", "PAYH"), {"000001.XSHE"}),
    ({"IF1701"}, {"000024.XSHE", "ZSDC"}, {"000024.XSHE"}),
])
def test_update_universe(lorvane, make_env, proxy, phase, universe, argument, expected):
    env = make_env(universe=universe)
    with phase("ON_INIT"):
        assert lorvane.update_universe(argument) is None
    assert env.universe_updates == ([] if expected is None else [expected])


def test_update_universe_takes_instruments(api, lorvane):
    lorvane.update_universe(api.ins("IF1701"))
    lorvane.update_universe([api.ins("000001.XSHE"), "ZSDC"])
    assert api.env.universe_updates == [{"IF1701"}, {"000001.XSHE", "000024.XSHE"}]


def test_update_universe_resolves_texts_through_the_proxy_not_the_api(api, lorvane, monkeypatch):
    monkeypatch.setattr(lorvane, "instruments", None)
    lorvane.update_universe("PAYH")
    assert api.env.get_universe() == {"000001.XSHE"}


@pytest.mark.parametrize("argument", ["NOPE", ["000001.XSHE", "NOPE"], 5])
def test_universe_functions_check_their_argument(api, lorvane, argument):
    for name in ("update_universe", "subscribe", "unsubscribe"):
        with invalid_argument(name, "id_or_symbols"):
            getattr(lorvane, name)(argument)
    assert api.env.universe_updates == []


def test_update_universe_failing_item_leaves_the_environment(api, lorvane):
    with pytest.raises(VXInvalidArgument, match="unsupported order_book_id type"):
        lorvane.update_universe(["000001.XSHE", LooksLikeInstrument()])
    assert api.env.universe_updates == []


# -- subscribe and unsubscribe ---------------------------------------------------------

class LiveUniverseEnvironment(object):
    """Hands out its own set, as a host's environment may."""

    def __init__(self, env, ids):
        self.env = env
        self.live = set(ids)
        self.updates = []

    def install(self, monkeypatch):
        monkeypatch.setattr(self.env, "get_universe", lambda: self.live)
        monkeypatch.setattr(self.env, "update_universe", self.updates.append)


@pytest.mark.parametrize("argument, expected", [
    ("000024.XSHE", {"000001.XSHE", "000024.XSHE"}),
    ("ZSDC", {"000001.XSHE", "000024.XSHE"}),
    ("000001.XSHE", {"000001.XSHE"}),           # held already: handed over unchanged
    ([], {"000001.XSHE"}),
    (["000024.XSHE", "IF1701"], {"000001.XSHE", "000024.XSHE", "IF1701"}),
    (("000024.XSHE",), {"000001.XSHE", "000024.XSHE"}),
    ({"IF1701"}, {"000001.XSHE", "IF1701"}),
])
def test_subscribe(lorvane, make_env, proxy, phase, argument, expected):
    env = make_env(universe={"000001.XSHE"})
    with phase("ON_INIT"):
        assert lorvane.subscribe(argument) is None
    assert env.universe_updates == [expected]


def test_subscribe_an_instrument(api, lorvane):
    lorvane.subscribe(api.ins("IF1701"))
    assert api.env.universe_updates == [{"IF1701"}]


def test_subscribe_looks_a_text_up_through_the_published_instruments(api, lorvane, monkeypatch):
    seen = []
    published = lorvane.instruments
    monkeypatch.setattr(lorvane, "instruments", lambda key: seen.append(key) or published(key))
    lorvane.subscribe("ZSDC")
    lorvane.subscribe(["PAYH"])                 # items of a list go through the data proxy
    assert seen == ["ZSDC"]
    assert api.env.universe_updates[-1] == {"000001.XSHE", "000024.XSHE"}


def test_subscribe_validates_after_the_change_and_before_the_update(api, lorvane, monkeypatch):
    seen = []

    class Checker(object):
        def __init__(self, name):
            seen.append(("verify_that", name))

        def _are_valid_instruments(self, func_name, value):
            seen.append((func_name, value, api.env.universe_updates[:]))

    monkeypatch.setattr(lorvane, "verify_that", Checker)
    argument = ["000024.XSHE"]
    lorvane.subscribe(argument)
    assert seen == [("verify_that", "id_or_symbols"), ("subscribe", argument, [])]
    assert api.env.universe_updates == [{"000024.XSHE"}]
    lorvane.unsubscribe(argument)               # unsubscribe validates nothing in its body
    assert len(seen) == 2


def test_failing_subscribe_leaves_the_universe_as_it_was(api, lorvane, monkeypatch):
    live = LiveUniverseEnvironment(api.env, {"000001.XSHE"})
    live.install(monkeypatch)
    with pytest.raises(VXInvalidArgument, match="unsupported order_book_id type"):
        lorvane.subscribe(["000024.XSHE", LooksLikeInstrument()])
    with pytest.raises(VXInvalidArgument, match="unsupported order_book_id type"):
        lorvane.unsubscribe(["000001.XSHE", LooksLikeInstrument()])

    def refuse(self, func_name, value):
        raise VXInvalidArgument("refused")

    from talvery.utils.arg_checker import ArgumentChecker
    monkeypatch.setattr(ArgumentChecker, "_are_valid_instruments", refuse, raising=True)
    with pytest.raises(VXInvalidArgument):
        lorvane.unwrapper(lorvane.subscribe)("IF1701")          # the body alone
    assert live.live == {"000001.XSHE"} and live.updates == []
    lorvane.unwrapper(lorvane.unsubscribe)("000001.XSHE")
    assert live.live == {"000001.XSHE"} and live.updates == [set()]


@pytest.mark.parametrize("argument, expected", [
    ("000001.XSHE", {"000024.XSHE"}),
    ("PAYH", {"000024.XSHE"}),
    ("IF1701", {"000001.XSHE", "000024.XSHE"}),     # not held: passed over
    (["000001.XSHE", "000024.XSHE"], set()),
    (("000024.XSHE",), {"000001.XSHE"}),
])
def test_unsubscribe(lorvane, make_env, proxy, phase, argument, expected):
    env = make_env(universe={"000001.XSHE", "000024.XSHE"})
    with phase("SCHEDULED"):
        assert lorvane.unsubscribe(argument) is None
    assert env.universe_updates == [expected]


def test_subscribe_of_a_value_that_is_no_id_list(api, lorvane):
    body = lorvane.unwrapper(lorvane.subscribe)
    for fn in (body, lorvane.unwrapper(lorvane.unsubscribe)):
        with pytest.raises(VXInvalidArgument, match="^unsupported order_book_id type$"):
            fn(5)
    assert api.env.universe_updates == []


# -- plot --------------------------------------------------------------------------

def test_plot_hands_the_point_to_the_environment(api, lorvane, monkeypatch):
    seen = []
    monkeypatch.setattr(api.env, "add_plot", lambda *args: seen.append(args) or "ignored")
    assert lorvane.plot("nav", 1.5) is None
    assert lorvane.plot(series_name="nav", value=2) is None
    assert seen == [("nav", 1.5), ("nav", 2)]


@pytest.mark.parametrize("args, argument", [((1, 1.0), "series_name"), (("nav", "1.0"), "value"),
                                            (("nav", None), "value")])
def test_plot_checks_its_arguments(api, lorvane, args, argument):
    with invalid_argument("plot", argument):
        lorvane.plot(*args)
    assert api.env.plots == []
