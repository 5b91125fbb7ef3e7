import collections
import enum

import pytest

from talvery.utils import repr as tvrepr
from talvery.utils.repr import (
    dict_repr,
    iter_properties_of_class,
    properties,
    property_repr,
    slots,
    slots_repr,
)


class Calls(object):
    """Counts getter runs by property name."""

    def __init__(self):
        self.counts = collections.Counter()

    def prop(self, name, value):
        def getter(inst):
            self.counts[name] += 1
            return value
        return property(getter)


# -- printed form ----------------------------------------------------------------


def test_property_repr_prints_class_name_and_public_properties():
    class Foo(object):
        __repr__ = property_repr

        def __init__(self):
            self.plain_attribute = "not a property"

        @property
        def a(self):
            return 1

        @property
        def b(self):
            return "x"

        @property
        def _hidden(self):
            raise AssertionError("private properties are never read")

        def method(self):
            pass

    foo = Foo()
    assert repr(foo) == "Foo({'a': 1, 'b': 'x'})"
    assert str(foo) == repr(foo)
    assert property_repr(foo) == "Foo({'a': 1, 'b': 'x'})"
    assert properties(foo) == {"a": 1, "b": "x"}
    assert type(properties(foo)) is dict


def test_object_without_public_properties_prints_empty_dict():
    class Foo(object):
        __repr__ = property_repr

    assert repr(Foo()) == "Foo({})"
    assert property_repr(object()) == "object({})"


def test_values_print_by_their_own_repr():
    class Color(enum.Enum):
        RED = 1

        def __repr__(self):
            return "%s.%s" % (self.__class__.__name__, self._name_)

    class Inner(object):
        __repr__ = property_repr

        @property
        def n(self):
            return 2

    class Outer(object):
        __repr__ = property_repr

        @property
        def color(self):
            return Color.RED

        @property
        def inner(self):
            return Inner()

        @property
        def items(self):
            return ["a", None]

    assert repr(Outer()) == "Outer({'color': Color.RED, 'inner': Inner({'n': 2}), 'items': ['a', None]})"


def test_class_name_is_read_through_dunder_class():
    class Shown(object):
        @property
        def shown(self):
            return 1

    class Disguised(object):
        __class__ = property(lambda self: Shown)
        shown = 5

        @property
        def own(self):
            return 2

    # the name and the classes walked come from __class__; values from the object
    assert property_repr(Disguised()) == "Shown({'shown': 5})"


# -- properties: classes, exclusion lists, overrides --------------------------------


def test_keys_come_class_by_class_along_the_mro():
    class Base(object):
        @property
        def z_base(self):
            return "base"

    class Mixin(object):
        @property
        def m(self):
            return "mixin"

    class Child(Base, Mixin):
        @property
        def b(self):
            return "child-b"

        @property
        def a(self):
            return "child-a"

    assert list(properties(Child())) == ["b", "a", "z_base", "m"]


def test_excluded_property_is_not_read():
    calls = Calls()

    class Account(object):
        __abandon_properties__ = ["old"]
        old = calls.prop("old", 0)
        cash = calls.prop("cash", 10)

    assert properties(Account()) == {"cash": 10}
    assert calls.counts == {"cash": 1}


def test_inherited_exclusion_list_applies_to_a_subclass_without_one():
    calls = Calls()

    class Base(object):
        __abandon_properties__ = ["legacy"]

    class Child(Base):
        legacy = calls.prop("legacy", 0)
        value = calls.prop("value", 1)

    assert properties(Child()) == {"value": 1}
    assert "legacy" not in calls.counts


def test_exclusion_list_is_that_of_the_class_being_walked():
    class Base(object):
        __abandon_properties__ = []

        @property
        def shared(self):
            return "from base"

    class Child(Base):
        __abandon_properties__ = ["shared"]

        @property
        def shared(self):
            return "from child"

    # Child's list hides its own definition only; Base defines it too and does
    # not list it, so the name is printed, read through the instance
    assert properties(Child()) == {"shared": "from child"}


