// Device behaviours that make GPU-only bugs show: the legacy-stream fill and the warp-ahead
// thread order.
#include <algorithm>

#include "common.h"

namespace {

using simt_test::DevBuf;
using Strict = simt_test::Device;

__global__ void copy_ints_kernel(const int* in, int* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i];
}

// cudaMemset is legacy-stream work: a non-blocking stream that nothing makes wait may read the
// buffer before the fill, a blocking stream may not.
TEST_F(Strict, MemsetIsQueuedOnTheLegacyStream) {
  const int n = 64;
  DevBuf<int> buf(n), out(n);
  cudaStream_t nb, blocking;
  ASSERT_EQ(cudaStreamCreateWithFlags(&nb, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  simt::hooks::set_deferred(true);

  ASSERT_EQ(cudaMemset(buf.p, 0, n * sizeof(int)), cudaSuccess);
  EXPECT_EQ(simt::hooks::pending_work(), 1u);
  EXPECT_EQ(cudaStreamQuery(0), cudaErrorNotReady);
  TW_LAUNCH(copy_ints_kernel, 1, n, 0, nb, buf.p, out.p, n);
  ASSERT_EQ(cudaStreamSynchronize(nb), cudaSuccess);
  EXPECT_EQ(simt::hooks::pending_work(), 1u);  // the fill still waits
  EXPECT_EQ(out.download()[0], -1);            // (the download waits for it, too late)

  ASSERT_EQ(cudaMemset(buf.p, 0x01, n * sizeof(int)), cudaSuccess);
  TW_LAUNCH(copy_ints_kernel, 1, n, 0, blocking, buf.p, out.p, n);
  ASSERT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
  EXPECT_EQ(simt::hooks::pending_work(), 0u);
  std::vector<int> h(n);
  ASSERT_EQ(cudaMemcpyAsync(h.data(), out.p, n * sizeof(int), cudaMemcpyDeviceToHost, blocking), cudaSuccess);
  EXPECT_EQ(h[n - 1], 0x01010101);
  EXPECT_EQ(simt::hooks::counters().memsets, 2u);

  simt::hooks::set_deferred(false);
  ASSERT_EQ(cudaMemset(buf.p, 0x02, n * sizeof(int)), cudaSuccess);  // immediate mode: at once
  EXPECT_EQ(simt_test::peek(buf.p), 0x02020202);
  cudaStreamDestroy(nb);
  cudaStreamDestroy(blocking);
}

// Every thread reads a slot of the other warp, passes two warp collectives and then overwrites
// its own slot. Without the second barrier the overwrite races the other warp's read, which
// happens on a GPU when one warp runs ahead; queued in order, every read runs before any write.
template <bool kBarrier>
__global__ void read_then_overwrite_kernel(int* out) {
  __shared__ int slot[64];
  const int t = threadIdx.x;
  slot[t] = t;
  __syncthreads();
  int v = slot[t ^ 32];
  v += __shfl_xor_sync(0xffffffffu, v, 1) - __shfl_xor_sync(0xffffffffu, v, 1);
  v += __shfl_xor_sync(0xffffffffu, v, 2) - __shfl_xor_sync(0xffffffffu, v, 2);
  if (kBarrier) __syncthreads();
  slot[t] = -1;
  out[blockIdx.x * 64 + t] = v;
}

int wrong_reads(const std::vector<int>& r) {
  int wrong = 0;
  for (size_t i = 0; i < r.size(); ++i) wrong += r[i] != (static_cast<int>(i % 64) ^ 32);
  return wrong;
}

TEST_F(Strict, WarpAheadShowsAnOverwriteRacingAnotherWarpsRead) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a planted race: the race checker reports it (test_sanitizers.cpp plants its own)";
#endif
  const int blocks = 2;
  DevBuf<int> out(64 * blocks);
  for (auto order : {simt::hooks::ThreadOrder::kAlternating, simt::hooks::ThreadOrder::kInOrder,
                     simt::hooks::ThreadOrder::kReversed}) {
    simt::hooks::set_thread_order(order);
    TW_LAUNCH(read_then_overwrite_kernel<false>, blocks, 64, 0, 0, out.p);
    EXPECT_EQ(wrong_reads(out.download()), 0) << "the queued orders never let a warp run ahead";
  }
  simt::hooks::set_thread_order(simt::hooks::ThreadOrder::kWarpAhead);
  TW_LAUNCH(read_then_overwrite_kernel<false>, blocks, 64, 0, 0, out.p);
  std::vector<int> r = out.download();
  // Ascending block: warp 0 runs ahead and overwrites what warp 1 still reads (all but the
  // lane that ended the barrier and read first); descending block: the other way round.
  EXPECT_EQ(wrong_reads(std::vector<int>(r.begin(), r.begin() + 64)), 31);
  EXPECT_EQ(wrong_reads(std::vector<int>(r.begin() + 64, r.end())), 31);
  TW_LAUNCH(read_then_overwrite_kernel<true>, blocks, 64, 0, 0, out.p);
  EXPECT_EQ(wrong_reads(out.download()), 0);
}

// Within a warp the released lanes resume in the block's direction, and before other warps.
__global__ void resume_order_kernel(int* order, int* next) {
  __syncwarp();
  order[atomicAdd(next, 1)] = threadIdx.x;
}

TEST_F(Strict, WarpAheadResumesTheReleasedLanesFirst) {
  DevBuf<int> order(64), next(1);
  cudaMemset(next.p, 0, sizeof(int));
  simt::hooks::set_thread_order(simt::hooks::ThreadOrder::kWarpAhead);
  TW_LAUNCH(resume_order_kernel, 1, 64, 0, 0, order.p, next.p);
  std::vector<int> o = order.download();
  // Lane 31 ends warp 0's __syncwarp and goes on, then lanes 0..30; only then warp 1 starts.
  std::vector<int> want;
  want.push_back(31);
  for (int t = 0; t < 31; ++t) want.push_back(t);
  want.push_back(63);
  for (int t = 32; t < 63; ++t) want.push_back(t);
  EXPECT_EQ(o, want);
}

}  // namespace
