#include "toolkit/bundle_table.hpp"

#include "kernels/bcolz_check.hpp"
#include "toolkit/bundle_error.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/unpack.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace tv {
namespace bundle {

namespace {

std::string text_of(py::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  const char* c = PyUnicode_AsUTF8(s);
  std::string out = c ? c : "?";
  if (!c) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

// Raises ValueError(`msg`), chained to `cause` when there is one.
[[noreturn]] void invalid(const std::string& msg, py::handle cause = py::handle()) {
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  if (cause) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyException_SetCause(value, cause.inc_ref().ptr());
    PyException_SetContext(value, cause.inc_ref().ptr());
    PyErr_Restore(type, value, tb);
  }
  throw py::error_already_set();
}

// `container[:]`.
py::object every_row(py::handle container) {
  py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
  if (!all) throw py::error_already_set();
  return container[all];
}

// The metadata file `<dir>/meta/<name>` read as bcolz reads it. What cannot
// be read (a missing file, text that is not ASCII JSON) raises ValueError
// naming `where` and the file, chained to the reader's error.
py::object read_json(const std::string& file, const std::string& where, const char* name) {
  try {
    py::object open = py::module_::import("builtins").attr("open");
    py::object fh = open(file, "rb");
    py::object data;
    try {
      data = fh.attr("read")();
    } catch (py::error_already_set&) {
      fh.attr("close")();
      throw;
    }
    fh.attr("close")();
    return py::module_::import("json").attr("loads")(data.attr("decode")("ascii"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object cause = e.value();
    std::string msg = where + ": " + name + " cannot be read (" + text_of(cause) + ")";
    invalid(msg, cause);
  }
}

// os.path.join, as bcolz joins a table's directory and a column's name.
std::string join(const std::string& dir, const std::string& name) {
  return py::str(py::module_::import("os.path").attr("join")(dir, name)).cast<std::string>();
}

// One column directory, checked from the same metadata that bcolz.open
// reads, before bcolz decompresses its last partial chunk at open. Returns
// the column's length; metadata that cannot be read, or lacks what bcolz
// reads from it, raises ValueError naming the file and the column.
std::int64_t check_column_dir(const std::string& dir, py::handle path, const std::string& column) {
  std::string where = text_of(path) + (column.empty() ? std::string() : ": column '" + column + "'");
  py::object sizes = read_json(join(dir, "meta/sizes"), where, "meta/sizes");
  py::object storage = read_json(join(dir, "meta/storage"), where, "meta/storage");
  if (!PyDict_Check(sizes.ptr())) invalid(where + ": meta/sizes is not a JSON object");
  if (!PyDict_Check(storage.ptr())) invalid(where + ": meta/storage is not a JSON object");
  PyObject* shape = PyDict_GetItemString(sizes.ptr(), "shape");          // borrowed
  PyObject* dtype_text = PyDict_GetItemString(storage.ptr(), "dtype");   // borrowed
  PyObject* chunklen = PyDict_GetItemString(storage.ptr(), "chunklen");  // borrowed
  if (!shape || !PyList_Check(shape) || PyList_GET_SIZE(shape) == 0 || !PyLong_CheckExact(PyList_GET_ITEM(shape, 0)))
    invalid(where + ": meta/sizes holds no length (a 'shape' list of integers)");
  if (!dtype_text) invalid(where + ": meta/storage holds no 'dtype'");
  if (!chunklen || !PyLong_CheckExact(chunklen)) invalid(where + ": meta/storage holds no integer 'chunklen'");
  if (PyList_GET_SIZE(shape) != 1) throw py::value_error(where + " is not one-dimensional");
  py::object dtype;
  try {
    dtype = py::module_::import("numpy").attr("dtype")(py::handle(dtype_text));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object cause = e.value();
    std::string msg = where + ": meta/storage names no data type numpy knows (" + text_of(cause) + ")";
    invalid(msg, cause);
  }
  // bcolz pickles the chunks of object columns: reading one would run
  // whatever the pickle names
  if (dtype.attr("hasobject").cast<bool>()) throw py::value_error(where + " holds Python objects");
  if (!dtype.attr("subdtype").is_none()) throw py::value_error(where + " holds sub-arrays");
  int o1 = 0, o2 = 0;
  long long length = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(shape, 0), &o1);
  long long chunk = PyLong_AsLongLongAndOverflow(chunklen, &o2);
  if (o1 || o2) throw py::value_error(where + " has a length or chunk length out of range");
  std::string msg =
      bcolz_check::check_column_files(dir, dtype.attr("itemsize").cast<std::size_t>(), length, chunk);
  if (!msg.empty()) throw py::value_error(where + ": " + msg);
  return length;
}

// Every column of the container at `path`, from its files alone.
void check_before_open(py::handle path) {
  std::string root = py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
  std::string rootdirs = join(root, "__rootdirs__");
  if (!py::module_::import("os.path").attr("exists")(rootdirs).cast<bool>()) {
    check_column_dir(root, path, "");
    return;
  }
  py::object meta = read_json(rootdirs, text_of(path), "__rootdirs__");
  if (!PyDict_Check(meta.ptr())) return;
  PyObject* names = PyDict_GetItemString(meta.ptr(), "names");  // borrowed
  if (!names || !PyList_Check(names)) return;
  py::list columns = py::reinterpret_borrow<py::list>(names);
  std::int64_t table_length = -1;
  std::string first;
  for (py::handle name : columns) {
    if (!PyUnicode_Check(name.ptr())) return;
    std::string column = name.cast<std::string>();
    std::int64_t n = check_column_dir(join(root, column), path, column);
    if (table_length < 0) {
      table_length = n;
      first = column;
    } else if (n != table_length) {
      throw py::value_error(text_of(path) + ": column '" + column + "' holds " + std::to_string(n) +
                            " rows, column '" + first + "' " + std::to_string(table_length));
    }
  }
}

}  // namespace

py::object open_readonly(py::handle bcolz, py::handle path) {
  py::object exists = py::module_::import("os.path").attr("exists");
  if (!exists(path).cast<bool>()) {
    PyObject* args = Py_BuildValue("(isO)", ENOENT, std::strerror(ENOENT), path.ptr());
    if (!args) throw py::error_already_set();
    PyErr_SetObject(PyExc_FileNotFoundError, args);
    Py_DECREF(args);
    throw py::error_already_set();
  }
  check_before_open(path);
  // bcolz words its errors without the path
  return naming([&] { return bcolz.attr("open")(path, "r"); },
                [&] { return std::make_pair(text_of(path), std::string()); });
}

std::pair<py::object, py::object> open_mapped_table(py::handle bcolz, py::handle path) {
  py::object table = open_table_named(bcolz, path);
  py::object index = line_map(table, path);
  return {table, index};
}

py::object line_map(py::handle container, py::handle path) {
  py::object attrs = container.attr("attrs");
  PyObject* value = PyObject_GetItem(attrs.ptr(), py::str("line_map").ptr());
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    std::string msg = "'line_map' is missing from the attributes of " + text_of(path);
    PyErr_SetObject(PyExc_KeyError, py::str(msg).ptr());
    throw py::error_already_set();
  }
  py::object index = py::reinterpret_steal<py::object>(value);
  if (!PyDict_Check(index.ptr())) {
    std::string msg = "the line_map of " + text_of(path) + " is a " + Py_TYPE(index.ptr())->tp_name +
                      ", not a dict";
    throw py::type_error(msg);
  }
  return index;
}

bool is_table(py::handle container) { return py::hasattr(container, "cols") && py::hasattr(container, "names"); }

py::object read_column(py::handle table, const char* name, py::handle path) {
  if (!is_table(table)) throw py::type_error(text_of(path) + " is not a bcolz table (ctable)");
  py::object names = table.attr("names");
  int has = PySequence_Contains(names.ptr(), py::str(name).ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) {
    std::string msg = text_of(path) + " has no column '" + name + "'";
    PyErr_SetObject(PyExc_KeyError, py::str(msg).ptr());
    throw py::error_already_set();
  }
  py::object column = table.attr("cols")[py::str(name)];
  return naming([&] { return every_row(column); }, [&] { return std::make_pair(text_of(path), std::string(name)); });
}

py::object read_all(py::handle container, py::handle path) {
  try {
    return every_row(container);
  } catch (py::error_already_set& e) {
    // bcolz decompresses chunks only now, and its errors name neither the file
    // nor the column: find the column that fails on its own to name it
    std::string column;
    if (e.matches(PyExc_Exception) && is_table(container)) {
      try {
        for (py::handle name : container.attr("names")) {
          try {
            every_row(container.attr("cols")[name]);
          } catch (py::error_already_set& probe) {
            if (!probe.matches(PyExc_Exception)) throw;
            column = text_of(name);
            break;
          }
        }
      } catch (py::error_already_set&) {
        column.clear();  // the probe itself failed: name the file alone
      }
    }
    raise_naming(e, text_of(path), column);
  }
}

int lookup_rows(PyObject* index, PyObject* key, PyObject** start, PyObject** end) {
  PyObject* entry;
  if (PyDict_CheckExact(index)) {
    entry = PyDict_GetItemWithError(index, key);  // borrowed
    if (!entry) {
      if (!PyErr_Occurred()) return 0;
      // a KeyError from the key's own hash or equality is a missing key too
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
      PyErr_Clear();
      return 0;
    }
    Py_INCREF(entry);
  } else {
    entry = PyObject_GetItem(index, key);
    if (!entry) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
      PyErr_Clear();
      return 0;
    }
  }
  bool ok = tv::unpack_pair(entry, start, end);
  Py_DECREF(entry);
  return ok ? 1 : -1;
}

