// Block reductions shared by the row kernels (norms, softmax) and the selection engine,
// generic over the value type and the combine. A value type other than float and
// unsigned long long provides shfl_down(mask, value, offset) in its own namespace.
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

__device__ __forceinline__ float shfl_down(unsigned mask, float v, int offset) {
  return __shfl_down_sync(mask, v, offset);
}
__device__ __forceinline__ unsigned long long shfl_down(unsigned mask, unsigned long long v, int offset) {
  return __shfl_down_sync(mask, v, offset);
}

// Shuffle-down tree over a full warp: lane 0 ends with the combine of all 32 lanes.
template <typename T, typename Op>
__device__ __forceinline__ T warp_reduce(T a, Op op) {
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) a = op(a, shfl_down(kFullMask, a, offset));
  return a;
}

// Two-level shuffle-down reduction for a block of BLOCK threads (a multiple of 32): within
// each warp, then warp 0 over the per-warp partials, with `identity` in the lanes beyond
// them. Every thread gets the result. `shared` holds BLOCK / 32 values; the caller needs a
// barrier before it reuses them.
template <int BLOCK, typename T, typename Op>
__device__ __forceinline__ T block_reduce(T a, Op op, T identity, T* shared) {
  const int w = threadIdx.x >> 5;
  const int lane = threadIdx.x & 31;
  a = warp_reduce(a, op);
  if (lane == 0) shared[w] = a;
  __syncthreads();
  if (w == 0) {
    a = warp_reduce(lane < BLOCK / 32 ? shared[lane] : identity, op);
    if (lane == 0) shared[0] = a;
  }
  __syncthreads();
  return shared[0];
}

// The same warp trees, then thread 0 folds the per-warp partials in warp order, starting
// from `identity`: the order of a sum the callers reproduce. The result is meaningful in
// thread 0 only.
template <int BLOCK, typename T, typename Op>
__device__ __forceinline__ T block_reduce_in_order(T a, Op op, T identity, T* shared) {
  a = warp_reduce(a, op);
  if ((threadIdx.x & 31) == 0) shared[threadIdx.x >> 5] = a;
  __syncthreads();
  T t = identity;
  if (threadIdx.x == 0) {
    for (int w = 0; w < BLOCK / 32; ++w) t = op(t, shared[w]);
  }
  return t;
}

template <int BLOCK>
__device__ __forceinline__ float block_sum(float a, float* shared) {
  return block_reduce<BLOCK>(a, SumOp{}, 0.0f, shared);
}

}  // namespace tarnwick
