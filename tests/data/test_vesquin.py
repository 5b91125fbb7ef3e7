"""DateSet over real bcolz day-set arrays: day forms, memo, row-map rules, bad bundles."""

import datetime
import os

import bcolz
import numpy as np
import pandas as pd
import pytest

import bundle_writer as bw
from reference import vesquin as reference
from talvery.data.vesquin import DateSet
from talvery.utils import vintari

DAYS = {
    "000001.XSHE": [20170105, 20170103, 20170105, 20161230],  # unordered, one repeat
    "000002.XSHE": [],
    "600000.XSHG": [20150601 + i for i in range(20)],
}


@pytest.fixture(params=[1, 3, None], ids=["chunk1", "chunk3", "chunkdefault"])
def date_set(tmp_path, request):
    return DateSet(bw.write_date_set(str(tmp_path / "suspended_days.bcolz"), DAYS, chunklen=request.param))


def write_raw(path, values, line_map, dtype="uint32", chunklen=2):
    """A day-set array written straight with bcolz, for row maps the writer would not make."""
    arr = bcolz.carray(np.asarray(values, dtype=dtype), rootdir=str(path), mode="w", chunklen=chunklen)
    if line_map is not None:
        arr.attrs["line_map"] = line_map
    arr.flush()
    return str(path)


@pytest.mark.parametrize("chunklen", [1, 3, None])
def test_answers_equal_the_plain_python_day_set(tmp_path, chunklen):
    # the plain version is the one bench/bench_vesquin.py times against
    path = bw.write_date_set(str(tmp_path / "suspended_days.bcolz"), DAYS, chunklen=chunklen)
    native, plain = DateSet(path), reference.DateSet(path)
    days = [datetime.date(2016, 12, 30) + datetime.timedelta(days=i) for i in range(10)]
    queries = [
        [d.year * 10000 + d.month * 100 + d.day for d in days],
        [(d.year * 10000 + d.month * 100 + d.day) * 1000000 + 150000 for d in days],
        days,
        [datetime.datetime(d.year, d.month, d.day, 15) for d in days],
        [pd.Timestamp(d) for d in days],
        np.array([(d.year * 10000 + d.month * 100 + d.day) * 1000000 for d in days], dtype=np.uint64),
        [20150601 + i for i in range(25)],
        [],
    ]
    for oid in list(DAYS) + ["999999.XSHE"]:
        assert native.get_days(oid) == plain.get_days(oid), oid
        for q in queries:
            assert native.contains(oid, q) == plain.contains(oid, q), (oid, q)


JAN5 = [
    20170105,
    20170105000000,
    20170105235959,
    np.uint64(20170105000000),
    np.int64(20170105),
    np.int32(20170105),
    np.uint32(20170105),
    np.int64(20170105093000),
    datetime.date(2017, 1, 5),
    datetime.datetime(2017, 1, 5, 15, 0),
    pd.Timestamp("2017-01-05 09:31"),
]


@pytest.mark.parametrize("day", JAN5, ids=lambda d: "%s-%s" % (type(d).__name__, d))
def test_every_form_of_one_day_is_found(date_set, day):
    assert date_set.contains("000001.XSHE", [day]) == [True]
    # the day before is in no form in the set
    assert date_set.contains("000001.XSHE", [20170104, datetime.date(2017, 1, 4)]) == [False, False]


def test_answers_follow_the_order_of_dates(date_set):
    dates = [20161230, 20170104, 20170103, datetime.date(2016, 12, 30), 20170106]
    assert date_set.contains("000001.XSHE", dates) == [True, False, True, True, False]
    assert date_set.contains("000001.XSHE", tuple(dates)) == [True, False, True, True, False]
    assert date_set.contains("000001.XSHE", iter(dates)) == [True, False, True, True, False]


@pytest.mark.parametrize("dtype", ["int16", "int32", "uint32", "int64", "uint64"])
def test_integer_arrays_of_any_width(date_set, dtype):
    days = np.array([20150601, 20150602, 20150630, 20150619], dtype="int64")
    if np.dtype(dtype).itemsize <= 2:
        days = np.array([1, 2], dtype="int64")
        assert date_set.contains("600000.XSHG", days.astype(dtype)) == [False, False]
        return
    assert date_set.contains("600000.XSHG", days.astype(dtype)) == [True, True, False, True]
    if np.dtype(dtype).itemsize == 8:
        stamps = days * 1000000 + 150000
        assert date_set.contains("600000.XSHG", stamps.astype(dtype)) == [True, True, False, True]


