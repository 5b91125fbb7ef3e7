// Sorting byte strings in the order of their bytes (unsigned), as Python
// orders texts of one-byte characters. Each string is keyed by its first
// eight bytes, zero-padded and read big-endian: two keys that differ order
// their strings as a full comparison would, so only equal keys compare whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tv {
namespace bytesort {

inline std::uint64_t prefix_key(std::string_view s) {
  std::uint64_t key = 0;
  const std::size_t n = s.size() < 8 ? s.size() : 8;
  for (std::size_t i = 0; i < 8; ++i) {
    key <<= 8;
    if (i < n) key |= static_cast<unsigned char>(s[i]);
  }
  return key;
}

inline void sort(std::vector<std::string_view>& items) {
  struct Keyed {
    std::uint64_t key;
    std::string_view text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (std::string_view s : items) keyed.push_back({prefix_key(s), s});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.text < b.text;  // char_traits<char> compares as unsigned bytes
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = keyed[i].text;
}

}  // namespace bytesort
}  // namespace tv
