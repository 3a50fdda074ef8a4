// The batched sampling engine: the windowed attempt of the single-row samplers for up to
// 32 rows at once, each row with its own area of the selection workspace, its own seed
// and an active flag, so that a retry with a wider window reruns only the rows whose
// window was refused. Also batched top-k, XTC and the batched decode step.
#include "kernels/select/batched.h"

#include "kernels/common/errors.h"
#include "kernels/common/reduce.cuh"
#include "kernels/select/batched_layout.h"
#include "kernels/select/methods.h"
#include "kernels/select/samplers.h"
#include "kernels/select/radix_rows.cuh"
#include "kernels/select/select_common.cuh"
#include "kernels/select/window_draw.cuh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

namespace {

using u64 = unsigned long long;

constexpr int kSortBlocksMax = 4096;

// ---------------------------------------------------------------------------------------
// Kernels. Block b of a row grid works on row b / bpr as part b % bpr of it; blocks of an
// inactive row return at once (uniformly, so the ticket protocols never see them).

struct RowBlock {
  int row;
  int part;
};

__device__ __forceinline__ RowBlock row_block(int bpr) {
  const int r = static_cast<int>(blockIdx.x) / bpr;
  return RowBlock{r, static_cast<int>(blockIdx.x) - r * bpr};
}

__device__ __forceinline__ PenCtx row_pen(const PenCtxB& pb, int r) {
  return PenCtx{pb.enabled ? pb.bitmap + static_cast<long long>(r) * pb.row_words : nullptr, pb.penalty,
                pb.enabled};
}

__global__ void batch_preset_kernel(long long* tokens, float* wmass, float* totals, float* S, double* s1,
                                    double* s2, const int* active, int rows) {
  for (int r = threadIdx.x; r < rows; r += blockDim.x) {
    if (!active[r]) continue;
    tokens[r] = -1;
    wmass[r] = 0.0f;
    totals[r] = 0.0f;
    S[r] = 0.0f;
    s1[r] = 0.0;
    s2[r] = 0.0;
  }
}

__global__ void select_round_b_kernel(const float* logits, u64* ws, long long A, int n, int round, u64 k,
                                      float scale, int bpr, const int* active, PenCtxB pb) {
  __shared__ u64 sh_hist[256];
  __shared__ unsigned int sh_ticket;
  const RowBlock rb = row_block(bpr);
  if (!active[rb.row]) return;
  select_round_row(logits + static_cast<long long>(rb.row) * n, ws + rb.row * A, n, round, k, scale,
                   row_pen(pb, rb.row), rb.part, bpr, sh_hist, &sh_ticket);
}

__global__ void select_finalize_b_kernel(const float* logits, u64* ws, long long A, int n, float scale, int bpr,
                                         const int* active, PenCtxB pb) {
  __shared__ u64 sk[1024];
  __shared__ unsigned int sh_ticket;
  const RowBlock rb = row_block(bpr);
  if (!active[rb.row]) return;
  select_finalize_row(logits + static_cast<long long>(rb.row) * n, ws + rb.row * A, n, scale, row_pen(pb, rb.row),
                      rb.part, bpr, sk, &sh_ticket);
}

__global__ void emit_b_kernel(const float* logits, u64* ws, long long A, int n, int k, float scale, int bpr,
                              const int* active, PenCtxB pb) {
  __shared__ u64 sh_keys[kSelBlock];
  __shared__ u64 sh_cnt;
  __shared__ u64 sh_base;
  const RowBlock rb = row_block(bpr);
  if (!active[rb.row]) return;
  emit_selected(logits + static_cast<long long>(rb.row) * n, ws + rb.row * A, n, k, scale, row_pen(pb, rb.row),
                rb.part, bpr, sh_keys, &sh_cnt, &sh_base);
}

// Emit, sort the window in shared memory and draw the top-p token of each row (k <= 1024).
__global__ void emit_finish_b_kernel(const float* logits, u64* ws, long long A, int n, int k, float scale,
                                     float p, const u64* seeds, long long* tokens, float* wmass,
                                     const float* totals, int bpr, const int* active, PenCtxB pb) {
  __shared__ u64 sh_keys[kSelBlock];
  __shared__ u64 sh_cnt;
  __shared__ u64 sh_base;
  __shared__ u64 sk[1024];
  __shared__ unsigned int sh_ticket;
  const RowBlock rb = row_block(bpr);
  const int r = rb.row;
  if (!active[r]) return;
  u64* w = ws + r * A;
  emit_selected(logits + static_cast<long long>(r) * n, w, n, k, scale, row_pen(pb, r), rb.part, bpr,
                sh_keys, &sh_cnt, &sh_base);
  if (!take_last_ticket(&w[ws::kTicket], &sh_ticket, static_cast<unsigned int>(bpr))) return;
  sort_window_keys(w + ws::kKeysA, k, sk);
  if (threadIdx.x != 0) return;
  const FusedDraw d = topp_draw_sorted(sk, k, n, p * totals[r], seeds[r]);
  if (d.pos < 0) {
    wmass[r] = d.mass;
    return;
  }
  tokens[r] = static_cast<long long>(key_token(sk[d.pos]));
}

// Work item j sorts chunk j % chunks of row j / chunks (keys at positions >= k read as 0).
__global__ void chunk_sort_b_kernel(u64* ws, long long A, int k, int P, int rows, const int* active) {
  __shared__ u64 sk[1024];
  const int chunks = (P + 1023) / 1024;
  const int items = chunks * rows;
  for (int item = blockIdx.x; item < items; item += gridDim.x) {
    const int r = item / chunks;
    if (!active[r]) continue;
    sort_key_chunk(ws + r * A + ws::kKeysA, k, P, item - r * chunks, sk);
  }
}

// One merge-path level for every active row; item j is output tile j % (P / 256) of row
// j / (P / 256).
__global__ void merge_level_b_kernel(const u64* in, u64* out, long long A, int P, int width, int rows,
                                     const int* active) {
  __shared__ u64 sA[kSelBlock];
  __shared__ u64 sB[kSelBlock];
  const int tiles = P / kSelBlock;
  const int items = tiles * rows;
  for (int item = blockIdx.x; item < items; item += gridDim.x) {
    const int r = item / tiles;
    if (!active[r]) continue;
    merge_tile(in + r * A, out + r * A, width, item - r * tiles, sA, sB);
  }
}

__global__ void exp_window_b_kernel(const u64* sorted, u64* weights, long long A, int w, int bpr,
                                    const int* active) {
  const RowBlock rb = row_block(bpr);
  if (!active[rb.row]) return;
  const u64* keys = sorted + rb.row * A;
  float* e = reinterpret_cast<float*>(weights + rb.row * A);
  const float s0 = key_score(keys[0]);
  for (long long j = static_cast<long long>(rb.part) * kSelBlock + threadIdx.x; j < w;
       j += static_cast<long long>(bpr) * kSelBlock) {
    e[j] = window_weight(key_score(keys[j]), s0);
  }
}

__device__ __forceinline__ float row_max_score(const u64* w) {
  return float_from_ordered(static_cast<unsigned int>(volatile_load(&w[ws::kRowMax])));
}

__global__ void expmax_b_kernel(const float* logits, u64* ws, long long A, int n, float scale, int bpr,
                                const int* active, PenCtxB pb) {
  __shared__ unsigned int warp_best[kStatsBlock / 32];
  const RowBlock rb = row_block(bpr);
  if (!active[rb.row]) return;
  const float* row = logits + static_cast<long long>(rb.row) * n;
  const PenCtx pen = row_pen(pb, rb.row);
  const unsigned int best =
      block_max_bits(static_cast<long long>(rb.part) * kSelBlock, static_cast<long long>(bpr) * kSelBlock, n,
                     [&](long long i) { return penalised_score(row, i, scale, pen); }, warp_best);
  if (threadIdx.x == 0) atomicMax(&ws[rb.row * A + ws::kRowMax], static_cast<u64>(best));
}

__global__ void exptotal_b_kernel(const float* logits, u64* ws, long long A, int n, float scale, float* totals,
                                  int bpr, const int* active, PenCtxB pb) {
  __shared__ float warp_sum[kStatsBlock / 32];
  const RowBlock rb = row_block(bpr);
  if (!active[rb.row]) return;
  const float* row = logits + static_cast<long long>(rb.row) * n;
  const PenCtx pen = row_pen(pb, rb.row);
  const float total = block_exp_total(
      static_cast<long long>(rb.part) * kSelBlock, static_cast<long long>(bpr) * kSelBlock, n,
      row_max_score(ws + rb.row * A), [&](long long i) { return penalised_score(row, i, scale, pen); }, warp_sum);
  if (threadIdx.x == 0) atomicAdd(&totals[rb.row], total);
}

__global__ void mass_stats_b_kernel(const float* logits, u64* ws, long long A, int n, float scale, float* totals,
                                    float* S, double* s1, double* s2, int bpr, const int* active) {
  __shared__ MassStats warp_stats[kStatsBlock / 32];
  const RowBlock rb = row_block(bpr);
  if (!active[rb.row]) return;
  const float* row = logits + static_cast<long long>(rb.row) * n;
  const MassStats m = block_mass_stats(
      static_cast<long long>(rb.part) * kSelBlock, static_cast<long long>(bpr) * kSelBlock, n,
      row_max_score(ws + rb.row * A), [&](long long i) { return __fmul_rn(port::ldg(row + i), scale); },
      warp_stats);
  if (threadIdx.x == 0) {
    const int r = rb.row;
    atomicAdd(&totals[r], m.total);
    atomicAdd(&S[r], m.s);
    atomicAdd(&s1[r], static_cast<double>(m.s1));
    atomicAdd(&s2[r], static_cast<double>(m.s2));
  }
}

// ---- Serial kernels: one block of 32 threads per row; thread 0 draws.

struct RowWindow {
  const u64* keys;
  const float* e;
};

__device__ __forceinline__ RowWindow row_window(const u64* ws, long long A, int sorted_off, int weights_off) {
  const u64* area = ws + static_cast<long long>(blockIdx.x) * A;
  return RowWindow{area + sorted_off, reinterpret_cast<const float*>(area + weights_off)};
}

__device__ __forceinline__ void store_draw(const RowWindow& win, const WindowDraw& d, long long* tokens,
                                           float* wmass) {
  const int r = blockIdx.x;
  if (d.pos < 0) {
    wmass[r] = d.mass;
    return;
  }
  tokens[r] = static_cast<long long>(key_token(win.keys[d.pos]));
}

__device__ __forceinline__ void store_token(const RowWindow& win, int pos, long long* tokens) {
  tokens[blockIdx.x] = static_cast<long long>(key_token(win.keys[pos]));
}

#define TW_SERIAL_PROLOGUE                                                          \
  const int r = blockIdx.x;                                                         \
  if (threadIdx.x != 0 || !active[r]) return;                                       \
  const RowWindow win = row_window(ws, A, sorted_off, weights_off);                 \
  const float u = seed_uniform(seeds[r]);                                           \
  (void)u

__global__ void sample_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off, int w, int n,
                                       float p, const u64* seeds, long long* tokens, float* wmass,
                                       const float* totals, const int* active) {
  TW_SERIAL_PROLOGUE;
  Checkpoints cp = make_checkpoints(w);
  store_draw(win, topp_window(win.e, w, n, p * totals[r], u, cp), tokens, wmass);
}