def test_store_fields_can_be_passed_back(date_set):
    # the store's own 32-bit column, as handed out
    assert date_set.contains("000001.XSHE", date_set._dates) == [True, True, True, True, False, False] + [False] * 18
    assert date_set.contains("000001.XSHE", list(date_set._dates[:4])) == [True] * 4


@pytest.mark.parametrize("value, expected", [
    (100000000, True),                       # at the bound: a date integer, not divided
    (100000001, False),                      # above: divided to 100, which is outside the range
    (20170105 * 1000000 + 999999, True),
    (2 ** 80, False),                        # beyond 64 bits: compared as Python does
    (-20170105, False),
    (True, False),
])
def test_integer_bound(tmp_path, value, expected):
    ds = DateSet(write_raw(tmp_path / "d.bcolz", [100, 100000000, 20170105], {"A": [1, 3]}, dtype="int64"))
    assert ds.contains("A", [value]) == [expected]
    ds2 = DateSet(write_raw(tmp_path / "e.bcolz", [100], {"A": [0, 1]}, dtype="int64"))
    assert ds2.contains("A", [100000001, 100000000]) == [True, False]


def test_unknown_id(date_set):
    # elements are not looked at
    assert date_set.contains("999999.XSHE", [20170105, "x", None, 1.5]) == [False] * 4
    assert date_set.contains("999999.XSHE", []) == []
    days = date_set.get_days("999999.XSHE")
    assert days == [] and type(days) is list
    assert date_set.get_days("999999.XSHE") is not days
    with pytest.raises(TypeError):
        date_set.contains("999999.XSHE", (d for d in [20170105]))


def test_empty_range_and_empty_dates(date_set):
    assert date_set.get_days("000002.XSHE") == set()
    assert date_set.contains("000002.XSHE", [20170105, datetime.date(2017, 1, 5)]) == [False, False]
    assert date_set.contains("000001.XSHE", []) == []


def test_days_are_memoised_until_cleared(date_set):
    days = date_set.get_days("000001.XSHE")
    assert days == {20161230, 20170103, 20170105}
    assert all(type(d) is int for d in days)
    assert date_set.get_days("000001.XSHE") is days
    assert date_set._get_set(0, 4) is days
    assert DateSet._get_set in vintari.cached_functions
    vintari.clear_all_cached_functions()
    again = date_set.get_days("000001.XSHE")
    assert again == days and again is not days


def test_contains_enters_the_memo(date_set):
    vintari.clear_all_cached_functions()
    date_set.contains("600000.XSHG", [20150601])
    assert DateSet._get_set.cache_info().currsize == 1
    # each lookup asks the memo once, and a cleared memo fills again
    before = DateSet._get_set.cache_info().hits
    date_set.contains("600000.XSHG", [20150601, 2 ** 70])
    date_set.get_days("600000.XSHG")
    assert DateSet._get_set.cache_info().hits == before + 2
    vintari.clear_all_cached_functions()
    date_set.contains("600000.XSHG", [20150601])
    assert DateSet._get_set.cache_info().currsize == 1


def test_handed_out_data_cannot_corrupt_answers(date_set):
    with pytest.raises(ValueError):
        date_set._dates[0] = 20990101
    days = date_set.get_days("000001.XSHE")
    days.discard(20170105)
    days.add(20170104)
    assert date_set.contains("000001.XSHE", [20170105, 20170104]) == [True, False]


def test_a_tuple_serves_as_a_row_range(tmp_path):
    ds = DateSet(write_raw(tmp_path / "d.bcolz", [20160104, 20160105, 20160106, 20160107], {"A": (1, 3)}))
    assert ds.contains("A", [20160104, 20160105, 20160106, 20160107]) == [False, True, True, False]
    assert ds.get_days("A") == {20160105, 20160106}


@pytest.mark.parametrize("entry", [[1, 2, 3], [1], 5, [2, 100], [-2, 4], [3, 1], [None, 1]])
def test_a_row_map_entry_must_be_rows_of_the_array(tmp_path, entry):
    # slicing would clamp these to some other rows, or to none
    with pytest.raises(ValueError, match="d.bcolz: the line_map entry of 'A'"):
        DateSet(write_raw(tmp_path / "d.bcolz", [20160104, 20160105, 20160106, 20160107], {"A": entry}))


@pytest.mark.parametrize("bad", [1.5, "20170105", None, np.float64(20170105), np.datetime64("2017-01-05")],
                         ids=repr)
def test_elements_that_are_no_day_fail(date_set, bad):
    with pytest.raises(AttributeError):
        date_set.contains("000001.XSHE", [20170105, bad])


