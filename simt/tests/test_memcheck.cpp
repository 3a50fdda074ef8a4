// The memcheck build (TARNWICK_SANITIZE=memcheck): kernels of this file are instrumented as the
// module's are. Accesses outside device memory fault with cudaErrorIllegalAddress; global and
// shared traffic is counted per kernel as a profiler counts it. In other builds these tests do
// not exist.
#include "common.h"

#if defined(SIMT_MEMCHECK)
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace {

using simt_test::DevBuf;
using Memcheck = simt_test::Device;
using simt::hooks::MemoryCounters;

MemoryCounters counters_of(const std::string& name) {
  for (const auto& kv : simt::hooks::memory_counters())
    if (kv.first == name) return kv.second;
  ADD_FAILURE() << "no memory counters for " << name;
  return {};
}

__global__ void scale_kernel(const float* in, float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = 2.0f * in[i];
}

__global__ void scale4_kernel(const float4* in, float4* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    const float4 v = in[i];
    out[i] = make_float4(2.0f * v.x, 2.0f * v.y, 2.0f * v.z, 2.0f * v.w);
  }
}

TEST_F(Memcheck, ElementwiseRequestsTouchFourSectorsPerFloatAndSixteenPerFloat4) {
  DevBuf<float> in(4096), out(4096);
  TW_LAUNCH(scale_kernel, 4, 256, 0, 0, in.p, out.p, 1024);
  TW_LAUNCH(scale4_kernel, 4, 256, 0, 0, reinterpret_cast<const float4*>(in.p), reinterpret_cast<float4*>(out.p),
            1024);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const MemoryCounters f = counters_of("scale_kernel"), v = counters_of("scale4_kernel");
  // 32 warps, one load and one store each.
  EXPECT_EQ(f.launches, 1u);
  EXPECT_EQ(f.global_requests, 64u);
  EXPECT_EQ(f.global_sectors, 64u * 4);
  EXPECT_EQ(f.global_bytes, 2u * 1024 * 4);
  EXPECT_EQ(v.global_requests, 64u);
  EXPECT_EQ(v.global_sectors, 64u * 16);
  EXPECT_EQ(v.global_bytes, 2u * 1024 * 16);
  EXPECT_EQ(f.shared_requests + v.shared_requests, 0u);
}

__global__ void strided_kernel(const float* in, float* out, int stride) {
  out[threadIdx.x] = in[threadIdx.x * stride];
}

TEST_F(Memcheck, ScatteredLanesTouchOneSectorEach) {
  DevBuf<float> in(32 * 8), out(32);
  TW_LAUNCH(strided_kernel, 1, 32, 0, 0, in.p, out.p, 8);  // 32-byte stride
  TW_LAUNCH(strided_kernel, 1, 32, 0, 0, in.p, out.p, 0);  // all lanes one word
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const MemoryCounters c = counters_of("strided_kernel");
  EXPECT_EQ(c.launches, 2u);
  EXPECT_EQ(c.global_requests, 4u);
  EXPECT_EQ(c.global_sectors, (32u + 4) + (1u + 4));
}

// Lane l reads word l * stride of a shared array: stride 32 puts every lane in bank 0.
__global__ void shared_stride_kernel(float* out, int stride) {
  __shared__ float s[32 * 32];
  for (int i = threadIdx.x; i < 32 * 32; i += 32) s[i] = static_cast<float>(i);
  __syncthreads();
  out[threadIdx.x] = s[(threadIdx.x * stride) % (32 * 32)];
}

__global__ void shared_float4_kernel(float4* out) {
  __shared__ float4 s[32];
  s[threadIdx.x] = make_float4(1.0f, 2.0f, 3.0f, 4.0f);
  __syncthreads();
  out[threadIdx.x] = s[31 - threadIdx.x];
}

