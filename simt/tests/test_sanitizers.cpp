// Planted faults that the sanitizer builds must report (TARNWICK_SANITIZE=address or thread);
// in a normal build these tests do not exist. Each runs in a death-test child process.
#include "common.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using simt_test::DevBuf;
using Sanitized = simt_test::Device;

// Runs `body` and leaves the child process through exit handlers, where ThreadSanitizer
// reports its exit status.
template <class F>
void run_and_exit(F body) {
  body();
  std::exit(0);
}

#if defined(__SANITIZE_ADDRESS__)
__global__ void write_one_past_kernel(float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i <= n) out[i] = 1.0f;  // planted: <= instead of <
}

TEST_F(Sanitized, AWriteOnePastADeviceBufferIsReported) {
  DevBuf<float> out(250);  // 1000 bytes: the red zone starts right after them
  TW_LAUNCH(write_one_past_kernel, 1, 256, 0, 0, out.p, 249);  // in bounds: fine
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_DEATH(TW_LAUNCH(write_one_past_kernel, 1, 256, 0, 0, out.p, 250), "heap-buffer-overflow");
}

__global__ void store_vector_kernel(float* out, int offset) {
  reinterpret_cast<float4*>(out + offset)[threadIdx.x] = make_float4(1.0f, 2.0f, 3.0f, 4.0f);
}

TEST_F(Sanitized, AMisalignedVectorStoreIsReported) {
  DevBuf<float> out(256);
  TW_LAUNCH(store_vector_kernel, 1, 8, 0, 0, out.p, 4);  // 16-byte aligned: fine
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_DEATH(TW_LAUNCH(store_vector_kernel, 1, 8, 0, 0, out.p, 1), "misaligned address");
}

__global__ void deep_stack_kernel(int* out) {
  volatile int local[2048];  // 8 KiB of stack per CUDA thread, touched from both ends
  local[0] = threadIdx.x;
  local[2047] = threadIdx.x;
  __syncthreads();
  out[threadIdx.x] = local[0] + local[2047];
}

// Stack use across fiber switches is clean: every switch names the stack it goes to.
TEST_F(Sanitized, FiberStacksAreKnownToTheSanitizer) {
  DevBuf<int> out(256);
  TW_LAUNCH(deep_stack_kernel, 2, 256, 0, 0, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.download()[255], 510);
}
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer reports races at exit with status 66.
constexpr int kRaceExit = 66;

// A race the checker reports between two CUDA threads, both accesses in `kernel`. Death tests
// run in a fresh process ("threadsafe" style): in a forked child the checker stops seeing the
// host's synchronisation and would report host accesses made before the fork instead.
std::string race_in(const char* kernel) {
  const std::string access = std::string(" by thread T[0-9]+:[[:space:]]*#0 [^\n]*") + kernel;
  return "WARNING: ThreadSanitizer: data race[^\n]*[[:space:]]*[A-Z][a-z]+ of size [0-9]+ at 0x[0-9a-f]+" + access +
         ".*Previous [a-z]+ of size [0-9]+ at 0x[0-9a-f]+" + access;
}

class RaceChecked : public simt_test::Device {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    simt_test::Device::SetUp();
  }
};

template <bool kAtomic>
__global__ void shared_counter_kernel(int* out) {
  __shared__ int count;
  if (threadIdx.x == 0) count = 0;
  __syncthreads();
  if (kAtomic) {
    atomicAdd(&count, 1);
  } else {
    count += 1;  // planted: a plain read-modify-write of a shared counter
  }
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = count;
}

TEST_F(RaceChecked, APlainIncrementOfASharedCounterIsARace) {
  DevBuf<int> out(2);
  TW_LAUNCH(shared_counter_kernel<true>, 2, 64, 0, 0, out.p);  // atomics: no report
  EXPECT_EQ(out.download()[1], 64);
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(shared_counter_kernel<false>, 1, 64, 0, 0, out.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), race_in("shared_counter_kernel"));
}

