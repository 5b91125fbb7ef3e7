"""talvery.utils.glimmard: PlotStore."""

import collections
import copy
import datetime
import inspect
import math
import pickle

import pytest

import talvery.utils.glimmard as glimmard
from talvery.utils.glimmard import PlotStore

T1 = datetime.datetime(2016, 1, 4, 15, 0)
T2 = datetime.datetime(2016, 1, 5, 15, 0)


def test_module_names():
    assert glimmard.defaultdict is collections.defaultdict
    assert PlotStore.__module__ == "talvery.utils.glimmard"
    assert PlotStore.__qualname__ == "PlotStore"
    assert PlotStore.__bases__ == (object,)
    assert type(PlotStore) is type


def test_defaultdict_is_read_from_the_module_at_each_construction(monkeypatch):
    made = []

    def factory(default):
        made.append(default)
        return collections.OrderedDict()

    monkeypatch.setattr(glimmard, "defaultdict", factory)
    assert type(PlotStore().get_plots()) is collections.OrderedDict and made == [dict]
    monkeypatch.delattr(glimmard, "defaultdict")
    with pytest.raises(NameError):
        PlotStore()


@pytest.mark.parametrize("method, unbound, bound", [
    ("__init__", "(self)", "()"),
    ("add_plot", "(self, dt, series_name, value)", "(dt, series_name, value)"),
    ("get_plots", "(self)", "()"),
])
def test_method_signatures_are_those_of_plain_methods(method, unbound, bound):
    assert str(inspect.signature(getattr(PlotStore, method))) == unbound
    assert str(inspect.signature(getattr(PlotStore(), method))) == bound


def test_operations_in_order():
    names = [n for n in vars(PlotStore) if not n.startswith("__") or n == "__init__"]
    assert names == ["__init__", "add_plot", "get_plots"]


def test_empty_store():
    s = PlotStore()
    plots = s.get_plots()
    assert isinstance(plots, collections.defaultdict) and plots.default_factory is dict
    assert plots == {} and vars(s) == {"_plots": plots}


def test_add_plot_stores_the_point():
    s = PlotStore()
    value = object()
    assert s.add_plot(T1, "equity", value) is None
    assert s.get_plots() == {"equity": {T1: value}}
    assert s.get_plots()["equity"][T1] is value  # held by reference
    assert type(s.get_plots()["equity"]) is dict


def test_keyword_arguments():
    s = PlotStore()
    s.add_plot(series_name="a", value=1.0, dt=T1)
    s.add_plot(T2, value=2.0, series_name="a")
    assert s.get_plots() == {"a": {T1: 1.0, T2: 2.0}}


def test_same_time_keeps_one_entry_with_the_later_value_in_its_first_place():
    s = PlotStore()
    s.add_plot(T1, "a", 1)
    s.add_plot(T2, "a", 2)
    s.add_plot(T1, "a", 3)
    assert list(s.get_plots()["a"].items()) == [(T1, 3), (T2, 2)]


def test_same_time_in_two_series_is_independent():
    s = PlotStore()
    s.add_plot(T1, "a", 1)
    s.add_plot(T1, "b", 2)
    assert s.get_plots() == {"a": {T1: 1}, "b": {T1: 2}}


def test_series_in_order_of_their_first_point():
    s = PlotStore()
    s.add_plot(T1, "B", 1)
    s.add_plot(T1, "A", 2)
    s.add_plot(T2, "B", 3)
    assert list(s.get_plots()) == ["B", "A"]


def test_values_of_any_kind():
    s = PlotStore()
    for i, v in enumerate([None, float("nan"), 3, "x", [1, 2]]):
        s.add_plot(i, "mixed", v)
    got = s.get_plots()["mixed"]
    assert got[0] is None and math.isnan(got[1]) and got[4] == [1, 2]


def test_get_plots_is_live_and_not_a_copy():
    s = PlotStore()
    plots = s.get_plots()
    assert s.get_plots() is plots
    s.add_plot(T1, "a", 1)
    assert plots == {"a": {T1: 1}}
    plots["b"] = {T2: 5}
    del plots["a"][T1]
    assert s.get_plots() == {"a": {}, "b": {T2: 5}}


def test_subscription_creates_a_series_membership_and_get_do_not():
    s = PlotStore()
    plots = s.get_plots()
    assert "x" not in plots and plots.get("x") is None
    assert plots == {}
    assert plots["x"] == {}
    assert list(s.get_plots()) == ["x"]


def test_unhashable_series_name_changes_nothing():
    s = PlotStore()
    with pytest.raises(TypeError):
        s.add_plot(T1, ["not", "hashable"], 1)
    assert s.get_plots() == {}


def test_unhashable_time_leaves_the_series_present():
    s = PlotStore()
    with pytest.raises(TypeError):
        s.add_plot({}, "a", 1)
    assert s.get_plots() == {"a": {}}


@pytest.mark.parametrize("call, message", [
    (lambda s: s.add_plot(T1, "a"), "add_plot() missing 1 required positional argument: 'value'"),
    (lambda s: s.add_plot(T1), "add_plot() missing 2 required positional arguments: 'series_name' and 'value'"),
    (lambda s: s.add_plot(T1, "a", 1, 2), "add_plot() takes 4 positional arguments but 5 were given"),
    (lambda s: s.add_plot(T1, "a", 1, dt=T2), "add_plot() got multiple values for argument 'dt'"),
    (lambda s: s.add_plot(T1, "a", colour=1), "add_plot() got an unexpected keyword argument 'colour'"),
    (lambda s: s.get_plots(1), "get_plots() takes 1 positional argument but 2 were given"),
])
def test_argument_errors(call, message):
    s = PlotStore()
    with pytest.raises(TypeError) as info:
        call(s)
    assert str(info.value) == message
    assert s.get_plots() == {}


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        PlotStore(1)


def test_pickle_and_copy():
    s = PlotStore()
    s.add_plot(T1, "b", 1.5)
    s.add_plot(T2, "a", None)
    s.add_plot(T1, "a", 2)
    for clone in (pickle.loads(pickle.dumps(s)), pickle.loads(pickle.dumps(s, protocol=0)), copy.deepcopy(s)):
        assert type(clone) is PlotStore
        plots = clone.get_plots()
        assert isinstance(plots, collections.defaultdict) and plots.default_factory is dict
        assert list(plots) == ["b", "a"] and list(plots["a"]) == [T2, T1]
        assert plots == s.get_plots() and plots is not s.get_plots()
        clone.add_plot(T2, "c", 3)
        assert "c" not in s.get_plots()
    shallow = copy.copy(s)
    assert shallow.get_plots() is s.get_plots()


def test_subclass():
    class Mine(PlotStore):
        pass

    m = Mine()
    m.add_plot(T1, "a", 1)
    assert m.get_plots() == {"a": {T1: 1}}
    assert pickle.loads(pickle.dumps(PlotStore())).get_plots() == {}
