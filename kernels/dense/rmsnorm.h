// RMSNorm over the rows of a row-major matrix, with an optional residual added first:
// out = v * weight / sqrt(mean(v^2) + eps), v = x + residual.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

// One block per row with a tuned block size (256 while the stream is capturing, or when
// `out` overlaps an input). `residual` may be null. rows <= 0 or cols <= 0 does nothing.
void rmsnorm_launch(const float* x, const float* weight, const float* residual, float* out,
                    int rows, int cols, float eps, cudaStream_t stream);
void rmsnorm_launch_bf16(const __nv_bfloat16* x, const float* weight,
                         const __nv_bfloat16* residual, __nv_bfloat16* out, int rows, int cols,
                         float eps, cudaStream_t stream);

}  // namespace tarnwick
