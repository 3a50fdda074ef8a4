// LayerNorm over the rows of a row-major matrix:
// out = (x - mean) / sqrt(var + eps) * gamma + beta, with the population variance.
#pragma once

#include "kernels/common/portability.cuh"

#include <vector>

namespace tarnwick {

// Checks of the CPU reference: "rows must be >= 0 and cols must be > 0",
// "x.size() must equal rows * cols", "weight and bias must have length cols".
void check_layernorm_shapes(const std::vector<float>& x, const std::vector<float>& gamma,
                            const std::vector<float>& beta, int rows, int cols);

// Sequential f32 reference, two passes (mean, then variance about the mean).
std::vector<float> layernorm_cpu(const std::vector<float>& x, const std::vector<float>& gamma,
                                 const std::vector<float>& beta, int rows, int cols, float eps);

// One block per row with a tuned block size (256 while the stream is capturing, or when
// `out` overlaps an input). rows <= 0 or cols <= 0 does nothing.
void layernorm_launch(const float* x, const float* gamma, const float* beta, float* out, int rows,
                      int cols, float eps, cudaStream_t stream);
void layernorm_launch_bf16(const __nv_bfloat16* x, const float* gamma, const float* beta,
                           __nv_bfloat16* out, int rows, int cols, float eps, cudaStream_t stream);

}  // namespace tarnwick
