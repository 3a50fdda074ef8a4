#include "kernels/frame/axpy.h"

#include "kernels/common/errors.h"

#include <stdexcept>
#include <string>

namespace tarnwick {
namespace {

constexpr int kAxpyBlock = 256;
// Largest grid x dimension the device accepts.
constexpr long long kAxpyMaxBlocks = 2147483647LL;

__global__ void axpy_kernel(const float* x, float* y, float a, float b, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) y[i] = fmaf(x[i], a, b);
}

}  // namespace

void axpy_launch(const float* in, float* out, long long n, float a, float b, cudaStream_t stream) {
  if (n <= 0) return;
  // One element per thread: a count beyond one grid is refused before anything is
  // enqueued (n + 255 would also overflow near 2^63, and a cut block count would leave
  // part of the output unwritten).
  const long long blocks = n / kAxpyBlock + (n % kAxpyBlock != 0 ? 1 : 0);
  if (blocks > kAxpyMaxBlocks) {
    throw std::invalid_argument("n is too large for one axpy launch (at most " +
                                std::to_string(kAxpyMaxBlocks * kAxpyBlock) + " elements)");
  }
  TW_LAUNCH(axpy_kernel, static_cast<unsigned>(blocks), kAxpyBlock, 0, stream, in, out, a, b, n);
  check_launch("axpy kernel launch");
}

}  // namespace tarnwick
