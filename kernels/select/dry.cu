// DRY on the device: one thread per row builds the row's record of penalised tokens from
// the last 64 ids of its history, then one pass rewrites the logits into a scratch buffer
// from which the min-p sampler draws.
#include "kernels/select/dry.h"

#include "kernels/common/errors.h"
#include "kernels/select/batched.h"
#include "kernels/select/samplers.h"
#include "kernels/select/sampling_rules.cuh"
#include "kernels/select/temperature_check.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

constexpr int kDryBlock = 256;

// Row record at `pairs`: pairs[0] = count c, then c (token, exponent) pairs, each token
// once with its largest exponent. Ids are compared at full width; only ids in [0, n) are
// recorded, so an id of 2^32 + 5 does not act on token 5.
__device__ void dry_scan_row(const long long* history, long long length, int allowed_length, int n, int* pairs) {
  int c = 0;
  if (length > 0) {
    const int W = static_cast<int>(length < kDryWindow ? length : kDryWindow);
    const long long* h = history + (length - W);
    for (int L = allowed_length; L < W; ++L) {
      for (int p = L; p < W; ++p) {
        if (!dry_run_matches(h, p, L, W)) continue;
        const long long id = h[p];
        if (id < 0 || id >= n) continue;
        const int token = static_cast<int>(id);
        const int e = L - allowed_length + 1;
        int k = 0;
        while (k < c && pairs[1 + 2 * k] != token) ++k;
        if (k == c) {
          pairs[1 + 2 * k] = token;
          pairs[2 + 2 * k] = e;
          ++c;
        } else if (e > pairs[2 + 2 * k]) {
          pairs[2 + 2 * k] = e;
        }
      }
    }
  }
  pairs[0] = c;
}

__device__ __forceinline__ float dry_rewrite(const float* logits, long long i, int column, const int* pairs,
                                             float multiplier) {
  const float x = logits[i];
  const int c = pairs[0];
  for (int k = 0; k < c; ++k) {
    if (pairs[1 + 2 * k] == column) return apply_dry(x, pairs[2 + 2 * k], multiplier);
  }
  return x;
}

__global__ void dry_scan_kernel(const long long* history, long long length, int allowed_length, int n, int* pairs) {
  if (blockIdx.x == 0 && threadIdx.x == 0) dry_scan_row(history, length, allowed_length, n, pairs);
}

__global__ void dry_apply_kernel(const float* logits, float* out, const int* pairs, int n, float multiplier) {
  for (long long i = static_cast<long long>(blockIdx.x) * kDryBlock + threadIdx.x; i < n;
       i += static_cast<long long>(gridDim.x) * kDryBlock) {
    out[i] = dry_rewrite(logits, i, static_cast<int>(i), pairs, multiplier);
  }
}

__global__ void dry_scan_b_kernel(const long long* history, const int* offsets, int allowed_length, int n,
                                  int* pairs) {
  if (threadIdx.x != 0) return;
  const int r = blockIdx.x;
  const long long start = offsets[r];
  dry_scan_row(history + start, offsets[r + 1] - start, allowed_length, n, pairs + kDryRecordInts * r);
}

__global__ void dry_apply_b_kernel(const float* logits, float* out, const int* pairs, long long total, int n,
                                   float multiplier) {
  for (long long i = static_cast<long long>(blockIdx.x) * kDryBlock + threadIdx.x; i < total;
       i += static_cast<long long>(gridDim.x) * kDryBlock) {
    const long long row = i / n;
    out[i] = dry_rewrite(logits, i, static_cast<int>(i - row * n), pairs + kDryRecordInts * row, multiplier);
  }
}

