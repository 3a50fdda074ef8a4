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

}  // namespace
#endif
