// Logit penalty kernels and their launchers, with the per-shape count buffers.
#include "kernels/select/penalties.h"

#include "kernels/common/errors.h"
#include "kernels/select/sampling_rules.cuh"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarnwick {
namespace {

constexpr int kPenaltyBlock = 256;

unsigned blocks_for(long long count) {
  return static_cast<unsigned>((count + kPenaltyBlock - 1) / kPenaltyBlock);
}

__global__ void copy_kernel(const float* src, float* dst, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) dst[i] = src[i];
}

__global__ void repetition_penalty_kernel(const float* logits, const long long* ids, int vocab, int n_ids,
                                          float penalty, float* out) {
  __shared__ int sh_ids[kPenaltyBlock];
  const int i = static_cast<int>(blockIdx.x) * kPenaltyBlock + static_cast<int>(threadIdx.x);
  int id = -1;
  if (i < n_ids) {
    id = static_cast<int>(ids[i]);
    if (id >= vocab) id = -1;
  }
  bool first = id >= 0;
  if (logits == out) {
    // In place, a second thread with the same id would read an already penalised value:
    // only the first occurrence of an id rewrites it. Earlier ids are compared in shared
    // tiles loaded with coalesced reads; the loop bound is block-uniform for the barriers.
    const int block_end = static_cast<int>(blockIdx.x) * kPenaltyBlock + kPenaltyBlock;
    for (int base = 0; base < block_end && base < n_ids; base += kPenaltyBlock) {
      const int j = base + static_cast<int>(threadIdx.x);
      sh_ids[threadIdx.x] = j < n_ids ? static_cast<int>(ids[j]) : -1;
      __syncthreads();
      const int before = i - base < kPenaltyBlock ? i - base : kPenaltyBlock;
      for (int t = 0; first && t < before; ++t) {
        if (sh_ids[t] == id) first = false;
      }
      __syncthreads();
    }
  }
  if (first) out[id] = apply_repetition(logits[id], penalty);
}

__global__ void penalty_count_kernel(const long long* ids, int vocab, int n_ids, int* counts) {
  const int i = static_cast<int>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n_ids) return;
  const long long id = ids[i];
  if (id >= 0 && id < vocab) atomicAdd(&counts[id], 1);
}

__global__ void logit_penalties_kernel(const float* logits, const int* counts, int vocab, float repetition,
                                       float presence, float frequency, float* out) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= vocab) return;
  // Read the count before writing: `out` may be the count buffer itself.
  const int c = counts[i];
  out[i] = apply_logit_penalties(logits[i], c, repetition, presence, frequency);
}

__global__ void penalty_count_b_kernel(const long long* ids, const long long* offsets, int n, int* counts) {
  const long long row = blockIdx.x;
  const long long start = offsets[row];
  const long long length = offsets[row + 1] - start;
  int* row_counts = counts + row * n;
  for (long long t = threadIdx.x; t < length; t += blockDim.x) {
    const long long id = ids[start + t];
    if (id >= 0 && id < n) atomicAdd(&row_counts[id], 1);
  }
}

__global__ void logit_penalties_b_kernel(const float* logits, const int* counts, long long total, int n,
                                         float repetition, float presence, float frequency, float* out) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= total) return;
  const long long row = i / n;
  const long long col = i - row * n;
  const int c = counts[row * n + col];
  out[i] = apply_logit_penalties(logits[i], c, repetition, presence, frequency);
}

// Count buffers, one per shape, made on first use outside capture and kept.
std::mutex& penalty_counts_mutex() {
  static std::mutex m;
  return m;
}
std::map<int, int*>& penalty_counts_cache() {
  static std::map<int, int*> cache;
  return cache;
}
std::mutex& penalty_counts_b_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<int, int>, int*>& penalty_counts_b_cache() {
  static std::map<std::pair<int, int>, int*> cache;
  return cache;
}

