// Argmax of one row and of a batch of rows on the device; the CPU references are in
// argmax_cpu.h.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

void argmax_launch(const float* x, int n, int* out, cudaStream_t stream);
void argmax_batched_launch(const float* x, int rows, int n, long long* out, cudaStream_t stream);

}  // namespace tarnwick
