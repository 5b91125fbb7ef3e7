"""talvery.core.ulmarest: the strategy universe, its events and its state."""

import datetime
import json

import pytest

import talvery.core.ulmarest as ulmarest
from reference.runtime import PyStrategyUniverse
from talvery.core.ulmarest import StrategyUniverse
from talvery.events import EVENT, Event


@pytest.fixture
def changes(env):
    """Every POST_UNIVERSE_CHANGED event's universe, as published."""
    seen = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda event: seen.append(event.universe))
    return seen


@pytest.fixture
def universe(env):
    return StrategyUniverse()


def after_trading(env):
    env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))


def test_module_binds_its_imports():
    import copy
    import six
    from talvery.environment import Environment
    from talvery.model.instrument import Instrument
    assert (ulmarest.Environment, ulmarest.EVENT, ulmarest.Event) == (Environment, EVENT, Event)
    assert ulmarest.Instrument is Instrument
    assert (ulmarest.six, ulmarest.json, ulmarest.copy) == (six, json, copy)
    assert StrategyUniverse.__module__ == "talvery.core.ulmarest" and StrategyUniverse.__bases__ == (object,)


def test_constructor_prepends_the_clean_up(env, listed):
    seen = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, lambda e: seen.append(u.get()))
    u = StrategyUniverse()
    assert vars(u) == {"_set": set()}
    assert env.event_bus.listeners(EVENT.AFTER_TRADING)[0] == u._clear_de_listed
    u.update(["A.XSHE", "D.XSHE"])
    after_trading(env)
    # the listener added before the universe already sees the cleaned set
    assert seen == [{"D.XSHE"}]


def test_constructor_needs_the_environment():
    from talvery.environment import Environment
    Environment.reset()
    with pytest.raises(RuntimeError):
        StrategyUniverse()


# ---- update and get --------------------------------------------------------------------------

def test_one_text_is_one_id(universe, changes):
    universe.update("000001.XSHE")
    assert universe.get() == {"000001.XSHE"}
    assert changes == [{"000001.XSHE"}] and changes[0] is universe._set


@pytest.mark.parametrize("same", [
    ["600000.XSHG", "000001.XSHE"], ("000001.XSHE", "600000.XSHG"), {"000001.XSHE", "600000.XSHG"},
    ["000001.XSHE", "000001.XSHE", "600000.XSHG"], iter(["600000.XSHG", "000001.XSHE"]),
])
def test_an_equal_set_publishes_nothing_and_keeps_the_object(universe, changes, same):
    universe.update(["000001.XSHE", "600000.XSHG"])
    live = universe._set
    universe.update(same)
    assert universe._set is live and len(changes) == 1


def test_empty_update(universe, changes):
    universe.update([])
    assert changes == []
    universe.update(["000001.XSHE"])
    universe.update([])
    assert changes == [{"000001.XSHE"}, set()] and universe.get() == set()


def test_an_instrument_stays_an_object(universe, changes, make_instrument):
    ins = make_instrument("000001.XSHE")
    universe.update(ins)
    assert universe._set == {ins} and next(iter(universe._set)) is ins


def test_update_binds_a_new_set_that_listeners_see(universe, env):
    seen = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda e: seen.append((e.universe is universe._set,
                                                                                    universe.get())))
    universe.update(["a"])
    first = universe._set
    universe.update(["b"])
    assert universe._set is not first and first == {"a"}
    assert seen == [(True, {"a"}), (True, {"b"})]


@pytest.mark.parametrize("bad", [5, None, 1.5])
def test_update_with_a_non_iterable_raises_and_changes_nothing(universe, changes, bad):
    universe.update(["a"])
    live = universe._set
    with pytest.raises(TypeError):
        universe.update(bad)
    assert universe._set is live and len(changes) == 1


def test_a_failing_publish_leaves_the_new_set_in_place(universe, env):
    def boom(event):
        raise RuntimeError("listener down")

    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, boom)
    with pytest.raises(RuntimeError, match="listener down"):
        universe.update(["a"])
    assert universe.get() == {"a"}


