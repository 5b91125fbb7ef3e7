"""InstrumentStore over instrument pickles, and its refusal of anything but plain data."""

import datetime
import os
import pickle

import numpy as np
import pytest

import bundle_writer as bw
from talvery.data.tellquist import InstrumentStore
from talvery.model.instrument import Instrument

RECORDS = [
    bw.stock_record("000001.XSHE", "平安银行"),
    bw.index_record("000001.XSHG", "上证指数", listed_date="1991-07-15"),
    bw.future_record("IF1701", "IF1701", "IF", "2016-11-21", "2017-01-20", "2017-01-20"),
    bw.fund_record("510050.XSHG", "50ETF"),
    bw.public_fund_record("000001.OF", "华夏成长", de_listed_date="2016-05-01"),
    bw.stock_record("000001.XSHE", "平安银行", status="Delisted", de_listed_date="2015-01-01"),
]


def dump(path, obj, protocol=4):
    with open(path, "wb") as f:
        pickle.dump(obj, f, protocol=protocol)
    return str(path)


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
def test_every_record_becomes_an_instrument(tmp_path, protocol):
    store = InstrumentStore(bw.write_instruments(str(tmp_path / "instruments.pk"), RECORDS, protocol=protocol))
    instruments = store.get_all_instruments()
    assert type(instruments) is list
    assert all(type(i) is Instrument for i in instruments)
    assert [i.order_book_id for i in instruments] == [r["order_book_id"] for r in RECORDS]
    assert instruments[0] is not instruments[-1]  # same id, two instruments
    assert instruments[2].underlying_symbol == "IF"
    assert instruments[2].maturity_date == datetime.datetime(2017, 1, 20)
    assert instruments[0].de_listed_date == datetime.datetime(2999, 12, 31)
    assert instruments[-1].de_listed_date == datetime.datetime(2015, 1, 1)
    assert instruments[0].symbol == "平安银行"
    assert store.get_all_instruments() is instruments


def test_empty_list(tmp_path):
    assert InstrumentStore(dump(tmp_path / "i.pk", [])).get_all_instruments() == []


def numpy_record():
    return {"order_book_id": "X", "symbol": "X", "type": "CS", "round_lot": np.float64(100.0),
            "margin_rate": np.float32(0.1), "count": np.int64(3), "flag": np.bool_(True),
            "small": np.uint32(7), "day": np.datetime64("2016-01-04"), "kind": np.dtype("u4"),
            "text": np.str_("abc"), "raw": b"\x00\x01", "pair": (1, 2), "codes": {1, 2},
            "none": None, "nan": float("nan"), "big": 2 ** 70, "cplx": 1 + 2j, "empty": b"",
            "array": bytearray(b"ab"), "no_array": bytearray(), "no_text": np.str_(""), "no_raw": np.bytes_(b"")}


@pytest.mark.parametrize("protocol", [0, 1, 2, 3, 4, 5])
def test_plain_data_and_numpy_scalars_load(tmp_path, protocol):
    ins = InstrumentStore(dump(tmp_path / "i.pk", [numpy_record()], protocol)).get_all_instruments()[0]
    assert ins.round_lot == 100.0 and type(ins.round_lot) is np.float64
    assert ins.count == 3 and type(ins.count) is np.int64
    assert ins.kind == np.dtype("u4")
    assert ins.day == np.datetime64("2016-01-04")
    assert ins.codes == {1, 2} and ins.raw == b"\x00\x01" and ins.big == 2 ** 70
    assert ins.empty == b"" and type(ins.empty) is bytes
    assert ins.array == bytearray(b"ab") and type(ins.array) is bytearray and ins.no_array == bytearray()
    assert type(ins.no_text) is np.str_ and ins.no_text == "" and type(ins.no_raw) is np.bytes_


MULTIARRAY_NAMES = [b"numpy.core.multiarray", b"numpy._core.multiarray"]


