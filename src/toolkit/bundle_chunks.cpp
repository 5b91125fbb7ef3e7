/*
 * Serves row ranges of bcolz columns as new numpy arrays, out of a bounded cache of decompressed
 * chunks per column. The constructor compares the opened container with the layouts checked
 * earlier, then holds references to all it will read from. A read walks its chunks in order; a
 * chunk not in memory has its file checked if it has not passed yet, is decompressed, and takes a
 * slot, pushing out the least recently used one when the column is full. read_ahead may run before
 * a read to fill slots from several threads, and it leaves failures for the read to raise. The
 * slots, clock and check marks are touched only with the GIL held, and a capsule owns the whole
 * cache.
 */
#include "toolkit/bundle_chunks.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "toolkit/boundary.hpp"
#include "toolkit/bundle_error.hpp"

namespace tv {
namespace bundle {

namespace {

// A capsule keeps this pointer, not a copy of the text, so the string must outlive every capsule;
// the name is also how chunk_cache_in recognises one.
const char* const kCapsuleName = "talvery.bundle.ChunkCache";

// numpy's C API goes through a table that is null until imported, so this must run before any
// PyArray call here.
void import_numpy() {
  if (PyArray_API == nullptr && _import_array() < 0) throw py::error_already_set();
}

[[noreturn]] void changed(const std::string& where, const std::string& what) {
  throw py::value_error(where + " changed while it was opened (" + what + ")");
}

}  // namespace

ChunkCache::ChunkCache(py::handle container, py::handle path, const std::vector<ColumnFiles>& columns) {
  import_numpy();
  file_ = display(path);
  bool table = is_table(container);
  py::object cols = table ? container.attr("cols") : py::object();
  for (const ColumnFiles& f : columns) {
    // A table gives each column by name; any other container is itself the column.
    py::object carray = table ? py::object(cols[py::str(f.name)]) : py::reinterpret_borrow<py::object>(container);
    // bcolz read the metadata again after the checks: it must be what was checked
    py::object dtype = carray.attr("dtype");
    PyArray_Descr* descr = nullptr;
    if (!PyArray_DescrCheck(dtype.ptr())) changed(f.where, "its dtype is no numpy dtype");
    descr = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    // Reads copy raw items of itemsize bytes, so a different size, a structured dtype or a
    // subarray dtype cannot be served.
    if (static_cast<std::size_t>(PyDataType_ELSIZE(descr)) != f.layout.itemsize || PyDataType_HASFIELDS(descr) ||
        PyDataType_HASSUBARRAY(descr))
      changed(f.where, "its items");
    if (static_cast<std::int64_t>(py::len(carray)) != f.layout.length) changed(f.where, "its length");
    if (carray.attr("chunklen").cast<std::int64_t>() != f.layout.chunklen) changed(f.where, "its chunk length");
    Column c;
    c.files = f;
    // 10 rows in chunks of 4 make 2 full chunks, 0 and 1; the 2 rows left over are chunk 2, whose
    // index equals full_chunks.
    c.full_chunks = f.layout.chunklen > 0 ? f.layout.length / f.layout.chunklen : 0;
    std::size_t chunk_bytes = static_cast<std::size_t>(f.layout.chunklen) * f.layout.itemsize;
    // As many chunks as fit in kColumnBytes, up to kMaxChunks. A chunk larger than that budget
    // divides to 0 and is raised to 1, because keep() needs at least one slot to fill or replace.
    c.capacity = std::max<std::size_t>(1, std::min(kMaxChunks, kColumnBytes / std::max<std::size_t>(chunk_bytes, 1)));
    c.checked.assign(static_cast<std::size_t>(f.layout.chunk_count()), false);
    if (f.layout.length % std::max<std::int64_t>(f.layout.chunklen, 1) != 0) {
      // checked before the open, which decompressed it into this array
      c.checked.back() = true;
      py::object left = carray.attr("leftover_array");
      // The array may be longer than the rows it holds, so only a shorter one is refused: for 10
      // rows in chunks of 4 it needs 2 items.
      std::size_t need =
          static_cast<std::size_t>(f.layout.length - c.full_chunks * f.layout.chunklen) * f.layout.itemsize;
      if (!PyArray_Check(left.ptr()) || !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(left.ptr())) ||
          static_cast<std::size_t>(PyArray_NBYTES(reinterpret_cast<PyArrayObject*>(left.ptr()))) < need)
        changed(f.where, "its last chunk");
      c.leftover_data = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(left.ptr()));
      // This reference keeps leftover_data valid for the life of the cache.
      c.leftover = left.release().ptr();
    }
    c.descr = dtype.release().ptr();
    c.carray = carray.release().ptr();
    columns_.push_back(std::move(c));
  }
  container_ = container.inc_ref().ptr();
}