namespace {

// A device buffer that only grows, to exactly what is asked; the old one is freed.
template <typename T>
T* grown(std::mutex& mu, T*& buffer, std::uint64_t& capacity, std::uint64_t count, const char* message) {
  std::lock_guard<std::mutex> lock(mu);
  if (capacity >= count && buffer != nullptr) return buffer;
  void* fresh = nullptr;
  if (cudaMalloc(&fresh, count * sizeof(T)) != cudaSuccess) {
    clear_last_error();
    throw std::runtime_error(message);
  }
  if (buffer != nullptr) discard_error(cudaFree(buffer));
  buffer = static_cast<T*>(fresh);
  capacity = count;
  return buffer;
}

std::mutex dry_scratch_mutex;
float* dry_scratch_buffer = nullptr;
std::uint64_t dry_scratch_capacity = 0;
std::mutex dry_pairs_mutex;
int* dry_pairs_buffer = nullptr;
std::uint64_t dry_pairs_capacity = 0;

void check_dry_launch(int allowed_length, float multiplier, float t) {
  if (allowed_length < 1 || allowed_length > kDryWindow) {
    throw std::invalid_argument("allowed_length must be in [1, 64]");
  }
  if (!(multiplier >= 1.0f)) throw std::invalid_argument("multiplier must be >= 1");
  require_temperature(t);
}

// A device copy of a host vector for the length of one call.
class CallBuffer {
 public:
  CallBuffer(const void* host, std::size_t bytes, cudaStream_t stream, const char* upload_message) {
    if (bytes == 0) return;
    if (cudaMalloc(&ptr_, bytes) != cudaSuccess) {
      ptr_ = nullptr;
      clear_last_error();
      throw std::runtime_error("dry history buffer alloc failed");
    }
    if (cudaMemcpyAsync(ptr_, host, bytes, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
      clear_last_error();
      release();
      throw std::runtime_error(upload_message);
    }
  }
  ~CallBuffer() { release(); }
  CallBuffer(const CallBuffer&) = delete;
  CallBuffer& operator=(const CallBuffer&) = delete;
  template <typename T>
  const T* as() const { return static_cast<const T*>(ptr_); }

 private:
  void release() {
    if (ptr_ != nullptr) discard_error(cudaFree(ptr_));
    ptr_ = nullptr;
  }
  void* ptr_ = nullptr;
};

}  // namespace

float* dry_scratch(std::uint64_t floats) {
  return grown(dry_scratch_mutex, dry_scratch_buffer, dry_scratch_capacity, floats, "dry scratch alloc failed");
}

int* dry_pairs(std::uint64_t rows) {
  return grown(dry_pairs_mutex, dry_pairs_buffer, dry_pairs_capacity, rows * kDryRecordInts,
               "dry pairs alloc failed");
}

long long sample_dry_launch(const float* logits, int n, const long long* history, int m, int allowed_length,
                            unsigned long long seed, cudaStream_t stream, float multiplier, float t) {
  if (n <= 0) throw std::invalid_argument("sample of empty logits");
  if (m < 0) throw std::invalid_argument("history length must be >= 0");
  check_dry_launch(allowed_length, multiplier, t);
  float* scratch = dry_scratch(static_cast<std::uint64_t>(n));
  int* pairs = dry_pairs(1);
  TW_LAUNCH(dry_scan_kernel, 1, 32, 0, stream, history, static_cast<long long>(m), allowed_length, n, pairs);
  TW_LAUNCH(dry_apply_kernel, (n + kDryBlock - 1) / kDryBlock, kDryBlock, 0, stream, logits, scratch,
            static_cast<const int*>(pairs), n, multiplier);
  check_launch("dry rewrite launch");
  return sample_minp_launch(scratch, n, kDryMinP, t, seed, stream);
}

std::vector<long long> sample_dry_batched_launch(const float* logits, int rows, int n,
                                                 const std::vector<long long>& ids,
                                                 const std::vector<long long>& offsets, int allowed_length,
                                                 const std::vector<long long>& seeds, cudaStream_t stream,
                                                 float multiplier, float t) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (rows == 0) return {};
  if (n <= 0) throw std::invalid_argument("sample of empty logits");
  check_dry_launch(allowed_length, multiplier, t);
  if (seeds.size() != static_cast<std::size_t>(rows)) {
    throw std::invalid_argument("seeds must have one entry per row");
  }
  if (ids.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("token_ids must number below 2^31");
  }
  const CallBuffer d_ids(ids.data(), ids.size() * sizeof(long long), stream, "dry history upload failed");
  // Offsets narrowed to 32 bits (the id count fits, checked above); kept alive until the
  // copy has run, which the sampler's waits guarantee.
  std::vector<int> narrow(offsets.begin(), offsets.end());
  const CallBuffer d_offs(narrow.data(), narrow.size() * sizeof(int), stream, "dry offsets upload failed");
  std::vector<long long> result(static_cast<std::size_t>(rows), 0);
  for (int start = 0; start < rows; start += kBatchChunkRows) {
    const int rc = std::min(kBatchChunkRows, rows - start);
    const long long total = static_cast<long long>(rc) * n;
    float* scratch = dry_scratch(static_cast<std::uint64_t>(total));
    int* pairs = dry_pairs(static_cast<std::uint64_t>(rc));
    TW_LAUNCH(dry_scan_b_kernel, rc, 32, 0, stream, d_ids.as<long long>(), d_offs.as<int>() + start,
              allowed_length, n, pairs);
    const int blocks = static_cast<int>(std::min<long long>((total + kDryBlock - 1) / kDryBlock, 4096));
    TW_LAUNCH(dry_apply_b_kernel, blocks, kDryBlock, 0, stream, logits + static_cast<long long>(start) * n, scratch,
              static_cast<const int*>(pairs), total, n, multiplier);
    check_launch("dry batched rewrite launch");
    const std::vector<long long> chunk_seeds(seeds.begin() + start, seeds.begin() + start + rc);
    const std::vector<long long> tokens = sample_minp_batched_launch(scratch, rc, n, kDryMinP, t, chunk_seeds, stream);
    std::copy(tokens.begin(), tokens.end(), result.begin() + start);
  }
  return result;
}

}  // namespace tarnwick
