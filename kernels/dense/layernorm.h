// LayerNorm over the rows of a row-major matrix:
// out = (x - mean) / sqrt(var + eps) * gamma + beta, with the population variance.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

// One block per row with a tuned block size (256 while the stream is capturing, or when
// `out` overlaps an input). rows <= 0 or cols <= 0 does nothing.
void layernorm_launch(const float* x, const float* gamma, const float* beta, float* out, int rows,
                      int cols, float eps, cudaStream_t stream);
void layernorm_launch_bf16(const __nv_bfloat16* x, const float* gamma, const float* beta,
                           __nv_bfloat16* out, int rows, int cols, float eps, cudaStream_t stream);

}  // namespace tarnwick
