/*
 * Checks that the files of a bcolz column agree with its stated length, chunk length and item
 * size. The checks return an empty string when all is well, else a message for the first problem
 * met. check_column_files runs check_layout, which compares the chunk files in the data folder
 * with the count expected, then check_chunk on each chunk in turn. That order matters, because the
 * chunk arithmetic divides by a chunk length that check_layout has tested. Only headers and block
 * offsets are read, not the compressed data. Two further functions test or read a single regular
 * file under a size limit.
 */
#include "kernels/bcolz_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tv {
namespace bcolz_check {

namespace {

constexpr std::size_t kPackHeader = 16;    // bloscpack
constexpr std::size_t kBloscHeader = 16;   // blosc frame
constexpr unsigned kMemcpyed = 0x02;       // frame stored uncompressed
constexpr std::size_t kMaxTypesize = 255;  // blosc stores larger items as bytes

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters;
// bytes 0, 1, 0, 0 give 256.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A file descriptor opened for reading only when the path is a regular file:
// a FIFO would block the open, a device would never end.
struct Regular {
  // Stays -1 unless the constructor succeeds; callers test it before reading, and the destructor
  // before closing.
  int fd = -1;
  std::uint64_t size = 0;
  std::string error;  // "" when open

  explicit Regular(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // chunk_header compares this text with "is missing" to choose its own message, so the two
      // must change together.
      error = errno == ENOENT ? "is missing" : std::string("cannot be read (") + std::strerror(errno) + ")";
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "is not a regular file";
      return;
    }
    // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since the stat; the
    // fstat below then rejects it.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      error = std::string("cannot be read (") + std::strerror(errno) + ")";
      return;
    }
    // the path may have changed between the two looks
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error = "is not a regular file";
      ::close(fd);
      // Keeps the destructor from closing the same descriptor twice.
      fd = -1;
      return;
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }
  ~Regular() {
    if (fd >= 0) ::close(fd);
  }
  Regular(const Regular&) = delete;
  Regular& operator=(const Regular&) = delete;

