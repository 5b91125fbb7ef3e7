import copy
import datetime
import math
import pickle

import numpy as np
import pytest

DT = datetime.datetime

BAR_DTYPE = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
    ("limit_up", "<f8"), ("limit_down", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
])


@pytest.fixture
def bar_mod():
    import talvery.model.bar as mod
    return mod


@pytest.fixture
def stock(make_instrument):
    return make_instrument("000001.XSHE", symbol="ABC")


@pytest.fixture
def future(make_instrument):
    def make(underlying="IF", order_book_id=None):
        return make_instrument(order_book_id or underlying + "1701", symbol=underlying + "1701", type="Future",
                               underlying_symbol=underlying)
    return make


def np_record(dtype=BAR_DTYPE, **values):
    base = dict(datetime=20160104000000, open=10.0, close=10.5, high=11.0, low=9.5, limit_up=11.55,
                limit_down=9.45, volume=1000.0, total_turnover=10500.0)
    base.update(values)
    arr = np.zeros(1, dtype)
    for name in dtype.names:
        if name in base:
            arr[name] = base[name]
    return arr[0]


def dict_record(**values):
    rec = dict(datetime=20160104000000, open=10.0, close=10.5, high=11.0, low=9.5, limit_up=11.55,
               limit_down=9.45, volume=1000.0, total_turnover=10500.0)
    rec.update(values)
    return rec


RECORD_KINDS = {"dict": dict_record, "numpy": np_record}


@pytest.fixture(params=sorted(RECORD_KINDS))
def make_record(request):
    return RECORD_KINDS[request.param]


# -- module and construction -----------------------------------------------------------

def test_module_constants(bar_mod):
    names = ["open", "close", "low", "high", "settlement", "limit_up", "limit_down", "volume", "total_turnover",
             "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
             "prev_settlement", "datetime"]
    assert bar_mod.NAMES == names
    assert list(bar_mod.NANDict) == names
    assert all(type(v) is float and math.isnan(v) for v in bar_mod.NANDict.values())
    assert bar_mod.BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert list(bar_mod.BarObject.INDEX_MAP) == ["IF", "IH", "IC"]
    assert bar_mod.BarObject.__module__ == "talvery.model.bar" and bar_mod.BarObject.__bases__ == (object,)


def test_module_names(bar_mod):
    from talvery.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
    from talvery.environment import Environment
    from talvery.execution_context import ExecutionContext
    from talvery.utils.exception import patch_user_exc
    from talvery.utils.i18n import gettext
    from talvery.utils.logger import system_log
    from talvery.utils.nuvaret import convert_int_to_datetime
    assert (bar_mod.BAR_STATUS, bar_mod.EXECUTION_PHASE, bar_mod.RUN_TYPE) == (BAR_STATUS, EXECUTION_PHASE, RUN_TYPE)
    assert bar_mod.Environment is Environment and bar_mod.ExecutionContext is ExecutionContext
    assert bar_mod.patch_user_exc is patch_user_exc and bar_mod._ is gettext and bar_mod.system_log is system_log
    assert bar_mod.convert_int_to_datetime is convert_int_to_datetime


def test_fields_live_in_the_instance_dictionary(bar_mod, stock):
    rec = dict_record()
    when = DT(2016, 1, 4, 15)
    bar = bar_mod.BarObject(data=rec, instrument=stock, dt=when)
    assert list(vars(bar).items()) == [("_dt", when), ("_data", rec), ("_prev_close", None),
                                       ("_prev_settlement", None), ("_basis_spread", None), ("_instrument", stock)]
    assert bar["_data"] is rec and bar["_instrument"] is stock
    assert bar_mod.BarObject(stock, None)["_data"] is bar_mod.NANDict
    with pytest.raises(KeyError) as e:
        bar["close"]
    assert e.value.args == ("close",)
    bar.note = 1
    assert bar["note"] == 1 and bar.__getitem__(key="note") == 1


def test_constructor_binding_errors(bar_mod, stock):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'data'"):
        bar_mod.BarObject(stock)
    with pytest.raises(TypeError, match="unexpected keyword argument 'record'"):
        bar_mod.BarObject(stock, record={})
    with pytest.raises(TypeError):
        bar_mod.BarObject(stock, {}, None, None)


