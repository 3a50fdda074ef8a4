// Elements of the kernels: f32, bf16 and fp16 values widened exactly to f32 and narrowed
// back with round-to-nearest-even, one at a time or N at a time as one memory access of the
// vector's width (Vec<T, N>).
#pragma once

#include "kernels/common/portability.cuh"

#include <cstring>

namespace tarnwick {

__device__ __forceinline__ float to_f32(float v) { return v; }
__device__ __forceinline__ float to_f32(__nv_bfloat16 v) { return __bfloat162float(v); }
__device__ __forceinline__ float to_f32(__half v) { return __half2float(v); }

template <typename T>
__device__ __forceinline__ T from_f32(float v);
template <>
__device__ __forceinline__ float from_f32<float>(float v) { return v; }
template <>
__device__ __forceinline__ __nv_bfloat16 from_f32<__nv_bfloat16>(float v) {
  return __float2bfloat16_rn(v);
}
template <>
__device__ __forceinline__ __half from_f32<__half>(float v) { return __float2half_rn(v); }

namespace vec_detail {
// The unsigned type of one access of B bytes.
template <int B>
struct Word;
template <>
struct Word<2> { using type = unsigned short; };
template <>
struct Word<4> { using type = unsigned int; };
template <>
struct Word<8> { using type = uint2; };
template <>
struct Word<16> { using type = uint4; };
}  // namespace vec_detail

// N consecutive elements of T, moved as one aligned access (the address must be a multiple
// of the vector's size).
template <typename T, int N>
struct alignas(sizeof(T) * N) Vec {
  using Word = typename vec_detail::Word<static_cast<int>(sizeof(T)) * N>::type;
  static_assert(sizeof(Word) == sizeof(T) * N, "one access per vector");

  T e[N];

  // Through the read-only cache: only for data no thread of the grid writes.
  __device__ __forceinline__ static Vec ldg(const T* p) {
    return from_word(port::ldg(reinterpret_cast<const Word*>(p)));
  }
  __device__ __forceinline__ static Vec load(const T* p) {
    return from_word(*reinterpret_cast<const Word*>(p));
  }
  __device__ __forceinline__ void store(T* p) const {
    Word w;
    std::memcpy(&w, e, sizeof(Word));
    *reinterpret_cast<Word*>(p) = w;
  }
  __device__ __forceinline__ float f32(int i) const { return to_f32(e[i]); }
  __device__ __forceinline__ void set(int i, float v) { e[i] = from_f32<T>(v); }

 private:
  __device__ __forceinline__ static Vec from_word(const Word& w) {
    Vec v;
    std::memcpy(v.e, &w, sizeof(Word));
    return v;
  }
};

// One element through the read-only cache, widened to f32.
template <typename T>
__device__ __forceinline__ float load_f32(const T* p) {
  return to_f32(port::ldg(p));
}
// One element narrowed from f32.
template <typename T>
__device__ __forceinline__ void store_f32(T* p, float v) {
  *p = from_f32<T>(v);
}

}  // namespace tarnwick
