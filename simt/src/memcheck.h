// Memory checking and traffic counting of the memcheck build (TARNWICK_SANITIZE=memcheck).
// Internal to libsimt; every SIMT_MC(...) statement of the executor and the runtime vanishes
// in other builds.
//
// Kernel sources are compiled with GCC's kernel-address instrumentation in call mode, so each
// global, shared or local access of a kernel calls __asan_{load,store}*_noabort, defined in
// memcheck.cpp; atomics and cp.async report through explicit calls. An access made on a fiber
// stack (a CUDA thread) must fall into a live device allocation (cudaMalloc, pinned or
// registered host memory), the module's static data (__device__ and __constant__ variables;
// not counted), the block's shared memory or the thread's own stack (not counted); anything
// else stops the grid with cudaErrorIllegalAddress. Accesses made on any other stack (host
// code of launchers) are not looked at.
//
// Device memory (cudaMalloc, not pinned or registered host memory) lives in an arena of its
// own, inaccessible (PROT_NONE) except while the device works on it under the device lock: a
// kernel, a runtime copy or fill (also run later by a deferred stream or a graph), malloc's
// fill and the test hooks' direct access open it. Host code that dereferences a device pointer
// (a launcher reading lens[0]) therefore dies with SIGSEGV, as it faults on a GPU.
//
// Counting: every allowed global or shared access is logged per CUDA thread as (instruction,
// address, size); at each barrier and at block end the logs of each warp are merged into warp
// requests: lane L's k-th execution of instruction S belongs to request (S, k) of its warp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../device.h"

#if defined(SIMT_MEMCHECK)
#define SIMT_MC(...) __VA_ARGS__
#else
#define SIMT_MC(...) ((void)0)
#endif

namespace simt {
namespace memcheck {

struct Counters {
  uint64_t launches = 0;
  uint64_t global_requests = 0, global_sectors = 0, global_bytes = 0;
  uint64_t shared_requests = 0, shared_wavefronts = 0;
};

// Executor side (caller holds the device lock).
void set_stack_region(const void* lo, size_t stack_size, size_t count);
void add_exempt(const void* lo, size_t size);  // the executor's own memory that kernels reach
void grid_begin(const detail::KernelBase& k);
void block_end();
void barrier();
void grid_end();
void cp_async(void* dst, const void* src, unsigned bytes, const void* site);

// Runtime side (caller holds the device lock).
void* arena_alloc(size_t size);  // 256-byte aligned; nullptr when the arena is full
void arena_free(void* p, size_t size);
// Opens the arena to the host for the scope; nests.
class ArenaOpen {
 public:
  ArenaOpen();
  ~ArenaOpen();
  ArenaOpen(const ArenaOpen&) = delete;
  ArenaOpen& operator=(const ArenaOpen&) = delete;
};
void on_alloc(const void* p, size_t size);
void on_free(const void* p);
std::vector<std::pair<std::string, Counters>> counters();
void reset_counters();

}  // namespace memcheck
}  // namespace simt
