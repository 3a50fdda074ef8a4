// Tiled prefill attention: one block of 256 threads per (sequence, query head, tile of BQ query
// positions). The block holds the query tile and one key and value tile of BK rows in shared
// memory (as f32); each query row belongs to TPR consecutive lanes, which split its dot products
// and combine them with shuffles over the row's lanes only. Rows past the end of the sequence,
// or past their causal limit, leave the row loop early but still load tiles and meet every
// barrier.
#include "kernels/attention/attention.h"
#include "kernels/attention/shapes.h"
#include "kernels/attention/vec4.cuh"
#include "kernels/common/errors.h"

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace tarnwick {
namespace {

constexpr int kThreads = 256;
constexpr int kSlots = 8;  // four-float slots of a row per thread

__device__ __forceinline__ float exp_l2(float x) {
  return port::ex2_approx(x * 1.44269504088896341f);  // log2(e) rounded to f32
}

template <int BQ, int BK, int TPR, typename T>
__global__ void attn_prefill_kernel(const T* q, const T* k, const T* v, T* out, int heads,
                                    int kv_heads, int seq, int dim, int q_tiles, int causal) {
  static_assert(BQ * TPR == kThreads, "one thread group per query row");
  float* sq = port::dynamic_smem<float>();
  float* sk = sq + BQ * dim;
  float* sv = sk + BK * dim;
  const unsigned x = blockIdx.x;
  const int qt = static_cast<int>(x % static_cast<unsigned>(q_tiles));
  const int h = static_cast<int>((x / static_cast<unsigned>(q_tiles)) % static_cast<unsigned>(heads));
  const int b = static_cast<int>(x / (static_cast<unsigned>(q_tiles) * static_cast<unsigned>(heads)));
  const int kvh = h / (heads / kv_heads);
  const int q0 = qt * BQ;
  const float scale = 1.0f / sqrtf(static_cast<float>(dim));
  const int vec = dim / 4;
  const float4 zero = make_float4(0.f, 0.f, 0.f, 0.f);

  const T* qbase = q + (static_cast<long long>(b) * heads + h) * seq * dim;
  for (int n = threadIdx.x; n < BQ * vec; n += kThreads) {
    const int r = n / vec, c = n % vec;
    const float4 val = q0 + r < seq ? load4(qbase + static_cast<long long>(q0 + r) * dim + 4 * c) : zero;
    *reinterpret_cast<float4*>(sq + r * dim + 4 * c) = val;
  }
  __syncthreads();

  const int r = threadIdx.x / TPR, t = threadIdx.x % TPR;
  const int i = q0 + r;
  const bool valid = i < seq;
  float4 qs[kSlots], acc[kSlots];
#pragma unroll
  for (int s = 0; s < kSlots; ++s) {
    const int slot = t + s * TPR;
    qs[s] = valid && slot < vec ? *reinterpret_cast<const float4*>(sq + r * dim + 4 * slot) : zero;
    acc[s] = zero;
  }
  float m = -INFINITY, l = 0.0f;
  const int kv_end = causal ? min(q0 + BQ, seq) : seq;
  const int limit = causal ? i + 1 : seq;
  const int lane = threadIdx.x % 32;
  const unsigned mask = ((TPR == 32 ? 0u : (1u << TPR)) - 1u) << (lane & (32 - TPR));
  const T* kbase = k + (static_cast<long long>(b) * kv_heads + kvh) * seq * dim;
  const T* vbase = v + (static_cast<long long>(b) * kv_heads + kvh) * seq * dim;

  for (int kt0 = 0; kt0 < kv_end; kt0 += BK) {
    for (int n = threadIdx.x; n < BK * vec; n += kThreads) {
      const int rr = n / vec, c = n % vec;
      const bool in = kt0 + rr < seq;
      const long long off = static_cast<long long>(kt0 + rr) * dim + 4 * c;
      *reinterpret_cast<float4*>(sk + rr * dim + 4 * c) = in ? load4(kbase + off) : zero;
      *reinterpret_cast<float4*>(sv + rr * dim + 4 * c) = in ? load4(vbase + off) : zero;
    }
    __syncthreads();
    if (valid) {
      const int jend = min(kt0 + BK, limit);
      for (int j = kt0; j < jend; ++j) {
        const float* kr = sk + (j - kt0) * dim;
        const float* vr = sv + (j - kt0) * dim;
        float part = 0.0f;
#pragma unroll
        for (int s = 0; s < kSlots; ++s) {
          const int slot = t + s * TPR;
          if (slot < vec) {
            const float4 kk = *reinterpret_cast<const float4*>(kr + 4 * slot);
            float d = qs[s].y * kk.y;
            d = fmaf(qs[s].x, kk.x, d);
            d = fmaf(qs[s].z, kk.z, d);
            d = fmaf(qs[s].w, kk.w, d);
            part += d;
          }
        }
#pragma unroll
        for (int off = TPR / 2; off > 0; off >>= 1) part += __shfl_xor_sync(mask, part, off);
        const float sc = scale * part;
        const float m2 = fmaxf(m, sc);
        const float a = exp_l2(m - m2);
        const float p = exp_l2(sc - m2);
        l = fmaf(l, a, p);
#pragma unroll
        for (int s = 0; s < kSlots; ++s) {
          const int slot = t + s * TPR;
          if (slot < vec) {
            const float4 vv = *reinterpret_cast<const float4*>(vr + 4 * slot);
            acc[s] = make_float4(fmaf(a, acc[s].x, p * vv.x), fmaf(a, acc[s].y, p * vv.y),
                                 fmaf(a, acc[s].z, p * vv.z), fmaf(a, acc[s].w, p * vv.w));
          }
        }
        m = m2;
      }
    }
    __syncthreads();
  }
  if (!valid) return;
  T* orow = out + ((static_cast<long long>(b) * heads + h) * seq + i) * dim;
#pragma unroll
  for (int s = 0; s < kSlots; ++s) {
    const int slot = t + s * TPR;
    if (slot < vec) {
      store4(orow + 4 * slot, make_float4(acc[s].x / l, acc[s].y / l, acc[s].z / l, acc[s].w / l));
    }
  }
}

template <int BQ, int BK, int TPR, typename T>
void launch_tiled(const T* q, const T* k, const T* v, T* out, int batch, int heads, int kv_heads,
                  int seq, int dim, bool causal, cudaStream_t stream) {
  const int q_tiles = (seq + BQ - 1) / BQ;
  const unsigned grid = static_cast<unsigned>(batch * heads * q_tiles);
  const std::size_t smem = static_cast<std::size_t>(BQ + 2 * BK) * dim * sizeof(float);
  TW_LAUNCH((attn_prefill_kernel<BQ, BK, TPR, T>), grid, kThreads, smem, stream, q, k, v, out,
            heads, kv_heads, seq, dim, q_tiles, causal ? 1 : 0);
}

template <typename T>
void attention_prefill_impl(const T* q, const T* k, const T* v, T* out, int batch, int heads,
                            int kv_heads, int seq, int dim, bool causal, cudaStream_t stream) {
  check_attention_shapes(batch, heads, kv_heads, seq, dim);
  if (batch == 0 || seq == 0) return;
  if constexpr (!std::is_same<T, float>::value) {
    if (dim == 32 || dim == 64 || dim == 128) {
      attention_prefill_mma_launch(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
      return;
    }
  }
  if (dim <= 128) {
    launch_tiled<64, 16, 4>(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
  } else if (dim <= 256) {
    launch_tiled<32, 8, 8>(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
  } else {
    launch_tiled<16, 4, 16>(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
  }
  check_launch("attention prefill kernel launch");
}

}  // namespace

void attention_prefill_launch(const float* q, const float* k, const float* v, float* out,
                              int batch, int heads, int kv_heads, int seq, int dim, bool causal,
                              cudaStream_t stream) {
  attention_prefill_impl(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
}
void attention_prefill_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k,
                                   const __nv_bfloat16* v, __nv_bfloat16* out, int batch,
                                   int heads, int kv_heads, int seq, int dim, bool causal,
                                   cudaStream_t stream) {
  attention_prefill_impl(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
}
void attention_prefill_launch_fp16(const __half* q, const __half* k, const __half* v, __half* out,
                                   int batch, int heads, int kv_heads, int seq, int dim,
                                   bool causal, cudaStream_t stream) {
  attention_prefill_impl(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
}

}  // namespace tarnwick
