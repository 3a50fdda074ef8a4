// Execution model: threads, barriers, shared memory, atomics, block order, faults.
#include <algorithm>
#include <numeric>
#include <set>

#include "common.h"

namespace {

using simt_test::DevBuf;
using Exec = simt_test::Device;

__global__ void index_kernel(int* out) {
  // Flattens the 3-D thread and block indices with x fastest, so each of the 12 blocks writes its
  // 24 threads into its own run of slots.
  const int tid = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const int bid = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const int nt = blockDim.x * blockDim.y * blockDim.z;
  out[bid * nt + tid] = bid * 10000 + tid;
}

TEST_F(Exec, EveryThreadOfEveryBlockRunsOnceWithItsIndices) {
  const dim3 grid(3, 2, 2), block(4, 3, 2);
  // A grid of 3 x 2 x 2 = 12 blocks, each of 4 x 3 x 2 = 24 threads.
  const int total = 12 * 24;
  DevBuf<int> out(total);
  TW_LAUNCH(index_kernel, grid, block, 0, 0, out.p);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<int> h = out.download();
  // Every slot holds its own block and thread number, so a skipped thread or a wrong index shows.
  for (int b = 0; b < 12; ++b)
    for (int t = 0; t < 24; ++t) EXPECT_EQ(h[b * 24 + t], b * 10000 + t);
}

// A barrier separates the writes of every thread from the reads of their neighbours.
__global__ void rotate_kernel(const int* in, int* out) {
  // Sized for the largest block of 1024 threads; each thread uses the slot of its own index.
  __shared__ int buf[1024];
  const int t = threadIdx.x;
  buf[t] = in[blockIdx.x * blockDim.x + t];
  // Without this barrier a thread may read its neighbour's slot before the neighbour writes it, as
  // the no-barrier kernel below shows.
  __syncthreads();
  // Thread t reads the slot of t + 1; the last thread wraps to slot 0.
  out[blockIdx.x * blockDim.x + t] = buf[(t + 1) % blockDim.x];
}

// The same without the barrier: a thread reads a neighbour's slot before it is written.
__global__ void rotate_no_barrier_kernel(const int* in, int* out) {
  __shared__ int buf[1024];
  const int t = threadIdx.x;
  buf[t] = in[blockIdx.x * blockDim.x + t];
  out[blockIdx.x * blockDim.x + t] = buf[(t + 1) % blockDim.x];
}

TEST_F(Exec, BarrierOrdersSharedMemoryAndAMissingBarrierShows) {
  const int n = 256, blocks = 3;
  std::vector<int> h(n * blocks);
  std::iota(h.begin(), h.end(), 1);
  DevBuf<int> in(h.size()), out(h.size());
  in.upload(h);
  TW_LAUNCH(rotate_kernel, blocks, n, 0, 0, in.p, out.p);
  std::vector<int> r = out.download();
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < n; ++t) EXPECT_EQ(r[b * n + t], h[b * n + (t + 1) % n]);

#if defined(__SANITIZE_THREAD__)
  // Taken only when built with the thread sanitizer, which would report the planted race.
  GTEST_SKIP() << "a planted race: the race checker reports it (test_sanitizers.cpp plants its own)";
#endif
  TW_LAUNCH(rotate_no_barrier_kernel, blocks, n, 0, 0, in.p, out.p);
  r = out.download();
  int wrong = 0;
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < n; ++t) wrong += r[b * n + t] != h[b * n + (t + 1) % n];
  // Under the default thread order set by Device::reset, some threads read their neighbour's slot
  // before it is written, so at least one result must differ.
  EXPECT_GT(wrong, 0);
}

__global__ void barrier_reductions_kernel(int* out) {
  const int t = threadIdx.x;
  // Each barrier reduction's result is stored per thread, in five rows of blockDim.x.
  out[0 * blockDim.x + t] = __syncthreads_count(t % 3 == 0);
  out[1 * blockDim.x + t] = __syncthreads_and(t < 1000);
  out[2 * blockDim.x + t] = __syncthreads_and(t != 5);
  out[3 * blockDim.x + t] = __syncthreads_or(t == 77);
  out[4 * blockDim.x + t] = __syncthreads_or(0);
}

