// Argmax of one row and of a batch of rows.
#pragma once

#include "kernels/common/portability.cuh"

#include <cstdint>
#include <vector>

namespace tarnwick {

std::uint64_t argmax_cpu(const std::vector<float>& logits);
std::vector<long long> argmax_batched_cpu(const std::vector<float>& x, int rows, int n);
void argmax_launch(const float* x, int n, int* out, cudaStream_t stream);
void argmax_batched_launch(const float* x, int rows, int n, long long* out, cudaStream_t stream);

}  // namespace tarnwick
