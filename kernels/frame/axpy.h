// The frame's own device operation: y = x * a + b.
#pragma once

#include "kernels/common/portability.cuh"

#include <vector>

namespace tarnwick {

// Two roundings (product, then sum): the reference the fused kernel is compared with.
std::vector<float> axpy_cpu(const std::vector<float>& x, float a, float b);

// Enqueues y = fma(x, a, b) over n elements; n <= 0 does nothing; a count beyond one grid
// (256 * (2^31 - 1) elements) raises std::invalid_argument.
void axpy_launch(const float* in, float* out, long long n, float a, float b, cudaStream_t stream);

}  // namespace tarnwick
