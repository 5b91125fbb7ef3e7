// DayBarStore: one day-bar table of the bundle (stocks, indexes, futures,
// funds, public funds), read through the table's bar converter.
//
// This is the read behind every back-test's bars. Each column slice is the
// buffer bcolz's slice would hand back, copied out of the store's cache of
// the chunks bcolz decompressed (toolkit/bundle_chunks), so reading the
// instruments of a table in row order decompresses each chunk once rather
// than once per instrument in it; the large chunks one read needs are read
// and decompressed at once on threads of their own (bcolz lets go of the
// interpreter while it decompresses). The converter turns each slice into its
// bar field; filling the record array from those buffers, and the bar time
// from the stored dates, happens here in C++ (kernels/daybar_kernel), never
// per row in Python. Field types the kernel does not cast itself go through
// numpy's assignment, so the array is the same either way.
//
// The table comes from outside. Its metadata and layout are checked before
// bcolz opens it, with the one chunk bcolz decompresses there, and the row
// map's blocks against the table (toolkit/bundle_table); every other chunk
// file is checked when a read first reaches it. Each block's dates must
// ascend, checked as the block is read, and every buffer is checked for its
// type and length before it is read. The bar arrays handed out are
// read-only: the data source memoises them, and a caller's write must not
// change the bars of later calls.
#include <pybind11/pybind11.h>
#include <numpy/arrayobject.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/boundary.hpp"
#include "toolkit/bundle_chunks.hpp"
#include "toolkit/bundle_error.hpp"
#include "toolkit/bundle_table.hpp"
#include "kernels/daybar_kernel.hpp"
#include "toolkit/npy_column.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyimport.hpp"
#include "toolkit/unpack.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "talvery.data.kestival";

// Never fails, even for an id holding lone surrogates.
std::string text(py::handle obj) { return tv::bundle::display(obj); }

using tv::steal;

struct Rows {
  Py_ssize_t start = 0;
  Py_ssize_t end = 0;
  Py_ssize_t size() const { return end - start; }
};

// The id's block of rows, checked against the table: a block outside the
// table would make bcolz hand back fewer rows than the map promises.
Rows checked_rows(py::handle table, py::handle oid, py::handle s, py::handle e) {
  Py_ssize_t n = py::len(table);
  auto where = [&] {
    return "the line_map of " + text(table.attr("rootdir")) + " gives " + text(oid) + " rows (" + text(py::repr(s)) +
           ", " + text(py::repr(e)) + ")";
  };
  auto row = [&](py::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      throw py::type_error(where() + ", which are not row numbers");
    }
    Py_ssize_t out = PyLong_AsSsize_t(i);
    Py_DECREF(i);
    if (out == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      PyErr_Clear();
      out = -1;  // out of any table's range: refused below
    }
    return out;
  };
  Rows r;
  r.start = row(s);
  r.end = row(e);
  if (r.start < 0 || r.end < r.start || r.end > n)
    throw py::value_error(where() + ", outside its " + std::to_string(n) + " rows");
  return r;
}

// The store's chunk cache, held for the call; `cache` is null when the store
// has none or it serves another table than `_table`.
struct Cached {
  py::object holder;
  tv::bundle::ChunkCache* cache = nullptr;
};

Cached chunk_cache(py::handle self, py::handle table) {
  Cached c;
  PyObject* obj = PyObject_GetAttrString(self.ptr(), "_chunks");
  if (!obj) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return c;
  }
  c.holder = py::reinterpret_steal<py::object>(obj);
  tv::bundle::ChunkCache* cache = tv::bundle::chunk_cache_in(obj);
  if (cache && cache->container() == table.ptr()) c.cache = cache;
  return c;
}

// Has the cache read ahead, at once, the chunks rows `rows` of the columns
// `names` need. Raises nothing of its own: a name that is no column is left
// to the read that raises for it.
void read_ahead(tv::bundle::ChunkCache* cache, py::handle cols, const std::vector<py::handle>& names,
                const Rows& rows) {
  if (!cache) return;
  std::vector<int> columns;
  for (py::handle name : names) {
    PyObject* col = PyObject_GetItem(cols.ptr(), name.ptr());
    if (!col) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    columns.push_back(cache->find(col));
    Py_DECREF(col);
  }
  cache->read_ahead(columns, rows.start, rows.end);
}