def test_get_is_a_shallow_copy(universe):
    universe.update(["a", "b"])
    copy = universe.get()
    assert copy == universe._set and copy is not universe._set and type(copy) is set
    copy.add("c")
    assert universe.get() == {"a", "b"}


@pytest.mark.parametrize("call, message", [
    (lambda u: u.update(), "missing 1 required positional argument: 'universe'"),
    (lambda u: u.get(1), "takes 1 positional argument but 2 were given"),
    (lambda u: u.set_state(), "missing 1 required positional argument: 'state'"),
    (lambda u: u._clear_de_listed(), "missing 1 required positional argument: 'event'"),
])
def test_argument_errors(universe, call, message):
    with pytest.raises(TypeError, match=message):
        call(universe)


# ---- state -----------------------------------------------------------------------------------------

IDS = [
    [], ["000024.XSHE", "000001.XSHE"], ["RB1710", "IF88", "000001.XSHE", "600000.XSHG"],
    ['quote"back\\slash', "ctl\n\r\t\b\f\x00\x1f\x7f", "é中文", "astral😀𝄞", "\ud800lone"],
    ["%06d.XSHE" % i for i in range(300)],
    # one-byte characters only, beyond ASCII too, and ids that share long prefixes
    ["caf\xe9", "\x7f\x80\xff", 'a"b\\', "ctl\n\x00", "Z", "a", "", "abcdefgh", "abcdefgh\x00", "abcdefg",
     "abcdefghi", "abcdefgh\xff", "\xe9t\xe9"],
]


@pytest.mark.parametrize("ids", IDS)
def test_state_is_the_sorted_ids_as_json_writes_them(universe, ids):
    universe.update(ids)
    state = universe.get_state()
    assert state == json.dumps(sorted(ids)).encode("utf-8") == PyStrategyUniverse(ids).get_state()
    assert type(state) is bytes


class Backwards(str):
    def __lt__(self, other):
        return str.__gt__(self, other)


def test_texts_that_order_themselves_are_sorted_by_their_own_comparison(universe):
    ids = [Backwards(s) for s in ("b", "a", "c")]
    universe.update(ids)
    assert universe.get_state() == b'["c", "b", "a"]' == json.dumps(sorted(ids)).encode()


def test_state_of_two_ids_is_thirty_bytes(universe):
    universe.update(["000024.XSHE", "000001.XSHE"])
    assert universe.get_state() == b'["000001.XSHE", "000024.XSHE"]'
    assert StrategyUniverse().get_state() == b"[]"


def test_non_text_elements_are_written_by_json(universe):
    universe.update([3, 1.5, 2])
    assert universe.get_state() == b"[1.5, 2, 3]"


def test_unencodable_or_unordered_elements_raise_what_json_and_sorting_raise(universe, make_instrument):
    universe.update(make_instrument("000001.XSHE"))
    with pytest.raises(TypeError, match="not JSON serializable"):
        universe.get_state()
    universe.update([1, "a"])
    with pytest.raises(TypeError, match="not supported between instances"):
        universe.get_state()


def test_restore_publishes_only_a_change(universe, changes):
    universe.update(["b", "a"])
    universe.set_state(universe.get_state())
    assert len(changes) == 1
    fresh = StrategyUniverse()
    fresh.set_state(b'["000001.XSHE", "000024.XSHE"]')
    assert fresh.get() == {"000001.XSHE", "000024.XSHE"} and len(changes) == 2


def test_restore_goes_through_update(universe):
    got = []
    universe.update = got.append
    universe.set_state(b'["a"]')
    assert got == [["a"]]


@pytest.mark.parametrize("state, error", [
    (None, AttributeError), ("[]", AttributeError), (b"\xff\xfe", UnicodeDecodeError),
    (b"not json", ValueError), (b"null", TypeError), (b"5", TypeError),
])
def test_bad_state_raises_and_changes_nothing(universe, changes, state, error):
    universe.update(["a"])
    live = universe._set
    with pytest.raises(error):
        universe.set_state(state)
    assert universe._set is live and live == {"a"} and len(changes) == 1