@pytest.mark.parametrize("protocol", [0, 2])
@pytest.mark.parametrize("module", MULTIARRAY_NAMES, ids=["numpy-1", "numpy-2"])
def test_numpy_1_module_names_load(tmp_path, module, protocol):
    # numpy 1 writers name the scalar reconstructor numpy.core.multiarray, numpy 2
    # writers numpy._core.multiarray; both load whichever numpy is installed
    data = pickle.dumps([{"order_book_id": "X", "n": np.int64(5), "f": np.float64(0.5)}], protocol=protocol)
    written = [name for name in MULTIARRAY_NAMES if name + b"\n" in data]
    assert len(written) == 1
    data = data.replace(written[0] + b"\n", module + b"\n")
    assert [name for name in MULTIARRAY_NAMES if name + b"\n" in data] == [module]
    path = tmp_path / "i.pk"
    path.write_bytes(data)
    ins = InstrumentStore(str(path)).get_all_instruments()[0]
    assert ins.n == 5 and type(ins.n) is np.int64 and ins.f == 0.5 and type(ins.f) is np.float64


class RunsCommand(object):
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, ("touch " + self.marker,))


class EvalsCode(object):
    def __reduce__(self):
        return (eval, ("__import__('os').getcwd()",))


class Plain(object):
    pass


def test_a_pickle_that_would_run_a_command_is_refused(tmp_path):
    marker = str(tmp_path / "ran")
    path = dump(tmp_path / "instruments.pk", [{"order_book_id": "X", "x": RunsCommand(marker)}])
    with pytest.raises(pickle.UnpicklingError, match="system"):
        InstrumentStore(path)
    assert not os.path.exists(marker)


@pytest.mark.parametrize("payload", [
    EvalsCode(), Plain(), datetime.date(2016, 1, 4), np.zeros(2), Instrument,
    __import__("collections").OrderedDict(a=1),
], ids=["eval", "class", "date", "ndarray", "type", "ordereddict"])
def test_other_globals_are_refused(tmp_path, payload):
    path = dump(tmp_path / "instruments.pk", [{"order_book_id": "X", "x": payload}])
    with pytest.raises(pickle.UnpicklingError, match="not allowed"):
        InstrumentStore(path)


class Reduces(object):
    """Pickles as a call of `fn(*args)`."""

    def __init__(self, fn, *args):
        self.fn, self.args = fn, args

    def __reduce__(self):
        return (self.fn, self.args)


@pytest.mark.parametrize("payload, protocol", [
    (Reduces(getattr, set, "__init__"), 2),
    (Reduces(__import__("copyreg")._reconstructor, Plain, object, None), 2),
    (Plain(), 0),                                   # copy_reg._reconstructor, the protocol 0 form
    (Reduces(np.frombuffer, b"\x00" * 8), 2),
    (Reduces(np.load, "/nonexistent"), 4),
    (Reduces(np.zeros(0).__reduce__()[0], np.ndarray, (0,), b"b"), 2),  # the array reconstructor
], ids=["getattr", "copyreg", "copyreg-p0", "np.frombuffer", "np.load", "np-reconstruct"])
def test_reduce_tricks_are_refused(tmp_path, payload, protocol):
    path = dump(tmp_path / "instruments.pk", [{"order_book_id": "X", "x": payload}], protocol)
    with pytest.raises(pickle.UnpicklingError, match="not allowed"):
        InstrumentStore(path)


@pytest.mark.parametrize("codec", ["rot13", "zlib_codec", "utf-8"])
def test_byte_strings_decode_through_latin_1_only(tmp_path, codec):
    import _codecs
    path = dump(tmp_path / "instruments.pk", [{"order_book_id": "X", "x": Reduces(_codecs.encode, "abc", codec)}], 2)
    with pytest.raises(pickle.UnpicklingError, match="codec '%s' is not allowed" % codec):
        InstrumentStore(path)


