// MD5 (RFC 1321) over a raw buffer, as 32 lower-case hexadecimal characters.
// The persist helper uses it only to notice that a state changed between two
// stores; nothing relies on it for security.
#pragma once

#include <cstddef>

namespace tv {
namespace md5 {

constexpr std::size_t kHexLength = 32;

// Writes the digest of data[0, n) into out[0, 32); no terminating NUL.
void hex_digest(const unsigned char* data, std::size_t n, char* out) noexcept;

}  // namespace md5
}  // namespace tv