__global__ void sample_minp_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off, int w,
                                            int n, float min_p, const u64* seeds, long long* tokens, float* wmass,
                                            const int* active) {
  TW_SERIAL_PROLOGUE;
  Checkpoints cp = make_checkpoints(w);
  store_draw(win, prefix_window(win.e, w, n, min_p, u, cp), tokens, wmass);
}

__global__ void sample_eta_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off, int w,
                                           int n, float eta, const u64* seeds, long long* tokens, float* wmass,
                                           const float* totals, const float* S, const int* active) {
  TW_SERIAL_PROLOGUE;
  Checkpoints cp = make_checkpoints(w);
  store_draw(win, prefix_window(win.e, w, n, eta_threshold(totals[r], S[r], eta), u, cp), tokens, wmass);
}

__global__ void sample_typical_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off,
                                               int w, int n, float typical, const u64* seeds, long long* tokens,
                                               float* wmass, const float* totals, const float* S,
                                               const int* active) {
  TW_SERIAL_PROLOGUE;
  store_draw(win, typical_window(win.e, w, n, totals[r], S[r], typical, u), tokens, wmass);
}

__global__ void sample_topa_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off, int w,
                                            int n, float top_a, const u64* seeds, long long* tokens, float* wmass,
                                            const float* totals, const int* active) {
  TW_SERIAL_PROLOGUE;
  Checkpoints cp = make_checkpoints(w);
  store_draw(win, prefix_window(win.e, w, n, top_a / totals[r], u, cp), tokens, wmass);
}

