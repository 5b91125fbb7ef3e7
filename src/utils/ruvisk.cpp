// deep_update: recursive in-place merge of one mapping into another. Nested
// mappings present on both sides merge; anything else is stored as is (not
// copied), so a mapping taken over is shared with the source.
#include <pybind11/pybind11.h>

#include "toolkit/boundary.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/pyref.hpp"
#include "toolkit/unpack.hpp"

namespace py = pybind11;

namespace {

// Builds a Python extension module with one function, which folds one mapping into another. The
// entry point binds two arguments, fetches the Mapping class from the module and hands all three
// to a recursive helper. Failure travels back as false with a Python exception set, which the
// entry point turns into a null return.
const char* const kModuleName = "talvery.utils.ruvisk";

using tv::Ref;

// Entries stored before a failure stay in to_dict; nothing is rolled back. Example: {"a": {"x":
// 1}, "b": 2} merged into {"a": {"y": 3}} leaves {"a": {"y": 3, "x": 1}, "b": 2}.
bool merge(PyObject* mapping_abc, PyObject* from_dict, PyObject* to_dict) {
  Ref items(PyObject_CallMethod(from_dict, "items", nullptr));
  if (!items) return false;
  Ref it(PyObject_GetIter(items.get()));
  if (!it) return false;
  for (;;) {
    Ref item(PyIter_Next(it.get()));
    // PyIter_Next returns null both at the end and on error; only the pending exception tells them
    // apart.
    if (!item) return !PyErr_Occurred();
    PyObject *k, *v;
    if (!tv::unpack_pair(item.get(), &k, &v)) return false;
    Ref key(k), value(v);

    bool nested = false;
    Ref keys(PyObject_CallMethod(to_dict, "keys", nullptr));
    if (!keys) return false;
    int present = PySequence_Contains(keys.get(), key.get());
    if (present < 0) return false;
    if (present) {
      Ref held(PyObject_GetItem(to_dict, key.get()));
      if (!held) return false;
      int held_is_map = PyObject_IsInstance(held.get(), mapping_abc);
      if (held_is_map < 0) return false;
      if (held_is_map) {
        int value_is_map = PyObject_IsInstance(value.get(), mapping_abc);
        if (value_is_map < 0) return false;
        nested = value_is_map != 0;
      }
    }
    if (nested) {
      // The held mapping is changed in place, so it needs no storing back under the key.
      Ref target(PyObject_GetItem(to_dict, key.get()));
      if (!target) return false;
      // Turns runaway nesting, such as mappings that contain themselves, into RecursionError
      // instead of a stack overflow.
      if (Py_EnterRecursiveCall(" in deep_update")) return false;
      bool ok = merge(mapping_abc, value.get(), target.get());
      Py_LeaveRecursiveCall();
      if (!ok) return false;
    } else if (PyObject_SetItem(to_dict, key.get(), value.get()) < 0) {
      return false;
    }
  }
}

PyObject* deep_update(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"from_dict", "to_dict"};
  PyObject* a[2];
  if (!tv::bind_args("deep_update", names, 2, 2, args, nargs, kwnames, a)) return nullptr;
  // `Mapping` is read from the module at each call, as a module global would be.
  PyObject* mapping_abc = tv::capi::global(PyModule_GetDict(module), "Mapping");
  if (!mapping_abc) return nullptr;
  // The merge runs Python code that may rebind Mapping, so hold a reference until it ends.
  Ref keep(Py_NewRef(mapping_abc));
  if (!merge(mapping_abc, a[0], a[1])) return nullptr;
  Py_RETURN_NONE;
}

// The function object keeps a pointer to this definition, hence static storage.
PyMethodDef kDeepUpdate = {"deep_update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(deep_update)),
                           METH_FASTCALL | METH_KEYWORDS,
                           "deep_update(from_dict, to_dict)\n--\n\n"
                           "Merge from_dict into to_dict in place: mappings held on both sides merge\n"
                           "recursively, every other value replaces what to_dict holds."};

}  // namespace

PYBIND11_MODULE(ruvisk, m) {
  m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");
  py::str modname(kModuleName);
  // Passing m as self is what gives deep_update its module argument.
  m.attr("deep_update") = tv::steal(PyCFunction_NewEx(&kDeepUpdate, m.ptr(), modname.ptr()));
}
