#include "kernels/dense/rmsnorm.h"

#include "kernels/common/block_tuner.cuh"
#include "kernels/common/dispatch.cuh"
#include "kernels/common/vec.cuh"
#include "kernels/common/reduce.cuh"
#include "kernels/common/errors.h"

#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>

namespace tarnwick {
namespace {


template <bool kResidual, typename T>
__device__ __forceinline__ float row_value(const T* x, const T* r, long long i) {
  return load_f32(x + i) + (kResidual ? load_f32(r + i) : 0.0f);
}

template <bool kResidual, typename T, int BLOCK>
__device__ __forceinline__ void rmsnorm_row(const T* x, const T* r, const float* weight, T* out,
                                            int cols, float eps, float* shared) {
  const int t = threadIdx.x;
  const long long base = static_cast<long long>(blockIdx.x) * cols;

  float a = 0.0f;
  for (int i = t; i < cols; i += BLOCK) {
    const float v = row_value<kResidual>(x, r, base + i);
    a = fmaf(v, v, a);
  }
  const float ms = block_sum<BLOCK>(a, shared) / static_cast<float>(cols);
  const float inv = port::rsqrt_approx(ms + eps);
  for (int i = t; i < cols; i += BLOCK) {
    const float v = row_value<kResidual>(x, r, base + i);
    const float scaled = inv * v;
    store_f32(out + base + i, load_f32(weight + i) * scaled);
  }
}

// One block per row. The row is read twice (sum of squares, then output) instead of being
// held on chip, so any row length fits.
template <typename T, int BLOCK>
__global__ void __launch_bounds__(BLOCK) rmsnorm_kernel(const T* x, const T* residual, const float* weight, T* out,
                               int cols, float eps) {
  __shared__ float shared[BLOCK / 32];
  if (residual == nullptr) {
    rmsnorm_row<false, T, BLOCK>(x, residual, weight, out, cols, eps, shared);
  } else {
    rmsnorm_row<true, T, BLOCK>(x, residual, weight, out, cols, eps, shared);
  }
}

template <typename T>
void rmsnorm_launch_block(const T* x, const T* residual, const float* weight, T* out, int rows,
                          int cols, float eps, int block, cudaStream_t stream) {
#define TW_RMSNORM_LAUNCH(B) \
  TW_LAUNCH((rmsnorm_kernel<T, B>), rows, B, 0, stream, x, residual, weight, out, cols, eps)
  TW_DISPATCH_BLOCK(block, TW_RMSNORM_LAUNCH);
#undef TW_RMSNORM_LAUNCH
  check_launch("rmsnorm kernel launch");
}

template <typename T>
bool rmsnorm_out_overlaps(const T* x, const T* residual, const float* weight, const T* out,
                          int rows, int cols) {
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  const std::size_t bytes = n * sizeof(T);
  return ranges_overlap(out, bytes, x, bytes) || ranges_overlap(out, bytes, residual, bytes) ||
         ranges_overlap(out, bytes, weight, static_cast<std::size_t>(cols) * sizeof(float));
}

template <typename T>
void rmsnorm_run(const char* label, const T* x, const float* weight, const T* residual, T* out,
                 int rows, int cols, float eps, cudaStream_t stream) {
  if (rows <= 0 || cols <= 0) return;
  launch_tuned(label, rows, cols, 1, 1024, rmsnorm_out_overlaps(x, residual, weight, out, rows, cols),
               stream, [=](int block) {
                 rmsnorm_launch_block<T>(x, residual, weight, out, rows, cols, eps, block, stream);
               });
}

constexpr const char kLabelF32[] = "rmsnorm:f32";
constexpr const char kLabelBf16[] = "rmsnorm:bf16";

}  // namespace

void rmsnorm_launch(const float* x, const float* weight, const float* residual, float* out,
                    int rows, int cols, float eps, cudaStream_t stream) {
  rmsnorm_run<float>(kLabelF32, x, weight, residual, out, rows, cols, eps, stream);
}

void rmsnorm_launch_bf16(const __nv_bfloat16* x, const float* weight,
                         const __nv_bfloat16* residual, __nv_bfloat16* out, int rows, int cols,
                         float eps, cudaStream_t stream) {
  rmsnorm_run<__nv_bfloat16>(kLabelBf16, x, weight, residual, out, rows, cols, eps, stream);
}

}  // namespace tarnwick