// Rows [start, end) of the stored column `name`, as bcolz hands them out:
// from the store's decompressed chunks when it has them for that column.
py::object read_rows(py::handle cols, py::handle name, const Rows& rows, py::handle table,
                     tv::bundle::ChunkCache* cache) {
  py::object col = cols[name];
  int cached = cache ? cache->find(col.ptr()) : -1;
  py::object raw;
  if (cached >= 0) {
    raw = cache->read(cached, rows.start, rows.end);
  } else {
    py::object slice = steal(PySlice_New(py::int_(rows.start).ptr(), py::int_(rows.end).ptr(), nullptr));
    raw = tv::bundle::naming([&] { return py::object(col[slice]); },
                             [&] { return std::make_pair(text(table.attr("rootdir")), text(name)); });
  }
  PyArrayObject* a = PyArray_Check(raw.ptr()) ? reinterpret_cast<PyArrayObject*>(raw.ptr()) : nullptr;
  if (!a || PyArray_NDIM(a) != 1)
    throw py::type_error(text(table.attr("rootdir")) + ": column '" + text(name) + "' did not read as one column");
  if (PyArray_DIM(a, 0) != rows.size())
    throw py::value_error(text(table.attr("rootdir")) + ": column '" + text(name) + "' gave " +
                          std::to_string(PyArray_DIM(a, 0)) + " rows where " + std::to_string(rows.size()) +
                          " were stored");
  return raw;
}

// Bars are found by binary search over the block's dates: a block whose
// dates repeat or go back (a chunk duplicated or swapped) is refused, once
// per block read.
void check_ascending(py::handle dates, py::handle table, py::handle oid, const Rows& rows) {
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(dates.ptr());
  auto t = tv::npycol::type_of(PyArray_DESCR(a));
  if (!t || !tv::num::is_integer(*t)) return;  // the open refused such a column
  tv::num::Column c = tv::npycol::column(a, *t);
  std::size_t bad = 0;
  tv::num::dispatch(c.type, [&](auto v) {
    using S = decltype(v);
    const char* p = c.data;
    for (std::size_t i = 1; i < c.size; ++i, p += c.stride)
      if (!(tv::num::load<S>(p) < tv::num::load<S>(p + c.stride))) {
        bad = i;
        return;
      }
  });
  if (!bad) return;
  auto at = [&](std::size_t i) {
    return text(py::reinterpret_steal<py::object>(PyArray_GETITEM(a, PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0))));
  };
  throw py::value_error(text(table.attr("rootdir")) + ": column 'date': the rows of " + text(py::repr(oid)) +
                        " are not in ascending date order (" + at(bad) + " at row " +
                        std::to_string(rows.start + static_cast<Py_ssize_t>(bad)) + " follows " + at(bad - 1) + ")");
}

void set_readonly(py::handle obj) {
  if (PyArray_Check(obj.ptr())) PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(obj.ptr()), NPY_ARRAY_WRITEABLE);
}

// The copy of `converted` into bars[name] when it is a column of exactly the
// field's type and the bars' length; nothing otherwise.
std::optional<tv::daybar::FieldCopy> same_type_copy(PyArrayObject* bars, py::handle name, py::handle converted,
                                                    Py_ssize_t n) {
  if (!PyArray_Check(converted.ptr())) return std::nullopt;
  PyArrayObject* src = reinterpret_cast<PyArrayObject*>(converted.ptr());
  if (PyArray_NDIM(src) != 1 || PyArray_DIM(src, 0) != n) return std::nullopt;
  auto st = tv::npycol::type_of(PyArray_DESCR(src));
  auto dst = tv::npycol::mut_field_column(bars, name.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!st || !dst || *st != dst->type) return std::nullopt;
  return tv::daybar::FieldCopy{tv::npycol::column(src, *st), *dst};
}

