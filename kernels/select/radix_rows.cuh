// One row's share of the radix-selection pipeline, shared by the single-row kernels (the
// whole grid on one row: part = blockIdx.x of parts = gridDim.x) and their batched twins
// (`parts` blocks a row). Word offsets are relative to the row's workspace area `w`; the
// shared arrays come from the calling kernel.
#pragma once

#include "kernels/common/reduce.cuh"
#include "kernels/select/select_common.cuh"

namespace tarnwick {

// One radix round: the histogram of the current digit among the keys under the prefix, then
// the row's last block picks the bin that holds the k-th key (state 1 once it holds at most
// 1024 keys) and returns the histogram and the ticket to 0.
__device__ __forceinline__ void select_round_row(const float* logits, unsigned long long* w, int n, int round,
                                                 unsigned long long k, float scale, const PenCtx& pen, int part,
                                                 int parts, unsigned long long* sh_hist, unsigned int* sh_ticket) {
  using u64 = unsigned long long;
  if (w[ws::kState] != 0) return;
  const u64 prefix = w[ws::kThreshold];
  const u64 remaining = (round == 7) ? k : w[ws::kRemaining];
  const u64 mask = (round == 7) ? 0ull : (~0ull << (8 * round + 8));
  const int shift = 8 * round;
  const int tid = threadIdx.x;
  const int lane = tid & 31;

  sh_hist[tid] = 0;
  __syncthreads();
  // The loop bound is block-uniform, so every lane reaches the ballot and the match.
  for (long long base = static_cast<long long>(part) * kSelBlock; base < n;
       base += static_cast<long long>(parts) * kSelBlock) {
    const long long i = base + tid;
    bool hit = false;
    unsigned int digit = 0;
    if (i < n) {
      const u64 key = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
      if ((key & mask) == prefix) {
        hit = true;
        digit = static_cast<unsigned int>((key >> shift) & 255ull);
      }
    }
    const unsigned int active = __ballot_sync(kFullMask, hit);
    if (hit) {
      const unsigned int peers = __match_any_sync(active, digit);
      if (lane == __ffs(peers) - 1) atomicAdd(&sh_hist[digit], static_cast<u64>(__popc(peers)));
    }
  }
  __syncthreads();
  if (sh_hist[tid] != 0) atomicAdd(&w[ws::kHist + tid], sh_hist[tid]);

  if (!take_last_ticket(&w[ws::kTicket], sh_ticket, static_cast<unsigned int>(parts))) return;
  sh_hist[tid] = volatile_load(&w[ws::kHist + tid]);
  __syncthreads();
  if (tid == 0) {
    u64 c = 0;
    for (int b = 255; b >= 0; --b) {
      if (c + sh_hist[b] >= remaining) {
        w[ws::kThreshold] = prefix | (static_cast<u64>(b) << shift);
        w[ws::kRemaining] = remaining - c;
        w[ws::kStopRound] = static_cast<u64>(round);
        if (sh_hist[b] <= 1024) w[ws::kState] = 1;
        break;
      }
      c += sh_hist[b];
    }
  }
  w[ws::kHist + tid] = 0;
  if (tid == 0) w[ws::kTicket] = 0;
}

// Loads keys[0, k) padded with 0 to a power of two and sorts them descending in `sk`.
__device__ __forceinline__ int sort_window_keys(const unsigned long long* keys, int k, unsigned long long* sk) {
  const int L = pow2_not_below(k);
  for (int t = threadIdx.x; t < L; t += blockDim.x) sk[t] = (t < k) ? volatile_load(&keys[t]) : 0ull;
  bitonic_sort_keys_desc(sk, L);
  return L;
}

// The exact threshold: the keys of the chosen bin are gathered, and the row's last block
// sorts them and keeps the k-th best key.
__device__ __forceinline__ void select_finalize_row(const float* logits, unsigned long long* w, int n, float scale,
                                                    const PenCtx& pen, int part, int parts,
                                                    unsigned long long* sk, unsigned int* sh_ticket) {
  using u64 = unsigned long long;
  const u64 state = w[ws::kState];
  if (state == 2) return;
  if (state == 0) {
    if (part == 0 && threadIdx.x == 0) w[ws::kState] = 2;
    return;
  }
  const int s = static_cast<int>(w[ws::kStopRound]);
  const u64 mask = ~0ull << (8 * s);
  const u64 prefix = w[ws::kThreshold];
  for (long long i = static_cast<long long>(part) * kSelBlock + threadIdx.x; i < n;
       i += static_cast<long long>(parts) * kSelBlock) {
    const u64 key = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
    if ((key & mask) == prefix) {
      const u64 c = atomicAdd(&w[ws::kCandidates], 1ull);
      if (c < 1024) w[ws::kScratch + c] = key;
    }
  }
  if (!take_last_ticket(&w[ws::kTicket], sh_ticket, static_cast<unsigned int>(parts))) return;
  const u64 got = volatile_load(&w[ws::kCandidates]);
  const int cnt = static_cast<int>(got < 1024 ? got : 1024);
  const u64 R = w[ws::kRemaining];
  const int L = sort_window_keys(w + ws::kScratch, cnt, sk);
  if (threadIdx.x == 0) {
    if (R >= 1 && R <= static_cast<u64>(L)) w[ws::kThreshold] = sk[R - 1];
    w[ws::kRemaining] = 1;
    w[ws::kState] = 2;
    w[ws::kTicket] = 0;
  }
}

// Writes the k best keys of the row into key buffer A: those above the threshold in
// scheduling order, the threshold key itself at position k - 1; with k = n every key at its
// own index.
__device__ __forceinline__ void emit_selected(const float* logits, unsigned long long* w, int n, int k, float scale,
                                              const PenCtx& pen, int part, int parts, unsigned long long* sh_keys,
                                              unsigned long long* sh_cnt, unsigned long long* sh_base) {
  using u64 = unsigned long long;
  u64* A = w + ws::kKeysA;
  const int tid = threadIdx.x;
  if (k == n) {
    for (long long i = static_cast<long long>(part) * kSelBlock + tid; i < n;
         i += static_cast<long long>(parts) * kSelBlock) {
      A[i] = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
    }
    return;
  }
  const u64 T = w[ws::kThreshold];
  const u64 R = w[ws::kRemaining];
  if (tid == 0) *sh_cnt = 0;
  __syncthreads();
  for (long long base = static_cast<long long>(part) * kSelBlock; base < n;
       base += static_cast<long long>(parts) * kSelBlock) {
    const long long i = base + tid;
    if (i < n) {
      const u64 key = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
      if (key > T) {
        const u64 c = atomicAdd(sh_cnt, 1ull);
        if (c < kSelBlock) sh_keys[c] = key;
      } else if (key == T && R != 0) {
        const u64 t2 = atomicAdd(&w[ws::kTie], 1ull);
        if (t2 < R) A[static_cast<u64>(k) - R + t2] = T;
      }
    }
    __syncthreads();
    const u64 cnt = *sh_cnt;
    // Most tiles hold no key above the threshold; they pass two barriers only.
    if (cnt != 0) {
      if (tid == 0) {
        __threadfence();
        *sh_base = atomicAdd(&w[ws::kEmit], cnt);
      }
      __syncthreads();
      // Every thread read the count before the barrier; the next tile's appends come
      // after the barrier below.
      if (tid == 0) *sh_cnt = 0;
      if (static_cast<u64>(tid) < cnt) {
        const u64 pos = *sh_base + tid;
        if (pos < static_cast<u64>(k)) A[pos] = sh_keys[tid];
      }
    }
    // sh_keys and sh_base are read before the next tile overwrites them.
    __syncthreads();
  }
}

// The fused top-p draw over a sorted window of k keys (one thread): the nucleus is the first
// prefix whose weights reach `need`; a window that never reaches it is refused (pos -1, its
// mass kept) unless it holds the whole row.
struct FusedDraw {
  int pos;
  int m;
  float mass;
};

__device__ __forceinline__ FusedDraw topp_draw_sorted(const unsigned long long* sk, int k, int n, float need,
                                                      unsigned long long seed) {
  constexpr float kLog2eF = 1.4426950f;
  const float s0 = key_score(sk[0]);
  float mass = 0.f;
  int m = -1;
  for (int j = 0; j < k; ++j) {
    mass = mass + port::ex2_approx((key_score(sk[j]) - s0) * kLog2eF);
    if (mass >= need) {
      m = j + 1;
      break;
    }
  }
  if (m < 0) {
    if (k < n) return FusedDraw{-1, 0, mass};
    m = k;
  }
  const float target = mass * seed_uniform(seed);
  float acc = 0.f;
  for (int j = 0; j < m; ++j) {
    acc = acc + port::ex2_approx((key_score(sk[j]) - s0) * kLog2eF);
    if (acc >= target) return FusedDraw{j, m, mass};
  }
  return FusedDraw{m - 1, m, mass};
}

// Chunk c (1024 positions) of a key buffer of capacity P, keys at positions >= k read as 0,
// sorted descending in place.
__device__ __forceinline__ void sort_key_chunk(unsigned long long* keys, int k, int P, int c,
                                               unsigned long long* sk) {
  const int start = c * 1024;
  const int len = (P - start < 1024) ? (P - start) : 1024;
  for (int t = threadIdx.x; t < len; t += blockDim.x) sk[t] = (start + t < k) ? keys[start + t] : 0ull;
  bitonic_sort_keys_desc(sk, len);
  for (int t = threadIdx.x; t < len; t += blockDim.x) keys[start + t] = sk[t];
  __syncthreads();
}

// The merge-path split of diagonal d between descending runs A and B of `width` keys: the
// largest a in [lo, hi] with A[a - 1] > B[d - a] (lo if none). The test is monotone in a, so
// one warp probes 32 splits a step and keeps the bracket the ballot shows; the answer is the
// binary search's, in log32 steps of one request per run instead of log2 steps.
__device__ __forceinline__ long long merge_split_warp(const unsigned long long* A, const unsigned long long* B,
                                                      long long d, long long lo, long long hi) {
  const int lane = threadIdx.x & 31;
  while (lo < hi) {
    const long long range = hi - lo;
    const bool dense = range <= 32;
    const long long mid = dense ? lo + 1 + lane : lo + ((lane + 1) * range) / 32;
    const bool probe = !dense || lane < range;
    const bool above = probe && A[mid - 1] > B[d - mid];
    const int c = __popc(__ballot_sync(kFullMask, above));
    if (dense) return lo + c;
    const long long next = (c < 32) ? lo + ((c + 1) * range) / 32 - 1 : hi;
    if (c > 0) lo = lo + (c * range) / 32;
    hi = next;
  }
  return lo;
}

// Output tile `tile` (256 positions) of one merge-path level: sorted runs of `width` keys
// merged pairwise. Warp 0 finds the tile's split in global memory and shares it; each thread
// then finds its own split within the staged slices.
__device__ __forceinline__ void merge_tile(const unsigned long long* in, unsigned long long* out, int width, int tile,
                                           unsigned long long* sA, unsigned long long* sB) {
  using u64 = unsigned long long;
  __shared__ long long sh_split;
  const int j = threadIdx.x;
  const long long o = static_cast<long long>(tile) * kSelBlock;
  const long long span = 2ll * width;
  const long long base = (o / span) * span;
  const u64* A = in + base;
  const u64* B = A + width;
  const long long d = o - base;
  if (j < 32) {
    const long long split = merge_split_warp(A, B, d, d - width > 0 ? d - width : 0, d < width ? d : width);
    if (j == 0) sh_split = split;
  }
  __syncthreads();
  const long long a0 = sh_split;
  const long long b0 = d - a0;
  sA[j] = (a0 + j < width) ? A[a0 + j] : 0ull;
  sB[j] = (b0 + j < width) ? B[b0 + j] : 0ull;
  __syncthreads();
  int l2 = 0;
  int h2 = j;
  while (l2 < h2) {
    const int mid = (l2 + h2 + 1) / 2;
    if (sA[mid - 1] > sB[j - mid]) l2 = mid; else h2 = mid - 1;
  }
  const u64 ka = sA[l2];
  const u64 kb = sB[j - l2];
  out[o + j] = (ka > kb) ? ka : kb;
  // sA, sB and sh_split are read before the next tile overwrites them.
  __syncthreads();
}

}  // namespace tarnwick
