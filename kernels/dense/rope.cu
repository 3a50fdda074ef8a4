#include "kernels/dense/rope.h"

#include "kernels/common/errors.h"
#include "kernels/common/vec.cuh"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace tarnwick {
namespace {

constexpr int kRopeBlock = 256;

template <typename T>
__device__ __forceinline__ bool pair_aligned(const T* p, int dim) {
  return (dim & 1) == 0 && reinterpret_cast<std::uintptr_t>(p) % (2 * sizeof(T)) == 0;
}

template <typename T>
__device__ __forceinline__ void rotate(float a, float b, float sn, float cs, Vec<T, 2>& y) {
  const float sb = sn * b;
  const float cb = cs * b;
  y.set(0, fmaf(a, cs, -sb));
  y.set(1, fmaf(a, sn, cb));
}

// Rotates one pair per thread. Both elements are read before either is written, so the
// kernel also runs in place (no read-only loads here for that reason).
template <typename T, bool kNeox>
__device__ __forceinline__ void rope_pair(const T* in, T* out, int seq, int dim, float base,
                                          int pos_offset) {
  const long long t = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int half = dim / 2;
  if (t >= static_cast<long long>(half) * seq) return;
  const long long s = t / half;
  const int j = static_cast<int>(t - s * half);

  const float l = log2f(base);
  const float e = (static_cast<float>(j) * -2.0f) / static_cast<float>(dim);
  const float inv = port::ex2_approx(e * l);
  // Positions wrap like the 32-bit integers they are.
  const int p = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(pos_offset));
  const float angle = inv * static_cast<float>(p);
  float sn;
  float cs;
  sincosf(angle, &sn, &cs);

  const long long first = kNeox ? s * dim + j : s * dim + 2LL * j;
  const long long second = kNeox ? first + half : first + 1;
  // An interleaved pair is one aligned access when the row length is even and both buffers
  // are aligned to a pair (always so for buffers from the allocator).
  if (!kNeox && pair_aligned(in, dim) && pair_aligned(out, dim)) {
    const Vec<T, 2> x = Vec<T, 2>::load(in + first);
    Vec<T, 2> y;
    rotate(x.f32(0), x.f32(1), sn, cs, y);
    y.store(out + first);
    return;
  }
  Vec<T, 2> y;
  rotate(to_f32(in[first]), to_f32(in[second]), sn, cs, y);
  out[first] = y.e[0];
  out[second] = y.e[1];
}

template <typename T>
__global__ void rope_kernel(const T* in, T* out, int seq, int dim, float base, int pos_offset) {
  rope_pair<T, false>(in, out, seq, dim, base, pos_offset);
}

template <typename T>
__global__ void rope_neox_kernel(const T* in, T* out, int seq, int dim, float base,
                                 int pos_offset) {
  rope_pair<T, true>(in, out, seq, dim, base, pos_offset);
}

// Blocks for one thread per pair, or 0 when there is no pair (seq or dim / 2 is 0).
unsigned rope_blocks(int seq, int dim) {
  if (seq <= 0 || dim <= 0) return 0;
  const long long pairs = static_cast<long long>(seq) * (dim / 2);
  return static_cast<unsigned>((pairs + kRopeBlock - 1) / kRopeBlock);
}

}  // namespace

void rope_launch(const float* in, float* out, int seq, int dim, float base, int pos_offset,
                 cudaStream_t stream) {
  const unsigned blocks = rope_blocks(seq, dim);
  if (blocks == 0) return;
  TW_LAUNCH((rope_kernel<float>), blocks, kRopeBlock, 0, stream, in, out, seq, dim, base,
            pos_offset);
  check_launch("rope kernel launch");
}

void rope_neox_launch(const float* in, float* out, int seq, int dim, float base, int pos_offset,
                      cudaStream_t stream) {
  const unsigned blocks = rope_blocks(seq, dim);
  if (blocks == 0) return;
  TW_LAUNCH((rope_neox_kernel<float>), blocks, kRopeBlock, 0, stream, in, out, seq, dim, base,
            pos_offset);
  check_launch("rope_neox kernel launch");
}

void rope_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim, float base,
                      int pos_offset, cudaStream_t stream) {
  const unsigned blocks = rope_blocks(seq, dim);
  if (blocks == 0) return;
  TW_LAUNCH((rope_kernel<__nv_bfloat16>), blocks, kRopeBlock, 0, stream, in, out, seq, dim, base,
            pos_offset);
  check_launch("rope bf16 kernel launch");
}

void rope_neox_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim,
                           float base, int pos_offset, cudaStream_t stream) {
  const unsigned blocks = rope_blocks(seq, dim);
  if (blocks == 0) return;
  TW_LAUNCH((rope_neox_kernel<__nv_bfloat16>), blocks, kRopeBlock, 0, stream, in, out, seq, dim,
            base, pos_offset);
  check_launch("rope_neox bf16 kernel launch");
}

}  // namespace tarnwick
