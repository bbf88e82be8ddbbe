#include <gtest/gtest.h>

#include <string>

#include "qm/native/crc32c.hpp"

using qm::native::crc32c;

TEST(Crc32c, KnownValuesAndContinuation) {
  EXPECT_EQ(crc32c(std::string_view("")), 0u);
  EXPECT_EQ(crc32c(std::string_view("123456789")), 0xE3069283u);  // the standard check value
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  // Continued over any split, and over lengths that are not multiples of eight.
  const std::string text = "The quick brown fox jumps over the lazy dog, more than once or twice.";
  for (size_t cut = 0; cut <= text.size(); ++cut)
    EXPECT_EQ(crc32c(std::string_view(text).substr(cut), crc32c(std::string_view(text).substr(0, cut))),
              crc32c(std::string_view(text)))
        << cut;
}