// Drops the references taken at construction and by the slots, so it must run with the GIL held.
ChunkCache::~ChunkCache() {
  for (Column& c : columns_) {
    for (Slot& s : c.slots) Py_XDECREF(s.array);
    Py_XDECREF(c.leftover);
    Py_XDECREF(c.descr);
    Py_XDECREF(c.carray);
  }
  Py_XDECREF(container_);
}

// Matches by object identity, not equality; the held reference keeps the address from being
// reused. Gives -1 for an object that is no column here, which read_ahead skips.
int ChunkCache::find(PyObject* carray) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].carray == carray) return static_cast<int>(i);
  return -1;
}

// A hit also stamps the slot as the newest, so even a lookup whose result is dropped protects the
// chunk from replacement.
ChunkCache::Slot* ChunkCache::find_slot(Column& c, std::int64_t i) {
  for (Slot& s : c.slots) {
    if (s.index == i) {
      s.used = ++clock_;
      return &s;
    }
  }
  return nullptr;
}

// Takes over the reference to `array`, into which `data` points. The returned pointer holds only
// until the slot is replaced, and it may belong to an earlier copy of the same chunk.
const char* ChunkCache::keep(Column& c, std::int64_t i, PyObject* array, const char* data) {
  ++decompressed_;
  if (Slot* s = find_slot(c, i)) {  // another thread read it meanwhile
    Py_DECREF(array);
    return s->data;
  }
  Slot* slot = nullptr;
  if (c.slots.size() < c.capacity) {
    c.slots.emplace_back();
    slot = &c.slots.back();
  } else {
    // Full: the smallest stamp goes, so of slots stamped 5 and 7 the one with 5 is replaced.
    slot = &*std::min_element(c.slots.begin(), c.slots.end(),
                              [](const Slot& x, const Slot& y) { return x.used < y.used; });
  }
  // The old array is released last, once the slot describes the new chunk completely.
  PyObject* old = slot->array;
  slot->index = i;
  slot->data = data;
  slot->used = ++clock_;
  slot->array = array;
  Py_XDECREF(old);  // an array or bytes: freeing it runs no Python code
  return slot->data;
}

// The pointer returned is borrowed from the cache, so the caller must copy from it before asking
// for another chunk.
const char* ChunkCache::chunk(Column& c, std::int64_t i) {
  if (i == c.full_chunks) return c.leftover_data;  // the partial last chunk, in memory since the open
  if (Slot* s = find_slot(c, i)) return s->data;
  // Each chunk's file is checked until it passes once; the mark is set after the check returns, so
  // one that throws leaves the chunk unmarked.
  if (!c.checked[static_cast<std::size_t>(i)]) {
    check_column_chunk(c.files, i);
    c.checked[static_cast<std::size_t>(i)] = true;
  }
  // bcolz reads the file and decompresses the whole chunk into a new array.
  // Reading the file lets other threads run: the slots are only touched
  // once it is done.
  py::object array = naming(
      [&] {
        py::object handed = py::handle(c.carray).attr("chunks")[py::int_(i)];
        py::object all = steal(PySlice_New(nullptr, nullptr, nullptr));
        // Indexing in pybind11 is lazy; the conversion to py::object makes the slice happen inside
        // naming's body, where its errors are caught.
        return py::object(handed[all]);
      },
      [&] { return std::make_pair(file_, c.files.name); });
  PyArrayObject* a = PyArray_Check(array.ptr()) ? reinterpret_cast<PyArrayObject*>(array.ptr()) : nullptr;
  // read() copies by the layout's sizes without looking at the array again, so the byte count must
  // match exactly here.
  if (!a || !PyArray_IS_C_CONTIGUOUS(a) || static_cast<std::size_t>(PyArray_NBYTES(a)) != c.files.layout.chunk_bytes(i))
    throw py::value_error(c.files.where + ": bcolz gave chunk " + std::to_string(i) + " in a form it does not store");
  const char* data = PyArray_BYTES(a);
  return keep(c, i, array.release().ptr(), data);
}

