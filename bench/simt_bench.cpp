// Costs of the CPU device: a 256-thread block launch, one barrier and one warp shuffle per
// thread, and the row-kernel pattern (reduction with shuffles and barriers).
//   cmake -DTARNWICK_BUILD_BENCH=ON ... && <build>/bench/simt_bench
#include <benchmark/benchmark.h>

#include <vector>

#include "kernels/common/portability.cuh"
#include "simt/hooks.h"

namespace {

__global__ void empty_kernel(float* out) {
  if (out) out[threadIdx.x] = 0.0f;
}

template <int Barriers>
__global__ void barrier_kernel(float* out) {
  float v = static_cast<float>(threadIdx.x);
  for (int i = 0; i < Barriers; ++i) __syncthreads();
  out[threadIdx.x] = v;
}

template <int Shuffles>
__global__ void shuffle_kernel(float* out) {
  float v = static_cast<float>(threadIdx.x);
  for (int i = 0; i < Shuffles; ++i) v += __shfl_xor_sync(0xffffffffu, v, 1 << (i % 5));
  out[threadIdx.x] = v;
}

// Collectives of one lane each: the bookkeeping of a collective without any switch.
template <int Shuffles>
__global__ void solo_shuffle_kernel(float* out) {
  float v = static_cast<float>(threadIdx.x);
  const unsigned me = 1u << (threadIdx.x & 31);
  for (int i = 0; i < Shuffles; ++i) v += __shfl_xor_sync(me, v, 1);
  out[threadIdx.x] = v;
}

// One block per row: strided sum, warp reduction, shared partials, barrier, final warp.
__global__ void row_sum_kernel(const float* in, float* out, int cols) {
  __shared__ float partial[32];
  float v = 0.0f;
  for (int i = threadIdx.x; i < cols; i += blockDim.x) v += in[blockIdx.x * cols + i];
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  if ((threadIdx.x & 31) == 0) partial[threadIdx.x >> 5] = v;
  __syncthreads();
  v = threadIdx.x < (blockDim.x >> 5) ? partial[threadIdx.x] : 0.0f;
  for (int o = 16; o > 0; o >>= 1) v += __shfl_xor_sync(0xffffffffu, v, o);
  if (threadIdx.x == 0) out[blockIdx.x] = v;
}

std::vector<float>& scratch() {
  static std::vector<float> s(1 << 20);
  return s;
}

void BM_BlockLaunch(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  float* out = scratch().data();
  for (auto _ : state) TW_LAUNCH(empty_kernel, 1, threads, 0, 0, out);
  state.SetItemsProcessed(state.iterations() * threads);  // threads per second
}
BENCHMARK(BM_BlockLaunch)->Arg(32)->Arg(256)->Arg(1024);

void BM_GridLaunch(benchmark::State& state) {
  float* out = scratch().data();
  for (auto _ : state) TW_LAUNCH(empty_kernel, 64, 256, 0, 0, out);
  state.SetItemsProcessed(state.iterations() * 64 * 256);
}
BENCHMARK(BM_GridLaunch);

// Cost of one barrier per thread: (time(17 barriers) - time(1 barrier)) / 16 / threads.
void BM_Barrier(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  float* out = scratch().data();
  for (auto _ : state) TW_LAUNCH(barrier_kernel<16>, 1, threads, 0, 0, out);
  state.SetItemsProcessed(state.iterations() * threads * 16);  // thread-barriers per second
}
BENCHMARK(BM_Barrier)->Arg(256)->Arg(1024);

void BM_Shuffle(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  float* out = scratch().data();
  for (auto _ : state) TW_LAUNCH(shuffle_kernel<16>, 1, threads, 0, 0, out);
  state.SetItemsProcessed(state.iterations() * threads * 16);  // thread-shuffles per second
}
BENCHMARK(BM_Shuffle)->Arg(32)->Arg(256);

void BM_SoloShuffle(benchmark::State& state) {
  float* out = scratch().data();
  for (auto _ : state) TW_LAUNCH(solo_shuffle_kernel<16>, 1, 256, 0, 0, out);
  state.SetItemsProcessed(state.iterations() * 256 * 16);
}
BENCHMARK(BM_SoloShuffle);

void BM_RowSum(benchmark::State& state) {
  const int rows = 64, cols = static_cast<int>(state.range(0)), threads = 256;
  std::vector<float> in(static_cast<size_t>(rows) * cols, 1.0f);
  float* out = scratch().data();
  for (auto _ : state) TW_LAUNCH(row_sum_kernel, rows, threads, 0, 0, in.data(), out, cols);
  state.SetItemsProcessed(state.iterations() * rows * cols);
}
BENCHMARK(BM_RowSum)->Arg(256)->Arg(4096);

}  // namespace