TEST_F(Memcheck, SharedWavefrontsCountTheWorstBank) {
  DevBuf<float> out(32 * 4);
  const std::pair<int, uint64_t> cases[] = {{32, 32}, {1, 1}, {0, 1}, {2, 2}, {33, 1}, {16, 16}};
  for (const auto& c : cases) {
    simt::hooks::reset_counters();
    TW_LAUNCH(shared_stride_kernel, 1, 32, 0, 0, out.p, c.first);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const MemoryCounters m = counters_of("shared_stride_kernel");
    // 32 conflict-free stores, then the read.
    EXPECT_EQ(m.shared_requests, 33u) << "stride " << c.first;
    EXPECT_EQ(m.shared_wavefronts, 32u + c.second) << "stride " << c.first;
  }
  simt::hooks::reset_counters();
  TW_LAUNCH(shared_float4_kernel, 1, 32, 0, 0, reinterpret_cast<float4*>(out.p));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const MemoryCounters m = counters_of("shared_float4_kernel");
  EXPECT_EQ(m.shared_requests, 2u);
  EXPECT_EQ(m.shared_wavefronts, 8u);  // 128 distinct words: 4 per bank
}

// Lane l runs the loop l + 1 times: the k-th iterations of the lanes form one request.
__global__ void divergent_kernel(const float* in, float* odd, unsigned* even) {
  float acc = 0.0f;
  for (unsigned k = 0; k <= threadIdx.x % 32; ++k) acc += in[k * 32 + threadIdx.x % 32];
  if (threadIdx.x % 2) {
    odd[threadIdx.x] = acc;
  } else {
    even[threadIdx.x] = static_cast<unsigned>(acc);
  }
}

