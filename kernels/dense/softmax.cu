#include "kernels/dense/softmax.h"

#include "kernels/common/block_tuner.cuh"
#include "kernels/common/dispatch.cuh"
#include "kernels/common/vec.cuh"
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

// Holds up to kRegPerThread values per thread in registers: one block per multiprocessor is
// enough for ptxas to keep them there (with its default budget for BLOCK threads it spills).
template <typename T, int BLOCK>
__global__ void __launch_bounds__(BLOCK, 1) softmax_reg_kernel(const T* in, T* out, int cols) {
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

// A running maximum and the sum of exp(x - max) over the values seen.
struct MaxSum {
  float m;
  float s;
};

__device__ __forceinline__ MaxSum shfl_down(unsigned mask, MaxSum v, int offset) {
  return {__shfl_down_sync(mask, v.m, offset), __shfl_down_sync(mask, v.s, offset)};
}

// Combines two running (max, sum) pairs; a side whose max is -inf and equals the joint
// max keeps its sum unscaled (avoids exp(-inf - -inf) = NaN).
struct MergeMaxSum {
  __device__ __forceinline__ MaxSum operator()(MaxSum a, MaxSum b) const {
    const float M = fmaxf(a.m, b.m);
    const float ninf = neg_inf();
    const float f1 = (a.m == ninf && M == ninf) ? 1.0f : exp_approx(a.m - M);
    const float f2 = (b.m == ninf && M == ninf) ? 1.0f : exp_approx(b.m - M);
    const float scaled2 = f2 * b.s;
    return {M, fmaf(a.s, f1, scaled2)};
  }
};

template <typename T, int BLOCK>
__global__ void __launch_bounds__(BLOCK) softmax_online_kernel(const T* in, T* out, int cols) {
  __shared__ MaxSum shared[BLOCK / 32];
  const int t = threadIdx.x;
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

  const MaxSum row = block_reduce<BLOCK>(MaxSum{m, s}, MergeMaxSum{}, MaxSum{ninf, 0.0f}, shared);
  const float r = port::rcp_rn(row.s);
  const float row_max = row.m;
  for (int i = t; i < cols; i += BLOCK) {
    const float x = load_f32(in + base + i);
    store_f32(out + base + i, r * exp_approx(x - row_max));
  }
}

template <typename T, int BLOCK>
void softmax_launch_instance(const T* in, T* out, int rows, int cols, cudaStream_t stream) {
  if constexpr (BLOCK == 1024) {
    // Only rows above kRegMaxCols admit 1024 threads: no 1024-thread register kernel.
    TW_LAUNCH((softmax_online_kernel<T, BLOCK>), rows, BLOCK, 0, stream, in, out, cols);
  } else if (cols > kRegMaxCols) {
    TW_LAUNCH((softmax_online_kernel<T, BLOCK>), rows, BLOCK, 0, stream, in, out, cols);
  } else {
    TW_LAUNCH((softmax_reg_kernel<T, BLOCK>), rows, BLOCK, 0, stream, in, out, cols);
  }
}

template <typename T>
void softmax_launch_block(const T* in, T* out, int rows, int cols, int block, cudaStream_t stream) {
#define TW_SOFTMAX_LAUNCH(B) softmax_launch_instance<T, B>(in, out, rows, cols, stream)
  TW_DISPATCH_BLOCK(block, TW_SOFTMAX_LAUNCH);
#undef TW_SOFTMAX_LAUNCH
  check_launch("softmax kernel launch");
}


template <typename T>
void softmax_run(const char* label, const T* in, T* out, int rows, int cols, cudaStream_t stream) {
  if (rows <= 0 || cols <= 0) return;
  const std::size_t bytes =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(T);
  // The register kernel needs at least ceil(cols / 32) threads and is not built for 1024.
  const int lo = cols > kRegMaxCols ? 1 : (cols + kRegPerThread - 1) / kRegPerThread;
  const int hi = cols > kRegMaxCols ? 1024 : 512;
  launch_tuned(label, rows, cols, lo, hi, ranges_overlap(out, bytes, in, bytes), stream,
               [=](int block) { softmax_launch_block<T>(in, out, rows, cols, block, stream); });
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
