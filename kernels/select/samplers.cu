// Single-row method samplers (top-k, min-p, top-a, typical, tail-free, eta, n-sigma,
// mirostat, XTC) and the attempt pieces they share with top-p and the decode step: row
// statistics, window weights, the token preset and the wait-and-read of the token.
#include "kernels/select/samplers.h"

#include "kernels/common/errors.h"
#include "kernels/select/temperature_check.h"
#include "kernels/select/window_draw.cuh"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnwick {

using u64 = unsigned long long;

namespace {

__device__ __forceinline__ float header_float(const u64* w, int word) {
  return __uint_as_float(static_cast<unsigned int>(volatile_load(w + word)));
}

__device__ __forceinline__ double header_double(const u64* w, int word) {
  const u64 bits = volatile_load(w + word);
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

__device__ __forceinline__ void store_float(u64* w, int word, float v) {
  w[word] = static_cast<u64>(__float_as_uint(v));
}

// The drawn token into the token word, or the refused window's mass into word 266.
__device__ __forceinline__ void store_draw(u64* w, const u64* keys, int* result, WindowDraw d) {
  if (d.pos < 0) {
    store_float(w, ws::kWindowMass, d.mass);
  } else {
    *result = key_token(keys[d.pos]);
  }
}

struct RowScore {
  const float* logits;
  float scale;
  PenCtx pen;
  __device__ float operator()(long long i) const { return penalised_score(logits, i, scale, pen); }
};

__global__ void expmax_kernel(const float* logits, u64* w, int n, float scale, PenCtx pen) {
  __shared__ unsigned int warp_best[kStatsBlock / 32];
  const unsigned int best = block_max_bits(static_cast<long long>(blockIdx.x) * kStatsBlock,
                                           static_cast<long long>(gridDim.x) * kStatsBlock, n,
                                           RowScore{logits, scale, pen}, warp_best);
  if (threadIdx.x == 0) atomicMax(&w[ws::kRowMax], static_cast<u64>(best));
}

__global__ void exptotal_kernel(const float* logits, u64* w, int n, float scale, PenCtx pen) {
  __shared__ float warp_sum[kStatsBlock / 32];
  const float M = float_from_ordered(static_cast<unsigned int>(volatile_load(&w[ws::kRowMax])));
  const float total = block_exp_total(static_cast<long long>(blockIdx.x) * kStatsBlock,
                                      static_cast<long long>(gridDim.x) * kStatsBlock, n, M,
                                      RowScore{logits, scale, pen}, warp_sum);
  if (threadIdx.x == 0) atomicAdd(reinterpret_cast<float*>(&w[ws::kTotal]), total);
}

__global__ void mass_stats_kernel(const float* logits, u64* w, int n, float scale, PenCtx pen) {
  __shared__ MassStats warp_stats[kStatsBlock / 32];
  const float M = float_from_ordered(static_cast<unsigned int>(volatile_load(&w[ws::kRowMax])));
  const MassStats s = block_mass_stats(static_cast<long long>(blockIdx.x) * kStatsBlock,
                                       static_cast<long long>(gridDim.x) * kStatsBlock, n, M,
                                       RowScore{logits, scale, pen}, warp_stats);
  if (threadIdx.x == 0) {
    atomicAdd(reinterpret_cast<float*>(&w[ws::kTotal]), s.total);
    atomicAdd(reinterpret_cast<float*>(&w[ws::kS]), s.s);
    atomicAdd(reinterpret_cast<double*>(&w[ws::kS1]), static_cast<double>(s.s1));
    atomicAdd(reinterpret_cast<double*>(&w[ws::kS2]), static_cast<double>(s.s2));
  }
}

__global__ void exp_window_kernel(const u64* sorted, float* weights, int w) {
  const float s0 = key_score(sorted[0]);
  for (long long j = static_cast<long long>(blockIdx.x) * kStatsBlock + threadIdx.x; j < w;
       j += static_cast<long long>(gridDim.x) * kStatsBlock) {
    weights[j] = window_weight(key_score(sorted[j]), s0);
  }
}

}  // namespace

// ---- per-method serial kernels: one warp, thread 0 works.

__global__ void sample_topk_serial_kernel(const u64* sorted, const float* weights, int* result, int k,
                                          u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  Checkpoints cp = make_checkpoints(k);
  *result = key_token(sorted[topk_window(weights, k, seed_uniform(seed), cp)]);
}

__global__ void sample_minp_serial_kernel(const u64* sorted, const float* weights, u64* w, int* result,
                                          int win, int n, float min_p, u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  Checkpoints cp = make_checkpoints(win);
  store_draw(w, sorted, result, prefix_window(weights, win, n, min_p, seed_uniform(seed), cp));
}

__global__ void sample_topa_serial_kernel(const u64* sorted, const float* weights, u64* w, int* result,
                                          int win, int n, float top_a, u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  Checkpoints cp = make_checkpoints(win);
  const float thr = top_a / header_float(w, ws::kTotal);
  store_draw(w, sorted, result, prefix_window(weights, win, n, thr, seed_uniform(seed), cp));
}

__global__ void sample_eta_serial_kernel(const u64* sorted, const float* weights, u64* w, int* result,
                                         int win, int n, float eta, u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  Checkpoints cp = make_checkpoints(win);
  const float thr = eta_threshold(header_float(w, ws::kTotal), header_float(w, ws::kS), eta);
  store_draw(w, sorted, result, prefix_window(weights, win, n, thr, seed_uniform(seed), cp));
}

__global__ void sample_nsigma_serial_kernel(const u64* sorted, const float* weights, u64* w, int* result,
                                            int win, int n, float nsigma, u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  Checkpoints cp = make_checkpoints(win);
  const float thr = nsigma_weight_threshold(header_double(w, ws::kS1), header_double(w, ws::kS2), n, nsigma);
  store_draw(w, sorted, result, prefix_window(weights, win, n, thr, seed_uniform(seed), cp));
}

__global__ void sample_mirostat_serial_kernel(const u64* sorted, const float* weights, u64* w, int* result,
                                              int win, int n, float mu, float tau, float eta, u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  Checkpoints cp = make_checkpoints(win);
  const float total = header_float(w, ws::kTotal);
  const WindowDraw d = prefix_window(weights, win, n, mirostat_weight_threshold(total, mu), seed_uniform(seed), cp);
  if (d.pos >= 0) {
    const float surprise = log2f(total) - log2f(weights[d.pos]);
    store_float(w, ws::kWindowMass, mu - eta * (surprise - tau));
  }
  store_draw(w, sorted, result, d);
}

__global__ void sample_typical_serial_kernel(const u64* sorted, const float* weights, u64* w, int* result,
                                             int win, int n, float typical, u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  const WindowDraw d = typical_window(weights, win, n, header_float(w, ws::kTotal), header_float(w, ws::kS),
                                      typical, seed_uniform(seed));
  if (d.pos >= 0) *result = key_token(sorted[d.pos]);
}

__global__ void sample_tfs_serial_kernel(const u64* sorted, const float* weights, u64* w, int* result,
                                         int win, int n, float z, u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  (void)w;
  const WindowDraw d = tfs_window(weights, win, n, z, seed_uniform(seed));
  if (d.pos >= 0) *result = key_token(sorted[d.pos]);
}

__global__ void sample_xtc_serial_kernel(const u64* sorted, const float* weights, u64* w, int* result,
                                         int win, int n, int top_n, float probability, u64 seed) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  (void)w;
  (void)n;
  *result = key_token(sorted[xtc_window(weights, win, top_n, probability, seed)]);
}

