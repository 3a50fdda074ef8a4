// Row softmax over a row-major matrix: out = exp(x - max) / sum(exp(x - max)) per row.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

// One block per row: rows of up to 8192 columns are held in registers, longer rows take an
// online (max, sum) pass and an output pass. Tuned block size (256 while the stream is
// capturing, or when `out` overlaps `in`). rows <= 0 or cols <= 0 does nothing.
void softmax_launch(const float* in, float* out, int rows, int cols, cudaStream_t stream);
void softmax_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols,
                         cudaStream_t stream);

}  // namespace tarnwick
