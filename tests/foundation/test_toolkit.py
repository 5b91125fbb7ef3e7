"""The internal binding toolkit, through the private module that exposes it."""
import functools
import gc
import inspect
import logging
import os
import pickle
import re
import subprocess
import sys
import weakref

import pytest

import talvery._toolkit as tk
from talvery.const import EXC_TYPE


# ---- published functions: binding by Python's rules ---------------------------

def _named(fn, name="fn"):
    """Give a reference function the name CPython reports in its errors."""
    fn.__code__ = fn.__code__.replace(co_name=name)
    fn.__name__ = fn.__qualname__ = name
    return fn


def _r_mixed(a, b, /, c, d=4, *args, e, f=6, **kwargs):
    return dict(locals())


def _r_plain(a, b=2):
    return dict(locals())


def _r_kwonly(a, *, b, c=3):
    return dict(locals())


def _r_posonly(a, b, /, c=3):
    return dict(locals())


def _r_star(*args):
    return dict(locals())


def _r_none():
    return dict(locals())


def _r_many(a, b, c, d, *, e, f, g):
    return dict(locals())


def _r_one(x):
    return dict(locals())


def _r_posonly_kw(a, /, **kw):
    return dict(locals())


REFERENCES = [_r_mixed, _r_plain, _r_kwonly, _r_posonly, _r_star, _r_none, _r_many, _r_one, _r_posonly_kw]


def _param_texts(fn):
    """The def-line shaped parameter list of a Python function."""
    texts, defaults = [], {}
    params = list(inspect.signature(fn).parameters.values())
    P = inspect.Parameter
    for i, p in enumerate(params):
        if p.kind is P.KEYWORD_ONLY and not any(q.kind is P.VAR_POSITIONAL for q in params[:i]) and \
                (i == 0 or params[i - 1].kind is not P.KEYWORD_ONLY):
            texts.append("*")
        if p.kind is P.VAR_POSITIONAL:
            texts.append("*" + p.name)
        elif p.kind is P.VAR_KEYWORD:
            texts.append("**" + p.name)
        else:
            texts.append(p.name)
        if p.default is not P.empty:
            defaults[p.name] = p.default
        if p.kind is P.POSITIONAL_ONLY and (i + 1 == len(params) or params[i + 1].kind is not P.POSITIONAL_ONLY):
            texts.append("/")
    return texts, defaults


def _published_twin(ref, name="fn"):
    texts, defaults = _param_texts(ref)
    return tk.make_function(name, texts, defaults)


CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4, 5, 6, 7, 8), {}),
    ((), {"a": 1}),
    ((), {"x": 1}),
    ((1,), {"a": 1}),
    ((1,), {"b": 5}),
    ((1, 2), {"b": 5}),
    ((1, 2), {"c": 3}),
    ((1, 2), {"c": 3, "e": 5}),
    ((1, 2, 3), {"e": 5, "zz": 0}),
    ((1,), {"zz": 0}),
    ((1, 2, 3), {"a": 1, "b": 2}),
    ((1, 2, 3, 4, 5), {"e": 1}),
    ((1, 2, 3, 4, 5), {"b": 1, "c": 2}),
    ((1, 2, 3, 4), {"e": 1, "f": 2, "g": 3}),
    ((1, 2), {"e": 1}),
    ((1, 2, 3, 4, 5, 6), {"e": 1}),
    ((), {"args": 1, "kwargs": 2}),
    ((1,), {"kw": 1}),
]


def _outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


@pytest.mark.parametrize("ref", REFERENCES, ids=lambda r: r.__name__)
def test_binding_matches_python(ref):
    ref = _named(ref)
    pub = _published_twin(ref)
    assert str(inspect.signature(pub)) == str(inspect.signature(ref))
    for args, kwargs in CALLS:
        assert _outcome(pub, args, kwargs) == _outcome(ref, args, kwargs), (args, kwargs)


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, "fn() missing 1 required positional argument: 'x'"),
    ((1,), {"y": 2}, "fn() got an unexpected keyword argument 'y'"),
    ((1, 2), {}, "fn() takes 1 positional argument but 2 were given"),
    ((1,), {"x": 2}, "fn() got multiple values for argument 'x'"),
])
def test_cpython_error_messages(args, kwargs, message):
    pub = tk.make_function("fn", ["x"])
    with pytest.raises(TypeError) as info:
        pub(*args, **kwargs)
    assert str(info.value) == message