def test_exclusion_list_only_needs_the_in_test():
    class NamesStartingWithX(object):
        def __contains__(self, name):
            return name.startswith("x")

    class Foo(object):
        __abandon_properties__ = NamesStartingWithX()

        @property
        def xa(self):
            return 1

        @property
        def ya(self):
            return 2

    assert properties(Foo()) == {"ya": 2}


def test_override_is_printed_once_and_read_for_each_defining_class():
    calls = Calls()

    class Base(object):
        first = calls.prop("base.first", "base")
        value = calls.prop("base.value", "base")

    class Child(Base):
        value = calls.prop("child.value", "child")

    # the key keeps the place of its first insertion (Child's block); both
    # lookups go through the instance, so Child's getter runs twice
    assert list(properties(Child()).items()) == [("value", "child"), ("first", "base")]
    assert calls.counts == {"child.value": 2, "base.first": 1}


def test_underscore_names_are_skipped_whatever_the_lists_hold():
    class Foo(object):
        __abandon_properties__ = ["visible"]

        @property
        def _private(self):
            raise AssertionError("never read")

        @property
        def visible(self):
            return 1

    assert properties(Foo()) == {}


def test_property_subclasses_count_as_properties():
    class cached(property):
        pass

    class Foo(object):
        value = cached(lambda self: 3)

    assert properties(Foo()) == {"value": 3}


# -- properties: positions and __simple_object__ --------------------------------------


def test_positions_print_as_the_list_of_their_keys():
    class Account(object):
        __repr__ = property_repr

        @property
        def positions(self):
            return collections.OrderedDict([("B.XSHE", object()), ("A.XSHG", object())])

    assert properties(Account()) == {"positions": ["B.XSHE", "A.XSHG"]}
    assert repr(Account()) == "Account({'positions': ['B.XSHE', 'A.XSHG']})"


def test_positions_without_keys_raise_attribute_error():
    class Account(object):
        @property
        def positions(self):
            return [1, 2]

    with pytest.raises(AttributeError):
        properties(Account())


def test_value_offering_simple_object_is_printed_as_its_result():
    class Trade(object):
        __repr__ = property_repr
        __simple_object__ = properties

        @property
        def price(self):
            return 10.5

        @property
        def amount(self):
            return 100

    class Holder(object):
        __repr__ = property_repr

        @property
        def trade(self):
            return Trade()

    trade = Trade()
    assert trade.__simple_object__() == {"price": 10.5, "amount": 100}
    assert properties(Holder()) == {"trade": {"price": 10.5, "amount": 100}}
    assert repr(Holder()) == "Holder({'trade': {'price': 10.5, 'amount': 100}})"


@pytest.mark.parametrize("error", [AttributeError, RuntimeError, KeyError, ValueError])
def test_failing_simple_object_lookup_prints_the_value_itself(error):
    class Touchy(object):
        def __getattr__(self, name):
            raise error(name)

        def __repr__(self):
            return "Touchy()"

    class Holder(object):
        @property
        def value(self):
            return self._value

    holder = Holder()
    holder._value = Touchy()
    assert properties(holder) == {"value": holder._value}
    assert property_repr(holder) == "Holder({'value': Touchy()})"


def test_errors_of_getters_and_simple_object_calls_propagate():
    class Broken(object):
        __repr__ = property_repr

        @property
        def value(self):
            raise KeyError("no value")

    with pytest.raises(KeyError, match="no value"):
        repr(Broken())

    class BadSimple(object):
        def __simple_object__(self):
            raise ZeroDivisionError("simple")

    class Holder(object):
        @property
        def value(self):
            return BadSimple()

    with pytest.raises(ZeroDivisionError, match="simple"):
        properties(Holder())


def test_exclusion_list_lookup_errors_other_than_attribute_error_propagate():
    class Meta(type):
        @property
        def __abandon_properties__(cls):
            raise ValueError("list unavailable")

    class Foo(object, metaclass=Meta):
        @property
        def a(self):
            return 1

    with pytest.raises(ValueError, match="list unavailable"):
        properties(Foo())


def test_self_referencing_property_raises_recursion_error():
    class Loop(object):
        __repr__ = property_repr

        @property
        def me(self):
            return self

    with pytest.raises(RecursionError):
        repr(Loop())


# -- slots and dict forms --------------------------------------------------------------