__global__ void sample_nsigma_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off, int w,
                                              int n, float nsigma, const u64* seeds, long long* tokens,
                                              float* wmass, const double* s1, const double* s2,
                                              const int* active) {
  TW_SERIAL_PROLOGUE;
  Checkpoints cp = make_checkpoints(w);
  const float thr = nsigma_weight_threshold(s1[r], s2[r], n, nsigma);
  store_draw(win, prefix_window(win.e, w, n, thr, u, cp), tokens, wmass);
}

__global__ void sample_tfs_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off, int w,
                                           int n, float z, const u64* seeds, long long* tokens, float* wmass,
                                           const int* active) {
  TW_SERIAL_PROLOGUE;
  store_draw(win, tfs_window(win.e, w, n, z, u), tokens, wmass);
}

__global__ void sample_topk_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off, int k,
                                            const u64* seeds, long long* tokens, const int* active) {
  TW_SERIAL_PROLOGUE;
  Checkpoints cp = make_checkpoints(k);
  store_token(win, topk_window(win.e, k, u, cp), tokens);
}

__global__ void sample_xtc_serial_b_kernel(const u64* ws, long long A, int sorted_off, int weights_off, int w,
                                           int top_n, float probability, const u64* seeds, long long* tokens,
                                           const int* active) {
  TW_SERIAL_PROLOGUE;
  store_token(win, xtc_window(win.e, w, top_n, probability, seeds[r]), tokens);
}

#undef TW_SERIAL_PROLOGUE