def test_mixed_signature_and_values():
    sig = inspect.signature(tk.mixed)
    assert str(sig) == "(a, b, /, c, d=4, *args, e, f=6, **kwargs)"
    assert tk.mixed.__signature__ is sig
    assert tk.mixed(1, 2, 3, 4, 5, e=6, g=7) == {
        "a": 1, "b": 2, "c": 3, "d": 4, "e": 6, "f": 6, "args": (5,), "kwargs": {"g": 7}}
    assert tk.mixed.__defaults__ == (4,)
    assert tk.mixed.__kwdefaults__ == {"f": 6}
    assert tk.no_args() == "done"
    assert tk.no_args.__defaults__ is None and tk.no_args.__kwdefaults__ is None
    with pytest.raises(TypeError, match=r"no_args\(\) takes 0 positional arguments but 1 was given"):
        tk.no_args(1)


def test_defaults_are_shared_objects():
    default = []
    pub = tk.make_function("fn", ["x", "acc"], {"acc": default})
    assert pub(1)["acc"] is default
    assert pub.__defaults__[0] is default


def test_getcallargs_matches_python():
    ref = _named(_r_mixed)
    pub = _published_twin(ref)
    for args, kwargs in [((1, 2, 3), {"e": 5}), ((1, 2, 3, 4, 5), {"e": 5, "q": 1})]:
        assert inspect.getcallargs(pub, *args, **kwargs) == inspect.getcallargs(ref, *args, **kwargs)


def test_attributes_like_a_function():
    f = tk.mixed
    assert f.__name__ == "mixed"
    assert f.__qualname__ == "mixed"
    assert f.__module__ == "talvery._toolkit"
    assert f.__doc__ == "Binds a, b by position, c, d either way, e, f by keyword."
    assert tk.no_args.__doc__ is None
    assert repr(f).startswith("<function mixed at 0x")
    assert callable(f) and inspect.isroutine(f)
    assert vars(f) == {}


def test_writable_attributes_and_dict():
    f = tk.make_function("fn", ["x"])
    f.__name__ = "renamed"
    f.__qualname__ = "Outer.renamed"
    f.__module__ = "elsewhere"
    f.__doc__ = "doc"
    f.extra = 1
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__, f.extra) == \
        ("renamed", "Outer.renamed", "elsewhere", "doc", 1)
    assert vars(f) == {"extra": 1}
    # errors name the function by its current name
    with pytest.raises(TypeError, match="renamed"):
        f()
    with pytest.raises(TypeError):
        f.__name__ = 3
    with pytest.raises(TypeError):
        del f.__qualname__
    f.__dict__ = {"a": 2}
    assert f.a == 2
    with pytest.raises(TypeError):
        f.__dict__ = 5


def test_functools_wraps_over_a_published_function():
    @functools.wraps(tk.mixed)
    def wrapper(*args, **kwargs):
        return tk.mixed(*args, **kwargs)

    assert wrapper.__wrapped__ is tk.mixed
    assert wrapper.__name__ == "mixed" and wrapper.__module__ == "talvery._toolkit"
    assert wrapper.__doc__ == tk.mixed.__doc__
    assert inspect.signature(wrapper) == inspect.signature(tk.mixed)
    assert inspect.unwrap(wrapper) is tk.mixed


def test_published_function_as_wrapper():
    def original(x, y=1):
        """The original."""

    original.tag = "kept"
    pub = tk.make_function("fn", ["*args", "**kwargs"])
    assert functools.update_wrapper(pub, original) is pub
    assert pub.__wrapped__ is original
    assert pub.__name__ == "original" and pub.__doc__ == "The original."
    assert pub.tag == "kept"
    assert inspect.unwrap(pub) is original


def test_binds_as_method_in_a_class():
    method = tk.make_function("Holder.m", ["self", "x", "y"], {"y": 0})

    class Holder:
        m = method

    h = Holder()
    assert Holder.m is method
    assert Holder.__dict__["m"].__get__(None, Holder) is method
    assert h.m(1) == {"self": h, "x": 1, "y": 0}
    assert h.m(1, y=2)["y"] == 2
    assert str(inspect.signature(h.m)) == "(x, y=0)"
    assert inspect.getcallargs(h.m, 5) == {"self": h, "x": 5, "y": 0}

    class Ref:
        def m(self, x, y=0):
            pass

    Ref.m.__qualname__ = "Holder.m"  # 3.10 on name the qualified name, 3.9 the plain one
    for args in [(), (1, 2, 3)]:
        with pytest.raises(TypeError) as got:
            h.m(*args)
        with pytest.raises(TypeError) as want:
            Ref().m(*args)
        assert str(got.value) == str(want.value)


