// Rotary position embedding over [seq, dim] row-major matrices: pair j of row s is rotated
// by (pos_offset + s) * base^(-2j / dim). Interleaved pairs are (2j, 2j + 1); NeoX pairs
// are (j, j + dim / 2).
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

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
