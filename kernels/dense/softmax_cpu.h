// CPU reference of the row softmax.
#pragma once

#include "kernels/common/host_span.h"

namespace tarnwick {

// Checks of the CPU reference: "rows must be >= 0 and cols must be > 0",
// "x.size() must equal rows * cols".
void check_softmax_shapes(Span<const float> x, int rows, int cols);

// Per row: m = the largest entry (a NaN never wins; -inf when there is none), s = the sum
// of expf(x - m) in column order, out = expf(x - m) * (1 / s). `out` has x's size.
void softmax_cpu(Span<const float> x, int rows, int cols, Span<float> out);

}  // namespace tarnwick