TEST_F(Exec, BarrierReductions) {
  const int n = 200;
  DevBuf<int> out(5 * n);
  TW_LAUNCH(barrier_reductions_kernel, 1, n, 0, 0, out.p);
  std::vector<int> r = out.download();
  for (int t = 0; t < n; ++t) {
    // Of threads 0-199, the 67 with t % 3 == 0 are counted. All threads are below 1000, thread 5
    // fails the second and, thread 77 satisfies the first or, and the or of 0 is 0.
    EXPECT_EQ(r[t], 67);
    EXPECT_EQ(r[n + t], 1);
    EXPECT_EQ(r[2 * n + t], 0);
    EXPECT_EQ(r[3 * n + t], 1);
    EXPECT_EQ(r[4 * n + t], 0);
  }
}

// Threads that exit early do not hold up the barrier of the others.
__global__ void early_exit_kernel(int* out, int limit) {
  __shared__ int s[512];
  const int t = threadIdx.x;
  // Threads 300-511 exit before the barrier, which waits only for threads still running.
  if (t >= limit) return;
  s[t] = t;
  __syncthreads();
  // Thread t reads the slot thread 299 - t wrote, so the barrier must have waited for all 300.
  out[t] = s[limit - 1 - t];
}

TEST_F(Exec, ExitedThreadsDoNotBlockBarriers) {
  DevBuf<int> out(512);
  TW_LAUNCH(early_exit_kernel, 1, 512, 0, 0, out.p, 300);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int> r = out.download();
  for (int t = 0; t < 300; ++t) EXPECT_EQ(r[t], 299 - t);
}

// Each block sums its own slice through shared memory; blocks never see each other's values.
__global__ void block_sum_kernel(const int* in, int* out) {
  __shared__ int s[128];
  const int t = threadIdx.x;
  // Block b's values are b * 1000 plus i % 7, so reading another block's shared slots would change
  // the sum.
  s[t] = in[blockIdx.x * 128 + t];
  __syncthreads();
  // A halving tree: each step adds the upper half into the lower. The barrier after each step
  // keeps the next one from reading unfinished sums, and s[0] ends with all 128 values.
  for (int w = 64; w > 0; w >>= 1) {
    if (t < w) s[t] += s[t + w];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = s[0];
}

TEST_F(Exec, SharedMemoryIsPerBlock) {
  const int blocks = 16;
  std::vector<int> h(blocks * 128);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<int>(i / 128) * 1000 + static_cast<int>(i % 7);
  DevBuf<int> in(h.size()), out(blocks);
  in.upload(h);
  for (auto order : {simt::hooks::BlockOrder::kInOrder, simt::hooks::BlockOrder::kReversed,
                     simt::hooks::BlockOrder::kShuffled}) {
    // The seed matters only for the shuffled order.
    simt::hooks::set_block_order(order, 7);
    TW_LAUNCH(block_sum_kernel, blocks, 128, 0, 0, in.p, out.p);
    std::vector<int> r = out.download();
    for (int b = 0; b < blocks; ++b) {
      int want = 0;
      for (int t = 0; t < 128; ++t) want += h[b * 128 + t];
      EXPECT_EQ(r[b], want) << "block " << b;
    }
  }
}

__global__ void dynamic_smem_kernel(float* out, int n) {
  // The block's dynamic shared buffer, sized by the launch's shared-memory argument: here n
  // floats.
  float* s = tarnwick::port::dynamic_smem<float>();
  const int t = threadIdx.x;
  out[blockIdx.x * n + t] = s[t];  // read before any write: poison
  // Keeps any thread from writing a slot that another thread has yet to read as poison.
  __syncthreads();
  s[t] = static_cast<float>(blockIdx.x * 100 + t);
  __syncthreads();
  // The second half of out holds the slots in reverse; for block 1, thread 0 reads s[63] = 163.
  out[(gridDim.x + blockIdx.x) * n + t] = s[n - 1 - t];
}

TEST_F(Exec, DynamicSharedMemoryIsPoisonedAtBlockStart) {
  const int n = 64, blocks = 2;
  DevBuf<float> out(2 * blocks * n);
  TW_LAUNCH(dynamic_smem_kernel, blocks, n, n * sizeof(float), 0, out.p, n);
  std::vector<float> r = out.download();
  // Poisoned floats read as NaN.
  for (int i = 0; i < blocks * n; ++i) EXPECT_TRUE(std::isnan(r[i])) << i;
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < n; ++t) EXPECT_EQ(r[(blocks + b) * n + t], static_cast<float>(b * 100 + n - 1 - t));
}

