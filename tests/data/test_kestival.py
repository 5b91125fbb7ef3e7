"""DayBarStore over small day-bar tables written with real bcolz (chunk lengths
chosen so that instruments' blocks cross chunk boundaries)."""

import os

import bcolz
import numpy as np
import pytest

import bundle_writer as bw
import talvery.data.kestival as kestival
from reference import kestival as reference
from talvery.data import converter as cv

DayBarStore = kestival.DayBarStore


# -- tables ------------------------------------------------------------------------------

def stock_rows(n, seed):
    rng = np.random.default_rng(seed)
    days = np.array([20160104 + i for i in range(n)])
    close = np.round(rng.random(n) * 30 + 1, 4)
    return {"date": days, "open": close, "close": close + 0.5, "high": close + 1, "low": close - 0.25,
            "limit_up": np.round(close * 1.1, 4), "limit_down": np.round(close * 0.9, 4),
            "volume": rng.integers(0, 10 ** 7, n), "total_turnover": rng.integers(0, 10 ** 9, n)}


STOCKS = {"000001.XSHE": stock_rows(11, 1), "000002.XSHE": stock_rows(7, 2), "600000.XSHG": stock_rows(13, 3)}


@pytest.fixture(params=[1, 3, 64], ids=lambda c: "chunklen%d" % c)
def stock_table(request, tmp_path):
    rows = dict(STOCKS)
    rows["600005.XSHG"] = {k: v[:0] for k, v in stock_rows(1, 4).items()}  # an empty block
    rows["600009.XSHG"] = stock_rows(5, 5)
    return bw.write_day_bars(tmp_path / "stocks.bcolz", "stocks", rows, chunklen=request.param)


def ref_bars(path, conv, oid, fields=None):
    """The day-bar read in plain numpy over bcolz's own slices."""
    return reference.DayBarStore(path, conv).get_bars(oid, fields)


def assert_same_array(got, want):
    assert type(got) is type(want) and got.dtype == want.dtype and got.shape == want.shape
    for name in want.dtype.names or (None,):
        a, b = (got, want) if name is None else (got[name], want[name])
        assert a.tobytes() == b.tobytes(), name


class RecordingConverter(object):
    def __init__(self, inner):
        self.inner = inner
        self.calls = []

    def field_type(self, field, dtype):
        self.calls.append(("field_type", field, np.dtype(dtype)))
        return self.inner.field_type(field, dtype)

    def convert(self, field, raw):
        self.calls.append(("convert", field, len(raw)))
        return self.inner.convert(field, raw)


# -- bar arrays --------------------------------------------------------------------------------

@pytest.mark.parametrize("oid", ["000001.XSHE", "000002.XSHE", "600000.XSHG", "600009.XSHG"])
def test_bars_equal_the_plain_numpy_read(stock_table, oid):
    store = DayBarStore(stock_table, cv.StockBarConverter)
    bars = store.get_bars(oid)
    assert_same_array(bars, ref_bars(stock_table, cv.StockBarConverter, oid))
    assert bars.dtype.names == ("datetime", "open", "close", "high", "low", "limit_up", "limit_down", "volume",
                                "total_turnover")
    assert bars["datetime"].dtype == np.uint64
    rows = STOCKS.get(oid) or stock_rows(5, 5)
    assert bars["datetime"].tolist() == [d * 1000000 for d in rows["date"]]
    assert bars["close"].tolist() == rows["close"].tolist()
    assert bars["volume"].tolist() == rows["volume"].tolist()


def test_bars_are_read_only_and_each_call_reads_afresh(stock_table):
    store = DayBarStore(stock_table, cv.StockBarConverter)
    bars = store.get_bars("000001.XSHE")
    assert not bars.flags.writeable
    with pytest.raises(ValueError):
        bars["close"][0] = 0.0
    again = store.get_bars("000001.XSHE")
    assert again is not bars and np.array_equal(again, bars)
    assert not store.get_bars("000001.XSHE", ["close"]).flags.writeable


@pytest.mark.parametrize("fields, names", [
    (["close", "datetime", "open"], ("datetime", "close", "open")),
    (["close", "open"], ("datetime", "close", "open")),
    (["volume", "high", "low"], ("datetime", "volume", "high", "low")),
    ([], ("datetime",)),
])
def test_field_lists(stock_table, fields, names):
    store = DayBarStore(stock_table, cv.StockBarConverter)
    given = list(fields)
    bars = store.get_bars("600000.XSHG", given)
    assert bars.dtype.names == names and len(bars) == 13
    assert_same_array(bars, ref_bars(stock_table, cv.StockBarConverter, "600000.XSHG", fields))
    assert given == [f for f in fields if f != "datetime"]  # the caller's list loses "datetime"


