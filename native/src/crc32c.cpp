/*
 * Computes the CRC-32C checksum with the SSE4.2 crc32 instruction when the CPU has it, and
 * otherwise with a 256-entry table built once. Both paths take and return the inner, uninverted
 * value, and crc32c inverts on entry and on exit. Passing an earlier result back as crc therefore
 * continues that checksum over more data.
 */
#include "qm/native/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qm::native {
namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

std::uint32_t by_table(const unsigned char* p, std::size_t n, std::uint32_t c) {
  // The table is built on the first call. Initializing a local static is thread-safe in C++11.
  static const std::array<std::uint32_t, 256> table = make_table();
  while (n--) c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t by_instruction(const unsigned char* p, std::size_t n,
                                                                std::uint32_t c) {
  std::uint64_t c64 = c;
  // Each instruction takes eight bytes at a time, and any remaining 0 to 7 bytes go one by one.
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c64 = _mm_crc32_u64(c64, word);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n--) c = _mm_crc32_u8(c, *p++);
  return c;
}

bool has_instruction() {
  // The CPU check runs once and its result is cached.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t crc32c(const void* data, std::size_t size, std::uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
#if defined(__x86_64__)
  if (has_instruction()) return ~by_instruction(p, size, c);
#endif
  return ~by_table(p, size, c);
}

}  // namespace qm::native