TEST_F(Memcheck, DivergentLanesJoinTheirKthExecution) {
  DevBuf<float> in(32 * 32), odd(64);
  DevBuf<unsigned> even(64);
  TW_LAUNCH(divergent_kernel, 1, 64, 0, 0, in.p, odd.p, even.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const MemoryCounters m = counters_of("divergent_kernel");
  // Per warp: 32 loads (the k-th holds lanes k..31, 32 - k lanes in one 128-byte row: as many
  // sectors as the row's 8-lane groups it reaches) and two half-warp stores.
  uint64_t load_sectors = 0;
  for (int k = 0; k < 32; ++k) load_sectors += 4 - k / 8;
  EXPECT_EQ(m.global_requests, 2u * (32 + 2));
  EXPECT_EQ(m.global_sectors, 2u * (load_sectors + 4 + 4));
}

__global__ void atomic_kernel(unsigned* global_counter, unsigned* out) {
  __shared__ unsigned s;
  if (threadIdx.x == 0) s = 0;
  __syncthreads();
  atomicAdd(&s, 1u);
  atomicAdd(global_counter, 1u);
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = s;
}

TEST_F(Memcheck, AtomicsAreOneRequestPerWarp) {
  DevBuf<unsigned> counter(1), out(2);
  ASSERT_EQ(cudaMemset(counter.p, 0, 4), cudaSuccess);
  TW_LAUNCH(atomic_kernel, 2, 64, 0, 0, counter.p, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(counter.download()[0], 128u);
  const MemoryCounters m = counters_of("atomic_kernel");
  // Per block: two warps' global atomics and the lane-0 store.
  EXPECT_EQ(m.global_requests, 2u * 3);
  EXPECT_EQ(m.global_sectors, 2u * 3);
  // Per block: two warps' atomics (the compiler does not instrument accesses to a shared
  // scalar that it can see are in bounds, such as the lane-0 store and read).
  EXPECT_EQ(m.shared_requests, 2u * 2);
}

__global__ void cp_async_kernel(const float4* in, float4* out) {
  __shared__ float4 s[32];
  tarnwick::port::cp_async16(&s[threadIdx.x], &in[threadIdx.x]);
  tarnwick::port::cp_async_commit();
  tarnwick::port::cp_async_wait<0>();
  __syncthreads();
  out[threadIdx.x] = s[threadIdx.x];
}

TEST_F(Memcheck, AsynchronousCopiesAreGlobalAndSharedRequests) {
  DevBuf<float4> in(32), out(32);
  TW_LAUNCH(cp_async_kernel, 1, 32, 0, 0, in.p, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const MemoryCounters m = counters_of("cp_async_kernel");
  EXPECT_EQ(m.global_requests, 2u);
  EXPECT_EQ(m.global_sectors, 32u);
  EXPECT_EQ(m.shared_requests, 2u);
  EXPECT_EQ(m.shared_wavefronts, 8u);
}

__global__ void read_kernel(const float* in, float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i <= n) out[i % 64] = in[i];  // reads in[n]: one element past the end when n is the size
}

TEST_F(Memcheck, AReadOnePastAnAllocationFaultsAndStaysUntilReset) {
  DevBuf<float> in(100), out(64);
  TW_LAUNCH(read_kernel, 2, 64, 0, 0, in.p, out.p, 99);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  TW_LAUNCH(read_kernel, 2, 64, 0, 0, in.p, out.p, 100);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  const std::string f = simt::hooks::last_fault();
  char addr[32];
  std::snprintf(addr, sizeof addr, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(in.p + 100)));
  EXPECT_NE(f.find(addr), std::string::npos) << f;
  EXPECT_NE(f.find("read_kernel"), std::string::npos) << f;
  EXPECT_NE(f.find("thread (36,0,0) of block (1,0,0)"), std::string::npos) << f;
  EXPECT_NE(f.find("(0 bytes past the end of the 400-byte allocation at "), std::string::npos) << f;
  // Sticky: every later call fails until the context is reset.
  float* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 4), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  simt::hooks::reset_device();
  (void)cudaGetLastError();
  TW_LAUNCH(read_kernel, 2, 64, 0, 0, in.p, out.p, 99);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// Touches warm[0], then moves one `width`-byte vector at float `at` of `buf`: a read, or a
// write of what it read from `warm`.
__global__ void vector_at_kernel(const float* warm, float* buf, int at, int width, int store, float4* out) {
  const float w = warm[0];
  if (store) {
    if (width == 8) {
      *reinterpret_cast<float2*>(buf + at) = make_float2(w, w);
    } else {
      *reinterpret_cast<float4*>(buf + at) = make_float4(w, w, w, w);
    }
  } else if (width == 8) {
    const float2 v = *reinterpret_cast<const float2*>(buf + at);
    out[0] = make_float4(w, v.x, v.y, 0.0f);
  } else {
    const float4 v = *reinterpret_cast<const float4*>(buf + at);
    out[0] = make_float4(w + v.x, v.y, v.z, v.w);
  }
}

TEST_F(Memcheck, AVectorAccessRunningPastAnAllocationFaultsWhereverItStarts) {
  // 100 bytes: the last 4 start at float 24, 16-byte aligned, so 8- and 16-byte vectors there
  // are aligned and run 4 and 12 bytes past the end.
  DevBuf<float> buf(25), other(1);
  DevBuf<float4> out(1);
  for (int same = 0; same < 2; ++same)  // warm[0] in `buf`: the access follows an in-bounds one to it
    for (int width : {8, 16})
      for (int store = 0; store < 2; ++store)
        for (int at : {24, 24 - width / 4}) {  // at the last 4 bytes, and the last vector that fits
          const std::string kind = std::to_string(width) + "-byte " + (store ? "write" : "read");
          const std::string what = kind + " at float " + std::to_string(at) + (same ? " after an in-bounds read" : "");
          TW_LAUNCH(vector_at_kernel, 1, 1, 0, 0, same ? buf.p : other.p, buf.p, at, width, store, out.p);
          if (at != 24) {
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << what;
            continue;
          }
          EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << what;
          char addr[32];
          std::snprintf(addr, sizeof addr, "0x%llx: ",
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buf.p + at)));
          const std::string f = simt::hooks::last_fault();
          EXPECT_NE(f.find(addr + kind), std::string::npos) << what << ": " << f;
          simt::hooks::reset_device();
          (void)cudaGetLastError();
        }
}

__global__ void copy_kernel(const float* in, float* out) { out[threadIdx.x] = in[threadIdx.x]; }

