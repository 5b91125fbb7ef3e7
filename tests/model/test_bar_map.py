import datetime
import gc
import weakref

import pytest

DT = datetime.datetime


@pytest.fixture
def bar_mod():
    import talvery.model.bar as mod
    return mod


@pytest.fixture
def proxy(data_proxy, make_instrument):
    for oid, symbol in (("000001.XSHE", "PAYH"), ("600000.XSHG", "PFYH"), ("IF1701", "IF1701")):
        data_proxy.add_instrument(make_instrument(oid, symbol=symbol))
    return data_proxy


@pytest.fixture
def bars(bar_mod, proxy):
    """get_bar answers a new BarObject per call, None for 600000.XSHG."""
    def get_bar(order_book_id, dt, frequency):
        if order_book_id == "600000.XSHG":
            return None
        return bar_mod.BarObject(proxy._by_id[order_book_id], {"close": 1.0}, dt)
    proxy.answer("get_bar", get_bar)
    return proxy


@pytest.fixture
def bar_map(bar_mod, bars):
    m = bar_mod.BarMap(bars, "1d")
    m.update_dt(DT(2016, 1, 4, 15))
    return m


def user_tag(exc):
    from talvery.utils.exception import get_exc_from_type
    return get_exc_from_type(exc)


def test_construction(bar_mod, proxy):
    m = bar_mod.BarMap(frequency="1m", data_proxy=proxy)
    assert list(vars(m).items()) == [("_dt", None), ("_data_proxy", proxy), ("_frequency", "1m"), ("_cache", {})]
    assert m.dt is None and proxy.calls == []
    with pytest.raises(AttributeError):
        m.dt = DT(2016, 1, 4)
    with pytest.raises(TypeError):
        bar_mod.BarMap(proxy)
    assert bar_mod.BarMap.__module__ == "talvery.model.bar"


@pytest.mark.parametrize("call, message", [
    (lambda m, cls: cls(None), r"BarMap.__init__\(\) missing 1 required positional argument: 'frequency'"),
    (lambda m, cls: cls(None, "1d", frequency="1m"), r"got multiple values for argument 'frequency'"),
    (lambda m, cls: cls(None, "1d", freq="1m"), r"BarMap.__init__\(\) got an unexpected keyword argument 'freq'"),
    (lambda m, cls: m.update_dt(), r"BarMap.update_dt\(\) missing 1 required positional argument: 'dt'"),
    (lambda m, cls: m.update_dt(1, 2), r"BarMap.update_dt\(\) takes 2 positional arguments but 3 were given"),
    (lambda m, cls: m.update_dt(when=1), r"got an unexpected keyword argument 'when'"),
    (lambda m, cls: m.__contains__(), r"BarMap.__contains__\(\) missing 1 required positional argument: 'o'"),
])
def test_argument_binding(bar_mod, proxy, call, message):
    m = bar_mod.BarMap(proxy, "1d")
    with pytest.raises(TypeError, match=message):
        call(m, bar_mod.BarMap)
    assert vars(m)["_dt"] is None and proxy.calls == []


def test_signatures(bar_mod, proxy):
    import inspect
    m = bar_mod.BarMap(proxy, "1d")
    assert str(inspect.signature(bar_mod.BarMap)) == "(data_proxy, frequency)"
    assert [str(inspect.signature(getattr(m, name))) for name in ("update_dt", "__getitem__", "__contains__")] == \
        ["(dt)", "(key)", "(o)"]
    assert [str(inspect.signature(getattr(m, name))) for name in ("keys", "values", "items")] == ["()"] * 3
    assert m.update_dt.__doc__ is None and m.keys.__doc__ is None


def test_lookup_is_cached_per_bar_time(bar_map, bars):
    bar = bar_map["000001.XSHE"]
    assert bar_map["000001.XSHE"] is bar and bar_map["PAYH"] is bar
    assert bars.calls_of("get_bar") == [(("000001.XSHE", DT(2016, 1, 4, 15), "1d"), {})]
    assert len(bars.calls_of("instruments")) == 3  # resolved on every lookup, hits included
    assert bar_map.__getitem__(key="000001.XSHE") is bar
    cache = vars(bar_map)["_cache"]
    assert cache == {"000001.XSHE": bar}

    bar_map.update_dt(dt=DT(2016, 1, 5, 15))
    assert vars(bar_map)["_cache"] is cache and cache == {}
    assert bar_map.dt == DT(2016, 1, 5, 15)
    again = bar_map["PAYH"]
    assert again is not bar and again.datetime == DT(2016, 1, 5, 15)
    assert bars.calls_of("get_bar")[-1] == (("000001.XSHE", DT(2016, 1, 5, 15), "1d"), {})
    assert bar.datetime == DT(2016, 1, 4, 15)  # a kept bar is not touched



