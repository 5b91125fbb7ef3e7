// The package's memoising decorator factory and its process-wide registry of
// cached functions, plus the two text shims used by message translation.
//
// Caches are those of functools.lru_cache: each decorated function is also
// appended to `cached_functions` so the host can drop every memoised result
// with one call to clear_all_cached_functions().
//
// Written against the C API: the decorator objects behave like the inner
// function a Python factory would return (name, qualname, module, repr), and
// the module functions carry text signatures for inspect.
#include <Python.h>

#include "toolkit/capi_module.hpp"
#include "toolkit/heaptype.hpp"
#include "toolkit/pycompat.hpp"

namespace {

// Used twice: as the module's own name in kModuleDef and as the `__module__` of each decorator
// object, so the two cannot drift apart.
const char* const kModuleName = "talvery.utils.vintari";

// Per-module references, filled by init_module and released by state_clear. The `s_` members are
// interned strings made once, so that lookups at call time need not build a new string.
struct State {
  PyObject* decorator_type;
  PyObject* s_cached_functions;
  PyObject* s_origin_lru_cache;
  PyObject* s_cache_clear;
  PyObject* s_decode;
  PyObject* s_utf8;
};

inline State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// Module global lookup, as the body of a Python function would do it.
PyObject* global(PyObject* module, PyObject* key) { return tv::capi::global(PyModule_GetDict(module), key); }

// ------------------------------------------------------------ decorator

// What lru_cache(*args, **kwargs) returns: keeps the arguments and the module.
struct Decorator {
  PyObject_HEAD
  PyObject* module;
  PyObject* args;    // tuple
  PyObject* kwargs;  // dict
};

// A decorator holds its module and arbitrary caller arguments, so it can sit in a reference cycle,
// for example when it is stored as an attribute of something it refers to. The collector finds
// such cycles through these visits.
int decorator_traverse(PyObject* self, visitproc visit, void* arg) {
  Decorator* d = reinterpret_cast<Decorator*>(self);
  Py_VISIT(d->module);
  Py_VISIT(d->args);
  Py_VISIT(d->kwargs);
#if PY_VERSION_HEX >= 0x03090000
  // From Python 3.9 an instance of a heap type must report the reference it owns to its type;
  // before that version the visit must be absent.
  Py_VISIT(Py_TYPE(self));
#endif
  return 0;
}

// Breaks cycles for the collector. Py_CLEAR nulls each field before dropping the reference, so
// code run by the drop cannot meet a dangling pointer.
int decorator_clear(PyObject* self) {
  Decorator* d = reinterpret_cast<Decorator*>(self);
  Py_CLEAR(d->module);
  Py_CLEAR(d->args);
  Py_CLEAR(d->kwargs);
  return 0;
}

// decorator(func): (1) origin_lru_cache(*args, **copy of kwargs), (2) applied
// to func, (3) appended to cached_functions, (4) returned. Both module
// attributes are read at each call, so replacing them takes effect.
PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  Decorator* d = reinterpret_cast<Decorator*>(self);
  if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "decorator() takes no keyword arguments");
    return nullptr;
  }
  if (PyTuple_GET_SIZE(args) != 1) {
    PyErr_Format(PyExc_TypeError, "decorator() takes exactly one argument (%zd given)", PyTuple_GET_SIZE(args));
    return nullptr;
  }
  PyObject* func = PyTuple_GET_ITEM(args, 0);
  State* st = state(d->module);

  PyObject* origin = global(d->module, st->s_origin_lru_cache);
  if (!origin) return nullptr;
  // The lookup result is borrowed from the module dict. The call below can run Python code that
  // rebinds the name, so a reference is held until it returns.
  Py_INCREF(origin);
  // The callee gets its own dict, so one decorator object can be applied to several functions and
  // start from the same keyword arguments each time.
  PyObject* kw = PyDict_Copy(d->kwargs);
  if (!kw) {
    Py_DECREF(origin);
    return nullptr;
  }
  // For `lru_cache(maxsize=2)` the kept args are `()` and kwargs `{"maxsize": 2}`, so this calls
  // `origin_lru_cache(maxsize=2)`; the result is then called with func to give the cached
  // function.
  PyObject* factory = PyObject_Call(origin, d->args, kw);
  Py_DECREF(kw);
  Py_DECREF(origin);
  if (!factory) return nullptr;
  PyObject* cached = PyObject_CallOneArg(factory, func);
  Py_DECREF(factory);
  if (!cached) return nullptr;

  // Looked up only after the cached function exists. From here on a failure drops that function
  // and raises, so the caller never receives one that was not registered.
  PyObject* registry = global(d->module, st->s_cached_functions);
  if (!registry) {
    Py_DECREF(cached);
    return nullptr;
  }
  Py_INCREF(registry);
  int rc;
  // Only an exact list takes the direct route; a list subclass or other container may define its
  // own `append`, which must then be honoured.
  if (PyList_CheckExact(registry)) {
    rc = PyList_Append(registry, cached);
  } else {
    // one-argument call: a tuple result must be appended whole
    PyObject* append = PyUnicode_InternFromString("append");
    PyObject* r = append ? PyObject_CallMethodOneArg(registry, append, cached) : nullptr;
    Py_XDECREF(append);
    rc = r ? 0 : -1;
    Py_XDECREF(r);
  }
  Py_DECREF(registry);
  if (rc < 0) {
    Py_DECREF(cached);
    return nullptr;
  }
  // The caller gets this reference while the registry keeps another, so a registered function and
  // its cache stay alive until the entry is removed, even if the caller drops it.
  return cached;
}

