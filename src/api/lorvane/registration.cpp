// Registration of API functions and the classification of the exceptions
// that leave them.
//
// The classification wrapper is a toolkit wrapper over the published
// callable: a call goes straight through, and only when it raises does the
// classification below run. VXInvalidArgument and what is not an Exception
// pass untouched; a TypeError whose call does not bind to the body's
// parameters is the caller's (USER_EXC); any other untagged exception is the
// system's (SYSTEM_EXC); the first tag wins. The exception leaves as the same
// object with its traceback. Errors raised while classifying leave in its
// place, chained to it as Python chains an error raised in an except block.
#include <unordered_set>

#include "api/lorvane/lorvane.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/unpack.hpp"

namespace lorvane {

namespace {

constexpr const char* kStateName = "talvery.api.lorvane.classification";

// The wrapper's state: a capsule holding the module's shared names.
PyObject* make_state(const ApiPtr& api) {
  auto* held = new ApiPtr(api);
  PyObject* capsule = PyCapsule_New(
      held, kStateName, [](PyObject* c) { delete static_cast<ApiPtr*>(PyCapsule_GetPointer(c, kStateName)); });
  if (!capsule) {
    delete held;
    throw py::error_already_set();
  }
  return capsule;
}

// inspect.getcallargs(unwrapper(func), *args, **kwargs): true when the call's
// arguments bind to the body's parameters, false on a TypeError anywhere in
// the probe (lookups and unwrapper included); other errors propagate.
bool arguments_bind(const Api& api, PyObject* func, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  try {
    py::object getcallargs = tv::attr(api.g.get(api.n.inspect), api.n.getcallargs);
    py::object body = tv::call(api.g.get(api.n.unwrapper), py::handle(func));
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> argv(static_cast<std::size_t>(1 + nargs + nkw));
    argv[0] = body.ptr();
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) argv[static_cast<std::size_t>(1 + i)] = args[i];
    tv::steal(PyObject_Vectorcall(getcallargs.ptr(), argv.data(), static_cast<size_t>(1 + nargs), kwnames));
    return true;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) return false;
    throw;
  }
}

// getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET) == EXC_TYPE.NOTSET
bool untagged(const Api& api, py::handle exc) {
  const Names& n = api.n;
  py::object name = api.g.get(n.EXC_EXT_NAME);
  py::object dflt = tv::attr(api.g.get(n.EXC_TYPE), n.NOTSET);
  py::object tag = tv::lookup_attr(exc, name);
  return tv::equals(tag ? tag : dflt, tv::attr(api.g.get(n.EXC_TYPE), n.NOTSET));
}

// Runs with the target's error pending; leaves it (classified) or the error
// raised while classifying it, chained to it, as pending.
PyObject* classify(PyObject* state, PyObject* func, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  py::object exc = tv::fetch_error();
  if (!exc) return nullptr;
  try {
    auto* held = static_cast<ApiPtr*>(PyCapsule_GetPointer(state, kStateName));
    if (!held) throw py::error_already_set();
    const Api& api = **held;
    const Names& n = api.n;
    // Whatever runs here sees `exc` as the exception being handled, so an
    // error it raises chains to it as in an except block.
    tv::HandledException handling(exc);
    if (!tv::except_matches(exc, api.g.get(n.VXInvalidArgument)) &&
        PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception)) {
      bool blamed_on_caller = false;
      if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TypeError)) {
        // the triple of the exception being handled, taken before the probe
        py::object handled = tv::call_method(api.g.get(n.sys), n.exc_info);
        if (!arguments_bind(api, func, args, nargsf, kwnames)) {
          std::vector<py::object> triple = tv::unpack(handled, 3);
          py::object value = tv::call_method(triple[1], n.with_traceback, triple[2]);
          py::object raised = tv::call(api.g.get(n.patch_user_exc), value);
          if (raised.ptr() != exc.ptr()) tv::raise_in_context(raised, exc);
          blamed_on_caller = true;
        }
      }
      if (!blamed_on_caller && untagged(api, exc)) tv::call(api.g.get(n.patch_system_exc), exc);
    }
  } catch (...) {
    tv::set_error_from_current_exception();
    py::object raised = tv::fetch_error();
    if (!raised) return nullptr;
    py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(raised.ptr()));
    if (!context) tv::set_context(raised, exc);
    tv::restore_error(raised);
    return nullptr;
  }
  tv::restore_error(exc);
  return nullptr;
}

[[noreturn]] void raise_wrapper_loop(py::handle func) {
  py::object text = py::str("wrapper loop when unwrapping {!r}").attr("format")(func);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw py::error_already_set();
}

}  // namespace

void define_registration(py::module_& m, const ApiPtr& api) {
  py::object state = tv::steal(make_state(api));
  tv::def(m, "decorate_api_exc", {"func"}, [api](tv::Call& c) -> py::object {
    const Names& n = api->n;
    py::handle func = c[0];
    // the marker walk; a chain that comes back on itself is refused as
    // inspect.unwrap refuses it, rather than walked forever
    std::vector<py::object> chain{py::reinterpret_borrow<py::object>(func)};
    std::unordered_set<PyObject*> seen{func.ptr()};
    const std::size_t limit = static_cast<std::size_t>(Py_GetRecursionLimit());
    py::object f = py::reinterpret_borrow<py::object>(func);
    while (true) {
      py::object marker = tv::lookup_attr(f, n.marker);
      if (marker && tv::truthy(marker)) return py::reinterpret_borrow<py::object>(func);
      py::object inner = tv::lookup_attr(f, n.wrapped_);
      if (!inner || inner.is_none()) break;
      if (seen.count(inner.ptr()) || chain.size() >= limit) raise_wrapper_loop(func);
      seen.insert(inner.ptr());
      chain.push_back(inner);
      f = inner;
    }
    return tv::call(api->g.get(n.api_exc_patch), func);
  });

  tv::def(m, "api_exc_patch", {"func"}, [api, state](tv::Call& c) -> py::object {
    const Names& n = api->n;
    py::handle func = c[0];
    if (!tv::isinstance(func, api->g.get(n.FunctionType))) return py::reinterpret_borrow<py::object>(func);
    py::object deco = tv::make_wrapper(func, state, classify);
    return tv::call(tv::call(api->g.get(n.wraps), func), deco);
  });

  tv::def(m, "register_api", {"name", "func"}, [api](tv::Call& c) {
    api->g.set(c[0], c[1]);
    tv::call_method(api->g.get(api->n.all), api->n.append, c[0]);
  });

  tv::def(m, "export_as_api", {"func"}, [api](tv::Call& c) -> py::object {
    const Names& n = api->n;
    py::object func = py::reinterpret_borrow<py::object>(c[0]);
    tv::call_method(api->g.get(n.all), n.append, tv::attr(func, n.name_));
    if (tv::isinstance(func, api->g.get(n.FunctionType))) func = tv::call(api->g.get(n.decorate_api_exc), func);
    api->g.set(tv::attr(func, n.name_), func);
    return func;
  });
}

}  // namespace lorvane
