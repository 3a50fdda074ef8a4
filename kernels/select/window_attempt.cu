// The pieces of a single-row windowed attempt (workspace reset and token preset, row
// statistics, window weights, wait and read, growth) and single-row top-p, whose attempt
// the decode step shares.
#include "kernels/select/window_attempt.h"

#include "kernels/common/errors.h"
#include "kernels/select/decode_step.h"
#include "kernels/select/window_draw.cuh"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarnwick {

using u64 = unsigned long long;

namespace {

struct RowScore {
  const float* logits;
  float scale;
  PenCtx pen;
  __device__ float operator()(long long i) const { return penalised_score(logits, i, scale, pen); }
};

// This block's first element and the grid's stride over the row.
__device__ __forceinline__ long long grid_start() { return static_cast<long long>(blockIdx.x) * kStatsBlock; }
__device__ __forceinline__ long long grid_stride() { return static_cast<long long>(gridDim.x) * kStatsBlock; }

__device__ __forceinline__ float row_max(const u64* w) {
  return float_from_ordered(static_cast<unsigned int>(volatile_load(&w[ws::kRowMax])));
}

__global__ void expmax_kernel(const float* logits, u64* w, int n, float scale, PenCtx pen) {
  __shared__ unsigned int warp_best[kStatsBlock / 32];
  const unsigned int best = block_max_bits(grid_start(), grid_stride(), n, RowScore{logits, scale, pen}, warp_best);
  if (threadIdx.x == 0) atomicMax(&w[ws::kRowMax], static_cast<u64>(best));
}

__global__ void exptotal_kernel(const float* logits, u64* w, int n, float scale, PenCtx pen) {
  __shared__ float warp_sum[kStatsBlock / 32];
  const float total =
      block_exp_total(grid_start(), grid_stride(), n, row_max(w), RowScore{logits, scale, pen}, warp_sum);
  if (threadIdx.x == 0) atomicAdd(reinterpret_cast<float*>(&w[ws::kTotal]), total);
}

__global__ void mass_stats_kernel(const float* logits, u64* w, int n, float scale, PenCtx pen) {
  __shared__ MassStats warp_stats[kStatsBlock / 32];
  const MassStats s =
      block_mass_stats(grid_start(), grid_stride(), n, row_max(w), RowScore{logits, scale, pen}, warp_stats);
  if (threadIdx.x == 0) {
    atomicAdd(reinterpret_cast<float*>(&w[ws::kTotal]), s.total);
    atomicAdd(reinterpret_cast<float*>(&w[ws::kS]), s.s);
    atomicAdd(reinterpret_cast<double*>(&w[ws::kS1]), static_cast<double>(s.s1));
    atomicAdd(reinterpret_cast<double*>(&w[ws::kS2]), static_cast<double>(s.s2));
  }
}

__global__ void exp_window_kernel(const u64* sorted, float* weights, int w) {
  const float s0 = key_score(sorted[0]);
  for (long long j = grid_start() + threadIdx.x; j < w; j += grid_stride()) {
    weights[j] = window_weight(key_score(sorted[j]), s0);
  }
}

// Draw over a sorted window: the nucleus reaches p times the row's total.
__global__ void sample_serial_kernel(const u64* sorted, const float* weights, u64* w, int win, int n, float p,
                                     u64 seed, int* result) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  Checkpoints cp = make_checkpoints(win);
  const float total = __uint_as_float(static_cast<unsigned int>(volatile_load(w + ws::kTotal)));
  const WindowDraw d = topp_window(weights, win, n, total * p, seed_uniform(seed), cp);
  if (d.pos < 0) {
    w[ws::kWindowMass] = static_cast<u64>(__float_as_uint(d.mass));
  } else {
    *result = key_token(sorted[d.pos]);
  }
}

constexpr PenCtx kNoPenalty{nullptr, 1.0f, 0};

double low_float(u64 word) {
  const unsigned int bits = static_cast<unsigned int>(word);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return static_cast<double>(f);
}

double as_double(u64 word) {
  double d;
  std::memcpy(&d, &word, sizeof d);
  return d;
}

}  // namespace

unsigned long long* begin_window_attempt(const float* logits, int w, float p, std::uint64_t extra_words,
                                         bool clear_extra, cudaStream_t stream, int* P_out) {
  static const int kNoToken = -1;
  const int P = select_pow2(w);
  u64* workspace = selection_workspace(ws::single_row_request(P) + extra_words);
  const std::size_t clear =
      clear_extra ? 8 * (ws::bitmap_area(P) + static_cast<std::size_t>(extra_words)) : ws::kHeaderBytes;
  memset_async_checked(workspace, clear, stream, "workspace memset");
  if (cudaMemcpyAsync(workspace + ws::kToken, &kNoToken, sizeof(int), cudaMemcpyHostToDevice, stream) !=
      cudaSuccess) {
    clear_last_error();
    throw std::runtime_error("token preset upload failed");
  }
  upload_sampler_args(stream, reinterpret_cast<SelArgs*>(workspace + ws::args_slot(P)), logits, p);
  *P_out = P;
  return workspace;
}

void enqueue_row_stats(const float* logits, unsigned long long* workspace, int n, float scale, PenCtx pen,
                       bool moments, cudaStream_t stream) {
  const int G = select_grid(n);
  TW_LAUNCH(expmax_kernel, G, kStatsBlock, 0, stream, logits, workspace, n, scale, pen);
  if (moments) {
    TW_LAUNCH(mass_stats_kernel, G, kStatsBlock, 0, stream, logits, workspace, n, scale, pen);
  } else {
    TW_LAUNCH(exptotal_kernel, G, kStatsBlock, 0, stream, logits, workspace, n, scale, pen);
  }
}