namespace {

struct Task {
  PyObject* chunks = nullptr;  // the column's bcolz chunks (owned)
  const bcolz_check::Layout* layout = nullptr;
  std::int64_t index = 0;
  int column = 0;
  bool check = false;         // the file is yet to pass its check
  bool passed = false;        // it did, on this read
  PyObject* bytes = nullptr;  // what getudata gave (owned), null on failure
};

// Worker: takes tasks until none is left; checks a chunk's file without the
// interpreter, then has bcolz read it. Failures are dropped: read() meets
// them again, in order, and raises.
void run_tasks(std::vector<Task>* tasks, std::atomic<std::size_t>* next) {
  // fetch_add hands each index to one worker, so a task's fields are written without a lock.
  for (std::size_t k; (k = next->fetch_add(1)) < tasks->size();) {
    Task& t = (*tasks)[k];
    if (t.check) {
      if (!bcolz_check::check_chunk(*t.layout, t.index).empty()) continue;
      t.passed = true;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* index = PyLong_FromLongLong(t.index);
    PyObject* chunk = index ? PyObject_GetItem(t.chunks, index) : nullptr;
    Py_XDECREF(index);
    PyObject* bytes = chunk ? PyObject_CallMethod(chunk, "getudata", nullptr) : nullptr;
    Py_XDECREF(chunk);
    // The error belongs to this worker's thread state and has no Python caller to go to, so it is
    // cleared before the GIL is given up.
    if (!bytes) PyErr_Clear();
    t.bytes = bytes;
    PyGILState_Release(gil);
  }
}

}  // namespace

// Only warms the cache for rows start up to but not including end; whatever it skips or fails to
// get, read() fetches itself.
void ChunkCache::read_ahead(const std::vector<int>& columns, Py_ssize_t start, Py_ssize_t end) {
  if (end <= start) return;
  std::vector<Task> tasks;
  for (int ci : columns) {
    if (ci < 0 || static_cast<std::size_t>(ci) >= columns_.size()) continue;
    Column& c = columns_[static_cast<std::size_t>(ci)];
    const bcolz_check::Layout& l = c.files.layout;
    if (start < 0 || end > l.length) continue;
    // With chunks of 4, rows 3 to 9 (end excluded) give first 0 and last 2.
    std::int64_t first = start / l.chunklen, last = (end - 1) / l.chunklen;
    // A range wider than the capacity would push out its own chunks before they were read.
    if (static_cast<std::size_t>(last - first + 1) > c.capacity) continue;
    // the chunks this read finds in place stay: the new ones push out others
    for (std::int64_t i = first; i <= last; ++i) find_slot(c, i);
    for (std::int64_t i = first; i <= last; ++i) {
      if (i == c.full_chunks || l.chunk_bytes(i) < kReadAheadBytes) continue;
      bool held = false;
      for (const Slot& s : c.slots) held = held || s.index == i;
      bool listed = false;
      // A column named twice in `columns` must not have a chunk fetched twice.
      for (const Task& t : tasks) listed = listed || (t.column == ci && t.index == i);
      if (held || listed) continue;
      Task t;
      t.layout = &l;
      t.index = i;
      t.column = ci;
      t.check = !c.checked[static_cast<std::size_t>(i)];
      tasks.push_back(t);
    }
  }
  // hardware_concurrency may answer 0 when it does not know, hence the floor of 1.
  std::size_t threads =
      std::min<std::size_t>({tasks.size(), std::max(1u, std::thread::hardware_concurrency()), kMaxReadAhead});
  if (tasks.size() < 2 || threads < 2) return;  // read() does one as well
  for (Task& t : tasks) {
    t.chunks = PyObject_GetAttrString(columns_[static_cast<std::size_t>(t.column)].carray, "chunks");
    if (!t.chunks) PyErr_Clear();
  }
  // Workers index t.chunks without a null test. After this the vector must keep its size, since
  // the threads hold a pointer to it.
  tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const Task& t) { return !t.chunks; }), tasks.end());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  // The GIL has to be released until the joins are done: workers wait for it in PyGILState_Ensure,
  // and joining them while holding it would deadlock.
  Py_BEGIN_ALLOW_THREADS for (std::size_t k = 0; k < threads; ++k) {
    try {
      pool.emplace_back(run_tasks, &tasks, &next);
    } catch (const std::exception&) {
      break;  // no more threads to be had: the ones running take every task
    }
  }
  if (pool.empty()) next = tasks.size();  // nothing ran: read() reads them all
  for (std::thread& t : pool) t.join();
  Py_END_ALLOW_THREADS for (Task& t : tasks) {
    Column& c = columns_[static_cast<std::size_t>(t.column)];
    Py_DECREF(t.chunks);
    // The check counts even when bcolz then failed to give the bytes, so read() does not repeat
    // it.
    if (t.passed) c.checked[static_cast<std::size_t>(t.index)] = true;
    if (!t.bytes) continue;
    if (!PyBytes_Check(t.bytes) ||
        static_cast<std::size_t>(PyBytes_GET_SIZE(t.bytes)) != c.files.layout.chunk_bytes(t.index)) {
      Py_DECREF(t.bytes);  // read() gets it again and words what is wrong
      continue;
    }
    // keep() takes over the reference to the bytes object, which serves as the slot's array.
    keep(c, t.index, t.bytes, PyBytes_AS_STRING(t.bytes));
  }
}

