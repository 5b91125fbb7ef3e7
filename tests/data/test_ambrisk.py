"""DividendStore over real bcolz dividend tables."""


import numpy as np
import pytest

import bundle_writer as bw
from talvery.data.ambrisk import DividendStore

RECORD_FIELDS = [("announcement_date", "<u4"), ("book_closure_date", "<u4"), ("ex_dividend_date", "<u4"),
                 ("payable_date", "<u4"), ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")]


def div(ann, closure, ex, pay, cash, lot=10):
    return dict(announcement_date=ann, closure_date=closure, ex_date=ex, payable_date=pay,
                cash_before_tax=cash, round_lot=lot)


DIVIDENDS = {
    "000001.XSHE": [div(20160520, 20160615, 20160616, 20160616, 0.25),
                    div(20170620, 20170629, 20170630, 20170630, 0.0001),
                    div(20180601, 20180611, 20180612, 20180612, 1.58, 100)],
    "000002.XSHE": [],
    "600000.XSHG": [div(20150101 + i, 20150201, 20150202, 20150203, 0.1 * i) for i in range(7)],
}


@pytest.fixture(params=[1, 2, None], ids=["chunk1", "chunk2", "chunkdefault"])
def store(tmp_path, request):
    return DividendStore(bw.write_dividends(str(tmp_path / "original_dividends.bcolz"), DIVIDENDS,
                                            chunklen=request.param))


def raw_table(path, columns, line_map, chunklen=2):
    return bw.write_table(str(path), columns, line_map, chunklen=chunklen)


def test_records_of_an_instrument(store):
    rows = store.get_dividend("000001.XSHE")
    assert rows.dtype == np.dtype(RECORD_FIELDS)
    assert rows["announcement_date"].tolist() == [20160520, 20170620, 20180601]
    assert rows["book_closure_date"].tolist() == [20160615, 20170629, 20180611]
    assert rows["ex_dividend_date"].tolist() == [20160616, 20170630, 20180612]
    assert rows["payable_date"].tolist() == [20160616, 20170630, 20180612]
    assert rows["dividend_cash_before_tax"].tolist() == pytest.approx([0.25, 0.0001, 1.58], abs=1e-12)
    assert rows["round_lot"].tolist() == [10, 10, 100]
    # rows cross chunk boundaries in stored order
    assert store.get_dividend("600000.XSHG")["announcement_date"].tolist() == [20150101 + i for i in range(7)]


def test_absent_and_empty(store):
    assert store.get_dividend("999999.XSHE") is None
    empty = store.get_dividend("000002.XSHE")
    assert len(empty) == 0 and empty.dtype == np.dtype(RECORD_FIELDS)


def test_answers_are_read_only_views(store):
    a = store.get_dividend("000001.XSHE")
    b = store.get_dividend("000001.XSHE")
    assert np.shares_memory(a, b) and np.shares_memory(a, store._table)
    with pytest.raises(ValueError):
        a["dividend_cash_before_tax"][0] = 99.0
    with pytest.raises(ValueError):
        a.setflags(write=True)
    assert store.get_dividend("000001.XSHE")["dividend_cash_before_tax"][0] == 0.25
    # selecting by a mask, as the strategy API does, gives a writable copy
    picked = a[a["announcement_date"] >= 20170101]
    picked["round_lot"] = 1
    assert store.get_dividend("000001.XSHE")["round_lot"].tolist() == [10, 10, 100]


def test_stored_scale_and_extra_columns(tmp_path):
    path = raw_table(tmp_path / "d.bcolz", {
        "extra": np.array([7, 8], dtype="int64"),
        "announcement_date": np.array([20170601, 20170602], dtype="int64"),
        "closure_date": np.array([20170629, 20170629], dtype="uint32"),
        "ex_date": np.array([20170630, 20170630], dtype="int32"),
        "payable_date": np.array([20170630, 20170630], dtype="float64"),
        "cash_before_tax": np.array([2500, 1], dtype="int64"),
        "round_lot": np.array([10, 10], dtype="int64"),
    }, {"A": (0, 2)})
    rows = DividendStore(path).get_dividend("A")
    assert rows.dtype == np.dtype(RECORD_FIELDS)
    assert rows["dividend_cash_before_tax"].tolist() == [0.25, 0.0001]
    assert rows["ex_dividend_date"].tolist() == [20170630, 20170630]
    assert rows["payable_date"].tolist() == [20170630, 20170630]


def test_empty_table(tmp_path):
    store = DividendStore(bw.write_dividends(str(tmp_path / "d.bcolz"), {}))
    assert len(store._table) == 0 and store._table.dtype == np.dtype(RECORD_FIELDS)
    assert store.get_dividend("000001.XSHE") is None


@pytest.mark.parametrize("entry, exc", [([0], ValueError), (3, TypeError)])
def test_bad_row_map_entries(tmp_path, entry, exc):
    path = bw.write_dividends(str(tmp_path / "d.bcolz"), DIVIDENDS)
    store = DividendStore(path)
    store._index["bad"] = entry
    with pytest.raises(exc):
        store.get_dividend("bad")
    with pytest.raises(TypeError):
        store.get_dividend({})


def test_missing_file_and_line_map(tmp_path):
    with pytest.raises(FileNotFoundError, match="original_dividends.bcolz"):
        DividendStore(str(tmp_path / "original_dividends.bcolz"))
    path = raw_table(tmp_path / "nomap.bcolz", {c: np.zeros(1, "u4") for c in (
        "announcement_date", "closure_date", "ex_date", "payable_date", "cash_before_tax", "round_lot")}, None)
    with pytest.raises(KeyError, match="line_map.*nomap.bcolz"):
        DividendStore(path)


@pytest.mark.parametrize("missing", ["announcement_date", "closure_date", "ex_date", "payable_date",
                                     "cash_before_tax", "round_lot"])
def test_missing_column_names_it(tmp_path, missing):
    cols = {c: np.zeros(1, "u4") for c in ("announcement_date", "closure_date", "ex_date", "payable_date",
                                          "cash_before_tax", "round_lot") if c != missing}
    path = raw_table(tmp_path / "d.bcolz", cols, {"A": [0, 1]})
    with pytest.raises(KeyError, match="d.bcolz has no column '%s'" % missing):
        DividendStore(path)


@pytest.mark.parametrize("column, values", [
    ("ex_date", np.array([-1], dtype="int64")),
    ("round_lot", np.array([2 ** 33], dtype="int64")),
    ("announcement_date", np.array([np.nan])),
])
def test_values_that_would_wrap_are_refused(tmp_path, column, values):
    cols = {c: np.zeros(1, "u4") for c in ("announcement_date", "closure_date", "ex_date", "payable_date",
                                          "cash_before_tax", "round_lot")}
    cols[column] = values
    with pytest.raises(ValueError, match=column):
        DividendStore(raw_table(tmp_path / "d.bcolz", cols, {"A": [0, 1]}))


def test_a_carray_is_not_a_dividend_table(tmp_path):
    path = bw.write_date_set(str(tmp_path / "d.bcolz"), {"A": [20160104]})
    with pytest.raises(TypeError, match="d.bcolz"):
        DividendStore(path)


def test_class_shape(tmp_path):
    path = bw.write_dividends(str(tmp_path / "d.bcolz"), DIVIDENDS)
    store = DividendStore(f=path)
    assert DividendStore.__bases__ == (object,)
    assert set(vars(store)) == {"_index", "_table"}
    assert store.get_dividend(order_book_id="000002.XSHE").size == 0


class RaisesKeyError(object):
    def __hash__(self):
        raise KeyError("hash")

    def __iter__(self):
        raise KeyError("unpack")


def test_only_the_lookup_s_key_error_means_no_records(store):
    # the id's lookup counts as missing; a KeyError while unpacking the entry does not
    assert store.get_dividend(RaisesKeyError()) is None
    store._index["odd"] = RaisesKeyError()
    with pytest.raises(KeyError, match="unpack"):
        store.get_dividend("odd")