def test_signatures(bar_mod, stock):
    import inspect
    assert str(inspect.signature(bar_mod.BarObject)) == "(instrument, data, dt=None)"
    assert str(inspect.signature(bar_mod.BarObject(stock, None).mavg)) == "(intervals, frequency='1d')"
    assert bar_mod.BarObject.__doc__ is None


def test_properties_are_property_objects_with_their_docstrings(bar_mod):
    cls = bar_mod.BarObject
    assert isinstance(vars(cls)["close"], property)
    assert cls.open.__doc__ == "[float] 当日开盘价"
    assert cls.order_book_id.__doc__ == "[str] 交易标的代码"
    assert cls._bar_status.__doc__.startswith("WARNING: 获取 bar_status")
    assert cls.close.__doc__ is None and cls.datetime.__doc__ is None
    with pytest.raises(AttributeError):
        cls(None, {}).close = 1


# -- record reads ---------------------------------------------------------------------------

def test_values_come_back_as_stored(bar_mod, stock):
    rec = np_record()
    bar = bar_mod.BarObject(stock, rec)
    for name in ("open", "close", "high", "low", "volume", "total_turnover"):
        value = getattr(bar, name)
        assert type(value) is np.float64 and value == rec[name]
    marker = object()
    assert bar_mod.BarObject(stock, {"close": marker}).close is marker
    assert bar_mod.BarObject(stock, {"close": marker}).last is marker
    assert bar.instrument is stock and bar.order_book_id == "000001.XSHE" and bar.symbol == "ABC"


@pytest.mark.parametrize("kind, error", [("dict", KeyError), ("numpy", ValueError)])
def test_missing_field_raises_the_record_error(bar_mod, stock, kind, error):
    bar = bar_mod.BarObject(stock, RECORD_KINDS[kind]())
    for name in ("settlement", "discount_rate", "acc_net_value", "unit_net_value", "open_interest"):
        with pytest.raises(error):
            getattr(bar, name)


def test_numpy_records_of_other_layouts(bar_mod, stock):
    swapped = np.dtype([("close", ">f8"), ("volume", ">i4"), ("datetime", ">u8")])
    bar = bar_mod.BarObject(stock, np_record(swapped, close=3.25, volume=7))
    assert bar.close == 3.25 and bar.volume == 7 and type(bar.volume) is np.int32
    assert bar.datetime == DT(2016, 1, 4)
    odd = np.dtype([("close", "<f8", (2,)), ("volume", "O"), ("datetime", "<u8")])
    arr = np.zeros(1, odd)
    arr["close"] = [[1.0, 2.0]]
    arr["volume"] = [{"x": 1}]
    bar = bar_mod.BarObject(stock, arr[0])
    assert list(bar.close) == [1.0, 2.0] and bar.volume == {"x": 1}


@pytest.mark.parametrize("code, value", [("<U5", "hello"), (">U5", "hello"), ("<U1", "x"), ("S5", b"hello"),
                                         ("<M8[s]", np.datetime64("2016-01-04T09:30:00")), (">c16", 1 + 2j),
                                         ("<f2", 1.5), ("?", True)])
def test_text_and_other_scalar_fields(bar_mod, stock, code, value):
    dtype = np.dtype({"names": ["close", "datetime"], "formats": [code, "<u8"], "offsets": [1, 41], "itemsize": 49})
    arr = np.zeros(2, dtype)
    arr["close"] = value
    bar = bar_mod.BarObject(stock, arr[1])
    for _ in range(2):
        assert type(bar.close) is type(arr[1]["close"]) and bar.close == arr[1]["close"] == value


@pytest.mark.parametrize("offsets", [[0, 8, 16], [3, 11, 19]])
def test_void_fields_of_numpy_records(bar_mod, stock, offsets):
    dtype = np.dtype({"names": ["close", "volume", "datetime"], "formats": ["V8", "<f8", "<u8"],
                      "offsets": offsets, "itemsize": 32})
    arr = np.zeros(2, dtype)
    arr["close"] = np.void(b"abcdefgh")
    arr["volume"], arr["datetime"] = 5.0, 20160104000000
    bar = bar_mod.BarObject(stock, arr[1])
    for _ in range(2):
        assert type(bar.close) is np.void and bar.close.tobytes() == b"abcdefgh"
        assert bar.volume == 5.0 and bar.datetime == DT(2016, 1, 4)
    with pytest.raises(TypeError):
        bar.isnan


