"""PersistHelper and CoreObjectsPersistProxy."""
import datetime
import hashlib
import importlib.machinery
import inspect
import os
from collections import OrderedDict

import jsonpickle
import pytest

import talvery.utils.wextrin as wextrin
from talvery.const import PERSIST_MODE
from talvery.events import EVENT, Event, EventBus
from talvery.utils.hollisk import DiskPersistProvider
from talvery.utils.wextrin import CoreObjectsPersistProxy, PersistHelper

from persist_doubles import MemoryProvider, Scheduler, State

REAL_TIME_EVENTS = [EVENT.POST_BEFORE_TRADING, EVENT.POST_AFTER_TRADING, EVENT.POST_BAR,
                    EVENT.DO_PERSIST, EVENT.POST_SETTLEMENT]


def helper_over(provider, mode=PERSIST_MODE.ON_CRASH, bus=None, **objects):
    helper = PersistHelper(provider, bus if bus is not None else EventBus(), mode)
    for key, obj in objects.items():
        helper.register(key, obj)
    return helper


def fail_records(log):
    return [c for c in log.of("system_log", "exception") if c.text == "PersistHelper.persist fail"]


@pytest.mark.parametrize("module", [wextrin, pytest.importorskip("talvery.utils.hollisk"),
                                    pytest.importorskip("talvery.utils.sorvel")])
def test_modules_are_compiled_extensions(module):
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_fields_and_signatures():
    provider = MemoryProvider()
    helper = PersistHelper(provider, EventBus(), PERSIST_MODE.ON_CRASH)
    assert list(vars(helper)) == ["_objects", "_last_state", "_persist_provider"]
    assert type(helper._objects) is OrderedDict and helper._objects == {}
    assert helper._last_state == {} and helper._persist_provider is provider
    assert str(inspect.signature(PersistHelper)) == "(persist_provider, event_bus, persist_mode)"
    assert str(inspect.signature(PersistHelper.persist)) == "(self, *args)"
    assert PersistHelper.__module__ == "talvery.utils.wextrin"


# ---- registry -------------------------------------------------------------------

def test_duplicate_key_is_refused_and_the_first_object_stays(provider):
    first, second = State(b"1"), State(b"2")
    helper = helper_over(provider, a=first)
    with pytest.raises(RuntimeError) as err:
        helper.register("a", second)
    assert str(err.value) == "duplicated persist key found: a"
    assert list(helper._objects.items()) == [("a", first)]


def test_objects_are_persisted_and_restored_in_registration_order(provider):
    objs = OrderedDict((k, State(k.encode())) for k in ["z", "a", "m"])
    helper = helper_over(provider, **objs)
    helper.persist()
    assert [k for k, _ in provider.stores()] == ["z", "a", "m"]
    provider.calls.clear()
    helper.restore()
    assert [c[1] for c in provider.calls] == ["z", "a", "m"]
    assert all(o.restored == [k.encode()] for k, o in objs.items())


def test_an_object_registered_during_a_pass_joins_the_next_one(provider):
    late = State(b"late")
    helper = helper_over(provider)

    class Registering(State):
        def get_state(self):
            if "late" not in helper._objects:
                helper.register("late", late)
            return b"early"

    helper.register("early", Registering())
    helper.persist()
    assert provider.stores() == [("early", b"early")]
    helper.persist()
    assert provider.stores() == [("early", b"early"), ("late", b"late")]


# ---- persist --------------------------------------------------------------------

@pytest.mark.parametrize("empty", [None, b"", bytearray(), 0, False, []])
def test_empty_states_are_never_stored(provider, empty):
    helper = helper_over(provider, e=State(empty), full=State(b"x"))
    helper.persist()
    helper.persist()
    assert provider.stores() == [("full", b"x")]
    assert "e" not in helper._last_state


def test_unchanged_states_are_stored_once_and_a_return_to_an_old_state_is_stored_again(provider):
    obj = State(b"A")
    helper = helper_over(provider, k=obj)
    helper.persist()
    helper.persist("event")
    obj.value = b"B"
    helper.persist()
    obj.value = b"A"
    helper.persist()
    helper.persist()
    assert provider.stores() == [("k", b"A"), ("k", b"B"), ("k", b"A")]
    assert helper._last_state == {"k": hashlib.md5(b"A").hexdigest()}


