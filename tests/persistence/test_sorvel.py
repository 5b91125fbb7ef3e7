"""The tagged JSON codec: dates, date-times and enumeration members read back as themselves."""
import datetime
import enum
import inspect
import types

import pandas as pd
import pytest
import simplejson

import talvery.const as const
import talvery.utils.sorvel as sorvel
from talvery.const import ORDER_STATUS, PERSIST_MODE, SIDE, CustomEnum
from talvery.utils.sorvel import convert_dict_to_json, convert_json_to_dict, custom_decode, custom_encode

DT = datetime.datetime
D = datetime.date


def round_trip(value):
    return convert_json_to_dict(convert_dict_to_json(value))


@pytest.mark.parametrize("name", ["convert_dict_to_json", "convert_json_to_dict", "custom_encode", "custom_decode"])
def test_functions_take_one_argument(name):
    fn = getattr(sorvel, name)
    assert len(inspect.signature(fn).parameters) == 1
    with pytest.raises(TypeError):
        fn()


@pytest.mark.parametrize("value, marker, text", [
    (DT(2017, 3, 8, 9, 30), "__datetime__", "20170308T09:30:00.000000"),
    (DT(2017, 3, 8), "__datetime__", "20170308T00:00:00.000000"),
    (DT(2017, 3, 8, 23, 59, 59, 999999), "__datetime__", "20170308T23:59:59.999999"),
    (DT.min, "__datetime__", "00010101T00:00:00.000000"),
    (DT.max, "__datetime__", "99991231T23:59:59.999999"),
    (DT(999, 12, 31, 1, 2, 3, 4), "__datetime__", "09991231T01:02:03.000004"),
    (DT(45, 6, 7), "__datetime__", "00450607T00:00:00.000000"),
    (D(2017, 3, 8), "__date__", "20170308"),
    (D.min, "__date__", "00010101"),
    (D(999, 1, 1), "__date__", "09990101"),
    (D(1000, 1, 1), "__date__", "10000101"),
    (D.max, "__date__", "99991231"),
    (D(2016, 2, 29), "__date__", "20160229"),
    (ORDER_STATUS.FILLED, "__enum__", "ORDER_STATUS.FILLED"),
    (PERSIST_MODE.REAL_TIME, "__enum__", "PERSIST_MODE.REAL_TIME"),
])
def test_tagged_values_are_written_and_read_back(value, marker, text):
    assert custom_encode(value) == {marker: True, "as_str": text}
    assert list(custom_encode(value)) == [marker, "as_str"]
    assert convert_dict_to_json({"v": value}) == '{"v": {"%s": true, "as_str": "%s"}}' % (marker, text)
    back = round_trip({"v": value})["v"]
    assert back == value and type(back) is type(value)
    if marker == "__enum__":
        assert back is value


def test_a_midnight_date_time_reads_back_as_a_date_time():
    back = round_trip([DT(2020, 1, 2)])[0]
    assert type(back) is DT and back == DT(2020, 1, 2)


def test_an_aware_date_time_is_written_by_its_wall_clock_and_read_back_naive():
    tz = datetime.timezone(datetime.timedelta(hours=8))
    value = DT(2020, 1, 2, 9, 30, 1, 5, tzinfo=tz)
    assert custom_encode(value)["as_str"] == "20200102T09:30:01.000005"
    assert round_trip(value) == value.replace(tzinfo=None)


@pytest.mark.parametrize("value, expected", [
    (pd.Timestamp("2020-01-02 09:30:00.123456789"), DT(2020, 1, 2, 9, 30, 0, 123456)),
    (type("MyDate", (D,), {})(2020, 5, 6), D(2020, 5, 6)),
])
def test_subclasses_are_written_as_their_base(value, expected):
    back = round_trip(value)
    assert back == expected and type(back) is type(expected)


class ShiftedDate(D):
    def timetuple(self):
        return D.timetuple(self + datetime.timedelta(days=1))


class LabelledTime(DT):
    def strftime(self, fmt):
        return "label:" + fmt