def test_long_chains_of_bars_are_freed(python_child):
    # freed link by link through the interpreter's trashcan, not one C frame per
    # link; in a child interpreter, where a C stack overflow cannot end the run
    run = python_child("""if True:
        import gc
        from talvery.model.bar import BarObject
        from talvery.model.instrument import Instrument
        stock = Instrument(dict(order_book_id="000001.XSHE", symbol="ABC", type="CS", listed_date="2000-01-04",
                                de_listed_date="0000-00-00", round_lot=100.0))
        gc.disable()  # a long chain is no garbage: collections would only rescan it
        bar = BarObject(stock, {"close": 1.0})
        for _ in range(500000):
            bar = BarObject(stock, bar)
            bar.limit_up  # mirrors the record
        del bar
        print("freed")
    """)
    assert (run.returncode, run.stdout) == (0, "freed\n"), run.stderr


def test_unusable_records_raise(bar_mod, stock):
    with pytest.raises(TypeError):
        bar_mod.BarObject(stock, 42).close
    bare = bar_mod.BarObject.__new__(bar_mod.BarObject)
    with pytest.raises(AttributeError):
        bare.close


def test_replacing_the_record_is_seen(bar_mod, stock):
    bar = bar_mod.BarObject(stock, np_record(close=1.0))
    assert bar.close == 1.0
    bar._data = {"close": 2.0}
    assert bar.close == 2.0
    bar.__dict__ = dict(vars(bar), _data=np_record(close=3.0))
    assert bar.close == 3.0



def test_writes_straight_into_the_instance_dictionary_reach_the_getters(bar_mod, stock, future, make_record):
    bar = bar_mod.BarObject(stock, make_record(close=1.0))
    assert (bar.close, bar.open, bar.datetime, bar.order_book_id) == (1.0, 10.0, DT(2016, 1, 4), "000001.XSHE")
    vars(bar)["_data"] = np_record(close=2.0, datetime=20160105000000)
    assert type(bar.close) is np.float64 and bar.close == 2.0 and bar.datetime == DT(2016, 1, 5)
    vars(bar)["_data"] = dict_record(close=3.0, open=4.0)
    assert (bar.close, bar.open, bar.datetime) == (3.0, 4.0, DT(2016, 1, 4))
    vars(bar)["_dt"] = DT(2017, 1, 3, 15)
    vars(bar)["_instrument"] = future()
    assert (bar.datetime, bar.order_book_id, bar.symbol) == (DT(2017, 1, 3, 15), "IF1701", "IF1701")
    vars(bar).update(_data=np_record(close=5.0), _dt=None)
    assert bar.close == 5.0 and bar.datetime == DT(2016, 1, 4)
    vars(bar).clear()
    for name in ("close", "open", "datetime", "instrument"):
        with pytest.raises(AttributeError):
            getattr(bar, name)


@pytest.mark.parametrize("read", [lambda b: b.close, lambda b: b.last, lambda b: type(b).close.fget(b)])
def test_changes_inside_a_dictionary_record_are_seen(bar_mod, stock, read):
    rec = dict_record()
    bar = bar_mod.BarObject(stock, rec)
    assert read(bar) == 10.5 and read(bar) == 10.5
    rec["close"] = float("11.25")
    assert read(bar) == 11.25
    rec["open"] = 1.0
    assert read(bar) == 11.25 and bar.open == 1.0 and read(bar) == 11.25
    del rec["close"]
    with pytest.raises(KeyError):
        read(bar)
    rec.update(close=float("12.5"))
    assert read(bar) == 12.5
    rec.clear()
    with pytest.raises(KeyError):
        read(bar)
    rec.setdefault("close", float("13.75"))
    assert read(bar) == 13.75
    vars(bar)["_data"] = {"close": float("14.5")}
    assert read(bar) == 14.5 and read(bar) == 14.5


def test_time_changes_inside_a_dictionary_record_are_seen(bar_mod, stock):
    rec = dict_record()
    bar = bar_mod.BarObject(stock, rec)
    assert bar.datetime == DT(2016, 1, 4) and bar.datetime == DT(2016, 1, 4) and bar.close == 10.5
    rec["datetime"] = 20160105093000
    assert bar.datetime == DT(2016, 1, 5, 9, 30) and bar.close == 10.5 and bar.datetime == DT(2016, 1, 5, 9, 30)
    del rec["datetime"]
    with pytest.raises(KeyError):
        bar.datetime