// bars[name] = converted, in the field's type.
void fill_field(PyArrayObject* bars, py::handle name, py::handle converted, Py_ssize_t n) {
  PyObject* conv = converted.ptr();
  if (PyArray_Check(conv)) {
    PyArrayObject* src = reinterpret_cast<PyArrayObject*>(conv);
    if (PyArray_NDIM(src) != 1 || PyArray_DIM(src, 0) != n)
      throw py::value_error("the converter gave " + std::to_string(PyArray_SIZE(src)) + " values for the " +
                            std::to_string(n) + " rows of '" + text(name) + "'");
    auto st = tv::npycol::type_of(PyArray_DESCR(src));
    auto dst = tv::npycol::mut_field_column(bars, name.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (st && dst && tv::daybar::cast_copy(tv::npycol::column(src, *st), *dst)) return;
  }
  if (PyObject_SetItem(reinterpret_cast<PyObject*>(bars), name.ptr(), conv) < 0) throw py::error_already_set();
}

// bars['datetime'] = dates; bars['datetime'] *= 1000000
void fill_bar_times(PyArrayObject* bars, py::handle dates, py::handle datetime_name) {
  PyArrayObject* src = reinterpret_cast<PyArrayObject*>(dates.ptr());
  auto st = tv::npycol::type_of(PyArray_DESCR(src));
  auto dst = tv::npycol::mut_field_column(bars, datetime_name.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  if (st && dst && tv::daybar::bar_times(tv::npycol::column(src, *st), *dst)) return;
  // Dates stored as anything but integers: numpy's cast and product.
  PyObject* b = reinterpret_cast<PyObject*>(bars);
  if (PyObject_SetItem(b, datetime_name.ptr(), dates.ptr()) < 0) throw py::error_already_set();
  py::object field = steal(PyObject_GetItem(b, datetime_name.ptr()));
  py::object scale = py::int_(tv::daybar::kBarTimeScale);
  py::object scaled = steal(PyNumber_InPlaceMultiply(field.ptr(), scale.ptr()));
  if (PyObject_SetItem(b, datetime_name.ptr(), scaled.ptr()) < 0) throw py::error_already_set();
}

// _remove_(l, v): drop the first element equal to v, if any.
void remove_first(py::handle l, py::handle v) {
  py::object remove = l.attr("remove");
  PyObject* r = PyObject_CallOneArg(remove.ptr(), v.ptr());
  if (r) {
    Py_DECREF(r);
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  PyErr_Clear();
}

py::object get_bars(py::module_ mod, py::handle self, py::handle oid, py::handle fields_arg) {
  py::object index = self.attr("_index");
  PyObject *s = nullptr, *e = nullptr;
  int found = tv::bundle::lookup_rows(index.ptr(), oid.ptr(), &s, &e);
  if (found < 0) throw py::error_already_set();
  if (!found) {
    py::object msg = mod.attr("_")("No data for {}").attr("format")(oid);
    mod.attr("six").attr("print_")(msg);
    return py::none();
  }
  py::object start = py::reinterpret_steal<py::object>(s), end = py::reinterpret_steal<py::object>(e);
  py::object table = self.attr("_table");
  py::object converter = self.attr("_converter");
  Rows rows = checked_rows(table, oid, start, end);
  py::object cols = table.attr("cols");
  Cached cached = chunk_cache(self, table);
  tv::bundle::ChunkCache* cache = cached.cache;

  py::object fields = py::reinterpret_borrow<py::object>(fields_arg);
  if (fields.is_none()) {
    py::list names(table.attr("names"));
    fields = steal(PyList_GetSlice(names.ptr(), 1, PyList_GET_SIZE(names.ptr())));
  }

  py::str date_name("date");
  if (py::len(fields) == 1) {
    py::object name = fields[py::int_(0)];
    read_ahead(cache, cols, {date_name, name}, rows);
    check_ascending(read_rows(cols, py::str("date"), rows, table, cache), table, oid, rows);
    py::object raw = read_rows(cols, name, rows, table, cache);
    py::object converted = converter.attr("convert")(name, raw);
    set_readonly(converted);
    return converted;
  }

  py::str datetime_name("datetime");
  remove_first(fields, datetime_name);

  py::object np = mod.attr("np");
  py::list record_type;
  record_type.append(py::make_tuple(datetime_name, np.attr("uint64")));
  py::object field_type = converter.attr("field_type");
  py::list names;
  for (py::handle name : fields) {
    names.append(name);
    record_type.append(py::make_tuple(name, field_type(name, cols[name].attr("dtype"))));
  }
  py::object dtype = np.attr("dtype")(record_type);
  PyArray_Descr* descr = nullptr;
  if (!PyArray_DescrConverter(dtype.ptr(), &descr)) throw py::error_already_set();
  npy_intp n = rows.size();
  py::object bars = steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, &n, nullptr, nullptr, 0, nullptr));
  PyArrayObject* barr = reinterpret_cast<PyArrayObject*>(bars.ptr());

  {
    std::vector<py::handle> wanted(names.begin(), names.end());
    wanted.push_back(date_name);
    read_ahead(cache, cols, wanted, rows);
  }

  // Columns already of their field's type are copied in one pass over the
  // records at the end; the others are cast into place as they come.
  py::object convert = converter.attr("convert");
  py::list held;  // keeps the pending columns alive
  std::vector<tv::daybar::FieldCopy> pending;
  for (py::handle name : names) {
    py::object converted;
    {
      // The stored slice goes as soon as it is converted, so the next
      // column's slice can take its memory while it is still in cache.
      py::object raw = read_rows(cols, name, rows, table, cache);
      converted = convert(name, raw);
    }
    auto copy = same_type_copy(barr, name, converted, n);
    if (copy) {
      held.append(converted);
      pending.push_back(*copy);
    } else {
      fill_field(barr, name, converted, n);
    }
  }
  if (!tv::daybar::copy_rows(pending)) throw std::logic_error("bar columns changed type while being copied");
  py::object dates = read_rows(cols, py::str("date"), rows, table, cache);
  check_ascending(dates, table, oid, rows);
  fill_bar_times(barr, dates, datetime_name);
  set_readonly(bars);
  return bars;
}

py::object get_date_range(py::handle self, py::handle oid) {
  py::object index = self.attr("_index");
  py::object entry = index[oid];  // an absent id is the map's KeyError
  PyObject *s = nullptr, *e = nullptr;
  if (!tv::unpack_pair(entry.ptr(), &s, &e)) throw py::error_already_set();
  py::object start = py::reinterpret_steal<py::object>(s), end = py::reinterpret_steal<py::object>(e);
  py::object table = self.attr("_table");
  Rows rows = checked_rows(table, oid, start, end);
  if (rows.size() == 0) {
    // An empty block has no dates; its neighbours' rows are not its own.
    std::string msg = text(oid) + " has no rows in " + text(table.attr("rootdir"));
    PyErr_SetObject(PyExc_KeyError, py::str(msg).ptr());
    throw py::error_already_set();
  }
  py::object cols = table.attr("cols");
  Cached cached = chunk_cache(self, table);
  py::str date("date");
  Rows first{rows.start, rows.start + 1}, last{rows.end - 1, rows.end};
  py::object a = read_rows(cols, date, first, table, cached.cache);
  py::object b = read_rows(cols, date, last, table, cached.cache);
  auto item = [](py::handle arr) {
    PyArrayObject* x = reinterpret_cast<PyArrayObject*>(arr.ptr());
    return steal(PyArray_Scalar(PyArray_DATA(x), PyArray_DESCR(x), arr.ptr()));
  };
  return py::make_tuple(item(a), item(b));
}

}  // namespace