PyObject* decorator_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function lru_cache.<locals>.decorator at %p>", self);
}

PyObject* decorator_name(PyObject*, void*) { return PyUnicode_FromString("decorator"); }
PyObject* decorator_qualname(PyObject*, void*) { return PyUnicode_FromString("lru_cache.<locals>.decorator"); }
PyObject* decorator_module(PyObject*, void*) { return PyUnicode_FromString(kModuleName); }
// inspect.Signature of `(func, /)`, built on request.
PyObject* decorator_signature(PyObject*, void*) {
  PyObject* inspect = PyImport_ImportModule("inspect");
  if (!inspect) return nullptr;
  PyObject* parameter = PyObject_GetAttrString(inspect, "Parameter");
  PyObject* signature = PyObject_GetAttrString(inspect, "Signature");
  Py_DECREF(inspect);
  // Each step runs only if the one before gave an object, so the first failure falls through to
  // the shared cleanup and null is returned with its exception set.
  PyObject* kind = parameter ? PyObject_GetAttrString(parameter, "POSITIONAL_ONLY") : nullptr;
  PyObject* param = kind ? PyObject_CallFunction(parameter, "sO", "func", kind) : nullptr;
  // The `[O]` format builds a one-element list, making the call `Signature([param])`.
  PyObject* result = (param && signature) ? PyObject_CallFunction(signature, "[O]", param) : nullptr;
  Py_XDECREF(param);
  Py_XDECREF(kind);
  Py_XDECREF(signature);
  Py_XDECREF(parameter);
  return result;
}