// Row r's ids are ids[offsets[r], offsets[r + 1]); one thread per id. The whole 64-bit id
// is compared with the row length, so an id of 2^32 + 5 marks nothing.
__global__ void penalty_bitmap_b_kernel(const long long* ids, const int* offsets, int rows, int row_words, int n,
                                        u64* bitmap) {
  const long long i = static_cast<long long>(blockIdx.x) * kSelBlock + threadIdx.x;
  if (i >= offsets[rows]) return;
  int lo = 0;
  int hi = rows - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (offsets[mid] <= i) lo = mid; else hi = mid - 1;
  }
  const long long id = ids[i];
  if (id < 0 || id >= n) return;
  atomicOr(&bitmap[static_cast<long long>(lo) * row_words + (id >> 6)], 1ull << (id & 63));
}

// ---------------------------------------------------------------------------------------
// Host side.

void upload(void* dst, const void* src, std::size_t bytes, cudaStream_t stream, const char* label) {
  if (bytes == 0) return;
  const cudaError_t err = cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, stream);
  if (err != cudaSuccess) raise_returned(label, err);
}

// The decode step's history of one chunk: ids on the host, offsets rebased to the chunk.
struct ChunkHistory {
  const long long* ids = nullptr;
  const int* offsets = nullptr;
  int m = 0;
  float penalty = 1.0f;
};

struct ChunkRequest {
  const float* logits;
  int rows;
  int n;
  Method method;
  const long long* seeds;
  float param;
  float t;
  const ChunkHistory* history;  // decode step only
  cudaStream_t stream;
};

Stats row_stats(Method m) { return method_record(m).stats; }

// Launches the method's serial kernel over the sorted windows of the chunk.
void launch_serial(const ChunkRequest& q, const BatchLayout& L, int sorted_off, int weights_off, int w) {
  const unsigned int smem = checkpoint_smem_bytes(w);
  const int rc = q.rows;
  const int n = q.n;
  const float prm = q.param;
  const u64* seeds = reinterpret_cast<const u64*>(L.seeds);
  switch (q.method) {
    case Method::kTopP:
      TW_LAUNCH(sample_serial_b_kernel, rc, 32, smem, q.stream, L.ws, L.A, sorted_off, weights_off, w, n, prm,
                seeds, L.tokens, L.wmass, static_cast<const float*>(L.totals), static_cast<const int*>(L.active));
      break;
    case Method::kMinP:
      TW_LAUNCH(sample_minp_serial_b_kernel, rc, 32, smem, q.stream, L.ws, L.A, sorted_off, weights_off, w, n,
                prm, seeds, L.tokens, L.wmass, static_cast<const int*>(L.active));
      break;
    case Method::kEta:
      TW_LAUNCH(sample_eta_serial_b_kernel, rc, 32, smem, q.stream, L.ws, L.A, sorted_off, weights_off, w, n,
                prm, seeds, L.tokens, L.wmass, static_cast<const float*>(L.totals),
                static_cast<const float*>(L.S), static_cast<const int*>(L.active));
      break;
    case Method::kTypical:
      TW_LAUNCH(sample_typical_serial_b_kernel, rc, 32, smem, q.stream, L.ws, L.A, sorted_off, weights_off, w,
                n, prm, seeds, L.tokens, L.wmass, static_cast<const float*>(L.totals),
                static_cast<const float*>(L.S), static_cast<const int*>(L.active));
      break;
    case Method::kTopA:
      TW_LAUNCH(sample_topa_serial_b_kernel, rc, 32, smem, q.stream, L.ws, L.A, sorted_off, weights_off, w, n,
                prm, seeds, L.tokens, L.wmass, static_cast<const float*>(L.totals),
                static_cast<const int*>(L.active));
      break;
    case Method::kNSigma:
      TW_LAUNCH(sample_nsigma_serial_b_kernel, rc, 32, smem, q.stream, L.ws, L.A, sorted_off, weights_off, w,
                n, prm, seeds, L.tokens, L.wmass, static_cast<const double*>(L.s1),
                static_cast<const double*>(L.s2), static_cast<const int*>(L.active));
      break;
    case Method::kTailFree:
      TW_LAUNCH(sample_tfs_serial_b_kernel, rc, 32, smem, q.stream, L.ws, L.A, sorted_off, weights_off, w, n,
                prm, seeds, L.tokens, L.wmass, static_cast<const int*>(L.active));
      break;
    default:  // top-k, XTC and mirostat never reach the windowed engine
      break;
  }
}

