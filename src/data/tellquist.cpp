// InstrumentStore: the bundle's instrument list, one Instrument per record of
// instruments.pk.
//
// The pickle comes from outside the package, and a pickle can name any
// callable to run while it loads. It is read with an unpickler that resolves
// only the globals plain data needs (sets, byte strings, numpy scalars and
// dtypes under both numpy 1 and numpy 2 module names); any other global is
// refused with UnpicklingError before anything of it runs.
#include <pybind11/pybind11.h>

#include <string>

#include "lib/pyclass.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "talvery.data.tellquist";

bool is_builtins(const std::string& module) { return module == "builtins" || module == "__builtin__"; }

bool is_numpy_multiarray(const std::string& module) {
  return module == "numpy.core.multiarray" || module == "numpy._core.multiarray";
}

// numpy 2 keeps the scalar reconstructor in numpy._core, numpy 1 in numpy.core;
// the numpy 2 alias of the old name warns, so the real module is used.
py::object numpy_multiarray() {
  PyObject* mod = PyImport_ImportModule("numpy._core.multiarray");
  if (mod) return py::reinterpret_steal<py::object>(mod);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
  PyErr_Clear();
  return py::module_::import("numpy.core.multiarray");
}

// The object a permitted global names, or a null object when it is refused.
py::object resolve(const std::string& module, const std::string& name) {
  if (is_builtins(module)) {
    if (name == "set" || name == "frozenset" || name == "bytearray" || name == "complex")
      return py::module_::import("builtins").attr(name.c_str());
    return py::object();
  }
  if (module == "_codecs" && name == "encode") return py::module_::import("_codecs").attr("encode");
  if (module == "numpy" && name == "dtype") return py::module_::import("numpy").attr("dtype");
  if (is_numpy_multiarray(module) && name == "scalar") return numpy_multiarray().attr("scalar");
  return py::object();
}

[[noreturn]] void refuse(py::handle pickle, const std::string& module, const std::string& name) {
  std::string msg = "instrument data may hold plain values only; global '" + module + "." + name +
                    "' is not allowed";
  PyErr_SetString(pickle.attr("UnpicklingError").ptr(), msg.c_str());
  throw py::error_already_set();
}

py::object plain_data_unpickler(py::module_ pickle) {
  tv::ClassBuilder cls(kModule, "PlainDataUnpickler", py::make_tuple(pickle.attr("Unpickler")));
  cls.attr("__doc__", py::str("An unpickler that builds plain data and refuses every other global."));
  cls.method(
      "find_class", {"self", "module", "name"},
      [pickle](tv::Call& c) -> py::object {
        if (!PyUnicode_Check(c[1].ptr()) || !PyUnicode_Check(c[2].ptr()))
          refuse(pickle, py::str(c[1]).cast<std::string>(), py::str(c[2]).cast<std::string>());
        std::string module = c[1].cast<std::string>(), name = c[2].cast<std::string>();
        py::object found = resolve(module, name);
        if (!found) refuse(pickle, module, name);
        return found;
      },
      "Return the permitted global module.name; raise UnpicklingError for any other.");
  return cls.build();
}

}  // namespace

PYBIND11_MODULE(tellquist, m) {
  m.doc() = "The instrument list of the bundle.";
  py::module_ pickle = py::module_::import("pickle");
  m.attr("pickle") = pickle;
  m.attr("Instrument") = py::module_::import("talvery.model.instrument").attr("Instrument");
  py::module_ mod = m;
  // Held by the constructor only: the module defines one class.
  py::object unpickler = plain_data_unpickler(pickle);

  tv::ClassBuilder cls(kModule, "InstrumentStore", py::tuple());
  cls.method(
      "__init__", {"self", "f"},
      [mod, unpickler](tv::Call& c) {
        py::object open = py::module_::import("builtins").attr("open");
        py::object file = open(c[1], "rb");
        py::object loaded;
        try {
          loaded = unpickler(file).attr("load")();
        } catch (py::error_already_set&) {
          // the file is closed before the loader's error goes on; a failure
          // of close itself must not replace that error
          PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
          if (r) {
            Py_DECREF(r);
          } else {
            PyErr_Clear();
          }
          throw;
        }
        file.attr("close")();
        py::object instrument = mod.attr("Instrument");
        py::list instruments;
        for (py::handle record : loaded) instruments.append(instrument(record));
        py::setattr(c[0], "_instruments", instruments);
      },
      "Load the instrument records of the pickle at path f.");
  cls.method(
      "get_all_instruments", {"self"}, [](tv::Call& c) { return c[0].attr("_instruments"); },
      "The list of every Instrument, the same list object on every call.");
  m.attr("InstrumentStore") = cls.build();
}
