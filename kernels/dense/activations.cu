#include "kernels/dense/activations.h"

#include "kernels/common/errors.h"
#include "kernels/common/vec.cuh"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnwick {
namespace {

constexpr int kBlock = 256;
// Largest grid x dimension the device accepts.
constexpr long long kMaxBlocks = 2147483647LL;

// f32 constants: sqrt(2), the cubic coefficient and sqrt(2/pi) of the GELU forms.
constexpr float kSqrt2 = 1.4142135f;
constexpr float kGeluCubic = 0.044715f;
constexpr float kSqrt2OverPi = 0.7978846f;

// ---------------------------------------------------------------------------------------
// Operator functors. The +1 after expf is an ordinary rounded add: the fusion that the
// CUDA library would make inside expf is not expressible in portable code, and the two
// backends must round alike.

struct SiluOp {
  __device__ float operator()(float x) const {
    const float d = 1.0f + expf(-x);
    return x / d;
  }
};

struct GeluOp {
  __device__ float operator()(float x) const {
    const float y = x / kSqrt2;
    return (x * 0.5f) * (erff(y) + 1.0f);
  }
};

struct GeluTanhOp {
  __device__ float operator()(float x) const {
    const float c = x * kGeluCubic;
    const float u = fmaf(x, x * c, x);
    const float v = u * kSqrt2OverPi;
    return (x * 0.5f) * (tanhf(v) + 1.0f);
  }
};

struct ReluOp {
  // The device maximum returns the non-NaN operand and orders +0 above -0.
  __device__ float operator()(float x) const { return fmaxf(x, 0.0f); }
};

struct TanhOp {
  __device__ float operator()(float x) const { return tanhf(x); }
};

struct SigmoidOp {
  __device__ float operator()(float x) const {
    const float d = 1.0f + expf(-x);
    return 1.0f / d;
  }
};

// Multiplies by 1/t, computed once on the host. Where 1/t overflows (t below 2^-128) it
// divides by t instead, as the CPU form does: inf * 0 would turn a zero logit into NaN.
struct TemperatureOp {
  float factor;  // 1/t, or t itself when `divide`
  bool divide;
  __device__ float operator()(float x) const { return divide ? x / factor : x * factor; }
};

struct AddOp {
  __device__ float operator()(float a, float b) const { return a + b; }
};

struct MulOp {
  __device__ float operator()(float a, float b) const { return a * b; }
};

struct SwigluOp {
  // a is the gate, b the up projection.
  __device__ float operator()(float a, float b) const {
    const float d = 1.0f + expf(-a);
    const float s = a / d;
    return s * b;
  }
};

__device__ __forceinline__ long long unit_index() {
  return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// ---------------------------------------------------------------------------------------
// Kernels: one unit of N elements per thread, loaded through the read-only cache with one
// access of the unit's width and computed in f32, element by element in memory order. Every
// element is read before it is written by the same thread, so out may alias an input.

template <typename T, int N, typename Op>
__device__ __forceinline__ void unary_unit(const T* in, T* out, long long count, Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const Vec<T, N> v = Vec<T, N>::ldg(in + i * N);
  Vec<T, N> r;
#pragma unroll
  for (int k = 0; k < N; ++k) r.set(k, op(v.f32(k)));
  r.store(out + i * N);
}

template <typename T, int N, typename Op>
__device__ __forceinline__ void binary_unit(const T* a, const T* b, T* out, long long count, Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const Vec<T, N> va = Vec<T, N>::ldg(a + i * N);
  const Vec<T, N> vb = Vec<T, N>::ldg(b + i * N);
  Vec<T, N> r;
#pragma unroll
  for (int k = 0; k < N; ++k) r.set(k, op(va.f32(k), vb.f32(k)));
  r.store(out + i * N);
}

// The instances keep their own names: launches are counted by kernel name.
template <typename Op>
__global__ void unary_f4_kernel(const float* in, float* out, long long count, Op op) {
  unary_unit<float, 4>(in, out, count, op);
}
template <typename T, typename Op>
__global__ void unary_f1_kernel(const T* in, T* out, long long count, Op op) {
  unary_unit<T, 1>(in, out, count, op);
}
template <typename Op>
__global__ void unary_b16x8_kernel(const __nv_bfloat16* in, __nv_bfloat16* out, long long count, Op op) {
  unary_unit<__nv_bfloat16, 8>(in, out, count, op);
}
template <typename Op>
__global__ void unary_b16x4_kernel(const __nv_bfloat16* in, __nv_bfloat16* out, long long count, Op op) {
  unary_unit<__nv_bfloat16, 4>(in, out, count, op);
}
template <typename Op>
__global__ void binary_f4_kernel(const float* a, const float* b, float* out, long long count, Op op) {
  binary_unit<float, 4>(a, b, out, count, op);
}
template <typename T, typename Op>
__global__ void binary_f1_kernel(const T* a, const T* b, T* out, long long count, Op op) {
  binary_unit<T, 1>(a, b, out, count, op);
}
template <typename Op>
__global__ void binary_b16x8_kernel(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                                    long long count, Op op) {
  binary_unit<__nv_bfloat16, 8>(a, b, out, count, op);
}
template <typename Op>
__global__ void binary_b16x4_kernel(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                                    long long count, Op op) {
  binary_unit<__nv_bfloat16, 4>(a, b, out, count, op);
}

// ---------------------------------------------------------------------------------------
// Launch shapes and path selection.

// Blocks for `count` units. The grid dimension is 32 bits wide: a count beyond what one
// grid covers is rejected here, before anything is enqueued, instead of wrapping into a
// short grid that would leave part of the output unwritten.
unsigned grid_for(long long count) {
  const long long blocks = count / kBlock + (count % kBlock != 0 ? 1 : 0);
  if (blocks > kMaxBlocks) {
    throw std::invalid_argument("n is too large for one elementwise launch (at most " +
                                std::to_string(kMaxBlocks * kBlock) + " units)");
  }
  return static_cast<unsigned>(blocks);
}

std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

template <typename Op>
void launch_unary_f32(const float* in, float* out, long long n, Op op, cudaStream_t stream) {
  if (n <= 0) return;
  if ((addr(in) | addr(out)) % 16 == 0 && n >= 8) {
    const long long v = n / 4;
    TW_LAUNCH((unary_f4_kernel<Op>), grid_for(v), kBlock, 0, stream, in, out, v, op);
    const long long r = n - 4 * v;
    if (r > 0) {
      TW_LAUNCH((unary_f1_kernel<float, Op>), grid_for(r), kBlock, 0, stream, in + 4 * v,
                out + 4 * v, r, op);
    }
  } else {
    TW_LAUNCH((unary_f1_kernel<float, Op>), grid_for(n), kBlock, 0, stream, in, out, n, op);
  }
  check_launch("elementwise kernel launch");
}

template <typename Op>
void launch_binary_f32(const float* a, const float* b, float* out, long long n, Op op,
                       cudaStream_t stream) {
  if (n <= 0) return;
  if ((addr(a) | addr(b) | addr(out)) % 16 == 0 && n >= 8) {
    const long long v = n / 4;
    TW_LAUNCH((binary_f4_kernel<Op>), grid_for(v), kBlock, 0, stream, a, b, out, v, op);
    const long long r = n - 4 * v;
    if (r > 0) {
      TW_LAUNCH((binary_f1_kernel<float, Op>), grid_for(r), kBlock, 0, stream, a + 4 * v,
                b + 4 * v, out + 4 * v, r, op);
    }
  } else {
    TW_LAUNCH((binary_f1_kernel<float, Op>), grid_for(n), kBlock, 0, stream, a, b, out, n, op);
  }
  check_launch("elementwise kernel launch");
}

template <typename Op>
void launch_unary_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n, Op op,
                       cudaStream_t stream) {
  if (n <= 0) return;
  const std::uintptr_t aligned = addr(in) | addr(out);
  long long done = 0;
  if (aligned % 16 == 0 && n >= 32) {
    const long long v = n / 8;
    TW_LAUNCH((unary_b16x8_kernel<Op>), grid_for(v), kBlock, 0, stream, in, out, v, op);
    done = 8 * v;
  } else if (aligned % 8 == 0 && n >= 16) {
    const long long v = n / 4;
    TW_LAUNCH((unary_b16x4_kernel<Op>), grid_for(v), kBlock, 0, stream, in, out, v, op);
    done = 4 * v;
  }
  const long long r = n - done;
  if (r > 0) {
    TW_LAUNCH((unary_f1_kernel<__nv_bfloat16, Op>), grid_for(r), kBlock, 0, stream, in + done,
              out + done, r, op);
  }
  check_launch("elementwise bf16 kernel launch");
}

template <typename Op>
void launch_binary_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                        long long n, Op op, cudaStream_t stream) {
  if (n <= 0) return;
  const std::uintptr_t aligned = addr(a) | addr(b) | addr(out);
  long long done = 0;
  if (aligned % 16 == 0 && n >= 32) {
    const long long v = n / 8;
    TW_LAUNCH((binary_b16x8_kernel<Op>), grid_for(v), kBlock, 0, stream, a, b, out, v, op);
    done = 8 * v;
  } else if (aligned % 8 == 0 && n >= 16) {
    const long long v = n / 4;
    TW_LAUNCH((binary_b16x4_kernel<Op>), grid_for(v), kBlock, 0, stream, a, b, out, v, op);
    done = 4 * v;
  }
  const long long r = n - done;
  if (r > 0) {
    TW_LAUNCH((binary_f1_kernel<__nv_bfloat16, Op>), grid_for(r), kBlock, 0, stream, a + done,
              b + done, out + done, r, op);
  }
  check_launch("elementwise bf16 kernel launch");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Launchers.

void silu_launch(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, SiluOp{}, stream);
}
void gelu_launch(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, GeluOp{}, stream);
}
void gelu_tanh_launch(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, GeluTanhOp{}, stream);
}
void relu_launch(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, ReluOp{}, stream);
}
void tanh_launch(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, TanhOp{}, stream);
}
void sigmoid_launch(const float* in, float* out, long long n, cudaStream_t stream) {
  launch_unary_f32(in, out, n, SigmoidOp{}, stream);
}
void temperature_launch(const float* in, float* out, long long n, float t, cudaStream_t stream) {
  if (n <= 0) return;
  const float inv_t = 1.0f / t;
  const TemperatureOp op = std::isinf(inv_t) ? TemperatureOp{t, true} : TemperatureOp{inv_t, false};
  launch_unary_f32(in, out, n, op, stream);
}
void add_launch(const float* a, const float* b, float* out, long long n, cudaStream_t stream) {
  launch_binary_f32(a, b, out, n, AddOp{}, stream);
}
void mul_launch(const float* a, const float* b, float* out, long long n, cudaStream_t stream) {
  launch_binary_f32(a, b, out, n, MulOp{}, stream);
}
void swiglu_launch(const float* gate, const float* up, float* out, long long n,
                   cudaStream_t stream) {
  launch_binary_f32(gate, up, out, n, SwigluOp{}, stream);
}

void silu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream) {
  launch_unary_bf16(in, out, n, SiluOp{}, stream);
}
void gelu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream) {
  launch_unary_bf16(in, out, n, GeluOp{}, stream);
}
void gelu_tanh_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                           cudaStream_t stream) {
  launch_unary_bf16(in, out, n, GeluTanhOp{}, stream);
}
void relu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream) {
  launch_unary_bf16(in, out, n, ReluOp{}, stream);
}
void tanh_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream) {
  launch_unary_bf16(in, out, n, TanhOp{}, stream);
}
void sigmoid_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                         cudaStream_t stream) {
  launch_unary_bf16(in, out, n, SigmoidOp{}, stream);
}
void add_launch_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                     long long n, cudaStream_t stream) {
  launch_binary_bf16(a, b, out, n, AddOp{}, stream);
}
void mul_launch_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                     long long n, cudaStream_t stream) {
  launch_binary_bf16(a, b, out, n, MulOp{}, stream);
}
void swiglu_launch_bf16(const __nv_bfloat16* gate, const __nv_bfloat16* up, __nv_bfloat16* out,
                        long long n, cudaStream_t stream) {
  launch_binary_bf16(gate, up, out, n, SwigluOp{}, stream);
}

}  // namespace tarnwick