// Emit, sort (chunk sort and merge levels) and weigh the window of every active row.
// Returns the word offsets of the sorted keys and of the weights inside a row area.
std::pair<int, int> sorted_window(const float* logits, const BatchLayout& L, int rc, int n, int w, float scale,
                                  PenCtxB pb, cudaStream_t stream) {
  const int bpr = select_grid(n);
  const int* active = L.active;
  TW_LAUNCH(emit_b_kernel, rc * bpr, kSelBlock, 0, stream, logits, L.ws, L.A, n, w, scale, bpr, active, pb);
  const int chunks = (L.P + 1023) / 1024;
  TW_LAUNCH(chunk_sort_b_kernel, std::clamp(chunks * rc, 1, kSortBlocksMax), kSelBlock, 0, stream, L.ws, L.A, w,
            L.P, rc, active);
  int sorted = ws::kKeysA;
  int other = static_cast<int>(ws::keys_b(L.P));
  for (int width = 1024; width < L.P; width <<= 1) {
    TW_LAUNCH(merge_level_b_kernel, std::clamp((L.P / kSelBlock) * rc, 1, kSortBlocksMax), kSelBlock, 0, stream,
              static_cast<const u64*>(L.ws + sorted), L.ws + other, L.A, L.P, width, rc, active);
    std::swap(sorted, other);
  }
  const int wbpr = select_grid(w);
  TW_LAUNCH(exp_window_b_kernel, rc * wbpr, kSelBlock, 0, stream, static_cast<const u64*>(L.ws + sorted),
            L.ws + other, L.A, w, wbpr, active);
  return {sorted, other};
}

// Grows the workspace for an attempt with window w and lays the chunk out in it.
BatchLayout attempt_layout(int rc, int w, std::uint64_t inserted_words) {
  const int P = pow2_not_below(w);
  const std::uint64_t request = batch_request_words(P, rc, inserted_words);
  return batch_layout(selection_workspace(request), P, rc, inserted_words);
}

// The window of the next attempt after some rows were refused: at least eightfold, and
// wide enough for every refused row's estimate of its kept set.
int retry_window(const ChunkRequest& q, const BatchLayout& L, const AttemptTexts& lb, int w,
                 const std::vector<int>& active, std::vector<double>& cached_total) {
  const int rc = q.rows;
  const int n = q.n;
  std::vector<float> wmass(static_cast<std::size_t>(rc), 0.0f);
  read_device(wmass.data(), L.wmass, sizeof(float) * rc, lb.mass_readback);
  bool unread = false;
  for (int r = 0; r < rc; ++r) unread = unread || (active[r] && cached_total[r] < 0.0);
  if (unread) {
    if (totals_only_for_growth(q.method)) {
      const int bpr = select_grid(n);
      const float scale = 1.0f / q.t;
      const PenCtxB off{nullptr, 1.0f, 0, 0};
      const int* act = L.active;
      TW_LAUNCH(expmax_b_kernel, rc * bpr, kSelBlock, 0, q.stream, q.logits, L.ws, L.A, n, scale, bpr, act, off);
      TW_LAUNCH(exptotal_b_kernel, rc * bpr, kSelBlock, 0, q.stream, q.logits, L.ws, L.A, n, scale, L.totals, bpr,
                act, off);
      check_launch(lb.mass);
      wait_stream(q.stream, lb.mass_wait);
    }
    std::vector<float> totals(static_cast<std::size_t>(rc), 0.0f);
    read_device(totals.data(), L.totals, sizeof(float) * rc, lb.total_readback);
    for (int r = 0; r < rc; ++r) {
      if (active[r] && cached_total[r] < 0.0) cached_total[r] = static_cast<double>(totals[r]);
    }
  }
  std::vector<float> svals;
  std::vector<double> s1;
  std::vector<double> s2;
  if (q.method == Method::kEta) {
    svals.assign(static_cast<std::size_t>(rc), 0.0f);
    read_device(svals.data(), L.S, sizeof(float) * rc, "batch svals readback failed");
  }
  if (q.method == Method::kNSigma) {
    s1.assign(static_cast<std::size_t>(rc), 0.0);
    s2.assign(static_cast<std::size_t>(rc), 0.0);
    read_device(s1.data(), L.s1, sizeof(double) * rc, "batch nvals readback failed");
    read_device(s2.data(), L.s2, sizeof(double) * rc, "batch nvals readback failed");
  }
  long long est = 0;
  for (int r = 0; r < rc; ++r) {
    if (!active[r]) continue;
    RefusedRow row{cached_total[r], static_cast<double>(wmass[r])};
    if (!svals.empty()) row.s = static_cast<double>(svals[r]);
    if (!s1.empty()) {
      row.s1 = s1[r];
      row.s2 = s2[r];
    }
    est = std::max(est, needed_window(q.method, static_cast<double>(q.param), w, n, row));
  }
  return widen_window(w, n, est);
}

