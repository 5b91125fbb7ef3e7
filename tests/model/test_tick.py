import copy
import datetime
import inspect
import pickle
import sys

import numpy as np
import pytest

from talvery.model.tick import Tick

PLAIN = (["open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest",
          "prev_settlement"] + ["b%d" % i for i in range(1, 6)] + ["b%d_v" % i for i in range(1, 6)]
         + ["a%d" % i for i in range(1, 6)] + ["a%d_v" % i for i in range(1, 6)] + ["limit_up", "limit_down"])
PRINT_ORDER = ([n for i in range(1, 6) for n in ("a%d" % i, "a%d_v" % i)]
               + [n for i in range(1, 6) for n in ("b%d" % i, "b%d_v" % i)]
               + ["datetime", "high", "last", "limit_down", "limit_up", "low", "open", "open_interest",
                  "order_book_id", "prev_close", "prev_settlement", "total_turnover", "volume"])


def record():
    rec = {"date": 20160104, "time": 93305250}
    for i, name in enumerate(PLAIN):
        rec[name] = 10.0 + i
    rec["volume"] = 2050320
    return rec


def numpy_record():
    names = ["date", "time"] + PLAIN
    dtype = np.dtype([(n, "<u8" if n in ("date", "time") else (">f8" if n == "b3" else "<f8")) for n in names])
    arr = np.zeros(2, dtype)
    for i, n in enumerate(PLAIN):
        arr[1][n] = 10.0 + i
    arr[1]["date"], arr[1]["time"] = 20160104, 93305250
    return arr


def test_plain_properties_return_the_stored_objects():
    rec = record()
    rec["last"] = object()
    t = Tick("000001.XSHE", rec)
    for name in PLAIN:
        assert getattr(t, name) is rec[name]
        assert t[name] is rec[name]
    assert t.order_book_id == t["order_book_id"] == "000001.XSHE"
    assert t.datetime == t["datetime"] == datetime.datetime(2016, 1, 4, 9, 33, 5, 250000)


def test_instance_dictionary_and_live_record():
    rec = record()
    t = Tick("000001.XSHE", rec)
    assert list(vars(t).items()) == [("_order_book_id", "000001.XSHE"), ("_tick", rec)]
    assert vars(t)["_tick"] is rec
    rec["last"] = 99.5
    rec["time"] = 0
    assert t.last == 99.5
    assert t.datetime == datetime.datetime(2016, 1, 4)
    assert t["_tick"] is rec


def test_attribute_writes_reach_the_getters():
    t = Tick(tick={"last": 1.0}, order_book_id="A")
    assert t.last == 1.0
    t._tick = {"last": 2.0}
    t._order_book_id = "B"
    assert (t.last, t.order_book_id) == (2.0, "B")
    t.__dict__ = {"_order_book_id": "C", "_tick": {"last": 3.0}}
    assert (t.last, t.order_book_id) == (3.0, "C")
    del t._tick
    with pytest.raises(AttributeError):
        t.last


def test_writes_straight_into_the_instance_dictionary_reach_the_getters():
    t = Tick("A", {"last": 1.0})
    assert (t.last, t.order_book_id) == (1.0, "A")
    vars(t)["_tick"] = {"last": 2.0}
    vars(t)["_order_book_id"] = "B"
    assert (t.last, t.order_book_id) == (2.0, "B")
    # a numpy record put in the dictionary is read with its own layout
    vars(t)["_tick"] = np.zeros(1, [("last", "<i4")])[0]
    assert type(t.last) is np.int32
    vars(t).update(_tick=np.ones(1, [("pad", "<i8"), ("last", "<f4")])[0])
    assert type(t.last) is np.float32 and t.last == 1.0
    vars(t).clear()
    with pytest.raises(AttributeError):
        t.last
    with pytest.raises(AttributeError):
        t.order_book_id


def test_numpy_record_fields_are_numpy_scalars_read_live():
    arr = numpy_record()
    rec = arr[1]
    t = Tick("IF1701", rec)
    for name in PLAIN:
        v = getattr(t, name)
        assert type(v) is np.float64 and v == rec[name]
    assert t.b3 == rec["b3"] == 21.0  # big-endian field
    assert t.datetime == datetime.datetime(2016, 1, 4, 9, 33, 5, 250000)
    arr[1]["last"] = 1.25
    assert t.last == 1.25
    # a second record of another layout goes through its own table
    other = np.zeros(1, [("last", "<i4"), ("high", "<f4")])[0]
    t._tick = other
    assert type(t.last) is np.int32 and type(t.high) is np.float32
    with pytest.raises((KeyError, ValueError, IndexError)):
        t.low


def test_errors():
    rec = record()
    del rec["b5_v"]
    t = Tick("X", rec)
    with pytest.raises(KeyError) as e:
        t.b5_v
    assert e.value.args == ("b5_v",)
    with pytest.raises(KeyError):
        repr(t)
    assert t.b4_v == rec["b4_v"]
    with pytest.raises(AttributeError):
        t["date"]
    with pytest.raises(TypeError):
        t[3]
    with pytest.raises(AttributeError):
        t.last = 1
    with pytest.raises(KeyError) as e:
        Tick("X", {"time": 1}).datetime
    assert e.value.args == ("date",)
    with pytest.raises(TypeError):
        Tick("X")
    with pytest.raises(TypeError):
        Tick.last.fget(object())


def test_printed_form():
    t = Tick("000001.XSHE", record())
    text = repr(t)
    assert text.startswith("Tick(") and text.endswith(")")
    pairs = text[len("Tick("):-1].split(", ")
    assert [p.split(": ")[0] for p in pairs] == PRINT_ORDER
    assert "datetime: 2016-01-04 09:33:05.250000" in pairs
    assert "order_book_id: 000001.XSHE" in pairs
    assert "volume: 2050320" in pairs
    t.note = "x"
    assert repr(t).endswith(", note: x, open: 10.0" + text[text.index(", open_interest"):])

    class Sub(Tick):
        @property
        def spread(self):
            return 1
    assert repr(Sub("000001.XSHE", record())).startswith("Tick(")
    assert "spread: 1" in repr(Sub("000001.XSHE", record()))


def test_properties_are_read_only_properties():
    for name in ["order_book_id", "datetime"] + PLAIN:
        assert isinstance(vars(Tick)[name], property)
        assert vars(Tick)[name].fset is None


def test_introspection_of_the_class():
    assert str(inspect.signature(Tick)) == "(order_book_id, tick)"
    assert Tick.__doc__ is None
    if sys.version_info >= (3, 10):  # properties learn their names from 3.10 on
        with pytest.raises(AttributeError, match="'last'"):
            Tick("A", {}).last = 1


def test_pickle_and_copy_round_trip():
    rec = record()
    t = Tick("000001.XSHE", rec)
    t.extra = 5
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(t, proto))
        assert type(back) is Tick
        assert list(vars(back)) == ["_order_book_id", "_tick", "extra"]
        assert back._tick == rec and repr(back) == repr(t)
    n = Tick("IF1701", numpy_record()[1])
    back = pickle.loads(pickle.dumps(n))
    assert repr(back) == repr(n) and type(back.last) is np.float64
    assert copy.copy(t).last == t.last
    assert copy.deepcopy(t)._tick is not rec


def test_subclass_without_base_init():
    class Late(Tick):
        def __init__(self):
            pass
    t = Late()
    with pytest.raises(AttributeError):
        t.last
    t._order_book_id, t._tick = "A", {"last": 4}
    assert (t.order_book_id, t.last, t["last"], t.__getitem__(key="last")) == ("A", 4, 4, 4)