# Block boundaries of the digest (55/56 bytes of tail, whole blocks) and a large state.
@pytest.mark.parametrize("size", [1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 1 << 20])
def test_digest_is_the_md5_hexdigest_of_the_state(provider, size):
    state = bytes((i * 7 + size) % 256 for i in range(size))
    helper = helper_over(provider, k=State(state))
    helper.persist()
    assert helper._last_state["k"] == hashlib.md5(state).hexdigest()


@pytest.mark.parametrize("state", [bytearray(b"abc"), memoryview(b"abc"), b"abc"])
def test_bytes_like_states_share_a_digest(provider, state):
    helper = helper_over(provider, k=State(state))
    helper.persist()
    assert helper._last_state["k"] == hashlib.md5(b"abc").hexdigest()


@pytest.mark.parametrize("state, message", [
    ("text", "Strings must be encoded before hashing"),
    (12, "object supporting the buffer API required"),
])
def test_a_state_that_is_not_bytes_fails_at_the_digest(provider, recording_logger, state, message):
    helper = helper_over(provider, bad=State(state), good=State(b"ok"))
    helper.persist()
    assert provider.stores() == [("good", b"ok")]
    assert list(helper._last_state) == ["good"]
    [record] = fail_records(recording_logger)
    assert record.message == "PersistHelper.persist fail" and record.args == ()


def test_failures_are_logged_while_handled_and_the_others_still_persist(provider, monkeypatch):
    seen = []

    class Log(object):
        def exception(self, *args):
            import sys
            seen.append((args, sys.exc_info()[1]))

    monkeypatch.setattr(wextrin, "system_log", Log())
    boom, disk_full = ValueError("get_state broke"), OSError(28, "No space left on device")
    provider.fail_store["store_fails"] = disk_full
    helper = helper_over(provider, raises=State(boom), store_fails=State(b"s"), fine=State(b"f"))
    helper.persist()
    assert seen == [(("PersistHelper.persist fail",), boom), (("PersistHelper.persist fail",), disk_full)]
    assert [k for k, _ in provider.stores()] == ["store_fails", "fine"]
    assert list(helper._last_state) == ["fine"]
    # the failed store left no digest, so the same state is tried again
    del provider.fail_store["store_fails"]
    helper.persist()
    assert [k for k, _ in provider.stores()] == ["store_fails", "fine", "store_fails"]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_end_persist_at_once(provider, exc):
    helper = helper_over(provider, first=State(exc()), second=State(b"2"))
    with pytest.raises(exc):
        helper.persist()
    assert provider.stores() == []


def test_persist_takes_positional_arguments_only(provider):
    helper = helper_over(provider, k=State(b"x"))
    helper.persist(Event(EVENT.POST_BAR), 1, 2)
    assert provider.stores() == [("k", b"x")]
    with pytest.raises(TypeError, match="unexpected keyword argument 'event'"):
        helper.persist(event=1)


# ---- restore --------------------------------------------------------------------

def test_restore_logs_each_key_and_skips_keys_without_state(recording_logger):
    provider = MemoryProvider({"a": b"sa", "c": b""})
    a, b, c = State(), State(), State()
    helper_over(provider, a=a, b=b, c=c).restore()
    assert (a.restored, b.restored, c.restored) == ([b"sa"], [], [])
    debug = recording_logger.of("system_log", "debug")
    assert [(r.message, r.args) for r in debug] == [
        ("restore {} with state = {}", ("a", b"sa")), ("restore {} with state = {}", ("b", None)),
        ("restore {} with state = {}", ("c", b""))]
    assert [call[1:] for call in provider.calls] == [("a",), ("b",), ("c",)]  # the key alone


def test_restore_stops_at_the_first_failure():
    provider = MemoryProvider({"a": b"1", "b": b"2", "c": b"3"})
    provider.fail_load["b"] = OSError("unreadable")
    a, b, c = State(), State(), State()
    with pytest.raises(OSError, match="unreadable"):
        helper_over(provider, a=a, b=b, c=c).restore()
    assert (a.restored, c.restored) == ([b"1"], [])


def test_persist_after_restore_stores_every_state_once_more(provider):
    provider.stored.update(a=b"1", b=b"2")
    helper = helper_over(provider, a=State(b"1"), b=State(b"2"), none=State(None))
    helper.restore()
    assert helper._last_state == {}
    helper.persist()
    helper.persist()
    assert provider.stores() == [("a", b"1"), ("b", b"2")]


# ---- real-time mode -------------------------------------------------------------

