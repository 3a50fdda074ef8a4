// Planted faults that the sanitizer builds must report (TARNWICK_SANITIZE=address or thread);
// in a normal build these tests do not exist. Each runs in a death-test child process.
#include "common.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <cstdlib>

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

TEST_F(Sanitized, APlainIncrementOfASharedCounterIsARace) {
  DevBuf<int> out(2);
  TW_LAUNCH(shared_counter_kernel<true>, 2, 64, 0, 0, out.p);  // atomics: no report
  EXPECT_EQ(out.download()[1], 64);
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(shared_counter_kernel<false>, 1, 64, 0, 0, out.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), "data race");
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

TEST_F(Sanitized, AMissingBarrierBetweenWriteAndReadIsARace) {
  DevBuf<int> out(32);
  TW_LAUNCH(exchange_kernel<1>, 1, 32, 0, 0, out.p);  // barriers, warp collectives: no report
  TW_LAUNCH(exchange_kernel<2>, 1, 32, 0, 0, out.p);
  TW_LAUNCH(exchange_kernel<3>, 1, 32, 0, 0, out.p);
  EXPECT_EQ(out.download()[4], 15);
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(exchange_kernel<0>, 1, 32, 0, 0, out.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), "data race");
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

TEST_F(Sanitized, ABarrierOrdersOnlyWhatCameBeforeIt) {
  DevBuf<int> out(64);
  EXPECT_EXIT(run_and_exit([&] {
                TW_LAUNCH(after_barrier_kernel, 1, 64, 0, 0, out.p);
                cudaDeviceSynchronize();
              }),
              ::testing::ExitedWithCode(kRaceExit), "data race");
}

// The last-block ticket pattern (fence plus atomic) is Exec.LastBlockTicketInAnyOrder, which
// runs clean in this build like every other test.
#endif

}  // namespace
#endif
