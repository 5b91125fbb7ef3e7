"""Hostile and damaged bundle files that used to crash, hang or fill memory,
or came back as other data without an error: each is built from a small
bundle written with real bcolz, and each must now be refused by name.

Cases that once crashed the interpreter or ran without end run in a child
interpreter with a time limit and an address-space limit (``limited_child``),
so that a return of the fault fails the case instead of the run.
"""

import json
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import bundle_writer as bw
import damage_bundles



@pytest.fixture
def limited_child():
    """``limited_child(code, timeout=60, memory_mb=2048)``: runs ``code`` in a
    new interpreter under RLIMIT_AS; gives (returncode, stdout, stderr), with
    returncode "timeout" when it did not end in time."""
    env = damage_bundles._env()

    def run(code, timeout=60, memory_mb=2048):
        try:
            p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                               env=env, timeout=timeout, preexec_fn=damage_bundles._limits(memory_mb))
        except subprocess.TimeoutExpired as e:
            return "timeout", e.stdout or "", e.stderr or ""
        return p.returncode, p.stdout, p.stderr

    return run


def expect_refusal(limited_child, setup, call, error, pattern, timeout=60, memory_mb=2048):
    """Runs ``setup`` then ``call`` in a limited child: ``call`` must raise ``error``
    whose text matches ``pattern``, and the child must end normally."""
    code = """
    import re, sys
    {setup}
    try:
        {call}
    except {error} as e:
        assert re.search({pattern!r}, str(e)), str(e)
        print("refused")
    else:
        print("accepted")
    """.format(setup=setup, call=call, error=error, pattern=pattern)
    rc, out, err = limited_child(code, timeout=timeout, memory_mb=memory_mb)
    assert rc == 0 and out.strip() == "refused", (rc, out, err[-3000:])


def set_meta(column_dir, name, **values):
    path = os.path.join(column_dir, "meta", name)
    with open(path) as f:
        meta = json.load(f)
    meta.update(values)
    with open(path, "w") as f:
        json.dump(meta, f)


