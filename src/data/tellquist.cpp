// InstrumentStore: the bundle's instrument list, one Instrument per record of
// instruments.pk.
//
// The pickle comes from outside the package, and a pickle can name any
// callable to run while it loads. It is read with an unpickler that resolves
// only the globals plain data needs (sets, byte strings and arrays, numpy
// scalars and dtypes under both numpy 1 and numpy 2 module names); any other
// global is refused with UnpicklingError before anything of it runs.
//
// A pickle also sets a dtype's state as it likes, and numpy takes a state
// whose fields, sizes or flags disagree with each other (a scalar read
// through such a dtype reads outside its bytes; some states crash numpy as
// it sets them). numpy's own dtype.__setstate__ therefore never runs: a dtype
// loads through a stand-in that accepts only the state a plain dtype pickles
// to, and scalars are built over the dtype it settles on. numpy 1 parses a
// negative size out of a type code ("V-8"), so sizes are bounded here rather
// than left to numpy's parser.
//
// The loader allocates what a length or memo index in the file asks for
// before it reads the bytes behind it; the opcodes are walked first and a
// length past the end of the data or a memo index beyond any the data could
// hold is refused.
#include <pybind11/pybind11.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "toolkit/pyclass.hpp"
#include "toolkit/pycompat.hpp"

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
  // numpy 1 keeps the size in a C int and reads "V-8" as a size of -8
  int overflow = 0;
  long long size = PyLong_AsLongLongAndOverflow(dt.attr("itemsize").ptr(), &overflow);
  if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || size < 0 || size > INT_MAX) return py::object();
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

// numpy's scalar reconstructor over the dtype that a stand-in settled on.
py::object checked_scalar(py::module_ pickle, py::object pending_type) {
  return tv::function(kModule, "scalar", {"dtype", "*args"}, [pickle, pending_type](tv::Call& c) -> py::object {
    if (Py_TYPE(c[0].ptr()) != reinterpret_cast<PyTypeObject*>(pending_type.ptr()))
      refuse_value(pickle, "a numpy scalar of " + py::repr(c[0]).cast<std::string>() + " is not allowed");
    py::object np = py::module_::import("numpy");
    py::object fresh = fresh_dtype(np, c[0].attr("dtype"));
    if (!fresh) refuse_value(pickle, "a numpy scalar of " + py::repr(c[0]).cast<std::string>() + " is not allowed");
    // a plain scalar is its item's bytes, no more and no fewer
    py::tuple rest = c.varargs;
    if (py::len(rest) != 1 || !PyBytes_Check(rest[0].ptr()) ||
        PyBytes_GET_SIZE(rest[0].ptr()) != fresh.attr("itemsize").cast<Py_ssize_t>())
      refuse_value(pickle, "a numpy scalar of " + py::repr(fresh).cast<std::string>() +
                               " must be built from the bytes of one item");
    return numpy_multiarray().attr("scalar")(fresh, rest[0]);
  });
}

bool is_type_code(const std::string& code) {
  std::size_t i = 0;
  while (i < code.size() && std::isalpha(static_cast<unsigned char>(code[i]))) ++i;
  if (i == 0 || i > 2) return false;
  std::size_t digits = 0;
  for (; i < code.size(); ++i, ++digits)
    if (!std::isdigit(static_cast<unsigned char>(code[i]))) return false;
  return digits <= 10;
}