def test_one_field_is_one_converted_column(stock_table):
    conv = RecordingConverter(cv.StockBarConverter)
    store = DayBarStore(stock_table, conv)
    close = store.get_bars("000002.XSHE", ["close"])
    assert close.dtype == np.float64 and close.tolist() == STOCKS["000002.XSHE"]["close"].tolist()
    assert conv.calls == [("convert", "close", 7)]


def test_converter_calls_in_request_order(stock_table):
    conv = RecordingConverter(cv.StockBarConverter)
    DayBarStore(stock_table, conv).get_bars("000002.XSHE", ["volume", "close"])
    assert conv.calls == [("field_type", "volume", np.dtype("uint64")), ("field_type", "close", np.dtype("uint32")),
                          ("convert", "volume", 7), ("convert", "close", 7)]


def test_a_table_with_one_bar_field_gives_a_column(tmp_path):
    path = bw.write_day_bars(tmp_path / "t.bcolz", "indexes",
                             {"000001.XSHG": {"date": [20160104, 20160105], "close": [3296.2579, 3287.71]}})
    out = DayBarStore(path, cv.IndexBarConverter).get_bars("000001.XSHG")
    assert out.dtype == np.float64 and out.tolist() == [3296.2579, 3287.71]


def test_stored_types_pass_through_the_converter(tmp_path):
    # a float price column, a column the converter does not know, and a wide date column
    rows = {"A": {"date": [20160104, 20160105, 20160106], "close": [1.5, 2.25, 3.0], "flag": [7, -1, 3],
                  "volume": [10, 20, 30]}}
    path = bw.write_day_bars(tmp_path / "t.bcolz", "stocks", rows, chunklen=2,
                             dtypes={"close": "float32", "flag": "int16", "date": "int64"})
    bars = DayBarStore(path, cv.StockBarConverter).get_bars("A")
    assert bars.dtype == np.dtype([("datetime", "u8"), ("close", "f8"), ("flag", "i2"), ("volume", "f8")])
    assert bars["flag"].tolist() == [7, -1, 3] and bars["close"].tolist() == [1.5, 2.25, 3.0]
    assert bars["datetime"].tolist() == [20160104000000, 20160105000000, 20160106000000]
    assert_same_array(bars, ref_bars(path, cv.StockBarConverter, "A"))


def test_converter_field_types_are_honoured(tmp_path):
    class Narrow(object):
        def field_type(self, field, dtype):
            return np.float32 if field == "close" else np.int64

        def convert(self, field, raw):
            return raw * 1.5 if field == "close" else raw.astype(np.float64) + 0.75

    path = bw.write_day_bars(tmp_path / "t.bcolz", "stocks",
                             {"A": {"date": [20160104, 20160105], "close": [1.0, 2.0], "volume": [4, 9]}})
    bars = DayBarStore(path, Narrow()).get_bars("A")
    assert_same_array(bars, ref_bars(path, Narrow(), "A"))  # float to int goes through numpy's own cast
    assert bars["volume"].tolist() == [4, 9]


# -- rows absent or empty ------------------------------------------------------------------------

def test_absent_id_prints_and_gives_none(stock_table, capsys, monkeypatch):
    store = DayBarStore(stock_table, cv.StockBarConverter)
    assert store.get_bars("999999.XSHG") is None
    assert capsys.readouterr().out == "No data for 999999.XSHG\n"
    monkeypatch.setattr(kestival, "_", lambda msg: {"No data for {}": "没有 {} 的数据"}.get(msg, msg))
    assert store.get_bars("999999.XSHG", ["close"]) is None
    assert capsys.readouterr().out == "没有 999999.XSHG 的数据\n"
    with pytest.raises(KeyError):
        store.get_date_range("999999.XSHG")


def test_empty_block(stock_table):
    store = DayBarStore(stock_table, cv.StockBarConverter)
    bars = store.get_bars("600005.XSHG")
    assert len(bars) == 0 and bars.dtype == store.get_bars("000001.XSHE").dtype
    assert len(store.get_bars("600005.XSHG", ["close"])) == 0
    # no first or last date, and never a neighbour's
    with pytest.raises(KeyError, match="600005.XSHG"):
        store.get_date_range("600005.XSHG")


