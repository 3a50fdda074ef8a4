#include "kernels/quant/quantize.h"

#include "kernels/common/errors.h"

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace tarnwick {
namespace {

constexpr int kQuantBlock = 256;
constexpr int kQuantWarps = kQuantBlock / 32;
constexpr unsigned kFull = 0xffffffffu;

// The kernels below run a grid-stride loop (each thread meets one element with the launch
// shape used here), four elements per round after the remainder.
template <typename F>
__device__ __forceinline__ void for_each_index(long long n, F f) {
  const long long start = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long long step = static_cast<long long>(gridDim.x) * blockDim.x;
  long long i = start;
  // Remainder: enough single steps that the rest is a multiple of four steps.
  if (i < n) {
    const long long count = (n - 1 - i) / step + 1;
    for (long long r = count % 4; r > 0; --r, i += step) f(i);
    for (; i < n; i += 4 * step) {
      f(i);
      f(i + step);
      f(i + 2 * step);
      f(i + 3 * step);
    }
  }
}

__device__ __forceinline__ float q_in(const signed char* p) {
  return static_cast<float>(static_cast<int>(port::ldg(p)));
}

// v rounded to the nearest integer (ties to even), clamped to [-127, 127]; NaN gives 0, as
// in the CPU reference.
__device__ __forceinline__ signed char quantize_value(float v) {
  float r = rintf(v);
  if (r != r) r = 0.0f;
  r = fminf(127.0f, r);
  r = fmaxf(-127.0f, r);
  return static_cast<signed char>(static_cast<int>(r));
}

// Block maximum of m (>= 0) merged into *out as the bit pattern of a non-negative float:
// for those, signed-integer order is value order, so the merge is independent of block order.
__device__ __forceinline__ void block_absmax_merge(float m, float* out) {
  __shared__ float shared[kQuantWarps];
  const int w = threadIdx.x >> 5;
  const int lane = threadIdx.x & 31;
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) m = fmaxf(m, __shfl_down_sync(kFull, m, offset));
  if (lane == 0) shared[w] = m;
  __syncthreads();
  if (w == 0) {
    m = lane < kQuantWarps ? shared[lane] : -INFINITY;
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) m = fmaxf(m, __shfl_down_sync(kFull, m, offset));
    if (lane == 0) shared[0] = m;
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    const float b = shared[0];
    if (b > 0.0f) atomicMax(reinterpret_cast<int*>(out), __float_as_int(b));
  }
}

__global__ void absmax_kernel(const float* x, float* out, long long n) {
  float m = 0.0f;
  for_each_index(n, [&](long long i) { m = fmaxf(m, fabsf(port::ldg(x + i))); });
  block_absmax_merge(m, out);
}

// `pre` is 1 except for tensors too small for a finite reciprocal of their scale.
__global__ void quantize_kernel(const float* x, signed char* q, float inv_scale, float pre, long long n) {
  for_each_index(n, [&](long long i) { q[i] = quantize_value((port::ldg(x + i) * pre) * inv_scale); });
}

__global__ void dequantize_kernel(const signed char* q, float* out, float scale, long long n) {
  for_each_index(n, [&](long long i) { out[i] = q_in(q + i) * scale; });
}

__device__ __forceinline__ float qadd_value(const signed char* a, const signed char* b, float sa,
                                            float sb, long long i) {
  const float bs = q_in(b + i) * sb;
  return fmaf(q_in(a + i), sa, bs);
}

__global__ void qadd_absmax_kernel(const signed char* a, const signed char* b, float sa, float sb,
                                   float* out, long long n) {
  float m = 0.0f;
  for_each_index(n, [&](long long i) { m = fmaxf(m, fabsf(qadd_value(a, b, sa, sb, i))); });
  block_absmax_merge(m, out);
}

__global__ void qadd_kernel(const signed char* a, const signed char* b, float sa, float sb,
                            float inv_scale, float pre, signed char* out, long long n) {
  for_each_index(n, [&](long long i) { out[i] = quantize_value((qadd_value(a, b, sa, sb, i) * pre) * inv_scale); });
}

inline cudaStream_t to_stream(unsigned long stream) {
  return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(stream));
}

// Largest grid x dimension the device accepts.
constexpr long long kQuantMaxBlocks = 2147483647LL;

// Blocks of 256 threads for n >= 1 elements. A count beyond one grid is refused before
// anything is allocated or enqueued (n + 255 would overflow near 2^63, and a cut grid would
// leave part of the output unwritten).
unsigned grid_for(long long n, const char* op) {
  const long long blocks = n / kQuantBlock + (n % kQuantBlock != 0 ? 1 : 0);
  if (blocks > kQuantMaxBlocks) {
    throw std::invalid_argument(std::string("n is too large for one ") + op + " launch (at most " +
                                std::to_string(kQuantMaxBlocks * kQuantBlock) + " elements)");
  }
  return static_cast<unsigned>(blocks);
}