PYBIND11_MODULE(kestival, m) {
  if (_import_array() < 0) throw py::error_already_set();
  m.doc() = "The day-bar store: one day-bar table of the bundle, read through its bar converter.";
  m.attr("bcolz") = py::module_::import("bcolz");
  m.attr("np") = py::module_::import("numpy");
  m.attr("six") = py::module_::import("six");
  m.attr("_") = tv::import_from("talvery.utils.i18n", "gettext");
  py::module_ mod = m;

  tv::ClassBuilder cls(kModule, "DayBarStore", py::tuple());
  // the chunk cache lives in a slot: the instance's attributes stay the three
  // the store is read by
  cls.attr("__slots__", py::make_tuple("__dict__", "__weakref__", "_chunks"));
  cls.method(
      "__init__", {"self", "main", "converter"},
      [mod](tv::Call& c) {
        py::handle self = c[0], main = c[1], converter = c[2];
        std::vector<tv::bundle::ColumnFiles> files;
        py::object table = tv::bundle::open_table_named(mod.attr("bcolz"), main, &files);
        py::object names = table.attr("names");
        if (py::len(names) == 0 || text(names[py::int_(0)]) != "date") {
          std::string msg = text(main) + " has no leading column 'date'";
          PyErr_SetObject(PyExc_KeyError, py::str(msg).ptr());
          throw py::error_already_set();
        }
        // the bar times are made from the stored dates, found by binary search
        std::string kind = text(table.attr("cols")[py::str("date")].attr("dtype").attr("kind"));
        if (kind != "i" && kind != "u")
          throw py::type_error(text(main) + ": column 'date' holds '" +
                               text(table.attr("cols")[py::str("date")].attr("dtype").attr("str")) +
                               "', not date integers");
        py::object index = tv::bundle::line_map(table, main);
        py::setattr(self, "_chunks", tv::bundle::make_chunk_cache(table, main, files));
        py::setattr(self, "_table", table);
        py::setattr(self, "_index", index);
        py::setattr(self, "_converter", converter);
      },
      "Open the day-bar table at path main read-only, read through converter.");
  cls.method(
      "get_bars", {"self", "order_book_id", {"fields", py::none()}},
      [mod](tv::Call& c) { return get_bars(mod, c[0], c[1], c[2]); },
      "The bars of one instrument: a read-only bar array led by the uint64 `datetime`\n"
      "(YYYYMMDD000000), one converted column for a single field, or None (after printing\n"
      "\"No data for {}\") when the table holds no rows for the id.");
  cls.method(
      "get_date_range", {"self", "order_book_id"}, [](tv::Call& c) { return get_date_range(c[0], c[1]); },
      "The stored YYYYMMDD dates of the id's first and last row. KeyError when the table\n"
      "holds no rows for it.");
  cls.attr("_remove_",
           steal(PyStaticMethod_New(tv::function(kModule, "DayBarStore._remove_", {"l", "v"}, [](tv::Call& c) {
                                      remove_first(c[0], c[1]);
                                    }).ptr())));
  m.attr("DayBarStore") = cls.build();
}
