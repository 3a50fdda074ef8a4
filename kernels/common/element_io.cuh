// f32 and bf16 elements of the row kernels, loaded through the read-only cache and widened
// exactly to f32, and narrowed back with round-to-nearest-even when stored.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

__device__ __forceinline__ float load_f32(const float* p) { return port::ldg(p); }
__device__ __forceinline__ float load_f32(const __nv_bfloat16* p) { return __bfloat162float(port::ldg(p)); }
__device__ __forceinline__ void store_f32(float* p, float v) { *p = v; }
__device__ __forceinline__ void store_f32(__nv_bfloat16* p, float v) { *p = __float2bfloat16_rn(v); }

}  // namespace tarnwick
