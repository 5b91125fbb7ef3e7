import functools

import pytest

import talvery.utils.vintari as vintari


@pytest.fixture
def registry(monkeypatch):
    """A fresh registry: the decorator and the clearer read the module attribute."""
    fresh = []
    monkeypatch.setattr(vintari, "cached_functions", fresh)
    return fresh


def test_module_attributes():
    import inspect
    assert vintari.origin_lru_cache is functools.lru_cache
    assert vintari.signature is inspect.signature
    assert isinstance(vintari.cached_functions, list)


def test_decorated_function_is_registered_standard_cache(registry):
    def g(x):
        return [x]

    cached = vintari.lru_cache(None)(g)
    assert registry == [cached] and registry[-1] is cached
    assert cached.__wrapped__ is g
    assert cached.cache_info().maxsize is None
    first = cached(1)
    assert cached(1) is first                  # a hit returns the stored object
    assert cached(2) is not first
    assert cached.cache_info().hits == 1 and cached.cache_info().currsize == 2
    cached.cache_clear()
    assert cached(1) is not first and cached(1) == first


def test_bounded_cache_evicts_least_recently_used(registry):
    calls = []

    @vintari.lru_cache(20480)
    def h(x):
        calls.append(x)
        return x

    assert h.cache_info().maxsize == 20480
    for i in range(20480):
        h(i)
    h(0)                                        # 0 is now the most recent; 1 the least
    h(20480)                                    # evicts 1
    del calls[:]
    h(0)
    h(1)
    assert calls == [1]


def test_factory_keeps_arguments_and_is_lazy(registry):
    # keyword arguments go through unchanged: typed caches 1 and 1.0 apart
    calls = []
    typed = vintari.lru_cache(maxsize=None, typed=True)(lambda x: calls.append(x))
    typed(1)
    typed(1.0)
    assert len(calls) == 2

    # a bad size is only reported when the decorator is applied
    deco = vintari.lru_cache("not a size")
    assert deco.__name__ == "decorator"
    with pytest.raises(TypeError):
        deco(lambda x: x)
    assert len(registry) == 1


def test_decorator_reads_as_the_inner_function():
    import inspect
    deco = vintari.lru_cache(None)
    assert deco.__name__ == "decorator"
    assert deco.__qualname__ == "lru_cache.<locals>.decorator"
    assert deco.__module__ == "talvery.utils.vintari"
    assert list(inspect.signature(deco).parameters) == ["func"]


def test_bare_use_gives_the_decorator_itself(registry):
    def f(x):
        return x

    result = vintari.lru_cache(f)
    assert result.__name__ == "decorator"
    assert registry == []


def test_one_decorator_two_functions_separate_caches(registry):
    deco = vintari.lru_cache(None)
    a = deco(lambda x: ("a", x))
    b = deco(lambda x: ("b", x))
    assert registry == [a, b]
    assert a(1) == ("a", 1) and b(1) == ("b", 1)
    assert a.cache_info().currsize == 1 and b.cache_info().currsize == 1


def test_same_function_decorated_twice_registers_twice(registry):
    def g(x):
        return x

    vintari.lru_cache(None)(g)
    vintari.lru_cache(None)(g)
    assert len(registry) == 2 and registry[0] is not registry[1]


def test_decorator_takes_one_positional_argument(registry):
    deco = vintari.lru_cache(None)
    with pytest.raises(TypeError):
        deco()
    with pytest.raises(TypeError):
        deco(lambda x: x, lambda x: x)
    with pytest.raises(TypeError):
        deco(func=lambda x: x)


def test_origin_factory_is_read_at_application(registry, monkeypatch):
    seen = []

    def fake_lru_cache(*args, **kwargs):
        seen.append((args, kwargs))
        return functools.lru_cache(*args, **kwargs)

    deco = vintari.lru_cache(7)
    monkeypatch.setattr(vintari, "origin_lru_cache", fake_lru_cache)
    deco(lambda x: x)
    assert seen == [((7,), {})]


def test_a_registry_of_another_type_receives_the_cached_function_whole(monkeypatch):
    class Registry(object):
        def __init__(self):
            self.calls = []

        def append(self, *args):
            self.calls.append(args)

    registry = Registry()
    monkeypatch.setattr(vintari, "cached_functions", registry)
    # a replaced factory whose "cached function" is a tuple
    monkeypatch.setattr(vintari, "origin_lru_cache", lambda *a, **k: (lambda f: (f, "cached")))
    result = vintari.lru_cache(None)(len)
    assert result == (len, "cached")
    assert registry.calls == [((len, "cached"),)]


def test_clear_all_empties_every_cache_and_keeps_entries(registry):
    a = vintari.lru_cache(None)(lambda x: [x])
    b = vintari.lru_cache(16)(lambda x: [x])
    a(1), b(1), b(2)
    assert vintari.clear_all_cached_functions() is None
    assert [f.cache_info().currsize for f in registry] == [0, 0]
    assert registry == [a, b]
    a(3)
    assert a.cache_info().currsize == 1        # still caching afterwards


def test_clear_all_on_empty_registry(registry):
    assert vintari.clear_all_cached_functions() is None


def test_clear_all_propagates_and_stops(registry):
    first = vintari.lru_cache(None)(lambda x: x)

    class Broken(object):
        def cache_clear(self):
            raise RuntimeError("boom")

    last = vintari.lru_cache(None)(lambda x: x)
    registry.insert(1, Broken())
    first(1), last(1)
    with pytest.raises(RuntimeError, match="boom"):
        vintari.clear_all_cached_functions()
    assert first.cache_info().currsize == 0
    assert last.cache_info().currsize == 1


def test_package_decoders_are_registered_in_order():
    import talvery.utils.nuvaret as nuvaret
    names = [getattr(f, "__name__", None) for f in vintari.cached_functions]
    i = names.index("_convert_int_to_date")
    assert names[i + 1] == "convert_int_to_datetime"
    assert vintari.cached_functions[i] is nuvaret._convert_int_to_date


@pytest.mark.parametrize("value", ["text", b"bytes", None, 12, 1.5, object()])
def test_to_utf8_returns_the_argument_itself(value):
    assert vintari.to_utf8(value) is value


@pytest.mark.parametrize("value, expected", [
    ("中文".encode("utf-8"), "中文"),
    (bytearray(b"abc"), "abc"),
    (b"", ""),
])
def test_from_utf8_decodes(value, expected):
    assert vintari.from_utf8(value) == expected


@pytest.mark.parametrize("value", ["already text", None, 3, 2.5])
def test_from_utf8_passes_through_without_decode(value):
    assert vintari.from_utf8(value) is value


def test_from_utf8_errors():
    with pytest.raises(UnicodeDecodeError):
        vintari.from_utf8(b"\xff\xfe")

    class AttrFails(object):
        def decode(self, codec):
            raise AttributeError("inside decode")

    class OtherFails(object):
        def decode(self, codec):
            raise KeyError(codec)

    odd = AttrFails()
    assert vintari.from_utf8(odd) is odd
    with pytest.raises(KeyError, match="utf-8"):
        vintari.from_utf8(OtherFails())


def test_shims_are_positional_only():
    with pytest.raises(TypeError):
        vintari.to_utf8(string="x")
    with pytest.raises(TypeError):
        vintari.from_utf8()
