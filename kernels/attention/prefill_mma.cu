// Prefill attention on tensor cores (bf16 and fp16, dim 32, 64 or 128): one block of four
// warps per (sequence, query head, tile of 64 query positions); warp w owns query rows
// 16w .. 16w + 15 of the tile. Q.K^T and P.V are m16n8k16 products with f32 accumulators;
// the online softmax runs in f32 through each warp's score tile, and the probabilities are
// rounded to the element type before the P.V product.
#include "kernels/attention/attention.h"
#include "kernels/common/errors.h"
#include "kernels/common/vec.cuh"

#include <cstddef>
#include <cstdint>

namespace tarnwick {
namespace {

constexpr int kWarpsPerBlock = 4;
constexpr int kQueryTile = 64;
constexpr int kKeyTile = 32;
constexpr unsigned kAll = 0xffffffffu;

__device__ __forceinline__ unsigned short bits16(__nv_bfloat16 x) { return __bfloat16_as_ushort(x); }
__device__ __forceinline__ unsigned short bits16(__half x) { return __half_as_ushort(x); }

__device__ __forceinline__ uint32_t pack(unsigned short lo, unsigned short hi) {
  return static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
}

template <bool IS_BF16>
__device__ __forceinline__ void mma(float d[4], const uint32_t a[4], const uint32_t b[2]) {
  if (IS_BF16) {
    port::mma_bf16_m16n8k16(d, a, b, d);
  } else {
    port::mma_f16_m16n8k16(d, a, b, d);
  }
}

__device__ __forceinline__ float exp_l2(float x) {
  return port::ex2_approx(x * 1.44269504088896341f);  // log2(e) rounded to f32
}

template <int DIM>
constexpr float score_scale() {
  return DIM == 32 ? static_cast<float>(0.17677669529663688) : DIM == 64 ? 0.125f
                                                               : static_cast<float>(0.08838834764831845);
}

constexpr std::size_t smem_bytes(int dim) { return static_cast<std::size_t>(dim + 112) * 128; }

template <int DIM, int BK, bool IS_BF16, typename T>
__global__ void __launch_bounds__(kWarpsPerBlock * 32)
    attn_prefill_wmma_kernel(const T* q, const T* k, const T* v, T* out, int heads,
                             int kv_heads, int seq, int causal) {
  static_assert(BK == kKeyTile, "the score and probability tiles hold 32 keys");
  constexpr int LD = DIM + 8;  // tile row stride in elements: spreads rows over the banks
  constexpr int NC16 = DIM / 16, NC8 = DIM / 8;
  unsigned char* base = port::dynamic_smem<unsigned char>();
  T* ktile = reinterpret_cast<T*>(base);
  T* vtile = ktile + BK * LD;
  float* S = reinterpret_cast<float*>(base + 128 * LD) + 528 * (threadIdx.x / 32);
  T* P = reinterpret_cast<T*>(base + 128 * LD + 8448) + 512 * (threadIdx.x / 32);
  float* Rm = reinterpret_cast<float*>(base + 128 * LD + 12544) + 48 * (threadIdx.x / 32);
  float* Rl = Rm + 16;
  float* Ra = Rm + 32;

  const int q_tiles = (seq + kQueryTile - 1) / kQueryTile;
  const unsigned x = blockIdx.x;
  const int qt = static_cast<int>(x % static_cast<unsigned>(q_tiles));
  const int h = static_cast<int>((x / static_cast<unsigned>(q_tiles)) % static_cast<unsigned>(heads));
  const int b = static_cast<int>(x / (static_cast<unsigned>(q_tiles) * static_cast<unsigned>(heads)));
  const int kvh = h / (heads / kv_heads);
  const int q0 = kQueryTile * qt;
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const int g = lane / 4, t = lane % 4;
  const float scale = score_scale<DIM>();

  const T* qbase = q + (static_cast<long long>(b) * heads + h) * seq * DIM;
  const int row0 = q0 + 16 * warp + g, row1 = row0 + 8;
  auto qbits = [&](int row, int d) -> unsigned short {
    return row < seq ? bits16(port::ldg(qbase + static_cast<long long>(row) * DIM + d)) : 0;
  };
  uint32_t qa[NC16][4];
#pragma unroll
  for (int c = 0; c < NC16; ++c) {
    const int d = 16 * c + 2 * t;
    qa[c][0] = pack(qbits(row0, d), qbits(row0, d + 1));
    qa[c][1] = pack(qbits(row1, d), qbits(row1, d + 1));
    qa[c][2] = pack(qbits(row0, d + 8), qbits(row0, d + 9));
    qa[c][3] = pack(qbits(row1, d + 8), qbits(row1, d + 9));
  }
  float oacc[NC8][4];
#pragma unroll
  for (int c = 0; c < NC8; ++c) oacc[c][0] = oacc[c][1] = oacc[c][2] = oacc[c][3] = 0.0f;
  if (lane < 16) {
    Rm[lane] = -INFINITY;
    Rl[lane] = 0.0f;
  }
  __syncthreads();

  const int kv_end = causal ? min(q0 + kQueryTile, seq) : seq;
  const long long kvslab = (static_cast<long long>(b) * kv_heads + kvh) * seq * DIM;
  const int r = lane / 2, half = lane & 1;  // row pass: two lanes per score row
  const int i = q0 + 16 * warp + r;
  for (int kt0 = 0; kt0 < kv_end; kt0 += BK) {
    for (int n = threadIdx.x; n < 16 * DIM; n += kWarpsPerBlock * 32) {
      const int rr = n / (DIM / 2), c = n % (DIM / 2);
      uint32_t kw = 0, vw = 0;
      if (kt0 + rr < seq) {
        const long long off = kvslab + static_cast<long long>(kt0 + rr) * DIM + 2 * c;
        kw = port::ldg(reinterpret_cast<const uint32_t*>(k + off));
        vw = port::ldg(reinterpret_cast<const uint32_t*>(v + off));
      }
      *reinterpret_cast<uint32_t*>(ktile + rr * LD + 2 * c) = kw;
      *reinterpret_cast<uint32_t*>(vtile + rr * LD + 2 * c) = vw;
    }
    __syncthreads();

    // Scores of the warp's 16 rows against the 32 keys, scaled, into the score tile.
#pragma unroll
    for (int kc = 0; kc < BK; kc += 8) {
      float sacc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma unroll
      for (int c = 0; c < NC16; ++c) {
        const T* kr = ktile + (kc + g) * LD + 16 * c + 2 * t;
        const uint32_t bf[2] = {*reinterpret_cast<const uint32_t*>(kr),
                                *reinterpret_cast<const uint32_t*>(kr + 8)};
        mma<IS_BF16>(sacc, qa[c], bf);
      }
      // Lanes with odd t store their row g + 8 first: the 33-float rows put a lane's four
      // values in banks g + 2t + {0, 1, 8, 9}, and the swap lowers the worst conflict of a
      // store from 4-way to 3-way.
      const float x0 = sacc[0] * scale, x1 = sacc[1] * scale;
      const float x2 = sacc[2] * scale, x3 = sacc[3] * scale;
      const bool swap = (t & 1) != 0;
      float* first = S + (swap ? g + 8 : g) * 33 + kc + 2 * t;
      float* second = S + (swap ? g : g + 8) * 33 + kc + 2 * t;
      first[0] = swap ? x2 : x0;
      first[1] = swap ? x3 : x1;
      second[0] = swap ? x0 : x2;
      second[1] = swap ? x1 : x3;
    }
    __syncwarp();

    // Row pass: mask, tile maximum, probabilities and the row's running state.
    float* srow = S + r * 33 + 16 * half;
    float hm = -INFINITY;
    for (int cc = 0; cc < 16; ++cc) {
      const int key = kt0 + 16 * half + cc;
      if (key >= seq || (causal && key > i)) srow[cc] = -INFINITY;
      hm = fmaxf(hm, srow[cc]);
    }
    const float mt = fmaxf(hm, __shfl_xor_sync(kAll, hm, 1));
    const float m_old = __shfl_sync(kAll, half == 0 ? Rm[r] : 0.0f, lane & ~1);
    const float m2 = fmaxf(m_old, mt);
    float hs = 0.0f;
    for (int cc = 0; cc < 16; ++cc) {
      const float s = srow[cc];
      const float p = s == -INFINITY ? 0.0f : exp_l2(s - m2);
      srow[cc] = p;
      hs = hs + p;
    }
    const float alpha = exp_l2(m_old - m2);
    const float rs = hs + __shfl_xor_sync(kAll, hs, 1);
    if (half == 0) {
      const float l_old = Rl[r];
      Rm[r] = m2;
      Rl[r] = fmaf(alpha, l_old, rs);
      Ra[r] = alpha;
    }
    __syncwarp();
    // The 16 probabilities go out as two 16-byte stores; lanes 4 .. 7 of every 8 store their
    // second half first, so each quarter-warp covers all 32 banks once (one element at a time
    // they were 8-way conflicts: a lane's row half is 32 bytes).
    uint32_t pw[8];
#pragma unroll
    for (int i = 0; i < 8; ++i) {
      pw[i] = pack(bits16(from_f32<T>(srow[2 * i])), bits16(from_f32<T>(srow[2 * i + 1])));
    }
    const uint4 lo = make_uint4(pw[0], pw[1], pw[2], pw[3]);
    const uint4 hi = make_uint4(pw[4], pw[5], pw[6], pw[7]);
    uint4* prow = reinterpret_cast<uint4*>(P + r * 32 + 16 * half);
    const bool late = (lane & 4) != 0;
    prow[late ? 1 : 0] = late ? hi : lo;
    prow[late ? 0 : 1] = late ? lo : hi;
    __syncwarp();

    // Rescale the accumulators, then add P.V.
    const float a0 = Ra[g], a1 = Ra[g + 8];
#pragma unroll
    for (int c = 0; c < NC8; ++c) {
      oacc[c][0] *= a0;
      oacc[c][1] *= a0;
      oacc[c][2] *= a1;
      oacc[c][3] *= a1;
    }
#pragma unroll
    for (int kc = 0; kc < BK; kc += 16) {
      const uint32_t pa[4] = {
          *reinterpret_cast<const uint32_t*>(P + g * 32 + kc + 2 * t),
          *reinterpret_cast<const uint32_t*>(P + (g + 8) * 32 + kc + 2 * t),
          *reinterpret_cast<const uint32_t*>(P + g * 32 + kc + 2 * t + 8),
          *reinterpret_cast<const uint32_t*>(P + (g + 8) * 32 + kc + 2 * t + 8)};
#pragma unroll
      for (int c = 0; c < NC8; ++c) {
        const T* vc = vtile + (kc + 2 * t) * LD + 8 * c + g;
        const uint32_t bf[2] = {pack(bits16(vc[0]), bits16(vc[LD])),
                                pack(bits16(vc[8 * LD]), bits16(vc[9 * LD]))};
        mma<IS_BF16>(oacc[c], pa, bf);
      }
    }
    __syncthreads();
  }

  const float inv0 = port::rcp_rn(Rl[g]), inv1 = port::rcp_rn(Rl[g + 8]);
  T* obase = out + (static_cast<long long>(b) * heads + h) * seq * DIM;
#pragma unroll
  for (int c = 0; c < NC8; ++c) {
    const int d = 8 * c + 2 * t;
    if (row0 < seq) {
      obase[static_cast<long long>(row0) * DIM + d] = from_f32<T>(oacc[c][0] * inv0);
      obase[static_cast<long long>(row0) * DIM + d + 1] = from_f32<T>(oacc[c][1] * inv0);
    }
    if (row1 < seq) {
      obase[static_cast<long long>(row1) * DIM + d] = from_f32<T>(oacc[c][2] * inv1);
      obase[static_cast<long long>(row1) * DIM + d + 1] = from_f32<T>(oacc[c][3] * inv1);
    }
  }
}

template <typename T, bool IS_BF16>
void mma_launch(const T* q, const T* k, const T* v, T* out, int batch, int heads, int kv_heads,
                int seq, int dim, bool causal, cudaStream_t stream) {
  const int q_tiles = (seq + kQueryTile - 1) / kQueryTile;
  const unsigned grid = static_cast<unsigned>(batch * heads * q_tiles);
  const int c = causal ? 1 : 0;
  const unsigned block = kWarpsPerBlock * 32;
  if (dim == 32) {
    TW_LAUNCH((attn_prefill_wmma_kernel<32, kKeyTile, IS_BF16, T>), grid, block, smem_bytes(32),
              stream, q, k, v, out, heads, kv_heads, seq, c);
  } else if (dim == 64) {
    TW_LAUNCH((attn_prefill_wmma_kernel<64, kKeyTile, IS_BF16, T>), grid, block, smem_bytes(64),
              stream, q, k, v, out, heads, kv_heads, seq, c);
  } else {
    TW_LAUNCH((attn_prefill_wmma_kernel<128, kKeyTile, IS_BF16, T>), grid, block, smem_bytes(128),
              stream, q, k, v, out, heads, kv_heads, seq, c);
  }
  check_launch("attention prefill wmma launch");
}

}  // namespace

void attention_prefill_mma_launch(const __nv_bfloat16* q, const __nv_bfloat16* k,
                                  const __nv_bfloat16* v, __nv_bfloat16* out, int batch,
                                  int heads, int kv_heads, int seq, int dim, bool causal,
                                  cudaStream_t stream) {
  mma_launch<__nv_bfloat16, true>(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
}
void attention_prefill_mma_launch(const __half* q, const __half* k, const __half* v, __half* out,
                                  int batch, int heads, int kv_heads, int seq, int dim,
                                  bool causal, cudaStream_t stream) {
  mma_launch<__half, false>(q, k, v, out, batch, heads, kv_heads, seq, dim, causal, stream);
}

}  // namespace tarnwick
