// CPU references of argmax over one row and over the rows of a matrix.
#pragma once

#include "kernels/common/host_span.h"

#include <cstdint>

namespace tarnwick {

// Index of the first maximum under the ordered comparison: the scan from x[0] takes an
// entry only when it is greater than the best so far, so ties keep the lower index, a NaN
// after the first entry is never taken and a NaN first entry wins. "argmax of empty vector"
// for an empty input.
std::uint64_t argmax_cpu(Span<const float> logits);

// The scan of argmax_cpu over each of `rows` rows of n entries; entries beyond rows * n are
// ignored. Checks, in order: "rows must be >= 0", "argmax of empty vector" (n <= 0),
// "x size must be at least rows * n". `out` receives one index per row.
void argmax_batched_cpu(Span<const float> x, int rows, int n, Span<long long> out);

}  // namespace tarnwick