// No entry has a setter, so these attributes are read-only from Python.
PyGetSetDef kDecoratorGetSet[] = {
    {"__name__", decorator_name, nullptr, nullptr, nullptr},
    {"__qualname__", decorator_qualname, nullptr, nullptr, nullptr},
    {"__module__", decorator_module, nullptr, nullptr, nullptr},
    {"__signature__", decorator_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kDecoratorSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(decorator_call)},
    {Py_tp_repr, reinterpret_cast<void*>(decorator_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(decorator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(decorator_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tv::gc_dealloc)},
    {Py_tp_getset, kDecoratorGetSet},
    {Py_tp_doc, const_cast<char*>("Wrap a function in the standard LRU cache and register the cached function.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed. Py_TPFLAGS_HAVE_GC goes together with
// the traverse and clear slots and with allocation through PyObject_GC_New.
PyType_Spec kDecoratorSpec = {
    "talvery.utils.vintari.decorator", sizeof(Decorator), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kDecoratorSlots,
};

// ------------------------------------------------------ module functions

PyObject* lru_cache(PyObject* module, PyObject* args, PyObject* kwargs) {
  State* st = state(module);
  PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(st->decorator_type);
  // Copied before the object is allocated, so nothing can fail between allocation and the filling
  // of its fields. The arguments are not checked here: a bad one raises only when the decorator is
  // applied.
  PyObject* kept = kwargs ? PyDict_Copy(kwargs) : PyDict_New();
  if (!kept) return nullptr;
  Decorator* d = PyObject_GC_New(Decorator, tp);
  if (!d) {
    Py_DECREF(kept);
    return nullptr;
  }
  d->module = Py_NewRef(module);
  d->args = Py_NewRef(args);
  d->kwargs = kept;
  // Tracking comes last because PyObject_GC_New leaves the fields uninitialised, and a collection
  // must not traverse them in that state.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(d));
  return reinterpret_cast<PyObject*>(d);
}

// Calls `cache_clear()` on each entry in registry order. The first entry that raises ends the
// walk, leaving later caches as they were.
PyObject* clear_all_cached_functions(PyObject* module, PyObject*) {
  PyObject* registry = global(module, state(module)->s_cached_functions);
  if (!registry) return nullptr;
  Py_INCREF(registry);
  // Walk the live list by index, as a for-loop over it would.
  PyObject* it = PyObject_GetIter(registry);
  Py_DECREF(registry);
  if (!it) return nullptr;
  PyObject* fn;
  while ((fn = PyIter_Next(it))) {
    PyObject* r = PyObject_CallMethodNoArgs(fn, state(module)->s_cache_clear);
    Py_DECREF(fn);
    if (!r) {
      Py_DECREF(it);
      return nullptr;
    }
    Py_DECREF(r);
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error, so only the error indicator tells
  // them apart.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* to_utf8(PyObject*, PyObject* string) { return Py_NewRef(string); }

// `b"abc"` becomes `"abc"`, while a str, which has no `decode`, comes back as the same object.
// Malformed bytes raise UnicodeDecodeError, which is not an AttributeError and so reaches the
// caller.
PyObject* from_utf8(PyObject* module, PyObject* string) {
  State* st = state(module);
  PyObject* decode = PyObject_GetAttr(string, st->s_decode);
  PyObject* res = nullptr;
  if (decode) {
    res = PyObject_CallOneArg(decode, st->s_utf8);
    Py_DECREF(decode);
  }
  if (res) return res;
  // No decode(), or one that fails with AttributeError: not bytes, unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  return Py_NewRef(string);
}

// The lru_cache function takes three parameters, unlike a plain PyCFunction, hence the cast;
// METH_KEYWORDS makes the interpreter call it with all three. The text before `--` in each
// docstring becomes the signature.
PyMethodDef kMethods[] = {
    {"lru_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(lru_cache)),
     METH_VARARGS | METH_KEYWORDS,
     "lru_cache(*args, **kwargs)\n--\n\n"
     "Return a decorator that memoises a function with functools.lru_cache(*args, **kwargs)\n"
     "and records the cached function in cached_functions."},
    {"clear_all_cached_functions", clear_all_cached_functions, METH_NOARGS,
     "clear_all_cached_functions()\n--\n\n"
     "Empty the cache of every registered function; the entries stay registered."},
    {"to_utf8", to_utf8, METH_O, "to_utf8(string, /)\n--\n\nReturn the argument itself."},
    {"from_utf8", from_utf8, METH_O,
     "from_utf8(string, /)\n--\n\n"
     "Decode bytes as UTF-8; anything without a usable decode() comes back unchanged."},
    {nullptr, nullptr, 0, nullptr},
};

int state_traverse(PyObject* module, visitproc visit, void* arg) {
  State* st = state(module);
  // The collector may visit the module before its state has been allocated.
  if (!st) return 0;
  // The strings are not visited because they refer to no other object and cannot form a cycle.
  Py_VISIT(st->decorator_type);
  return 0;
}

int state_clear(PyObject* module) {
  State* st = state(module);
  if (!st) return 0;
  Py_CLEAR(st->decorator_type);
  Py_CLEAR(st->s_cached_functions);
  Py_CLEAR(st->s_origin_lru_cache);
  Py_CLEAR(st->s_cache_clear);
  Py_CLEAR(st->s_decode);
  Py_CLEAR(st->s_utf8);
  return 0;
}

// May run after the collector has already called state_clear; the fields are null by then, so the
// second pass does nothing.
void state_free(void* module) { state_clear(static_cast<PyObject*>(module)); }

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, kModuleName, "Memoisation registry over functools.lru_cache, and text-encoding shims.",
    sizeof(State),         kMethods,    nullptr,
    state_traverse,        state_clear, state_free,
};

bool init_module(PyObject* m) {
  State* st = state(m);
  st->decorator_type = PyType_FromSpec(&kDecoratorSpec);
  st->s_cached_functions = PyUnicode_InternFromString("cached_functions");
  st->s_origin_lru_cache = PyUnicode_InternFromString("origin_lru_cache");
  st->s_cache_clear = PyUnicode_InternFromString("cache_clear");
  st->s_decode = PyUnicode_InternFromString("decode");
  st->s_utf8 = PyUnicode_InternFromString("utf-8");
  // The six results are checked together. Whatever was created before a failure stays in the state
  // and is released when the module is destroyed.
  if (!st->decorator_type || !st->s_cached_functions || !st->s_origin_lru_cache || !st->s_cache_clear ||
      !st->s_decode || !st->s_utf8)
    return false;

  // The first two attribute names must match the interned strings above, since decorator_call and
  // clear_all_cached_functions find them by those names.
  return tv::capi::add_object(m, "cached_functions", PyList_New(0)) &&
         tv::capi::add_object(m, "origin_lru_cache", tv::capi::import_attr("functools", "lru_cache")) &&
         tv::capi::add_object(m, "signature", tv::capi::import_attr("inspect", "signature"));
}

}  // namespace

PyMODINIT_FUNC PyInit_vintari(void) {
  PyObject* m = PyModule_Create(&kModuleDef);
  if (!m) return nullptr;
  if (!init_module(m)) {
    // Dropping the only reference destroys the half-built module, and state_free then releases the
    // partly filled state.
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