def test_writes_straight_into_the_instance_dictionary_reach_the_map(bar_map, bars):
    bar = bar_map["000001.XSHE"]
    vars(bar_map)["_cache"] = {}
    vars(bar_map)["_dt"] = DT(2016, 1, 6, 15)
    again = bar_map["000001.XSHE"]
    assert again is not bar and vars(bar_map)["_cache"] == {"000001.XSHE": again}
    assert bar_map.dt == DT(2016, 1, 6, 15)
    assert bars.calls_of("get_bar")[-1] == (("000001.XSHE", DT(2016, 1, 6, 15), "1d"), {})

def test_missing_bar_gives_uncached_nan_bars(bar_mod, bar_map, bars):
    first, second = bar_map["600000.XSHG"], bar_map["PFYH"]
    assert first is not second and first.isnan and second.isnan
    assert first["_data"] is bar_mod.NANDict and first.datetime == bar_map.dt
    assert first.instrument is bars.instruments("600000.XSHG")
    assert len(bars.calls_of("get_bar")) == 2 and vars(bar_map)["_cache"] == {}


def test_before_the_first_bar_time(bar_mod, bars):
    m = bar_mod.BarMap(bars, "1d")
    assert m["000001.XSHE"]["_dt"] is None
    assert bars.calls_of("get_bar")[0] == (("000001.XSHE", None, "1d"), {})


@pytest.mark.parametrize("key", [1, 0, None, b"000001.XSHE", ("000001.XSHE",)])
def test_non_text_keys_are_refused(bar_map, bars, key):
    from talvery.const import EXC_TYPE
    with pytest.raises(ValueError) as e:
        bar_map[key]
    assert e.value.args == ("invalid key {} (use order_book_id please)".format(key),)
    assert user_tag(e.value) is EXC_TYPE.USER_EXC
    assert bars.calls == []


def test_text_subclass_keys_are_accepted(bar_map):
    class Id(str):
        pass
    assert bar_map[Id("000001.XSHE")] is bar_map["000001.XSHE"]


def test_unknown_key(bar_map, bars):
    from talvery.const import EXC_TYPE
    with pytest.raises(ValueError) as e:
        bar_map["NOPE"]
    assert e.value.args == ("invalid order book id or symbol: NOPE",)
    assert user_tag(e.value) is EXC_TYPE.USER_EXC
    assert bars.calls_of("get_bar") == []


def test_failed_fetch_is_logged_and_reraised_as_key_error(bar_map, bars, recording_logger):
    from talvery.const import EXC_TYPE
    failure = RuntimeError("store closed")

    def get_bar(*args):
        raise failure
    bars.answer("get_bar", get_bar)
    with pytest.raises(KeyError) as e:
        bar_map["PAYH"]
    assert e.value.args == ("id_or_symbols PAYH does not exist",)
    assert user_tag(e.value) is EXC_TYPE.USER_EXC
    assert e.value.__context__ is failure and e.value.__cause__ is None
    assert user_tag(failure) is EXC_TYPE.NOTSET
    logged = recording_logger.of("system_log", "exception")
    assert [c.message for c in logged] == [failure] and logged[0].args == ()
    # nothing kept: the next lookup asks again
    with pytest.raises(KeyError):
        bar_map["000001.XSHE"]
    assert len(bars.calls_of("get_bar")) == 2 and vars(bar_map)["_cache"] == {}


def test_logger_sees_the_failure_as_handled(bar_mod, bar_map, bars, monkeypatch):
    import sys
    failure = LookupError("x")
    seen = []

    class Log(object):
        def exception(self, exc):
            seen.append((exc, sys.exc_info()[1]))

    def get_bar(*args):
        raise failure
    bars.answer("get_bar", get_bar)
    monkeypatch.setattr(bar_mod, "system_log", Log())
    try:
        raise ValueError("outer")
    except ValueError as outer:
        with pytest.raises(KeyError) as e:
            bar_map["000001.XSHE"]
        assert sys.exc_info()[1] is outer
    assert seen == [(failure, failure)]
    assert e.value.__context__ is failure


def test_failure_message_is_translated(bar_mod, bar_map, bars, monkeypatch):
    def get_bar(*args):
        raise RuntimeError()
    bars.answer("get_bar", get_bar)
    monkeypatch.setattr(bar_mod, "_", lambda text: "no bar for {}" if text == "id_or_symbols {} does not exist"
                        else text)
    with pytest.raises(KeyError) as e:
        bar_map["IF1701"]
    assert e.value.args == ("no bar for IF1701",)