TEST_F(Memcheck, HostAndFreedMemoryFaultPinnedMemoryDoesNot) {
  DevBuf<float> out(32);
  std::vector<float> host(32, 1.0f);
  TW_LAUNCH(copy_kernel, 1, 32, 0, 0, host.data(), out.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_NE(simt::hooks::last_fault().find("4-byte read"), std::string::npos) << simt::hooks::last_fault();
  simt::hooks::reset_device();

  float* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 32 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  TW_LAUNCH(copy_kernel, 1, 32, 0, 0, out.p, freed);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_NE(simt::hooks::last_fault().find("4-byte write"), std::string::npos) << simt::hooks::last_fault();
  EXPECT_NE(simt::hooks::last_fault().find("bytes into a freed 128-byte allocation"), std::string::npos)
      << simt::hooks::last_fault();
  simt::hooks::reset_device();

  float* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 32 * sizeof(float)), cudaSuccess);
  for (int i = 0; i < 32; ++i) pinned[i] = static_cast<float>(i);
  TW_LAUNCH(copy_kernel, 1, 32, 0, 0, pinned, out.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.download()[31], 31.0f);
  ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// Locals, static and dynamic shared memory are the thread's and the block's own.
__global__ void local_and_shared_kernel(float* out, int dyn_index) {
  volatile float local[64];
  __shared__ float s[32];
  float* dyn = tarnwick::port::dynamic_smem<float>();
  for (int i = 0; i < 64; ++i) local[i] = static_cast<float>(i + threadIdx.x);
  s[threadIdx.x] = local[63];
  dyn[threadIdx.x] = 1.0f;
  __syncthreads();
  out[threadIdx.x] = s[31 - threadIdx.x] + dyn[dyn_index];
}

TEST_F(Memcheck, LocalAndSharedMemoryAreAllowedDynamicSharedMemoryEndsAtItsSize) {
  DevBuf<float> out(32);
  TW_LAUNCH(local_and_shared_kernel, 2, 32, 32 * sizeof(float), 0, out.p, 31);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.download()[0], 63.0f + 31.0f + 1.0f);
  const MemoryCounters m = counters_of("local_and_shared_kernel");
  EXPECT_EQ(m.global_requests, 2u);
  EXPECT_EQ(m.shared_requests, 2u * 4);
  TW_LAUNCH(local_and_shared_kernel, 2, 32, 32 * sizeof(float), 0, out.p, 32);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
}

// A thread's stack is its local memory: another thread cannot reach it, on a GPU either.
__global__ void neighbour_local_kernel(float* out, int peek) {
  __shared__ float* published[2];
  volatile float mine[4] = {1.0f, 2.0f, 3.0f, static_cast<float>(threadIdx.x)};
  published[threadIdx.x] = const_cast<float*>(mine);
  __syncthreads();
  out[threadIdx.x] = published[peek ? 1 - threadIdx.x : threadIdx.x][3];
  __syncthreads();
}

TEST_F(Memcheck, AnotherThreadsLocalMemoryFaults) {
  DevBuf<float> out(2);
  TW_LAUNCH(neighbour_local_kernel, 1, 2, 0, 0, out.p, 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.download()[1], 1.0f);
  TW_LAUNCH(neighbour_local_kernel, 1, 2, 0, 0, out.p, 1);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_NE(simt::hooks::last_fault().find("4-byte read"), std::string::npos) << simt::hooks::last_fault();
}

__global__ void fill_kernel(const int* lens, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < lens[0]) out[i] = 1.0f;
}

// Grid for the most lens[0] may be; the kernel reads lens[0] itself.
void fill_launcher(const int* lens, float* out, int capacity, cudaStream_t stream) {
  TW_LAUNCH(fill_kernel, (capacity + 255) / 256, 256, 0, stream, lens, out);
}

// A planted bug: the grid sized from lens[0] read on the host. Every other CPU build runs it
// (device memory is host heap there); on a GPU the read faults.
void launcher_reading_lens(const int* lens, float* out) {
  const int n = *const_cast<const volatile int*>(lens);
  TW_LAUNCH(fill_kernel, (n + 255) / 256, 256, 0, 0, lens, out);
}