def test_record_replaced_during_its_own_lookup(bar_mod, stock):
    # a key whose comparison swaps the bar's record: the record read from must stay alive
    class Key(str):
        armed = False

        def __hash__(self):
            return hash("close")

        def __eq__(self, other):
            if Key.armed:
                Key.armed = False
                vars(bar)["_data"] = {"close": 1.0}
                assert bar.close == 1.0
                [[object() for _ in range(100)] for _ in range(100)]
            return False

    def record():
        rec = {Key("zz"): 0.0, "close": 7.0}  # the key first, so that the lookup compares with it
        rec.update(("k%d" % i, i) for i in range(50))
        return rec

    bar = bar_mod.BarObject(stock, None)
    for read in (lambda b: b.close, lambda b: b.last, lambda b: type(b).close.fget(b)):
        vars(bar)["_data"] = record()
        assert read(bar) == 7.0
        Key.armed = True
        assert read(bar) == 7.0 and bar.close == 1.0


@pytest.mark.parametrize("close,expected", [
    (np.timedelta64("NaT"), True), (np.timedelta64(5, "s"), False), (np.int64(3), False), (np.bool_(True), False),
])
def test_isnan_is_numpys(bar_mod, stock, close, expected):
    bar = bar_mod.BarObject(stock, {"close": close})
    assert type(bar.isnan) is np.bool_ and bar.isnan == expected == np.isnan(close)

# -- NaN bars ---------------------------------------------------------------------------------

def test_nan_bar(bar_mod, stock, env, data_proxy):
    from talvery.const import BAR_STATUS
    data_proxy.answer("get_prev_close", 9.5)
    bar = bar_mod.BarObject(stock, None, DT(2016, 1, 4, 15))
    assert bar.isnan and type(bar.isnan) is np.bool_
    for name in bar_mod.NAMES:
        if name != "datetime":
            assert math.isnan(getattr(bar, name)), name
    assert math.isnan(bar.limit_up) and math.isnan(bar.limit_down)
    assert bar._bar_status is BAR_STATUS.ERROR
    assert bar.suspended is True
    assert data_proxy.calls == []
    assert math.isnan(bar.prev_settlement) and data_proxy.calls == []
    assert bar.prev_close == 9.5
    assert data_proxy.calls_of("get_prev_close") == [(("000001.XSHE", env.trading_dt), {})]
    assert bar.datetime == DT(2016, 1, 4, 15)


def test_nan_bar_without_time_cannot_tell_it(bar_mod, stock):
    bar = bar_mod.BarObject(stock, None)
    with pytest.raises(ValueError):
        bar.datetime
    with pytest.raises(ValueError):
        repr(bar)


# -- limit status -------------------------------------------------------------------------------

@pytest.mark.parametrize("close, up, down, status", [
    (10.5, 11.55, 9.45, "NORMAL"),
    (11.55, 11.55, 9.45, "LIMIT_UP"),
    (12.0, 11.55, 9.45, "LIMIT_UP"),
    (9.45, 11.55, 9.45, "LIMIT_DOWN"),
    (10.0, 10.0, 10.0, "LIMIT_UP"),
    (9.0, 11.55, float("nan"), "NORMAL"),
    (10.5, 0.0, 9.45, "ERROR"),
    (10.5, float("nan"), 9.45, "ERROR"),
    (float("nan"), 11.55, 9.45, "ERROR"),
])
def test_bar_status(bar_mod, stock, make_record, close, up, down, status):
    from talvery.const import BAR_STATUS
    bar = bar_mod.BarObject(stock, make_record(close=close, limit_up=up, limit_down=down))
    assert bar._bar_status is BAR_STATUS[status]


def test_limits_read_nan_when_missing_or_zero(bar_mod, stock, make_record):
    from talvery.const import BAR_STATUS
    bar = bar_mod.BarObject(stock, make_record(limit_up=0.0, limit_down=0.0))
    assert math.isnan(bar.limit_up) and math.isnan(bar.limit_down)
    assert bar._bar_status is BAR_STATUS.ERROR
    missing = bar_mod.BarObject(stock, {"close": 1.0})
    assert math.isnan(missing.limit_up) and missing._bar_status is BAR_STATUS.ERROR
    assert bar_mod.BarObject(stock, {"close": 5, "limit_up": 10, "limit_down": 5})._bar_status is \
        BAR_STATUS.LIMIT_DOWN


