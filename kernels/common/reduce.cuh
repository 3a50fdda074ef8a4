// Block reductions shared by the row kernels (norms, softmax) and the selection engine.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

constexpr unsigned kFullMask = 0xffffffffu;

struct SumOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return a + b; }
};
struct MaxOp {
  // fmaxf drops a NaN operand; callers that must propagate NaN carry it another way.
  __device__ __forceinline__ float operator()(float a, float b) const { return fmaxf(a, b); }
};

// Two-level shuffle-down reduction for a block of BLOCK threads (a multiple of 32): within
// each warp, then warp 0 over the per-warp partials, with `identity` in the lanes beyond
// them. Every thread gets the result. `shared` holds BLOCK / 32 floats; the caller needs a
// barrier before it reuses them.
template <int BLOCK, typename Op>
__device__ __forceinline__ float block_reduce(float a, Op op, float identity, float* shared) {
  const int w = threadIdx.x >> 5;
  const int lane = threadIdx.x & 31;
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) a = op(a, __shfl_down_sync(kFullMask, a, offset));
  if (lane == 0) shared[w] = a;
  __syncthreads();
  if (w == 0) {
    a = lane < BLOCK / 32 ? shared[lane] : identity;
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) a = op(a, __shfl_down_sync(kFullMask, a, offset));
    if (lane == 0) shared[0] = a;
  }
  __syncthreads();
  return shared[0];
}

template <int BLOCK>
__device__ __forceinline__ float block_sum(float a, float* shared) {
  return block_reduce<BLOCK>(a, SumOp{}, 0.0f, shared);
}

}  // namespace tarnwick
