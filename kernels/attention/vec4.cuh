// Four consecutive elements of a head vector as one access (16 bytes in f32, 8 bytes in bf16
// and fp16), widened exactly to f32 on load and rounded to nearest even on store.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

__device__ __forceinline__ float4 load4(const float* p) {
  return port::ldg(reinterpret_cast<const float4*>(p));
}
__device__ __forceinline__ float4 load4(const __nv_bfloat16* p) {
  const uint2 r = port::ldg(reinterpret_cast<const uint2*>(p));
  return make_float4(__uint_as_float(r.x << 16), __uint_as_float(r.x & 0xffff0000u),
                     __uint_as_float(r.y << 16), __uint_as_float(r.y & 0xffff0000u));
}
__device__ __forceinline__ float4 load4(const __half* p) {
  const uint2 r = port::ldg(reinterpret_cast<const uint2*>(p));
  return make_float4(__half2float(__ushort_as_half(static_cast<unsigned short>(r.x & 0xffffu))),
                     __half2float(__ushort_as_half(static_cast<unsigned short>(r.x >> 16))),
                     __half2float(__ushort_as_half(static_cast<unsigned short>(r.y & 0xffffu))),
                     __half2float(__ushort_as_half(static_cast<unsigned short>(r.y >> 16))));
}

__device__ __forceinline__ unsigned pack2(__nv_bfloat16 lo, __nv_bfloat16 hi) {
  return static_cast<unsigned>(__bfloat16_as_ushort(lo)) |
         (static_cast<unsigned>(__bfloat16_as_ushort(hi)) << 16);
}
__device__ __forceinline__ unsigned pack2(__half lo, __half hi) {
  return static_cast<unsigned>(__half_as_ushort(lo)) |
         (static_cast<unsigned>(__half_as_ushort(hi)) << 16);
}

__device__ __forceinline__ void store4(float* p, float4 v) { *reinterpret_cast<float4*>(p) = v; }
__device__ __forceinline__ void store4(__nv_bfloat16* p, float4 v) {
  *reinterpret_cast<uint2*>(p) =
      make_uint2(pack2(__float2bfloat16_rn(v.x), __float2bfloat16_rn(v.y)),
                 pack2(__float2bfloat16_rn(v.z), __float2bfloat16_rn(v.w)));
}
__device__ __forceinline__ void store4(__half* p, float4 v) {
  *reinterpret_cast<uint2*>(p) = make_uint2(pack2(__float2half_rn(v.x), __float2half_rn(v.y)),
                                            pack2(__float2half_rn(v.z), __float2half_rn(v.w)));
}

}  // namespace tarnwick