void copy_async_checked(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                        cudaStream_t stream, const char* label) {
  const cudaError_t err = cudaMemcpyAsync(dst, src, bytes, kind, stream);
  if (err != cudaSuccess) raise_last((std::string(label) + ": ").c_str(), err);
}

float read_scalar_checked(float* device_value, cudaStream_t stream, const char* label) {
  // Both failures describe the last error (the returned code where none is recorded).
  cudaError_t err = cudaStreamSynchronize(stream);
  if (err != cudaSuccess) raise_last((std::string(label) + ": ").c_str(), err);
  float host = 0.0f;
  err = cudaMemcpy(&host, device_value, sizeof(float), cudaMemcpyDeviceToHost);
  if (err != cudaSuccess) raise_last((std::string(label) + " (readback): ").c_str(), err);
  return host;
}

float run_and_read_scalar(const std::function<void(cudaStream_t)>& pass, float*& device_value,
                          cudaStream_t stream, const char* label) {
  pass(stream);
  return read_scalar_checked(device_value, stream, label);
}

float* g_quantize_scratch = nullptr;
float* g_qadd_scratch = nullptr;

void free_absmax_scratch(float* p) {
  if (p != nullptr) (void)cudaFree(p);
}
void free_quantize_scratch() { free_absmax_scratch(g_quantize_scratch); }
void free_qadd_scratch() { free_absmax_scratch(g_qadd_scratch); }

// One device float per blocking launcher, made on its first call with work and freed at
// process exit. A failed allocation throws out of the static's initialisation, so the next
// call tries again.
float* make_absmax_scratch(float** slot, void (*release)()) {
  *slot = nullptr;
  const cudaError_t err = cudaMalloc(reinterpret_cast<void**>(slot), sizeof(float));
  if (err != cudaSuccess) raise_last("quantize scratch alloc failed: ", err);
  std::atexit(release);
  return *slot;
}

float* quantize_scratch() {
  static float* scratch = make_absmax_scratch(&g_quantize_scratch, free_quantize_scratch);
  return scratch;
}

float* qadd_scratch() {
  static float* scratch = make_absmax_scratch(&g_qadd_scratch, free_qadd_scratch);
  return scratch;
}

}  // namespace

void quantize_int8_launch(const float* x, signed char* q, float* scale_out, long long n,
                          unsigned long stream_handle) {
  if (n <= 0) return;
  const unsigned grid = grid_for(n, "quantize");
  const cudaStream_t stream = to_stream(stream_handle);
  float* scratch = quantize_scratch();
  const float zero = 0.0f;
  auto quantize_absmax_pass = [&](cudaStream_t s) {
    copy_async_checked(scratch, &zero, sizeof(float), cudaMemcpyHostToDevice, s, "quantize zero");
    TW_LAUNCH(absmax_kernel, grid, kQuantBlock, 0, s, x, scratch, n);
    check_launch("absmax kernel launch");
  };
  const float absmax = run_and_read_scalar(quantize_absmax_pass, scratch, stream, "quantize absmax");
  const QuantScale sc = quant_scale(absmax);
  copy_async_checked(scale_out, &sc.scale, sizeof(float), cudaMemcpyHostToDevice, stream, "quantize scale");
  TW_LAUNCH(quantize_kernel, grid, kQuantBlock, 0, stream, x, q, sc.inv_scale, sc.pre, n);
  check_launch("quantize kernel launch");
}

void dequantize_int8_launch(const signed char* q, float* out, float scale, long long n,
                            unsigned long stream_handle) {
  if (n <= 0) return;
  TW_LAUNCH(dequantize_kernel, grid_for(n, "dequantize"), kQuantBlock, 0, to_stream(stream_handle), q, out, scale, n);
  check_launch("dequantize kernel launch");
}

void qadd_int8_launch(const signed char* a, const signed char* b, float sa, float sb, signed char* out,
                      float* out_scale, long long n, unsigned long stream_handle) {
  if (n <= 0) return;
  const unsigned grid = grid_for(n, "qadd");
  const cudaStream_t stream = to_stream(stream_handle);
  float* scratch = qadd_scratch();
  const float zero = 0.0f;
  auto qadd_absmax_pass = [&](cudaStream_t s) {
    copy_async_checked(scratch, &zero, sizeof(float), cudaMemcpyHostToDevice, s, "qadd zero");
    TW_LAUNCH(qadd_absmax_kernel, grid, kQuantBlock, 0, s, a, b, sa, sb, scratch, n);
    check_launch("qadd absmax kernel launch");
  };
  const float absmax = run_and_read_scalar(qadd_absmax_pass, scratch, stream, "qadd absmax");
  const QuantScale sc = quant_scale(absmax);
  copy_async_checked(out_scale, &sc.scale, sizeof(float), cudaMemcpyHostToDevice, stream, "qadd scale");
  TW_LAUNCH(qadd_kernel, grid, kQuantBlock, 0, stream, a, b, sa, sb, sc.inv_scale, sc.pre, out, n);
  check_launch("qadd kernel launch");
}

}  // namespace tarnwick
