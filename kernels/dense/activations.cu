#include "kernels/dense/activations.h"

#include "kernels/common/errors.h"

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

// ---------------------------------------------------------------------------------------
// Element conversions. bf16 widens exactly (its bits are the high half of an f32) and
// narrows once with round-to-nearest-even.

__device__ __forceinline__ float to_f32(float v) { return v; }
__device__ __forceinline__ float to_f32(__nv_bfloat16 v) { return __bfloat162float(v); }

template <typename T>
__device__ __forceinline__ T from_f32(float v);
template <>
__device__ __forceinline__ float from_f32<float>(float v) { return v; }
template <>
__device__ __forceinline__ __nv_bfloat16 from_f32<__nv_bfloat16>(float v) {
  return __float2bfloat16_rn(v);
}

__device__ __forceinline__ float bits_lo(unsigned w) { return __uint_as_float(w << 16); }
__device__ __forceinline__ float bits_hi(unsigned w) { return __uint_as_float(w & 0xFFFF0000u); }
__device__ __forceinline__ unsigned short bf16_bits(float v) {
  return __bfloat16_as_ushort(__float2bfloat16_rn(v));
}
__device__ __forceinline__ float bf16_from_bits(unsigned short h) {
  return __uint_as_float(static_cast<unsigned>(h) << 16);
}
// Two bf16 results packed into one word, the first in the low half (memory order).
__device__ __forceinline__ unsigned pack2(float first, float second) {
  return static_cast<unsigned>(bf16_bits(first)) | (static_cast<unsigned>(bf16_bits(second)) << 16);
}

template <typename Op>
__device__ __forceinline__ unsigned unary_word(unsigned w, Op op) {
  return pack2(op(bits_lo(w)), op(bits_hi(w)));
}
template <typename Op>
__device__ __forceinline__ unsigned binary_word(unsigned a, unsigned b, Op op) {
  return pack2(op(bits_lo(a), bits_lo(b)), op(bits_hi(a), bits_hi(b)));
}

__device__ __forceinline__ long long unit_index() {
  return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// ---------------------------------------------------------------------------------------
// Kernels: one unit per thread, loaded through the read-only cache with one access of
// the unit's width. Every element is read before it is written by the same thread, so
// out may alias an input.

template <typename Op>
__global__ void unary_f4_kernel(const float4* in, float4* out, long long count, Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const float4 v = port::ldg(in + i);
  float4 r;
  r.x = op(v.x);
  r.y = op(v.y);
  r.z = op(v.z);
  r.w = op(v.w);
  out[i] = r;
}

template <typename T, typename Op>
__global__ void unary_f1_kernel(const T* in, T* out, long long count, Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  out[i] = from_f32<T>(op(to_f32(port::ldg(in + i))));
}

template <typename Op>
__global__ void unary_b16x8_kernel(const uint4* in, uint4* out, long long count, Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const uint4 v = port::ldg(in + i);
  uint4 r;
  r.x = unary_word(v.x, op);
  r.y = unary_word(v.y, op);
  r.z = unary_word(v.z, op);
  r.w = unary_word(v.w, op);
  out[i] = r;
}

template <typename Op>
__global__ void unary_b16x4_kernel(const ushort4* in, ushort4* out, long long count, Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const ushort4 v = port::ldg(in + i);
  ushort4 r;
  r.x = bf16_bits(op(bf16_from_bits(v.x)));
  r.y = bf16_bits(op(bf16_from_bits(v.y)));
  r.z = bf16_bits(op(bf16_from_bits(v.z)));
  r.w = bf16_bits(op(bf16_from_bits(v.w)));
  out[i] = r;
}

template <typename Op>
__global__ void binary_f4_kernel(const float4* a, const float4* b, float4* out, long long count,
                                 Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const float4 va = port::ldg(a + i);
  const float4 vb = port::ldg(b + i);
  float4 r;
  r.x = op(va.x, vb.x);
  r.y = op(va.y, vb.y);
  r.z = op(va.z, vb.z);
  r.w = op(va.w, vb.w);
  out[i] = r;
}

template <typename T, typename Op>
__global__ void binary_f1_kernel(const T* a, const T* b, T* out, long long count, Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const float va = to_f32(port::ldg(a + i));
  const float vb = to_f32(port::ldg(b + i));
  out[i] = from_f32<T>(op(va, vb));
}

template <typename Op>
__global__ void binary_b16x8_kernel(const uint4* a, const uint4* b, uint4* out, long long count,
                                    Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const uint4 va = port::ldg(a + i);
  const uint4 vb = port::ldg(b + i);
  uint4 r;
  r.x = binary_word(va.x, vb.x, op);
  r.y = binary_word(va.y, vb.y, op);
  r.z = binary_word(va.z, vb.z, op);
  r.w = binary_word(va.w, vb.w, op);
  out[i] = r;
}

template <typename Op>
__global__ void binary_b16x4_kernel(const ushort4* a, const ushort4* b, ushort4* out,
                                    long long count, Op op) {
  const long long i = unit_index();
  if (i >= count) return;
  const ushort4 va = port::ldg(a + i);
  const ushort4 vb = port::ldg(b + i);
  ushort4 r;
  r.x = bf16_bits(op(bf16_from_bits(va.x), bf16_from_bits(vb.x)));
  r.y = bf16_bits(op(bf16_from_bits(va.y), bf16_from_bits(vb.y)));
  r.z = bf16_bits(op(bf16_from_bits(va.z), bf16_from_bits(vb.z)));
  r.w = bf16_bits(op(bf16_from_bits(va.w), bf16_from_bits(vb.w)));
  out[i] = r;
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
    TW_LAUNCH((unary_f4_kernel<Op>), grid_for(v), kBlock, 0, stream,
              reinterpret_cast<const float4*>(in), reinterpret_cast<float4*>(out), v, op);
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
    TW_LAUNCH((binary_f4_kernel<Op>), grid_for(v), kBlock, 0, stream,
              reinterpret_cast<const float4*>(a), reinterpret_cast<const float4*>(b),
              reinterpret_cast<float4*>(out), v, op);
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
    TW_LAUNCH((unary_b16x8_kernel<Op>), grid_for(v), kBlock, 0, stream,
              reinterpret_cast<const uint4*>(in), reinterpret_cast<uint4*>(out), v, op);
    done = 8 * v;
  } else if (aligned % 8 == 0 && n >= 16) {
    const long long v = n / 4;
    TW_LAUNCH((unary_b16x4_kernel<Op>), grid_for(v), kBlock, 0, stream,
              reinterpret_cast<const ushort4*>(in), reinterpret_cast<ushort4*>(out), v, op);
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
    TW_LAUNCH((binary_b16x8_kernel<Op>), grid_for(v), kBlock, 0, stream,
              reinterpret_cast<const uint4*>(a), reinterpret_cast<const uint4*>(b),
              reinterpret_cast<uint4*>(out), v, op);
    done = 8 * v;
  } else if (aligned % 8 == 0 && n >= 16) {
    const long long v = n / 4;
    TW_LAUNCH((binary_b16x4_kernel<Op>), grid_for(v), kBlock, 0, stream,
              reinterpret_cast<const ushort4*>(a), reinterpret_cast<const ushort4*>(b),
              reinterpret_cast<ushort4*>(out), v, op);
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
