// CPU reference of LayerNorm: sequential single-precision sums, two passes per row.
#pragma once

#include "kernels/common/host_span.h"

namespace tarnwick {

// Checks of the CPU reference: "rows must be >= 0 and cols must be > 0",
// "x.size() must equal rows * cols", "weight and bias must have length cols".
void check_layernorm_shapes(Span<const float> x, Span<const float> gamma, Span<const float> beta,
                            int rows, int cols);

// out (x's size) = ((x - mean) * inv) * gamma + beta per row, with the population variance
// about the mean and inv = 1 / sqrtf(var + eps).
void layernorm_cpu(Span<const float> x, Span<const float> gamma, Span<const float> beta, int rows,
                   int cols, float eps, Span<float> out);

}  // namespace tarnwick