@pytest.mark.parametrize("value, text", [
    (ShiftedDate(2020, 5, 6), "20200507"),                        # strftime formats the subclass's timetuple
    (LabelledTime(2020, 5, 6), "label:%Y%m%dT%H:%M:%S.%f"),
])
def test_a_subclass_with_its_own_strftime_or_timetuple_is_written_by_its_strftime(value, text):
    assert custom_encode(value)["as_str"] == text


def test_a_missing_pandas_date_time_is_refused_not_written_as_year_one():
    with pytest.raises(ValueError, match="NaTType does not support strftime"):
        convert_dict_to_json({"at": pd.NaT})


def test_tagged_objects_are_read_at_any_depth_and_at_the_top():
    value = {"a": [D(2020, 1, 1), {"b": [SIDE.BUY, (DT(2020, 1, 1, 1),)]}], "n": None, "x": 1.5}
    assert round_trip(value) == {"a": [D(2020, 1, 1), {"b": [SIDE.BUY, [DT(2020, 1, 1, 1)]]}], "n": None, "x": 1.5}
    assert round_trip(D(2020, 1, 1)) == D(2020, 1, 1)
    assert round_trip(SIDE.SELL) is SIDE.SELL
    for plain in ([1, "a"], "text", 3, True, None):
        assert round_trip(plain) == plain


def test_the_rest_is_simplejson_with_its_defaults():
    value = {"b": [1, 2], "a": "\u00e9", "d": D(2020, 1, 1)}
    assert convert_dict_to_json(value) == simplejson.dumps(value, default=custom_encode)
    assert convert_dict_to_json(value).startswith('{"b": [1, 2], "a": "\\u00e9", ')


@pytest.mark.parametrize("obj, expected", [
    ({"__datetime__": True, "__date__": True, "as_str": "20200102T03:04:05.000006"}, DT(2020, 1, 2, 3, 4, 5, 6)),
    ({"__date__": True, "__enum__": True, "as_str": "20200102"}, D(2020, 1, 2)),
    ({"__date__": False, "as_str": "20200102"}, D(2020, 1, 2)),          # only the marker's presence counts
    ({"__enum__": None, "as_str": "SIDE.BUY"}, SIDE.BUY),
    ({"as_str": "20200102", "__date__": 0, "extra": [1]}, D(2020, 1, 2)),  # other members are dropped
])
def test_markers_decide_by_presence_in_a_fixed_order(obj, expected):
    assert custom_decode(obj) == expected


def test_untagged_objects_are_returned_as_they_are():
    obj = {"as_str": "20200102", "date": True}
    assert custom_decode(obj) is obj


# Texts the writer never makes are read as strptime reads them, errors included.
@pytest.mark.parametrize("text", [
    "2020111", "202011", "20201t", "2020-1-1", "00000101", "20200230", "20201301", "20200100",
    "２０２００１０２", " 20200102", "20200102 ", "", "99991231",
])
def test_other_date_texts_read_as_strptime_reads_them(text):
    try:
        expected = DT.strptime(text, "%Y%m%d").date()
    except ValueError as e:
        with pytest.raises(ValueError) as err:
            custom_decode({"__date__": True, "as_str": text})
        assert str(err.value) == str(e)
    else:
        assert custom_decode({"__date__": True, "as_str": text}) == expected


@pytest.mark.parametrize("text", [
    "20200102t03:04:05.000006", "20200102T3:4:5.6", "20200102T24:00:00.000000", "20200102T23:60:00.000000",
    "20200102T23:59:60.000000", "20200102T23:59:59", "20200102T23:59:59.1234567", "20200132T00:00:00.000000",
    "00000102T00:00:00.000000", "2020010203:04:05.000006",
])
def test_other_date_time_texts_read_as_strptime_reads_them(text):
    try:
        expected = DT.strptime(text, "%Y%m%dT%H:%M:%S.%f")
    except ValueError as e:
        with pytest.raises(ValueError) as err:
            custom_decode({"__datetime__": True, "as_str": text})
        assert str(err.value) == str(e)
    else:
        assert custom_decode({"__datetime__": True, "as_str": text}) == expected


