"""SimpleFactorStore over real bcolz factor tables."""

import os

import bcolz
import numpy as np
import pytest

import bundle_writer as bw
from talvery.data.fenwold import SimpleFactorStore

FACTORS = {
    "000001.XSHE": [(20050101, 1.0), (20160616, 1.0123), (20170630, 1.0456)],
    "000002.XSHE": [],
    "600000.XSHG": [(20100101 + 100 * i, 1.0 + i / 10.0) for i in range(9)],
}


@pytest.fixture(params=[1, 4, None], ids=["chunk1", "chunk4", "chunkdefault"])
def ex_cum(tmp_path, request):
    return SimpleFactorStore(bw.write_ex_cum_factors(str(tmp_path / "ex_cum_factor.bcolz"), FACTORS,
                                                     chunklen=request.param))


def raw_table(path, columns, line_map, chunklen=2):
    return bw.write_table(str(path), columns, line_map, chunklen=chunklen)


def test_rows_as_stored(ex_cum):
    rows = ex_cum.get_factors("000001.XSHE")
    assert rows.dtype.names == ("start_date", "ex_cum_factor")
    assert rows["start_date"].dtype == np.uint64
    assert rows["start_date"].tolist() == [20050101000000, 20160616000000, 20170630000000]
    assert rows["ex_cum_factor"].tolist() == [1.0, 1.0123, 1.0456]
    long_block = ex_cum.get_factors("600000.XSHG")
    assert long_block["ex_cum_factor"].tolist() == pytest.approx([1.0 + i / 10.0 for i in range(9)])
    # the factor lookup of adjustment: a binary search over start_date with bar datetimes
    assert np.searchsorted(rows["start_date"], np.uint64(20170101000000), side="right") == 2


def test_absent_and_empty(ex_cum):
    assert ex_cum.get_factors("999999.XSHE") is None
    empty = ex_cum.get_factors("000002.XSHE")
    assert len(empty) == 0 and empty.dtype.names == ("start_date", "ex_cum_factor")


def test_columns_and_order_are_kept(tmp_path):
    path = raw_table(tmp_path / "split_factor.bcolz", {
        "ex_date": np.array([20170630000000, 20160616000000], dtype="int64"),
        "split_factor": np.array([1.5, 1.2], dtype="float32"),
        "note": np.array([3, 4], dtype="int8"),
    }, {"A": (0, 2), "B": [2, 2]})
    store = SimpleFactorStore(path)
    rows = store.get_factors("A")
    assert rows.dtype == np.dtype([("ex_date", "<i8"), ("split_factor", "<f4"), ("note", "i1")])
    assert rows["ex_date"].tolist() == [20170630000000, 20160616000000]  # not sorted
    assert len(store.get_factors("B")) == 0


def test_answers_are_read_only_views(ex_cum):
    a = ex_cum.get_factors("000001.XSHE")
    assert np.shares_memory(a, ex_cum.get_factors("000001.XSHE"))
    with pytest.raises(ValueError):
        a["ex_cum_factor"][1] = 2.0
    with pytest.raises(ValueError):
        a.setflags(write=True)
    assert ex_cum.get_factors("000001.XSHE")["ex_cum_factor"][1] == 1.0123
    # copies taken for scaling are writable
    f = a["ex_cum_factor"].copy()
    f /= f[-1]


@pytest.mark.parametrize("entry, exc", [([0, 1, 2], ValueError), (None, TypeError)])
def test_bad_row_map_entries(ex_cum, entry, exc):
    ex_cum._index["bad"] = entry
    with pytest.raises(exc):
        ex_cum.get_factors("bad")
    with pytest.raises(TypeError):
        ex_cum.get_factors(["000001.XSHE"])


def test_bad_tables(tmp_path):
    with pytest.raises(FileNotFoundError, match="ex_cum_factor.bcolz"):
        SimpleFactorStore(str(tmp_path / "ex_cum_factor.bcolz"))
    nomap = raw_table(tmp_path / "nomap.bcolz", {"start_date": np.zeros(1, "u8")}, None)
    with pytest.raises(KeyError, match="line_map.*nomap.bcolz"):
        SimpleFactorStore(nomap)
    carray = bw.write_date_set(str(tmp_path / "days.bcolz"), {"A": [20160104]})
    with pytest.raises(TypeError, match="days.bcolz"):
        SimpleFactorStore(carray)
    listmap = raw_table(tmp_path / "listmap.bcolz", {"start_date": np.zeros(1, "u8")}, [["A", 0, 1]])
    with pytest.raises(TypeError, match="listmap.bcolz"):
        SimpleFactorStore(listmap)


def test_class_shape(tmp_path):
    store = SimpleFactorStore(f=bw.write_split_factors(str(tmp_path / "s.bcolz"), {"A": [(20160616, 1.2)]}))
    assert SimpleFactorStore.__bases__ == (object,)
    assert set(vars(store)) == {"_index", "_table"}
    assert store.get_factors(order_book_id="A")["split_factor"].tolist() == [1.2]


def test_columns_of_unequal_length_raise_before_reading(tmp_path):
    import json
    path = raw_table(tmp_path / "f.bcolz", {"start_date": np.arange(5, dtype="u8"),
                                            "ex_cum_factor": np.ones(5)}, {"A": [0, 5]})
    sizes = os.path.join(path, "ex_cum_factor", "meta", "sizes")
    meta = json.load(open(sizes))
    meta["shape"] = [7]
    json.dump(meta, open(sizes, "w"))
    with pytest.raises(ValueError, match="f.bcolz.*ex_cum_factor"):
        SimpleFactorStore(path)


def test_a_column_of_python_objects_is_refused_unread(tmp_path):
    path = raw_table(tmp_path / "s.bcolz", {"ex_date": np.arange(3, dtype="u8"),
                                            "note": np.array(["a", None, 3], dtype=object)}, {"A": [0, 3]})
    with pytest.raises(ValueError, match="column 'note' holds Python objects"):
        SimpleFactorStore(path)


class RaisesKeyError(object):
    """A row-map entry, or an id, whose use raises KeyError part-way."""

    def __hash__(self):
        raise KeyError("hash")

    def __iter__(self):
        raise KeyError("unpack")


def test_a_key_error_anywhere_in_the_lookup_means_no_rows(ex_cum):
    assert ex_cum.get_factors(RaisesKeyError()) is None
    ex_cum._index["odd"] = RaisesKeyError()
    assert ex_cum.get_factors("odd") is None


def test_a_carray_without_row_map_is_not_a_table(tmp_path):
    path = str(tmp_path / "days.bcolz")
    bcolz.carray(np.zeros(2, "u4"), rootdir=path, mode="w").flush()
    with pytest.raises(TypeError, match="days.bcolz is not a bcolz table"):
        SimpleFactorStore(path)
