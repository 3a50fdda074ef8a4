// CPU selections: the k largest entries of a vector, and the shortest descending prefix
// whose sum reaches p.
#pragma once

#include "kernels/common/host_span.h"

#include <utility>
#include <vector>

namespace tarnwick {

// k in [0, x.size()]: "k must be >= 0" / "k must not exceed x.size()" otherwise.
void check_topk_k(Span<const float> x, int k);

// The k largest entries, largest first, equal values by lower index, written to `values`
// and `ids` (k entries each). Each position takes the lowest-index remaining entry when that
// entry is NaN, and otherwise the largest remaining non-NaN entry.
void topk_cpu(Span<const float> x, int k, Span<float> values, Span<long long> ids);
// The same as new vectors (values, ids).
std::pair<std::vector<float>, std::vector<long long>> topk_cpu(Span<const float> x, int k);

// (values, ids) of the shortest prefix of the order of topk_cpu(probs, n) whose running
// single-precision sum is >= p, or every entry when no prefix reaches it. p must be in
// (0, 1].
std::pair<std::vector<float>, std::vector<long long>> topp_cpu(Span<const float> probs, float p);

}  // namespace tarnwick