// numpy pickles a dtype as dtype(type code, align, copy), then sets its state
// through dtype.__setstate__, which takes malformed states on trust (some of
// them crash it). The loader therefore gets a stand-in: the dtype global makes
// one holding the dtype of the type code, and the stand-in's __setstate__
// settles on the dtype that the type code and state describe, accepted only
// when that dtype pickles to the very same state. numpy's __setstate__ never
// runs; the stand-ins are swapped for their dtypes once the load is done.
py::object pending_dtype_type(py::module_ pickle) {
  tv::ClassBuilder cls(kModule, "PickledDtype", py::tuple());
  cls.attr("__doc__", py::str("A numpy dtype while it loads."));
  cls.method(
      "__setstate__", {"self", "state"},
      [pickle](tv::Call& c) {
        py::handle self = c[0], state = c[1];
        std::string code = c[0].attr("code").cast<std::string>();
        auto refuse_state = [&]() {
          refuse_value(pickle, "numpy.dtype(" + py::repr(py::str(code)).cast<std::string>() + ") with the state " +
                                   py::repr(state).cast<std::string>() + " is not a plain numpy type");
        };
        if (!PyTuple_Check(state.ptr())) refuse_state();
        py::tuple st = py::reinterpret_borrow<py::tuple>(state);
        Py_ssize_t n = py::len(st);
        if (n != 8 && n != 9) refuse_state();
        if (!PyUnicode_Check(st[1].ptr())) refuse_state();
        std::string order = st[1].cast<std::string>();
        if (order != "<" && order != ">" && order != "|" && order != "=") refuse_state();
        std::string spec = (order == "<" || order == ">" ? order : std::string()) + code;
        if (n == 9) {
          // datetime units: (metadata, (unit, count, 1, 1))
          py::handle extra = st[8];
          if (!PyTuple_Check(extra.ptr()) || py::len(extra) != 2) refuse_state();
          py::handle meta = py::reinterpret_borrow<py::tuple>(extra)[0];
          py::handle unit = py::reinterpret_borrow<py::tuple>(extra)[1];
          if (!(meta.is_none() || (PyDict_Check(meta.ptr()) && PyDict_GET_SIZE(meta.ptr()) == 0))) refuse_state();
          if (!PyTuple_Check(unit.ptr()) || py::len(unit) != 4) refuse_state();
          py::tuple u = py::reinterpret_borrow<py::tuple>(unit);
          if (!PyBytes_Check(u[0].ptr()) || !PyLong_Check(u[1].ptr())) refuse_state();
          std::string name = u[0].cast<std::string>();
          if (name.empty() || name.size() > 7) refuse_state();
          for (char ch : name)
            if (!std::isalpha(static_cast<unsigned char>(ch))) refuse_state();
          int overflow = 0;
          long long count = PyLong_AsLongLongAndOverflow(u[1].ptr(), &overflow);
          if (overflow || count < 1 || count > INT_MAX) {
            PyErr_Clear();
            refuse_state();
          }
          if (name != "generic") spec += "[" + (count == 1 ? std::string() : std::to_string(count)) + name + "]";
        }
        py::object np = py::module_::import("numpy");
        py::object dt;
        try {
          dt = np.attr("dtype")(spec);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
          refuse_state();
        }
        if (!fresh_dtype(np, dt)) refuse_state();
        py::tuple reduced = dt.attr("__reduce__")();
        if (py::len(reduced) != 3 || !py::object(reduced[1]).equal(py::object(py::make_tuple(py::str(code), false, true)))) refuse_state();
        py::object expect = reduced[2];
        if (!PyTuple_Check(expect.ptr()) || py::len(expect) != static_cast<std::size_t>(n)) refuse_state();
        py::tuple ex = py::reinterpret_borrow<py::tuple>(expect);
        for (Py_ssize_t i = 0; i < 8; ++i)
          if (Py_TYPE(ex[i].ptr()) != Py_TYPE(st[i].ptr()) || !ex[i].equal(st[i])) refuse_state();
        if (n == 9) {
          // numpy 1 writes no metadata as {}, numpy 2 as None
          py::tuple ex_extra = py::reinterpret_borrow<py::tuple>(ex[8]);
          py::tuple st_extra = py::reinterpret_borrow<py::tuple>(st[8]);
          if (!ex_extra[1].equal(st_extra[1])) refuse_state();
        }
        py::setattr(self, "dtype", dt);
      },
      "Settle on the plain dtype that the type code and this state describe.");
  return cls.build();
}