def test_date_range(stock_table):
    store = DayBarStore(stock_table, cv.StockBarConverter)
    first, last = store.get_date_range("600000.XSHG")
    assert (first, last) == (20160104, 20160116)
    assert type(first) is np.uint32 and type(last) is np.uint32


# -- arguments --------------------------------------------------------------------------------

def test_constructor_and_remove(stock_table):
    store = DayBarStore(main=stock_table, converter=cv.StockBarConverter)
    assert store._converter is cv.StockBarConverter
    assert store._index["000002.XSHE"] == [11, 18]
    assert store._table.names[0] == "date"
    lst = [1, "datetime", 2, "datetime"]
    assert DayBarStore._remove_(lst, "datetime") is None and lst == [1, 2, "datetime"]
    DayBarStore._remove_(lst, "nope")
    assert lst == [1, 2, "datetime"]
    with pytest.raises(TypeError):
        DayBarStore(stock_table)


@pytest.mark.parametrize("fields, error", [
    (["datetime"], KeyError),          # one name is looked up among the stored columns
    (["close", "nope"], KeyError),
    (("close", "open"), AttributeError),  # a tuple has no in-place removal
    ("close", AttributeError),
])
def test_bad_field_requests(stock_table, fields, error):
    with pytest.raises(error):
        DayBarStore(stock_table, cv.StockBarConverter).get_bars("000001.XSHE", fields)


def test_a_converter_that_breaks_its_contract(stock_table):
    class Short(object):
        def field_type(self, field, dtype):
            return np.float64

        def convert(self, field, raw):
            return np.zeros(len(raw) - 1)

    with pytest.raises(ValueError, match="open"):
        DayBarStore(stock_table, Short()).get_bars("000001.XSHE", ["open", "close"])


# -- bad tables ---------------------------------------------------------------------------------

def small_table(tmp_path, name="t.bcolz", line_map=None):
    rows = {"A": {"date": np.arange(20) + 20160101, "close": np.arange(20) + 1.0, "volume": np.arange(20)}}
    path = bw.write_day_bars(tmp_path / name, "stocks", rows, chunklen=4)
    if line_map is not None:
        t = bcolz.open(path, "a")
        t.attrs["line_map"] = line_map
        t.flush()
    return path


def test_missing_table_names_the_path(tmp_path):
    with pytest.raises(FileNotFoundError, match="nothing.bcolz"):
        DayBarStore(str(tmp_path / "nothing.bcolz"), cv.StockBarConverter)


def test_table_without_row_map(tmp_path):
    path = small_table(tmp_path)
    t = bcolz.open(path, "a")
    del t.attrs["line_map"]
    t.flush()
    with pytest.raises(KeyError, match="line_map"):
        DayBarStore(path, cv.StockBarConverter)


@pytest.mark.parametrize("entry", [
    [0, 21],   # past the end of the table
    [5, 3],
    [-2, 3],
    [0, 1, 2],
    ["a", "b"],
    [0.0, 3.0],
    [[0], [3]],
    [None, None],
    [True, 3],
    [0, 2 ** 70],  # beyond any row number
    [-2 ** 70, 3],
])
def test_row_map_entries_are_checked_on_opening(tmp_path, entry):
    path = small_table(tmp_path, line_map={"A": entry})
    with pytest.raises(ValueError) as error:
        DayBarStore(path, cv.StockBarConverter)
    assert path in str(error.value) and "'A'" in str(error.value)




# -- reads through the chunk cache ------------------------------------------------------------

def many_blocks(tmp_path, chunklen, lengths=(0, 3, 40, 1, 17, 0, 25, 64, 9, 30, 2, 11)):
    """Blocks of the given lengths, in order: some inside one chunk, some
    across several, the last ones in the partial last chunk."""
    rows = {"%06d.XSHE" % i: stock_rows(n, 10 + i) for i, n in enumerate(lengths)}
    return bw.write_day_bars(tmp_path / "many.bcolz", "stocks", rows, chunklen=chunklen), list(rows)


def assert_same_flags(got, want):
    assert_same_array(got, want)
    got_flags = (got.flags.c_contiguous, got.flags.owndata, got.flags.aligned, got.base is None)
    assert got_flags == (want.flags.c_contiguous, want.flags.owndata, want.flags.aligned, want.base is None)
    assert not got.flags.writeable


