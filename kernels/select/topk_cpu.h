// CPU selections: the k largest entries of a vector, and the shortest descending prefix
// whose sum reaches p.
#pragma once

#include <utility>
#include <vector>

namespace tarnwick {

// k in [0, x.size()]: "k must be >= 0" / "k must not exceed x.size()" otherwise.
void check_topk_k(const std::vector<float>& x, int k);

// (values, ids) of the k largest entries, largest first, equal values by lower index.
// Each position takes the lowest-index remaining entry when that entry is NaN, and
// otherwise the largest remaining non-NaN entry.
std::pair<std::vector<float>, std::vector<long long>> topk_cpu(const std::vector<float>& x, int k);

// (values, ids) of the shortest prefix of topk_cpu(probs, n) whose running single-precision
// sum is >= p, or every entry when no prefix reaches it. p must be in (0, 1].
std::pair<std::vector<float>, std::vector<long long>> topp_cpu(const std::vector<float>& probs,
                                                               float p);

}  // namespace tarnwick