py::object checked_dtype(py::module_ pickle, py::object pending_type) {
  return tv::function(kModule, "dtype", {"obj", {"align", false}, {"copy", false}},
                      [pickle, pending_type](tv::Call& c) -> py::object {
                        if (!PyUnicode_Check(c[0].ptr()) || !PyBool_Check(c[1].ptr()) || !PyBool_Check(c[2].ptr()))
                          refuse_value(pickle, "a numpy dtype is allowed from its type code only");
                        std::string code = c[0].cast<std::string>();
                        py::object np = py::module_::import("numpy");
                        py::object dt;
                        if (is_type_code(code)) {
                          try {
                            dt = np.attr("dtype")(c[0]);
                          } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                          }
                        }
                        if (!dt || !fresh_dtype(np, dt))
                          refuse_value(pickle, "the numpy type code " + py::repr(c[0]).cast<std::string>() +
                                                   " is not allowed");
                        py::object pending = pending_type();
                        py::setattr(pending, "code", c[0]);
                        py::setattr(pending, "dtype", dt);
                        return pending;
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

// The old protocols write an empty byte string as bytes(), and a byte array
// as bytearray() or bytearray(bytes); a count instead would have either
// allocate what the file asks.
py::object from_byte_string(py::module_ pickle, const char* type_name) {
  std::string type = type_name;
  return tv::function(kModule, type_name, {"*args"}, [pickle, type](tv::Call& c) -> py::object {
    py::tuple args = c.varargs;
    if (py::len(args) > 1 || (py::len(args) == 1 && !PyBytes_Check(args[0].ptr())))
      refuse_value(pickle, type + " is allowed from a byte string only");
    return py::module_::import("builtins").attr(type.c_str())(*args);
  });
}

// The checked stand-ins for the globals plain data needs.
struct Permitted {
  py::object scalar, encode, dtype, bytes, bytearray;
};

// The object a permitted global names, or a null object when it is refused.
py::object resolve(const std::string& module, const std::string& name, const Permitted& ok) {
  if (is_builtins(module)) {
    if (name == "set" || name == "frozenset" || name == "complex")
      return py::module_::import("builtins").attr(name.c_str());
    if (name == "bytes") return ok.bytes;
    if (name == "bytearray") return ok.bytearray;
    return py::object();
  }
  if (module == "_codecs" && name == "encode") return ok.encode;
  if (module == "numpy" && name == "dtype") return ok.dtype;
  if (is_numpy_multiarray(module) && name == "scalar") return ok.scalar;
  return py::object();
}

// Puts each dtype in place of its stand-in, walked without recursion, so deep
// nesting cannot exhaust the C stack. Lists and dictionary values take the
// dtype in place; a stand-in within a tuple, a set or a dictionary key would
// need those rebuilt, which plain instrument data never asks for.
py::object settle_dtypes(py::object loaded, py::handle pending_type, py::handle pickle) {
  PyTypeObject* pending = reinterpret_cast<PyTypeObject*>(pending_type.ptr());
  if (Py_TYPE(loaded.ptr()) == pending) return loaded.attr("dtype");
  auto elsewhere = [&]() {
    refuse_value(pickle, "a numpy dtype may stand in a list or as a dictionary value only");
  };
  std::vector<PyObject*> todo{loaded.ptr()};  // borrowed: only stand-ins are dropped meanwhile
  std::unordered_set<PyObject*> seen;
  while (!todo.empty()) {
    PyObject* o = todo.back();
    todo.pop_back();
    if (!seen.insert(o).second) continue;
    if (PyList_Check(o)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        PyObject* item = PyList_GET_ITEM(o, i);
        if (Py_TYPE(item) == pending) {
          py::object dt = py::reinterpret_borrow<py::object>(item).attr("dtype");
          PyList_SetItem(o, i, dt.release().ptr());
        } else {
          todo.push_back(item);
        }
      }
    } else if (PyTuple_Check(o)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
        PyObject* item = PyTuple_GET_ITEM(o, i);
        if (Py_TYPE(item) == pending) elsewhere();
        todo.push_back(item);
      }
    } else if (PyDict_Check(o)) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        if (Py_TYPE(k) == pending) elsewhere();
        todo.push_back(k);
        if (Py_TYPE(v) == pending) {
          // a new value for a key already there leaves the iteration sound
          py::object dt = py::reinterpret_borrow<py::object>(v).attr("dtype");
          if (PyDict_SetItem(o, k, dt.ptr()) < 0) throw py::error_already_set();
        } else {
          todo.push_back(v);
        }
      }
    } else if (PyAnySet_Check(o)) {
      py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(o));
      if (!it) throw py::error_already_set();
      while (PyObject* item = PyIter_Next(it.ptr())) {
        bool stand_in = Py_TYPE(item) == pending;
        todo.push_back(item);  // the set keeps it alive
        Py_DECREF(item);
        if (stand_in) elsewhere();
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return loaded;
}