def test_slots_repr_prints_slots_in_declaration_order():
    class Point(object):
        __slots__ = ("b", "a")
        __repr__ = slots_repr

    p = Point()
    p.a, p.b = 1, 2
    assert repr(p) == "Point({'b': 2, 'a': 1})"
    assert slots(p) == {"b": 2, "a": 1}


def test_slots_repr_raises_for_an_unset_slot():
    class Point(object):
        __slots__ = ["a", "b"]

    p = Point()
    p.a = 1
    with pytest.raises(AttributeError):
        slots_repr(p)


def test_slots_reads_the_most_derived_declaration_only():
    class Base(object):
        __slots__ = ("a",)

    class Child(Base):
        __slots__ = ("b",)

    c = Child()
    c.a, c.b = 1, 2
    assert slots_repr(c) == "Child({'b': 2})"


def test_dict_repr_keeps_public_instance_attributes():
    class Foo(object):
        __repr__ = dict_repr

        @property
        def prop(self):
            return "not an instance attribute"

    foo = Foo()
    foo.b = [1]
    foo._hidden = 2
    foo.a = "x"
    assert repr(foo) == "Foo({'b': [1], 'a': 'x'})"


def test_dict_repr_of_object_without_dict_raises():
    with pytest.raises(AttributeError):
        dict_repr(1)


# -- iter_properties_of_class -----------------------------------------------------------


def test_iter_properties_of_class_yields_own_properties_in_namespace_order():
    class Base(object):
        @property
        def inherited(self):
            return 0

    class Foo(Base):
        x = 1

        @property
        def second(self):
            return 0

        def method(self):
            pass

        @property
        def _first_private(self):
            return 0

    class Empty(Base):
        pass

    it = iter_properties_of_class(Foo)
    assert iter(it) is it
    assert list(it) == ["second", "_first_private"]
    assert list(it) == []
    assert list(iter_properties_of_class(Empty)) == []
    assert list(iter_properties_of_class(object)) == []


def test_iter_properties_of_class_does_no_work_before_first_advance():
    it = iter_properties_of_class(5)   # an int has no namespace of its own
    with pytest.raises(TypeError, match=r"vars\(\) argument"):   # as vars(5) refuses it
        next(it)
    # a generator that raised is finished
    with pytest.raises(StopIteration):
        next(it)


def test_a_class_holding_its_own_property_walk_is_freed():
    import gc
    import weakref

    class Foo(object):
        @property
        def a(self):
            return 0

        @property
        def b(self):
            return 0

    Foo.walk = iter_properties_of_class(Foo)
    assert next(Foo.walk) == "a"
    ref = weakref.ref(Foo)
    del Foo
    gc.collect()
    assert ref() is None


def test_iter_properties_of_class_refuses_reentry():
    class Reenter(object):
        def __get__(self, inst, owner):
            return next(owner.walk)

    class Foo(object):
        x = Reenter()

    Foo.walk = iter_properties_of_class(Foo)
    with pytest.raises(ValueError, match="already executing"):
        next(Foo.walk)
    assert list(Foo.walk) == []
    del Foo.walk


# -- calling conventions ----------------------------------------------------------------


@pytest.mark.parametrize("name", ["property_repr", "slots_repr", "dict_repr", "properties", "slots",
                                  "iter_properties_of_class"])
def test_functions_take_exactly_one_positional_argument(name):
    fn = getattr(tvrepr, name)
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(object, object)
    with pytest.raises(TypeError):
        fn(inst=object)


@pytest.mark.parametrize("name, text", [("property_repr", "(inst, /)"), ("properties", "(inst, /)"),
                                        ("iter_properties_of_class", "(cls, /)")])
def test_functions_carry_their_signatures(name, text):
    import inspect
    assert str(inspect.signature(getattr(tvrepr, name))) == text


def test_printing_functions_bind_as_methods():
    class Foo(object):
        p = property_repr
        d = dict_repr
        props = properties

        @property
        def a(self):
            return 1

    foo = Foo()
    assert foo.p() == "Foo({'a': 1})"
    assert foo.d() == "Foo({})"
    assert foo.props() == {"a": 1}
