// Windowed single-row top-p and the decode step. The first window holds the best
// min(n, 1024) tokens; when its mass falls short of p times the row's mass, the window is
// widened by an estimate from the masses and the attempt repeated.
#include "kernels/select/decode_step.h"

#include "kernels/common/errors.h"
#include "kernels/select/samplers.h"
#include "kernels/select/temperature_check.h"
#include "kernels/select/window_draw.cuh"

#include <cstring>
#include <stdexcept>
#include <string>

namespace tarnwick {

using u64 = unsigned long long;

namespace {

// Draw over a sorted window: the nucleus reaches p times the row's mass (word 265).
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

// Marks the sampled ids in the bitmap. The whole 64-bit id is range-checked: an id of
// 2^32 + 5 must not mark token 5.
__global__ void penalty_bitmap_kernel(const long long* ids, int count, int n, u64* bitmap) {
  const long long i = static_cast<long long>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= count) return;
  const long long id = ids[i];
  if (id < 0 || id >= n) return;
  atomicOr(&bitmap[id >> 6], 1ull << (id & 63));
}

struct ToppText {
  const char* round;
  const char* finish;
  const char* tail;
  const char* wait;
  const char* readback;
  const char* not_covered;
};

const ToppText kToppText{"sample round launch", "sample emit+finish launch", "sample tail launch",
                         "sample kernel failed: ", "sample result readback failed", "sample nucleus not covered"};
const ToppText kDecodeText{"decode step round launch", "decode step finish launch", "decode step tail launch",
                           "decode step kernel failed: ", "decode step readback failed",
                           "decode step nucleus not covered"};

// The attempt loop of both launchers; `ids` is null for plain top-p.
long long windowed_topp(const float* logits, const long long* ids, int n, int m, float penalty, float p, float t,
                        unsigned long long seed, cudaStream_t stream, const ToppText& tx) {
  const bool decode = &tx == &kDecodeText;
  const float scale = 1.0f / t;
  const int enabled = (m > 0 && penalty != 1.0f) ? 1 : 0;
  const std::uint64_t bitmap_words = decode ? (static_cast<std::uint64_t>(n) + 63) / 64 : 0;
  int w = first_window(n);
  for (;;) {
    int P = 1;
    u64* workspace = begin_window_attempt(logits, w, p, bitmap_words, decode, stream, &P);
    const SelArgs* args = reinterpret_cast<const SelArgs*>(workspace + ws::args_slot(P));
    PenCtx pen{nullptr, 1.0f, 0};
    if (decode) {
      u64* bitmap = workspace + ws::bitmap_area(P);
      pen = PenCtx{bitmap, penalty, enabled};
      if (enabled) TW_LAUNCH(penalty_bitmap_kernel, (m + 255) / 256, 256, 0, stream, ids, m, n, bitmap);
    }
    if (w != n) enqueue_select_rounds(args, workspace, n, w, scale, pen, stream);
    enqueue_row_stats(logits, workspace, n, scale, pen, false, stream);
    check_launch(tx.round);
    if (w != n && w <= 1024) {
      enqueue_emit_finish(args, workspace, n, w, scale, seed, FinishMode::kDraw, pen, stream);
      check_launch(tx.finish);
    } else {
      enqueue_emit(args, workspace, n, w, scale, pen, stream);
      const u64* sorted = sort_selected_keys(workspace, w, P, stream);
      float* weights = spare_key_buffer(workspace, sorted, P);
      enqueue_exp_window(sorted, weights, w, stream);
      TW_LAUNCH(sample_serial_kernel, 1, 32, checkpoint_smem_bytes(w), stream, sorted,
                static_cast<const float*>(weights), workspace, w, n, p, static_cast<u64>(seed),
                reinterpret_cast<int*>(workspace + ws::kToken));
      check_launch(tx.tail);
    }
    const int token = finish_window_attempt(workspace, stream, tx.wait, tx.readback);
    if (token >= 0) return token;
    if (w == n) throw std::runtime_error(tx.not_covered);
    w = grow_window_from_mass(w, n, workspace, p);
  }
}

}  // namespace

int grow_window_from_mass(int w, int n, unsigned long long* workspace, float p) {
  u64 words[2] = {0, 0};
  read_device(words, workspace + ws::kTotal, sizeof words, "sample mass readback failed");
  float T = 0.0f;
  float W = 0.0f;
  const unsigned int tb = static_cast<unsigned int>(words[0]);
  const unsigned int wb = static_cast<unsigned int>(words[1]);
  std::memcpy(&T, &tb, sizeof T);
  std::memcpy(&W, &wb, sizeof W);
  const double pd = static_cast<double>(p);
  const double need = static_cast<double>(T) * pd;
  double est = need;
  if (W > 0.0f && need > static_cast<double>(W)) est = ((pd * w) * static_cast<double>(T)) / static_cast<double>(W);
  return widen_window(w, n, window_count(est, 1));
}

long long sample_topp_launch(const float* logits, int n, float p, float t, unsigned long long seed,
                             cudaStream_t stream) {
  require(n >= 1, "sample of empty logits");
  require(p > 0.0f && p <= 1.0f, "p must be in (0, 1]");
  require_temperature(t);
  return windowed_topp(logits, nullptr, n, 0, 1.0f, p, t, seed, stream, kToppText);
}

long long decode_step_launch(const float* logits, const long long* ids, int n, int m, float penalty, float p,
                             float t, unsigned long long seed, cudaStream_t stream) {
  require(n >= 1, "decode_step of empty logits");
  require(m >= 0, "sampled_ids size must be >= 0");
  require(penalty > 0.0f, "penalty must be > 0");
  require(p > 0.0f && p <= 1.0f, "p must be in (0, 1]");
  require_temperature(t);
  return windowed_topp(logits, ids, n, m, penalty, p, t, seed, stream, kDecodeText);
}

}  // namespace tarnwick