// Walks the opcodes up to STOP and refuses a counted argument that reaches
// past the end of the data, or a memo index no pickle of this size needs
// (every memo entry takes at least one byte of the data). A malformed stream
// otherwise is left to the loader to report.
void check_lengths(const unsigned char* data, std::size_t n, py::handle pickle) {
  auto refuse_truncated = [&]() {
    PyErr_SetString(pickle.attr("UnpicklingError").ptr(), "pickle data was truncated");
    throw py::error_already_set();
  };
  auto refuse_memo = [&](unsigned long long idx) {
    std::string msg = "memo index " + std::to_string(idx) + " is out of range for the data";
    PyErr_SetString(pickle.attr("UnpicklingError").ptr(), msg.c_str());
    throw py::error_already_set();
  };
  auto le = [&](std::size_t at, int bytes) {
    unsigned long long v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | data[at + i];
    return v;
  };
  std::size_t pos = 0;
  while (pos < n) {
    unsigned char op = data[pos++];
    std::size_t left = n - pos;
    std::size_t width = 0;     // bytes of a fixed-size argument
    int count_width = 0;       // bytes of the length before counted data
    bool is_signed = false;
    int lines = 0;             // newline-terminated arguments
    switch (op) {
      case '.':
        return;
      case 'K': case 'q': case 'h': case 0x80: case 0x82: width = 1; break;
      case 'M': case 0x83: width = 2; break;
      case 'J': case 'j': case 0x84: width = 4; break;
      case 'G': width = 8; break;
      case 'r':
        if (left >= 4 && le(pos, 4) >= n) refuse_memo(le(pos, 4));
        width = 4;
        break;
      case 'U': case 0x8c: case 'C': case 0x8a: count_width = 1; break;
      case 'X': case 'B': count_width = 4; break;
      case 'T': case 0x8b: count_width = 4; is_signed = true; break;
      case 0x8d: case 0x8e: case 0x96: count_width = 8; break;
      case 0x95:  // a frame: its length, then opcodes as usual
        if (left < 8) return;
        if (le(pos, 8) > left - 8) refuse_truncated();
        width = 8;
        break;
      case 'p': {
        const void* nl = std::memchr(data + pos, '\n', left);
        if (!nl) return;
        std::size_t end = static_cast<const unsigned char*>(nl) - data;
        unsigned long long idx = 0;
        for (std::size_t i = pos; i < end; ++i) {
          if (data[i] < '0' || data[i] > '9') break;
          idx = idx * 10 + (data[i] - '0');
          if (idx >= n) refuse_memo(idx);
        }
        lines = 1;
        break;
      }
      case 'I': case 'L': case 'F': case 'S': case 'V': case 'P': case 'g': lines = 1; break;
      case 'c': case 'i': lines = 2; break;
      case '(': case '0': case '1': case '2': case 'Q': case 'R': case 'N': case ']': case 'a':
      case 'b': case 'd': case '}': case 'e': case 'l': case 'o': case 's': case 't': case ')':
      case 'u': case 0x81: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8f:
      case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x97: case 0x98:
        break;
      default:
        return;  // the loader names the unknown opcode
    }
    if (count_width) {
      if (left < static_cast<std::size_t>(count_width)) return;
      unsigned long long len = le(pos, count_width);
      if (is_signed && (len & 0x80000000ULL)) return;  // a negative length: the loader refuses it
      if (len > left - count_width) refuse_truncated();
      pos += count_width + len;
    } else if (lines) {
      for (int i = 0; i < lines; ++i) {
        const void* nl = std::memchr(data + pos, '\n', n - pos);
        if (!nl) return;
        pos = static_cast<const unsigned char*>(nl) - data + 1;
      }
    } else {
      if (left < width) return;
      pos += width;
    }
  }
}

