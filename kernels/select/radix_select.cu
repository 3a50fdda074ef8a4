// The radix-select and sort kernels of the selection engine: eight radix rounds and the
// exact-threshold step, emitting the selected keys, the fused sort-and-finish of windows up
// to 1024 keys, and the chunk sort and merge levels of larger windows.
#include "kernels/select/engine.h"

#include "kernels/common/errors.h"
#include "kernels/common/reduce.cuh"
#include "kernels/select/select_common.cuh"

#include <algorithm>
#include <utility>

namespace tarnwick {

namespace {

using u64 = unsigned long long;

// Descending bitonic sort of sk[0, L), L a power of two up to 1024. Ends with a barrier so
// the caller can read the sorted keys.
__device__ void bitonic_sort_desc(u64* sk, int L) {
  for (int size = 2; size <= L; size <<= 1) {
    for (int stride = size >> 1; stride > 0; stride >>= 1) {
      __syncthreads();
      for (int t = threadIdx.x; t < L; t += blockDim.x) {
        const int q = t ^ stride;
        if (q > t && q < L) {
          const u64 a = sk[t];
          const u64 b = sk[q];
          const bool descending = (t & size) == 0;
          if (descending ? (a < b) : (a > b)) {
            sk[t] = b;
            sk[q] = a;
          }
        }
      }
    }
  }
  __syncthreads();
}

__device__ __forceinline__ int pow2_at_least(int x) {
  int L = 1;
  while (L < x) L <<= 1;
  return L;
}

__global__ void select_round_kernel(const SelArgs* args, u64* w, int n, int round, u64 k,
                                    float scale, PenCtx pen) {
  __shared__ u64 sh_hist[256];
  __shared__ unsigned int sh_ticket;
  if (w[ws::kState] != 0) return;
  const u64 prefix = w[ws::kThreshold];
  const u64 remaining = (round == 7) ? k : w[ws::kRemaining];
  const u64 mask = (round == 7) ? 0ull : (~0ull << (8 * round + 8));
  const int shift = 8 * round;
  const float* logits = args->logits;
  const int tid = threadIdx.x;
  const int lane = tid & 31;

  sh_hist[tid] = 0;
  __syncthreads();
  // The loop bound is block-uniform, so every lane reaches the ballot and the match.
  for (long long base = static_cast<long long>(blockIdx.x) * kSelBlock; base < n;
       base += static_cast<long long>(gridDim.x) * kSelBlock) {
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

  if (!take_last_ticket(&w[ws::kTicket], &sh_ticket)) return;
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

__global__ void select_finalize_kernel(const SelArgs* args, u64* w, int n, float scale, PenCtx pen) {
  __shared__ u64 sk[1024];
  __shared__ unsigned int sh_ticket;
  const u64 state = w[ws::kState];
  if (state == 2) return;
  if (state == 0) {
    if (blockIdx.x == 0 && threadIdx.x == 0) w[ws::kState] = 2;
    return;
  }
  const int s = static_cast<int>(w[ws::kStopRound]);
  const u64 mask = ~0ull << (8 * s);
  const u64 prefix = w[ws::kThreshold];
  const float* logits = args->logits;
  for (long long i = static_cast<long long>(blockIdx.x) * kSelBlock + threadIdx.x; i < n;
       i += static_cast<long long>(gridDim.x) * kSelBlock) {
    const u64 key = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
    if ((key & mask) == prefix) {
      const u64 c = atomicAdd(&w[ws::kCandidates], 1ull);
      if (c < 1024) w[ws::kScratch + c] = key;
    }
  }
  if (!take_last_ticket(&w[ws::kTicket], &sh_ticket)) return;
  const u64 got = volatile_load(&w[ws::kCandidates]);
  const int cnt = static_cast<int>(got < 1024 ? got : 1024);
  const u64 R = w[ws::kRemaining];
  const int L = pow2_at_least(cnt);
  for (int t = threadIdx.x; t < L; t += blockDim.x) {
    sk[t] = (t < cnt) ? volatile_load(&w[ws::kScratch + t]) : 0ull;
  }
  bitonic_sort_desc(sk, L);
  if (threadIdx.x == 0) {
    if (R >= 1 && R <= static_cast<u64>(L)) w[ws::kThreshold] = sk[R - 1];
    w[ws::kRemaining] = 1;
    w[ws::kState] = 2;
    w[ws::kTicket] = 0;
  }
}

// Writes the k best keys of the row into key buffer A: those above the threshold in
// scheduling order, the threshold key itself at position k - 1.
__device__ void emit_selected(const float* logits, u64* w, int n, int k, float scale,
                              const PenCtx& pen, u64* sh_keys, u64* sh_cnt, u64* sh_base) {
  u64* A = w + ws::kKeysA;
  const int tid = threadIdx.x;
  if (k == n) {
    for (long long i = static_cast<long long>(blockIdx.x) * kSelBlock + tid; i < n;
         i += static_cast<long long>(gridDim.x) * kSelBlock) {
      A[i] = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
    }
    return;
  }
  const u64 T = w[ws::kThreshold];
  const u64 R = w[ws::kRemaining];
  if (tid == 0) *sh_cnt = 0;
  __syncthreads();
  for (long long base = static_cast<long long>(blockIdx.x) * kSelBlock; base < n;
       base += static_cast<long long>(gridDim.x) * kSelBlock) {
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

__global__ void emit_kernel(const SelArgs* args, u64* w, int n, int k, float scale, PenCtx pen) {
  __shared__ u64 sh_keys[kSelBlock];
  __shared__ u64 sh_cnt;
  __shared__ u64 sh_base;
  emit_selected(args->logits, w, n, k, scale, pen, sh_keys, &sh_cnt, &sh_base);
}

__global__ void emit_finish_kernel(const SelArgs* args, u64* w, int n, int k, float scale,
                                   u64 seed, FinishMode mode, PenCtx pen) {
  __shared__ u64 sh_keys[kSelBlock];
  __shared__ u64 sh_cnt;
  __shared__ u64 sh_base;
  __shared__ u64 sk[1024];
  __shared__ unsigned int sh_ticket;
  const float* logits = args->logits;
  float* vals = args->vals;
  long long* idxs = args->idxs;
  int* count = args->count;
  const float p = args->p;

  emit_selected(logits, w, n, k, scale, pen, sh_keys, &sh_cnt, &sh_base);
  if (!take_last_ticket(&w[ws::kTicket], &sh_ticket)) return;

  const int L = pow2_at_least(k);
  const u64* A = w + ws::kKeysA;
  for (int t = threadIdx.x; t < L; t += blockDim.x) sk[t] = (t < k) ? volatile_load(&A[t]) : 0ull;
  bitonic_sort_desc(sk, L);
  for (int t = threadIdx.x; t < k; t += blockDim.x) {
    if (vals) vals[t] = key_score(sk[t]);
    if (idxs) idxs[t] = static_cast<long long>(key_token(sk[t]));
  }
  if (threadIdx.x != 0) return;

  if (mode == FinishMode::kCount) {
    if (!(p > 0.f)) return;
    float S = 0.f;
    int m = k;
    for (int j = 0; j < k; ++j) {
      S = S + key_score(sk[j]);
      if (S >= p) {
        m = j + 1;
        break;
      }
    }
    if (count) *count = m;
    return;
  }

  // Fused top-p draw over the sorted window.
  const float s0 = key_score(sk[0]);
  const float total = __uint_as_float(static_cast<unsigned int>(volatile_load(&w[ws::kTotal])));
  const float need = p * total;
  const float log2e = 1.4426950f;
  float W = 0.f;
  int m = -1;
  for (int j = 0; j < k; ++j) {
    W = W + port::ex2_approx((key_score(sk[j]) - s0) * log2e);
    if (W >= need) {
      m = j + 1;
      break;
    }
  }
  if (m < 0) {
    if (k < n) {
      w[ws::kWindowMass] = static_cast<u64>(__float_as_uint(W));
      return;
    }
    m = k;
  }
  const float target = W * seed_uniform(seed);
  float acc = 0.f;
  int chosen = m - 1;
  for (int j = 0; j < m; ++j) {
    acc = acc + port::ex2_approx((key_score(sk[j]) - s0) * log2e);
    if (acc >= target) {
      chosen = j;
      break;
    }
  }
  w[ws::kToken] = static_cast<u64>(static_cast<unsigned int>(key_token(sk[chosen])));
  if (count) *count = m;
}

__global__ void chunk_sort_kernel(u64* keys, int k, int P) {
  __shared__ u64 sk[1024];
  const int chunks = (P + 1023) / 1024;
  for (int c = blockIdx.x; c < chunks; c += gridDim.x) {
    const int start = c * 1024;
    const int len = (P - start < 1024) ? (P - start) : 1024;
    for (int t = threadIdx.x; t < len; t += blockDim.x) {
      sk[t] = (start + t < k) ? keys[start + t] : 0ull;
    }
    bitonic_sort_desc(sk, len);
    for (int t = threadIdx.x; t < len; t += blockDim.x) keys[start + t] = sk[t];
    __syncthreads();
  }
}

// One merge-path level: sorted runs of `width` keys merged pairwise, 256 outputs a tile.
__global__ void merge_level_kernel(const u64* in, u64* out, int P, int width) {
  __shared__ u64 sA[kSelBlock];
  __shared__ u64 sB[kSelBlock];
  const int tiles = P / kSelBlock;
  const int j = threadIdx.x;
  for (int tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
    const long long o = static_cast<long long>(tile) * kSelBlock;
    const long long span = 2ll * width;
    const long long base = (o / span) * span;
    const u64* A = in + base;
    const u64* B = A + width;
    const long long d = o - base;
    long long lo = d - width > 0 ? d - width : 0;
    long long hi = d < width ? d : width;
    while (lo < hi) {
      const long long mid = (lo + hi + 1) / 2;
      if (A[mid - 1] > B[d - mid]) lo = mid; else hi = mid - 1;
    }
    const long long a0 = lo;
    const long long b0 = d - lo;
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
    __syncthreads();
  }
}

}  // namespace

void enqueue_select_rounds(const SelArgs* args, unsigned long long* workspace, int n, int k,
                           float scale, PenCtx pen, cudaStream_t stream) {
  const int G = select_grid(n);
  for (int r = 7; r >= 0; --r) {
    TW_LAUNCH(select_round_kernel, G, kSelBlock, 0, stream, args, workspace, n, r,
              static_cast<u64>(k), scale, pen);
  }
  TW_LAUNCH(select_finalize_kernel, G, kSelBlock, 0, stream, args, workspace, n, scale, pen);
}

void enqueue_emit(const SelArgs* args, unsigned long long* workspace, int n, int k, float scale,
                  PenCtx pen, cudaStream_t stream) {
  TW_LAUNCH(emit_kernel, select_grid(n), kSelBlock, 0, stream, args, workspace, n, k, scale, pen);
}

void enqueue_emit_finish(const SelArgs* args, unsigned long long* workspace, int n, int k,
                         float scale, unsigned long long seed, FinishMode mode, PenCtx pen,
                         cudaStream_t stream) {
  TW_LAUNCH(emit_finish_kernel, select_grid(n), kSelBlock, 0, stream, args, workspace, n, k, scale,
            static_cast<u64>(seed), mode, pen);
}

unsigned long long* sort_selected_keys(unsigned long long* workspace, int k, int P,
                                       cudaStream_t stream) {
  u64* A = workspace + ws::kKeysA;
  u64* B = workspace + ws::keys_b(P);
  TW_LAUNCH(chunk_sort_kernel, (P + 1023) / 1024, kSelBlock, 0, stream, A, k, P);
  check_launch("selection chunk sort launch");
  if (P <= 1024) return A;
  u64* in = A;
  u64* out = B;
  const int blocks = std::max(1, std::min(P / kSelBlock, 1024));
  for (int width = 1024; width < P; width <<= 1) {
    TW_LAUNCH(merge_level_kernel, blocks, kSelBlock, 0, stream, static_cast<const u64*>(in), out,
              P, width);
    check_launch("selection merge launch");
    std::swap(in, out);
  }
  return in;
}

}  // namespace tarnwick
