// Warp and block reductions shared by the row kernels and the selection engine.
#pragma once

#include "kernels/portability.cuh"

namespace tarnwick {

constexpr unsigned kFullMask = 0xffffffffu;

struct SumOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return a + b; }
};
struct MaxOp {
  // fmaxf keeps the other operand for NaN; callers that must propagate NaN test for it.
  __device__ __forceinline__ float operator()(float a, float b) const { return fmaxf(a, b); }
};

// Butterfly reduction over the full warp; every lane gets the result.
template <typename T, typename Op>
__device__ __forceinline__ T warp_allreduce(T v, Op op) {
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) v = op(v, __shfl_xor_sync(kFullMask, v, offset));
  return v;
}

template <typename T>
__device__ __forceinline__ T warp_sum(T v) { return warp_allreduce(v, SumOp{}); }
__device__ __forceinline__ float warp_max(float v) { return warp_allreduce(v, MaxOp{}); }

// Block-wide reduction for blockDim.x a multiple of 32 (at most 1024); every thread gets
// the result. `scratch` holds at least 32 values; the trailing barrier lets callers reuse it.
template <typename T, typename Op>
__device__ __forceinline__ T block_allreduce(T v, Op op, T* scratch) {
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  const int warps = (blockDim.x + 31) >> 5;
  v = warp_allreduce(v, op);
  if (lane == 0) scratch[warp] = v;
  __syncthreads();
  T r = scratch[0];
  for (int w = 1; w < warps; ++w) r = op(r, scratch[w]);
  __syncthreads();
  return r;
}

}  // namespace tarnwick