@pytest.mark.parametrize("chunklen", [8, 16, 1024])
@pytest.mark.parametrize("order", ["rows", "reversed", "shuffled", "repeated"])
def test_reads_in_any_order_equal_bcolz_slices(tmp_path, chunklen, order):
    path, ids = many_blocks(tmp_path, chunklen)
    if order == "reversed":
        ids = ids[::-1]
    elif order == "shuffled":
        ids = [ids[i] for i in np.random.default_rng(5).permutation(len(ids))]
    elif order == "repeated":
        ids = [ids[i] for i in (7, 3, 7, 9, 1, 7, 11, 2, 2)]
    store = DayBarStore(path, cv.StockBarConverter)
    plain = reference.DayBarStore(path, cv.StockBarConverter)
    for oid in ids:
        for fields in (None, ["close"], ["volume", "date", "low"], ["date"]):
            assert_same_flags(store.get_bars(oid, fields and list(fields)), plain.get_bars(oid, fields))
        s, e = plain._index[oid]
        if e > s:
            dates = plain._table.cols["date"][s:e]
            got = store.get_date_range(oid)
            assert got == (dates[0], dates[-1]) and [type(v) for v in got] == [np.uint32] * 2


def test_a_converter_that_writes_into_the_slice_changes_no_later_read(tmp_path):
    path, ids = many_blocks(tmp_path, 16)

    class Scribbler(object):
        def field_type(self, field, dtype):
            return cv.StockBarConverter.field_type(field, dtype)

        def convert(self, field, raw):
            out = cv.StockBarConverter.convert(field, raw.copy())
            raw[...] = 0  # the stored values must not change for the next read
            return out

    store = DayBarStore(path, Scribbler())
    first = [store.get_bars(oid) for oid in ids]
    assert all(np.array_equal(a, b) for a, b in zip(first, [store.get_bars(oid) for oid in ids]))
    assert_same_array(first[4], ref_bars(path, cv.StockBarConverter, ids[4]))


def test_neighbours_read_the_chunks_once_and_a_few_stay(tmp_path):
    """Chunks a read decompressed serve the next reads without their files;
    the cache keeps only a few per column, so a block read long ago reads its
    files again."""
    lengths = [6] * 40  # 240 rows: 15 chunks of 16, each shared by two or three blocks
    path, ids = many_blocks(tmp_path, 16, lengths)
    want = {oid: ref_bars(path, cv.StockBarConverter, oid) for oid in ids}
    store = DayBarStore(path, cv.StockBarConverter)
    assert_same_array(store.get_bars(ids[0]), want[ids[0]])  # rows 0-5: chunk 0 of every column
    gone = [os.path.join(path, name, "data", "__0.blp") for name in bcolz.open(path, "r").names]
    for f in gone:
        os.rename(f, f + ".away")
    assert_same_array(store.get_bars(ids[1]), want[ids[1]])  # rows 6-11: chunk 0 again, from memory
    for oid in ids[3:30]:  # chunks 1 to 11: chunk 0 has long gone from the cache
        assert_same_array(store.get_bars(oid), want[oid])
    with pytest.raises(ValueError, match=r"many\.bcolz.*__0\.blp"):
        store.get_bars(ids[2])
    for f in gone:
        os.rename(f + ".away", f)
    assert_same_array(store.get_bars(ids[2]), want[ids[2]])


def test_the_store_keeps_its_three_attributes(stock_table):
    store = DayBarStore(stock_table, cv.StockBarConverter)
    assert sorted(vars(store)) == ["_converter", "_index", "_table"]


LAZY_CHECK = """
import os, sys
import numpy as np
import bundle_writer as bw
from talvery.data.kestival import DayBarStore
from talvery.data.converter import StockBarConverter

path = sys.argv[1]
rows = {"%02d" % i: {"date": np.arange(20) + 20160101 + 100 * i, "close": np.arange(20) + 1.0,
                     "volume": np.arange(20)} for i in range(5)}
bw.write_day_bars(path, "stocks", rows, chunklen=16)  # 100 rows: chunks 0-5 full, 6 partial
chunk = os.path.join(path, "close", "data", "__3.blp")  # rows 48-63: blocks "02" and "03"
with open(chunk, "r+b") as f:
    f.truncate(40)
store = DayBarStore(path, StockBarConverter)  # opens: only the last chunk is read
print(store.get_bars("00")["close"][-1], store.get_bars("04")["close"][0], store.get_bars("01", ["volume"])[0])
for i in range(2):
    try:
        store.get_bars("02")
    except ValueError as e:
        print("refused:", e)
try:
    store.get_bars("03", ["close"])
except ValueError as e:
    print("refused:", e)
"""