int lookup_slice(PyObject* index, PyObject* key, PyObject** rows) {
  PyObject *start = nullptr, *end = nullptr;
  int found = lookup_rows(index, key, &start, &end);
  if (found <= 0) return found;
  *rows = PySlice_New(start, end, nullptr);
  Py_DECREF(start);
  Py_DECREF(end);
  return *rows ? 1 : -1;
}

void keep_rows(py::handle self, py::handle index, py::handle rows) {
  set_readonly(rows);
  py::setattr(self, "_index", index);
  py::setattr(self, "_table", rows);
}

py::object rows_for(py::handle self, py::handle key, bool key_error_is_absent) {
  auto absent = [&]() -> py::object {
    if (!key_error_is_absent || !PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  };
  py::object index = self.attr("_index");
  PyObject* rows = nullptr;
  int found = lookup_slice(index.ptr(), key.ptr(), &rows);
  if (found < 0) return absent();
  if (!found) return py::none();
  py::object slice = py::reinterpret_steal<py::object>(rows);
  PyObject* part = PyObject_GetItem(self.attr("_table").ptr(), slice.ptr());
  if (!part) return absent();
  return py::reinterpret_steal<py::object>(part);
}

bool slice_bounds(PyObject* start, PyObject* end, Py_ssize_t length, Py_ssize_t* lo, Py_ssize_t* hi) {
  if (PyLong_CheckExact(start) && PyLong_CheckExact(end)) {
    int o1 = 0, o2 = 0;
    long long a = PyLong_AsLongLongAndOverflow(start, &o1);
    long long b = PyLong_AsLongLongAndOverflow(end, &o2);
    if (!o1 && !o2 && a > PY_SSIZE_T_MIN && a < PY_SSIZE_T_MAX && b > PY_SSIZE_T_MIN && b < PY_SSIZE_T_MAX) {
      *lo = static_cast<Py_ssize_t>(a);
      *hi = static_cast<Py_ssize_t>(b);
      PySlice_AdjustIndices(length, lo, hi, 1);
      if (*hi < *lo) *hi = *lo;
      return true;
    }
    if (PyErr_Occurred()) return false;
  }
  PyObject* slice = PySlice_New(start, end, nullptr);
  if (!slice) return false;
  Py_ssize_t step = 1;
  int rc = PySlice_Unpack(slice, lo, hi, &step);
  Py_DECREF(slice);
  if (rc < 0) return false;
  PySlice_AdjustIndices(length, lo, hi, step);
  if (*hi < *lo) *hi = *lo;
  return true;
}

void set_readonly(py::handle array) { array.attr("setflags")(py::arg("write") = false); }

}  // namespace bundle
}  // namespace tv