def test_logged_failure_carries_its_traceback(bar_mod, bar_map, bars, monkeypatch):
    import sys
    seen = []

    class Log(object):
        def exception(self, exc):
            seen.append((exc.__traceback__, sys.exc_info()[2]))

    def get_bar(*args):
        raise LookupError("x")
    bars.answer("get_bar", get_bar)
    monkeypatch.setattr(bar_mod, "system_log", Log())
    with pytest.raises(KeyError):
        bar_map["000001.XSHE"]
    (own, handled), = seen
    assert own is not None and handled is own
    assert own.tb_next is not None  # down to the proxy's frame


class Replaced(Exception):
    pass


@pytest.mark.parametrize("tagged, raised", [
    (lambda exc: Replaced("instead"), Replaced),
    (lambda exc: Replaced, Replaced),        # a class is raised as an instance of it, as `raise` does
    (lambda exc: "not an exception", TypeError),
])
@pytest.mark.parametrize("lookup", ["non-text key", "unknown id", "failed fetch"])
def test_the_map_raises_what_the_tagging_hook_returns(bar_mod, bar_map, bars, monkeypatch, tagged, raised, lookup):
    def get_bar(*args):
        raise RuntimeError("store closed")
    bars.answer("get_bar", get_bar)
    monkeypatch.setattr(bar_mod, "patch_user_exc", tagged)
    key = {"non-text key": 1, "unknown id": "NOPE", "failed fetch": "000001.XSHE"}[lookup]
    with pytest.raises(raised) as e:
        bar_map[key]
    if raised is TypeError:
        assert "exceptions must derive from BaseException" in str(e.value)
    if lookup == "failed fetch":
        assert isinstance(e.value.__context__, RuntimeError)


def test_interrupts_pass_untouched(bar_map, bars, recording_logger):
    def get_bar(*args):
        raise KeyboardInterrupt()
    bars.answer("get_bar", get_bar)
    with pytest.raises(KeyboardInterrupt) as e:
        bar_map["000001.XSHE"]
    assert recording_logger.calls == [] and not hasattr(e.value, "talvery_exc")


def test_resolution_errors_propagate_untagged(bar_map, bars):
    def instruments(key):
        raise ZeroDivisionError()
    bars.answer("instruments", instruments)
    with pytest.raises(ZeroDivisionError) as e:
        bar_map["000001.XSHE"]
    assert not hasattr(e.value, "talvery_exc")
    bars.answer("instruments", object())
    with pytest.raises(AttributeError):
        bar_map["000001.XSHE"]


# -- the universe views ----------------------------------------------------------------------------

@pytest.fixture
def universe(make_env, bars):
    """An environment whose universe is the given ordered list; counts the asks."""
    def make(ids):
        env = make_env()
        asked = []

        def get_universe():
            asked.append(1)
            return list(ids)
        env.get_universe = get_universe
        return asked
    return make


def test_membership_and_length_ask_the_universe(bar_mod, bar_map, make_env):
    make_env(universe={"000001.XSHE", "600000.XSHG"})
    assert "000001.XSHE" in bar_map and "PAYH" not in bar_map and "IF1701" not in bar_map
    assert bar_map.__contains__(o="600000.XSHG") is True
    assert len(bar_map) == 2
    bar_map["IF1701"]
    assert len(bar_map) == 2 and "IF1701" not in bar_map


def test_views_are_lazy(bar_map, universe, bars):
    asked = universe(["000001.XSHE", "IF1701", "600000.XSHG"])
    keys, values, items = bar_map.keys(), bar_map.values(), bar_map.items()
    assert asked == [] and bars.calls_of("get_bar") == []
    assert list(keys) == ["000001.XSHE", "IF1701", "600000.XSHG"]
    first = next(values)
    assert first is bar_map["000001.XSHE"] and len(bars.calls_of("get_bar")) == 1
    rest = list(values)
    assert rest[0] is bar_map["IF1701"] and rest[1].isnan
    pairs = list(items)
    assert [k for k, _ in pairs] == ["000001.XSHE", "IF1701", "600000.XSHG"]
    assert pairs[0][1] is first
    assert asked == [1, 1, 1]


def test_values_stop_at_an_unknown_id(bar_map, universe):
    universe(["000001.XSHE", "NOPE", "IF1701"])
    values = bar_map.values()
    assert next(values).order_book_id == "000001.XSHE"
    with pytest.raises(ValueError, match="invalid order book id or symbol: NOPE"):
        next(values)
    with pytest.raises(StopIteration):
        next(values)


def test_views_use_the_subclass_lookup(bar_mod, bars, universe):
    class Upper(bar_mod.BarMap):
        def __getitem__(self, key):
            return key.upper()
    universe(["a", "b"])
    m = Upper(bars, "1d")
    assert list(m.values()) == ["A", "B"] and list(m.items()) == [("a", "A"), ("b", "B")]
    assert repr(m) == "Upper(a, b)"


