// Checks of a bcolz container's chunk files before bcolz decompresses them.
//
// bcolz trusts its files: a chunk whose blosc header disagrees with the
// column's dtype (a damaged meta/storage, a chunk copied from another column)
// makes blosc write past the end of the buffer bcolz allocated, and a
// truncated chunk makes it read past the end of the bytes it read. A bundle
// comes from outside, so the readers check every chunk header once, before
// bcolz opens a table (toolkit/bundle_table), and refuse it with an exception
// that names the file. Plain C++, no Python.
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

// The chunk files of one column: `length` items of `itemsize` bytes in chunks
// of `chunklen` items (the last one partial). Returns "" when every chunk is
// sound, else a message naming the file and what is wrong with it.
std::string check_column_files(const std::string& rootdir, std::size_t itemsize, std::int64_t length,
                               std::int64_t chunklen);

}  // namespace bcolz_check
}  // namespace tv
