// InstrumentStore: the bundle's instrument list, one Instrument per record of
// instruments.pk.
//
// The pickle comes from outside the package, and a pickle can name any
// callable to run while it loads. It is read with an unpickler that resolves
// only the globals plain data needs (sets, byte strings, numpy scalars and
// dtypes under both numpy 1 and numpy 2 module names); any other global is
// refused with UnpicklingError before anything of it runs.
//
// A pickle also sets a dtype's state as it likes, and numpy takes a state
// whose fields, sizes or flags disagree with each other: a scalar read
// through such a dtype reads outside its bytes. Scalars are therefore built
// over a dtype made afresh from the pickled one's type code, and every dtype
// the loaded data holds must be a plain one that its type code rebuilds.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "lib/pyclass.hpp"
#include "lib/pycompat.hpp"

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

[[noreturn]] void refuse_value(py::handle pickle, const std::string& what) {
  std::string msg = "instrument data may hold plain values only; " + what;
  PyErr_SetString(pickle.attr("UnpicklingError").ptr(), msg.c_str());
  throw py::error_already_set();
}

// The dtype rebuilt from `dt`'s type code, or a null object when `dt` is not
// a plain scalar type (structured, sub-array, object) or does not agree with
// its rebuilt form.
py::object fresh_dtype(py::handle np, py::handle dt) {
  py::object dtype_type = np.attr("dtype");
  int is = PyObject_IsInstance(dt.ptr(), dtype_type.ptr());
  if (is < 0) throw py::error_already_set();
  if (!is) return py::object();
  if (!dt.attr("names").is_none() || !dt.attr("fields").is_none() || !dt.attr("subdtype").is_none())
    return py::object();
  std::string kind = py::str(dt.attr("kind")).cast<std::string>();
  if (kind.size() != 1 || std::string("biufcmMSUV").find(kind[0]) == std::string::npos) return py::object();
  py::object fresh;
  try {
    fresh = dtype_type(dt.attr("str"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();
  }
  const char* same[] = {"itemsize", "alignment", "flags", "kind", "str"};
  for (const char* name : same)
    if (!fresh.attr(name).equal(dt.attr(name))) return py::object();
  if (fresh.attr("hasobject").cast<bool>() || !fresh.attr("names").is_none()) return py::object();
  return fresh;
}

// numpy's scalar reconstructor over a rebuilt dtype.
py::object checked_scalar(py::module_ pickle) {
  return tv::function(kModule, "scalar", {"dtype", "*args"}, [pickle](tv::Call& c) -> py::object {
    py::object np = py::module_::import("numpy");
    py::object fresh = fresh_dtype(np, c[0]);
    if (!fresh) refuse_value(pickle, "a numpy scalar of " + py::repr(c[0]).cast<std::string>() + " is not allowed");
    py::tuple rest = c.varargs;
    py::tuple args(1 + py::len(rest));
    args[0] = fresh;
    for (std::size_t i = 0; i < py::len(rest); ++i) args[1 + i] = rest[i];
    return numpy_multiarray().attr("scalar")(*args);
  });
}

// Byte strings of the old protocols arrive as _codecs.encode(text, "latin1");
// other codecs (and the modules their lookup imports) are not needed.
py::object latin1_encode(py::module_ pickle) {
  return tv::function(kModule, "encode", {"obj", {"encoding", "utf-8"}, {"errors", "strict"}},
                      [pickle](tv::Call& c) -> py::object {
                        if (!PyUnicode_Check(c[0].ptr()) || !PyUnicode_Check(c[1].ptr()))
                          refuse_value(pickle, "_codecs.encode is allowed for latin-1 texts only");
                        std::string enc = c[1].cast<std::string>();
                        if (enc != "latin1" && enc != "latin-1")
                          refuse_value(pickle, "the codec '" + enc + "' is not allowed");
                        return py::module_::import("_codecs").attr("encode")(c[0], "latin1", c[2]);
                      });
}

// The object a permitted global names, or a null object when it is refused.
py::object resolve(const std::string& module, const std::string& name, py::handle scalar, py::handle encode) {
  if (is_builtins(module)) {
    if (name == "set" || name == "frozenset" || name == "bytearray" || name == "complex")
      return py::module_::import("builtins").attr(name.c_str());
    return py::object();
  }
  if (module == "_codecs" && name == "encode") return py::reinterpret_borrow<py::object>(encode);
  if (module == "numpy" && name == "dtype") return py::module_::import("numpy").attr("dtype");
  if (is_numpy_multiarray(module) && name == "scalar") return py::reinterpret_borrow<py::object>(scalar);
  return py::object();
}

// Every dtype held anywhere in the loaded containers must be a plain one;
// walked without recursion, so deep nesting cannot exhaust the C stack.
void check_loaded_dtypes(py::handle loaded, py::handle pickle) {
  py::object np = py::module_::import("numpy");
  py::object dtype_type = np.attr("dtype");
  std::vector<PyObject*> todo{loaded.ptr()};  // borrowed: nothing changes the containers meanwhile
  std::unordered_set<PyObject*> seen;
  while (!todo.empty()) {
    PyObject* o = todo.back();
    todo.pop_back();
    if (!seen.insert(o).second) continue;
    if (PyList_Check(o) || PyTuple_Check(o)) {
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) todo.push_back(PySequence_Fast_GET_ITEM(o, i));
    } else if (PyDict_Check(o)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        todo.push_back(k);
        todo.push_back(v);
      }
    } else if (PyAnySet_Check(o)) {
      py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
      if (!it) throw py::error_already_set();
      while (PyObject* item = PyIter_Next(it.ptr())) {
        todo.push_back(item);  // the set keeps it alive
        Py_DECREF(item);
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    } else {
      int is = PyObject_IsInstance(o, dtype_type.ptr());
      if (is < 0) throw py::error_already_set();
      if (is && !fresh_dtype(np, o))
        refuse_value(pickle, py::repr(o).cast<std::string>() + " is not a plain numpy type");
    }
  }
}

[[noreturn]] void refuse(py::handle pickle, const std::string& module, const std::string& name) {
  std::string msg = "instrument data may hold plain values only; global '" + module + "." + name +
                    "' is not allowed";
  PyErr_SetString(pickle.attr("UnpicklingError").ptr(), msg.c_str());
  throw py::error_already_set();
}

py::object plain_data_unpickler(py::module_ pickle) {
  py::object scalar = checked_scalar(pickle);
  py::object encode = latin1_encode(pickle);
  tv::ClassBuilder cls(kModule, "PlainDataUnpickler", py::make_tuple(pickle.attr("Unpickler")));
  cls.attr("__doc__", py::str("An unpickler that builds plain data and refuses every other global."));
  cls.method(
      "find_class", {"self", "module", "name"},
      [pickle, scalar, encode](tv::Call& c) -> py::object {
        if (!PyUnicode_Check(c[1].ptr()) || !PyUnicode_Check(c[2].ptr()))
          refuse(pickle, py::str(c[1]).cast<std::string>(), py::str(c[2]).cast<std::string>());
        std::string module = c[1].cast<std::string>(), name = c[2].cast<std::string>();
        py::object found = resolve(module, name, scalar, encode);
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
        check_loaded_dtypes(loaded, mod.attr("pickle"));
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