@pytest.mark.parametrize("view", ["keys", "values", "items"])
@pytest.mark.parametrize("advance", [0, 1, 3])
def test_a_map_holding_its_own_view_is_freed(bar_mod, bars, universe, view, advance):
    universe(["000001.XSHE", "IF1701"])
    m = bar_mod.BarMap(bars, "1d")
    m.update_dt(DT(2016, 1, 4, 15))
    m.v = getattr(m, view)()
    assert gc.is_tracked(m.v)
    for _ in range(advance):
        next(m.v, None)
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None


def test_views_held_by_the_map_still_behave(bar_map, universe):
    asked = universe(["000001.XSHE", "IF1701"])
    bar_map.k, bar_map.v, bar_map.i = bar_map.keys(), bar_map.values(), bar_map.items()
    assert asked == []
    gc.collect()
    assert list(bar_map.k) == ["000001.XSHE", "IF1701"]
    assert [b.order_book_id for b in bar_map.v] == ["000001.XSHE", "IF1701"]
    assert list(bar_map.i) == [("000001.XSHE", bar_map["000001.XSHE"]), ("IF1701", bar_map["IF1701"])]
    assert asked == [1, 1, 1]
    assert next(bar_map.v, "end") == "end"


def test_an_unused_view_does_not_keep_the_map(bar_mod, bars):
    m = bar_mod.BarMap(bars, "1d")
    ref = weakref.ref(m)
    views = [m.keys(), m.values(), m.items()]
    del m
    gc.collect()
    assert ref() is not None   # the views hold it
    for v in views:
        with pytest.raises(RuntimeError):   # no environment
            next(v)
    assert ref() is None   # released on the error, without the collector


def test_iterating_the_map_itself_fails(bar_map, bars):
    with pytest.raises(ValueError, match=r"invalid key 0 \(use order_book_id please\)"):
        iter(bar_map).__next__()
    assert bars.calls == []


@pytest.mark.parametrize("count, text", [
    (0, "BarMap()"),
    (1, "BarMap(ID0)"),
    (10, "BarMap(" + ", ".join("ID%d" % i for i in range(10)) + ")"),
    (11, "BarMap(" + ", ".join("ID%d" % i for i in range(10)) + " ...)"),
    (12, "BarMap(" + ", ".join("ID%d" % i for i in range(10)) + " ...)"),
])
def test_printed_form(bar_map, universe, count, text):
    universe(["ID%d" % i for i in range(count)])
    assert repr(bar_map) == text


def test_printed_form_of_non_text_ids_fails(bar_map, universe):
    universe([1, 2])
    with pytest.raises(TypeError):
        repr(bar_map)


def test_environment_errors_propagate(bar_map):
    from talvery.environment import Environment
    Environment.reset()
    with pytest.raises(RuntimeError):
        len(bar_map)
    values = bar_map.values()
    with pytest.raises(RuntimeError):
        next(values)


def test_replaced_fields_are_used(bar_mod, bar_map, make_instrument, data_proxy):
    other = type(data_proxy)()
    other.add_instrument(make_instrument("000002.XSHE"))
    other.answer("get_bar", "bar of other")
    bar_map._data_proxy = other
    bar_map._frequency = "1m"
    assert bar_map["000002.XSHE"] == "bar of other"
    assert other.calls_of("get_bar") == [(("000002.XSHE", bar_map.dt, "1m"), {})]
    bar_map._cache = {"000002.XSHE": "kept"}
    assert bar_map["000002.XSHE"] == "kept"


def test_pickles_like_a_plain_object(bar_mod):
    import pickle
    m = bar_mod.BarMap({"proxy": 1}, "1m")
    m.update_dt(DT(2016, 1, 4))
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is bar_mod.BarMap and vars(back) == vars(m) and back.dt == DT(2016, 1, 4)


def test_update_dt_clears_the_cache_through_its_own_clear(bar_map):
    class Cache(dict):
        cleared = 0

        def clear(self):
            Cache.cleared += 1
            dict.clear(self)
    cache = bar_map._cache = Cache(kept=1)
    bar_map.update_dt(DT(2016, 1, 5, 15))
    assert Cache.cleared == 1 and bar_map._cache is cache and cache == {}


def test_long_chains_of_maps_are_freed(python_child):
    # freed through the interpreter's trashcan; in a child interpreter, where a
    # C stack overflow cannot end the run
    run = python_child("""if True:
        import gc
        from talvery.model.bar import BarMap
        gc.disable()  # the chain is no garbage; collections would only rescan it
        m = BarMap(None, "1d")
        for _ in range(500000):
            m = BarMap(m, "1d")
        del m
        print("freed")
    """)
    assert (run.returncode, run.stdout) == (0, "freed\n"), run.stderr
