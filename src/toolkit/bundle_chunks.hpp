// Decompressed chunks of an open bcolz container, a few per column.
//
// bcolz decompresses a whole chunk for any slice it hands out, so reading the
// neighbouring blocks of many instruments through its slices decompresses
// each chunk once per block (about fifty times for a day-bar table at its
// default chunk length). A ChunkCache keeps the chunks bcolz hands back for a
// chunk index (`carray.chunks[i][:]`: bcolz reads and decompresses them, the
// format stays its own), the last few of each column, so reads in row order
// decompress each chunk they touch once. The bound keeps memory flat, and the
// cache goes with the object that holds it.
//
// The container is opened by bundle_table's open_readonly_lazily: each chunk
// file passes check_column_chunk before bcolz first reads it, so a damaged
// chunk raises the opener's ValueError (naming the file, the column and the
// chunk file) when a read first reaches it, never earlier and never a crash.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/bundle_table.hpp"

namespace tv {
namespace bundle {
namespace py = pybind11;

class ChunkCache {
 public:
  // Chunks kept per column: reads in row order need the chunk they are in
  // and the one the next block starts in; the rest is slack for reads a
  // little out of order. Large chunks keep fewer, down to one.
  static constexpr std::size_t kMaxChunks = 4;
  static constexpr std::size_t kColumnBytes = std::size_t(16) << 20;
  // Threads that read ahead at once.
  static constexpr std::size_t kMaxReadAhead = 8;
  // Chunks smaller than this are not read ahead: each thread waits for the
  // interpreter before and after its chunk, and on a busy machine those
  // hand-overs cost more than decompressing a small chunk in place (about a
  // millisecond for this size).
  static constexpr std::size_t kReadAheadBytes = std::size_t(512) << 10;

  // `container` as open_readonly_lazily opened it from `path`, and the
  // columns' files it gave. Refuses, with ValueError, a container whose
  // columns are not those files (a file changed while it was opened).
  ChunkCache(py::handle container, py::handle path, const std::vector<ColumnFiles>& columns);
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // The container read (borrowed).
  PyObject* container() const { return container_; }

  // The index of the column whose bcolz array is `carray` itself, -1 for none.
  int find(PyObject* carray) const;

  // Rows [start, end) of column `column`, as bcolz's slice gives them: a new
  // array of the column's dtype with its own buffer, writable and contiguous.
  // Rows outside the column raise ValueError.
  py::object read(int column, Py_ssize_t start, Py_ssize_t end);

  // Reads ahead the chunks that rows [start, end) of `columns` need and the
  // cache lacks, several at once: each on a thread of its own, bcolz reads
  // the chunk's file and decompresses it (the chunk's getudata, which lets
  // the other threads run meanwhile). Raises nothing: a chunk whose file
  // fails its check, or that bcolz cannot read, is left to read(), which
  // raises for it in the order of the reads. Columns whose rows span more
  // chunks than the cache keeps, and chunks under kReadAheadBytes, are not
  // read ahead.
  void read_ahead(const std::vector<int>& columns, Py_ssize_t start, Py_ssize_t end);

  // Chunks decompressed so far, over all columns.
  std::uint64_t decompressed() const { return decompressed_; }

 private:
  struct Slot {
    std::int64_t index = -1;
    PyObject* array = nullptr;  // owned
    const char* data = nullptr;
    std::uint64_t used = 0;
  };
  struct Column {
    ColumnFiles files;
    PyObject* carray = nullptr;    // owned
    PyObject* descr = nullptr;     // owned: the dtype of the column
    PyObject* leftover = nullptr;  // owned: bcolz's in-memory last, partial chunk
    const char* leftover_data = nullptr;
    std::int64_t full_chunks = 0;
    std::size_t capacity = 1;
    std::vector<bool> checked;
    std::vector<Slot> slots;
  };

  const char* chunk(Column& c, std::int64_t i);
  Slot* find_slot(Column& c, std::int64_t i);
  // Keeps `array` (holding the chunk's bytes at `data`) as chunk `i`, in
  // place of the chunk used longest ago; takes the reference.
  const char* keep(Column& c, std::int64_t i, PyObject* array, const char* data);

  PyObject* container_ = nullptr;  // owned
  std::string file_;
  std::vector<Column> columns_;
  std::uint64_t clock_ = 0;
  std::uint64_t decompressed_ = 0;
};

// A new Python object (a capsule) that owns a ChunkCache, and the cache such
// an object holds: nullptr for any other object.
py::object make_chunk_cache(py::handle container, py::handle path, const std::vector<ColumnFiles>& columns);
ChunkCache* chunk_cache_in(PyObject* obj);

}  // namespace bundle
}  // namespace tv