class _Recorded:
    """A date-like whose field reads are logged; `year` may be a value that cannot be scaled."""

    def __init__(self, log, year=2017, month=1):
        self._log, self._year, self._month = log, year, month

    @property
    def year(self):
        self._log.append("year")
        return self._year

    @property
    def month(self):
        self._log.append("month")
        if self._month is None:
            raise AttributeError("month")
        return self._month

    @property
    def day(self):
        self._log.append("day")
        return 5


def test_fields_are_read_and_combined_as_the_expression_evaluates(date_set):
    log = []
    assert date_set.contains("000001.XSHE", [_Recorded(log)]) == [True]
    assert log == ["year", "month", "day"]
    # year * 10000 fails before month is read, as in d.year * 10000 + d.month * 100 + d.day
    log = []
    with pytest.raises(TypeError):
        date_set.contains("000001.XSHE", [_Recorded(log, year=object(), month=None)])
    assert log == ["year"]


def test_unhashable_id(date_set):
    with pytest.raises(TypeError):
        date_set.contains(["000001.XSHE"], [20170105])


def test_class_shape(tmp_path):
    import inspect
    import weakref
    path = bw.write_date_set(str(tmp_path / "d.bcolz"), DAYS)
    ds = DateSet(path)
    assert DateSet.__bases__ == (object,)
    # the class dictionary of a class statement: its four methods and nothing else
    assert list(vars(DateSet)) == ["__module__", "__init__", "_get_set", "get_days", "contains", "__dict__",
                                   "__weakref__", "__doc__"]
    assert DateSet.__doc__ is None
    assert str(inspect.signature(DateSet)) == "(f)"
    assert str(inspect.signature(DateSet.__init__)) == "(self, f)"
    assert DateSet._get_set.__qualname__ == "DateSet._get_set"
    ref = weakref.ref(ds)
    assert ds.__weakref__ is ref
    with pytest.raises(TypeError, match="DateSet"):
        DateSet.__init__(object(), path)
    assert set(vars(ds)) == {"_index", "_dates"}
    assert ds._index["000001.XSHE"] == [0, 4]

    class Flagged(DateSet):
        pass

    assert Flagged(path).contains("000001.XSHE", [20170103]) == [True]
    assert Flagged(f=path).get_days("000001.XSHE") == {20161230, 20170103, 20170105}


# -- bad bundles ---------------------------------------------------------------------

def test_missing_array_names_the_path(tmp_path):
    path = str(tmp_path / "st_stock_days.bcolz")
    with pytest.raises(FileNotFoundError, match="st_stock_days.bcolz"):
        DateSet(path)


def test_missing_line_map_names_the_file(tmp_path):
    path = write_raw(tmp_path / "st_stock_days.bcolz", [20160104], None)
    with pytest.raises(KeyError, match="line_map.*st_stock_days.bcolz"):
        DateSet(path)


def test_a_table_is_not_a_day_set(tmp_path):
    path = bw.write_ex_cum_factors(str(tmp_path / "suspended_days.bcolz"), {"A": [(20160104, 1.0)]})
    with pytest.raises(TypeError, match="suspended_days.bcolz"):
        DateSet(path)


def test_float_values_are_no_day_set(tmp_path):
    with pytest.raises(TypeError, match="d.bcolz"):
        DateSet(write_raw(tmp_path / "d.bcolz", [20160104.0], {"A": [0, 1]}, dtype="float64"))


def test_a_path_given_as_bytes_is_checked_as_well(tmp_path):
    path = write_raw(tmp_path / "d.bcolz", (np.arange(250) * 7919) % 100003 + 20160000, {"A": [0, 250]},
                     dtype="int64", chunklen=100)
    # the last, partial chunk, which bcolz decompresses while it opens the array: a block offset out of its frame
    import struct
    chunk = os.path.join(path, "data", "__2.blp")
    data = bytearray(open(chunk, "rb").read())
    data[32:36] = struct.pack("<I", 0x7FFF0000)
    open(chunk, "wb").write(bytes(data))
    with pytest.raises(ValueError, match="d.bcolz.*__2.blp"):
        DateSet(os.fsencode(path))


def test_an_array_of_python_objects_is_refused_unread(tmp_path):
    # bcolz stores object arrays as pickles and would run them on reading
    path = str(tmp_path / "d.bcolz")
    arr = bcolz.carray(np.array([20160104, None], dtype=object), rootdir=path, mode="w")
    arr.attrs["line_map"] = {"A": [0, 2]}
    arr.flush()
    with pytest.raises(ValueError, match="d.bcolz holds Python objects"):
        DateSet(path)


def test_a_key_error_from_the_id_itself_means_unknown(date_set):
    class Odd(object):
        def __hash__(self):
            raise KeyError("hash")

    assert date_set.contains(Odd(), [1, None]) == [False, False]
    assert date_set.get_days(Odd()) == []
