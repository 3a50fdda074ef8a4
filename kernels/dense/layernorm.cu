#include "kernels/dense/layernorm.h"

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


// Shuffle-down sum within each warp, then over the per-warp partials in warp 0; every
// thread returns the block total. Ends on a barrier after the total is written, so the
// caller must not rewrite `shared` until every thread has read it.
// One block per row; the row is read three times (mean, variance, output).
template <typename T, int BLOCK>
__global__ void __launch_bounds__(BLOCK) layernorm_kernel(const T* x, const float* gamma, const float* beta, T* out,
                                 int cols, float eps) {
  __shared__ float shared[BLOCK / 32];
  const int t = threadIdx.x;
  const T* row = x + static_cast<long long>(blockIdx.x) * cols;
  T* dst = out + static_cast<long long>(blockIdx.x) * cols;
  const float fcols = static_cast<float>(cols);

  float a = 0.0f;
  for (int i = t; i < cols; i += BLOCK) a += load_f32(row + i);
  const float mean = block_sum<BLOCK>(a, shared) / fcols;
  // Every thread holds the mean before the next sum reuses the slots.
  __syncthreads();

  a = 0.0f;
  for (int i = t; i < cols; i += BLOCK) {
    const float d = load_f32(row + i) - mean;
    a = fmaf(d, d, a);
  }
  const float var = block_sum<BLOCK>(a, shared) / fcols;
  const float inv = port::rsqrt_approx(var + eps);

  for (int i = t; i < cols; i += BLOCK) {
    const float d = load_f32(row + i) - mean;
    const float n = inv * d;
    store_f32(dst + i, fmaf(load_f32(gamma + i), n, load_f32(beta + i)));
  }
}

template <typename T>
void layernorm_launch_block(const T* x, const float* gamma, const float* beta, T* out, int rows,
                            int cols, float eps, int block, cudaStream_t stream) {
#define TW_LAYERNORM_LAUNCH(B) \
  TW_LAUNCH((layernorm_kernel<T, B>), rows, B, 0, stream, x, gamma, beta, out, cols, eps)
  TW_DISPATCH_BLOCK(block, TW_LAYERNORM_LAUNCH);
#undef TW_LAYERNORM_LAUNCH
  check_launch("layernorm kernel launch");
}

template <typename T>
bool layernorm_out_overlaps(const T* x, const float* gamma, const float* beta, const T* out,
                            int rows, int cols) {
  const std::size_t bytes =
      static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(T);
  const std::size_t vec_bytes = static_cast<std::size_t>(cols) * sizeof(float);
  return ranges_overlap(out, bytes, x, bytes) || ranges_overlap(out, bytes, gamma, vec_bytes) ||
         ranges_overlap(out, bytes, beta, vec_bytes);
}

template <typename T>
void layernorm_run(const char* label, const T* x, const float* gamma, const float* beta, T* out,
                   int rows, int cols, float eps, cudaStream_t stream) {
  if (rows <= 0 || cols <= 0) return;
  launch_tuned(label, rows, cols, 1, 1024, layernorm_out_overlaps(x, gamma, beta, out, rows, cols),
               stream, [=](int block) {
                 layernorm_launch_block<T>(x, gamma, beta, out, rows, cols, eps, block, stream);
               });
}

constexpr const char kLabelF32[] = "layernorm:f32";
constexpr const char kLabelBf16[] = "layernorm:bf16";

}  // namespace

void layernorm_launch(const float* x, const float* gamma, const float* beta, float* out, int rows,
                      int cols, float eps, cudaStream_t stream) {
  layernorm_run<float>(kLabelF32, x, gamma, beta, out, rows, cols, eps, stream);
}

void layernorm_launch_bf16(const __nv_bfloat16* x, const float* gamma, const float* beta,
                           __nv_bfloat16* out, int rows, int cols, float eps, cudaStream_t stream) {
  layernorm_run<__nv_bfloat16>(kLabelBf16, x, gamma, beta, out, rows, cols, eps, stream);
}

}  // namespace tarnwick
