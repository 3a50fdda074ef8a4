// What the sanitizer builds (TARNWICK_SANITIZE) need to know about the CPU device; every
// function is empty in a normal build. Internal to libsimt.
//
// AddressSanitizer: each fiber switch is announced with the target stack, so stack checks
// follow the running CUDA thread (device allocations have their own red zones: runtime.cpp
// allocates exactly the bytes asked for).
// ThreadSanitizer: every CUDA thread runs on its own TSan fiber, switched without implied
// synchronisation, so two CUDA threads race unless the device orders them: barriers, warp
// collectives, fences with atomics and grid boundaries release and acquire explicitly (exec.cpp).
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIMT_ASAN 1
#else
#define SIMT_ASAN 0
#endif
// exec.cpp itself is not instrumented in the race-checking build but still annotates.
#if defined(__SANITIZE_THREAD__) || defined(SIMT_TSAN_ANNOTATIONS)
#include <sanitizer/tsan_interface.h>
#define SIMT_TSAN 1
// The checker's entry points for a managed heap: a range freed and allocated again loses its
// recorded accesses and synchronisation objects (its annotation for new memory does nothing).
extern "C" void __tsan_java_alloc(unsigned long ptr, unsigned long size);
extern "C" void __tsan_java_free(unsigned long ptr, unsigned long size);
#else
#define SIMT_TSAN 0
#endif

namespace simt {
namespace san {

constexpr bool kSanitized = SIMT_ASAN || SIMT_TSAN;

struct FiberId {
  const void* bottom = nullptr;  // stack, lowest address
  size_t size = 0;
  void* tsan = nullptr;
};

inline void make_fiber(FiberId* f, const void* bottom, size_t size) {
  f->bottom = bottom;
  f->size = size;
#if SIMT_TSAN
  f->tsan = __tsan_create_fiber(0);
#endif
}

// The host thread that runs a grid (it changes from launch to launch).
inline void host_thread(FiberId* f) {
#if SIMT_TSAN
  f->tsan = __tsan_get_current_fiber();
#else
  (void)f;
#endif
}

// Right before a jump to `to`; returns what switched() takes when the jumper resumes.
inline void* switching(FiberId* to) {
  void* save = nullptr;
#if SIMT_ASAN
  __sanitizer_start_switch_fiber(&save, to->bottom, to->size);
#endif
#if SIMT_TSAN
  __tsan_switch_to_fiber(to->tsan, __tsan_switch_to_fiber_no_sync);
#endif
  (void)to;
  return save;
}

// Right after a jump arrived from `from`, whose stack bounds are recorded on the way.
inline void switched(void* save, FiberId* from) {
#if SIMT_ASAN
  __sanitizer_finish_switch_fiber(save, &from->bottom, &from->size);
#else
  (void)save;
  (void)from;
#endif
}

inline void reset_stack(void* bottom, size_t size) {
#if SIMT_ASAN
  ASAN_UNPOISON_MEMORY_REGION(bottom, size);
#else
  (void)bottom;
  (void)size;
#endif
}

// Memory that becomes new to the race checker: what was done to it before is forgotten
// (shared memory at a block start: on a GPU every block has its own).
inline void forget(const void* mem, size_t size) {
#if SIMT_TSAN
  if (!size) return;
  const unsigned long begin = reinterpret_cast<unsigned long>(mem) & ~7ul;  // whole 8-byte cells
  const unsigned long end = (reinterpret_cast<unsigned long>(mem) + size + 7) & ~7ul;
  __tsan_java_free(begin, end - begin);
  __tsan_java_alloc(begin, end - begin);
#else
  (void)mem;
  (void)size;
#endif
}

// Happens-before between the running CUDA thread (or the host) and later acquirers.
inline void release(void* sync) {
#if SIMT_TSAN
  __tsan_release(sync);
#else
  (void)sync;
#endif
}
// Releases into `sync` as fiber `f` (a CUDA thread that will never run on), from the host
// thread `host`, which keeps running on its own stack.
inline void release_as(FiberId* f, void* sync, FiberId* host) {
#if SIMT_TSAN
  __tsan_switch_to_fiber(f->tsan, __tsan_switch_to_fiber_no_sync);
  __tsan_release(sync);
  __tsan_switch_to_fiber(host->tsan, __tsan_switch_to_fiber_no_sync);
#else
  (void)f;
  (void)sync;
  (void)host;
#endif
}
// A checker identity without a stack (a relay, see exec.cpp), created as `creator` (so that it
// starts ordered after nothing of the running fiber) while `running` runs.
inline void make_identity(FiberId* f, FiberId* creator, FiberId* running) {
#if SIMT_TSAN
  __tsan_switch_to_fiber(creator->tsan, __tsan_switch_to_fiber_no_sync);
  f->tsan = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(running->tsan, __tsan_switch_to_fiber_no_sync);
#else
  (void)f;
  (void)creator;
  (void)running;
#endif
}
// What the running code does from here on, the checker attributes to `f` (no synchronisation).
inline void act_as(FiberId* f) {
#if SIMT_TSAN
  __tsan_switch_to_fiber(f->tsan, __tsan_switch_to_fiber_no_sync);
#else
  (void)f;
#endif
}
inline void acquire(void* sync) {
#if SIMT_TSAN
  __tsan_acquire(sync);
#else
  (void)sync;
#endif
}

}  // namespace san
}  // namespace simt