// A helper with its own static shared scratch, as block reductions have.
__device__ float helper_stale_read(int t) {
  // A device function's static shared memory is also poisoned at each block start. The 1.0f
  // written below would otherwise carry into the next block.
  __shared__ float scratch[64];
  const float seen = scratch[t];  // not written yet in this block
  scratch[t] = 1.0f;
  return seen;
}

__global__ void static_smem_kernel(float* out) {
  __shared__ float s[64];
  const int t = threadIdx.x;
  out[blockIdx.x * 128 + t] = s[t];  // read before any write: poison, also in later blocks
  out[blockIdx.x * 128 + 64 + t] = helper_stale_read(t);
  __syncthreads();
  // Written after the reads, so without poison the next block would see this block's index.
  s[t] = static_cast<float>(blockIdx.x);
}

TEST_F(Exec, StaticSharedMemoryIsPoisonedAtBlockStart) {
  DevBuf<float> out(3 * 128);
  TW_LAUNCH(static_smem_kernel, 3, 64, 0, 0, out.p);
  std::vector<float> r = out.download();
  for (int i = 0; i < 3 * 128; ++i) EXPECT_TRUE(std::isnan(r[i])) << i;
  simt::hooks::set_poison(false, true);  // without poison, later blocks see what earlier ones left
  TW_LAUNCH(static_smem_kernel, 3, 64, 0, 0, out.p);
  r = out.download();
  // Blocks run in order after Device::reset. Block 1 reads s[5] as the 0.0f block 0 left, and
  // block 2's helper reads the 1.0f block 1 left.
  EXPECT_EQ(r[128 + 5], 0.0f);
  EXPECT_EQ(r[2 * 128 + 64 + 5], 1.0f);
}

__global__ void order_kernel(int* ticket, int* order) {
  // One ticket per block, taken by thread 0: order[k] is the block that took ticket k.
  if (threadIdx.x == 0) order[atomicAdd(ticket, 1)] = static_cast<int>(blockIdx.x);
}

TEST_F(Exec, BlockOrderCanBeReversedAndShuffled) {
  const int blocks = 50;
  DevBuf<int> ticket(1), order(blocks);
  auto run = [&](simt::hooks::BlockOrder o, uint64_t seed) {
    simt::hooks::set_block_order(o, seed);
    // The ticket must start at 0 for each run.
    EXPECT_EQ(cudaMemset(ticket.p, 0, sizeof(int)), cudaSuccess);
    TW_LAUNCH(order_kernel, blocks, 32, 0, 0, ticket.p, order.p);
    return order.download();
  };
  std::vector<int> in_order = run(simt::hooks::BlockOrder::kInOrder, 0);
  std::vector<int> reversed = run(simt::hooks::BlockOrder::kReversed, 0);
  std::vector<int> shuffled1 = run(simt::hooks::BlockOrder::kShuffled, 1);
  std::vector<int> shuffled2 = run(simt::hooks::BlockOrder::kShuffled, 2);
  std::vector<int> shuffled1b = run(simt::hooks::BlockOrder::kShuffled, 1);
  for (int i = 0; i < blocks; ++i) {
    EXPECT_EQ(in_order[i], i);
    EXPECT_EQ(reversed[i], blocks - 1 - i);
  }
  std::vector<int> sorted = shuffled1;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, in_order);  // a permutation
  // Seed 1 must give a permutation other than the identity, and one different from seed 2's.
  EXPECT_NE(shuffled1, in_order);
  EXPECT_NE(shuffled1, shuffled2);
  EXPECT_EQ(shuffled1, shuffled1b);  // the seed decides
}