# ---- the after-trading clean-up ---------------------------------------------------------------------

@pytest.fixture
def listed(data_proxy, make_instrument):
    """Instruments de-listed on 2016-01-04 (twice), the day after, and never."""
    for oid, day in [("A.XSHE", "2016-01-04"), ("B.XSHE", "2016-01-04"), ("C.XSHE", "2016-01-05"),
                     ("D.XSHE", "0000-00-00")]:
        data_proxy.add_instrument(make_instrument(oid, de_listed_date=day))
    return data_proxy


def test_ids_leave_on_their_de_listing_day_in_one_event(env, listed, universe, changes):
    universe.update(["A.XSHE", "B.XSHE", "C.XSHE", "D.XSHE"])
    kept = changes[0]
    env.trading_dt = datetime.datetime(2016, 1, 3, 15)
    after_trading(env)
    assert universe.get() == {"A.XSHE", "B.XSHE", "C.XSHE", "D.XSHE"} and len(changes) == 1

    env.trading_dt = datetime.datetime(2016, 1, 4, 15)
    after_trading(env)
    assert universe.get() == {"C.XSHE", "D.XSHE"}
    assert len(changes) == 2 and changes[1] is kept is universe._set   # removed in place
    assert kept == {"C.XSHE", "D.XSHE"}

    env.trading_dt = datetime.datetime(2016, 1, 5, 0)
    after_trading(env)
    assert universe.get() == {"D.XSHE"} and len(changes) == 3
    env.trading_dt = datetime.datetime(2099, 1, 1)
    after_trading(env)
    assert universe.get() == {"D.XSHE"} and len(changes) == 3


def test_a_set_kept_from_an_older_event_does_not_follow_update(env, listed, universe, changes):
    universe.update(["A.XSHE", "D.XSHE"])
    universe.update(["C.XSHE", "D.XSHE"])
    env.trading_dt = datetime.datetime(2016, 1, 6)
    after_trading(env)
    assert changes[0] == {"A.XSHE", "D.XSHE"} and changes[1] is changes[2] == {"D.XSHE"}


def test_environment_is_read_once_and_its_proxy_and_day_per_id(env, listed, universe, monkeypatch):
    universe.update(["A.XSHE", "C.XSHE"])
    reads = []

    class Env(object):
        event_bus = env.event_bus

        @property
        def data_proxy(self):
            reads.append("data_proxy")
            return listed

        @property
        def trading_dt(self):
            reads.append("trading_dt")
            return datetime.datetime(2016, 1, 4, 15)

    instances = []
    monkeypatch.setattr(ulmarest, "Environment",
                        type("E", (), {"get_instance": staticmethod(lambda: instances.append(1) or Env())}))
    universe._clear_de_listed(None)
    assert len(instances) == 1 and sorted(reads) == ["data_proxy"] * 2 + ["trading_dt"] * 2
    assert universe.get() == {"C.XSHE"}


def test_unknown_ids_stay_and_the_listeners_after_still_run(env, listed, universe, changes):
    after = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, lambda e: after.append(universe.get()))
    universe.update(["A.XSHE", "UNKNOWN.XSHE", "D.XSHE"])
    env.trading_dt = datetime.datetime(2016, 1, 4, 15)
    after_trading(env)
    assert universe.get() == {"UNKNOWN.XSHE", "D.XSHE"}
    assert after == [{"UNKNOWN.XSHE", "D.XSHE"}] and len(changes) == 2


def test_an_answer_without_a_de_listing_date_raises_and_changes_nothing(env, listed, universe, changes):
    listed.answer("instruments", lambda oid: object() if oid == "X" else listed._lookup(oid))
    universe.update(["A.XSHE", "X"])
    with pytest.raises(AttributeError):
        universe._clear_de_listed(None)
    assert universe.get() == {"A.XSHE", "X"} and len(changes) == 1


def test_a_day_without_de_listings_publishes_nothing(env, listed, universe, changes):
    after_trading(env)           # empty universe
    universe.update(["D.XSHE"])
    after_trading(env)
    assert len(changes) == 1
