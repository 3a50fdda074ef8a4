// The frame's own device operation: y = x * a + b (the CPU reference is in axpy_cpu.h).
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

// Enqueues y = fma(x, a, b) over n elements; n <= 0 does nothing; a count beyond one grid
// (256 * (2^31 - 1) elements) raises std::invalid_argument.
void axpy_launch(const float* in, float* out, long long n, float a, float b, cudaStream_t stream);

}  // namespace tarnwick