  // Reads exactly `n` bytes at the current position; false on a short read.
  bool read(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      // A signal can interrupt a read before any byte arrives, so it is tried again; a result of 0
      // below is the end of the file.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
};

// Goes from the fixed headers to the block offsets, each test making the next one's arithmetic
// valid. An empty result means the headers fit the column, not that the data will decompress.
std::string chunk_header(const std::string& path, std::size_t itemsize, std::size_t nbytes_expected) {
  Regular file(path);
  if (file.fd < 0) {
    if (file.error == "is missing") return "chunk file " + path + " is missing or unreadable";
    return "chunk file " + path + " " + file.error;
  }
  std::uint64_t fsize = file.size;
  unsigned char head[kPackHeader + kBloscHeader];
  // Also ensures that fsize - kPackHeader, used in a message below, cannot wrap.
  if (fsize < sizeof head || !file.read(head, sizeof head))
    return "chunk file " + path + " is truncated (" + std::to_string(fsize) + " bytes)";
  if (std::memcmp(head, "blpk", 4) != 0) return "chunk file " + path + " is not a bloscpack file";
  const unsigned char* b = head + kPackHeader;
  unsigned flags = b[2];
  std::size_t typesize = b[3];
  std::size_t nbytes = le32(b + 4);
  std::size_t blocksize = le32(b + 8);
  std::size_t ctbytes = le32(b + 12);
  // Items of 8 bytes must be recorded as 8, items of 300 bytes as 1.
  std::size_t want_typesize = itemsize <= kMaxTypesize ? itemsize : 1;
  if (typesize != want_typesize)
    return "chunk file " + path + " holds items of " + std::to_string(typesize) + " bytes, the column's are " +
           std::to_string(itemsize);
  if (nbytes != nbytes_expected)
    return "chunk file " + path + " holds " + std::to_string(nbytes) + " bytes, the column expects " +
           std::to_string(nbytes_expected);
  // ctbytes counts the blosc header too but not the bloscpack one: a file of 116 bytes can hold a
  // frame of at most 100. Bytes after the frame are accepted.
  if (ctbytes < kBloscHeader || kPackHeader + ctbytes > fsize)
    return "chunk file " + path + " is truncated: its frame claims " + std::to_string(ctbytes) + " of " +
           std::to_string(fsize - kPackHeader) + " bytes";
  // A frame stored uncompressed has its bytes right after the header and no offset table, so only
  // its length is tested.
  if (flags & kMemcpyed) {
    if (ctbytes < kBloscHeader + nbytes) return "chunk file " + path + " is truncated";
    return "";
  }
  if (nbytes == 0) return "";
  if (blocksize == 0) return "chunk file " + path + " has a zero block size";
  // Rounds up for a shorter last block: 1000 bytes in blocks of 256 make 4 blocks, so the data
  // starts at 16 + 4 * 4 = 32.
  std::size_t nblocks = (nbytes + blocksize - 1) / blocksize;
  std::size_t first_data = kBloscHeader + 4 * nblocks;
  // Bounds the table by the frame, and so by the file size, before memory is taken for it.
  if (first_data > ctbytes) return "chunk file " + path + " is truncated before its block offsets";
  std::vector<unsigned char> starts(4 * nblocks);
  if (!file.read(starts.data(), starts.size())) return "chunk file " + path + " is truncated before its block offsets";
  for (std::size_t i = 0; i < nblocks; ++i) {
    std::size_t off = le32(starts.data() + 4 * i);
    // Offsets count from the start of the blosc frame, so none may point into the header or the
    // table itself.
    if (off < first_data || off >= ctbytes) return "chunk file " + path + " has a block offset outside its frame";
  }
  return "";
}

// "__<n>.blp" -> n; -1 for any other name (and for numbers bcolz would not
// write: a sign, leading zeros, more digits than an index has).
std::int64_t chunk_index(const char* name) {
  std::size_t len = std::strlen(name);
  // The shortest valid name, "__0.blp", has 7 characters, 6 of them outside the number.
  if (len < 7 || std::strncmp(name, "__", 2) != 0 || std::strcmp(name + len - 4, ".blp") != 0) return -1;
  std::size_t digits = len - 6;
  // Eighteen digits fit in an int64, so the sum below cannot overflow. A lone 0 is allowed, while
  // "__01.blp" is refused.
  if (digits > 18 || (digits > 1 && name[2] == '0')) return -1;
  std::int64_t n = 0;
  for (std::size_t i = 2; i < 2 + digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

}  // namespace

std::int64_t Layout::chunk_count() const {
  if (chunklen <= 0 || length <= 0) return 0;
  // Rounds up without adding to length, which could overflow: 10 rows in chunks of 4 make 3
  // chunks.
  return length / chunklen + (length % chunklen ? 1 : 0);
}

// The chunk after the full ones holds the remainder: with 10 rows in chunks of 4, chunk 2 has 2
// items. Needs a chunklen above zero and an i below chunk_count().
std::size_t Layout::chunk_bytes(std::int64_t i) const {
  std::int64_t full = length / chunklen;
  std::int64_t items = i < full ? chunklen : length % chunklen;
  return static_cast<std::size_t>(items) * itemsize;
}

std::string Layout::chunk_path(std::int64_t i) const { return rootdir + "/data/__" + std::to_string(i) + ".blp"; }

std::string check_layout(const Layout& l) {
  // bcolz divides by both and sizes its buffers by their product, whatever the length
  if (l.chunklen <= 0) return "column " + l.rootdir + " has a chunk length of " + std::to_string(l.chunklen);
  if (l.itemsize == 0) return "column " + l.rootdir + " has items of no size";
  // Dividing the limit instead of multiplying the sizes avoids overflow, and relies on the zero
  // test just above.
  if (static_cast<std::uint64_t>(l.chunklen) > kMaxChunkBytes / l.itemsize)
    return "column " + l.rootdir + " has chunks of " + std::to_string(l.chunklen) + " items of " +
           std::to_string(l.itemsize) + " bytes, more than a blosc frame holds";
  if (l.length < 0) return "column " + l.rootdir + " has a negative length";
  std::string data = l.rootdir + "/data";
  DIR* dir = ::opendir(data.c_str());
  if (!dir) return "column " + l.rootdir + " has no data folder";
  std::vector<std::int64_t> present;
  while (struct dirent* e = ::readdir(dir)) {
    std::int64_t n = chunk_index(e->d_name);
    if (n >= 0) present.push_back(n);
  }
  ::closedir(dir);
  std::int64_t need = l.chunk_count();
  // Grows with the highest wanted chunk number found, not with need, which comes from the claimed
  // length.
  std::vector<bool> seen;
  std::int64_t beyond = -1;
  for (std::int64_t n : present) {
    if (n >= need) {
      // Keeps the lowest surplus number, since the folder is listed in no fixed order. It is
      // reported only if no chunk is missing: with 3 needed and files 0, 2, 4, the message names
      // chunk 1.
      if (beyond < 0 || n < beyond) beyond = n;
      continue;
    }
    if (static_cast<std::size_t>(n) >= seen.size()) seen.resize(static_cast<std::size_t>(n) + 1, false);
    seen[static_cast<std::size_t>(n)] = true;
  }
  // the first chunk missing lies within the files present, however long the column claims to be
  for (std::int64_t i = 0; i < need; ++i)
    if (static_cast<std::size_t>(i) >= seen.size() || !seen[static_cast<std::size_t>(i)])
      return "chunk file " + l.chunk_path(i) + " is missing or unreadable";
  if (beyond >= 0)
    return "column " + l.rootdir + " holds the chunk file __" + std::to_string(beyond) + ".blp beyond its " +
           std::to_string(l.length) + " rows";
  return "";
}

// Expects a layout that check_layout has accepted.
std::string check_chunk(const Layout& l, std::int64_t i) {
  return chunk_header(l.chunk_path(i), l.itemsize, l.chunk_bytes(i));
}

std::string check_column_files(const std::string& rootdir, std::size_t itemsize, std::int64_t length,
                               std::int64_t chunklen) {
  Layout l{rootdir, itemsize, length, chunklen};
  std::string msg = check_layout(l);
  if (!msg.empty()) return msg;
  for (std::int64_t i = 0, n = l.chunk_count(); i < n; ++i) {
    msg = check_chunk(l, i);
    if (!msg.empty()) return msg;
  }
  return "";
}

// Looks at the path without opening it, so the answer holds only for that moment; a size of
// exactly max_bytes passes.
std::string check_regular_file(const std::string& path, std::size_t max_bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return path + " " + (errno == ENOENT ? "is missing" : std::string("cannot be read (") + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return path + " holds " + std::to_string(st.st_size) + " bytes, more than any such file (" +
           std::to_string(max_bytes) + ")";
  return "";
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes, std::string& out) {
  Regular file(path);
  if (file.fd < 0) return path + " " + file.error;
  // Tested before out is sized, so an oversized file costs no memory.
  if (file.size > max_bytes)
    return path + " holds " + std::to_string(file.size) + " bytes, more than any such file (" +
           std::to_string(max_bytes) + ")";
  out.assign(static_cast<std::size_t>(file.size), '\0');
  // An empty file succeeds with an empty out. After a short read, out keeps its full size with
  // only part filled, so use it only when the returned message is empty.
  if (!out.empty() && !file.read(&out[0], out.size())) return path + " cannot be read whole";
  // a file that grew meanwhile is read no further than its size
  return "";
}

}  // namespace bcolz_check
}  // namespace tv