@pytest.mark.parametrize("text, error, words", [
    ('{"__date__": true}', KeyError, "as_str"),
    ('{"__datetime__": true, "as_str": 20200102}', TypeError, "str"),
    ('{"__date__": true, "as_str": "2020-01-02"}', ValueError, "2020-01-02"),
    ('{"__enum__": true, "as_str": "ORDER_STATUS"}', ValueError, "ORDER_STATUS"),
    ('{"__enum__": true, "as_str": "talvery.ORDER_STATUS.FILLED"}', ValueError, "talvery.ORDER_STATUS.FILLED"),
    ('{"__enum__": true, "as_str": "NO_SUCH_ENUM.FILLED"}', AttributeError, "NO_SUCH_ENUM"),
    ('{"__enum__": true, "as_str": "ORDER_STATUS.NO_SUCH_MEMBER"}', AttributeError, "NO_SUCH_MEMBER"),
    ('{"__enum__": true, "as_str": 5}', AttributeError, "split"),
    ('{"a": [{"__date__": true, "as_str": "x"}]}', ValueError, "'x'"),
    ('{"a": ', ValueError, "Expecting value"),
    ("not json", ValueError, "Expecting value"),
])
def test_bad_texts_raise_naming_what_failed(text, error, words):
    with pytest.raises(error) as err:
        convert_json_to_dict(text)
    assert words in str(err.value)


class Outside(CustomEnum):
    ONE = "ONE"


def test_a_member_outside_const_is_written_but_cannot_be_read():
    text = convert_dict_to_json([Outside.ONE])
    assert text == '[{"__enum__": true, "as_str": "Outside.ONE"}]'
    with pytest.raises(AttributeError):
        convert_json_to_dict(text)


@pytest.mark.parametrize("value", [{1, 2}, object(), bytearray(b"x"), enum.Enum("Plain", "A").A, D.resolution])
def test_values_of_other_kinds_are_unserializable(value):
    with pytest.raises(TypeError) as err:
        convert_dict_to_json({"v": value})
    assert str(err.value) == "Unserializable object {} of type {}".format(value, type(value))


@pytest.mark.parametrize("key", [D(2020, 1, 1), DT(2020, 1, 1), ORDER_STATUS.FILLED])
def test_keys_follow_the_librarys_own_rules(key):
    with pytest.raises(TypeError) as err:
        convert_dict_to_json({key: 1})
    assert "keys must be" in str(err.value)


def test_const_and_the_hooks_are_read_through_the_module_at_each_call(monkeypatch):
    class Other(CustomEnum):
        FILLED = "x"

    monkeypatch.setattr(sorvel, "const", types.SimpleNamespace(CustomEnum=CustomEnum, ORDER_STATUS=Other))
    assert convert_json_to_dict('{"__enum__": 1, "as_str": "ORDER_STATUS.FILLED"}') is Other.FILLED
    monkeypatch.setattr(sorvel, "const", types.SimpleNamespace(CustomEnum=Outside))
    with pytest.raises(TypeError, match="Unserializable"):
        custom_encode(ORDER_STATUS.FILLED)
    monkeypatch.undo()

    class FrozenTime(DT):
        pass

    monkeypatch.setattr(sorvel, "datetime", types.SimpleNamespace(datetime=FrozenTime, date=FrozenTime))
    back = convert_json_to_dict('[{"__datetime__": 1, "as_str": "20200102T03:04:05.000006"}, '
                                '{"__date__": 1, "as_str": "20200102"}]')
    assert type(back[0]) is FrozenTime and back == [FrozenTime(2020, 1, 2, 3, 4, 5, 6), D(2020, 1, 2)]
    with pytest.raises(TypeError, match="Unserializable"):
        custom_encode(D(2020, 1, 2))   # not a FrozenTime
    monkeypatch.undo()

    monkeypatch.setattr(sorvel, "custom_encode", lambda obj: "encoded")
    monkeypatch.setattr(sorvel, "custom_decode", lambda obj: "decoded")
    assert convert_dict_to_json([D(2020, 1, 1)]) == '["encoded"]'
    assert convert_json_to_dict('[{}]') == ["decoded"]
    assert const.ORDER_STATUS.FILLED is ORDER_STATUS.FILLED