def test_a_damaged_chunk_is_refused_when_a_read_first_reaches_it(tmp_path, python_child):
    path = str(tmp_path / "lazy.bcolz")
    run = python_child(LAZY_CHECK, path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "20.0 1.0 0.0"
    chunk = os.path.join(path, "close", "data", "__3.blp")
    want = "refused: %s: column 'close': chunk file %s is truncated: its frame claims 80 of 24 bytes" % (path, chunk)
    assert lines[1:] == [want] * 3


def test_a_table_set_in_place_of_the_opened_one_is_read_itself(tmp_path):
    """The cached chunks belong to the table the store opened: another table
    set as `_table` is read through its own slices."""
    first = bw.write_day_bars(tmp_path / "a.bcolz", "stocks", {"A": stock_rows(40, 1)}, chunklen=16)
    second = bw.write_day_bars(tmp_path / "b.bcolz", "stocks", {"A": stock_rows(40, 2)}, chunklen=16)
    store = DayBarStore(first, cv.StockBarConverter)
    assert_same_array(store.get_bars("A"), ref_bars(first, cv.StockBarConverter, "A"))
    store._table = bcolz.open(second, "r")
    assert_same_array(store.get_bars("A"), ref_bars(second, cv.StockBarConverter, "A"))
    assert_same_array(store.get_bars("A", ["close"]), ref_bars(second, cv.StockBarConverter, "A", ["close"]))


# Chunks of 65,536 float64 or int64 rows (512 KiB): the chunks a read lacks
# are read on threads of their own.
BIG_CHUNKS = 65536
BIG_BLOCKS = (70000, 100, 130000, 5, 0, 20)  # block 0 spans chunks 0-1, block 2 chunks 1-3


@pytest.fixture(scope="module")
def big_chunk_table(tmp_path_factory):
    rows = {"%06d.XSHE" % i: stock_rows(n, 30 + i) for i, n in enumerate(BIG_BLOCKS)}
    path = tmp_path_factory.mktemp("big") / "big.bcolz"
    return bw.write_day_bars(path, "stocks", rows, chunklen=BIG_CHUNKS), list(rows)


@pytest.mark.parametrize("order", ["rows", "reversed", "shuffled"])
def test_large_chunks_read_at_once_equal_bcolz_slices(big_chunk_table, order):
    path, ids = big_chunk_table
    if order == "reversed":
        ids = ids[::-1]
    elif order == "shuffled":
        ids = [ids[i] for i in (2, 0, 5, 2, 3, 1, 4)]
    store = DayBarStore(path, cv.StockBarConverter)
    plain = reference.DayBarStore(path, cv.StockBarConverter)
    for oid in ids:
        for fields in (None, ["close"], ["volume", "date", "low"]):
            assert_same_flags(store.get_bars(oid, fields and list(fields)), plain.get_bars(oid, fields))


LAZY_CHECK_BIG = """
import sys
import numpy as np
import bundle_writer as bw
from talvery.data.kestival import DayBarStore
from talvery.data.converter import StockBarConverter

path, chunk = sys.argv[1], sys.argv[2]
n = 3 * 65536 + 10  # chunks 0-2 full, 3 partial
rows = {"%02d" % i: {"date": np.arange(n // 2) + 2 * n * i, "close": np.arange(n // 2) + 1.0,
                     "volume": np.arange(n // 2)} for i in range(2)}
bw.write_day_bars(path, "stocks", rows, chunklen=65536)
with open(chunk, "r+b") as f:  # rows 65536-131071: the end of "00", the start of "01"
    f.truncate(40)
store = DayBarStore(path, StockBarConverter)
print(store.get_bars("01", ["volume"])[-1])
for fields in (None, None, ["close"]):
    try:
        store.get_bars("00", fields)
    except ValueError as e:
        print("refused:", e)
"""


def test_a_damaged_large_chunk_is_refused_when_a_read_first_reaches_it(tmp_path, python_child):
    path = str(tmp_path / "big.bcolz")
    chunk = os.path.join(path, "close", "data", "__1.blp")
    run = python_child(LAZY_CHECK_BIG, path, chunk)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "%.1f" % (3 * 65536 // 2 + 4)
    want = "refused: %s: column 'close': chunk file %s is truncated: its frame claims" % (path, chunk)
    assert len(lines) == 4 and all(line.startswith(want) for line in lines[1:]) and len(set(lines[1:])) == 1
