/*
 * Puts candidates into a token budget, best score first. The stable sort keeps input order among
 * equal scores and puts NaN scores last. The greedy pass skips any candidate that does not fit, so
 * a smaller one ranked later can still be taken, and used receives the sum taken.
 */
#include "qm/native/packing.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qm::native {

std::vector<std::size_t> rank_and_pack(const std::vector<Candidate>& candidates, long long budget, long long& used) {
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double sa = candidates[a].score, sb = candidates[b].score;
    const bool na = std::isnan(sa), nb = std::isnan(sb);
    if (na != nb) return nb;  // a number ranks before NaN
    return !na && sa > sb;
  });
  std::vector<std::size_t> taken;
  __int128 total = 0;  // no overflow whatever the sizes
  for (std::size_t i : order) {
    const long long t = candidates[i].tokens;
    // With budget 10 and tokens 6, 5, 3 in rank order, 6 and 3 are taken and used is 9.
    if (total + t > budget) continue;
    total += t;
    taken.push_back(i);
  }
  used = static_cast<long long>(total);
  return taken;
}

}  // namespace qm::native
