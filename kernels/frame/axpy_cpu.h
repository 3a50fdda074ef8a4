// CPU reference of axpy.
#pragma once

#include "kernels/common/host_span.h"

namespace tarnwick {

// out[i] = x[i] * a + b with two roundings (product, then sum): the reference the fused
// kernel is compared with. `out` has x's size and may be x.
void axpy_cpu(Span<const float> x, float a, float b, Span<float> out);

}  // namespace tarnwick
