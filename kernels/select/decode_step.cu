// The decode step of one row: its checks and the bitmap of its history; the attempts are
// those of single-row top-p, with the penalty applied to every score they read.
#include "kernels/select/decode_step.h"

#include "kernels/common/errors.h"
#include "kernels/select/methods.h"
#include "kernels/select/window_attempt.h"

namespace tarnwick {

namespace {

// The whole 64-bit id is range-checked: an id of 2^32 + 5 must not mark token 5.
__global__ void penalty_bitmap_kernel(const long long* ids, int count, int n, unsigned long long* bitmap) {
  const long long i = static_cast<long long>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= count) return;
  const long long id = ids[i];
  if (id < 0 || id >= n) return;
  atomicOr(&bitmap[id >> 6], 1ull << (id & 63));
}

}  // namespace

void enqueue_sampled_ids_bitmap(const long long* ids, int m, int n, unsigned long long* bitmap,
                                cudaStream_t stream) {
  TW_LAUNCH(penalty_bitmap_kernel, (m + 255) / 256, 256, 0, stream, ids, m, n, bitmap);
}

long long decode_step_launch(const float* logits, const long long* ids, int n, int m, float penalty, float p,
                             float t, unsigned long long seed, cudaStream_t stream) {
  require(n >= 1, "decode_step of empty logits");
  require(m >= 0, "sampled_ids size must be >= 0");
  check_penalty(penalty);
  check_param(Method::kTopP, p);
  require_temperature(t);
  const SampledIds history{ids, m, penalty};
  return windowed_topp(logits, n, p, t, seed, &history, stream);
}

}  // namespace tarnwick