template <int kSync>  // 0: none (planted), 1: __syncthreads, 2: __syncwarp, 3: a shuffle
__global__ void exchange_kernel(int* out) {
  __shared__ int slot[32];
  const int t = threadIdx.x;
  slot[t] = t * 3;
  int extra = 0;
  if (kSync == 1) __syncthreads();
  if (kSync == 2) __syncwarp();
  if (kSync == 3) extra = __shfl_xor_sync(0xffffffffu, t, 1) - (t ^ 1);
  out[t] = slot[t ^ 1] + extra;
}

TEST_F(RaceChecked, AMissingBarrierBetweenWriteAndReadIsARace) {
  DevBuf<int> out(32);
  TW_LAUNCH(exchange_kernel<1>, 1, 32, 0, 0, out.p);  // barriers, warp collectives: no report
  TW_LAUNCH(exchange_kernel<2>, 1, 32, 0, 0, out.p);
  TW_LAUNCH(exchange_kernel<3>, 1, 32, 0, 0, out.p);
  EXPECT_EQ(out.download()[4], 15);
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(exchange_kernel<0>, 1, 32, 0, 0, out.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), race_in("exchange_kernel"));
}

// A thread that passed a barrier must not see as ordered what another thread wrote after it:
// the barrier's happens-before covers only what came before it.
__global__ void after_barrier_kernel(int* out) {
  __shared__ int v[64];
  const int t = threadIdx.x;
  v[t] = t;
  __syncthreads();
  v[t] = -t;             // every thread rewrites its own slot ...
  out[t] = v[63 - t];    // ... planted: while another thread reads it, with no second barrier
}

TEST_F(RaceChecked, ABarrierOrdersOnlyWhatCameBeforeIt) {
  DevBuf<int> out(64);
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(after_barrier_kernel, 1, 64, 0, 0, out.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), race_in("after_barrier_kernel"));
}

// A kernel without barriers: every thread still is its own thread to the checker.
template <bool kAtomic>
__global__ void count_ids_kernel(const int* ids, int n, int* counts) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (kAtomic) {
    atomicAdd(&counts[ids[i]], 1);
  } else {
    counts[ids[i]] += 1;  // planted: equal ids update one counter
  }
}

TEST_F(RaceChecked, APlainUpdateByTwoThreadsOfABarrierFreeBlockIsARace) {
  std::vector<int> ids = {3, 1, 3, 0, 2, 3, 1, 0};
  DevBuf<int> d_ids(8), counts(4);
  d_ids.upload(ids);
  ASSERT_EQ(cudaMemset(counts.p, 0, 4 * sizeof(int)), cudaSuccess);
  TW_LAUNCH(count_ids_kernel<true>, 1, 8, 0, 0, d_ids.p, 8, counts.p);  // atomics: no report
  EXPECT_EQ(counts.download()[3], 3);
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(count_ids_kernel<false>, 1, 8, 0, 0, d_ids.p, 8, counts.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), race_in("count_ids_kernel"));
}

// One thread per block updates a total and a bitmap word that every block shares: within a
// block nothing races, between blocks only atomics are safe.
template <bool kAtomic>
__global__ void shared_total_kernel(float* total, unsigned* bits) {
  if (threadIdx.x != 0) return;
  if (kAtomic) {
    atomicAdd(total, 1.0f);
    atomicOr(bits, 1u << blockIdx.x);
  } else {
    *total += 1.0f;            // planted: += instead of atomicAdd
    *bits |= 1u << blockIdx.x;  // planted: |= instead of atomicOr
  }
}

template <bool kAtomic>
__global__ void shared_bits_kernel(unsigned* bits) {
  if (threadIdx.x != 0) return;
  if (kAtomic) {
    atomicOr(bits, 1u << blockIdx.x);
  } else {
    *bits |= 1u << blockIdx.x;  // planted: |= instead of atomicOr
  }
}