def test_limit_lookup_errors_other_than_missing_propagate(bar_mod, stock):
    class Record(dict):
        def __getitem__(self, key):
            if key == "limit_up":
                raise RuntimeError("broken")
            return dict.__getitem__(self, key)
    with pytest.raises(RuntimeError):
        bar_mod.BarObject(stock, Record(close=1.0)).limit_up


# -- values fetched from the data proxy ------------------------------------------------------------

@pytest.mark.parametrize("prop, method", [("prev_close", "get_prev_close"),
                                          ("prev_settlement", "get_prev_settlement")])
def test_previous_values_are_fetched_once(bar_mod, stock, env, data_proxy, prop, method):
    held = bar_mod.BarObject(stock, dict_record(**{prop: 8.0}))
    assert getattr(held, prop) == 8.0 and data_proxy.calls == []
    assert held["_" + prop] is None

    data_proxy.answer(method, 9.75)
    bar = bar_mod.BarObject(stock, np_record())
    assert getattr(bar, prop) == 9.75 and getattr(bar, prop) == 9.75
    assert data_proxy.calls_of(method) == [(("000001.XSHE", env.trading_dt), {})]
    assert bar["_" + prop] == 9.75

    data_proxy.answer(method, None)
    unknown = bar_mod.BarObject(stock, dict_record())
    assert getattr(unknown, prop) is None and getattr(unknown, prop) is None
    assert len(data_proxy.calls_of(method)) == 3


def test_nan_answer_is_kept(bar_mod, stock, env, data_proxy):
    data_proxy.answer("get_prev_close", float("nan"))
    bar = bar_mod.BarObject(stock, dict_record())
    assert math.isnan(bar.prev_close) and math.isnan(bar.prev_close)
    assert len(data_proxy.calls_of("get_prev_close")) == 1


def test_proxy_errors_leave_the_cache_empty(bar_mod, stock, env, data_proxy):
    def fail(*args):
        raise LookupError("no data")
    data_proxy.answer("get_prev_close", fail)
    bar = bar_mod.BarObject(stock, dict_record())
    with pytest.raises(LookupError):
        bar.prev_close
    assert bar["_prev_close"] is None


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit, Interrupt])
@pytest.mark.parametrize("method, read", [
    ("get_prev_close", lambda b: b.prev_close),
    ("get_prev_settlement", lambda b: b.prev_settlement),
    ("get_bar", lambda b: b.basis_spread),
    ("is_suspended", lambda b: b.suspended),
    ("fast_history", lambda b: b.mavg(3)),
    ("get_previous_trading_date", lambda b: b.vwap(3, "1d")),
])
def test_proxy_interrupts_pass_unchanged(bar_mod, future, make_env, data_proxy, phase, exc_type, method, read):
    from talvery.const import RUN_TYPE
    make_env(config=dict(run_type=RUN_TYPE.PAPER_TRADING))
    raised = exc_type()

    def fail(*args):
        raise raised
    data_proxy.answer(method, fail)
    bar = bar_mod.BarObject(future("IF"), dict_record())
    with phase("BEFORE_TRADING"):
        with pytest.raises(exc_type) as e:
            read(bar)
    assert e.value is raised and not hasattr(raised, "talvery_exc")
    assert (bar["_prev_close"], bar["_prev_settlement"], bar["_basis_spread"]) == (None, None, None)


@pytest.fixture
def paper_env(make_env):
    from talvery.const import RUN_TYPE
    return make_env(config=dict(run_type=RUN_TYPE.PAPER_TRADING))


def test_basis_spread_of_index_future_in_paper_trading(bar_mod, future, paper_env, data_proxy):
    index_bar = bar_mod.BarObject(future("X"), {"close": 3300.0})
    data_proxy.answer("get_bar", index_bar)
    bar = bar_mod.BarObject(future("IF"), dict_record(close=3310.5))
    assert bar.basis_spread == 10.5 and bar.basis_spread == 10.5
    assert data_proxy.calls_of("get_bar") == [(("000300.XSHG", None, "1m"), {})]
    assert bar["_basis_spread"] == 10.5
    for underlying, index in (("IH", "000016.XSHG"), ("IC", "000905.XSHG")):
        bar_mod.BarObject(future(underlying), dict_record()).basis_spread
        assert data_proxy.calls_of("get_bar")[-1][0][0] == index


