// Argmax of one row and of a batch of rows: per-block packed-key maxima, merged by the
// last block through the selection workspace.
#include "kernels/select/argmax.h"

#include "kernels/common/errors.h"
#include "kernels/common/reduce.cuh"
#include "kernels/select/engine.h"
#include "kernels/select/select_common.cuh"

#include <algorithm>
#include <stdexcept>

namespace tarnwick {

namespace {

using u64 = unsigned long long;

struct KeyMaxOp {
  __device__ __forceinline__ u64 operator()(u64 a, u64 b) const { return b > a ? b : a; }
};

}  // namespace

// Largest packed key of x[i] for i = first + threadIdx.x, then every `stride`, below n, over
// the whole block; the result is meaningful in thread 0 only.
__device__ __forceinline__ u64 block_max_key(const float* x, long long first, long long stride, int n,
                                             u64* sh_warp) {
  u64 m = 0;
  for (long long i = first + threadIdx.x; i < n; i += stride) {
    const u64 key = pack_key(port::ldg(x + i), static_cast<int>(i));
    m = key > m ? key : m;
  }
  // 0 is below every real key.
  return block_reduce_in_order<kSelBlock>(m, KeyMaxOp{}, 0ull, sh_warp);
}

__global__ void argmax_kernel(const float* logits, unsigned long long* best, unsigned int* ticket,
                              int n, int* out) {
  __shared__ u64 sh_warp[kSelBlock / 32];
  __shared__ unsigned int sh_ticket;
  const u64 b = block_max_key(logits, static_cast<long long>(blockIdx.x) * kSelBlock,
                              static_cast<long long>(gridDim.x) * kSelBlock, n, sh_warp);
  if (threadIdx.x == 0) {
    atomicMax(best, b);
    __threadfence();
    sh_ticket = atomicAdd(ticket, 1u);
    if (sh_ticket == gridDim.x - 1) {
      __threadfence();
      const u64 win = volatile_load(best);
      *out = key_token(win);
      *best = 0;
      *ticket = 0;
    }
  }
}

__global__ void argmax_b_kernel(const float* logits, unsigned long long* best,
                                unsigned int* tickets, int n, int blocks_per_row, long long* out) {
  __shared__ u64 sh_warp[kSelBlock / 32];
  const int row = blockIdx.x / blocks_per_row;
  const int part = blockIdx.x % blocks_per_row;
  const u64 b = block_max_key(logits + static_cast<long long>(row) * n, static_cast<long long>(part) * kSelBlock,
                              static_cast<long long>(blocks_per_row) * kSelBlock, n, sh_warp);
  if (threadIdx.x == 0) {
    atomicMax(&best[row], b);
    __threadfence();
    const unsigned int t = atomicAdd(&tickets[row], 1u);
    if (t == static_cast<unsigned int>(blocks_per_row - 1)) {
      __threadfence();
      const u64 win = volatile_load(&best[row]);
      out[row] = key_token(win);
      best[row] = 0;
      tickets[row] = 0;
    }
  }
}

void argmax_launch(const float* x, int n, int* out, cudaStream_t stream) {
  if (n <= 0) return;
  u64* workspace = selection_workspace(0);
  const int blocks = static_cast<int>((static_cast<long long>(n) + kSelBlock - 1) / kSelBlock);
  TW_LAUNCH(argmax_kernel, blocks, kSelBlock, 0, stream, x, workspace + ws::kArgmaxBest,
            reinterpret_cast<unsigned int*>(workspace + ws::kArgmaxTicket), n, out);
  check_launch("argmax kernel launch");
}

void argmax_batched_launch(const float* x, int rows, int n, long long* out, cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  u64* workspace = selection_workspace(2 * static_cast<std::uint64_t>(rows));
  u64* best = workspace + ws::kHeader;
  memset_async_checked(best, 16 * static_cast<std::size_t>(rows), stream, "argmax workspace memset");
  const int per_row = static_cast<int>(
      std::min<long long>((static_cast<long long>(n) + kSelBlock - 1) / kSelBlock, 1024));
  const unsigned int blocks = static_cast<unsigned int>(rows) * static_cast<unsigned int>(per_row);
  TW_LAUNCH(argmax_b_kernel, blocks, kSelBlock, 0, stream, x, best,
            reinterpret_cast<unsigned int*>(best + rows), n, per_row, out);
  check_launch("batch argmax launch");
}

}  // namespace tarnwick
