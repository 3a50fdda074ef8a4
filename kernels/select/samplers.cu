// The single-row method samplers other than top-p: top-k, min-p, top-a, typical, tail-free,
// eta, n-sigma, mirostat and XTC, each a serial kernel that draws over the sorted window,
// run by the attempt of window_attempt.h.
#include "kernels/select/samplers.h"

#include "kernels/common/errors.h"
#include "kernels/select/window_attempt.h"
#include "kernels/select/window_draw.cuh"

#include <cstring>
#include <stdexcept>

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

// The drawn token, or the mass of the refused window for the growth to read.
__device__ __forceinline__ void store_draw(u64* w, const u64* keys, int* result, WindowDraw d) {
  if (d.pos < 0) {
    store_float(w, ws::kWindowMass, d.mass);
  } else {
    *result = key_token(keys[d.pos]);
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

namespace {

constexpr PenCtx kNoPenalty{nullptr, 1.0f, 0};

// The attempt loop of a method with a refusable window. `serial(sorted, weights, ws, w)`
// launches the method's serial kernel; returns the token and leaves the last attempt's
// workspace in *workspace_out.
template <typename Serial>
int run_windowed(Method m, double param, const float* logits, int n, float t, Serial serial, cudaStream_t stream,
                 u64** workspace_out) {
  const MethodRecord& rec = method_record(m);
  const AttemptTexts& tx = rec.texts;
  const float scale = 1.0f / t;
  HostRowStats stats;
  int w = first_window(n);
  for (;;) {
    int P = 1;
    u64* workspace = begin_window_attempt(logits, w, 0.0f, 0, false, stream, &P);
    const SelArgs* args = reinterpret_cast<const SelArgs*>(workspace + ws::args_slot(P));
    if (w != n) enqueue_select_rounds(args, workspace, n, w, scale, kNoPenalty, stream);
    if (rec.stats != Stats::kNone) {
      enqueue_row_stats(logits, workspace, n, scale, kNoPenalty, rec.stats == Stats::kMoments, stream);
      check_launch(tx.mass);
    }
    enqueue_emit(args, workspace, n, w, scale, kNoPenalty, stream);
    check_launch(tx.selection);
    float* weights = nullptr;
    const u64* sorted = sort_and_weigh(workspace, w, P, &weights, stream);
    serial(sorted, weights, workspace, w);
    check_launch(tx.tail);
    const int token = finish_window_attempt(workspace, stream, tx);
    if (token >= 0) {
      *workspace_out = workspace;
      return token;
    }
    if (w == n) throw std::runtime_error(tx.uncovered);
    w = grow_window(m, param, w, n, workspace, logits, scale, stats, tx, stream);
  }
}

// The one attempt of a method whose window always yields a token: top-k selects its k best
// by rounds, XTC emits the whole row; then the sorted, weighed window goes to `serial`.
template <typename Serial>
int run_single_pass(Method m, const float* logits, int n, int w, float t, cudaStream_t stream, Serial serial) {
  const AttemptTexts& tx = method_record(m).texts;
  const float scale = 1.0f / t;
  int P = 1;
  u64* workspace = begin_window_attempt(logits, w, 0.0f, 0, false, stream, &P);
  const SelArgs* args = reinterpret_cast<const SelArgs*>(workspace + ws::args_slot(P));
  if (m == Method::kTopK) {
    enqueue_select_rounds(args, workspace, n, w, scale, kNoPenalty, stream);
    check_launch(tx.selection);
    enqueue_emit(args, workspace, n, w, scale, kNoPenalty, stream);
  } else {
    enqueue_emit(args, workspace, n, w, scale, kNoPenalty, stream);
    check_launch(tx.selection);
  }
  float* weights = nullptr;
  const u64* sorted = sort_and_weigh(workspace, w, P, &weights, stream);
  serial(sorted, weights, workspace);
  check_launch(tx.tail);
  const int token = finish_window_attempt(workspace, stream, tx);
  if (token < 0) throw std::runtime_error(tx.uncovered);
  return token;
}

// A one-parameter method: its checks, then its attempts with its serial kernel
// sample_<name>_serial_kernel.
#define TW_WINDOWED_SAMPLER(name, method)                                                            \
  long long sample_##name##_launch(const float* logits, int n, float param, float t, unsigned long long seed, \
                                   cudaStream_t stream) {                                                    \
    require(n >= 1, "sample of empty logits");                                                               \
    check_param(Method::method, param);                                                                      \
    require_temperature(t);                                                                                  \
    u64* workspace = nullptr;                                                                                \
    return run_windowed(                                                                                     \
        Method::method, param, logits, n, t,                                                                 \
        [&](const u64* sorted, const float* weights, u64* wsp, int w) {                                      \
          TW_LAUNCH(sample_##name##_serial_kernel, 1, 32, checkpoint_smem_bytes(w), stream, sorted, weights, wsp,                   \
                    reinterpret_cast<int*>(wsp + ws::kToken), w, n, param, static_cast<u64>(seed));          \
        },                                                                                                   \
        stream, &workspace);                                                                                 \
  }

}  // namespace

TW_WINDOWED_METHODS(TW_WINDOWED_SAMPLER)

#undef TW_WINDOWED_SAMPLER

std::pair<long long, float> sample_mirostat_launch(const float* logits, int n, float mu, float tau, float eta,
                                                   float t, unsigned long long seed, cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  check_mirostat(tau, eta);
  check_mu(mu);
  require_temperature(t);
  u64* workspace = nullptr;
  const long long token = run_windowed(
      Method::kMirostat, mu, logits, n, t,
      [&](const u64* sorted, const float* weights, u64* wsp, int w) {
        TW_LAUNCH(sample_mirostat_serial_kernel, 1, 32, checkpoint_smem_bytes(w), stream, sorted, weights, wsp,
                  reinterpret_cast<int*>(wsp + ws::kToken), w, n, mu, tau, eta, static_cast<u64>(seed));
      },
      stream, &workspace);
  u64 word = 0;
  read_device(&word, workspace + ws::kWindowMass, 8, "mirostat mu readback failed");
  const unsigned int bits = static_cast<unsigned int>(word);
  float new_mu;
  std::memcpy(&new_mu, &bits, sizeof new_mu);
  return {token, new_mu};
}

long long sample_topk_launch(const float* logits, int n, int k, float t, unsigned long long seed,
                             cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  check_topk(k);
  require_temperature(t);
  if (k > n) k = n;
  return run_single_pass(Method::kTopK, logits, n, k, t, stream, [&](const u64* sorted, const float* weights,
                                                                     u64* wsp) {
    TW_LAUNCH(sample_topk_serial_kernel, 1, 32, checkpoint_smem_bytes(k), stream, sorted, weights,
              reinterpret_cast<int*>(wsp + ws::kToken), k, static_cast<u64>(seed));
  });
}

long long sample_xtc_launch(const float* logits, int n, int top_n, float probability, float t,
                            unsigned long long seed, cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  check_xtc(top_n, probability);
  require_temperature(t);
  if (top_n == 0 || probability == 0.0f) return sample_minp_launch(logits, n, 1e-9f, t, seed, stream);
  return run_single_pass(Method::kXtc, logits, n, n, t, stream, [&](const u64* sorted, const float* weights,
                                                                    u64* wsp) {
    TW_LAUNCH(sample_xtc_serial_kernel, 1, 32, checkpoint_smem_bytes(n), stream, sorted, weights, wsp,
              reinterpret_cast<int*>(wsp + ws::kToken), n, n, top_n, probability, static_cast<u64>(seed));
  });
}

}  // namespace tarnwick