// Rows of one chunk through the windowed attempts: top-p, min-p, eta, typical, top-a,
// n-sigma and tail-free, and (with a history) the decode step.
std::vector<long long> run_windowed_chunk(const ChunkRequest& q, const AttemptTexts& lb) {
  const int rc = q.rows;
  const int n = q.n;
  const int bpr = select_grid(n);
  const float scale = 1.0f / q.t;
  std::vector<long long> result(static_cast<std::size_t>(rc), -1);
  std::vector<int> active(static_cast<std::size_t>(rc), 1);
  std::vector<double> cached_total(static_cast<std::size_t>(rc), -1.0);
  const ChunkHistory* hist = q.history;
  const int row_words = (n + 63) / 64;
  const bool penalise = hist != nullptr && hist->m > 0 && hist->penalty != 1.0f;
  std::uint64_t inserted = 0;
  if (hist != nullptr) {
    inserted = static_cast<std::uint64_t>(rc) * row_words + static_cast<std::uint64_t>(hist->m) +
               static_cast<std::uint64_t>(rc + 2) / 2;
  }
  int w = std::min(n, 1024);
  for (;;) {
    const BatchLayout L = attempt_layout(rc, w, inserted);
    u64* bitmap = L.ws + static_cast<std::uint64_t>(L.A) * rc;
    long long* d_ids = reinterpret_cast<long long*>(bitmap + static_cast<std::uint64_t>(rc) * row_words);
    int* d_offs = reinterpret_cast<int*>(d_ids + (hist != nullptr ? hist->m : 0));
    const PenCtxB pb = hist != nullptr ? PenCtxB{bitmap, hist->penalty, penalise ? 1 : 0, row_words}
                                       : PenCtxB{nullptr, 1.0f, 0, 0};
    upload(L.seeds, q.seeds, sizeof(long long) * rc, q.stream, lb.upload);
    upload(L.active, active.data(), sizeof(int) * rc, q.stream, lb.upload);
    if (hist != nullptr) {
      upload(d_ids, hist->ids, sizeof(long long) * hist->m, q.stream, lb.upload);
      upload(d_offs, hist->offsets, sizeof(int) * (rc + 1), q.stream, lb.upload);
    }
    TW_LAUNCH(batch_preset_kernel, 1, kSelBlock, 0, q.stream, L.tokens, L.wmass, L.totals, L.S, L.s1, L.s2,
              static_cast<const int*>(L.active), rc);
    std::size_t zero_words = static_cast<std::size_t>(L.A) * rc;
    if (hist != nullptr) zero_words += static_cast<std::size_t>(rc) * row_words;
    memset_async_checked(L.ws, zero_words * 8, q.stream, "workspace memset");
    if (penalise) {
      TW_LAUNCH(penalty_bitmap_b_kernel, (hist->m + kSelBlock - 1) / kSelBlock, kSelBlock, 0, q.stream,
                static_cast<const long long*>(d_ids), static_cast<const int*>(d_offs), rc, row_words, n, bitmap);
    }
    const int* act = L.active;
    if (w != n) {
      for (int round = 7; round >= 0; --round) {
        TW_LAUNCH(select_round_b_kernel, rc * bpr, kSelBlock, 0, q.stream, q.logits, L.ws, L.A, n, round,
                  static_cast<u64>(w), scale, bpr, act, pb);
      }
      TW_LAUNCH(select_finalize_b_kernel, rc * bpr, kSelBlock, 0, q.stream, q.logits, L.ws, L.A, n, scale, bpr,
                act, pb);
      check_launch(lb.selection);
    }
    if (row_stats(q.method) != Stats::kNone) {
      TW_LAUNCH(expmax_b_kernel, rc * bpr, kSelBlock, 0, q.stream, q.logits, L.ws, L.A, n, scale, bpr, act, pb);
      if (row_stats(q.method) == Stats::kMoments) {
        TW_LAUNCH(mass_stats_b_kernel, rc * bpr, kSelBlock, 0, q.stream, q.logits, L.ws, L.A, n, scale, L.totals,
                  L.S, L.s1, L.s2, bpr, act);
      } else {
        TW_LAUNCH(exptotal_b_kernel, rc * bpr, kSelBlock, 0, q.stream, q.logits, L.ws, L.A, n, scale, L.totals,
                  bpr, act, pb);
      }
      check_launch(lb.mass);
    }
    if (q.method == Method::kTopP && w != n && w <= 1024) {
      TW_LAUNCH(emit_finish_b_kernel, rc * bpr, kSelBlock, 0, q.stream, q.logits, L.ws, L.A, n, w, scale, q.param,
                reinterpret_cast<const u64*>(L.seeds), L.tokens, L.wmass, static_cast<const float*>(L.totals), bpr,
                act, pb);
      check_launch(lb.fused);
    } else {
      const std::pair<int, int> offs = sorted_window(q.logits, L, rc, n, w, scale, pb, q.stream);
      launch_serial(q, L, offs.first, offs.second, w);
      check_launch(lb.tail);
    }
    wait_stream(q.stream, lb.wait);
    std::vector<long long> tokens(static_cast<std::size_t>(rc), 0);
    read_device(tokens.data(), L.tokens, sizeof(long long) * rc, lb.readback);
    bool any = false;
    for (int r = 0; r < rc; ++r) {
      if (!active[r]) continue;
      if (tokens[r] >= 0) {
        result[r] = tokens[r];
        active[r] = 0;
      } else {
        any = true;
      }
    }
    if (!any) return result;
    if (w == n) throw std::runtime_error(lb.uncovered);
    w = retry_window(q, L, lb, w, active, cached_total);
  }
}

