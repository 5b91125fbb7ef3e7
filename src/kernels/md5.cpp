/*
 * Computes an MD5 digest in one call, with no state kept between calls. The whole 64-byte blocks
 * are hashed straight from the caller's buffer, then the remainder is copied to a local buffer,
 * padded and hashed the same way. Every block updates the same four-word state, so blocks must go
 * in order. The final state is written as hexadecimal text.
 */
#include "kernels/md5.hpp"

#include <cstdint>
#include <cstring>

namespace tv {
namespace md5 {

namespace {

// c must lie in 1..31, since a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Words are little-endian whatever the host's byte order.
inline uint32_t load_le32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift: a byte of 0x80 or more promoted to int and
  // shifted by 24 would reach the sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A bitwise choice, y where x has a 1 and z where it has a 0, written without the complement of x.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as the selector: x where z has a 1, else y.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The 64 steps written out, as RFC 1321 lists them: the compiler keeps the
// state in registers and folds the constants.
#define TV_MD5_STEP(f, a, b, c, d, x, t, s) a = b + rotl(a + f(b, c, d) + x + t, s)

// Mixes the 64 bytes at p into h; p needs no alignment, as words are assembled byte by byte.
void block(uint32_t h[4], const unsigned char* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

  // A step assigns only its first state argument. Rotating the names from line to line replaces
  // moving the four values, so the lines cannot be reordered.
  TV_MD5_STEP(F, a, b, c, d, m[0], 0xd76aa478, 7);
  TV_MD5_STEP(F, d, a, b, c, m[1], 0xe8c7b756, 12);
  TV_MD5_STEP(F, c, d, a, b, m[2], 0x242070db, 17);
  TV_MD5_STEP(F, b, c, d, a, m[3], 0xc1bdceee, 22);
  TV_MD5_STEP(F, a, b, c, d, m[4], 0xf57c0faf, 7);
  TV_MD5_STEP(F, d, a, b, c, m[5], 0x4787c62a, 12);
  TV_MD5_STEP(F, c, d, a, b, m[6], 0xa8304613, 17);
  TV_MD5_STEP(F, b, c, d, a, m[7], 0xfd469501, 22);
  TV_MD5_STEP(F, a, b, c, d, m[8], 0x698098d8, 7);
  TV_MD5_STEP(F, d, a, b, c, m[9], 0x8b44f7af, 12);
  TV_MD5_STEP(F, c, d, a, b, m[10], 0xffff5bb1, 17);
  TV_MD5_STEP(F, b, c, d, a, m[11], 0x895cd7be, 22);
  TV_MD5_STEP(F, a, b, c, d, m[12], 0x6b901122, 7);
  TV_MD5_STEP(F, d, a, b, c, m[13], 0xfd987193, 12);
  TV_MD5_STEP(F, c, d, a, b, m[14], 0xa679438e, 17);
  TV_MD5_STEP(F, b, c, d, a, m[15], 0x49b40821, 22);

  // Word indexes now advance by 5 modulo 16: 1, 6, 11, 0 and so on.
  TV_MD5_STEP(G, a, b, c, d, m[1], 0xf61e2562, 5);
  TV_MD5_STEP(G, d, a, b, c, m[6], 0xc040b340, 9);
  TV_MD5_STEP(G, c, d, a, b, m[11], 0x265e5a51, 14);
  TV_MD5_STEP(G, b, c, d, a, m[0], 0xe9b6c7aa, 20);
  TV_MD5_STEP(G, a, b, c, d, m[5], 0xd62f105d, 5);
  TV_MD5_STEP(G, d, a, b, c, m[10], 0x02441453, 9);
  TV_MD5_STEP(G, c, d, a, b, m[15], 0xd8a1e681, 14);
  TV_MD5_STEP(G, b, c, d, a, m[4], 0xe7d3fbc8, 20);
  TV_MD5_STEP(G, a, b, c, d, m[9], 0x21e1cde6, 5);
  TV_MD5_STEP(G, d, a, b, c, m[14], 0xc33707d6, 9);
  TV_MD5_STEP(G, c, d, a, b, m[3], 0xf4d50d87, 14);
  TV_MD5_STEP(G, b, c, d, a, m[8], 0x455a14ed, 20);
  TV_MD5_STEP(G, a, b, c, d, m[13], 0xa9e3e905, 5);
  TV_MD5_STEP(G, d, a, b, c, m[2], 0xfcefa3f8, 9);
  TV_MD5_STEP(G, c, d, a, b, m[7], 0x676f02d9, 14);
  TV_MD5_STEP(G, b, c, d, a, m[12], 0x8d2a4c8a, 20);

  // Here the indexes start at 5 and advance by 3 modulo 16.
  TV_MD5_STEP(H, a, b, c, d, m[5], 0xfffa3942, 4);
  TV_MD5_STEP(H, d, a, b, c, m[8], 0x8771f681, 11);
  TV_MD5_STEP(H, c, d, a, b, m[11], 0x6d9d6122, 16);
  TV_MD5_STEP(H, b, c, d, a, m[14], 0xfde5380c, 23);
  TV_MD5_STEP(H, a, b, c, d, m[1], 0xa4beea44, 4);
  TV_MD5_STEP(H, d, a, b, c, m[4], 0x4bdecfa9, 11);
  TV_MD5_STEP(H, c, d, a, b, m[7], 0xf6bb4b60, 16);
  TV_MD5_STEP(H, b, c, d, a, m[10], 0xbebfbc70, 23);
  TV_MD5_STEP(H, a, b, c, d, m[13], 0x289b7ec6, 4);
  TV_MD5_STEP(H, d, a, b, c, m[0], 0xeaa127fa, 11);
  TV_MD5_STEP(H, c, d, a, b, m[3], 0xd4ef3085, 16);
  TV_MD5_STEP(H, b, c, d, a, m[6], 0x04881d05, 23);
  TV_MD5_STEP(H, a, b, c, d, m[9], 0xd9d4d039, 4);
  TV_MD5_STEP(H, d, a, b, c, m[12], 0xe6db99e5, 11);
  TV_MD5_STEP(H, c, d, a, b, m[15], 0x1fa27cf8, 16);
  TV_MD5_STEP(H, b, c, d, a, m[2], 0xc4ac5665, 23);

  // The last round starts at 0 and advances by 7 modulo 16.
  TV_MD5_STEP(I, a, b, c, d, m[0], 0xf4292244, 6);
  TV_MD5_STEP(I, d, a, b, c, m[7], 0x432aff97, 10);
  TV_MD5_STEP(I, c, d, a, b, m[14], 0xab9423a7, 15);
  TV_MD5_STEP(I, b, c, d, a, m[5], 0xfc93a039, 21);
  TV_MD5_STEP(I, a, b, c, d, m[12], 0x655b59c3, 6);
  TV_MD5_STEP(I, d, a, b, c, m[3], 0x8f0ccc92, 10);
  TV_MD5_STEP(I, c, d, a, b, m[10], 0xffeff47d, 15);
  TV_MD5_STEP(I, b, c, d, a, m[1], 0x85845dd1, 21);
  TV_MD5_STEP(I, a, b, c, d, m[8], 0x6fa87e4f, 6);
  TV_MD5_STEP(I, d, a, b, c, m[15], 0xfe2ce6e0, 10);
  TV_MD5_STEP(I, c, d, a, b, m[6], 0xa3014314, 15);
  TV_MD5_STEP(I, b, c, d, a, m[13], 0x4e0811a1, 21);
  TV_MD5_STEP(I, a, b, c, d, m[4], 0xf7537e82, 6);
  TV_MD5_STEP(I, d, a, b, c, m[11], 0xbd3af235, 10);
  TV_MD5_STEP(I, c, d, a, b, m[2], 0x2ad7d2bb, 15);
  TV_MD5_STEP(I, b, c, d, a, m[9], 0xeb86d391, 21);

  // The block's input state is added back modulo 2^32, and the sum is the next block's input.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

#undef TV_MD5_STEP

}  // namespace

void hex_digest(const unsigned char* data, std::size_t n, char* out) noexcept {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::size_t whole = n - n % 64;
  for (std::size_t off = 0; off < whole; off += 64) block(h, data + off);

  // The tail, the 0x80 marker, zero padding and the bit length: one or two blocks.
  unsigned char tail[128] = {0};
  const std::size_t rest = n - whole;
  // With no remainder the copy is skipped, so empty input with a null data pointer never reaches
  // memcpy.
  if (rest) std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  // The marker and the 8 length bytes need 9 bytes after the remainder: 55 bytes still fit in one
  // block, 56 need a second.
  const std::size_t tail_len = rest < 56 ? 64 : 128;
  const uint64_t bits = uint64_t(n) * 8;
  // The length goes low byte first into the last 8 bytes of the final block.
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  block(h, tail);
  if (tail_len == 128) block(h, tail + 64);

  static const char kHex[] = "0123456789abcdef";
  // Each word is printed low byte first, high digit before low: a word 0x67452301 gives
  // "01234567".
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) {
      const unsigned v = (h[w] >> (8 * b)) & 0xff;
      *out++ = kHex[v >> 4];
      *out++ = kHex[v & 15];
    }
  }
}

}  // namespace md5
}  // namespace tv
