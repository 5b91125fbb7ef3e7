import datetime
import inspect
import pickle

import pytest

from talvery.const import POSITION_EFFECT, SIDE

PROPERTY_ORDER = ["order_book_id", "trading_datetime", "datetime", "order_id", "last_price", "last_quantity",
                  "commission", "tax", "transaction_cost", "side", "position_effect", "exec_id", "frozen_price",
                  "close_today_amount"]

CALENDAR_DT = datetime.datetime(2016, 1, 4, 21, 5)
TRADING_DT = datetime.datetime(2016, 1, 5, 9, 0)


@pytest.fixture
def env(make_env):
    return make_env(calendar_dt=CALENDAR_DT, trading_dt=TRADING_DT)


def fill(cls, **kwargs):
    return cls.__from_create__(7, 10.5, 300, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE", **kwargs)


# -- the factory --------------------------------------------------------------------

def test_six_arguments_give_the_defaults_and_a_drawn_id(env, trade_ids):
    Trade = trade_ids
    t = fill(Trade)
    assert type(t) is Trade
    assert (t.order_id, t.last_price, t.last_quantity, t.side, t.position_effect, t.order_book_id) == \
        (7, 10.5, 300, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE")
    for name in ("commission", "tax", "transaction_cost"):
        value = getattr(t, name)
        assert type(value) is float and value == 0.0
    for name in ("close_today_amount", "frozen_price"):
        value = getattr(t, name)
        assert type(value) is int and value == 0
    assert isinstance(t.exec_id, int)
    assert (t.datetime, t.trading_datetime) == (CALENDAR_DT, TRADING_DT)


def test_fields_are_stored_unchanged_in_the_instance_dictionary(env, trade_ids):
    price, amount = object(), object()
    t = trade_ids.__from_create__(order_id="o1", price=price, amount=amount, side="sell", position_effect=None,
                                  order_book_id=42, commission=2.5, tax=1.0, trade_id="T1",
                                  close_today_amount=100, frozen_price=9.9)
    assert list(vars(t)) == ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission",
                             "_tax", "_trade_id", "_close_today_amount", "_side", "_position_effect",
                             "_order_book_id", "_frozen_price"]
    assert t.last_price is price and t.last_quantity is amount
    assert (t.order_id, t.side, t.position_effect, t.order_book_id, t.exec_id) == ("o1", "sell", None, 42, "T1")
    assert (t.commission, t.tax, t.transaction_cost, t.close_today_amount, t.frozen_price) == \
        (2.5, 1.0, 3.5, 100, 9.9)


def test_transaction_cost_adds_tax_then_commission(env, trade_ids):
    assert fill(trade_ids, tax="tax+", commission="commission").transaction_cost == "tax+commission"


def test_time_stamps_are_those_of_the_moment_of_creation(env, trade_ids):
    t = fill(trade_ids)
    env.calendar_dt = env.trading_dt = datetime.datetime(2020, 1, 1)
    assert (t.datetime, t.trading_datetime) == (CALENDAR_DT, TRADING_DT)


def test_without_an_environment_no_trade_is_made(make_env, trade_ids):
    from talvery.environment import Environment
    Environment.reset()
    with pytest.raises(RuntimeError, match="no run environment"):
        fill(trade_ids)


def test_an_environment_without_its_clock_fails_the_creation(trade_ids, monkeypatch):
    import talvery.model.trade as trade_module

    class Clockless(object):
        calendar_dt = CALENDAR_DT

        @classmethod
        def get_instance(cls):
            return cls()

    monkeypatch.setattr(trade_module, "Environment", Clockless)
    with pytest.raises(AttributeError, match="trading_dt"):
        fill(trade_ids)


@pytest.mark.parametrize("call, message", [
    (lambda T: T.__from_create__(1, 2.0, 3), "missing 3 required positional arguments: "
                                              "'side', 'position_effect', and 'order_book_id'"),
    (lambda T: T.__from_create__(1, 2.0, 3, "BUY", "OPEN", "A", fee=1), "got an unexpected keyword argument 'fee'"),
    (lambda T: T.__from_create__(1, 2.0, 3, "BUY", "OPEN", "A", order_id=1),
     "got multiple values for argument 'order_id'"),
    (lambda T: T.__from_create__(*range(12)), "takes from 7 to 12 positional arguments but 13 were given"),
    (lambda T: T.__from_create__(1, 2.0, 3, "BUY", "OPEN", "A", cls=T), "got multiple values for argument 'cls'"),
    (lambda T: T(1), "takes 1 positional argument but 2 were given"),
    (lambda T: T.trade_id_gen(1), "takes 1 positional argument but 2 were given"),
])
def test_argument_errors_read_as_for_the_python_class(env, trade_ids, call, message):
    from reference.accounts import PyTrade
    with pytest.raises(TypeError) as native:
        call(trade_ids)
    with pytest.raises(TypeError) as plain:
        call(PyTrade)
    assert str(native.value).endswith(message)
    assert str(native.value) == str(plain.value).replace("PyTrade", "Trade")


def test_signatures(trade_ids):
    assert str(inspect.signature(trade_ids.__from_create__)) == (
        "(order_id, price, amount, side, position_effect, order_book_id, commission=0.0, tax=0.0, "
        "trade_id=None, close_today_amount=0, frozen_price=0)")
    assert str(inspect.signature(trade_ids.trade_id_gen)) == "()"
    assert str(inspect.signature(trade_ids)) == "()"


# -- ids ------------------------------------------------------------------------------

def test_the_first_draw_creates_the_iterator_and_later_ones_continue_it(env, trade_ids):
    Trade = trade_ids
    if "_trade_id_gen" in vars(Trade):
        del Trade._trade_id_gen
    first = fill(Trade).exec_id
    assert "_trade_id_gen" in vars(Trade)
    it = Trade._trade_id_gen
    second = fill(Trade)
    assert Trade._trade_id_gen is it
    assert second.exec_id > first
    # a trade draws through its class
    assert second.trade_id_gen() == second.exec_id + 1 and Trade.trade_id_gen() == second.exec_id + 2


@pytest.mark.parametrize("trade_id", [0, "", False, 0.0])
def test_only_none_draws_an_id(env, trade_ids, trade_id):
    Trade = trade_ids
    before = fill(Trade).exec_id
    t = fill(Trade, trade_id=trade_id)
    assert t.exec_id is trade_id
    after = fill(Trade).exec_id
    # the explicit id consumed nothing: the next draw follows the previous one
    assert after == before + 1


def _exhausted():
    return iter(())


def _raising():
    def gen():
        raise ValueError("broken id source")
        yield
    return gen()


@pytest.mark.parametrize("broken", [_exhausted, _raising, lambda: 5, lambda: "not an iterator", lambda: None],
                         ids=["exhausted", "raising", "int", "text", "none"])
def test_a_failing_iterator_is_replaced_silently(env, trade_ids, recording_logger, broken):
    Trade = trade_ids
    Trade._trade_id_gen = broken()
    t = fill(Trade)
    assert isinstance(t.exec_id, int)
    assert Trade._trade_id_gen is not None and hasattr(Trade._trade_id_gen, "__next__")
    assert recording_logger.calls == []


def test_exceptions_outside_the_exception_family_pass(env, trade_ids):
    class Stop(BaseException):
        pass

    def gen():
        raise Stop()
        yield

    Trade = trade_ids
    Trade._trade_id_gen = gen()
    with pytest.raises(Stop):
        fill(Trade)


def test_a_failing_id_gen_propagates(env, trade_ids, monkeypatch):
    import talvery.model.trade as trade_module
    Trade = trade_ids
    Trade._trade_id_gen = iter(())
    monkeypatch.setattr(trade_module, "id_gen", lambda: iter(()))
    with pytest.raises(StopIteration):
        fill(Trade)
    monkeypatch.delattr(trade_module, "id_gen")
    with pytest.raises(NameError, match="id_gen"):
        fill(Trade)


def test_id_gen_is_read_through_the_module_at_each_replacement(env, trade_ids, monkeypatch):
    import talvery.model.trade as trade_module
    Trade = trade_ids
    monkeypatch.setattr(trade_module, "id_gen", lambda: iter(["a", "b"]))
    Trade._trade_id_gen = iter(())
    assert [fill(Trade).exec_id for _ in range(3)] == ["a", "b", "a"]


def test_ids_stay_unique_across_the_base_a_subclass_and_a_replaced_iterator(env, trade_ids):
    from talvery.utils import id_gen
    Trade = trade_ids

    class FutureTrade(Trade):
        pass

    # the subclass draws first and gets an iterator of its own; then the base
    # gets one, then the base's is replaced: no id comes twice
    FutureTrade._trade_id_gen = iter(())
    if "_trade_id_gen" in vars(Trade):
        del Trade._trade_id_gen
    ids = [fill(FutureTrade).exec_id, fill(Trade).exec_id, fill(FutureTrade).exec_id]
    Trade._trade_id_gen = id_gen()
    ids += [fill(Trade).exec_id, fill(FutureTrade).exec_id, Trade.trade_id_gen(), FutureTrade.trade_id_gen()]
    assert len(set(ids)) == len(ids)
    assert vars(FutureTrade)["_trade_id_gen"] is not vars(Trade)["_trade_id_gen"]


def test_a_subclass_without_an_iterator_shares_the_base_one(env, trade_ids):
    Trade = trade_ids

    class FutureTrade(Trade):
        pass

    fill(Trade)
    a = fill(FutureTrade).exec_id
    b = fill(Trade).exec_id
    assert b == a + 1
    assert "_trade_id_gen" not in vars(FutureTrade)


# -- subclasses -------------------------------------------------------------------------

def _subclasses(Trade):
    log = []

    class OwnInit(Trade):
        def __init__(self):
            super(OwnInit, self).__init__()
            log.append(("init", sorted(vars(self))))
            self.extra = "kept"

    class OwnDraw(Trade):
        @classmethod
        def trade_id_gen(cls):
            log.append(("draw", cls.__name__))
            return "own-id"

    class InstanceDraw(Trade):
        def trade_id_gen(self):
            # sees the fields assigned so far, the rest still None
            log.append(("draw", self._tax, self._side))
            return "instance-id"

    class Watching(Trade):
        def __setattr__(self, name, value):
            log.append(("set", name))
            super(Watching, self).__setattr__(name, value)

    class Slotted(Trade):
        __slots__ = ("_price",)

    class PriceProperty(Trade):
        @property
        def _price(self):
            return self.__dict__.get("price_box")

        @_price.setter
        def _price(self, value):
            log.append(("price", value))
            self.__dict__["price_box"] = value

    class Meta(type):
        def __call__(cls, *args, **kwargs):
            log.append(("meta", cls.__name__))
            return super(Meta, cls).__call__(*args, **kwargs)

    class WithMeta(Trade, metaclass=Meta):
        pass

    class OwnNew(Trade):
        def __new__(cls):
            log.append(("new", cls.__name__))
            return super(OwnNew, cls).__new__(cls)

    return log, dict(own_init=OwnInit, own_draw=OwnDraw, instance_draw=InstanceDraw, watching=Watching,
                     slotted=Slotted, price_property=PriceProperty, with_meta=WithMeta, own_new=OwnNew)


@pytest.mark.parametrize("name, steps", [
    ("own_init", [("init", ["_amount", "_calendar_dt", "_close_today_amount", "_commission", "_frozen_price",
                            "_order_book_id", "_order_id", "_position_effect", "_price", "_side", "_tax",
                            "_trade_id", "_trading_dt"])]),
    ("own_draw", [("draw", "OwnDraw")]),
    ("instance_draw", [("draw", 0.0, None)]),
    ("watching", [("set", n) for n in ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id",
                                       "_commission", "_tax", "_trade_id", "_close_today_amount", "_side",
                                       "_position_effect", "_order_book_id", "_frozen_price"]] * 2),
    ("slotted", []),
    ("price_property", [("price", None), ("price", 10.5)]),
    ("with_meta", [("meta", "WithMeta")]),
    ("own_new", [("new", "OwnNew")]),
])
def test_the_factory_builds_a_subclass_through_its_own_members(env, trade_ids, name, steps):
    log, classes = _subclasses(trade_ids)
    cls = classes[name]
    t = fill(cls)
    assert type(t) is cls
    assert log == steps
    assert t.last_price == 10.5 and t.last_quantity == 300 and t.frozen_price == 0
    assert t.exec_id is not None
    if name == "own_init":
        assert t.extra == "kept"
    if name == "slotted":
        assert "_price" not in vars(t) and t._price == 10.5