// After each way the device itself reaches device memory (also work that a deferred stream or
// a graph replay runs later), device memory is closed to the host again.
TEST_F(Memcheck, HostCodeReadingDeviceMemoryDiesAfterAnyDeviceWork) {
  DevBuf<int> lens(1);
  DevBuf<float> out(512), other(512);
  lens.upload({300});
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  const std::pair<const char*, std::function<void()>> work[] = {
      {"no work", [] {}},
      {"a kernel", [&] { fill_launcher(lens.p, out.p, 512, 0); }},
      {"copies and fills",
       [&] {
         EXPECT_EQ(cudaMemset(other.p, 0, 512 * sizeof(float)), cudaSuccess);
         EXPECT_EQ(cudaMemcpy(other.p, out.p, 512 * sizeof(float), cudaMemcpyDeviceToDevice), cudaSuccess);
         EXPECT_EQ(cudaMemsetAsync(other.p, 0, 4, s), cudaSuccess);
         EXPECT_EQ(cudaMemcpyAsync(other.p, out.p, 4, cudaMemcpyDeviceToDevice, s), cudaSuccess);
       }},
      {"deferred work",
       [&] {
         simt::hooks::set_deferred(true);
         fill_launcher(lens.p, out.p, 512, s);
         EXPECT_EQ(cudaMemcpyAsync(other.p, out.p, 512 * sizeof(float), cudaMemcpyDeviceToDevice, s), cudaSuccess);
         EXPECT_EQ(cudaMemsetAsync(other.p, 0, 4, s), cudaSuccess);
         EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
         simt::hooks::set_deferred(false);
       }},
      {"a graph replay",
       [&] {
         cudaGraph_t g = nullptr;
         cudaGraphExec_t x = nullptr;
         ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
         fill_launcher(lens.p, out.p, 512, s);
         EXPECT_EQ(cudaMemcpyAsync(other.p, out.p, 512 * sizeof(float), cudaMemcpyDeviceToDevice, s), cudaSuccess);
         ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
         ASSERT_EQ(cudaGraphInstantiate(&x, g, 0), cudaSuccess);
         EXPECT_EQ(cudaGraphLaunch(x, s), cudaSuccess);
         EXPECT_EQ(cudaGraphLaunch(x, s), cudaSuccess);
         EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
         cudaGraphExecDestroy(x);
         cudaGraphDestroy(g);
       }},
      {"the hooks' direct access",
       [&] {
         int v = 0;
         simt::hooks::copy_direct(&v, lens.p, sizeof v);
         EXPECT_EQ(v, 300);
         simt::hooks::copy_direct(lens.p, &v, sizeof v);
       }},
  };
  for (const auto& w : work) {
    w.second();
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << w.first;
    EXPECT_EXIT(launcher_reading_lens(lens.p, out.p), ::testing::KilledBySignal(SIGSEGV), "") << "after " << w.first;
    EXPECT_EXIT(*const_cast<volatile float*>(other.p) = 0.0f, ::testing::KilledBySignal(SIGSEGV), "")
        << "after " << w.first;
  }
  // The kernels read lens[0] on the device: 300 elements filled, the rest still poison.
  const std::vector<float> got = out.download();
  for (int i = 0; i < 512; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &got[i], sizeof bits);
    ASSERT_EQ(bits, i < 300 ? 0x3f800000u : 0xffffffffu) << i;
  }
  EXPECT_EQ(std::memcmp(other.download().data(), got.data(), 512 * sizeof(float)), 0);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Pinned memory is host memory: the same launcher reads it, and its kernel too.
TEST_F(Memcheck, HostCodeReadsPinnedMemory) {
  int* lens = nullptr;
  ASSERT_EQ(cudaMallocHost(&lens, sizeof(int)), cudaSuccess);
  *lens = 40;
  DevBuf<float> out(64);
  ASSERT_EQ(cudaMemset(out.p, 0, 64 * sizeof(float)), cudaSuccess);
  launcher_reading_lens(lens, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<float> got = out.download();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], i < 40 ? 1.0f : 0.0f) << i;
  ASSERT_EQ(cudaFreeHost(lens), cudaSuccess);
}

}  // namespace
#endif
