#include "kernels/dense/softmax.h"

#include "kernels/common/block_tuner.cuh"
#include "kernels/common/element_io.cuh"
#include "kernels/common/reduce.cuh"
#include "kernels/common/errors.h"

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>

namespace tarnwick {
namespace {

// Longest row of the register kernel: 32 values per thread at 256 threads, the fallback
// size, so the fallback covers every row the register kernel takes.
constexpr int kRegMaxCols = 8192;
constexpr int kRegPerThread = 32;

__device__ __forceinline__ float neg_inf() { return __int_as_float(0xff800000); }

// exp(v) as 2^(v * log2 e) on the approximate base-2 exponential; the product is rounded
// separately from the caller's subtraction.
__device__ __forceinline__ float exp_approx(float v) {
  const float kLog2e = __int_as_float(0x3FB8AA3B);
  return port::ex2_approx(v * kLog2e);
}

template <typename T, int BLOCK>
__global__ void softmax_reg_kernel(const T* in, T* out, int cols) {
  __shared__ float sh_m[BLOCK / 32];
  __shared__ float sh_s[BLOCK / 32];
  const int t = threadIdx.x;
  const long long base = static_cast<long long>(blockIdx.x) * cols;

  float v[kRegPerThread];
  int n = 0;
#pragma unroll
  for (int i = 0; i < kRegPerThread; ++i) {
    if (t + i * BLOCK < cols) {
      v[i] = load_f32(in + base + t + i * BLOCK);
      n = i + 1;
    }
  }

  float m = neg_inf();
#pragma unroll
  for (int i = 0; i < kRegPerThread; ++i) {
    if (i < n) m = fmaxf(m, v[i]);
  }
  const float row_max = block_reduce<BLOCK>(m, MaxOp{}, neg_inf(), sh_m);

  // A NaN never wins the maximum, but exp(NaN - M) is NaN, so it still reaches the sum
  // and with it every output of the row.
  float s = 0.0f;
#pragma unroll
  for (int i = 0; i < kRegPerThread; ++i) {
    if (i < n) {
      v[i] = exp_approx(v[i] - row_max);
      s += v[i];
    }
  }
  const float r = port::rcp_rn(block_sum<BLOCK>(s, sh_s));

#pragma unroll
  for (int i = 0; i < kRegPerThread; ++i) {
    if (i < n) store_f32(out + base + t + i * BLOCK, r * v[i]);
  }
}

// Combines two running (max, sum) pairs; a side whose max is -inf and equals the joint
// max keeps its sum unscaled (avoids exp(-inf - -inf) = NaN).
__device__ __forceinline__ void merge_pair(float& m1, float& s1, float m2, float s2) {
  const float M = fmaxf(m1, m2);
  const float ninf = neg_inf();
  const float f1 = (m1 == ninf && M == ninf) ? 1.0f : exp_approx(m1 - M);
  const float f2 = (m2 == ninf && M == ninf) ? 1.0f : exp_approx(m2 - M);
  const float scaled2 = f2 * s2;
  s1 = fmaf(s1, f1, scaled2);
  m1 = M;
}

template <typename T, int BLOCK>
__global__ void softmax_online_kernel(const T* in, T* out, int cols) {
  __shared__ float sh_m[BLOCK / 32];
  __shared__ float sh_s[BLOCK / 32];
  const int t = threadIdx.x;
  const int w = t >> 5;
  const int lane = t & 31;
  const long long base = static_cast<long long>(blockIdx.x) * cols;
  const float ninf = neg_inf();

  float m = ninf;
  float s = 0.0f;
  for (int i = t; i < cols; i += BLOCK) {
    const float x = load_f32(in + base + i);
    if (x > m) {
      // While m is still -inf, s is 0 or a NaN from an earlier NaN input; adding keeps
      // that NaN instead of restarting the sum at 1.
      s = m == ninf ? s + 1.0f : fmaf(s, exp_approx(m - x), 1.0f);
      m = x;
    } else if (!(x == ninf && m == ninf)) {
      s += exp_approx(x - m);
    }
  }

#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    const float m2 = __shfl_down_sync(kFullMask, m, offset);
    const float s2 = __shfl_down_sync(kFullMask, s, offset);
    merge_pair(m, s, m2, s2);
  }
  if (lane == 0) {
    sh_m[w] = m;
    sh_s[w] = s;
  }
  __syncthreads();
  if (w == 0) {
    m = lane < BLOCK / 32 ? sh_m[lane] : ninf;
    s = lane < BLOCK / 32 ? sh_s[lane] : 0.0f;
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
      const float m2 = __shfl_down_sync(kFullMask, m, offset);
      const float s2 = __shfl_down_sync(kFullMask, s, offset);
      merge_pair(m, s, m2, s2);
    }
    if (t == 0) {
      sh_m[0] = m;
      sh_s[0] = s;
    }
  }
  __syncthreads();
  const float r = port::rcp_rn(sh_s[0]);
  const float row_max = sh_m[0];
  for (int i = t; i < cols; i += BLOCK) {
    const float x = load_f32(in + base + i);
    store_f32(out + base + i, r * exp_approx(x - row_max));
  }
}