TEST_F(RaceChecked, APlainUpdateOfOneAddressFromTwoBlocksIsARace) {
  DevBuf<float> total(1);
  DevBuf<unsigned> bits(1);
  ASSERT_EQ(cudaMemset(total.p, 0, sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemset(bits.p, 0, sizeof(unsigned)), cudaSuccess);
  TW_LAUNCH(shared_total_kernel<true>, 4, 64, 0, 0, total.p, bits.p);  // atomics: no report
  TW_LAUNCH(shared_bits_kernel<true>, 4, 64, 0, 0, bits.p);
  EXPECT_EQ(total.download()[0], 4.0f);
  EXPECT_EQ(bits.download()[0], 15u);
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(shared_total_kernel<false>, 2, 64, 0, 0, total.p, bits.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), race_in("shared_total_kernel"));
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(shared_bits_kernel<false>, 2, 64, 0, 0, bits.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), race_in("shared_bits_kernel"));
}

// Last-block reduction: every block publishes a partial sum and takes a ticket; the block with
// the last ticket fences and adds the partials. kFence 0: no fence before the ticket (planted),
// 1: __threadfence, 2: __threadfence_block (planted: it orders nothing between blocks).
template <int kFence>
__global__ void ticket_sum_kernel(const float* x, float* partial, unsigned* ticket, float* out) {
  __shared__ float sh[64];
  __shared__ bool last;
  sh[threadIdx.x] = x[blockIdx.x * blockDim.x + threadIdx.x];
  __syncthreads();
  if (threadIdx.x == 0) {
    float s = 0.0f;
    for (int i = 0; i < 64; ++i) s += sh[i];
    partial[blockIdx.x] = s;
    if (kFence == 1) __threadfence();
    if (kFence == 2) __threadfence_block();
    last = atomicAdd(ticket, 1u) == gridDim.x - 1;
  }
  __syncthreads();
  if (last && threadIdx.x == 0) {
    __threadfence();
    float s = 0.0f;
    for (unsigned b = 0; b < gridDim.x; ++b) s += partial[b];
    *out = s;
    *ticket = 0;
  }
}

TEST_F(RaceChecked, ALastBlockTicketWithoutAFenceIsARace) {
  std::vector<float> x(4 * 64, 0.5f);
  DevBuf<float> d_x(x.size()), partial(4), out(1);
  d_x.upload(x);
  DevBuf<unsigned> ticket(1);
  ASSERT_EQ(cudaMemset(ticket.p, 0, sizeof(unsigned)), cudaSuccess);
  TW_LAUNCH(ticket_sum_kernel<1>, 4, 64, 0, 0, d_x.p, partial.p, ticket.p, out.p);  // fenced: no report
  EXPECT_EQ(out.download()[0], 128.0f);
  for (int fence : {0, 2}) {
    EXPECT_EXIT(run_and_exit([&] {
                  if (fence == 0) TW_LAUNCH(ticket_sum_kernel<0>, 4, 64, 0, 0, d_x.p, partial.p, ticket.p, out.p);
                  if (fence == 2) TW_LAUNCH(ticket_sum_kernel<2>, 4, 64, 0, 0, d_x.p, partial.p, ticket.p, out.p);
                  cudaDeviceSynchronize();
                }),
                ::testing::ExitedWithCode(kRaceExit), race_in("ticket_sum_kernel"))
        << "fence " << fence;
  }
}

// A flag between blocks, as a GPU orders it: every block writes its values and takes a ticket;
// the block with the last ticket reads them all. The fence before the ticket releases only the
// stores before it, and the ticket, a relaxed atomic, acquires only with a fence after it.
// kMode 0: fence, ticket, fence; 1: no fence after the ticket (planted); 2: a store between the
// fence and the ticket (planted); 3: thread 0 takes the ticket and every thread of the last
// block fences after the barrier and reads.
template <int kMode>
__global__ void publish_kernel(float* value, float* late, unsigned* ticket, float* out) {
  __shared__ bool last;
  const unsigned b = blockIdx.x;
  if (threadIdx.x == 0) {
    value[b] = b + 1.0f;
    if (kMode != 2) late[b] = 2.0f * b;
    __threadfence();
    if (kMode == 2) late[b] = 2.0f * b;
    last = atomicAdd(ticket, 1u) == gridDim.x - 1;
    if (last && (kMode == 0 || kMode == 2)) __threadfence();
  }
  __syncthreads();
  if (!last) return;
  if (kMode == 3) __threadfence();
  if (kMode != 3 && threadIdx.x != 0) return;
  float s = 0.0f;
  for (unsigned i = 0; i < gridDim.x; ++i) s += value[i] + late[i];
  out[threadIdx.x] = s;
  if (threadIdx.x == 0) *ticket = 0;
}

