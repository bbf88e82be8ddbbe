// SHA-256, for the deterministic ids of the write paths (a digest per document).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::native {

std::array<std::uint8_t, 32> sha256(std::string_view data);

// The digest as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view data);

}  // namespace qm::native
