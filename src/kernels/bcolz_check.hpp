// Checks of a bcolz container's files before bcolz reads them.
//
// bcolz trusts its files: a chunk whose blosc header disagrees with the
// column's dtype (a damaged meta/storage, a chunk copied from another column)
// makes blosc write past the end of the buffer bcolz allocated, a truncated
// chunk makes it read past the end of the bytes it read, a chunk length or
// item size of 0 makes it divide by zero, and a FIFO or a device in place of
// a file blocks or feeds it without end. A bundle comes from outside, so the
// readers check a column's layout once, before bcolz opens a table
// (toolkit/bundle_table), and each chunk before bcolz decompresses it, and
// refuse damage with a message that names the file. Plain C++, no Python.
//
// On disk a column is `<rootdir>/data/__<n>.blp`: a 16-byte bloscpack header
// ("blpk" ...) and then one blosc frame, whose 16-byte header holds the item
// size, the uncompressed and the compressed sizes, followed (unless the frame
// was stored uncompressed) by one 32-bit offset per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {
namespace bcolz_check {

// The largest chunk a blosc frame holds (its sizes are 32-bit, and bcolz
// keeps a chunk's byte count in a C int).
constexpr std::uint64_t kMaxChunkBytes = 0x7FFFFFFFu - 16;

// One column: `length` items of `itemsize` bytes in chunks of `chunklen`
// items, the last one partial, under `rootdir`.
struct Layout {
  std::string rootdir;
  std::size_t itemsize = 0;
  std::int64_t length = 0;
  std::int64_t chunklen = 0;

  // Chunk files the column needs, the partial last one included.
  std::int64_t chunk_count() const;
  // Bytes chunk `i` holds once decompressed.
  std::size_t chunk_bytes(std::int64_t i) const;
  std::string chunk_path(std::int64_t i) const;
};

// The layout itself and the chunk files the data folder holds: a chunk length
// or item size that bcolz cannot divide by or hold in one frame, a negative
// length, a chunk file missing, or one beyond the column's length. Reads no
// chunk. Returns "" when sound, else a message naming what is wrong.
std::string check_layout(const Layout& layout);

// The header of chunk `i` against the layout: a regular file, a bloscpack
// header, a frame of the column's item size and byte count that fits in the
// file, block offsets inside the frame. Call it before bcolz decompresses the
// chunk (the opener does for every chunk; a reader that opens lazily may do
// so per chunk). Returns "" or a message naming the file.
std::string check_chunk(const Layout& layout, std::int64_t i);

// check_layout, then check_chunk for every chunk.
std::string check_column_files(const std::string& rootdir, std::size_t itemsize, std::int64_t length,
                               std::int64_t chunklen);

// Reads a small file whole into `out`: only a regular file (a FIFO or a
// device is refused unopened for reading, so nothing blocks) of at most
// `max_bytes`. Returns "" or a message naming the file.
std::string read_regular_file(const std::string& path, std::size_t max_bytes, std::string& out);

// read_regular_file without the read: the file is a regular file of at most
// `max_bytes`. Returns "" or the same message.
std::string check_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace bcolz_check
}  // namespace tv
