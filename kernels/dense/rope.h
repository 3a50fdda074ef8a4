// Rotary position embedding over [seq, dim] row-major matrices: pair j of row s is rotated
// by (pos_offset + s) * base^(-2j / dim). Interleaved pairs are (2j, 2j + 1); NeoX pairs
// are (j, j + dim / 2).
#pragma once

#include "kernels/common/portability.cuh"

#include <utility>
#include <vector>

namespace tarnwick {

// Checks of the CPU references: "seq must be >= 0 and dim must be > 0",
// "dim must be even (RoPE pairs elements)", "pos_offset must be >= 0",
// "q.size() must equal seq * dim", "k.size() must equal q.size()".
void check_rope_shapes(const std::vector<float>& q, const std::vector<float>* k, int seq, int dim,
                       int pos_offset);

// Double-precision references; `k` may be null, and the second result is then empty.
std::pair<std::vector<float>, std::vector<float>> rope_cpu(const std::vector<float>& q,
                                                           const std::vector<float>* k, int seq,
                                                           int dim, int pos_offset, float base);
std::pair<std::vector<float>, std::vector<float>> rope_neox_cpu(const std::vector<float>& q,
                                                                const std::vector<float>* k,
                                                                int seq, int dim, int pos_offset,
                                                                float base);

// One thread per pair; `out` may be `in`. Nothing is launched when there is no pair.
void rope_launch(const float* in, float* out, int seq, int dim, float base, int pos_offset,
                 cudaStream_t stream);
void rope_neox_launch(const float* in, float* out, int seq, int dim, float base, int pos_offset,
                      cudaStream_t stream);
void rope_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim, float base,
                      int pos_offset, cudaStream_t stream);
void rope_neox_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim,
                           float base, int pos_offset, cudaStream_t stream);

}  // namespace tarnwick