// The count buffer for a shape: the cached one, a new cached one, or, when none can be
// made (under capture, or allocation failure), `out` itself for this call only.
// Must be called with the cache's mutex held.
template <typename Key>
int* choose_counts(std::map<Key, int*>& cache, const Key& key, std::size_t bytes, const float* logits,
                   float* out, cudaStream_t stream, const char* op) {
  const auto hit = cache.find(key);
  if (hit != cache.end()) return hit->second;
  if (stream_capture_active(stream)) {
    if (out == logits) {
      throw std::invalid_argument(std::string(op) +
                                  ": out must not alias logits when capture races first use; call once "
                                  "outside capture first");
    }
    return reinterpret_cast<int*>(out);
  }
  void* buf = nullptr;
  if (cudaMalloc(&buf, bytes) != cudaSuccess) {
    clear_last_error();
    if (out == logits) {
      throw std::invalid_argument(std::string(op) +
                                  ": out must not alias logits when the counts workspace cannot be allocated");
    }
    return reinterpret_cast<int*>(out);
  }
  int* counts = static_cast<int*>(buf);
  cache.emplace(key, counts);
  return counts;
}

void logit_penalties_batched_run(const float* logits, const long long* ids, const long long* offsets, int rows,
                                 int n, float* out, int* counts, cudaStream_t stream, float repetition,
                                 float presence, float frequency) {
  const long long total = static_cast<long long>(rows) * n;
  const cudaError_t fill = cudaMemsetAsync(counts, 0, static_cast<std::size_t>(total) * sizeof(int), stream);
  if (fill != cudaSuccess) raise_returned("logit_penalties_batched kernel launch: ", fill);
  TW_LAUNCH(penalty_count_b_kernel, static_cast<unsigned>(rows), kPenaltyBlock, 0, stream, ids, offsets, n,
            counts);
  TW_LAUNCH(logit_penalties_b_kernel, blocks_for(total), kPenaltyBlock, 0, stream, logits,
            static_cast<const int*>(counts), total, n, repetition, presence, frequency, out);
  check_launch("logit_penalties_batched kernel launch");
}

}  // namespace

void repetition_penalty_launch(const float* logits, const long long* ids, int vocab, int m, float* out,
                               cudaStream_t stream, float penalty) {
  if (vocab <= 0) return;
  TW_LAUNCH(copy_kernel, blocks_for(vocab), kPenaltyBlock, 0, stream, logits, out, static_cast<long long>(vocab));
  check_launch("repetition_penalty kernel launch");
  if (m > 0) {
    TW_LAUNCH(repetition_penalty_kernel, blocks_for(m), kPenaltyBlock, 0, stream, logits, ids, vocab, m, penalty,
              out);
    check_launch("repetition_penalty kernel launch");
  }
}

void logit_penalties_launch(const float* logits, const long long* ids, int vocab, int m, float* out,
                            cudaStream_t stream, float repetition, float presence, float frequency) {
  if (vocab <= 0) return;
  if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
  int* counts;
  {
    std::lock_guard<std::mutex> lock(penalty_counts_mutex());
    counts = choose_counts(penalty_counts_cache(), vocab, static_cast<std::size_t>(vocab) * sizeof(int), logits,
                           out, stream, "logit_penalties");
  }
  const cudaError_t fill = cudaMemsetAsync(counts, 0, static_cast<std::size_t>(vocab) * sizeof(int), stream);
  if (fill != cudaSuccess) raise_returned("logit_penalties kernel launch: ", fill);
  if (m > 0) TW_LAUNCH(penalty_count_kernel, blocks_for(m), kPenaltyBlock, 0, stream, ids, vocab, m, counts);
  TW_LAUNCH(logit_penalties_kernel, blocks_for(vocab), kPenaltyBlock, 0, stream, logits,
            static_cast<const int*>(counts), vocab, repetition, presence, frequency, out);
  check_launch("logit_penalties kernel launch");
}

void logit_penalties_batched_launch(const float* logits, const long long* ids, const long long* offsets,
                                    int rows, int n, float* out, cudaStream_t stream, float repetition,
                                    float presence, float frequency) {
  if (rows <= 0 || n <= 0) return;
  if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
  const std::size_t bytes = static_cast<std::size_t>(static_cast<long long>(rows) * n) * sizeof(int);
  std::unique_lock<std::mutex> lock(penalty_counts_b_mutex());
  int* counts = choose_counts(penalty_counts_b_cache(), std::make_pair(rows, n), bytes, logits, out, stream,
                              "logit_penalties_batched");
  // Borrowing `out` as the count buffer: keep the lock until the work is enqueued.
  if (counts != reinterpret_cast<int*>(out)) lock.unlock();
  logit_penalties_batched_run(logits, ids, offsets, rows, n, out, counts, stream, repetition, presence,
                              frequency);
}

}  // namespace tarnwick