// "Last block takes a ticket": works in every block order.
__global__ void last_block_kernel(const int* in, int* partial, unsigned* ticket, int* total) {
  // Shared, so that every thread of the block can learn whether its block was last; only thread 0
  // uses it here.
  __shared__ bool last;
  if (threadIdx.x == 0) {
    partial[blockIdx.x] = in[blockIdx.x];
    // Orders the partial write before the ticket, so the block that takes the last ticket can see
    // every partial.
    __threadfence();
    // atomicAdd returns the old count, so only the block that sees gridDim.x - 1 arrived last; of
    // 33 blocks, the 33rd sees 32.
    last = atomicAdd(ticket, 1u) == gridDim.x - 1;
  }
  // Thread 0's write to last must be visible to the whole block before any thread tests it.
  __syncthreads();
  if (last && threadIdx.x == 0) {
    __threadfence();  // the ticket, a relaxed atomic, acquires the partials only with it
    int s = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) s += partial[b];
    *total = s;
  }
}

TEST_F(Exec, LastBlockTicketInAnyOrder) {
  const int blocks = 33;
  std::vector<int> h(blocks);
  std::iota(h.begin(), h.end(), 5);
  DevBuf<int> in(blocks), partial(blocks), total(1);
  DevBuf<unsigned> ticket(1);
  in.upload(h);
  for (uint64_t seed = 0; seed < 3; ++seed) {
    simt::hooks::set_block_order(simt::hooks::BlockOrder::kShuffled, seed);
    // The ticket restarts at 0 for each seed.
    cudaMemset(ticket.p, 0, sizeof(unsigned));
    TW_LAUNCH(last_block_kernel, blocks, 64, 0, 0, in.p, partial.p, ticket.p, total.p);
    // 5 + 6 + ... + 37 = 693, whichever block ends last.
    EXPECT_EQ(total.download()[0], std::accumulate(h.begin(), h.end(), 0));
  }
}

__global__ void atomics_kernel(int* i, unsigned* u, unsigned long long* ull, float* f, double* d, int* mx, int* mn,
                               unsigned* bits_or, unsigned* bits_and, int* cas, int* exch) {
  // Global thread index 0-255, over 4 blocks of 64.
  const int t = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  __shared__ int local;
  // Thread 0 clears the shared counter, and the barrier keeps every increment after the clear.
  if (threadIdx.x == 0) local = 0;
  __syncthreads();
  atomicAdd(&local, 1);
  atomicAdd(i, 1);
  atomicAdd(u, 2u);
  atomicAdd(ull, 3ull);
  atomicAdd(f, 0.5f);
  atomicAdd(d, 0.25);
  atomicMax(mx, t);
  atomicMin(mn, -t);
  // t % 32 covers every bit across the 256 threads. The next line's t % 16 clears bits 0-15 only,
  // leaving 0xffff0000.
  atomicOr(bits_or, 1u << (t % 32));
  atomicAnd(bits_and, ~(1u << (t % 16)));
  int seen = atomicAdd(cas, 0), assumed;  // an atomic read: others update it concurrently
  // Retries until the swap meets the value it read, so each thread adds exactly 1 and cas ends at
  // 256.
  do {
    assumed = seen;
    seen = atomicCAS(cas, assumed, assumed + 1);
  } while (seen != assumed);
  atomicExch(exch, 42);
  // After the barrier local is 64 in each block, so each thread 0 adds 64000 and i ends at 256 + 4
  // * 64000.
  __syncthreads();
  if (threadIdx.x == 0) atomicAdd(i, local * 1000);
}