class RecordingBus(object):
    def __init__(self):
        self.added = []

    def add_listener(self, event, listener):
        self.added.append((event, listener))


@pytest.mark.parametrize("mode, listening", [
    (PERSIST_MODE.REAL_TIME, True),
    (PERSIST_MODE.ON_CRASH, False),
    (PERSIST_MODE.ON_NORMAL_EXIT, False),
    ("REAL_TIME", False),   # the member's value is not the member
    (None, False),
])
def test_only_real_time_mode_listens(provider, mode, listening):
    bus = RecordingBus()
    helper = PersistHelper(provider, bus, mode)
    if listening:
        assert [e for e, _ in bus.added] == REAL_TIME_EVENTS
        assert all(fn == helper.persist for _, fn in bus.added)
    else:
        assert bus.added == []


def test_each_real_time_listener_is_a_bound_method_of_its_own(provider):
    # a bus that files its listeners by identity, across events
    class IdentityBus(object):
        def __init__(self):
            self.by_id = {}

        def add_listener(self, event, listener):
            self.by_id.setdefault(id(listener), (listener, []))[1].append(event)

    bus = IdentityBus()
    helper = PersistHelper(provider, bus, PERSIST_MODE.REAL_TIME)
    assert sorted(len(events) for _, events in bus.by_id.values()) == [1] * 5
    assert all(fn == helper.persist for fn, _ in bus.by_id.values())


def test_real_time_mode_persists_on_each_of_its_events(provider):
    bus = EventBus()
    obj = State(b"0")
    helper_over(provider, PERSIST_MODE.REAL_TIME, bus, k=obj)
    for n, event in enumerate(REAL_TIME_EVENTS + [EVENT.BAR, EVENT.POST_TICK]):
        obj.value = str(n).encode()
        bus.publish_event(Event(event))
    assert [v for _, v in provider.stores()] == [b"0", b"1", b"2", b"3", b"4"]


# ---- through the disk provider --------------------------------------------------

def test_round_trip_through_the_disk_provider(tmp_path, recording_logger):
    stores = []

    class Counting(DiskPersistProvider):
        def store(self, key, value):
            stores.append(key)
            return super(Counting, self).store(key, value)

    folder = str(tmp_path / "persist")
    context, universe, broken = State(b"\x80\x04context"), State(b'["000001.XSHE"]'), State(RuntimeError("x"))
    sched = Scheduler({"jobs": [1, 2]})
    helper = helper_over(Counting(folder), context=context, universe=universe, broken=broken,
                         scheduler=CoreObjectsPersistProxy(sched), empty=State(None))
    helper.persist()
    helper.persist()
    assert stores == ["context", "universe", "scheduler"]
    assert sorted(os.listdir(folder)) == ["context", "scheduler", "universe"]
    assert len(fail_records(recording_logger)) == 2
    universe.value = b'["000001.XSHE", "600000.XSHG"]'
    helper.persist()
    assert stores[-1] == "universe"

    objs = dict(context=State(), universe=State(), broken=State(), empty=State())
    sched2 = Scheduler()
    again = helper_over(DiskPersistProvider(folder), scheduler=CoreObjectsPersistProxy(sched2), **objs)
    again.restore()
    assert objs["context"].restored == [b"\x80\x04context"]
    assert objs["universe"].restored == [b'["000001.XSHE", "600000.XSHG"]']
    assert objs["broken"].restored == objs["empty"].restored == []
    assert sched2.restored == [{"jobs": [1, 2]}]


# ---- CoreObjectsPersistProxy ----------------------------------------------------

class Job(object):
    """A scheduler entry kept as an object in its state."""

    def __init__(self, name, at):
        self.name, self.at = name, at

    def __eq__(self, other):
        return isinstance(other, Job) and vars(self) == vars(other)


@pytest.mark.parametrize("state", [
    {"jobs": [1, 2], "next": "2020-01-02"},
    {"when": datetime.datetime(2020, 1, 2, 9, 30), "day": datetime.date(999, 1, 1)},
    {"pair": (1, "a"), "ids": {"000001.XSHE", "600000.XSHG"}, "nested": {"a": [{"b": (None,)}]}},
    [Job("rebalance", datetime.time(14, 50)), Job("report", None)],
    "text", 3.5, 0, False, [], {},
])
def test_proxy_states_read_back(state):
    proxy = CoreObjectsPersistProxy(Scheduler(state))
    data = proxy.get_state()
    assert isinstance(data, bytes)
    target = Scheduler()
    CoreObjectsPersistProxy(target).set_state(data)
    assert target.restored == [state]