// Copies the rows into a new array that shares no memory with the cache. An empty range gives an
// empty array, and a negative column fails in at() because the cast makes it huge.
py::object ChunkCache::read(int column, Py_ssize_t start, Py_ssize_t end) {
  Column& c = columns_.at(static_cast<std::size_t>(column));
  const bcolz_check::Layout& l = c.files.layout;
  if (start < 0 || end < start || end > l.length)
    throw py::value_error(c.files.where + ": rows (" + std::to_string(start) + ", " + std::to_string(end) +
                          ") lie outside its " + std::to_string(l.length) + " rows");
  npy_intp n = end - start;
  // PyArray_NewFromDescr takes over a reference to the dtype, so the column's own must be matched
  // by a new one.
  Py_INCREF(c.descr);
  py::object out = steal(PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(c.descr), 1, &n, nullptr,
                                              nullptr, 0, nullptr));
  char* dest = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(out.ptr()));
  const std::size_t item = l.itemsize;
  for (std::int64_t row = start; row < end;) {
    std::int64_t i = row / l.chunklen;
    std::int64_t off = row - i * l.chunklen;
    // With chunks of 4, rows 3 to 9 copy 1 row from chunk 0 at offset 3, 4 from chunk 1 and 1 from
    // chunk 2.
    std::int64_t take = std::min<std::int64_t>(end - row, l.chunklen - off);
    const char* src = chunk(c, i);
    std::memcpy(dest, src + static_cast<std::size_t>(off) * item, static_cast<std::size_t>(take) * item);
    dest += static_cast<std::size_t>(take) * item;
    row += take;
  }
  return out;
}

// The capsule owns the cache and deletes it when it is freed itself.
py::object make_chunk_cache(py::handle container, py::handle path, const std::vector<ColumnFiles>& columns) {
  auto* cache = new ChunkCache(container, path, columns);
  PyObject* capsule = PyCapsule_New(cache, kCapsuleName, [](PyObject* self) {
    delete static_cast<ChunkCache*>(PyCapsule_GetPointer(self, kCapsuleName));
  });
  if (!capsule) {
    // No capsule exists to run the destructor, so the cache is freed by hand.
    delete cache;
    throw py::error_already_set();
  }
  return steal(capsule);
}

// A borrowed pointer, good only while the capsule lives; null, with no Python error set, for
// anything that is not such a capsule.
ChunkCache* chunk_cache_in(PyObject* obj) {
  if (!obj || !PyCapsule_IsValid(obj, kCapsuleName)) return nullptr;
  return static_cast<ChunkCache*>(PyCapsule_GetPointer(obj, kCapsuleName));
}

}  // namespace bundle
}  // namespace tv
