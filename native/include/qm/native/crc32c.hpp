// CRC-32C (Castagnoli), for the framing of append-only logs: the SSE4.2 instruction where
// the processor has it, a table otherwise (same values).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::native {

// The checksum of data continued from crc (0 for a fresh one).
std::uint32_t crc32c(const void* data, std::size_t size, std::uint32_t crc = 0);
inline std::uint32_t crc32c(std::string_view data, std::uint32_t crc = 0) { return crc32c(data.data(), data.size(), crc); }

}  // namespace qm::native
