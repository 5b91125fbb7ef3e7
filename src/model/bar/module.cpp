// talvery.model.bar: the module, its imports and constants, and the state
// its two classes are bound to. BarObject is in bar_object.cpp, BarMap in
// bar_map.cpp, what they share in state.hpp.
#include <pybind11/pybind11.h>

#include "model/bar/state.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/pyimport.hpp"

namespace py = pybind11;
using namespace bar_module;

// Fills the module's namespace first, then a second, private state module that holds its own
// references to the objects both classes use. The class builders run last because they read the
// interned keys and names from that state. Later name lookups go through `module_dict`, the live
// namespace, so rebinding a name there reaches the classes.
PYBIND11_MODULE(bar, m) {
  py::module_ np = py::module_::import("numpy");
  m.attr("np") = np;
  m.attr("ExecutionContext") = tv::import_from("talvery.execution_context", "ExecutionContext");
  m.attr("Environment") = tv::import_from("talvery.environment", "Environment");
  tv::import_names(m, "talvery.const", {"RUN_TYPE", "EXECUTION_PHASE", "BAR_STATUS"});
  m.attr("convert_int_to_datetime") = tv::import_from("talvery.utils.nuvaret", "convert_int_to_datetime");
  m.attr("_") = tv::import_from("talvery.utils.i18n", "gettext");
  m.attr("system_log") = tv::import_from("talvery.utils.logger", "system_log");
  m.attr("patch_user_exc") = tv::import_from("talvery.utils.exception", "patch_user_exc");

  py::list names;
  py::dict nan_dict;
  // kNumNames is 16, so prev_close at index 16 enters neither NAMES nor NANDict, though the loop
  // over kNumKeys below interns it as the 17th key.
  for (size_t i = 0; i < kNumNames; ++i) {
    names.append(py::str(kKeys[i]));
    nan_dict[py::str(kKeys[i])] = np.attr("nan");
  }
  m.attr("NAMES") = names;
  m.attr("NANDict") = nan_dict;

  py::object statemod = tv::steal(PyModule_Create(&kStateDef));
  State* st = state_of(statemod.ptr());
  // PyModule_GetDict lends its reference, so the state takes one of its own; the slots below get
  // theirs through release(), and state_clear drops them all.
  st->module_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
  st->layouts = tv::steal(PyDict_New()).release().ptr();
  st->np_isnan = py::object(np.attr("isnan")).release().ptr();
  st->np_dot = py::object(np.attr("dot")).release().ptr();
  st->nan = py::object(np.attr("nan")).release().ptr();
  st->zero = tv::steal(PyLong_FromLong(0)).release().ptr();
  st->million = tv::steal(PyLong_FromLong(1000000)).release().ptr();
  for (size_t i = 0; i < kNumKeys; ++i) st->keys[i] = tv::interned_ref(kKeys[i]);
  for (size_t i = 0; i < nNumNames; ++i) st->names[i] = tv::interned_ref(kNames[i]);

  make_bar_type(statemod.ptr());
  make_map_type(statemod.ptr());
  m.attr("BarObject") = py::handle(st->bar_type);
  m.attr("BarMap") = py::handle(st->map_type);
}