def test_subclass_members_override_and_extend(env, trade_ids):
    Trade = trade_ids

    class TaggedTrade(Trade):
        @property
        def last_price(self):
            return round(super(TaggedTrade, self).last_price)

        @property
        def tag(self):
            return "T"

    t = fill(TaggedTrade)
    assert t.last_price == 10
    assert list(t.__simple_object__())[:3] == ["last_price", "tag", "order_book_id"]
    assert t.__simple_object__()["last_price"] == 10


# -- printing, output, pickling ---------------------------------------------------------

def test_printed_form_and_simple_object(env, trade_ids):
    t = fill(trade_ids, trade_id=11)
    simple = t.__simple_object__()
    assert list(simple) == PROPERTY_ORDER
    assert simple == {name: getattr(t, name) for name in PROPERTY_ORDER}
    assert t.__simple_object__() is not simple
    assert repr(t) == "Trade(" + str(simple) + ")"


def test_a_trade_inside_another_printed_object_shows_as_its_dictionary(env, trade_ids):
    from talvery.utils.repr import property_repr
    t = fill(trade_ids, trade_id=11)

    class Fill(object):
        __repr__ = property_repr

        @property
        def trade(self):
            return t

    assert repr(Fill()) == "Fill(" + str({"trade": t.__simple_object__()}) + ")"


