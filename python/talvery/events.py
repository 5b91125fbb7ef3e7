"""Run events and the event bus that delivers them."""

from collections import defaultdict
from enum import Enum


class EVENT(Enum):
    # system set-up
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    POST_SCHEDULER_INIT = "post_scheduler_init"
    POST_UNIVERSE_CHANGED = "post_universe_changed"
    POST_SYSTEM_RESTORED = "post_system_restored"

    # trading day
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"

    PRE_OPEN_AUCTION = "pre_open_auction"
    OPEN_AUCTION = "open_auction"
    POST_OPEN_AUCTION = "post_open_auction"

    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"

    PRE_TICK = "pre_tick"
    TICK = "tick"
    POST_TICK = "post_tick"

    PRE_AFTER_TRADING = "pre_after_trading"
    AFTER_TRADING = "after_trading"
    POST_AFTER_TRADING = "post_after_trading"

    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"

    # orders and trades
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    ORDER_PENDING_CANCEL = "order_pending_cancel"
    ORDER_CANCELLATION_PASS = "order_cancellation_pass"
    ORDER_CANCELLATION_REJECT = "order_cancellation_reject"
    ORDER_UNSOLICITED_UPDATE = "order_unsolicited_update"
    TRADE = "trade"

    # persistence and notices
    DO_PERSIST = "do_persist"
    DO_RESTORE = "do_restore"
    NOTIFY = "notify"

    PRE_STRATEGY_RUN = "pre_strategy_run"
    POST_STRATEGY_RUN = "post_strategy_run"


class Event(object):
    """An event of one type; the keyword values become attributes."""

    def __init__(self, event_type, **kwargs):
        self.event_type = event_type
        self.type = event_type
        self.__dict__.update(kwargs)

    def __repr__(self):
        items = ", ".join(
            "{}={!r}".format(k, v) for k, v in self.__dict__.items() if k not in ("event_type", "type")
        )
        return "Event({}{})".format(self.event_type, ", " + items if items else "")


class EventBus(object):
    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event_type, listener):
        self._listeners[event_type].append(listener)

    def prepend_listener(self, event_type, listener):
        self._listeners[event_type].insert(0, listener)

    def remove_listener(self, event_type, listener):
        try:
            self._listeners[event_type].remove(listener)
        except ValueError:
            pass

    def listeners(self, event_type):
        return list(self._listeners.get(event_type, ()))

    def publish_event(self, event):
        # a listener added or removed while dispatching takes effect from the next event
        for listener in list(self._listeners.get(event.event_type, ())):
            listener(event)