def test_class_methods_and_properties_from_builder():
    P = tk.Point
    p = P(1, 2, z=3)
    assert (p.args, p.kwargs) == ((1, 2), {"z": 3})
    assert str(inspect.signature(P)) == "(*args, **kwargs)"
    assert p.where(5) == (p, 5, 0)
    assert P.where.__qualname__ == "Point.where"
    assert P.kind == "point" and p.kind_upper == "POINT"
    assert p.label is None
    p.label = 7
    assert p.label == "7"
    for name in ("label", "kind_upper"):
        prop = vars(P)[name]
        assert isinstance(prop, property)
        assert prop.__doc__ is None
    with pytest.raises(AttributeError):
        p.kind_upper = "x"
    assert pickle.loads(pickle.dumps(P.where)) is P.where


def test_builder_def_accepts_constructor_and_setstate():
    Pair = tk.Pair
    assert str(inspect.signature(Pair)) == "(first, second=2, *, tag=None)"
    assert Pair.__init__.__qualname__ == "Pair.__init__" and Pair.__init__.__doc__ == "A pair of values."
    assert vars(Pair(1)) == {"first": 1, "second": 2, "tag": None}
    assert vars(Pair(1, second=3, tag="t")) == {"first": 1, "second": 3, "tag": "t"}
    assert Pair(1, 2).swapped() == (2, 1)
    for call, message in [((), "missing 1 required positional argument: 'first'"),
                          ((1, 2, 3), "takes from 2 to 3 positional arguments but 4 were given")]:
        with pytest.raises(TypeError, match=re.escape(message)):
            Pair(*call)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        Pair(1, x=1)
    # a plain object as self, not a registered type's instance
    with pytest.raises(AttributeError):
        Pair.__init__(5, 1)

    restored = Pair.__new__(Pair)
    restored.__setstate__({"first": 9})
    assert vars(restored) == {"first": 9}
    assert str(inspect.signature(Pair.__setstate__)) == "(self, state)"
    with pytest.raises(TypeError):
        restored.__setstate__(5)

    bag = tk.Bag(1, 2, k=3)
    assert (bag.args, bag.kwargs) == ((1, 2), {"k": 3})
    assert str(inspect.signature(tk.Bag)) == "(*args, **kwargs)"


def test_builder_takes_the_most_derived_metaclass_of_all_bases():
    import abc
    import enum

    class Plain(object):
        pass

    class Abstract(abc.ABC):
        pass

    cls = tk.build_class("Mixed", (Plain, Abstract))
    assert type(cls) is abc.ABCMeta
    assert cls.__mro__[1:3] == (Plain, Abstract)
    assert (cls.__module__, cls.__qualname__) == ("talvery._toolkit", "Mixed")
    with pytest.raises(TypeError, match="metaclass conflict"):
        tk.build_class("Clash", (Abstract, enum.Enum))

    # the namespace comes from that metaclass too: an enum needs its own
    class Base(enum.Enum):
        pass

    mixed_enum = tk.build_class("MixedEnum", (Plain, Base))
    assert type(mixed_enum) is type(Base) and list(mixed_enum) == []


@pytest.mark.parametrize("fn", [tk.mixed, tk.no_args, tk.Point.where])
def test_pickle_by_reference(fn):
    assert fn.__reduce__() == fn.__qualname__
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, proto)) is fn


def test_unreachable_function_does_not_pickle():
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(tk.make_function("not_in_module", ["x"]))


@pytest.mark.parametrize("params,defaults", [
    (["a", "b"], {"a": 1}),
    (["a", "a"], {}),
    (["a", "*args", "args"], {}),
    (["*"], {}),
    (["/", "a"], {}),
    (["a", "/", "/"], {}),
    (["*", "a", "/"], {}),
    (["**kw", "a"], {}),
    (["a", "**kw", "/"], {}),
    (["*args", "/"], {}),
    (["*", "*", "a"], {}),
    (["*a", "*b"], {}),
    (["*a"], {"*a": 1}),
    (["a", "*", "b"], {"*": 1}),
    (["a b"], {}),
    ([""], {}),
])
def test_invalid_parameter_lists_are_refused(params, defaults):
    with pytest.raises(ValueError):
        tk.make_function("bad", params, defaults)