def test_a_plain_trade_reads_none_but_cannot_be_costed_or_printed(trade_ids):
    t = trade_ids()
    for name in PROPERTY_ORDER:
        if name != "transaction_cost":
            assert getattr(t, name) is None
    with pytest.raises(TypeError, match="NoneType"):
        t.transaction_cost
    with pytest.raises(TypeError):
        repr(t)


def test_output_json_is_abstract(env, trade_ids):
    with pytest.raises(NotImplementedError) as e:
        fill(trade_ids).output_json()
    assert e.value.args == ()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_trades_pickle(env, trade_ids, protocol):
    t = fill(trade_ids, commission=1.25)
    back = pickle.loads(pickle.dumps(t, protocol))
    assert type(back) is trade_ids
    assert vars(back) == vars(t)
    assert repr(back) == repr(t)


def test_subclass_trades_pickle_by_their_class(env, trade_ids):
    back = pickle.loads(pickle.dumps(fill(FillRecord, tax=0.5)))
    assert type(back) is FillRecord
    assert back.transaction_cost == 0.5 and back.venue == "XSHE"


def test_class_layout(trade_ids):
    Trade = trade_ids
    assert type(Trade) is type and Trade.__bases__ == (object,)
    assert (Trade.__module__, Trade.__qualname__, Trade.__doc__) == ("talvery.model.trade", "Trade", None)
    names = [n for n, v in vars(Trade).items() if isinstance(v, property)]
    assert names == PROPERTY_ORDER
    assert all(getattr(Trade, n).fset is None for n in names)
    from talvery.utils.repr import property_repr
    assert vars(Trade)["__repr__"] is property_repr
    assert isinstance(vars(Trade)["trade_id_gen"], classmethod)
    assert isinstance(vars(Trade)["__from_create__"], classmethod)


def _fill_record_base():
    from talvery.model.trade import Trade
    return Trade


class FillRecord(_fill_record_base()):
    @property
    def venue(self):
        return self.order_book_id.split(".")[1]