// One pass of batched top-k (window k' = min(k, n)) or XTC (window n): every row gets its
// token in the first attempt.
std::vector<long long> run_single_pass_chunk(const float* logits, int rc, int n, int window, bool xtc, int top_n,
                                             float probability, const long long* seeds, float t,
                                             cudaStream_t stream) {
  const int bpr = select_grid(n);
  const float scale = 1.0f / t;
  const BatchLayout L = attempt_layout(rc, window, 0);
  const std::vector<int> active(static_cast<std::size_t>(rc), 1);
  const AttemptTexts& tx = kBatchTexts;
  upload(L.seeds, seeds, sizeof(long long) * rc, stream, tx.upload);
  upload(L.active, active.data(), sizeof(int) * rc, stream, tx.upload);
  TW_LAUNCH(batch_preset_kernel, 1, kSelBlock, 0, stream, L.tokens, L.wmass, L.totals, L.S, L.s1, L.s2,
            static_cast<const int*>(L.active), rc);
  memset_async_checked(L.ws, static_cast<std::size_t>(L.A) * rc * 8, stream, "workspace memset");
  const PenCtxB off{nullptr, 1.0f, 0, 0};
  const int* act = L.active;
  if (window != n) {
    for (int round = 7; round >= 0; --round) {
      TW_LAUNCH(select_round_b_kernel, rc * bpr, kSelBlock, 0, stream, logits, L.ws, L.A, n, round,
                static_cast<u64>(window), scale, bpr, act, off);
    }
    TW_LAUNCH(select_finalize_b_kernel, rc * bpr, kSelBlock, 0, stream, logits, L.ws, L.A, n, scale, bpr, act, off);
    check_launch(tx.selection);
  }
  const std::pair<int, int> offs = sorted_window(logits, L, rc, n, window, scale, off, stream);
  const u64* d_seeds = reinterpret_cast<const u64*>(L.seeds);
  if (xtc) {
    TW_LAUNCH(sample_xtc_serial_b_kernel, rc, 32, checkpoint_smem_bytes(window), stream, static_cast<const u64*>(L.ws),
              L.A, offs.first, offs.second, window, top_n, probability, d_seeds, L.tokens, act);
  } else {
    TW_LAUNCH(sample_topk_serial_b_kernel, rc, 32, checkpoint_smem_bytes(window), stream, static_cast<const u64*>(L.ws),
              L.A, offs.first, offs.second, window, d_seeds, L.tokens, act);
  }
  check_launch(tx.tail);
  wait_stream(stream, xtc ? tx.wait : "batch top-k failed: ");
  std::vector<long long> tokens(static_cast<std::size_t>(rc), 0);
  read_device(tokens.data(), L.tokens, sizeof(long long) * rc, tx.readback);
  for (long long tok : tokens) {
    if (tok < 0) throw std::runtime_error(xtc ? tx.uncovered : "batch top-k produced no token");
  }
  return tokens;
}

// Cuts the batch into chunks of up to 32 rows, run one after another on one stream.
template <typename Chunk>
std::vector<long long> over_chunks(int rows, Chunk chunk) {
  std::vector<long long> result(static_cast<std::size_t>(rows), 0);
  for (int done = 0; done < rows; done += kBatchChunkRows) {
    const int rc = std::min(kBatchChunkRows, rows - done);
    const std::vector<long long> part = chunk(done, rc);
    std::copy(part.begin(), part.end(), result.begin() + done);
  }
  return result;
}

// Window sizes and their powers of two are 32-bit.
constexpr int kMaxRowLength = 1 << 30;

void check_row_length(int n, const char* empty_message) {
  if (n < 1) throw std::invalid_argument(empty_message);
  if (n > kMaxRowLength) throw std::invalid_argument("rows of more than 2^30 logits are not supported");
}

void check_seed_count(const std::vector<long long>& seeds, int rows) {
  if (static_cast<int>(seeds.size()) != rows) throw std::invalid_argument("seeds must have one entry per row");
}

// The one-parameter methods: the checks in the order of every form, then the chunks.
std::vector<long long> engine_entry(Method method, const float* logits, int rows, int n, float param, float t,
                                    const std::vector<long long>& seeds, cudaStream_t stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (rows == 0) return {};
  check_row_length(n, "sample of empty logits");
  check_param(method, param);
  require_temperature(t);
  check_seed_count(seeds, rows);
  return over_chunks(rows, [&](int done, int rc) {
    const ChunkRequest q{logits + static_cast<long long>(done) * n, rc, n, method, seeds.data() + done, param, t,
                         nullptr, stream};
    return run_windowed_chunk(q, kBatchTexts);
  });
}

}  // namespace

