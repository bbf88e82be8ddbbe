/*
 * Scores each row against a query vector by cosine similarity, and ranks the scores best first.
 * cosine_scores computes the query's norm once, chooses a thread count and gives each thread a
 * contiguous range of rows for score_range. Each thread writes only its own rows' slots of out,
 * and all of them read the same inputs without changing them. rank_top then orders row indices by
 * those scores, with NaN last and ties going to the lower index.
 */
#include "qm/native/cosine.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

namespace qm::native {

namespace {

// Rows of at least this many floats in total are split over several threads.
constexpr std::size_t kParallelFloats = std::size_t{1} << 20;
// Each thread should get at least this many floats: 3,000,000 floats in total allow at most
// 3,000,000 / 524,288 = 5 threads.
constexpr std::size_t kFloatsPerThread = std::size_t{1} << 19;
constexpr unsigned kMaxThreads = 8;
// This cap applies to an explicit request as well as to the chosen count.
constexpr std::size_t kThreadCap = 64;  // even when a caller asks for more

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// GCC builds a Haswell copy and a default copy of each marked function, and picks one at load time
// according to the CPU.
#define QM_VECTOR_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define QM_VECTOR_CLONES
#endif

// Sixteen independent partial sums per quantity, so the compiler can keep them in
// vector registers without reordering a single running sum.
QM_VECTOR_CLONES
void score_range(const float* const* rows, std::size_t begin, std::size_t end, const float* q, std::size_t dim,
                 float qnorm, float* out) {
  constexpr std::size_t W = 16;
  for (std::size_t r = begin; r < end; ++r) {
    const float* a = rows[r];
    float sd[W] = {}, sn[W] = {};
    std::size_t i = 0;
    for (; i + W <= dim; i += W)
      for (std::size_t j = 0; j < W; ++j) {
        sd[j] += a[i + j] * q[i + j];
        sn[j] += a[i + j] * a[i + j];
      }
    float dot = 0.0f, nn = 0.0f;
    for (std::size_t j = 0; j < W; ++j) {
      dot += sd[j];
      nn += sn[j];
    }
    // This handles the tail when dim is not a multiple of 16: for dim 100, 96 floats go through
    // the blocks and the last 4 go through here.
    for (; i < dim; ++i) {
      dot += a[i] * q[i];
      nn += a[i] * a[i];
    }
    // The 1e-9 keeps an all-zero row or query from dividing by zero, so such a row scores 0.
    out[r] = dot / (std::sqrt(nn) * qnorm + 1e-9f);
  }
}

QM_VECTOR_CLONES
float norm_of(const float* q, std::size_t dim) {
  float s = 0.0f;
  for (std::size_t i = 0; i < dim; ++i) s += q[i] * q[i];
  return std::sqrt(s);
}

}  // namespace

void cosine_scores(const float* const* rows, std::size_t n, const float* q, std::size_t dim, float* out,
                   unsigned threads) {
  if (n == 0) return;
  const float qnorm = norm_of(q, dim);
  const std::size_t total = n * dim;
  // A count of zero means choose one: a single thread below 2^20 floats, otherwise the least of
  // the hardware threads, 8 and total / 2^19.
  if (threads == 0) {
    if (total < kParallelFloats) {
      threads = 1;
    } else {
      const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
      threads = static_cast<unsigned>(std::min<std::size_t>({hw, kMaxThreads, total / kFloatsPerThread}));
    }
  }
  // The count is never more than the rows or 64, and never less than one, so 3 rows with 8 threads
  // asked for use 3.
  threads = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>({threads, n, kThreadCap})));
  if (threads == 1) {
    score_range(rows, 0, n, q, dim, qnorm, out);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  // The chunk size is rounded up. For n=10 and 4 threads the chunk is 3: workers take [3,6), [6,9)
  // and [9,10), and the caller takes [0,3). For n=5 and 4 threads the chunk is 2, and the third
  // worker would start at 6, past the end, so the loop stops.
  const std::size_t chunk = (n + threads - 1) / threads;
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t b = t * chunk, e = std::min(n, b + chunk);
    if (b >= e) break;
    pool.emplace_back(score_range, rows, b, e, q, dim, qnorm, out);
  }
  // The calling thread scores the first chunk while the workers run, and joining them all before
  // returning leaves out complete.
  score_range(rows, 0, std::min(n, chunk), q, dim, qnorm, out);
  for (auto& t : pool) t.join();
}

std::vector<std::uint32_t> rank_top(const float* scores, std::size_t n, std::size_t limit) {
  std::vector<std::uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0u);
  // This is a strict total order, so the result is the same on every run: numbers come before NaN,
  // higher scores come first, and equal scores or two NaNs fall back to the lower index.
  auto better = [scores](std::uint32_t a, std::uint32_t b) {
    const float sa = scores[a], sb = scores[b];
    const bool na = std::isnan(sa), nb = std::isnan(sb);
    if (na != nb) return nb;  // a number ranks before NaN
    if (!na && sa != sb) return sa > sb;
    return a < b;
  };
  limit = std::min(limit, n);
  // partial_sort is used only when fewer than all the indices are wanted.
  if (limit < n) {
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(limit), idx.end(), better);
    idx.resize(limit);
  } else {
    std::sort(idx.begin(), idx.end(), better);
  }
  return idx;
}

}  // namespace qm::native
