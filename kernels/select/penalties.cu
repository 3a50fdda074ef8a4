// Logit penalty kernels and their launchers, with their count buffers.
#include "kernels/select/penalties.h"

#include "kernels/common/errors.h"
#include "kernels/select/methods.h"
#include "kernels/select/sampling_rules.cuh"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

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

// A listed id as a logit index, or -1 when the whole 64-bit value is outside [0, vocab)
// (so 2^32 + 5 is not token 5).
__device__ __forceinline__ int listed_id(long long raw, int vocab) {
  return raw >= 0 && raw < vocab ? static_cast<int>(raw) : -1;
}

__global__ void repetition_penalty_kernel(const float* logits, const long long* ids, int vocab, int n_ids,
                                          float penalty, float* out) {
  __shared__ int sh_ids[kPenaltyBlock];
  const int i = static_cast<int>(blockIdx.x) * kPenaltyBlock + static_cast<int>(threadIdx.x);
  const int id = i < n_ids ? listed_id(ids[i], vocab) : -1;
  bool first = id >= 0;
  if (logits == out) {
    // In place, a second thread with the same id would read an already penalised value:
    // only the first occurrence of an id rewrites it. Earlier ids are compared in shared
    // tiles loaded with coalesced reads; the loop bound is block-uniform for the barriers.
    const int block_end = static_cast<int>(blockIdx.x) * kPenaltyBlock + kPenaltyBlock;
    for (int base = 0; base < block_end && base < n_ids; base += kPenaltyBlock) {
      const int j = base + static_cast<int>(threadIdx.x);
      sh_ids[threadIdx.x] = j < n_ids ? listed_id(ids[j], vocab) : -1;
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

// Single-row count buffers, one per vocabulary, made on first use outside capture and kept.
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

// The batched form's count buffer: one for the process (which serves one device), grown to
// the largest rows * n seen. A serving engine changes its batch size every step, so a buffer
// per shape would keep one allocation per batch size for the life of the process.
struct GrowingCounts {
  int* ptr = nullptr;
  std::size_t bytes = 0;
  // Handed to a stream capture: a graph may hold its address, so it is never freed.
  bool captured = false;
};
GrowingCounts& penalty_counts_b_buffer() {
  static GrowingCounts buffer;
  return buffer;
}

constexpr const char* kCaptureRace = "capture races first use; call once outside capture first";
constexpr const char* kNoWorkspace = "the counts workspace cannot be allocated";

// `out` as this call's count buffer when no buffer can be had; the zero fill would destroy
// the input if `out` were `logits`.
int* borrow_out(const float* logits, float* out, const char* op, const char* why) {
  if (out == logits) throw std::invalid_argument(std::string(op) + ": out must not alias logits when " + why);
  return reinterpret_cast<int*>(out);
}

// A new device buffer of `bytes`, or null (with the runtime's error cleared, so that it
// does not surface in the launch check) when the allocation fails.
int* try_alloc_counts(std::size_t bytes) {
  void* buf = nullptr;
  if (cudaMalloc(&buf, bytes) != cudaSuccess) {
    clear_last_error();
    return nullptr;
  }
  return static_cast<int*>(buf);
}

// The single-row count buffer for a vocabulary: the cached one, a new cached one, or, when
// none can be made (under capture, or allocation failure), `out` itself for this call only.
// Must be called with penalty_counts_mutex held.
int* choose_counts(int vocab, const float* logits, float* out, cudaStream_t stream) {
  std::map<int, int*>& cache = penalty_counts_cache();
  const auto hit = cache.find(vocab);
  if (hit != cache.end()) return hit->second;
  if (stream_capture_active(stream)) return borrow_out(logits, out, "logit_penalties", kCaptureRace);
  int* counts = try_alloc_counts(static_cast<std::size_t>(vocab) * sizeof(int));
  if (counts == nullptr) return borrow_out(logits, out, "logit_penalties", kNoWorkspace);
  cache.emplace(vocab, counts);
  return counts;
}

// The batched count buffer for `bytes`: the kept one when it is large enough, else a larger
// one that replaces it, or `out` for this call when none can be had. Must be called with
// penalty_counts_b_mutex held.
int* choose_counts_b(std::size_t bytes, const float* logits, float* out, cudaStream_t stream) {
  GrowingCounts& buf = penalty_counts_b_buffer();
  const bool capturing = stream_capture_active(stream);
  if (buf.ptr != nullptr && buf.bytes >= bytes) {
    if (capturing) buf.captured = true;
    return buf.ptr;
  }
  const char* op = "logit_penalties_batched";
  if (capturing) return borrow_out(logits, out, op, kCaptureRace);
  int* fresh = try_alloc_counts(bytes);
  if (fresh == nullptr) return borrow_out(logits, out, op, kNoWorkspace);
  // cudaFree waits for earlier work that still uses the old buffer; a failed free is ignored.
  if (buf.ptr != nullptr && !buf.captured) discard_error(cudaFree(buf.ptr));
  buf = GrowingCounts{fresh, bytes, false};
  return fresh;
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
  // The value the kernel divides by: a double that passed a caller's check may still
  // round to 0 (1e-46) in single precision.
  check_penalty(penalty);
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
    counts = choose_counts(vocab, logits, out, stream);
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
  // Held until the work is enqueued: a larger call on another thread would free the buffer.
  std::lock_guard<std::mutex> lock(penalty_counts_b_mutex());
  int* counts = choose_counts_b(bytes, logits, out, stream);
  logit_penalties_batched_run(logits, ids, offsets, rows, n, out, counts, stream, repetition, presence,
                              frequency);
}

}  // namespace tarnwick