#define TW_ENGINE_SAMPLER(name, method)                                                                    \
  std::vector<long long> sample_##name##_batched_launch(const float* logits, int rows, int n, float param,  \
                                                        float t, const std::vector<long long>& seeds,       \
                                                        cudaStream_t stream) {                              \
    return engine_entry(Method::method, logits, rows, n, param, t, seeds, stream);                                  \
  }

TW_ONE_PARAM_METHODS(TW_ENGINE_SAMPLER)

#undef TW_ENGINE_SAMPLER

std::vector<long long> sample_topk_batched_launch(const float* logits, int rows, int n, int k, float t,
                                                  const std::vector<long long>& seeds, cudaStream_t stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (rows == 0) return {};
  check_row_length(n, "sample of empty logits");
  check_topk(k);
  require_temperature(t);
  check_seed_count(seeds, rows);
  const int window = std::min(k, n);
  return over_chunks(rows, [&](int done, int rc) {
    return run_single_pass_chunk(logits + static_cast<long long>(done) * n, rc, n, window, false, 0, 0.0f,
                                 seeds.data() + done, t, stream);
  });
}

std::vector<long long> sample_xtc_batched_launch(const float* logits, int rows, int n, int top_n,
                                                 float probability, float t, const std::vector<long long>& seeds,
                                                 cudaStream_t stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (rows == 0) return {};
  check_row_length(n, "sample of empty logits");
  check_xtc(top_n, probability);
  require_temperature(t);
  check_seed_count(seeds, rows);
  return over_chunks(rows, [&](int done, int rc) {
    return run_single_pass_chunk(logits + static_cast<long long>(done) * n, rc, n, n, true, top_n, probability,
                                 seeds.data() + done, t, stream);
  });
}

std::vector<std::pair<long long, float>> sample_mirostat_batched_launch(const float* logits, int rows, int n,
                                                                       const std::vector<float>& mus, float tau,
                                                                       float eta, float t,
                                                                       const std::vector<long long>& seeds,
                                                                       cudaStream_t stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (rows == 0) return {};
  if (n < 1) throw std::invalid_argument("sample of empty logits");
  check_mirostat(tau, eta);
  require_temperature(t);
  if (static_cast<int>(mus.size()) != rows) throw std::invalid_argument("mus must have one entry per row");
  for (float mu : mus) check_mu(mu);
  check_seed_count(seeds, rows);
  std::vector<std::pair<long long, float>> result;
  result.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    result.push_back(sample_mirostat_launch(logits + static_cast<long long>(r) * n, n, mus[r], tau, eta, t,
                                            static_cast<unsigned long long>(seeds[r]), stream));
  }
  return result;
}

std::vector<long long> decode_step_batched_launch(const float* logits, int rows, int n,
                                                  const std::vector<long long>& ids,
                                                  const std::vector<long long>& offsets, float penalty, float p,
                                                  float t, const std::vector<long long>& seeds, cudaStream_t stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (rows > 0) {
    check_row_length(n, "decode_step of empty logits");
  }
  check_penalty(penalty);
  if (rows > 0) {
    check_param(Method::kTopP, p);
    require_temperature(t);
  }
  // The same shape checks as the CPU step, also for an empty batch.
  check_seed_count(seeds, rows);
  if (offsets.size() != static_cast<std::size_t>(rows) + 1) {
    throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
  }
  if (offsets[0] != 0 || offsets[static_cast<std::size_t>(rows)] != static_cast<long long>(ids.size())) {
    throw std::invalid_argument("sampled_ids offsets must start at 0 and end at its length");
  }
  for (int i = 1; i <= rows; ++i) {
    if (offsets[i] < offsets[i - 1]) throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
  }
  if (rows == 0) return {};
  return over_chunks(rows, [&](int done, int rc) {
    const long long first = offsets[done];
    const long long count = offsets[done + rc] - first;
    if (count > std::numeric_limits<int>::max()) {
      throw std::invalid_argument("sampled_ids of one chunk of rows must number below 2^31");
    }
    std::vector<int> rebased(static_cast<std::size_t>(rc) + 1);
    for (int j = 0; j <= rc; ++j) rebased[j] = static_cast<int>(offsets[done + j] - first);
    ChunkHistory hist;
    hist.ids = ids.data() + first;
    hist.offsets = rebased.data();
    hist.m = static_cast<int>(count);
    hist.penalty = penalty;
    const ChunkRequest q{logits + static_cast<long long>(done) * n, rc, n, Method::kTopP,
                         seeds.data() + done, p, t, &hist, stream};
    return run_windowed_chunk(q, kBatchDecodeTexts);
  });
}

}  // namespace tarnwick