class DtypeWithState(object):
    """A dtype whose pickled state is set by hand, as a crafted file would."""

    def __init__(self, code, state):
        self.code, self.state = code, state

    def __reduce__(self):
        return (np.dtype, (self.code, False, True), self.state)


BAD_DTYPE_STATES = {
    # an object field without the flags that make numpy treat it as one
    "object-field": ("V8", (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)),
    "field-past-the-end": ("V8", (3, "|", None, ("a",), {"a": (np.dtype("<i8"), 100)}, 8, 1, 0)),
    "item-smaller-than-field": ("V8", (3, "|", None, ("a",), {"a": (np.dtype("<i8"), 0)}, 2, 1, 0)),
    "negative-size": ("V8", (3, "|", None, None, None, -8, 1, 0)),
    "negative-unicode-size": ("U2", (3, "<", None, None, None, -4, 4, 8)),
    "huge-size": ("V8", (3, "|", None, None, None, 2 ** 31, 1, 0)),
    "size-past-any-int": ("V8", (3, "|", None, None, None, 2 ** 63 - 1, 1, 0)),
    "huge-alignment": ("V8", (3, "|", None, None, None, 8, 2 ** 40, 0)),
    "unicode-size-not-whole": ("U2", (3, "<", None, None, None, 9, 4, 8)),
    "state-not-a-tuple": ("V8", "garbage"),
    "state-of-unknown-version": ("V8", (9, "|", None, None, None, 8, 1, 0)),
    "state-of-six-items": ("i8", (3, "<", None, -1, -1, 0)),  # numpy's own __setstate__ crashes on it
    "datetime-of-a-huge-count": ("M8", (4, "<", None, None, None, -1, -1, 0, (None, (b"D", 2 ** 40, 1, 1)))),
    "datetime-of-no-unit": ("M8", (4, "<", None, None, None, -1, -1, 0, (None, (b"[", 1, 1, 1)))),
    "datetime-with-metadata": ("M8", (4, "<", None, None, None, -1, -1, 0, ({"a": 1}, (b"D", 1, 1, 1)))),
    "fields-on-a-float": ("f8", (3, "<", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)),
}


@pytest.mark.parametrize("name", sorted(BAD_DTYPE_STATES))
@pytest.mark.parametrize("as_scalar", [False, True], ids=["dtype", "scalar"])
def test_dtypes_with_a_crafted_state_are_refused(tmp_path, name, as_scalar):
    # numpy takes these states on trust: a scalar read through one reads outside its bytes,
    # and some crash numpy as it sets them
    code, state = BAD_DTYPE_STATES[name]
    value = DtypeWithState(code, state)
    if as_scalar:
        value = Reduces(np.float64(0).__reduce__()[0], value, b"A" * 8)
    path = dump(tmp_path / "instruments.pk", [{"order_book_id": "X", "x": value}], 2)
    with pytest.raises(pickle.UnpicklingError, match="plain values only"):
        InstrumentStore(path)


@pytest.mark.parametrize("payload, message", [
    (Reduces(np.dtype, [("a", "O")]), "from its type code only"),
    (Reduces(np.dtype, "f8", 1, 0), "from its type code only"),
    (Reduces(np.dtype, "no such type"), "type code 'no such type' is not allowed"),
    (Reduces(np.float64(0).__reduce__()[0], np.dtype("f8"), b"A" * 4), "bytes of one item"),
    (Reduces(np.float64(0).__reduce__()[0], np.dtype("f8"), b"A" * 9), "bytes of one item"),
    (Reduces(np.float64(0).__reduce__()[0], np.dtype("f8")), "bytes of one item"),
    (Reduces(np.float64(0).__reduce__()[0], np.dtype("S2147483647"), b"A"), "bytes of one item"),
    (Reduces(np.float64(0).__reduce__()[0], np.dtype("f8"), "AAAAAAAA"), "bytes of one item"),
    (Reduces(bytes, 2 ** 40), "bytes is allowed from a byte string only"),
    (Reduces(bytearray, 2 ** 40), "bytearray is allowed from a byte string only"),
    (Reduces(bytearray, "ab", "utf-8"), "bytearray is allowed from a byte string only"),
], ids=["fields", "int-flags", "unknown-code", "short-bytes", "long-bytes", "no-bytes", "huge-text", "text",
        "bytes-of-a-count", "bytearray-of-a-count", "bytearray-of-text"])