def set_json(path, value):
    with open(path, "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))


DAYS = [20160104, 20160105, 20160106, 20160107, 20160108, 20160111]


def stocks(path, chunklen=2, bars=None):
    bars = bars or {"A": {"date": DAYS[:4], "close": [1.0, 2.0, 3.0, 4.0]},
                    "B": {"date": DAYS[:2], "close": [5.0, 6.0]}}
    return bw.write_day_bars(str(path), "stocks", bars, chunklen=chunklen)


OPEN_DAY_BARS = ("from talvery.data.kestival import DayBarStore\n"
                 "    from talvery.data.converter import StockBarConverter")


# -- item size 0 and chunk length 0: bcolz divided by zero while opening -------------

@pytest.mark.parametrize("meta, value, message", [
    ("storage", {"dtype": "V0"}, "has items of no size"),
    ("storage", {"dtype": "S0"}, "has items of no size"),
    ("storage", {"dtype": "U0"}, "has items of no size"),
    ("storage", {"dtype": "str"}, "has items of no size"),
    ("storage", {"chunklen": 0}, "has a chunk length of 0"),
])
@pytest.mark.parametrize("store", ["day_bars", "day_set"])
def test_an_empty_column_of_no_item_size_or_chunk_length_is_refused(tmp_path, limited_child, store, meta, value,
                                                                    message):
    if store == "day_bars":
        path = bw.write_day_bars(str(tmp_path / "stocks.bcolz"), "stocks", {})
        set_meta(os.path.join(path, "close"), meta, **value)
        setup, call = OPEN_DAY_BARS, "DayBarStore(%r, StockBarConverter)" % path
    else:
        path = bw.write_date_set(str(tmp_path / "days.bcolz"), {})
        set_meta(path, meta, **value)
        setup, call = "from talvery.data.vesquin import DateSet", "DateSet(%r)" % path
    expect_refusal(limited_child, setup, call, "ValueError", "days.bcolz|stocks.bcolz.*column 'close'.*" + message)


# -- root metadata bcolz would read otherwise than the check did -------------------

@pytest.mark.parametrize("rootdirs, message", [
    ({"names": ["date", 5]}, r"lists 5, which is not a column name"),        # bcolz opens str(5)
    ({"names": "ab"}, r"not what bcolz writes"),                           # bcolz opens 'a' and 'b'
    (["date", "close"], r"not what bcolz writes"),
    ({"names": ["date", "close", "close"]}, r"lists the column 'close' twice"),
    ({"names": ["date", "../other"]}, r"not a column name"),
    ({"names": ["date", "\ud800"]}, r"not a column name"),
    ({"names": []}, r"lists no column"),
    ({}, r"not what bcolz writes"),
])
def test_root_metadata_must_be_the_form_bcolz_writes(tmp_path, limited_child, rootdirs, message):
    path = stocks(tmp_path / "stocks.bcolz")
    # a column "5" beside the others, holding chunks of another item size, as
    # the heap corruption needed
    five = os.path.join(path, "5")
    shutil.copytree(os.path.join(path, "close"), five)
    set_meta(five, "storage", dtype="uint8")
    set_json(os.path.join(path, "__rootdirs__"), rootdirs)
    expect_refusal(limited_child, OPEN_DAY_BARS, "DayBarStore(%r, StockBarConverter).get_bars('A')" % path,
                   "ValueError", re_escape(path) + r": __rootdirs__ .*" + message)
    expect_refusal(limited_child, "from talvery.data.fenwold import SimpleFactorStore",
                   "SimpleFactorStore(%r)" % path, "ValueError", r"__rootdirs__ .*" + message)


def re_escape(text):
    import re
    return re.escape(text)


# -- files that are no regular files, and metadata of any size ---------------------

@pytest.mark.parametrize("target", ["data/__1.blp", "meta/sizes", "meta/storage", "__attrs__"])
@pytest.mark.parametrize("kind", ["fifo", "/dev/zero"])
def test_only_regular_files_are_read(tmp_path, limited_child, target, kind):
    path = bw.write_date_set(str(tmp_path / "days.bcolz"), {"A": DAYS}, chunklen=2)
    where = os.path.join(path, target)
    os.remove(where)
    if kind == "fifo":
        os.mkfifo(where)
    else:
        os.symlink(kind, where)
    expect_refusal(limited_child, "from talvery.data.vesquin import DateSet", "DateSet(%r)" % path, "ValueError",
                   re_escape(target) + " is not a regular file", timeout=30, memory_mb=1536)


def test_metadata_far_larger_than_any_real_one_is_not_read(tmp_path, limited_child):
    path = stocks(tmp_path / "stocks.bcolz")
    with open(os.path.join(path, "__attrs__"), "r+b") as f:
        f.truncate(3 << 30)  # sparse: nothing is written, a reader would fill memory
    expect_refusal(limited_child, OPEN_DAY_BARS, "DayBarStore(%r, StockBarConverter)" % path, "ValueError",
                   r"__attrs__ holds 3221225472 bytes, more than any such file", memory_mb=1536)


def test_an_unreadable_attribute_file_is_named(tmp_path):
    from talvery.data.ambrisk import DividendStore
    path = bw.write_dividends(str(tmp_path / "d.bcolz"), {})
    set_json(os.path.join(path, "__attrs__"), "{not json")
    with pytest.raises(ValueError, match=re_escape(path) + r": __attrs__ cannot be read") as e:
        DividendStore(path)
    assert isinstance(e.value.__cause__, json.JSONDecodeError)
    set_json(os.path.join(path, "__attrs__"), [1, 2])
    with pytest.raises(ValueError, match=r"__attrs__ is not a JSON object"):
        DividendStore(path)


# -- row maps ----------------------------------------------------------------------

def _table_of(store, path):
    """A table (or array) of 6 rows for ``store``, with the row map {"A": [0, 4], "B": [4, 6]}."""
    rows = {"A": DAYS[:4], "B": DAYS[4:]}
    if store == "day_bars":
        return stocks(path, bars={k: {"date": v, "close": [1.0] * len(v)} for k, v in rows.items()})
    if store == "day_set":
        return bw.write_date_set(str(path), rows, chunklen=2)
    if store == "dividends":
        return bw.write_dividends(str(path), {k: [dict(announcement_date=d, closure_date=d, ex_date=d,
                                                        payable_date=d, cash_before_tax=0.1, round_lot=10)
                                                   for d in v] for k, v in rows.items()}, chunklen=2)
    return bw.write_ex_cum_factors(str(path), {k: [(d, 1.0) for d in v] for k, v in rows.items()}, chunklen=2)


def _open(store, path):
    from talvery.data.ambrisk import DividendStore
    from talvery.data.converter import StockBarConverter
    from talvery.data.fenwold import SimpleFactorStore
    from talvery.data.kestival import DayBarStore
    from talvery.data.vesquin import DateSet
    if store == "day_bars":
        return DayBarStore(path, StockBarConverter)
    return {"day_set": DateSet, "dividends": DividendStore, "factors": SimpleFactorStore}[store](path)


def _set_line_map(path, line_map):
    attrs = os.path.join(path, "__attrs__")
    with open(attrs) as f:
        content = json.load(f)
    content["line_map"] = line_map
    with open(attrs, "w") as f:
        json.dump(content, f)


STORES_WITH_ROW_MAPS = ["day_bars", "day_set", "dividends", "factors"]


@pytest.mark.parametrize("entry, message", [
    ([None, None], r"is not a pair of row numbers \(NoneType, NoneType\)"),   # once the whole table
    ([0, 2 ** 31], r"gives the rows \(0, 2147483648\), outside the table's 6 rows"),
    ([3, 6], r"gives the rows \(3, 6\), which overlap the rows \(0, 4\) of 'A'"),  # another id's rows
    ([-1, 6], r"outside the table's 6 rows"),
    ([5, 4], r"which end before they start"),
    ([4, 6, 8], r"not a pair of row numbers \(a list of 3 items\)"),
    ([4.0, 6.0], r"not a pair of row numbers \(float, float\)"),
    ([False, True], r"not a pair of row numbers \(bool, bool\)"),
    (4, r"not a pair of row numbers \(a int\)"),
])
@pytest.mark.parametrize("store", STORES_WITH_ROW_MAPS)
def test_row_map_entries_outside_the_table_or_over_another_block_are_refused(tmp_path, store, entry, message):
    path = _table_of(store, tmp_path / "t.bcolz")
    _set_line_map(path, {"A": [0, 4], "B": entry})
    with pytest.raises(ValueError, match=re_escape(path) + r": the line_map entry of 'B' .*" + message):
        _open(store, path)


@pytest.mark.parametrize("store", STORES_WITH_ROW_MAPS)
def test_empty_blocks_lie_anywhere(tmp_path, store):
    path = _table_of(store, tmp_path / "t.bcolz")
    _set_line_map(path, {"A": [0, 4], "B": [4, 6], "C": [2, 2], "D": [6, 6]})
    s = _open(store, path)
    if store == "day_set":
        assert s.get_days("C") == set() and s.contains("C", [20160106]) == [False]
    elif store == "day_bars":
        assert len(s.get_bars("C")) == 0 and len(s.get_bars("A")) == 4
    else:
        assert len(s.get_factors("C") if store == "factors" else s.get_dividend("C")) == 0


def test_a_row_map_key_with_a_lone_surrogate_is_named_escaped(tmp_path):
    path = _table_of("day_bars", tmp_path / "t.bcolz")
    with open(os.path.join(path, "__attrs__"), "w") as f:
        f.write('{"line_map": {"A": [0, 4], "\\ud800": [9, 9]}}')
    with pytest.raises(ValueError, match=r"the line_map entry of '\\ud800' gives the rows \(9, 9\)"):
        _open("day_bars", path)


# -- dates out of order --------------------------------------------------------------

def _duplicate_chunk(column_dir, src, dst):
    shutil.copy(os.path.join(column_dir, "data", "__%d.blp" % src), os.path.join(column_dir, "data", "__%d.blp" % dst))


@pytest.mark.parametrize("fields", [None, ["close"], ["close", "datetime"]])
def test_day_bars_whose_dates_do_not_ascend_are_refused(tmp_path, fields):
    from talvery.data.converter import StockBarConverter
    from talvery.data.kestival import DayBarStore
    path = stocks(tmp_path / "stocks.bcolz",
                  bars={"A": {"date": DAYS, "close": [1.0, 2, 3, 4, 5, 6]}})
    _duplicate_chunk(os.path.join(path, "date"), 0, 1)  # rows 2 and 3 repeat rows 0 and 1
    store = DayBarStore(path, StockBarConverter)
    with pytest.raises(ValueError, match=re_escape(path) + r": column 'date': the rows of 'A' are not in ascending "
                                         r"date order \(20160104 at row 2 follows 20160105\)"):
        store.get_bars("A", fields)


def test_a_yield_curve_whose_dates_do_not_ascend_is_refused(tmp_path):
    from talvery.data.ombrist import YieldCurveStore
    path = bw.write_yield_curve(str(tmp_path / "yield_curve.bcolz"), DAYS, bw.flat_yield_curve(DAYS), chunklen=2)
    _duplicate_chunk(os.path.join(path, "date"), 0, 1)
    with pytest.raises(ValueError, match=r"yield_curve.bcolz: column 'date' is not in ascending order \(20160104 at "
                                         r"row 2 follows 20160105\)"):
        YieldCurveStore(path)


def test_yield_rates_must_be_floating_point(tmp_path):
    from talvery.data.ombrist import YieldCurveStore
    path = bw.write_yield_curve(str(tmp_path / "yield_curve.bcolz"), DAYS, bw.flat_yield_curve(DAYS), chunklen=2)
    set_meta(os.path.join(path, "M3"), "storage", dtype="<i8")  # the same size: the chunks pass
    with pytest.raises(ValueError, match=r"column 'M3' holds '<i8', not floating-point rates"):
        YieldCurveStore(path)


def test_day_bar_dates_must_be_integers(tmp_path):
    from talvery.data.converter import StockBarConverter
    from talvery.data.kestival import DayBarStore
    path = stocks(tmp_path / "stocks.bcolz")
    set_meta(os.path.join(path, "date"), "storage", dtype="<f4")
    with pytest.raises(TypeError, match=r"stocks.bcolz: column 'date' holds '<f4', not date integers"):
        DayBarStore(path, StockBarConverter)


# -- the trading calendar --------------------------------------------------------------

@pytest.mark.parametrize("day", [20160235, 2016, 201601, 20161301, 0])
def test_a_calendar_day_that_is_no_yyyymmdd_day_is_named(tmp_path, day):
    from talvery.data.pendrake import TradingDatesStore
    path = bw.write_trading_dates(str(tmp_path / "trading_dates.bcolz"), [])
    bw._write_carray(path, np.array([20160104, day], dtype="uint32"), None, 2)
    with pytest.raises(ValueError, match=re_escape(path) + r": row 1 holds %d, not a YYYYMMDD day" % day):
        TradingDatesStore(path)


def test_a_calendar_of_floats_is_refused_unread(tmp_path):
    from talvery.data.pendrake import TradingDatesStore
    path = bw.write_trading_dates(str(tmp_path / "trading_dates.bcolz"), DAYS)
    set_meta(path, "storage", dtype="<f4")
    with pytest.raises(TypeError, match=r"trading_dates.bcolz holds '<f4', not date integers"):
        TradingDatesStore(path)


# -- instruments.pk ----------------------------------------------------------------------

OPEN_INSTRUMENTS = "import pickle\n    from talvery.data.tellquist import InstrumentStore"


@pytest.mark.parametrize("index", [b"+150000000", b" 150000000", b"1_5000_0000", b"  +1_5000_0000  "])
def test_a_memo_index_is_read_as_the_loader_reads_it(tmp_path, limited_child, index):
    # 15 bytes: the old check read the digits up to the sign and let a memo of
    # twice the index (1.5 to 2.3 GB) be allocated
    path = tmp_path / "instruments.pk"
    path.write_bytes(b"(lp" + index + b"\n.")
    expect_refusal(limited_child, OPEN_INSTRUMENTS, "InstrumentStore(%r)" % str(path), "pickle.UnpicklingError",
                   re_escape(str(path)) + r": memo index 150000000 is out of range for the data", memory_mb=1024)


def test_a_large_memo_index_is_reported_whole(tmp_path):
    from talvery.data.tellquist import InstrumentStore
    path = tmp_path / "instruments.pk"
    path.write_bytes(b"(lp99999999999999999999\n.")
    with pytest.raises(pickle.UnpicklingError, match=r"memo index 99999999999999999999 is out of range"):
        InstrumentStore(str(path))


def _shared_tuples(depth):
    """A tuple of two references to a tuple of two references ..., ``depth`` deep: a
    few hundred bytes whose hash walks 2 ** depth leaves."""
    out = b"K\x01q\x00"
    for i in range(depth):
        out += b"h%ch%c\x86q%c" % (i, i, i + 1)
    return out


@pytest.mark.parametrize("use", ["key", "frozenset", "set", "set-by-reduce", "frozenset-by-reduce"])
def test_nested_shared_tuples_are_refused_before_anything_hashes_them(tmp_path, limited_child, use):
    t = _shared_tuples(60)
    body = {
        "key": b"}(" + t + b"K\x01u",
        "frozenset": b"(" + t + b"\x91",
        "set": b"\x8f(" + t + b"\x90",
        "set-by-reduce": b"cbuiltins\nset\n(" + t + b"l\x85R",
        "frozenset-by-reduce": b"cbuiltins\nfrozenset\n(" + t + b"l\x85R",
    }[use]
    path = tmp_path / "instruments.pk"
    path.write_bytes(b"\x80\x04](}(X\x01\x00\x00\x00x" + body + b"ue.")
    what = "dictionary key" if use == "key" else "set element"
    expect_refusal(limited_child, OPEN_INSTRUMENTS, "InstrumentStore(%r)" % str(path), "pickle.UnpicklingError",
                   r"instruments.pk: .*a container as a %s is not allowed" % what, timeout=30)


def test_containers_nested_too_deep_or_shared_too_often_are_refused(tmp_path, limited_child):
    from talvery.data.tellquist import InstrumentStore
    path = tmp_path / "instruments.pk"
    path.write_bytes(b"\x80\x04" + b"]" * 40 + b"a" * 39 + b".")
    with pytest.raises(pickle.UnpicklingError, match="nested more than 32 deep"):
        InstrumentStore(str(path))
    # 30 levels of a list holding its inner list twice: any walk of it (a
    # comparison, a copy, a printed form) visits a billion lists
    data = b"\x80\x04]q\x00"
    for i in range(30):
        data += b"](h%ch%ceq%c" % (i, i, i + 1)
    path.write_bytes(data + b".")
    expect_refusal(limited_child, OPEN_INSTRUMENTS, "InstrumentStore(%r)" % str(path), "pickle.UnpicklingError",
                   "shared over and over", timeout=30)
    path.write_bytes(b"\x80\x04]q\x00h\x00a.")  # a list that holds itself
    with pytest.raises(pickle.UnpicklingError, match="holds itself"):
        InstrumentStore(str(path))


def test_a_large_text_encoded_again_and_again_is_refused(tmp_path, limited_child):
    text = b"X" + (1 << 20).to_bytes(4, "little") + b"a" * (1 << 20) + b"q\x00"
    call = b"c_codecs\nencode\nq\x01" + text
    data = b"\x80\x02" + call + b"X\x06\x00\x00\x00latin1\x86R0" + b"h\x01h\x00X\x06\x00\x00\x00latin1\x86R0" * 20000
    path = tmp_path / "instruments.pk"
    path.write_bytes(data + b"].")
    expect_refusal(limited_child, OPEN_INSTRUMENTS, "InstrumentStore(%r)" % str(path), "pickle.UnpicklingError",
                   "over and over from the same large data", timeout=30)


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero"])
def test_an_instrument_file_that_is_no_regular_file_is_refused(tmp_path, limited_child, kind):
    path = str(tmp_path / "instruments.pk")
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink(kind, path)
    expect_refusal(limited_child, OPEN_INSTRUMENTS, "InstrumentStore(%r)" % path, "ValueError",
                   re_escape(path) + ": not a regular file", timeout=30, memory_mb=1024)


RECORD = {"order_book_id": "000001.XSHE", "symbol": "A", "type": "CS", "listed_date": "2016-01-04",
          "de_listed_date": "0000-00-00"}


@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_a_record_listed_twice_reads_the_same_both_times(tmp_path, protocol):
    import datetime
    from talvery.data.tellquist import InstrumentStore
    path = tmp_path / "instruments.pk"
    r = dict(RECORD)
    path.write_bytes(pickle.dumps([r, r, r], protocol=protocol))
    ins = InstrumentStore(str(path)).get_all_instruments()
    assert [i.listed_date for i in ins] == [datetime.datetime(2016, 1, 4)] * 3
    assert ins[0].__dict__ is not ins[1].__dict__ and ins[1].__dict__ is not ins[2].__dict__


def test_every_instrument_error_names_the_file(tmp_path):
    from talvery.data.tellquist import InstrumentStore
    path = str(tmp_path / "instruments.pk")
    data = pickle.dumps([RECORD, dict(RECORD, order_book_id="X", listed_date="2016/01/04")])
    for content, error, pattern in [
        (data[:-7], (EOFError, pickle.UnpicklingError), ""),
        (b"not a pickle", pickle.UnpicklingError, ""),
        (data, ValueError, r"record 1 \('X'\): "),
        (pickle.dumps([RECORD, 5]), TypeError, r"record 1: "),
        (pickle.dumps(7), TypeError, ""),
    ]:
        with open(path, "wb") as f:
            f.write(content)
        with pytest.raises(error, match="^" + re_escape(path) + ": " + pattern):
            InstrumentStore(path)


# -- clearer errors of bcolz ----------------------------------------------------------

def test_an_error_decompressing_the_last_chunk_names_the_column(tmp_path):
    from talvery.data.converter import StockBarConverter
    from talvery.data.kestival import DayBarStore
    path = stocks(tmp_path / "stocks.bcolz", chunklen=4)  # 6 rows: bcolz decompresses chunk __1 as it opens
    chunk = os.path.join(path, "close", "data", "__1.blp")
    data = bytearray(open(chunk, "rb").read())
    data[16] = 99  # a blosc version no decompressor knows
    open(chunk, "wb").write(bytes(data))
    with pytest.raises(RuntimeError, match=re_escape(path) + r": column 'close': error decompressing the last chunk"):
        DayBarStore(path, StockBarConverter)


# -- the randomised run, a small sample of it ----------------------------------------------

def test_randomly_damaged_copies_never_crash_hang_or_fill_memory(tmp_path):
    result = damage_bundles.run(trials=80, seed=11, workers=2, timeout=60, memory_mb=3072,
                                keep=str(tmp_path / "trials"))
    assert not result["bad"], result["bad"]
    refused = sum(n for (store, kind), n in result["counts"].items() if kind == "refused")
    assert refused > 40, result["counts"]
