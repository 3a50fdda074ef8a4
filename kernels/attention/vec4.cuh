// Four consecutive elements of a head vector as one access (16 bytes in f32, 8 bytes in bf16
// and fp16), widened exactly to f32 on load and rounded to nearest even on store.
#pragma once

#include "kernels/common/vec.cuh"

namespace tarnwick {

// Through the read-only path: only for data no thread of the grid writes.
template <typename T>
__device__ __forceinline__ float4 load4(const T* p) {
  const Vec<T, 4> v = Vec<T, 4>::ldg(p);
  return make_float4(v.f32(0), v.f32(1), v.f32(2), v.f32(3));
}

template <typename T>
__device__ __forceinline__ void store4(T* p, float4 x) {
  Vec<T, 4> v;
  v.set(0, x.x);
  v.set(1, x.y);
  v.set(2, x.z);
  v.set(3, x.w);
  v.store(p);
}

}  // namespace tarnwick
