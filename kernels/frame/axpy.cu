#include "kernels/frame/axpy.h"

#include "kernels/common/errors.h"

namespace tarnwick {
namespace {

constexpr int kAxpyBlock = 256;

__global__ void axpy_kernel(const float* x, float* y, float a, float b, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) y[i] = fmaf(x[i], a, b);
}

}  // namespace

std::vector<float> axpy_cpu(const std::vector<float>& x, float a, float b) {
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float prod = x[i] * a;
    y[i] = prod + b;
  }
  return y;
}

void axpy_launch(const float* in, float* out, long long n, float a, float b, cudaStream_t stream) {
  if (n <= 0) return;
  const unsigned blocks = static_cast<unsigned>((n + kAxpyBlock - 1) / kAxpyBlock);
  TW_LAUNCH(axpy_kernel, blocks, kAxpyBlock, 0, stream, in, out, a, b, n);
  check_launch("axpy kernel launch");
}

}  // namespace tarnwick
