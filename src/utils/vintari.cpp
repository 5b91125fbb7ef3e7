// The package's memoising decorator factory and its process-wide registry of
// cached functions, plus the two text shims used by message translation.
//
// Caches are those of functools.lru_cache: each decorated function is also
// appended to `cached_functions` so the host can drop every memoised result
// with one call to clear_all_cached_functions().
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

const char* kDecoratorDoc =
    "decorator(func, /)\n--\n\n"
    "Wrap func in the standard LRU cache and register the cached function.";

// `decorator(func)`: builds the cache through the module's `origin_lru_cache`
// (looked up at each call, so a replacement takes effect) and registers it.
py::object apply_decorator(py::module_ mod, const py::tuple& args, const py::dict& kwargs, py::object func) {
  py::object origin = mod.attr("origin_lru_cache");
  py::dict kw_copy = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
  if (!kw_copy) throw py::error_already_set();
  PyObject* factory = PyObject_Call(origin.ptr(), args.ptr(), kw_copy.ptr());
  if (!factory) throw py::error_already_set();
  py::object factory_obj = py::reinterpret_steal<py::object>(factory);
  py::object cached = factory_obj(func);
  py::object registry = mod.attr("cached_functions");
  registry.attr("append")(cached);
  return cached;
}

PyObject* from_utf8_impl(PyObject* arg) {
  PyObject* decode = PyObject_GetAttrString(arg, "decode");
  if (!decode) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    Py_INCREF(arg);
    return arg;
  }
  PyObject* res = PyObject_CallFunction(decode, "s", "utf-8");
  Py_DECREF(decode);
  if (!res) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    Py_INCREF(arg);
    return arg;
  }
  return res;
}

}  // namespace

PYBIND11_MODULE(vintari, m) {
  py::module_ functools = py::module_::import("functools");
  py::module_ inspect = py::module_::import("inspect");

  m.attr("cached_functions") = py::list();
  m.attr("origin_lru_cache") = functools.attr("lru_cache");
  m.attr("signature") = inspect.attr("signature");

  // The decorator closes over the module object (not a C++ static), so the
  // registry and the factory it reads are always the module's current ones.
  py::module_ mod = m;
  m.def(
      "lru_cache",
      [mod](py::args args, py::kwargs kwargs) -> py::object {
        py::tuple kept_args = args;
        py::dict kept_kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
        if (!kept_kwargs) throw py::error_already_set();
        py::cpp_function deco(
            [mod, kept_args, kept_kwargs](py::object func) {
              return apply_decorator(mod, kept_args, kept_kwargs, std::move(func));
            },
            py::name("decorator"), py::arg("func"), py::pos_only(), py::doc(kDecoratorDoc));
        return std::move(deco);
      },
      "Return a decorator that memoises a function with functools.lru_cache(*args, **kwargs)\n"
      "and records the cached function in cached_functions.");

  m.def(
      "clear_all_cached_functions",
      [mod]() {
        py::object registry = mod.attr("cached_functions");
        // Index-based walk: the list is read live, as a Python for-loop would.
        for (Py_ssize_t i = 0;; ++i) {
          Py_ssize_t n = PyObject_Length(registry.ptr());
          if (n < 0) throw py::error_already_set();
          if (i >= n) break;
          py::object fn = registry[py::int_(i)];
          fn.attr("cache_clear")();
        }
      },
      "Empty the cache of every registered function; the entries stay registered.");

  m.def(
      "to_utf8", [](py::object string) { return string; }, py::arg("string"), py::pos_only(),
      "Return the argument unchanged.");

  m.def(
      "from_utf8",
      [](py::object string) -> py::object {
        PyObject* r = from_utf8_impl(string.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
      },
      py::arg("string"), py::pos_only(),
      "Decode bytes as UTF-8; anything without a usable decode() comes back unchanged.");
}
