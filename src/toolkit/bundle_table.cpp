#include "toolkit/bundle_table.hpp"

#include "kernels/bcolz_check.hpp"
#include "toolkit/bundle_error.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/unpack.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace tv {
namespace bundle {

namespace {

struct ColumnMeta {
  bcolz_check::Layout layout;  // rootdir as the file system's bytes
  py::object dtype;
  std::string name;   // "" for a carray
  std::string where;  // "<path>" or "<path>: column '<name>'"
};

// Metadata bcolz writes is a few hundred bytes, a table's row map a few
// megabytes: these bounds lie far above either, and keep a damaged file (a
// link to /dev/zero, say) from being read without end.
constexpr std::size_t kMaxMetaBytes = std::size_t(16) << 20;
constexpr std::size_t kMaxAttrsBytes = std::size_t(256) << 20;

std::string text_of(py::handle obj) { return display(obj); }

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

// A text holding paths as the file system's bytes, as the user wrote them (os.fsdecode).
std::string shown(const std::string& fs_text) {
  return text_of(py::module_::import("os").attr("fsdecode")(py::bytes(fs_text)));
}

// A path as the bytes the file system sees (os.fsencode).
std::string fs_bytes(py::handle path) {
  py::object b = py::module_::import("os").attr("fsencode")(path);
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The metadata file `<dir>/<name>` read as bcolz reads it (ASCII JSON), from
// a regular file of at most `max_bytes`. What cannot be read raises
// ValueError naming `where` and the file, chained to the reader's error.
py::object read_json(const std::string& dir, const std::string& name, const std::string& where,
                     std::size_t max_bytes = kMaxMetaBytes) {
  std::string data;
  std::string msg = bcolz_check::read_regular_file(dir + "/" + name, max_bytes, data);
  if (!msg.empty()) {
    // the message names the file by its bytes; name it as the user wrote it
    invalid(where + ": " + shown(msg.substr(dir.size() + 1)));
  }
  try {
    py::bytes raw(data);
    return py::module_::import("json").attr("loads")(raw.attr("decode")("ascii"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object cause = e.value();
    invalid(where + ": " + name + " cannot be read (" + text_of(cause) + ")", cause);
  }
}

// The attribute file every bcolz container keeps beside its data (the row
// map lives there): bcolz reads it while it opens the container and words
// its failure without the file.
// With `parse` false only the file itself is checked (a regular file of a
// sane size): bcolz parses it anyway, and a table's row map makes it the
// largest metadata file by far; a failure of bcolz's parse is worded by
// checking again with `parse`.
void check_attrs(const std::string& dir, const std::string& where, bool parse) {
  if (!parse) {
    std::string msg = bcolz_check::check_regular_file(dir + "/__attrs__", kMaxAttrsBytes);
    if (!msg.empty()) invalid(where + ": " + shown(msg.substr(dir.size() + 1)));
    return;
  }
  py::object attrs = read_json(dir, "__attrs__", where, kMaxAttrsBytes);
  if (!PyDict_Check(attrs.ptr())) invalid(where + ": __attrs__ is not a JSON object");
}

bool is_exact_count(PyObject* v) { return PyLong_CheckExact(v); }  // JSON true and false are bools

// The dtype of a column read from meta/storage, checked to hold numbers of
// the machine's byte order: the bundle's columns all do, and anything else
// read through a numeric column's chunks (bytes swapped, text of no valid
// character, time spans) reads as plausible garbage or not at all.
void check_kind(py::handle dtype, const std::string& where) {
  std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
  std::string shown = text_of(dtype.attr("str"));
  if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos)
    throw py::value_error(where + ": meta/storage gives the type '" + shown + "', which holds no numbers");
  if (!dtype.attr("isnative").cast<bool>())
    throw py::value_error(where + ": meta/storage gives the type '" + shown + "', of the other byte order");
}

// One column directory, checked from the same metadata that bcolz.open
// reads, before bcolz decompresses its last partial chunk at open. Metadata
// that cannot be read, or lacks what bcolz reads from it, raises ValueError
// naming the file and the column.
ColumnMeta check_column_dir(const std::string& dir, const std::string& where, bool parse_attrs) {
  py::object sizes = read_json(dir, "meta/sizes", where);
  py::object storage = read_json(dir, "meta/storage", where);
  if (!PyDict_Check(sizes.ptr())) invalid(where + ": meta/sizes is not a JSON object");
  if (!PyDict_Check(storage.ptr())) invalid(where + ": meta/storage is not a JSON object");
  PyObject* shape = PyDict_GetItemString(sizes.ptr(), "shape");          // borrowed
  PyObject* dtype_text = PyDict_GetItemString(storage.ptr(), "dtype");   // borrowed
  PyObject* chunklen = PyDict_GetItemString(storage.ptr(), "chunklen");  // borrowed
  if (!shape || !PyList_Check(shape) || PyList_GET_SIZE(shape) == 0 || !is_exact_count(PyList_GET_ITEM(shape, 0)))
    invalid(where + ": meta/sizes holds no length (a 'shape' list of integers)");
  if (!dtype_text) invalid(where + ": meta/storage holds no 'dtype'");
  // numpy reads None as float64: bcolz writes a column's dtype as its text
  if (!PyUnicode_Check(dtype_text)) invalid(where + ": meta/storage gives no dtype text");
  if (!chunklen || !is_exact_count(chunklen)) invalid(where + ": meta/storage holds no integer 'chunklen'");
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
  int o1 = 0, o2 = 0;
  long long length = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(shape, 0), &o1);
  long long chunk = PyLong_AsLongLongAndOverflow(chunklen, &o2);
  if (o1 || o2) throw py::value_error(where + " has a length or chunk length out of range");
  // bcolz pickles the chunks of object columns, one chunk per item: reading
  // one would run whatever the pickle names
  if (dtype.attr("hasobject").cast<bool>()) throw py::value_error(where + " holds Python objects");
  if (!dtype.attr("subdtype").is_none()) throw py::value_error(where + " holds sub-arrays");
  ColumnMeta meta;
  meta.layout = bcolz_check::Layout{dir, dtype.attr("itemsize").cast<std::size_t>(), length, chunk};
  meta.where = where;
  meta.dtype = dtype;
  // the chunk length and the item size first: bcolz divides by both, even
  // for a column without rows
  std::string msg = bcolz_check::check_layout(meta.layout);
  if (!msg.empty()) throw py::value_error(where + ": " + msg);
  check_kind(dtype, where);
  check_attrs(dir, where, parse_attrs);
  return meta;
}

// A column name as bcolz writes one: text that names a folder inside the table.
bool is_column_name(PyObject* name, std::string* out) {
  if (!PyUnicode_CheckExact(name)) return false;
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(name, &n);
  if (!c) {  // a lone surrogate: no file name holds it
    PyErr_Clear();
    return false;
  }
  std::string s(c, static_cast<std::size_t>(n));
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\0') != std::string::npos)
    return false;
  *out = s;
  return true;
}

// Every column of the container at `path`, from its files alone: the
// layouts and chunk headers of every column, so nothing bcolz opens or
// decompresses afterwards can overrun its buffers.
std::vector<ColumnMeta> check_before_open(py::handle path, bool parse_attrs) {
  std::string root = fs_bytes(path);
  std::string where = text_of(path);
  std::vector<ColumnMeta> columns;
  if (!py::module_::import("os.path").attr("exists")(py::bytes(root + "/__rootdirs__")).cast<bool>()) {
    columns.push_back(check_column_dir(root, where, parse_attrs));
  } else {
    // bcolz opens whatever str() makes of the names: refuse every other form
    // rather than check fewer columns than it opens
    py::object meta = read_json(root, "__rootdirs__", where);
    PyObject* names = PyDict_Check(meta.ptr()) ? PyDict_GetItemString(meta.ptr(), "names") : nullptr;  // borrowed
    if (!names || !PyList_CheckExact(names))
      invalid(where + ": __rootdirs__ is not what bcolz writes (an object whose 'names' lists the columns)");
    if (PyList_GET_SIZE(names) == 0) invalid(where + ": __rootdirs__ lists no column");
    std::set<std::string> seen;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
      std::string column;
      PyObject* name = PyList_GET_ITEM(names, i);
      if (!is_column_name(name, &column))
        invalid(where + ": __rootdirs__ lists " + text_of(py::repr(name)) + ", which is not a column name");
      if (!seen.insert(column).second) invalid(where + ": __rootdirs__ lists the column '" + column + "' twice");
      ColumnMeta meta = check_column_dir(root + "/" + column, where + ": column '" + column + "'", parse_attrs);
      meta.name = column;
      if (!columns.empty() && meta.layout.length != columns.front().layout.length)
        throw py::value_error(meta.where + ": meta/sizes gives " + std::to_string(meta.layout.length) +
                              " rows, column '" + columns.front().name + "' " +
                              std::to_string(columns.front().layout.length));
      columns.push_back(std::move(meta));
    }
    check_attrs(root, where, parse_attrs);
  }
  return columns;
}

void check_chunk_of(const std::string& where, const bcolz_check::Layout& layout, std::int64_t i) {
  std::string msg = bcolz_check::check_chunk(layout, i);
  if (!msg.empty()) throw py::value_error(where + ": " + shown(msg));
}

// Every chunk of every column, for a reader that reads the container whole.
void check_chunks(const std::vector<ColumnMeta>& columns) {
  for (const ColumnMeta& c : columns)
    for (std::int64_t i = 0, n = c.layout.chunk_count(); i < n; ++i) check_chunk_of(c.where, c.layout, i);
}

// The chunk bcolz.open decompresses: the last one, when it is partial.
void check_open_chunks(const std::vector<ColumnMeta>& columns) {
  for (const ColumnMeta& c : columns)
    if (c.layout.chunklen > 0 && c.layout.length % c.layout.chunklen != 0)
      check_chunk_of(c.where, c.layout, c.layout.chunk_count() - 1);
}

// bcolz.open failed on a table whose files passed the checks: find the
// column whose own opening fails, to name it.
[[noreturn]] void raise_open_error(py::error_already_set& e, py::handle bcolz, py::handle path,
                                   const std::vector<ColumnMeta>& columns) {
  std::string column;
  if (e.matches(PyExc_Exception) && columns.size() > 0 && !columns.front().name.empty()) {
    py::object join = py::module_::import("os.path").attr("join");
    for (const ColumnMeta& c : columns) {
      try {
        bcolz.attr("carray")(py::arg("rootdir") = join(path, py::str(c.name)), py::arg("mode") = "r");
      } catch (py::error_already_set& probe) {
        if (!probe.matches(PyExc_Exception)) throw;
        column = c.name;
        break;
      }
    }
  }
  raise_naming(e, text_of(path), column);
}

}  // namespace

namespace {

py::object open_checked(py::handle bcolz, py::handle path, bool every_chunk, std::vector<ColumnFiles>* files) {
  py::object exists = py::module_::import("os.path").attr("exists");
  if (!exists(path).cast<bool>()) {
    PyObject* args = Py_BuildValue("(isO)", ENOENT, std::strerror(ENOENT), path.ptr());
    if (!args) throw py::error_already_set();
    PyErr_SetObject(PyExc_FileNotFoundError, args);
    Py_DECREF(args);
    throw py::error_already_set();
  }
  // a reader that reads chunks as it goes opens without parsing the attribute files
  std::vector<ColumnMeta> columns = check_before_open(path, every_chunk);
  if (every_chunk)
    check_chunks(columns);
  else
    check_open_chunks(columns);
  py::object opened;
  try {
    opened = bcolz.attr("open")(path, "r");
  } catch (py::error_already_set& e) {
    // an attribute file bcolz cannot parse: word it as the full check does
    if (!every_chunk && e.matches(PyExc_Exception)) check_before_open(path, true);
    // bcolz words its errors without the path or the column
    raise_open_error(e, bcolz, path, columns);
  }
  if (files) {
    files->clear();
    for (const ColumnMeta& c : columns) files->push_back(ColumnFiles{c.name, c.where, c.layout});
  }
  return opened;
}

}  // namespace

py::object open_readonly(py::handle bcolz, py::handle path) { return open_checked(bcolz, path, true, nullptr); }

py::object open_readonly_lazily(py::handle bcolz, py::handle path, std::vector<ColumnFiles>* columns) {
  return open_checked(bcolz, path, false, columns);
}

void check_column_chunk(const ColumnFiles& column, std::int64_t i) { check_chunk_of(column.where, column.layout, i); }

std::pair<py::object, py::object> open_mapped_table(py::handle bcolz, py::handle path) {
  py::object table = open_table_named(bcolz, path);
  py::object index = line_map(table, path);
  return {table, index};
}

py::object line_map(py::handle container, py::handle path) {
  py::object attrs = container.attr("attrs");
  PyObject* value = PyObject_GetItem(attrs.ptr(), py::str("line_map").ptr());
  if (!value) {
    // bcolz keeps what the file holds: a list, a text or a number has no keys
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      py::error_already_set cause;
      invalid(text_of(path) + ": __attrs__ is not a JSON object", cause.value());
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    std::string msg = "'line_map' is missing from the attributes of " + text_of(path);
    PyErr_SetObject(PyExc_KeyError, py::str(msg).ptr());
    throw py::error_already_set();
  }
  py::object index = py::reinterpret_steal<py::object>(value);
  if (!PyDict_Check(index.ptr())) {
    std::string msg = "the line_map of " + text_of(path) + " is a " + Py_TYPE(index.ptr())->tp_name + ", not a dict";
    throw py::type_error(msg);
  }
  check_row_map(index, static_cast<Py_ssize_t>(py::len(container)), path);
  return index;
}

std::string display(py::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  // lone surrogates (a JSON key "\ud800", a file name that is not UTF-8) show escaped
  PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
  Py_DECREF(s);
  if (!b) {
    PyErr_Clear();
    return "?";
  }
  std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

void check_row_map(py::handle index, Py_ssize_t length, py::handle path) {
  struct Block {
    long long start, end;
    PyObject* id;  // borrowed from the map
  };
  std::vector<Block> blocks;
  auto shown_id = [](PyObject* id) {
    std::string s = display(py::repr(py::handle(id)));
    return s.size() > 200 ? s.substr(0, 200) + "..." : s;
  };
  auto refuse = [&](PyObject* id, const std::string& why) {
    throw py::value_error(text_of(path) + ": the line_map entry of " + shown_id(id) + " " + why);
  };
  PyObject *id, *entry;
  Py_ssize_t pos = 0;
  while (PyDict_Next(index.ptr(), &pos, &id, &entry)) {
    if (!PyUnicode_Check(id)) refuse(id, "has a key that is not text");
    if (!(PyList_CheckExact(entry) || PyTuple_CheckExact(entry)) || PySequence_Fast_GET_SIZE(entry) != 2)
      refuse(id, std::string("is not a pair of row numbers (a ") + Py_TYPE(entry)->tp_name +
                     (PyList_CheckExact(entry) || PyTuple_CheckExact(entry)
                          ? " of " + std::to_string(PySequence_Fast_GET_SIZE(entry)) + " items)"
                          : ")"));
    PyObject* a = PySequence_Fast_GET_ITEM(entry, 0);
    PyObject* b = PySequence_Fast_GET_ITEM(entry, 1);
    if (!PyLong_CheckExact(a) || !PyLong_CheckExact(b))
      refuse(id,
             std::string("is not a pair of row numbers (") + Py_TYPE(a)->tp_name + ", " + Py_TYPE(b)->tp_name + ")");
    int o1 = 0, o2 = 0;
    long long s = PyLong_AsLongLongAndOverflow(a, &o1);
    long long e = PyLong_AsLongLongAndOverflow(b, &o2);
    // worded only for a refusal: a map holds thousands of entries
    auto rows = [&] { return "(" + text_of(py::repr(a)) + ", " + text_of(py::repr(b)) + ")"; };
    if (o1 || o2 || s < 0 || e > length)
      refuse(id, "gives the rows " + rows() + ", outside the table's " + std::to_string(length) + " rows");
    if (e < s) refuse(id, "gives the rows " + rows() + ", which end before they start");
    if (e > s) blocks.push_back({s, e, id});
  }
  std::sort(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) { return x.start < y.start; });
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const Block &prev = blocks[i - 1], &cur = blocks[i];
    if (cur.start < prev.end)
      refuse(cur.id, "gives the rows (" + std::to_string(cur.start) + ", " + std::to_string(cur.end) +
                         "), which overlap the rows (" + std::to_string(prev.start) + ", " + std::to_string(prev.end) +
                         ") of " + shown_id(prev.id));
  }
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
