// Ranking and greedy packing of scored, sized candidates into a token budget, for
// the context builder. Plain C++.
#pragma once
#include <cstddef>
#include <vector>

namespace qm::native {

struct Candidate {
  double score;
  long long tokens;
};

// Positions of the candidates taken, in the order taken: candidates ranked by
// score, highest first (equal scores keep their order, NaN scores come last), then
// walked in full, each one taken when used + its tokens does not exceed the
// budget. `used` receives the tokens taken.
std::vector<std::size_t> rank_and_pack(const std::vector<Candidate>& candidates, long long budget, long long& used);

}  // namespace qm::native