TEST_F(Exec, AtomicsOnGlobalAndSharedMemory) {
  DevBuf<int> i(1), mx(1), mn(1), cas(1), exch(1);
  DevBuf<unsigned> u(1), bor(1), band(1);
  DevBuf<unsigned long long> ull(1);
  DevBuf<float> f(1);
  DevBuf<double> d(1);
  for (void* p : {(void*)i.p, (void*)mx.p, (void*)mn.p, (void*)cas.p, (void*)exch.p, (void*)u.p, (void*)bor.p,
                  (void*)ull.p, (void*)f.p, (void*)d.p})
    cudaMemset(p, 0, 8 > sizeof(int) ? sizeof(int) : 8);
  cudaMemset(ull.p, 0, 8);
  cudaMemset(d.p, 0, 8);
  // All bits start set, so the and-atomics can only clear bits 0-15.
  cudaMemset(band.p, 0xff, 4);
  const int blocks = 4, threads = 64, total = blocks * threads;
  TW_LAUNCH(atomics_kernel, blocks, threads, 0, 0, i.p, u.p, ull.p, f.p, d.p, mx.p, mn.p, bor.p, band.p, cas.p,
            exch.p);
  EXPECT_EQ(i.download()[0], total + blocks * threads * 1000);
  EXPECT_EQ(u.download()[0], 2u * total);
  EXPECT_EQ(ull.download()[0], 3ull * total);
  EXPECT_EQ(f.download()[0], 0.5f * total);
  EXPECT_EQ(d.download()[0], 0.25 * total);
  // The max of t is 255 and the min of -t is -255, both starting from 0.
  EXPECT_EQ(mx.download()[0], total - 1);
  EXPECT_EQ(mn.download()[0], -(total - 1));
  EXPECT_EQ(bor.download()[0], 0xffffffffu);
  EXPECT_EQ(band.download()[0], 0xffff0000u);
  EXPECT_EQ(cas.download()[0], total);
  EXPECT_EQ(exch.download()[0], 42);
}

// ---- launch configuration checks
__global__ void noop_kernel() {}

TEST_F(Exec, LaunchConfigurationChecks) {
  struct Case {
    dim3 grid, block;
    size_t smem;
    bool ok;
  };
  // The checked limits are at most 1024 threads per block and 64 in z, no zero dimension, grid y
  // and z up to 65535, and 48 KiB of dynamic shared memory by default. The 2 x 1024 case fails on
  // its 2048 threads.
  const Case cases[] = {
      {1, 1024, 0, true},           {1, 1025, 0, false},          {1, 0, 0, false},
      {1, dim3(32, 32, 1), 0, true}, {1, dim3(1, 1, 64), 0, true}, {1, dim3(1, 1, 65), 0, false},
      {1, dim3(2, 1024, 1), 0, false}, {0, 32, 0, false},          {dim3(1, 3, 0), 1, 0, false},
      {dim3(1, 65536, 1), 1, 0, false}, {dim3(1, 1, 65536), 1, 0, false}, {1, 32, 48 * 1024, true},
      {1, 32, 48 * 1024 + 1, false},
  };
  for (const Case& c : cases) {
    // Counts restart per case, so the launch count below belongs to this case.
    simt::hooks::reset_counters();
    TW_LAUNCH(noop_kernel, c.grid, c.block, c.smem, 0);
    cudaError_t e = cudaGetLastError();
    EXPECT_EQ(e, c.ok ? cudaSuccess : cudaErrorInvalidConfiguration)
        << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " / " << c.block.x << "x" << c.block.y << "x"
        << c.block.z << " smem " << c.smem;
    // A rejected launch is not counted as a launch.
    EXPECT_EQ(simt::hooks::kernel_counts("noop_kernel", true).launches, c.ok ? 1u : 0u);
  }
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
}

TEST_F(Exec, LargestGridsAreAccepted) {
  // Grids of 2^31-1 or 65535^2 blocks would take long to run: check them through a capture.
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  // Grid x up to 2^31 - 1 is accepted; 2^31, below, is not.
  TW_LAUNCH(noop_kernel, dim3(0x7fffffffu), 1, 0, s);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  TW_LAUNCH(noop_kernel, dim3(1, 65535, 65535), 1, 0, s);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  TW_LAUNCH(noop_kernel, dim3(0x80000000u), 1, 0, s);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  cudaGraph_t g = nullptr;
  EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorStreamCaptureInvalidated);  // a failed launch invalidates
  cudaStreamDestroy(s);
}