def test_basis_spread_fallbacks(bar_mod, future, paper_env, data_proxy):
    other = bar_mod.BarObject(future("RB"), np_record())
    assert math.isnan(other.basis_spread) and data_proxy.calls_of("get_bar") == []
    assert math.isnan(other["_basis_spread"])
    # no index bar yet: NaN now, asked again next time
    bar = bar_mod.BarObject(future("IF"), dict_record())
    assert math.isnan(bar.basis_spread) and bar["_basis_spread"] is None
    assert math.isnan(bar.basis_spread) and len(data_proxy.calls_of("get_bar")) == 2
    held = bar_mod.BarObject(future("IF"), dict_record(basis_spread=1.5))
    assert held.basis_spread == 1.5 and len(data_proxy.calls_of("get_bar")) == 2


def test_basis_spread_raises_outside_paper_trading(bar_mod, stock, future, env, make_record):
    for ins in (stock, future("IF")):
        bar = bar_mod.BarObject(ins, make_record())
        with pytest.raises((KeyError, ValueError)):
            bar.basis_spread


def test_basis_spread_of_a_stock_does_not_ask_the_environment(bar_mod, stock):
    from talvery.environment import Environment
    Environment.reset()
    with pytest.raises(KeyError):
        bar_mod.BarObject(stock, dict_record()).basis_spread


# -- time, suspension, trading ---------------------------------------------------------------------

def test_datetime_from_record_or_given(bar_mod, stock, make_record):
    assert bar_mod.BarObject(stock, make_record()).datetime == DT(2016, 1, 4)
    assert bar_mod.BarObject(stock, make_record(datetime=20160105093100)).datetime == DT(2016, 1, 5, 9, 31)
    given = DT(2016, 1, 4, 15)
    assert bar_mod.BarObject(stock, make_record(), given).datetime is given