def test_function_cycles_are_collected():
    f = tk.make_function("fn", ["x"], {"x": []})
    f.me = f
    f.__defaults__[0].append(f)
    ref = weakref.ref(f)
    del f
    gc.collect()
    assert ref() is None


# ---- heap types from slots -------------------------------------------------------

class _HeapBase:
    pass


@pytest.mark.parametrize("bases,mro", [(None, (object,)), (_HeapBase, (_HeapBase, object)),
                                       ((_HeapBase,), (_HeapBase, object))], ids=["none", "one", "tuple"])
def test_heap_type_keeps_its_signature_over_any_bases(bases, mro):
    cls = tk.heap_type(bases)
    assert cls.__mro__[1:] == mro
    assert cls.__text_signature__ == "(a, b=1)"
    assert str(inspect.signature(cls)) == "(a, b=1)"


def test_heap_type_frees_its_doc_as_the_interpreter_does():
    # the debug allocator aborts on a doc freed through another allocator than it came from
    code = ("import gc, weakref, talvery._toolkit as tk\n"
            "refs = [weakref.ref(tk.heap_type()) for _ in range(3)]\n"
            "gc.collect()\n"
            "assert all(r() is None for r in refs)\n"
            "print('ok')\n")
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


# ---- C++ exceptions crossing the boundary ----------------------------------------

CPP_THROWS = [
    ("runtime", RuntimeError, "runtime failure"),
    ("value", ValueError, "value failure"),
    ("key", KeyError, "key failure"),
    ("index", IndexError, "index failure"),
    ("invalid", ValueError, "invalid failure"),
    ("overflow", OverflowError, "overflow failure"),
    ("memory", MemoryError, None),
    ("python", LookupError, "python failure"),
    ("other", RuntimeError, None),
]

BOUNDARIES = {
    "published function": tk.cpp_throw,
    "pybind11": tk.cpp_throw_pybind11,
    "call_guarded": tk.cpp_throw_call_guarded,
    "status_guarded": tk.cpp_throw_status_guarded,
    "lazy iterator": lambda kind: next(tk.cpp_throw_on_next(kind)),
}


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("kind, exc, message", CPP_THROWS)
def test_cpp_exceptions_leave_every_boundary_as_the_same_python_error(boundary, kind, exc, message):
    with pytest.raises(exc) as raised:
        BOUNDARIES[boundary](kind)
    assert type(raised.value) is exc
    if message is not None:
        assert str(raised.value).strip("'") == message


@pytest.mark.parametrize("kind, exc, message", CPP_THROWS)
def test_rethrow_as_python_hands_on_the_python_error(kind, exc, message):
    error = tk.cpp_throw_rethrown(kind)
    assert type(error) is exc
    if message is not None:
        assert str(error).strip("'") == message


def test_lazy_iterator_ends_after_a_cpp_exception():
    it = tk.cpp_throw_on_next("index")
    with pytest.raises(IndexError):
        next(it)
    assert list(it) == []


# ---- lazy iterators ----------------------------------------------------------------

def test_lazy_iterator_does_no_work_before_first_next():
    log = []
    it = tk.lazy_range(2, log)
    assert log == []
    assert iter(it) is it
    assert next(it) == 0
    assert log == ["init", 0]
    assert list(it) == [1]
    assert log == ["init", 0, 1, "end"]
    # exhausted for good: the producer is not asked again
    assert next(it, "done") == "done"
    assert log == ["init", 0, 1, "end"]


def test_lazy_iterate_reads_source_on_first_next():
    calls = []

    def source():
        calls.append(1)
        return {"a", "b"} if len(calls) == 1 else {"zzz"}

    it = tk.lazy_over(source, str.upper)
    assert calls == []
    assert sorted(it) == ["A", "B"]
    assert calls == [1]


def test_lazy_iterator_exception_ends_iteration():
    def source():
        raise KeyError("no universe")

    it = tk.lazy_over(source)
    with pytest.raises(KeyError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)

    def items():
        yield 1
        raise ValueError("midway")

    it = tk.lazy_over(items)
    assert next(it) == 1
    with pytest.raises(ValueError, match="midway"):
        next(it)
    assert list(it) == []

    with pytest.raises(TypeError):
        next(tk.lazy_over(lambda: 5))


