/*
 * Tests the native cosine scorer and ranker. score() turns a list of rows into an array of row
 * pointers and passes it to cosine_scores. Each scoring test checks the result against fixed
 * values, a double-precision reference or a single-threaded run. rank_top is checked for order by
 * score, with ties broken by index and NaN placed last.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qm/native/cosine.hpp"

using qm::native::cosine_scores;
using qm::native::rank_top;

namespace {

std::vector<float> score(const std::vector<std::vector<float>>& rows, const std::vector<float>& q,
                         unsigned threads = 0) {
  std::vector<const float*> ptrs;
  for (const auto& r : rows) ptrs.push_back(r.data());
  // Every slot starts at -7, which lies outside the cosine range [-1, 1], so a row the scorer
  // never wrote would fail any comparison.
  std::vector<float> out(rows.size(), -7.0f);
  cosine_scores(ptrs.data(), ptrs.size(), q.data(), q.size(), out.data(), threads);
  return out;
}

// The same formula in double precision, as a reference.
double reference(const std::vector<float>& a, const std::vector<float>& q) {
  double d = 0, na = 0, nq = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    d += double(a[i]) * q[i];
    na += double(a[i]) * a[i];
    nq += double(q[i]) * q[i];
  }
  // The 1e-9 in the denominator keeps an all-zero vector from dividing by zero: for row {0,0,0}, d
  // is 0, so the result is 0 / 1e-9 = 0, as the known cases expect.
  return d / (std::sqrt(na) * std::sqrt(nq) + 1e-9);
}

}  // namespace

TEST(Cosine, KnownValues) {
  struct Case {
    std::vector<float> row, q;
    float expected;
  };
  // For {3,4} against {4,3} the dot product is 12+12 = 24 and the norms are 5 and 5, which gives
  // 24/25.
  const Case cases[] = {
      {{1, 0, 0}, {1, 0, 0}, 1.0f},
      {{1, 0, 0}, {0, 1, 0}, 0.0f},
      {{1, 0, 0}, {-2, 0, 0}, -1.0f},
      {{3, 4}, {4, 3}, 24.0f / 25.0f},
      {{0, 0, 0}, {1, 2, 3}, 0.0f},   // a row of zeros scores 0
      {{1, 2, 3}, {0, 0, 0}, 0.0f},   // so does a query of zeros
      {{}, {}, 0.0f},                 // no dimensions at all
  };
  for (const auto& c : cases) {
    auto got = score({c.row}, c.q);
    EXPECT_NEAR(got[0], c.expected, 1e-6) << "row size " << c.row.size();
  }
}

TEST(Cosine, EveryDimensionCountsWhateverItsRemainderAgainstTheVectorWidth) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  // The sizes sit just below, at and just above multiples of 16, plus one large size, so every
  // remainder path of the scorer is reached.
  for (size_t dim : {1u, 15u, 16u, 17u, 33u, 1536u}) {
    std::vector<std::vector<float>> rows(5, std::vector<float>(dim));
    std::vector<float> q(dim);
    for (auto& r : rows)
      for (auto& x : r) x = g(rng);
    for (auto& x : q) x = g(rng);
    auto got = score(rows, q);
    // The 1e-4 tolerance allows for float accumulation against the double-precision reference.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(got[i], reference(rows[i], q), 1e-4) << dim;
  }
}

TEST(Cosine, ThreadedScoringEqualsSingleThreaded) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  const size_t n = 3001, dim = 700;  // over the size at which threads are used
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  for (auto& r : rows)
    for (auto& x : r) x = g(rng);
  std::vector<float> q(dim);
  for (auto& x : q) x = g(rng);
  auto one = score(rows, q, 1);
  // Equality is exact, so each row's score must not depend on how rows are split among threads;
  // 5000 threads is more than the 3001 rows, and 0 leaves the choice to the scorer.
  for (unsigned t : {0u, 2u, 3u, 8u, 5000u}) {
    auto many = score(rows, q, t);
    ASSERT_EQ(many.size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(many[i], one[i]) << "threads " << t << " row " << i;
  }
}

TEST(Rank, BestFirstTiesByIndexNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ranked best first: 0.9 at indices 2 and 5 (lower index first), 0.5 at 0 and 3, then -1 at 4,
  // and the NaN at 1 last.
  const std::vector<float> s = {0.5f, nan, 0.9f, 0.5f, -1.0f, 0.9f};
  struct Case {
    size_t limit;
    std::vector<uint32_t> expected;
  };
  // A limit above the six scores returns all six rather than failing.
  const Case cases[] = {
      {0, {}},
      {1, {2}},
      {3, {2, 5, 0}},
      {6, {2, 5, 0, 3, 4, 1}},
      {99, {2, 5, 0, 3, 4, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_top(s.data(), s.size(), c.limit), c.expected) << c.limit;
  // A null array with zero length yields an empty ranking.
  EXPECT_TRUE(rank_top(nullptr, 0, 5).empty());
}