// ---------------------------------------------------------------------------------------
// Shared host pieces.

long long window_count(double x, long long add) {
  const double c = std::ceil(x);
  // 2^62 leaves room for the additions below and is far beyond any row.
  if (!(c < 4611686018427387904.0) || !(c > -4611686018427387904.0)) return LLONG_MAX;
  return static_cast<long long>(c) + add;
}

int widen_window(int w, int n, long long v) {
  long long next = 8ll * w;
  if (v > next) next = v;
  if (next >= n) return n;
  long long p2 = 1;
  while (p2 < next) p2 <<= 1;
  return p2 < n ? static_cast<int>(p2) : n;
}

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

float* spare_key_buffer(unsigned long long* workspace, const unsigned long long* sorted, int P) {
  u64* other = sorted == workspace + ws::kKeysA ? workspace + ws::keys_b(P) : workspace + ws::kKeysA;
  return reinterpret_cast<float*>(other);
}

void enqueue_exp_window(const unsigned long long* sorted, float* weights, int w, cudaStream_t stream) {
  const int blocks = std::min(std::max((w + 1023) / 1024, 1), 1024);
  TW_LAUNCH(exp_window_kernel, blocks, kStatsBlock, 0, stream, sorted, weights, w);
}

namespace {

float low_float(u64 word) {
  const unsigned int bits = static_cast<unsigned int>(word);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

double as_double(u64 word) {
  double d;
  std::memcpy(&d, &word, sizeof d);
  return d;
}

}  // namespace

int finish_window_attempt(unsigned long long* workspace, cudaStream_t stream, const char* wait_text,
                          const char* readback_text) {
  wait_stream(stream, wait_text);
  int token = -1;
  read_device(&token, workspace + ws::kToken, sizeof token, readback_text);
  return token;
}

namespace {

constexpr PenCtx kNoPenalty{nullptr, 1.0f, 0};

void require_unit(float x, const char* message) { require(x > 0.0f && x <= 1.0f, message); }

// Texts of one method's attempt loop.
struct MethodText {
  const char* mass_label;      // after the statistics (null: the method computes none)
  const char* selection_label;
  const char* tail_label;
  const char* wait;            // stream wait, followed by the error text
  const char* readback;
  const char* not_covered;
  const char* mass_wait;       // growth: synchronisation before the statistics are read
  const char* total_readback;  // growth: T (and S, s1, s2)
  const char* mass_readback;   // growth: the refused window's mass
};

enum class Stats { kNone, kTotal, kMoments };
enum class Prefix { kMinp, kTopa, kEta, kNsigma, kMirostat };

// Host copies of the statistics, read at the first refusal and kept for the call.
struct HostStats {
  double total = -1.0;
  double s = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
};

// Next window of a prefix method after a refusal, from (T - W) / thr.
int widen_prefix(Prefix method, float param, int w, int n, u64* workspace, const float* logits, float scale,
                 HostStats& hs, const MethodText& tx, cudaStream_t stream) {
  if (hs.total < 0.0) {
    if (method == Prefix::kMinp) {
      enqueue_row_stats(logits, workspace, n, scale, kNoPenalty, false, stream);
      check_launch(tx.mass_label);
    }
    wait_stream(stream, tx.mass_wait);
    u64 word = 0;
    read_device(&word, workspace + ws::kTotal, 8, tx.total_readback);
    hs.total = static_cast<double>(low_float(word));
    if (method == Prefix::kEta) {
      read_device(&word, workspace + ws::kS, 8, tx.total_readback);
      hs.s = static_cast<double>(low_float(word));
    } else if (method == Prefix::kNsigma) {
      u64 two[2] = {0, 0};
      read_device(two, workspace + ws::kS1, 16, tx.total_readback);
      hs.s1 = as_double(two[0]);
      hs.s2 = as_double(two[1]);
    }
  }
  u64 word = 0;
  read_device(&word, workspace + ws::kWindowMass, 8, tx.mass_readback);
  const double W = static_cast<double>(low_float(word));
  const double T = hs.total;
  const double p = static_cast<double>(param);
  double thr = 0.0;
  switch (method) {
    case Prefix::kMinp: thr = p; break;
    case Prefix::kTopa: thr = p / T; break;
    case Prefix::kEta: {
      const double h = std::log(T) - hs.s / T;
      thr = p * std::fmin(1.0, std::exp(-h)) * T;
      break;
    }
    case Prefix::kNsigma: {
      const double mean = hs.s1 / n;
      const double sigma = std::sqrt(std::fmax(hs.s2 / n - mean * mean, 0.0));
      thr = std::exp(mean - p * sigma);
      break;
    }
    case Prefix::kMirostat: thr = std::exp2(-p) * T; break;
  }
  long long v = static_cast<long long>(w) + 1;
  const bool mirostat_ok = method != Prefix::kMirostat || thr > 0.0;
  if (T > 0.0 && T - W > 0.0 && mirostat_ok) v = window_count((T - W) / thr, static_cast<long long>(w) + 1);
  return widen_window(w, n, v);
}

// The attempt loop of the methods with a refusable window. `serial(sorted, weights, ws, w)`
// launches the method's serial kernel; `widen(w, ws)` gives the next window.
template <typename Serial, typename Widen>
int run_windowed(const float* logits, int n, float t, Stats stats, const MethodText& tx, Serial serial,
                 Widen widen, cudaStream_t stream, u64** workspace_out) {
  const float scale = 1.0f / t;
  int w = first_window(n);
  for (;;) {
    int P = 1;
    u64* workspace = begin_window_attempt(logits, w, 0.0f, 0, false, stream, &P);
    const SelArgs* args = reinterpret_cast<const SelArgs*>(workspace + ws::args_slot(P));
    if (w != n) enqueue_select_rounds(args, workspace, n, w, scale, kNoPenalty, stream);
    if (stats != Stats::kNone) {
      enqueue_row_stats(logits, workspace, n, scale, kNoPenalty, stats == Stats::kMoments, stream);
      check_launch(tx.mass_label);
    }
    enqueue_emit(args, workspace, n, w, scale, kNoPenalty, stream);
    check_launch(tx.selection_label);
    u64* sorted = sort_selected_keys(workspace, w, P, stream);
    float* weights = spare_key_buffer(workspace, sorted, P);
    enqueue_exp_window(sorted, weights, w, stream);
    serial(sorted, weights, workspace, w);
    check_launch(tx.tail_label);
    const int token = finish_window_attempt(workspace, stream, tx.wait, tx.readback);
    if (token >= 0) {
      *workspace_out = workspace;
      return token;
    }
    if (w == n) throw std::runtime_error(tx.not_covered);
    w = widen(w, workspace);
  }
}

// Typical and tail-free grow by eight.
int widen_eightfold(int w, int n) { return static_cast<int>(std::min<long long>(8ll * w, n)); }

// Launches a method's serial kernel over the sorted window (one warp, checkpoint memory).
#define TW_SERIAL_LAUNCH(kernel, ...)                                                          \
  [&](const u64* sorted, const float* weights, u64* wsp, int w) {                              \
    TW_LAUNCH(kernel, 1, 32, checkpoint_smem_bytes(w), stream, sorted, weights, wsp,           \
              reinterpret_cast<int*>(wsp + ws::kToken), w, n, __VA_ARGS__, static_cast<u64>(seed)); \
  }

const MethodText kMinpText{"minp mass launch", "minp selection launch", "minp tail launch",
                           "min-p kernel failed: ", "min-p readback failed", "min-p nucleus not covered",
                           "min-p mass failed: ", "min-p total readback failed", "min-p mass readback failed"};
const MethodText kTopaText{"top-a mass launch", "top-a selection launch", "top-a tail launch",
                           "top-a kernel failed: ", "top-a readback failed", "top-a nucleus not covered",
                           "top-a mass failed: ", "top-a total readback failed", "top-a mass readback failed"};
const MethodText kEtaText{"eta mass launch", "eta selection launch", "eta tail launch",
                          "eta kernel failed: ", "eta readback failed", "eta nucleus not covered",
                          "eta mass failed: ", "eta mass readback failed", "eta mass readback failed"};
const MethodText kNsigmaText{"nsigma mass launch", "nsigma selection launch", "nsigma tail launch",
                             "nsigma kernel failed: ", "nsigma readback failed", "nsigma nucleus not covered",
                             "nsigma mass failed: ", "nsigma mass readback failed", "nsigma mass readback failed"};
const MethodText kMirostatText{"mirostat mass launch", "mirostat selection launch", "mirostat tail launch",
                               "mirostat kernel failed: ", "mirostat readback failed",
                               "mirostat nucleus not covered", "mirostat mass failed: ",
                               "mirostat total readback failed", "mirostat mass readback failed"};
const MethodText kTypicalText{"typical mass launch", "typical selection launch", "typical tail launch",
                              "typical kernel failed: ", "typical readback failed", "typical nucleus not covered",
                              nullptr, nullptr, nullptr};
const MethodText kTfsText{nullptr, "tfs selection launch", "tfs tail launch", "tfs kernel failed: ",
                          "tfs readback failed", "tfs nucleus not covered", nullptr, nullptr, nullptr};

// A prefix method: statistics as given, growth from the masses.
template <typename Serial>
long long run_prefix(Prefix method, Serial serial, const float* logits, int n, float param, float t, Stats stats,
                     const MethodText& tx, cudaStream_t stream) {
  HostStats hs;
  const float scale = 1.0f / t;
  u64* workspace = nullptr;
  return run_windowed(
      logits, n, t, stats, tx, serial,
      [&](int w, u64* wsp) { return widen_prefix(method, param, w, n, wsp, logits, scale, hs, tx, stream); },
      stream, &workspace);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Launchers.

long long sample_minp_launch(const float* logits, int n, float min_p, float t, unsigned long long seed,
                             cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require_unit(min_p, "min_p must be in (0, 1]");
  require_temperature(t);
  return run_prefix(Prefix::kMinp, TW_SERIAL_LAUNCH(sample_minp_serial_kernel, min_p), logits, n, min_p, t, Stats::kNone, kMinpText,
                    stream);
}

long long sample_topa_launch(const float* logits, int n, float top_a, float t, unsigned long long seed,
                             cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require_unit(top_a, "top_a must be in (0, 1]");
  require_temperature(t);
  return run_prefix(Prefix::kTopa, TW_SERIAL_LAUNCH(sample_topa_serial_kernel, top_a), logits, n, top_a, t, Stats::kTotal, kTopaText,
                    stream);
}

long long sample_eta_launch(const float* logits, int n, float eta, float t, unsigned long long seed,
                            cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require_unit(eta, "eta must be in (0, 1]");
  require_temperature(t);
  return run_prefix(Prefix::kEta, TW_SERIAL_LAUNCH(sample_eta_serial_kernel, eta), logits, n, eta, t, Stats::kMoments, kEtaText,
                    stream);
}

long long sample_nsigma_launch(const float* logits, int n, float nsigma, float t, unsigned long long seed,
                               cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require(nsigma > 0.0f, "nsigma must be > 0");
  require_temperature(t);
  return run_prefix(Prefix::kNsigma, TW_SERIAL_LAUNCH(sample_nsigma_serial_kernel, nsigma), logits, n, nsigma, t, Stats::kMoments, kNsigmaText,
                    stream);
}

std::pair<long long, float> sample_mirostat_launch(const float* logits, int n, float mu, float tau, float eta,
                                                   float t, unsigned long long seed, cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require(tau > 0.0f, "tau must be > 0");
  require(eta > 0.0f, "eta must be > 0");
  require(std::fabs(mu) <= std::numeric_limits<float>::max(), "mu must be finite");
  require_temperature(t);
  HostStats hs;
  const float scale = 1.0f / t;
  u64* workspace = nullptr;
  const long long token = run_windowed(
      logits, n, t, Stats::kTotal, kMirostatText,
      [&](const u64* sorted, const float* weights, u64* wsp, int w) {
        TW_LAUNCH(sample_mirostat_serial_kernel, 1, 32, checkpoint_smem_bytes(w), stream, sorted, weights, wsp,
                  reinterpret_cast<int*>(wsp + ws::kToken), w, n, mu, tau, eta, static_cast<u64>(seed));
      },
      [&](int w, u64* wsp) {
        return widen_prefix(Prefix::kMirostat, mu, w, n, wsp, logits, scale, hs, kMirostatText, stream);
      },
      stream, &workspace);
  u64 word = 0;
  read_device(&word, workspace + ws::kWindowMass, 8, "mirostat mu readback failed");
  return {token, low_float(word)};
}

long long sample_typical_launch(const float* logits, int n, float typical, float t, unsigned long long seed,
                                cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require_unit(typical, "typical must be in (0, 1]");
  require_temperature(t);
  u64* workspace = nullptr;
  return run_windowed(
      logits, n, t, Stats::kMoments, kTypicalText,
      TW_SERIAL_LAUNCH(sample_typical_serial_kernel, typical),
      [&](int w, u64*) { return widen_eightfold(w, n); }, stream, &workspace);
}

long long sample_tfs_launch(const float* logits, int n, float z, float t, unsigned long long seed,
                            cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require_unit(z, "z must be in (0, 1]");
  require_temperature(t);
  u64* workspace = nullptr;
  return run_windowed(
      logits, n, t, Stats::kNone, kTfsText,
      TW_SERIAL_LAUNCH(sample_tfs_serial_kernel, z),
      [&](int w, u64*) { return widen_eightfold(w, n); }, stream, &workspace);
}

long long sample_topk_launch(const float* logits, int n, int k, float t, unsigned long long seed,
                             cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require(k >= 1, "k must be >= 1");
  require_temperature(t);
  if (k > n) k = n;
  const float scale = 1.0f / t;
  int P = 1;
  u64* workspace = begin_window_attempt(logits, k, 0.0f, 0, false, stream, &P);
  const SelArgs* args = reinterpret_cast<const SelArgs*>(workspace + ws::args_slot(P));
  enqueue_select_rounds(args, workspace, n, k, scale, kNoPenalty, stream);
  check_launch("sample topk round launch");
  enqueue_emit(args, workspace, n, k, scale, kNoPenalty, stream);
  u64* sorted = sort_selected_keys(workspace, k, P, stream);
  float* weights = spare_key_buffer(workspace, sorted, P);
  enqueue_exp_window(sorted, weights, k, stream);
  TW_LAUNCH(sample_topk_serial_kernel, 1, 32, checkpoint_smem_bytes(k), stream, static_cast<const u64*>(sorted),
            static_cast<const float*>(weights), reinterpret_cast<int*>(workspace + ws::kToken), k,
            static_cast<u64>(seed));
  check_launch("sample topk tail launch");
  const int token = finish_window_attempt(workspace, stream, "sample topk kernel failed: ",
                                          "sample topk readback failed");
  if (token < 0) throw std::runtime_error("sample topk produced no token");
  return token;
}

long long sample_xtc_launch(const float* logits, int n, int top_n, float probability, float t,
                            unsigned long long seed, cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require(top_n >= 0, "top_n must be >= 0");
  require(probability >= 0.0f && probability <= 1.0f, "probability must be in [0, 1]");
  require_temperature(t);
  if (top_n == 0 || probability == 0.0f) return sample_minp_launch(logits, n, 1e-9f, t, seed, stream);
  const float scale = 1.0f / t;
  int P = 1;
  u64* workspace = begin_window_attempt(logits, n, 0.0f, 0, false, stream, &P);
  const SelArgs* args = reinterpret_cast<const SelArgs*>(workspace + ws::args_slot(P));
  enqueue_emit(args, workspace, n, n, scale, kNoPenalty, stream);
  check_launch("xtc selection launch");
  u64* sorted = sort_selected_keys(workspace, n, P, stream);
  float* weights = spare_key_buffer(workspace, sorted, P);
  enqueue_exp_window(sorted, weights, n, stream);
  TW_LAUNCH(sample_xtc_serial_kernel, 1, 32, checkpoint_smem_bytes(n), stream, static_cast<const u64*>(sorted),
            static_cast<const float*>(weights), workspace, reinterpret_cast<int*>(workspace + ws::kToken), n, n,
            top_n, probability, static_cast<u64>(seed));
  check_launch("xtc tail launch");
  const int token = finish_window_attempt(workspace, stream, "xtc kernel failed: ", "xtc readback failed");
  if (token < 0) throw std::runtime_error("xtc nucleus not covered");
  return token;
}

}  // namespace tarnwick