// The loader's own failures on a malformed stream, and those of numpy while
// it sets a dtype's state, come out as UnpicklingError like any other
// refusal; running out of input stays EOFError, and MemoryError stays itself.
[[noreturn]] void rethrow_as_unpickling_error(py::error_already_set& e, py::handle pickle) {
  py::object unpickling = pickle.attr("UnpicklingError");
  if (e.matches(unpickling) || e.matches(PyExc_EOFError) || e.matches(PyExc_MemoryError) ||
      !e.matches(PyExc_Exception))
    throw;
  std::string msg = "instrument data may hold plain values only; the pickle could not be read: " +
                    py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
  py::object err = unpickling(msg);
  PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
  PyErr_SetObject(unpickling.ptr(), err.ptr());
  throw py::error_already_set();
}

[[noreturn]] void refuse(py::handle pickle, const std::string& module, const std::string& name) {
  std::string msg = "instrument data may hold plain values only; global '" + module + "." + name +
                    "' is not allowed";
  PyErr_SetString(pickle.attr("UnpicklingError").ptr(), msg.c_str());
  throw py::error_already_set();
}

py::object plain_data_unpickler(py::module_ pickle, py::object pending_type) {
  Permitted ok{checked_scalar(pickle, pending_type), latin1_encode(pickle), checked_dtype(pickle, pending_type),
               from_byte_string(pickle, "bytes"), from_byte_string(pickle, "bytearray")};
  tv::ClassBuilder cls(kModule, "PlainDataUnpickler", py::make_tuple(pickle.attr("Unpickler")));
  cls.attr("__doc__", py::str("An unpickler that builds plain data and refuses every other global."));
  cls.method(
      "find_class", {"self", "module", "name"},
      [pickle, ok](tv::Call& c) -> py::object {
        if (!PyUnicode_Check(c[1].ptr()) || !PyUnicode_Check(c[2].ptr()))
          refuse(pickle, py::str(c[1]).cast<std::string>(), py::str(c[2]).cast<std::string>());
        std::string module = c[1].cast<std::string>(), name = c[2].cast<std::string>();
        py::object found = resolve(module, name, ok);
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
  py::object pending_type = pending_dtype_type(pickle);
  py::object unpickler = plain_data_unpickler(pickle, pending_type);

  tv::ClassBuilder cls(kModule, "InstrumentStore", py::tuple());
  cls.method(
      "__init__", {"self", "f"},
      [mod, unpickler, pending_type](tv::Call& c) {
        py::object open = py::module_::import("builtins").attr("open");
        py::object file = open(c[1], "rb");
        // read whole, so every length in it is checked against the data
        // before the loader acts on one; the file is closed before any error
        // goes on, and a failure of close itself must not replace that error
        py::object data;
        try {
          data = file.attr("read")();
        } catch (py::error_already_set&) {
          PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
          if (r) {
            Py_DECREF(r);
          } else {
            PyErr_Clear();
          }
          throw;
        }
        file.attr("close")();
        py::object pickle = mod.attr("pickle");
        if (!PyBytes_Check(data.ptr())) throw py::type_error("the instrument file did not read as bytes");
        check_lengths(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr())),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())), pickle);
        py::object loaded;
        try {
          loaded = unpickler(py::module_::import("io").attr("BytesIO")(data)).attr("load")();
        } catch (py::error_already_set& e) {
          rethrow_as_unpickling_error(e, pickle);
        }
        data = py::object();
        loaded = settle_dtypes(loaded, pending_type, pickle);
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