__global__ void big_smem_kernel(float* out) {
  float* s = tarnwick::port::dynamic_smem<float>();
  s[threadIdx.x] = 1.0f;
  __syncthreads();
  out[threadIdx.x] = s[threadIdx.x];
}

TEST_F(Exec, RaisedDynamicSharedMemoryLimit) {
  DevBuf<float> out(32);
  // 96 KiB is above the default 48 KiB limit until the attribute raises it.
  TW_LAUNCH(big_smem_kernel, 1, 32, 96 * 1024, 0, out.p);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaFuncSetAttribute(big_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 98304), cudaSuccess);
  TW_LAUNCH(big_smem_kernel, 1, 32, 96 * 1024, 0, out.p);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.download()[5], 1.0f);
  // One byte above the raised limit of 98304 bytes (96 KiB) fails again.
  TW_LAUNCH(big_smem_kernel, 1, 32, 98304 + 1, 0, out.p);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  // The attribute itself cannot exceed 99 KiB.
  EXPECT_EQ(cudaFuncSetAttribute(big_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 99 * 1024 + 1),
            cudaErrorInvalidValue);
  (void)cudaGetLastError();
}

// ---- faults
__global__ void barrier_deadlock_kernel(int* out) {
  // Lanes 0-15 sync among themselves and pass. Lanes 16-31 wait at the block barrier for threads
  // that never reach it, and lanes 0-15 then wait at a full-mask shuffle for lanes 16-31, so each
  // half waits on the other.
  if (threadIdx.x < 16) {
    __syncwarp(0x0000ffffu);
  } else {
    __syncthreads();  // the first 16 threads never get here but do not exit either
  }
  if (threadIdx.x < 16) {
    __shared__ int dummy;
    __shfl_sync(0xffffffffu, 1, 0);  // waits for lanes stuck at the barrier
    dummy = 0;
    (void)dummy;
  }
  out[threadIdx.x] = 1;
}

__global__ void trap_kernel(int* out) {
  // Thread 3 of block 1 traps, which faults the grid.
  if (blockIdx.x == 1 && threadIdx.x == 3) __trap();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 7;
}

