/*
 * Tests rank_and_pack, which orders (score, tokens) candidates by score and greedily takes each
 * one that still fits the token budget. It returns the taken indices in ranked order and writes
 * the tokens used to its out-parameter.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "qm/native/packing.hpp"

using qm::native::Candidate;
using qm::native::rank_and_pack;

namespace {

std::vector<std::size_t> pack(const std::vector<Candidate>& c, long long budget, long long* used_out = nullptr) {
  // Starting at -1 shows whether rank_and_pack actually wrote the used count.
  long long used = -1;
  auto taken = rank_and_pack(c, budget, used);
  if (used_out) *used_out = used;
  return taken;
}

// Ranked 1 (150), 0 (100), 2 (40): 150 fits, 150+100 = 250 is over, and 150+40 = 190 fits, so the
// result is {1, 2}.
TEST(Packing, SkipsWhatDoesNotFitAndGoesOn) {
  long long used = 0;
  // Ranked 150, 100, 40 tokens against 200: the second would make 250.
  EXPECT_EQ(pack({{1.0, 100}, {3.0, 150}, {0.5, 40}}, 200, &used), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(used, 190);
}

TEST(Packing, ExactFitIsTakenAndZeroBudgetTakesOnlyEmptyChunks) {
  long long used = 0;
  EXPECT_EQ(pack({{2.0, 120}, {1.0, 80}}, 200, &used), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(used, 200);
  // With a budget of 0, the 1-token chunk is skipped and the 0-token chunk still fits.
  EXPECT_EQ(pack({{2.0, 1}, {1.0, 0}}, 0, &used), (std::vector<std::size_t>{1}));
  EXPECT_EQ(used, 0);
}

TEST(Packing, NegativeBudgetTakesNothing) {
  long long used = 5;
  EXPECT_TRUE(pack({{2.0, 0}, {1.0, 3}}, -300, &used).empty());
  EXPECT_EQ(used, 0);
}

TEST(Packing, EqualScoresKeepTheirOrderAndNaNComesLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The three scores of 1.0 keep input order 1, 3, 4, and the NaN at index 0 goes last.
  EXPECT_EQ(pack({{nan, 1}, {1.0, 1}, {2.0, 1}, {1.0, 1}, {1.0, 1}}, 100),
            (std::vector<std::size_t>{2, 1, 3, 4, 0}));
}

TEST(Packing, HugeSizesDoNotOverflow) {
  const long long big = std::numeric_limits<long long>::max();
  long long used = 0;
  // Adding 5 to a full max-sized budget would overflow long long; the result shows the later
  // candidates are rejected without wrapping.
  EXPECT_EQ(pack({{3.0, big}, {2.0, 5}, {1.0, big}}, big, &used), (std::vector<std::size_t>{0}));
  EXPECT_EQ(used, big);
}

}  // namespace