def test_values_are_built_from_their_plain_forms_only(tmp_path, payload, message):
    path = dump(tmp_path / "instruments.pk", [{"order_book_id": "X", "x": payload}], 2)
    with pytest.raises(pickle.UnpicklingError, match=message):
        InstrumentStore(path)


def test_a_crafted_state_is_refused_when_the_file_asks_for_numpys_shared_dtype(tmp_path):
    # copy=False names numpy's own float64 dtype, which numpy leaves as it is when the state
    # is set: the store builds a copy all the same, sees the state and refuses it
    state = (3, ">", None, ("a",), {"a": (np.dtype("O"), 0)}, 16, 16, 63)
    path = tmp_path / "i.pk"
    path.write_bytes(b"\x80\x02cnumpy\ndtype\nX\x02\x00\x00\x00f8\x89\x89\x87R" +
                     pickle.dumps(state, protocol=2)[2:-1] + b"b.")
    with pytest.raises(pickle.UnpicklingError, match="plain"):
        InstrumentStore(str(path))
    f8 = np.dtype("f8")
    assert (f8.itemsize, f8.alignment, f8.names, f8.byteorder) == (8, 8, None, "=")
    assert np.array([1.5, 2.5]).sum() == 4.0


def u64(n):
    return n.to_bytes(8, "little")


def u32(n):
    return n.to_bytes(4, "little")


@pytest.mark.parametrize("data", [
    b"\x80\x04\x8e" + u64(2 ** 40) + b"abc.",           # byte string of a terabyte
    b"\x80\x05\x96" + u64(2 ** 62) + b"abc.",           # byte array
    b"\x80\x04\x8d" + u64(2 ** 63 + 5) + b"abc.",       # text
    b"\x80\x04\x95" + u64(2 ** 40) + b"].",             # frame
    b"\x80\x02X" + u32(2 ** 32 - 1) + b"abc.",           # text, four-byte length
    b"\x80\x02B" + u32(2 ** 31) + b"abc.",
    b"\x80\x02]r" + u32(2 ** 32 - 1) + b".",             # memo index
    b"(lp99999999999999999999\n.",                        # memo index, text form
], ids=["binbytes8", "bytearray8", "binunicode8", "frame", "binunicode", "binbytes", "long-binput", "put"])
def test_lengths_and_memo_indices_past_the_data_are_refused(tmp_path, data):
    path = tmp_path / "i.pk"
    path.write_bytes(data)
    with pytest.raises(pickle.UnpicklingError, match="truncated|memo index"):
        InstrumentStore(str(path))


@pytest.mark.parametrize("data", [
    b"\x80\x02cbuiltins\nset\nK\x05\x85R.",          # set(5)
    b"\x80\x02cbuiltins\ncomplex\nX\x01\x00\x00\x00z\x85R.",
    b"\x80\x02L" + b"9" * 5000 + b"L\n.",                # more digits than int() takes
    b"\x80\x06].",                                        # unknown protocol
], ids=["set-of-int", "complex-of-text", "long-digits", "protocol"])
def test_malformed_plain_data_is_an_unpickling_error(tmp_path, data):
    path = tmp_path / "i.pk"
    path.write_bytes(data)
    with pytest.raises(pickle.UnpicklingError):
        InstrumentStore(str(path))


