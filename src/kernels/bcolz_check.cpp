#include "kernels/bcolz_check.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

namespace tv {
namespace bcolz_check {

namespace {

constexpr std::size_t kPackHeader = 16;   // bloscpack
constexpr std::size_t kBloscHeader = 16;  // blosc frame
constexpr unsigned kMemcpyed = 0x02;      // frame stored uncompressed
constexpr std::size_t kMaxTypesize = 255; // blosc stores larger items as bytes
constexpr std::uint64_t kMaxFrameBytes = 0xFFFFFFFFu;  // a frame's sizes are 32-bit

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

struct File {
  std::FILE* f = nullptr;
  explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rb")) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

std::string check_chunk(const std::string& path, std::size_t itemsize, std::size_t nbytes_expected) {
  File file(path);
  if (!file.f) return "chunk file " + path + " is missing or unreadable";
  if (std::fseek(file.f, 0, SEEK_END) != 0) return "chunk file " + path + " cannot be read";
  long size = std::ftell(file.f);
  if (size < 0 || std::fseek(file.f, 0, SEEK_SET) != 0) return "chunk file " + path + " cannot be read";
  auto fsize = static_cast<std::size_t>(size);
  unsigned char head[kPackHeader + kBloscHeader];
  if (fsize < sizeof head || std::fread(head, 1, sizeof head, file.f) != sizeof head)
    return "chunk file " + path + " is truncated (" + std::to_string(fsize) + " bytes)";
  if (std::memcmp(head, "blpk", 4) != 0) return "chunk file " + path + " is not a bloscpack file";
  const unsigned char* b = head + kPackHeader;
  unsigned flags = b[2];
  std::size_t typesize = b[3];
  std::size_t nbytes = le32(b + 4);
  std::size_t blocksize = le32(b + 8);
  std::size_t ctbytes = le32(b + 12);
  std::size_t want_typesize = itemsize <= kMaxTypesize ? itemsize : 1;
  if (typesize != want_typesize)
    return "chunk file " + path + " holds items of " + std::to_string(typesize) + " bytes, the column's are " +
           std::to_string(itemsize);
  if (nbytes != nbytes_expected)
    return "chunk file " + path + " holds " + std::to_string(nbytes) + " bytes, the column expects " +
           std::to_string(nbytes_expected);
  if (ctbytes < kBloscHeader || kPackHeader + ctbytes > fsize)
    return "chunk file " + path + " is truncated: its frame claims " + std::to_string(ctbytes) + " of " +
           std::to_string(fsize - kPackHeader) + " bytes";
  if (flags & kMemcpyed) {
    if (ctbytes < kBloscHeader + nbytes) return "chunk file " + path + " is truncated";
    return "";
  }
  if (nbytes == 0) return "";
  if (blocksize == 0) return "chunk file " + path + " has a zero block size";
  std::size_t nblocks = (nbytes + blocksize - 1) / blocksize;
  std::size_t first_data = kBloscHeader + 4 * nblocks;
  if (first_data > ctbytes) return "chunk file " + path + " is truncated before its block offsets";
  std::vector<unsigned char> starts(4 * nblocks);
  if (std::fread(starts.data(), 1, starts.size(), file.f) != starts.size())
    return "chunk file " + path + " is truncated before its block offsets";
  for (std::size_t i = 0; i < nblocks; ++i) {
    std::size_t off = le32(starts.data() + 4 * i);
    if (off < first_data || off >= ctbytes) return "chunk file " + path + " has a block offset outside its frame";
  }
  return "";
}

}  // namespace

std::string check_column_files(const std::string& rootdir, std::size_t itemsize, std::int64_t length,
                               std::int64_t chunklen) {
  if (length < 0) return "column " + rootdir + " has a negative length";
  if (length == 0) return "";
  if (chunklen <= 0) return "column " + rootdir + " has a chunk length of " + std::to_string(chunklen);
  if (itemsize == 0) return "column " + rootdir + " has items of no size";
  std::int64_t full = length / chunklen, rest = length % chunklen;
  std::string data = rootdir + "/data/__";
  for (std::int64_t i = 0; i < full + (rest ? 1 : 0); ++i) {
    std::int64_t items = i < full ? chunklen : rest;
    // A frame's sizes are 32-bit: a larger chunk cannot be sound, and its
    // byte count must not wrap onto the size a small frame holds.
    if (static_cast<std::uint64_t>(items) > kMaxFrameBytes / itemsize)
      return "column " + rootdir + " has chunks of " + std::to_string(items) + " items of " +
             std::to_string(itemsize) + " bytes, more than a blosc frame holds";
    std::string msg = check_chunk(data + std::to_string(i) + ".blp", itemsize, static_cast<std::size_t>(items) * itemsize);
    if (!msg.empty()) return msg;
  }
  return "";
}

}  // namespace bcolz_check
}  // namespace tv