template <typename T, int BLOCK>
void softmax_launch_instance(const T* in, T* out, int rows, int cols, cudaStream_t stream) {
  if (cols > kRegMaxCols) {
    TW_LAUNCH((softmax_online_kernel<T, BLOCK>), rows, BLOCK, 0, stream, in, out, cols);
  } else {
    TW_LAUNCH((softmax_reg_kernel<T, BLOCK>), rows, BLOCK, 0, stream, in, out, cols);
  }
}

template <typename T>
void softmax_launch_block(const T* in, T* out, int rows, int cols, int block, cudaStream_t stream) {
  if (block == 512) {
    softmax_launch_instance<T, 512>(in, out, rows, cols, stream);
  } else if (block == 1024) {
    softmax_launch_instance<T, 1024>(in, out, rows, cols, stream);
  } else if (block == 128) {
    softmax_launch_instance<T, 128>(in, out, rows, cols, stream);
  } else {
    softmax_launch_instance<T, 256>(in, out, rows, cols, stream);
  }
  check_launch("softmax kernel launch");
}

}  // namespace

template <typename T>
int softmax_pick_block(const char* label, const T* in, T* out, int rows, int cols,
                       cudaStream_t stream) {
  // The register kernel needs at least ceil(cols / 32) threads and is not built for 1024.
  const int lo = cols > kRegMaxCols ? 1 : (cols + kRegPerThread - 1) / kRegPerThread;
  const int hi = cols > kRegMaxCols ? 1024 : 512;
  return autotune_block(label, rows, cols, lo, hi, stream, [=](int block) {
    softmax_launch_block<T>(in, out, rows, cols, block, stream);
  });
}

namespace {

template <typename T>
void softmax_run(const char* label, const T* in, T* out, int rows, int cols, cudaStream_t stream) {
  if (rows <= 0 || cols <= 0) return;
  int block = kBlockFallback;
  const std::size_t bytes =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(T);
  // In place, a tuning run would apply softmax to its own output again and again: run
  // once with the fallback size and leave the cache alone.
  if (!stream_capture_active(stream) && !ranges_overlap(out, bytes, in, bytes)) {
    block = softmax_pick_block<T>(label, in, out, rows, cols, stream);
  }
  softmax_launch_block<T>(in, out, rows, cols, block, stream);
}

constexpr const char kLabelF32[] = "softmax:f32";
constexpr const char kLabelBf16[] = "softmax:bf16";

}  // namespace

void softmax_launch(const float* in, float* out, int rows, int cols, cudaStream_t stream) {
  softmax_run<float>(kLabelF32, in, out, rows, cols, stream);
}

void softmax_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols,
                         cudaStream_t stream) {
  softmax_run<__nv_bfloat16>(kLabelBf16, in, out, rows, cols, stream);
}

}  // namespace tarnwick