def test_dtypes_deep_in_the_data_are_checked(tmp_path):
    # lists nested far deeper than any recursion could follow are refused unloaded
    bad = pickle.dumps(DtypeWithState(*BAD_DTYPE_STATES["negative-size"]), protocol=2)[2:-1]
    depth = 200000
    path = tmp_path / "instruments.pk"
    path.write_bytes(b"\x80\x02" + b"]" * depth + bad + b"a" * depth + b".")
    with pytest.raises(pickle.UnpicklingError, match="nested more than 32 deep"):
        InstrumentStore(str(path))
    path.write_bytes(b"\x80\x02" + b"]" * 30 + bad + b"a" * 30 + b".")
    with pytest.raises(pickle.UnpicklingError, match="plain numpy type"):
        InstrumentStore(str(path))
    inside = dump(tmp_path / "in.pk", [{"order_book_id": "X", "x": ({1: frozenset([2, DtypeWithState(
        *BAD_DTYPE_STATES["field-past-the-end"])])},)}], 2)
    with pytest.raises(pickle.UnpicklingError, match="plain numpy type"):
        InstrumentStore(inside)
    ok = dump(tmp_path / "ok.pk", [{"order_book_id": "X", "x": [np.dtype("<M8[D]"), np.dtype(">i4"), np.float32(1)]}])
    assert InstrumentStore(ok).get_all_instruments()[0].x == [np.dtype("<M8[D]"), np.dtype(">i4"), 1.0]


@pytest.mark.parametrize("value", [
    (np.dtype("f8"),), {np.dtype("f8"): 1}, frozenset([np.dtype("f8")]), [{1: (2, [np.dtype("i4")])}],
], ids=["tuple", "key", "frozenset", "nested-tuple"])
def test_dtypes_stand_in_lists_and_dictionary_values_only(tmp_path, value):
    path = dump(tmp_path / "i.pk", [{"order_book_id": "X", "x": value}])
    if isinstance(value, list):  # the tuple holds a list, which takes the dtype in place
        assert InstrumentStore(path).get_all_instruments()[0].x == value
        return
    with pytest.raises(pickle.UnpicklingError, match="in a list or as a dictionary value only"):
        InstrumentStore(path)


def test_a_dtype_shared_through_the_memo_is_one_dtype(tmp_path):
    kind = np.dtype(">u2")
    data = [{"order_book_id": "X", "a": kind, "b": [kind, np.array([1], kind)[0]]}]
    ins = InstrumentStore(dump(tmp_path / "i.pk", data)).get_all_instruments()[0]
    assert ins.a == kind and ins.b[0] is ins.a and type(ins.a) is type(kind)
    assert ins.b[1] == 1 and type(ins.b[1]) is np.uint16


def test_persistent_ids_are_refused(tmp_path):
    class Pers(pickle.Pickler):
        def persistent_id(self, obj):
            return "ref" if obj == "secret" else None

    path = tmp_path / "i.pk"
    with open(path, "wb") as f:
        Pers(f, protocol=2).dump([{"order_book_id": "secret"}])
    with pytest.raises(pickle.UnpicklingError):
        InstrumentStore(str(path))


def test_bad_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        InstrumentStore(str(tmp_path / "instruments.pk"))
    good = open(bw.write_instruments(str(tmp_path / "good.pk"), RECORDS), "rb").read()
    (tmp_path / "cut.pk").write_bytes(good[: len(good) // 2])
    with pytest.raises((EOFError, pickle.UnpicklingError)):
        InstrumentStore(str(tmp_path / "cut.pk"))
    (tmp_path / "text.pk").write_bytes(b"not a pickle at all")
    with pytest.raises(pickle.UnpicklingError):
        InstrumentStore(str(tmp_path / "text.pk"))
    with pytest.raises(TypeError):
        InstrumentStore(dump(tmp_path / "int.pk", 5))
    with pytest.raises(ValueError):
        InstrumentStore(dump(tmp_path / "date.pk", [dict(RECORDS[0], listed_date="2016/01/04")]))


def test_module_defines_one_class():
    from talvery.data import tellquist
    public = {k for k in vars(tellquist) if not k.startswith("__")}
    assert public == {"pickle", "Instrument", "InstrumentStore"}
    assert InstrumentStore.__bases__ == (object,)
