// Cosine scoring and ranking of float32 vectors, for the caching layer's local
// shadow index. Plain C++: callers release the GIL around these calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::native {

// out[i] = (rows[i] . q) / (|rows[i]| * |q| + 1e-9), all in float32; a row or a
// query of zeros scores 0. rows[i] points to dim floats. threads: how many
// threads may share the work (0: chosen by the size of the job, 1: this thread only).
void cosine_scores(const float* const* rows, std::size_t n, const float* q, std::size_t dim, float* out,
                   unsigned threads = 0);

// Indices of the `limit` highest scores (all when limit >= n), best first; equal
// scores keep index order, NaN scores come last.
std::vector<std::uint32_t> rank_top(const float* scores, std::size_t n, std::size_t limit);

}  // namespace qm::native