def test_lazy_iterator_refuses_reentry():
    holder = []

    def transform(v):
        return next(holder[0])

    it = tk.lazy_over(lambda: [1, 2], transform)
    holder.append(it)
    with pytest.raises(ValueError, match="already executing"):
        next(it)


class _Log(list):
    """A list that can be weakly referenced."""


class _Source:
    def __init__(self, items):
        self.items = items

    def __call__(self):
        return self.items


def _collected(ref):
    gc.collect()
    return ref() is None


def test_lazy_iterators_are_seen_by_the_collector():
    log = _Log()
    it = tk.lazy_range(2, log)
    assert gc.is_tracked(it)
    assert any(log in r for r in gc.get_referents(it) if isinstance(r, tuple))


@pytest.mark.parametrize("advance", [0, 1, 5])
def test_cycle_through_lazy_range_is_freed(advance):
    log = _Log()
    log.it = tk.lazy_range(3, log)
    for _ in range(advance):
        next(log.it, None)
    ref = weakref.ref(log)
    del log
    assert _collected(ref)


@pytest.mark.parametrize("transform", [None, str])
def test_cycle_through_lazy_over_source_is_freed(transform):
    source = _Source([1, 2])
    source.it = tk.lazy_over(source, transform)
    ref = weakref.ref(source)
    del source
    assert _collected(ref)


def test_cycle_through_lazy_over_transform_is_freed():
    source = _Source([1, 2])
    source.it = tk.lazy_over(lambda: [1], source)
    ref = weakref.ref(source)
    del source
    assert _collected(ref)


def test_cycle_through_the_iterated_source_is_freed():
    class Box:
        def __iter__(self):
            return self

        def __next__(self):
            return 1

    box = Box()
    pending = [box]
    box.it = tk.lazy_over(pending.pop)   # once started, only the walk holds the box
    assert next(box.it) == 1 and pending == []
    ref = weakref.ref(box)
    del box
    assert _collected(ref)


def test_held_objects_are_released_at_the_end_and_on_errors():
    gc.disable()
    try:
        source = _Source([1])
        ref = weakref.ref(source)
        it = tk.lazy_over(source)
        del source
        assert ref() is not None
        assert list(it) == [1] and ref() is None

        source = _Source(5)   # not iterable
        ref = weakref.ref(source)
        it = tk.lazy_over(source)
        del source
        with pytest.raises(TypeError):
            next(it)
        assert ref() is None

        log = _Log()
        ref = weakref.ref(log)
        it = tk.lazy_range(1, log)
        del log
        assert list(it) == [0] and ref() is None
    finally:
        gc.enable()


@pytest.mark.parametrize("make", [lambda log: tk.lazy_range(2, log),
                                  lambda log: tk.lazy_over(_Source(log))])
def test_cleared_iterator_is_exhausted(make):
    log = _Log([7])
    ref = weakref.ref(log)
    it = make(log)
    tk.lazy_clear(it)
    assert next(it, "end") == "end" and list(it) == []
    assert log == [7]   # nothing ran
    del log
    assert ref() is None

    log = _Log([7])
    it = make(log)
    next(it)
    tk.lazy_clear(it)
    tk.lazy_clear(it)
    assert list(it) == []


def test_iterator_cleared_mid_call_returns_the_value_then_ends():
    holder = []

    def transform(v):
        tk.lazy_clear(holder[0])
        return v * 10

    it = tk.lazy_over(lambda: [1, 2, 3], transform)
    holder.append(it)
    assert next(it) == 10
    assert list(it) == []


def test_lazy_clear_refuses_other_objects():
    with pytest.raises(TypeError, match="not a lazy iterator"):
        tk.lazy_clear(iter([1]))
    with pytest.raises(TypeError, match="not a lazy iterator"):
        tk.lazy_clear(None)


def test_non_keeping_forms_behave_alike():
    it = tk.lazy_count(3)
    assert gc.is_tracked(it)
    assert list(it) == [(1, 0), (1, 1), (1, 2)]
    assert next(it, "end") == "end"
    assert list(tk.lazy_over_range(3)) == [0, 1, 2]
    assert list(tk.lazy_over_range(3, True)) == [0, 1, 4]
    it = tk.lazy_over_range(-1)
    with pytest.raises(ValueError, match="negative count"):
        next(it)
    assert list(it) == []


# ---- exception helpers -------------------------------------------------------------

