// Reading the bcolz containers of a data bundle, and the per-instrument row
// map (`attrs['line_map']`: order_book_id -> (start, end), end exclusive).
//
// The bundle comes from outside: every failure here is a Python exception
// that names the file or the column, never a crash.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernels/bcolz_check.hpp"

namespace tv {
namespace bundle {
namespace py = pybind11;

// `bcolz.open(path, "r")`, with `bcolz` the module object the caller reads
// (its own module attribute). A missing path raises FileNotFoundError naming
// it. The container's files are checked before anything is decompressed
// (bcolz trusts them, and a mismatch overruns its buffers; its open already
// decompresses the last partial chunk), so the check runs on the files
// before bcolz.open, with kernels/bcolz_check: root metadata that is not the
// form bcolz writes, a damaged chunk or layout, columns of unequal length,
// metadata or attributes that cannot be read (or are not regular files of a
// sane size), or a column that does not hold numbers of the machine's byte
// order (Python objects, whose chunks bcolz unpickles, among them) raise
// ValueError naming the file (and the column). bcolz's own errors are raised
// again naming the path and the column that fails, as toolkit/bundle_error's
// `naming` words them.
py::object open_readonly(py::handle bcolz, py::handle path);

// One column's files as the opener found them: `where` names it in errors
// ("<path>" for a carray, "<path>: column '<name>'" in a table).
struct ColumnFiles {
  std::string name;  // "" for a carray
  std::string where;
  bcolz_check::Layout layout;  // rootdir as the file system's bytes
};

// open_readonly for a reader that reads chunks one by one: of the chunk files
// only the last, partial one of each column is checked before bcolz.open
// (bcolz decompresses it there); each other chunk must pass
// check_column_chunk before the first read that reaches it
// (toolkit/bundle_chunks does so). The metadata and layouts are checked as
// open_readonly checks them. `columns` receives every column's files, in the
// container's order.
py::object open_readonly_lazily(py::handle bcolz, py::handle path, std::vector<ColumnFiles>* columns);

// check_chunk of chunk `i` of the column: ValueError naming the column's
// `where` and the file, as the opener words it.
void check_column_chunk(const ColumnFiles& column, std::int64_t i);

// The ctable at `path` (toolkit/bundle_error's open_table_named: a bcolz array is
// a TypeError) and its row map (line_map), in that order.
std::pair<py::object, py::object> open_mapped_table(py::handle bcolz, py::handle path);

// The container's `attrs['line_map']`. A missing entry raises KeyError and an
// entry that is not a dict raises TypeError, both naming the file; the map's
// entries are checked against the container (check_row_map).
py::object line_map(py::handle container, py::handle path);

// Refuses, with ValueError naming the file and the id, a row map whose entry
// is not a pair of integers 0 <= start <= end <= `length`, or whose blocks
// (those with rows) overlap. Once per table: lookups then slice as they are.
void check_row_map(py::handle index, Py_ssize_t length, py::handle path);

// str(obj) as UTF-8 for a message, never failing: lone surrogates show as
// escapes.
std::string display(py::handle obj);

// True when `container` is a ctable (named columns); false for a carray.
bool is_table(py::handle container);

// Every row of column `name` of a ctable, read into memory (a numpy array).
// A missing column raises KeyError naming the column and the file; errors of
// reading it name both as well.
py::object read_column(py::handle table, const char* name, py::handle path);

// Every row of a container read into memory: `container[:]`. bcolz
// decompresses the chunks here, so its errors are raised again naming `path`
// (and, for a ctable, the column that fails), as bundle_error's `naming` words them.
py::object read_all(py::handle container, py::handle path);

// Looks `key` up in the row map. Returns 1 with new references in `start`
// and `end`, 0 when the key is absent (only KeyError counts as absent) or
// -1 with a Python error set. An entry that does not unpack into two values
// fails with the interpreter's unpacking error (toolkit/unpack.hpp).
int lookup_rows(PyObject* index, PyObject* key, PyObject** start, PyObject** end);

// lookup_rows, with the rows as the slice `start:end` (a new reference in
// `rows`) when it returns 1.
int lookup_slice(PyObject* index, PyObject* key, PyObject** rows);

// A store's state: `rows` (a numpy array, marked read-only) as `_table` and
// the row map as `_index`, attributes of `self`.
void keep_rows(py::handle self, py::handle index, py::handle rows);

// `self._table[start:end]` for the row range of `key` in `self._index`
// (lookup_slice), or None when the map does not hold the key. With
// `key_error_is_absent`, a KeyError anywhere on the way (unpacking the entry,
// slicing the table) means no rows too.
py::object rows_for(py::handle self, py::handle key, bool key_error_is_absent);

// Bounds of the slice [start:end] of a sequence of `length` items, by
// Python's slice rules. False with a Python error set when the bounds are
// not integers (or None).
bool slice_bounds(PyObject* start, PyObject* end, Py_ssize_t length, Py_ssize_t* lo, Py_ssize_t* hi);

// Marks a numpy array read-only, so memoised answers cannot be changed by a
// caller's write. `array` must be a numpy array.
void set_readonly(py::handle array);

}  // namespace bundle
}  // namespace tv
