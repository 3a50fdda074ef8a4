// The selection pipeline and the top-k / top-p selection launchers: one row through the
// radix rounds, the sort and the nucleus count, replayed as a cached graph (or recorded
// into the caller's capture).
#include "kernels/select/topk.h"

#include "kernels/common/errors.h"
#include "kernels/common/reduce.cuh"
#include "kernels/select/select_common.cuh"

#include <algorithm>
#include <stdexcept>

namespace tarnwick {

namespace {

using u64 = unsigned long long;

constexpr int kMaxCandidates = 1 << 30;

__global__ void set_args_kernel(SelArgs* slot, const float* logits, float* vals, long long* idxs,
                                int* count, float p) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    slot->logits = logits;
    slot->vals = vals;
    slot->idxs = idxs;
    slot->count = count;
    slot->p = p;
  }
}

__global__ void decode_kernel(const SelArgs* args, const u64* sorted, int k) {
  float* vals = args->vals;
  long long* idxs = args->idxs;
  for (long long j = static_cast<long long>(blockIdx.x) * kSelBlock + threadIdx.x; j < k;
       j += static_cast<long long>(gridDim.x) * kSelBlock) {
    const u64 key = sorted[j];
    if (vals) vals[j] = key_score(key);
    if (idxs) idxs[j] = static_cast<long long>(key_token(key));
  }
}

__global__ void topp_partial_kernel(const u64* sorted, float* partial, int k, int chunk) {
  __shared__ float sh_warp[kSelBlock / 32];
  const long long start = static_cast<long long>(blockIdx.x) * chunk;
  const long long end = (start + chunk < k) ? start + chunk : k;
  float s = 0.f;
  for (long long j = start + threadIdx.x; j < end; j += kSelBlock) s = s + key_score(sorted[j]);
  const float t = block_reduce_in_order<kSelBlock>(s, SumOp{}, 0.f, sh_warp);
  if (threadIdx.x == 0) partial[blockIdx.x] = t;
}

__global__ void topp_crossing_kernel(const SelArgs* args, const u64* sorted, const float* partial,
                                     int k, int chunk, int chunks) {
  __shared__ float sh_p[1024];
  for (int t = threadIdx.x; t < chunks; t += blockDim.x) sh_p[t] = partial[t];
  __syncthreads();
  if (threadIdx.x != 0) return;
  const float p = args->p;
  int* count = args->count;
  float S = 0.f;
  int crossing = -1;
  for (int c = 0; c < chunks; ++c) {
    if (S + sh_p[c] >= p) {
      crossing = c;
      break;
    }
    S = S + sh_p[c];
  }
  int m = k;
  if (crossing >= 0) {
    // Rounding can leave the element sum of the crossing chunk short of its chunk sum;
    // the scan then carries on into the following chunks.
    for (long long j = static_cast<long long>(crossing) * chunk; j < k; ++j) {
      S = S + key_score(sorted[j]);
      if (S >= p) {
        m = static_cast<int>(j + 1);
        break;
      }
    }
  }
  if (count) *count = m;
}

}  // namespace

void run_selection(SelArgs* slot, unsigned long long* workspace, int n, int k, int P,
                   bool nucleus, cudaStream_t stream, const SelArgs* host_record, PenCtx pen) {
  if (host_record != nullptr) {
    TW_LAUNCH(set_args_kernel, 1, 32, 0, stream, slot, host_record->logits, host_record->vals,
              host_record->idxs, host_record->count, host_record->p);
  }
  zero_workspace_header(workspace, stream);
  const SelArgs* args = slot;
  enqueue_select_rounds(args, workspace, n, k, 1.0f, pen, stream);
  check_launch("selection round launch");
  if (k <= 1024) {
    enqueue_emit_finish(args, workspace, n, k, 1.0f, 0ull, FinishMode::kCount, pen, stream);
    check_launch("selection emit+finish launch");
    return;
  }
  enqueue_emit(args, workspace, n, k, 1.0f, pen, stream);
  const u64* sorted = sort_selected_keys(workspace, k, P, stream);
  const int dblocks = std::min((k + 1023) / 1024, 1024);
  TW_LAUNCH(decode_kernel, dblocks, kSelBlock, 0, stream, args, sorted, k);
  check_launch("selection decode launch");
  if (nucleus) {
    const int v = std::min((k + 255) / 256, 1024);
    const int chunk = (k + v - 1) / v;
    float* partial = reinterpret_cast<float*>(workspace + ws::float_area(P));
    TW_LAUNCH(topp_partial_kernel, v, kSelBlock, 0, stream, sorted, partial, k, chunk);
    TW_LAUNCH(topp_crossing_kernel, 1, kSelBlock, 0, stream, args, sorted,
              static_cast<const float*>(partial), k, chunk, v);
    check_launch("selection nucleus count launch");
  }
}

void select_common(const float* logits, float* vals, long long* idxs, int* count, int n, int k,
                   float p, cudaStream_t stream) {
  // Key buffers of 2^31 words or more would overflow the 32-bit window arithmetic (the
  // power of two above k no longer fits an int).
  if (k > kMaxCandidates) throw std::invalid_argument("selection of more than 2^30 candidates");
  const int P = select_pow2(k);
  u64* workspace = selection_workspace(ws::single_row_request(P));
  SelArgs* slot = reinterpret_cast<SelArgs*>(workspace + ws::args_slot(P));
  const bool nucleus = p > 0.f;
  const PenCtx off{nullptr, 1.0f, 0};

  if (stream_capture_active(stream)) {
    const SelArgs rec{logits, vals, idxs, count, p, 0};
    run_selection(slot, workspace, n, k, P, nucleus, stream, &rec, off);
    return;
  }

  upload_sel_args(stream, slot, logits, vals, idxs, count, p);
  const SelectionGraphKey key{reinterpret_cast<std::uint64_t>(workspace), nucleus ? 1 : 0, k, n};
  cudaGraphExec_t exec = selection_graph(key, [=](cudaStream_t cs) {
    run_selection(slot, workspace, n, k, P, nucleus, cs, nullptr, off);
  });
  const cudaError_t err = cudaGraphLaunch(exec, stream);
  if (err != cudaSuccess) raise_last("selection graph launch failed: ", err);
}

void topk_launch(const float* x, float* vals, long long* idxs, int n, int k, cudaStream_t stream) {
  if (n <= 0 || k <= 0) return;
  select_common(x, vals, idxs, nullptr, n, k, 0.0f, stream);
}

void topp_select_launch(const float* x, float* vals, long long* idxs, int n, float p, int* count,
                        cudaStream_t stream) {
  if (n > 0) {
    select_common(x, vals, idxs, count, n, n, p, stream);
    return;
  }
  if (count == nullptr) return;
  static const int zero = 0;
  const cudaError_t err = cudaMemcpyAsync(count, &zero, sizeof(int), cudaMemcpyHostToDevice, stream);
  if (err != cudaSuccess) raise_last("topp zero-count upload failed: ", err);
}

}  // namespace tarnwick
