import inspect
from collections import OrderedDict
from collections.abc import Mapping
from types import MappingProxyType

import pytest

from talvery.utils.ruvisk import deep_update


def test_nested_mappings_merge_in_place():
    source = {"a": {"b": 1}}
    target = {"a": {"c": 2}, "d": 3}
    inner = target["a"]
    assert deep_update(source, target) is None
    assert target == {"a": {"c": 2, "b": 1}, "d": 3}
    assert target["a"] is inner


@pytest.mark.parametrize("source, target, expected", [
    ({"a": 5}, {"a": {"c": 2}}, {"a": 5}),
    ({}, {"x": 1}, {"x": 1}),
    ({"a": {"b": {"c": 1}}}, {"a": {"b": {"d": 2}, "e": 3}}, {"a": {"b": {"c": 1, "d": 2}, "e": 3}}),
    ({"a": None}, {"a": {"b": 1}}, {"a": None}),
])
def test_merge_results(source, target, expected):
    assert deep_update(source, target) is None
    assert target == expected


def test_taken_over_mappings_are_shared_not_copied():
    source = {"a": {"b": 1}, "new": {"x": 1}}
    target = {"a": 5}
    deep_update(source, target)
    assert target["a"] is source["a"]
    target["new"]["y"] = 2
    assert source["new"] == {"x": 1, "y": 2}


class Registered(object):
    """A mapping by registration only: isinstance, not a dict subclass."""

    def __init__(self, data):
        self.data = data

    def items(self):
        return self.data.items()

    def keys(self):
        return self.data.keys()

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value


Mapping.register(Registered)


def test_any_registered_mapping_counts():
    held = Registered({"c": 2})
    target = {"a": held}
    deep_update({"a": MappingProxyType({"b": 1})}, target)
    assert target["a"] is held and held.data == {"c": 2, "b": 1}


def test_source_order_and_keyword_call():
    seen = []

    class Target(dict):
        def __setitem__(self, key, value):
            seen.append(key)
            super(Target, self).__setitem__(key, value)

    target = Target()
    deep_update(to_dict=target, from_dict=OrderedDict([("z", 1), ("a", 2), ("m", 3)]))
    assert seen == ["z", "a", "m"] and target == {"z": 1, "a": 2, "m": 3}
    assert list(inspect.signature(deep_update).parameters) == ["from_dict", "to_dict"]


def test_errors_propagate_and_keep_earlier_changes():
    with pytest.raises(AttributeError):
        deep_update([("a", 1)], {})
    with pytest.raises(AttributeError):
        deep_update({"a": 1}, [])
    target = {"a": MappingProxyType({"x": 1}), "b": 0}
    with pytest.raises(TypeError):
        deep_update(OrderedDict([("b", 1), ("a", {"y": 2})]), target)
    assert target["b"] == 1                       # applied before the failure, not rolled back


def test_self_referencing_source_stops_with_recursion_error():
    source = {}
    source["a"] = source
    target = {}
    target["a"] = target
    with pytest.raises(RecursionError):
        deep_update(source, target)


def _reference(from_dict, to_dict):
    pass


_reference.__name__ = _reference.__qualname__ = "deep_update"
_reference.__code__ = _reference.__code__.replace(co_name="deep_update")


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3), {"bad": 1}),          # the unknown keyword is reported before the surplus positional
    ((1, 2, 3), {"from_dict": 1}),    # so is a repeated one
    ((1,), {"from_dict": 2}),
    ((1, 2, 3), {}),
    ((), {}),
    ((), {"to_dict": 1}),
    ((1,), {"x": 1, "to_dict": 2}),
])
def test_argument_errors_read_as_for_a_python_function(args, kwargs):
    with pytest.raises(TypeError) as want:
        _reference(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        deep_update(*args, **kwargs)
    assert str(got.value) == str(want.value)
