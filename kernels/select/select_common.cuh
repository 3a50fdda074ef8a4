// Device pieces shared by the selection engine, argmax and the samplers: the packed
// candidate key, the penalised score of a token, the workspace layout and the
// last-block ticket.
#pragma once

#include "kernels/common/portability.cuh"
#include "kernels/select/sampling_rules.cuh"
#include "kernels/select/engine.h"

namespace tarnwick {

// Order-preserving bits of a float: unsigned order of the result is IEEE order
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
__device__ __forceinline__ unsigned int ordered_bits(float s) {
  const unsigned int b = __float_as_uint(s);
  return (static_cast<int>(b) >= 0) ? (b | 0x80000000u) : ~b;
}

__device__ __forceinline__ float float_from_ordered(unsigned int h) {
  const unsigned int b = (static_cast<int>(h) < 0) ? (h & 0x7fffffffu) : ~h;
  return __uint_as_float(b);
}

// Larger is better: score descending, then lower token id. Every real key is >= 2^31,
// so 0 works as padding below all of them.
__device__ __forceinline__ unsigned long long pack_key(float s, int token) {
  return (static_cast<unsigned long long>(ordered_bits(s)) << 32) |
         static_cast<unsigned long long>(~static_cast<unsigned int>(token));
}

__device__ __forceinline__ float key_score(unsigned long long key) {
  return float_from_ordered(static_cast<unsigned int>(key >> 32));
}

__device__ __forceinline__ int key_token(unsigned long long key) {
  return static_cast<int>(~static_cast<unsigned int>(key & 0xffffffffull));
}

// Score of token i: the optional repetition penalty, then one multiplication by scale.
__device__ __forceinline__ float penalised_score(const float* logits, long long i, float scale,
                                                 const PenCtx& pen) {
  float x = port::ldg(logits + i);
  if (pen.enabled && ((pen.bitmap[i >> 6] >> (i & 63)) & 1ull)) {
    x = apply_repetition(x, pen.penalty);
  }
  // __fmul_rn keeps the product from being fused into a later subtraction.
  return __fmul_rn(x, scale);
}

__device__ __forceinline__ unsigned long long volatile_load(const unsigned long long* p) {
  return port::volatile_load(p);
}

// Last-block protocol over the `blocks` blocks that share `ticket`: every block
// publishes, takes a ticket; true only in the block that took the last one. Callers have
// written their results before calling.
__device__ __forceinline__ bool take_last_ticket(unsigned long long* ticket, unsigned int* sh_ticket,
                                                 unsigned int blocks) {
  // Each writer fences its own stores so the last block sees them all.
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) {
    __threadfence();
    *sh_ticket = static_cast<unsigned int>(atomicAdd(ticket, 1ull));
  }
  __syncthreads();
  const bool last = (*sh_ticket == blocks - 1);
  if (last) __threadfence();
  return last;
}

__device__ __forceinline__ bool take_last_ticket(unsigned long long* ticket, unsigned int* sh_ticket) {
  return take_last_ticket(ticket, sh_ticket, gridDim.x);
}

// Descending bitonic sort of keys[0, L) in shared memory, L a power of two up to 1024 (0
// keys pad and end up last). Ends with a barrier so the caller can read the sorted keys.
__device__ __forceinline__ void bitonic_sort_keys_desc(unsigned long long* keys, int L) {
  for (int size = 2; size <= L; size <<= 1) {
    for (int stride = size >> 1; stride > 0; stride >>= 1) {
      __syncthreads();
      for (int t = threadIdx.x; t < L; t += blockDim.x) {
        const int q = t ^ stride;
        if (q > t && q < L) {
          const unsigned long long a = keys[t];
          const unsigned long long b = keys[q];
          const bool descending = (t & size) == 0;
          if (descending ? (a < b) : (a > b)) {
            keys[t] = b;
            keys[q] = a;
          }
        }
      }
    }
  }
  __syncthreads();
}

// Smallest power of two not below x (1 for x < 2).
__host__ __device__ __forceinline__ int pow2_not_below(int x) {
  int L = 1;
  while (L < x) L <<= 1;
  return L;
}

}  // namespace tarnwick