TEST_F(RaceChecked, AFlagOrdersOnlyWhatItsFencesOrder) {
  DevBuf<float> value(4), late(4), out(64);
  DevBuf<unsigned> ticket(1);
  ASSERT_EQ(cudaMemset(ticket.p, 0, sizeof(unsigned)), cudaSuccess);
  TW_LAUNCH(publish_kernel<0>, 4, 64, 0, 0, value.p, late.p, ticket.p, out.p);  // correct: no report
  EXPECT_EQ(out.download()[0], 22.0f);
  TW_LAUNCH(publish_kernel<3>, 4, 64, 0, 0, value.p, late.p, ticket.p, out.p);
  EXPECT_EQ(out.download()[63], 22.0f);
  for (int mode : {1, 2}) {
    EXPECT_EXIT(run_and_exit([&] {
                  if (mode == 1) TW_LAUNCH(publish_kernel<1>, 4, 64, 0, 0, value.p, late.p, ticket.p, out.p);
                  if (mode == 2) TW_LAUNCH(publish_kernel<2>, 4, 64, 0, 0, value.p, late.p, ticket.p, out.p);
                  cudaDeviceSynchronize();
                }),
                ::testing::ExitedWithCode(kRaceExit), race_in("publish_kernel"))
        << "mode " << mode;
  }
}

// A volatile spin: thread 0 polls a flag that thread 32 sets after its data, and fences before
// reading the data (a strong read followed by a fence acquires, as an atomic does).
__global__ void spin_kernel(int* data, int* flag, int* out) {
  if (threadIdx.x == 32) {
    *data = 7;
    __threadfence();
    atomicExch(flag, 1);
  } else if (threadIdx.x == 0) {
    while (tarnwick::port::volatile_load(flag) == 0) __nanosleep(100);
    __threadfence();
    *out = *data;
  }
}

TEST_F(RaceChecked, AVolatileSpinFollowedByAFenceIsOrdered) {
  DevBuf<int> data(1), flag(1), out(1);
  ASSERT_EQ(cudaMemset(flag.p, 0, sizeof(int)), cudaSuccess);
  TW_LAUNCH(spin_kernel, 1, 64, 0, 0, data.p, flag.p, out.p);
  EXPECT_EQ(out.download()[0], 7);
}

// Blocks reuse the device's shared memory and fibers; on a GPU each has its own, so plain
// shared accesses of different blocks, and blocks of different grids, never race.
__global__ void shared_scratch_kernel(const float* x, float* out) {
  __shared__ float sh[64];
  float* dyn = tarnwick::port::dynamic_smem<float>();
  sh[threadIdx.x] = x[threadIdx.x] + blockIdx.x;
  dyn[threadIdx.x] = sh[threadIdx.x];
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = sh[63 - threadIdx.x] + dyn[threadIdx.x];
}

TEST_F(RaceChecked, BlocksHaveTheirOwnSharedMemory) {
  std::vector<float> x(64, 1.0f);
  DevBuf<float> d_x(64), out(8 * 64);
  d_x.upload(x);
  for (int launch = 0; launch < 2; ++launch)
    TW_LAUNCH(shared_scratch_kernel, 8, 64, 64 * sizeof(float), 0, d_x.p, out.p);
  EXPECT_EQ(out.download()[7 * 64], 16.0f);
}
#endif

}  // namespace
#endif
