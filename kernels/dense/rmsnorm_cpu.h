// CPU reference of RMSNorm: sequential single-precision sums, row by row.
#pragma once

#include "kernels/common/host_span.h"

namespace tarnwick {

// Checks of the CPU reference: "rows must be >= 0 and cols must be > 0",
// "x.size() must equal rows * cols" (also for a residual of another size),
// "weight.size() must equal cols".
void check_rmsnorm_shapes(Span<const float> x, Span<const float> weight, int rows, int cols,
                          const Span<const float>* residual);

// out (x's size) = v * inv * weight per row, v = x + residual (or x + 0), inv = 1 / sqrtf(
// sum(v * v) / cols + eps); `residual` may be null.
void rmsnorm_cpu(Span<const float> x, Span<const float> weight, int rows, int cols,
                 const Span<const float>* residual, float eps, Span<float> out);

}  // namespace tarnwick