def test_with_handled_sets_and_restores_exc_info():
    exc = ValueError("handled")
    seen = tk.with_handled(exc, lambda: sys.exc_info())
    assert seen[0] is ValueError and seen[1] is exc
    assert sys.exc_info() == (None, None, None)

    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        assert tk.with_handled(exc, lambda: sys.exc_info()[1]) is exc
        assert sys.exc_info()[1] is outer

    def failing():
        raise RuntimeError("inside")

    with pytest.raises(RuntimeError):
        tk.with_handled(exc, failing)
    assert sys.exc_info() == (None, None, None)


def test_with_handled_feeds_logger_exception():
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger("talvery.test.toolkit")
    logger.propagate = False
    handler = Collect()
    logger.addHandler(handler)
    try:
        try:
            raise ZeroDivisionError("boom")
        except ZeroDivisionError as e:
            caught = e
        tk.with_handled(caught, lambda: logger.exception("failed"))
    finally:
        logger.removeHandler(handler)
    (record,) = records
    assert record.exc_info[1] is caught
    assert record.exc_info[2] is caught.__traceback__


def test_raise_in_context_sets_context():
    context = ValueError("first")
    new = KeyError("second")
    with pytest.raises(KeyError) as info:
        tk.raise_in_context(new, context)
    assert info.value is new
    assert new.__context__ is context
    assert new.__cause__ is None and not new.__suppress_context__

    # inside an unrelated except block the given context still wins
    try:
        raise IndexError("unrelated")
    except IndexError:
        with pytest.raises(RuntimeError) as info:
            tk.raise_message_in_context("third", context)
    assert info.value.args == ("third",)
    assert info.value.__context__ is context

    with pytest.raises(LookupError) as info:
        tk.raise_in_context(LookupError, context)
    assert info.value.__context__ is context
    with pytest.raises(TypeError):
        tk.raise_in_context(3, context)


def test_bare_not_implemented_error():
    with pytest.raises(NotImplementedError) as info:
        tk.raise_not_implemented()
    assert info.value.args == ()
    assert str(info.value) == ""


def _thrower(exc):
    def throw():
        raise exc
    return throw


def test_only_exception_family_is_caught():
    e = ValueError("v")
    assert tk.catch_exception(_thrower(e)) is e
    assert tk.catch_exception(lambda: 5) == 5
    for base in (KeyboardInterrupt(), SystemExit(2), GeneratorExit()):
        with pytest.raises(type(base)) as info:
            tk.catch_exception(_thrower(base))
        assert info.value is base


def test_reraise_keeps_object_and_traceback():
    raised = ValueError("x")

    def fail():
        raise raised

    with pytest.raises(ValueError) as info:
        tk.tag_and_reraise(fail)
    assert info.value is raised
    assert raised.talvery_exc is EXC_TYPE.SYSTEM_EXC
    assert info.traceback[-1].name == "fail"

    user = ValueError()
    user.talvery_exc = EXC_TYPE.USER_EXC
    with pytest.raises(ValueError):
        tk.tag_and_reraise(_thrower(user))
    assert user.talvery_exc is EXC_TYPE.USER_EXC

    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        tk.tag_and_reraise(_thrower(interrupt))
    assert not hasattr(interrupt, "talvery_exc")


def test_tag_helper_first_tag_wins():
    e = ValueError()
    assert tk.exception_tag(e) is EXC_TYPE.NOTSET
    assert tk.tag(e, "USER_EXC") is e
    assert tk.tag(e, "SYSTEM_EXC").talvery_exc is EXC_TYPE.USER_EXC
    assert tk.tag(e, "SYSTEM_EXC", True).talvery_exc is EXC_TYPE.SYSTEM_EXC
    assert tk.exception_tag(e) is EXC_TYPE.SYSTEM_EXC
    with pytest.raises(AttributeError):
        tk.tag(None, "USER_EXC")


# ---- late binding --------------------------------------------------------------------

def test_late_attr_reads_current_value(monkeypatch):
    import talvery.const as const
    assert tk.late_attr("talvery.const", "NIGHT_TRADING_NS") is const.NIGHT_TRADING_NS
    replacement = ["XX"]
    monkeypatch.setattr(const, "NIGHT_TRADING_NS", replacement)
    assert tk.late_attr("talvery.const", "NIGHT_TRADING_NS") is replacement
    with pytest.raises(AttributeError, match="module 'talvery.const' has no attribute 'NOPE'"):
        tk.late_attr("talvery.const", "NOPE")