def test_datetime_follows_each_record(bar_mod, stock):
    # bars of different times read alternately decode their own time
    times = [20160104000000, 20160105000000, 20160104000000, 20160106150000]
    bars = [bar_mod.BarObject(stock, rec) for t in times for rec in (np_record(datetime=t), dict_record(datetime=t))]
    expected = [DT(2016, 1, 4), DT(2016, 1, 5), DT(2016, 1, 4), DT(2016, 1, 6, 15)]
    assert [b.datetime for b in bars] == [e for e in expected for _ in range(2)]
    for int_type in (np.uint64, np.int64, np.ulonglong, np.longlong, np.float64):
        for t in (20160107000000, 20160108000000):
            rec = dict_record(datetime=int_type(t))
            assert bar_mod.BarObject(stock, rec).datetime == DT(2016, 1, t // 1000000 % 100)
    for code in ("<u8", "<i8", "Q", "q", ">u8", "<f8"):
        rec = np_record(np.dtype([("datetime", code), ("close", "<f8")]), datetime=20160109000000)
        assert bar_mod.BarObject(stock, rec).datetime == DT(2016, 1, 9)


def test_datetime_decoder_is_looked_up_at_each_read(bar_mod, stock, monkeypatch):
    bar = bar_mod.BarObject(stock, np_record())
    assert bar.datetime == DT(2016, 1, 4)
    monkeypatch.setattr(bar_mod, "convert_int_to_datetime", lambda v: ("decoded", int(v)))
    assert bar.datetime == ("decoded", 20160104000000)


def test_suspended_asks_with_the_record_date(bar_mod, stock, env, data_proxy, make_record):
    data_proxy.answer("is_suspended", "answer")
    bar = bar_mod.BarObject(stock, make_record(datetime=20160104093000), DT(2017, 1, 1))
    assert bar.suspended == "answer"
    (args, kwargs), = data_proxy.calls_of("is_suspended")
    assert args == ("000001.XSHE", 20160104) and type(args[1]) is int


@pytest.mark.parametrize("volume, trading", [(0, False), (0.0, False), (1, True), (100.5, True)])
def test_is_trading(bar_mod, stock, make_record, volume, trading):
    assert bool(bar_mod.BarObject(stock, make_record(volume=volume)).is_trading) is trading


# -- window statistics ------------------------------------------------------------------------------

CLOSE_VOLUME = np.dtype([("close", "f8"), ("volume", "f8")])


def history(closes, volumes):
    arr = np.zeros(len(closes), CLOSE_VOLUME)
    arr["close"], arr["volume"] = closes, volumes
    return arr


@pytest.fixture
def answering_history(data_proxy):
    window = history([10.0, 11.0, 12.0], [100.0, 0.0, 300.0])

    def answer(order_book_id, bar_count, frequency, fields, dt):
        return window[fields] if isinstance(fields, list) else window[fields]
    data_proxy.answer("fast_history", answer)
    return data_proxy


def test_mavg_and_vwap(bar_mod, stock, env, answering_history, phase):
    bar = bar_mod.BarObject(stock, dict_record())
    with phase("ON_BAR"):
        assert bar.mavg(3) == 11.0
        assert bar.vwap(intervals=3, frequency="day") == pytest.approx((1000.0 + 3600.0) / 400.0)
    (m_args, _), (v_args, _) = answering_history.calls_of("fast_history")
    assert m_args == ("000001.XSHE", 3, "1d", "close", env.calendar_dt)
    assert v_args == ("000001.XSHE", 3, "1d", ["close", "volume"], env.calendar_dt)


def test_vwap_of_no_volume_is_integer_zero(bar_mod, stock, env, data_proxy, phase):
    data_proxy.answer("fast_history", history([1.0, 2.0], [0.0, 0.0]))
    with phase("ON_BAR"):
        result = bar_mod.BarObject(stock, dict_record()).vwap(2)
    assert result == 0 and type(result) is int


@pytest.mark.parametrize("run_frequency, phase_name, frequency, previous, passed", [
    ("1d", "ON_BAR", "1d", False, "1d"),
    ("1d", "ON_BAR", "day", False, "1d"),
    ("1m", "ON_BAR", "1d", True, "1d"),
    ("1m", "ON_BAR", "minute", False, "1m"),
    ("1m", "ON_BAR", "1m", False, "1m"),
    ("1d", "BEFORE_TRADING", "1d", True, "1d"),
    ("1m", "BEFORE_TRADING", "1m", True, "1m"),
    ("1d", "ON_BAR", "daily", False, "daily"),
])
def test_window_end(bar_mod, stock, make_env, data_proxy, phase, run_frequency, phase_name, frequency, previous,
                    passed):
    env = make_env(config=dict(frequency=run_frequency), calendar_dt=DT(2016, 1, 5, 10, 31))
    data_proxy.answer("fast_history", np.array([1.0, 3.0]))
    with phase(phase_name):
        assert bar_mod.BarObject(stock, dict_record()).mavg(2, frequency) == 2.0
    (args, _), = data_proxy.calls_of("fast_history")
    assert args[2] == passed
    if previous:
        assert data_proxy.calls_of("get_previous_trading_date") == [((datetime.date(2016, 1, 5),), {})]
        assert args[4] == DT(2016, 1, 4)
    else:
        assert data_proxy.calls_of("get_previous_trading_date") == [] and args[4] == env.calendar_dt


def test_window_argument_errors(bar_mod, stock):
    bar = bar_mod.BarObject(stock, dict_record())
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'intervals'"):
        bar.mavg()
    with pytest.raises(TypeError, match="unexpected keyword argument 'freq'"):
        bar.vwap(3, freq="1d")


# -- printed form --------------------------------------------------------------------------------

def test_printed_forms(bar_mod, stock):
    when = DT(2017, 1, 3, 15)
    bar = bar_mod.BarObject(stock, {"open": 10.5, "datetime": 20170103000000, "close": 10.8}, when)
    assert repr(bar) == ("Bar(symbol: 'ABC', order_book_id: '000001.XSHE', "
                         "datetime: datetime.datetime(2017, 1, 3, 15, 0), open: 10.5, close: 10.8)")
    assert repr(bar_mod.BarObject(stock, None, when)) == (
        "Bar(symbol: 'ABC', order_book_id: '000001.XSHE', datetime: datetime.datetime(2017, 1, 3, 15, 0), "
        "error: 'DATA UNAVAILABLE' NaN BAR)")
    dtype = np.dtype([("datetime", "<u8"), ("close", "<f8"), ("volume", "<i8")])
    rec = np_record(dtype, close=1.25, volume=3)
    assert repr(bar_mod.BarObject(stock, rec)) == (
        "Bar(symbol: 'ABC', order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 0, 0), "
        "close: 1.25, volume: 3)")
    with pytest.raises(TypeError):  # numpy cannot tell whether a text is NaN
        repr(bar_mod.BarObject(stock, {"close": "x"}, when))


# -- pickling and copies ---------------------------------------------------------------------------

@pytest.mark.parametrize("proto", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(bar_mod, stock, env, data_proxy, proto):
    data_proxy.answer("get_prev_close", 9.0)
    for rec, dt in ((np_record(), None), (dict_record(), DT(2016, 1, 4, 15))):
        bar = bar_mod.BarObject(stock, rec, dt)
        bar.prev_close
        back = pickle.loads(pickle.dumps(bar, proto))
        assert type(back) is bar_mod.BarObject
        assert list(vars(back)) == list(vars(bar))
        assert repr(back) == repr(bar) and back.datetime == bar.datetime
        assert type(back.close) is type(bar.close) and back.close == bar.close
        assert back.prev_close == 9.0 and back.order_book_id == "000001.XSHE"
    assert len(data_proxy.calls_of("get_prev_close")) == 2
    nan = pickle.loads(pickle.dumps(bar_mod.BarObject(stock, None, DT(2016, 1, 4)), proto))
    assert nan["_data"] is bar_mod.NANDict and nan.isnan and nan.datetime == DT(2016, 1, 4)


def test_copies(bar_mod, stock):
    assert copy.copy(bar_mod.BarObject(stock, None))["_data"] is bar_mod.NANDict
    deep = copy.deepcopy(bar_mod.BarObject(stock, dict_record()))
    assert deep.close == 10.5 and deep.instrument is not stock


def test_bad_pickle_state(bar_mod):
    bar = bar_mod.BarObject.__new__(bar_mod.BarObject)
    with pytest.raises(TypeError):
        bar.__setstate__(5)


# -- subclasses and class changes -------------------------------------------------------------------

def test_subclass_properties_are_used(bar_mod, stock):
    from talvery.const import BAR_STATUS

    class Fixed(bar_mod.BarObject):
        @property
        def close(self):
            return 11.55

    bar = Fixed(stock, dict_record(close=1.0))
    assert bar.close == 11.55 and bar.last == 11.55 and not bar.isnan
    assert bar._bar_status is BAR_STATUS.LIMIT_UP
    assert bar.open == 10.0 and copy.copy(bar).close == 11.55 and type(copy.copy(bar)) is Fixed
    plain = bar_mod.BarObject(stock, dict_record(close=1.0))
    plain.__class__ = Fixed
    assert plain.close == 11.55 and plain.last == 11.55
    plain.__class__ = bar_mod.BarObject
    assert plain.close == 1.0 and plain.last == 1.0
    with pytest.raises(KeyError):
        iter(plain).__next__()


def test_nan_test_and_printed_names_read_the_record_and_instrument(bar_mod, stock):
    class Other(bar_mod.BarObject):
        close = property(lambda self: float("nan"))
        symbol = property(lambda self: "shown")
        order_book_id = property(lambda self: "shown")

    bar = Other(stock, {"close": 1.0}, DT(2017, 1, 3, 15))
    assert math.isnan(bar.last) and not bar.isnan
    assert repr(bar) == "Bar(symbol: 'ABC', order_book_id: '000001.XSHE', datetime: datetime.datetime(2017, 1, 3, " \
        "15, 0), close: 1.0)"
    assert Other(stock, None).isnan


def test_class_changes_take_effect(bar_mod, stock, monkeypatch):
    bar = bar_mod.BarObject(stock, dict_record())
    assert bar.last == 10.5
    monkeypatch.setattr(bar_mod.BarObject, "close", property(lambda self: 99.0))
    assert bar.close == 99.0 and bar.last == 99.0
    monkeypatch.undo()
    assert bar.close == 10.5 and bar.last == 10.5
    bar_mod.BarObject.unrelated = 1
    try:
        assert bar.close == 10.5
    finally:
        del bar_mod.BarObject.unrelated