TEST_F(Exec, DeadlockIsReportedAsAnErrorNotAHang) {
  DevBuf<int> out(32);
  TW_LAUNCH(barrier_deadlock_kernel, 1, 32, 0, 0, out.p);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the launch itself succeeded
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_NE(simt::hooks::last_fault().find("deadlock"), std::string::npos) << simt::hooks::last_fault();
  // Sticky: every later call fails with it until the context is reset.
  void* p = nullptr;
  // Even an allocation fails with the sticky error, and reading the last error does not clear it.
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  // Clears the sticky error and the faulted context.
  simt::hooks::reset_device();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // The device works again, with fresh fibers.
  TW_LAUNCH(rotate_kernel, 1, 32, 0, 0, out.p, out.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(Exec, TrapStopsTheGridAndLaterKernelsDoNotRun) {
  DevBuf<int> out(4 * 32);
  cudaMemset(out.p, 0, 4 * 32 * sizeof(int));
  TW_LAUNCH(trap_kernel, 4, 32, 0, 0, out.p);
  // The launch call itself returns no error; the fault shows in the calls below.
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  TW_LAUNCH(index_kernel, 1, 32, 0, 0, out.p);  // not run: the context has faulted
  EXPECT_EQ(simt::hooks::kernel_counts("index_kernel", true).runs, 0u);
  std::vector<int> h(4 * 32);
  // Copies fail with the sticky fault until the reset.
  EXPECT_EQ(cudaMemcpy(h.data(), out.p, h.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaErrorLaunchFailure);
  simt::hooks::reset_device();
  h = out.download();
  EXPECT_EQ(h[0], 7);       // block 0 ran
  EXPECT_EQ(h[2 * 32], 0);  // blocks after the trap did not
}

TEST_F(Exec, LaunchCountersByName) {
  DevBuf<int> out(64);
  TW_LAUNCH(index_kernel, 2, 32, 0, 0, out.p);
  // The parentheses make a different name string, so the exact lookup counts this launch apart.
  TW_LAUNCH((index_kernel), 1, 32, 0, 0, out.p);
  EXPECT_EQ(simt::hooks::kernel_counts("index_kernel", true).launches, 1u);
  EXPECT_EQ(simt::hooks::kernel_counts("(index_kernel)", true).launches, 1u);
  // Without the exact flag, both spellings count under index_kernel.
  EXPECT_EQ(simt::hooks::kernel_counts("index_kernel", false).launches, 2u);
  // Totals since the last reset: two launches and two kernel runs, whatever their grids.
  EXPECT_EQ(simt::hooks::counters().launches, 2u);
  EXPECT_EQ(simt::hooks::counters().kernel_runs, 2u);
}

// 32 KiB of static shared memory leaves 16 KiB of dynamic under the default 48 KiB.
__global__ void static_plus_dynamic_smem_kernel(float* out) {
  // 8192 floats take 32768 bytes of static shared memory, which leaves 16384 of the default 48 KiB
  // for the dynamic part, as the attributes report.
  __shared__ float tile[8192];
  float* dyn = tarnwick::port::dynamic_smem<float>();
  tile[threadIdx.x] = 2.0f;
  dyn[threadIdx.x] = 3.0f;
  __syncthreads();
  out[threadIdx.x] = tile[(threadIdx.x + 1) % blockDim.x] + dyn[threadIdx.x];
}

TEST_F(Exec, StaticSharedMemoryCountsTowardTheLimits) {
  DevBuf<float> out(32);
  cudaFuncAttributes fa;
  ASSERT_EQ(cudaFuncGetAttributes(&fa, reinterpret_cast<const void*>(static_plus_dynamic_smem_kernel)), cudaSuccess);
  EXPECT_EQ(fa.sharedSizeBytes, 32768u);
  EXPECT_EQ(fa.maxDynamicSharedSizeBytes, 16384);
  TW_LAUNCH(static_plus_dynamic_smem_kernel, 1, 32, 16 * 1024, 0, out.p);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Thread 0 reads tile[1] = 2 plus dyn[0] = 3.
  EXPECT_EQ(out.download()[0], 5.0f);
  TW_LAUNCH(static_plus_dynamic_smem_kernel, 1, 32, 16 * 1024 + 4, 0, out.p);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  // Raised, the dynamic part may grow until both together reach 99 KiB.
  EXPECT_EQ(cudaFuncSetAttribute(static_plus_dynamic_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 67 * 1024 + 4),
            cudaErrorInvalidValue);
  (void)cudaGetLastError();
  // 67 KiB dynamic plus 32 KiB static is exactly 99 KiB; 4 bytes more were refused above.
  ASSERT_EQ(cudaFuncSetAttribute(static_plus_dynamic_smem_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 67 * 1024),
            cudaSuccess);
  TW_LAUNCH(static_plus_dynamic_smem_kernel, 1, 32, 67 * 1024, 0, out.p);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  TW_LAUNCH(static_plus_dynamic_smem_kernel, 1, 32, 67 * 1024 + 4, 0, out.p);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

// Every atomic returns the value it replaced.
__global__ void atomic_old_values_kernel(unsigned* tickets, unsigned* counter, long long* olds) {
  // Each of the 288 threads takes a ticket; sorted, they must be 0-287 with no repeats.
  tickets[blockIdx.x * blockDim.x + threadIdx.x] = atomicAdd(counter, 1u);
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  float f = 1.5f;
  double d = 2.5;
  int i = 5;
  unsigned u = 3, w = 7;
  unsigned long long ull = 10;
  olds[0] = static_cast<long long>(atomicAdd(&f, 1.0f) * 10);  // 15, f = 2.5
  olds[1] = static_cast<long long>(atomicAdd(&d, 1.0) * 10);   // 25
  olds[2] = atomicMax(&i, 9);                                  // 5, i = 9
  olds[3] = atomicMin(&i, 4);                                  // 9, i = 4
  olds[4] = atomicExch(&i, -1);                                // 4, i = -1
  olds[5] = atomicCAS(&i, 0, 8);                               // -1, unchanged
  olds[6] = atomicCAS(&i, -1, 8);                              // -1, i = 8
  // atomicInc stores 0 when the old value is at least the limit (3 >= 3). atomicDec stores the
  // limit when the old value is 0 or above the limit.
  olds[7] = atomicInc(&u, 3u);                                 // 3, wraps: u = 0
  olds[8] = atomicDec(&u, 5u);                                 // 0, wraps: u = 5
  olds[9] = atomicOr(&w, 8u);                                  // 7, w = 15
  olds[10] = atomicAnd(&w, 6u);                                // 15, w = 6
  olds[11] = static_cast<long long>(atomicAdd(&ull, 5ull));    // 10
  // Packs the final f, i, u and w (as 25, 8, 5 and 6) into one number.
  olds[12] = static_cast<long long>(f * 10) * 1000000 + i * 10000 + u * 100 + w;
}

TEST_F(Exec, AtomicsReturnTheOldValue) {
  const int blocks = 3, threads = 96;
  DevBuf<unsigned> tickets(blocks * threads), counter(1);
  DevBuf<long long> olds(13);
  cudaMemset(counter.p, 0, sizeof(unsigned));
  TW_LAUNCH(atomic_old_values_kernel, blocks, threads, 0, 0, tickets.p, counter.p, olds.p);
  std::vector<unsigned> t = tickets.download();
  std::sort(t.begin(), t.end());
  for (unsigned k = 0; k < t.size(); ++k) EXPECT_EQ(t[k], k);
  const std::vector<long long> want = {15, 25, 5, 9, 4, -1, -1, 3, 0, 7, 15, 10, 25 * 1000000 + 8 * 10000 + 5 * 100 + 6};
  EXPECT_EQ(olds.download(), want);
}

// Thread 0 publishes a value that the others read without a barrier: with ascending order the
// writer always runs first and the bug would never show.
__global__ void leader_no_barrier_kernel(int* out) {
  __shared__ int value;
  if (threadIdx.x == 0) value = 42;
  // Readers other than thread 0 race with its write, so what they see depends on the order the
  // threads run in.
  out[blockIdx.x * blockDim.x + threadIdx.x] = value;
}

TEST_F(Exec, AMissingBarrierShowsWhicheverThreadWrites) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a planted race: the race checker reports it (test_sanitizers.cpp plants its own)";
#endif
  const int n = 64, blocks = 2;
  DevBuf<int> out(n * blocks);
  TW_LAUNCH(leader_no_barrier_kernel, blocks, n, 0, 0, out.p);  // default: alternating
  std::vector<int> r = out.download();
  int wrong = 0;
  for (int t = 0; t < n; ++t) EXPECT_EQ(r[t], 42);  // ascending block: the writer ran first
  for (int t = 0; t < n; ++t) wrong += r[n + t] != 42;
  EXPECT_EQ(wrong, n - 1);  // descending block: every reader but thread 0 saw poison

  simt::hooks::set_thread_order(simt::hooks::ThreadOrder::kReversed);
  TW_LAUNCH(leader_no_barrier_kernel, 1, n, 0, 0, out.p);
  // Reversed, thread 63 runs before thread 0 and reads the poison value -1.
  EXPECT_EQ(out.download()[n - 1], -1);
  simt::hooks::set_thread_order(simt::hooks::ThreadOrder::kInOrder);
  TW_LAUNCH(leader_no_barrier_kernel, blocks, n, 0, 0, out.p);
  r = out.download();
  // In order, thread 0 writes first in every block, so all 128 threads read 42.
  EXPECT_EQ(std::count(r.begin(), r.end(), 42), n * blocks);
}

}  // namespace
