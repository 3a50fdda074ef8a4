// The radix-select and sort kernels of the selection engine: eight radix rounds and the
// exact-threshold step, emitting the selected keys, the fused sort-and-finish of windows up
// to 1024 keys, and the chunk sort and merge levels of larger windows.
#include "kernels/select/engine.h"

#include "kernels/common/errors.h"
#include "kernels/common/reduce.cuh"
#include "kernels/select/radix_rows.cuh"
#include "kernels/select/select_common.cuh"

#include <algorithm>
#include <utility>

namespace tarnwick {

namespace {

using u64 = unsigned long long;

__global__ void select_round_kernel(const SelArgs* args, u64* w, int n, int round, u64 k,
                                    float scale, PenCtx pen) {
  __shared__ u64 sh_hist[256];
  __shared__ unsigned int sh_ticket;
  select_round_row(args->logits, w, n, round, k, scale, pen, blockIdx.x, gridDim.x, sh_hist, &sh_ticket);
}

__global__ void select_finalize_kernel(const SelArgs* args, u64* w, int n, float scale, PenCtx pen) {
  __shared__ u64 sk[1024];
  __shared__ unsigned int sh_ticket;
  select_finalize_row(args->logits, w, n, scale, pen, blockIdx.x, gridDim.x, sk, &sh_ticket);
}

__global__ void emit_kernel(const SelArgs* args, u64* w, int n, int k, float scale, PenCtx pen) {
  __shared__ u64 sh_keys[kSelBlock];
  __shared__ u64 sh_cnt;
  __shared__ u64 sh_base;
  emit_selected(args->logits, w, n, k, scale, pen, blockIdx.x, gridDim.x, sh_keys, &sh_cnt, &sh_base);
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

  emit_selected(logits, w, n, k, scale, pen, blockIdx.x, gridDim.x, sh_keys, &sh_cnt, &sh_base);
  if (!take_last_ticket(&w[ws::kTicket], &sh_ticket)) return;

  sort_window_keys(w + ws::kKeysA, k, sk);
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

  // Fused top-p draw over the sorted window, against the row's total mass.
  const float total = __uint_as_float(static_cast<unsigned int>(volatile_load(&w[ws::kTotal])));
  const FusedDraw d = topp_draw_sorted(sk, k, n, p * total, seed);
  if (d.pos < 0) {
    w[ws::kWindowMass] = static_cast<u64>(__float_as_uint(d.mass));
    return;
  }
  w[ws::kToken] = static_cast<u64>(static_cast<unsigned int>(key_token(sk[d.pos])));
  if (count) *count = d.m;
}

__global__ void chunk_sort_kernel(u64* keys, int k, int P) {
  __shared__ u64 sk[1024];
  const int chunks = (P + 1023) / 1024;
  for (int c = blockIdx.x; c < chunks; c += gridDim.x) sort_key_chunk(keys, k, P, c, sk);
}

// One merge-path level: sorted runs of `width` keys merged pairwise, 256 outputs a tile.
__global__ void merge_level_kernel(const u64* in, u64* out, int P, int width) {
  __shared__ u64 sA[kSelBlock];
  __shared__ u64 sB[kSelBlock];
  const int tiles = P / kSelBlock;
  for (int tile = blockIdx.x; tile < tiles; tile += gridDim.x) merge_tile(in, out, width, tile, sA, sB);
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