unsigned long long* sort_and_weigh(unsigned long long* workspace, int w, int P, float** weights,
                                   cudaStream_t stream) {
  u64* sorted = sort_selected_keys(workspace, w, P, stream);
  u64* other = sorted == workspace + ws::kKeysA ? workspace + ws::keys_b(P) : workspace + ws::kKeysA;
  *weights = reinterpret_cast<float*>(other);
  const int blocks = std::min(std::max((w + 1023) / 1024, 1), 1024);
  TW_LAUNCH(exp_window_kernel, blocks, kStatsBlock, 0, stream, static_cast<const u64*>(sorted), *weights, w);
  return sorted;
}

int finish_window_attempt(unsigned long long* workspace, cudaStream_t stream, const AttemptTexts& tx) {
  wait_stream(stream, tx.wait);
  int token = -1;
  read_device(&token, workspace + ws::kToken, sizeof token, tx.readback);
  return token;
}

int grow_window(Method m, double param, int w, int n, unsigned long long* workspace, const float* logits,
                float scale, HostRowStats& stats, const AttemptTexts& tx, cudaStream_t stream) {
  RefusedRow& row = stats.row;
  if (method_record(m).growth == Growth::kMass) {
    // The total and the refused window's mass are adjacent words, read together.
    u64 words[2] = {0, 0};
    read_device(words, workspace + ws::kTotal, sizeof words, tx.total_readback);
    row.total = low_float(words[0]);
    row.window_mass = low_float(words[1]);
    return widen_window(w, n, needed_window(m, param, w, n, row));
  }
  if (method_record(m).growth == Growth::kThreshold && !stats.read) {
    if (totals_only_for_growth(m)) {
      enqueue_row_stats(logits, workspace, n, scale, kNoPenalty, false, stream);
      check_launch(tx.mass);
    }
    wait_stream(stream, tx.mass_wait);
    u64 word = 0;
    read_device(&word, workspace + ws::kTotal, 8, tx.total_readback);
    row.total = low_float(word);
    if (m == Method::kEta) {
      read_device(&word, workspace + ws::kS, 8, tx.total_readback);
      row.s = low_float(word);
    } else if (m == Method::kNSigma) {
      u64 two[2] = {0, 0};
      read_device(two, workspace + ws::kS1, 16, tx.total_readback);
      row.s1 = as_double(two[0]);
      row.s2 = as_double(two[1]);
    }
    stats.read = true;
  }
  if (method_record(m).growth == Growth::kThreshold) {
    u64 word = 0;
    read_device(&word, workspace + ws::kWindowMass, 8, tx.mass_readback);
    row.window_mass = low_float(word);
  }
  return widen_window(w, n, needed_window(m, param, w, n, row));
}

long long windowed_topp(const float* logits, int n, float p, float t, unsigned long long seed,
                        const SampledIds* history, cudaStream_t stream) {
  const bool decode = history != nullptr;
  const AttemptTexts& tx = decode ? kDecodeStepTexts : kToppTexts;
  const float scale = 1.0f / t;
  const bool penalise = decode && history->m > 0 && history->penalty != 1.0f;
  const std::uint64_t bitmap_words = decode ? (static_cast<std::uint64_t>(n) + 63) / 64 : 0;
  HostRowStats stats;
  int w = first_window(n);
  for (;;) {
    int P = 1;
    u64* workspace = begin_window_attempt(logits, w, p, bitmap_words, decode, stream, &P);
    const SelArgs* args = reinterpret_cast<const SelArgs*>(workspace + ws::args_slot(P));
    PenCtx pen = kNoPenalty;
    if (decode) {
      u64* bitmap = workspace + ws::bitmap_area(P);
      pen = PenCtx{bitmap, history->penalty, penalise ? 1 : 0};
      if (penalise) enqueue_sampled_ids_bitmap(history->ids, history->m, n, bitmap, stream);
    }
    if (w != n) enqueue_select_rounds(args, workspace, n, w, scale, pen, stream);
    enqueue_row_stats(logits, workspace, n, scale, pen, false, stream);
    check_launch(tx.selection);
    if (w != n && w <= 1024) {
      enqueue_emit_finish(args, workspace, n, w, scale, seed, FinishMode::kDraw, pen, stream);
      check_launch(tx.fused);
    } else {
      enqueue_emit(args, workspace, n, w, scale, pen, stream);
      float* weights = nullptr;
      const u64* sorted = sort_and_weigh(workspace, w, P, &weights, stream);
      TW_LAUNCH(sample_serial_kernel, 1, 32, checkpoint_smem_bytes(w), stream, sorted,
                static_cast<const float*>(weights), workspace, w, n, p, static_cast<u64>(seed),
                reinterpret_cast<int*>(workspace + ws::kToken));
      check_launch(tx.tail);
    }
    const int token = finish_window_attempt(workspace, stream, tx);
    if (token >= 0) return token;
    if (w == n) throw std::runtime_error(tx.uncovered);
    w = grow_window(Method::kTopP, p, w, n, workspace, logits, scale, stats, tx, stream);
  }
}

long long sample_topp_launch(const float* logits, int n, float p, float t, unsigned long long seed,
                             cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  check_param(Method::kTopP, p);
  require_temperature(t);
  return windowed_topp(logits, n, p, t, seed, nullptr, stream);
}

}  // namespace tarnwick