def test_proxy_state_is_jsonpickle_text_in_utf8():
    proxy = CoreObjectsPersistProxy(Scheduler({"名": "值"}))
    assert proxy._objects["scheduler"].state == {"名": "值"} and list(proxy._objects) == ["scheduler"]
    data = proxy.get_state()
    assert data == jsonpickle.dumps({"scheduler": {"名": "值"}}, keys=True).encode("utf-8")
    assert data.decode("utf-8") == '{"scheduler": {"\\u540d": "\\u503c"}}'


def test_keys_that_are_not_text_read_back_as_themselves():
    state = {1: "one", (2, "b"): [3], None: 0, "json": "plain"}
    target = Scheduler()
    CoreObjectsPersistProxy(target).set_state(CoreObjectsPersistProxy(Scheduler(state)).get_state())
    assert target.restored == [state]


def test_a_scheduler_without_state_gives_the_empty_document_which_is_still_stored(provider):
    sched = Scheduler(None)
    proxy = CoreObjectsPersistProxy(sched)
    assert proxy.get_state() == b"{}"
    helper = helper_over(provider, scheduler=proxy)
    helper.persist()
    assert provider.stores() == [("scheduler", b"{}")]
    helper.restore()
    assert sched.restored == []


def test_unknown_names_and_key_errors_of_the_scheduler_are_warned_and_skipped(recording_logger):
    sched = Scheduler()
    CoreObjectsPersistProxy(sched).set_state(b'{"other": 1, "scheduler": 2, "more": 3}')
    assert sched.restored == [2]
    assert recording_logger.texts("system_log", "warning") == [
        "core object state for other ignored", "core object state for more ignored"]

    class Picky(Scheduler):
        def set_state(self, value):
            raise KeyError("job")

    recording_logger.clear()
    CoreObjectsPersistProxy(Picky()).set_state(b'{"scheduler": 1}')
    assert recording_logger.texts("system_log", "warning") == ["core object state for scheduler ignored"]


def test_other_errors_of_the_scheduler_reach_the_caller():
    class Broken(Scheduler):
        def set_state(self, value):
            raise ValueError("bad state")

    with pytest.raises(ValueError, match="bad state"):
        CoreObjectsPersistProxy(Broken()).set_state(b'{"scheduler": 1}')


@pytest.mark.parametrize("data, error", [
    (b"\xff\xfe{}", UnicodeDecodeError),
    (b'{"scheduler": [1, 2', ValueError),      # truncated file
    (b"", ValueError),
    (b"not json", ValueError),
    (b"[1, 2]", AttributeError),               # not a JSON object
    (b'"scheduler"', AttributeError),
    ("{}", AttributeError),                    # text, not bytes
])
def test_corrupt_proxy_states_raise_and_restore_nothing(data, error):
    sched = Scheduler()
    with pytest.raises(error):
        CoreObjectsPersistProxy(sched).set_state(data)
    assert sched.restored == []


def test_a_state_file_cannot_make_the_decoder_evaluate_code(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    marker = tmp_path / "evaluated"
    payload = "builtins/builtins.open('evaluated', 'w').close()"
    doc = '{"scheduler": {"py/repr": %s}}' % jsonpickle.json.dumps(payload)
    # the payload is live: an unsafe decoder runs it
    with pytest.warns(DeprecationWarning):
        jsonpickle.loads(doc, safe=False, keys=True)
    assert marker.exists()
    marker.unlink()

    sched = Scheduler()
    CoreObjectsPersistProxy(sched).set_state(doc.encode())
    assert not marker.exists()
    assert sched.restored == [None]


def test_modules_in_a_state_still_read_back_in_safe_mode():
    target = Scheduler()
    CoreObjectsPersistProxy(target).set_state(CoreObjectsPersistProxy(Scheduler({"m": os.path})).get_state())
    assert target.restored == [{"m": os.path}]


def test_globals_are_read_at_each_call(monkeypatch, provider):
    calls = []

    class FakePickle(object):
        @staticmethod
        def dumps(value, **kwargs):
            calls.append(value)
            return "{}"

    monkeypatch.setattr(wextrin, "jsonpickle", FakePickle)
    assert CoreObjectsPersistProxy(Scheduler(5)).get_state() == b"{}"
    assert calls == [{"scheduler": 5}]
