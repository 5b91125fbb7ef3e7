import pytest

from talvery.events import EVENT, Event, EventBus


def test_event_types_used_by_the_core_exist():
    for name in ["AFTER_TRADING", "POST_UNIVERSE_CHANGED", "POST_BEFORE_TRADING", "POST_AFTER_TRADING",
                 "POST_BAR", "DO_PERSIST", "POST_SETTLEMENT", "POST_SYSTEM_INIT", "BEFORE_TRADING",
                 "BAR", "TICK", "SETTLEMENT"]:
        assert isinstance(EVENT[name], EVENT)


def test_event_carries_its_type_and_keywords():
    universe = {"000001.XSHE"}
    e = Event(EVENT.POST_UNIVERSE_CHANGED, universe=universe)
    assert e.event_type is EVENT.POST_UNIVERSE_CHANGED
    assert e.universe is universe


def test_listeners_get_the_event_and_prepend_runs_first():
    bus = EventBus()
    seen = []
    bus.add_listener(EVENT.AFTER_TRADING, lambda e: seen.append(("a", e)))
    bus.add_listener(EVENT.AFTER_TRADING, lambda e: seen.append(("b", e)))
    bus.prepend_listener(EVENT.AFTER_TRADING, lambda e: seen.append(("first", e)))
    bus.add_listener(EVENT.BAR, lambda e: seen.append(("bar", e)))
    event = Event(EVENT.AFTER_TRADING)
    bus.publish_event(event)
    assert [n for n, _ in seen] == ["first", "a", "b"]
    assert all(e is event for _, e in seen)


def test_publish_inside_a_listener_and_listener_added_while_dispatching():
    bus = EventBus()
    order = []

    def on_after(e):
        order.append("after")
        bus.add_listener(EVENT.AFTER_TRADING, lambda e: order.append("late"))
        bus.publish_event(Event(EVENT.POST_UNIVERSE_CHANGED))

    bus.add_listener(EVENT.AFTER_TRADING, on_after)
    bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda e: order.append("changed"))
    bus.publish_event(Event(EVENT.AFTER_TRADING))
    assert order == ["after", "changed"]


def test_listener_exception_propagates():
    bus = EventBus()

    def boom(e):
        raise ValueError("boom")

    bus.add_listener(EVENT.BAR, boom)
    with pytest.raises(ValueError):
        bus.publish_event(Event(EVENT.BAR))
