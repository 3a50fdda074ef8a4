// Grid executor: blocks run one after another; within a block every CUDA thread is a fiber
// (Boost.Context fcontext) that runs until it reaches a synchronisation point.
//
// Scheduling. A fiber starts unstarted threads one after another and runs each to its end or
// to its first synchronisation point, so a block that never synchronises costs one function
// call per thread. A thread that waits (barrier, warp collective) keeps its fiber; the next
// ready thread is resumed, or a free fiber starts the next unstarted thread. When nothing is
// ready, nothing is left to start and some thread still waits, the block is deadlocked: the
// grid stops with a fault instead of hanging.
//
// Fibers and their stacks (fixed size, with a guard page) are pooled and reused by every block
// and launch; nothing is allocated per launch once the pool has grown to the block size.
//
// Race checking (ThreadSanitizer). The checker knows a thread by its fiber, so there every
// CUDA thread runs on a fiber of its own (also in a block that never synchronises), and the
// blocks of a grid alternate between two sets of such fibers: neighbouring blocks never share
// an identity, so nothing orders them but what the GPU's memory model does (fences with
// atomics, see atomic_begin) and the grid's end. Per-block happens-before objects live in memory
// allocated for the block and freed after it, and the block's shared memory is forgotten at
// its start, so nothing of one block's synchronisation or shared accesses reaches the next.
// All fibers are created by the host thread: a fiber created by a CUDA thread would start
// ordered after it.
#include "exec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdio>

#include "memcheck.h"
#include "sanitize.h"
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

// Built-in variables of the running CUDA thread.
uint3 threadIdx = {0, 0, 0};
uint3 blockIdx = {0, 0, 0};
dim3 blockDim = {1, 1, 1};
dim3 gridDim = {1, 1, 1};

namespace simt {
namespace detail {
unsigned char* g_dynamic_smem = nullptr;
}

namespace exec {
namespace {

namespace bctx = boost::context::detail;

constexpr int kMaxThreads = 1024;
constexpr bool kThreadFibers = SIMT_TSAN;  // a fiber (checker identity) per CUDA thread
constexpr int kFiberSets = kThreadFibers ? 2 : 1;
constexpr int kMaxFibers = kFiberSets * kMaxThreads + 1;
// Fiber stacks: one region, kStackSize per fiber. The top of each stack is offset by a
// per-fiber "colour" (multiples of 64 bytes, below kMaxColour) so that the hot top frames of
// different fibers fall into different cache sets; at least kStackSize - kMaxColour bytes
// remain. A canary at the bottom of each stack reveals an overflow.
constexpr size_t kStackSize = (san::kSanitized ? 256 : 64) * 1024;  // sanitizers need more stack
constexpr size_t kMaxColour = 16 * 1024;
constexpr uint64_t kCanary = 0x5ca1ab1edeadbeefull;
constexpr size_t kDynamicSmemBytes = 128 * 1024;  // above the device limit of 99 KiB
constexpr unsigned char kPoison = 0xff;           // NaN as float, -1 as integer

struct Fiber {
  bctx::fcontext_t ctx = nullptr;
  char* stack_top = nullptr;
  size_t stack_size = 0;
  uint64_t* canary = nullptr;
  san::FiberId san;  // the sanitizers' view of this fiber (its stack, its thread identity)
};

enum ThreadState : uint8_t { kUnstarted, kRunning, kReady, kAtBarrier, kInCollective, kDone };

struct Lane {
  int op;
  unsigned mask;
  uint64_t value;
  unsigned param;
  int width;
  uint64_t result;
  unsigned hb;  // slot of hb_out to acquire on resuming
};

struct Warp {
  unsigned exists;   // lanes the block has
  unsigned done;     // lanes that exited
  unsigned waiting;  // lanes waiting in a collective
  Lane lane[32];
  // Happens-before of collectives (race checking): arriving lanes release into the warp's
  // "in" object; the lane that completes a collective acquires it and releases into "out"
  // object hb_gen % 64, which the lanes it releases acquire when they resume (see hb_in/hb_out).
  unsigned hb_gen;
};

// Layout of a block's happens-before objects (race checking): barrier generations by parity,
// then per warp one "in" and 64 "out" objects, then the block-scope objects of atomics,
// hashed by address, then per thread what its device and its block fences released.
constexpr size_t kHbWarp = 2, kHbWarpBytes = 65, kHbAtomic = kHbWarp + kHbWarpBytes * (kMaxThreads / 32);
constexpr size_t kHbAtomicSlots = 1024, kHbFence = kHbAtomic + kHbAtomicSlots;
constexpr size_t kHbBytes = kHbFence + 2 * kMaxThreads;
// Race checking: the addresses of the atomics and strong reads a thread made (and, device memory
// only, those its block made before a barrier it passed), which its next fence acquires; beyond
// the capacity the oldest are dropped (nothing acquired).
constexpr int kPending = 8, kBarrierPending = 16;

struct ThreadRec {
  uint3 idx;
  ThreadState state;
  uint16_t cp_count;     // pending cp.async copies
  Fiber* fiber;
  unsigned epoch;         // synchronisation points (barriers, collectives) passed
  unsigned cp_committed;  // cp.async groups committed; the open group has this number
  uint8_t fenced;         // race checking: 0, kFenceBlock or kFenceDevice since the thread started
  int npending;           // race checking: atomics its next fence acquires
  const void* pending[kPending];
  char* since_fence[2];   // race checking: latest barrier and collective objects acquired since its latest fence
};
constexpr uint8_t kFenceBlock = 1, kFenceDevice = 2;

// Pending cp.async copies of one thread.
constexpr int kCpAsyncSlots = 32;
struct CpAsyncCopy {
  void* dst;
  const void* src;
  unsigned bytes;
  unsigned group;
};

struct BlockRun {
  const detail::KernelBase* k = nullptr;
  int n = 0;               // threads per block
  int next_unstarted = 0;  // next thread to start
  int live = 0;            // threads not done
  int cur = -1;            // running thread
  bool reversed = false;   // threads start and resume from the highest index down
  bool warp_ahead = false; // lanes released by a warp collective resume before other threads
  // barrier
  unsigned bar_gen = 0;  // barriers completed in this block
  int bar_arrived = 0;
  int bar_pred = 0;
  int bar_result_pred = 0;
  int bar_result_n = 0;
  // ready queue (each thread at most once)
  int rq[kMaxThreads];
  unsigned rq_head = 0, rq_tail = 0;
  bool abort = false;
  Fault fault;
  ThreadRec th[kMaxThreads];
  Warp warps[kMaxThreads / 32];
  dim3 idx_dims{0, 0, 0};  // block shape th[].idx was computed for
  // race checking
  int set = 0;                                     // fiber set of this block
  char* hb = nullptr;                              // happens-before objects (kHbBytes)
  // device-memory atomics seen by threads arriving at barrier generations of each parity
  int nbar_pending[2] = {0, 0};
  const void* bar_pending[2][kBarrierPending];
  const std::vector<SharedRange>* shared = nullptr;  // the kernel's static shared variables
  CpAsyncCopy cp[kMaxThreads][kCpAsyncSlots];
  alignas(64) unsigned char scratch[kMaxThreads / 32][detail::kWarpScratchBytes];
};

// Process-wide executor state; never destroyed (see runtime.cpp for the locking).
BlockRun* g_run = nullptr;
Fiber g_main;
Fiber* g_cur = nullptr;
std::vector<Fiber*>* g_all = nullptr;
std::vector<Fiber*>* g_free = nullptr;
Fiber** g_thread_fiber = nullptr;  // race checking: fiber of thread t of set s at [s * kMaxThreads + t]
BlockOrder g_order = BlockOrder::kInOrder;
ThreadOrder g_thread_order = ThreadOrder::kAlternating;
uint64_t g_seed = 0;
bool g_smem_poison = true;
bool g_running = false;
// Happens-before of grid boundaries (race checking): the host releases into g_hb_block_start
// before every block (it acquires nothing from the grid until its end), every thread releases
// into g_hb_block_end at its end, which the host acquires once all blocks are done.
char g_hb_block_start, g_hb_block_end;
char g_hb_unused[kThreadFibers ? 1 : kHbBytes];  // the objects' addresses in other builds
// Race checking: the relay of thread t of fiber set s at [s * kMaxThreads + t], a checker
// identity that performs the thread's atomics after a fence (see atomic_begin), and the object
// through which the thread then acquires from its relay.
san::FiberId g_relay[kThreadFibers ? kFiberSets * kMaxThreads : 1];
char g_hb_relay[kThreadFibers ? kFiberSets * kMaxThreads : 1];

inline char* hb_barrier(BlockRun& r, unsigned gen) { return r.hb + (gen & 1); }
inline char* hb_in(BlockRun& r, int warp) { return r.hb + kHbWarp + kHbWarpBytes * warp; }
inline char* hb_out(BlockRun& r, int warp, unsigned slot) { return hb_in(r, warp) + 1 + slot; }
inline char* hb_atomic(BlockRun& r, const void* a) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a) >> 2;
  return r.hb + kHbAtomic + (x ^ (x >> 10)) % kHbAtomicSlots;
}
inline char* hb_fence(BlockRun& r, int t, uint8_t scope) { return r.hb + kHbFence + 2 * t + (scope == kFenceBlock); }

// Race checking: adds `a` to a list of pending atomics (once; a full list drops its oldest).
// Not through memmove, which the checker would count as the CUDA thread's access.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void add_pending(const void** list, int& n, int cap,
                                                                               const void* a) {
  for (int i = 0; i < n; ++i)
    if (list[i] == a) return;
  if (n == cap) {
    for (int i = 1; i < n; ++i) list[i - 1] = list[i];
    --n;
  }
  list[n++] = a;
}

[[noreturn]] void fiber_entry_loop();

void fiber_entry(bctx::transfer_t t) {
  Fiber* from = static_cast<Fiber*>(t.data);
  from->ctx = t.fctx;
  san::switched(nullptr, &from->san);
  fiber_entry_loop();
}

void reset_fiber(Fiber* f) {
  // The frames of an abandoned thread are gone: forget their red zones.
  san::reset_stack(f->stack_top - f->stack_size, f->stack_size);
  f->ctx = bctx::make_fcontext(f->stack_top, f->stack_size, fiber_entry);
}

char* g_stack_region = nullptr;

Fiber* new_fiber() {
  if (!g_stack_region) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* base = mmap(nullptr, page + kStackSize * kMaxFibers, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      std::fprintf(stderr, "simt: cannot map the fiber stacks\n");
      std::abort();
    }
    mprotect(base, page, PROT_NONE);  // guard page below the lowest stack
    g_stack_region = static_cast<char*>(base) + page;
    SIMT_MC(memcheck::set_stack_region(g_stack_region, kStackSize, kMaxFibers));
    // No MADV_HUGEPAGE: every huge page would be zeroed in full on first touch (64 MiB for a
    // 1024-thread block, ~60 ms once per process) for no measurable gain per switch.
  }
  const size_t i = g_all->size();
  if (i == kMaxFibers) {
    std::fprintf(stderr, "simt: fiber pool exhausted\n");
    std::abort();
  }
  char* bottom = g_stack_region + i * kStackSize;
  const size_t colour = (i * 67 * 64) % kMaxColour;
  Fiber* f = new Fiber;
  f->stack_top = bottom + kStackSize - colour;
  f->stack_size = kStackSize - colour;
  f->canary = reinterpret_cast<uint64_t*>(bottom);
  *f->canary = kCanary;
  san::make_fiber(&f->san, f->stack_top - f->stack_size, f->stack_size);
  reset_fiber(f);
  g_all->push_back(f);
  return f;
}

Fiber* take_free_fiber() {
  if (g_free->empty()) return new_fiber();
  Fiber* f = g_free->back();
  g_free->pop_back();
  return f;
}

// Race checking: the fibers of both sets for threads 0..n-1, made by the host (see above).
void make_thread_fibers(int sets, int n) {
  for (int s = 0; s < sets; ++s)
    for (int t = 0; t < n; ++t)
      if (!g_thread_fiber[s * kMaxThreads + t]) g_thread_fiber[s * kMaxThreads + t] = new_fiber();
}

inline int next_thread(const BlockRun& r) { return r.reversed ? r.n - 1 - r.next_unstarted : r.next_unstarted; }

// The fiber that starts the next unstarted thread: any free one, or the thread's own.
Fiber* starter_fiber(const BlockRun& r) {
  if (kThreadFibers) return g_thread_fiber[r.set * kMaxThreads + next_thread(r)];
  return take_free_fiber();
}

inline void jump(Fiber* to) {
  Fiber* from = g_cur;
  g_cur = to;
  void* save = san::switching(&to->san);
  bctx::transfer_t t = bctx::jump_fcontext(to->ctx, from);
  Fiber* back = static_cast<Fiber*>(t.data);
  back->ctx = t.fctx;
  san::switched(save, &back->san);
}

inline void push_ready(BlockRun& r, int t) {
  r.th[t].state = kReady;
  r.rq[r.rq_tail++ % kMaxThreads] = t;
}
// Queues t ahead of every ready thread (the queue never holds more than kMaxThreads).
inline void push_ready_front(BlockRun& r, int t) {
  r.th[t].state = kReady;
  r.rq[--r.rq_head % kMaxThreads] = t;
}

inline void resume_thread(BlockRun& r, int t) {
  r.th[t].state = kRunning;
  r.cur = t;
  threadIdx = r.th[t].idx;
  // The thread after this one resumes next: fetch the top of its stack (saved registers and
  // the frames it returns through) while this one runs.
  if (r.rq_head != r.rq_tail) {
    const char* sp = static_cast<const char*>(r.th[r.rq[r.rq_head % kMaxThreads]].fiber->ctx);
    for (int line = 0; line < 6; ++line) __builtin_prefetch(sp + 64 * line);
  }
  jump(r.th[t].fiber);
}

std::string describe_deadlock(const BlockRun& r) {
  char buf[256];
  std::string msg = "deadlock in kernel ";
  msg += r.k->name;
  std::snprintf(buf, sizeof buf, ", block (%u,%u,%u): ", blockIdx.x, blockIdx.y, blockIdx.z);
  msg += buf;
  int at_bar = 0, in_coll = 0;
  for (int t = 0; t < r.n; ++t) {
    at_bar += r.th[t].state == kAtBarrier;
    in_coll += r.th[t].state == kInCollective;
  }
  std::snprintf(buf, sizeof buf, "%d thread(s) wait at __syncthreads, %d in warp collectives, %d exited", at_bar,
                in_coll, r.n - r.live);
  msg += buf;
  int shown = 0;
  for (int w = 0; w * 32 < r.n && shown < 4; ++w) {
    const Warp& W = r.warps[w];
    if (!W.waiting) continue;
    int l = __builtin_ctz(W.waiting);
    unsigned mask = W.lane[l].mask;
    unsigned missing = mask & ~W.waiting;
    std::snprintf(buf, sizeof buf, "; warp %d: lanes 0x%08x wait with mask 0x%08x, lanes 0x%08x never arrive", w,
                  W.waiting, mask, missing ? missing : (W.waiting & ~mask));
    msg += buf;
    if (missing & W.done) {
      std::snprintf(buf, sizeof buf, " (0x%08x exited)", missing & W.done);
      msg += buf;
    }
    ++shown;
  }
  return msg;
}

[[noreturn]] void abort_block(cudaError_t code, std::string message) {
  BlockRun& r = *g_run;
  r.abort = true;
  r.fault.code = code;
  r.fault.message = std::move(message);
  san::release(&g_hb_block_end);
  jump(&g_main);
  std::abort();  // an aborted fiber is reset, never resumed
}

// Passes control on from a fiber whose thread waits (parking = false) or that has no thread
// left to run (parking = true, the fiber is already in the free list).
void run_next(bool parking) {
  BlockRun& r = *g_run;
  // With a fiber per thread, an exiting thread hands on to the next unstarted one first, as
  // the shared fiber would have started it.
  if (kThreadFibers && parking && !r.warp_ahead && r.next_unstarted < r.n) {
    jump(starter_fiber(r));
    return;
  }
  if (r.rq_head != r.rq_tail) {
    resume_thread(r, r.rq[r.rq_head++ % kMaxThreads]);
    return;
  }
  if ((!parking || kThreadFibers) && r.next_unstarted < r.n) {
    jump(starter_fiber(r));
    return;
  }
  if (r.live == 0) {
    jump(&g_main);
    return;
  }
  abort_block(cudaErrorLaunchFailure, describe_deadlock(r));
}

void release_barrier(BlockRun& r) {
  SIMT_MC(memcheck::barrier());
  ++r.bar_gen;
  r.bar_result_pred = r.bar_pred;
  r.bar_result_n = r.bar_arrived;
  r.bar_arrived = 0;
  r.bar_pred = 0;
  r.nbar_pending[r.bar_gen & 1] = 0;  // the next generation's: every thread has left the last one of its parity
  if (r.reversed) {
    for (int t = r.n - 1; t >= 0; --t)
      if (r.th[t].state == kAtBarrier) push_ready(r, t);
  } else {
    for (int t = 0; t < r.n; ++t)
      if (r.th[t].state == kAtBarrier) push_ready(r, t);
  }
}

// Performs the pending copies of thread t that belong to groups below `group_limit`.
void cp_async_complete(BlockRun& r, int t, unsigned group_limit) {
  CpAsyncCopy* q = r.cp[t];
  int kept = 0;
  for (int i = 0; i < r.th[t].cp_count; ++i) {
    if (q[i].group < group_limit) {
      std::memcpy(q[i].dst, q[i].src, q[i].bytes);
    } else {
      q[kept++] = q[i];
    }
  }
  r.th[t].cp_count = static_cast<uint16_t>(kept);
}

void thread_exit(BlockRun& r, int t) {
  // Copies never waited for do not land: no other thread may rely on them anyway.
  san::release(&g_hb_block_end);
  san::release(hb_barrier(r, r.bar_gen));  // threads still waiting at a barrier see its writes
  r.th[t].state = kDone;
  --r.live;
  r.warps[t >> 5].done |= 1u << (t & 31);
  if (r.bar_arrived > 0 && r.bar_arrived == r.live) release_barrier(r);
}

[[noreturn]] void fiber_entry_loop() {
  Fiber* self = g_cur;
  for (;;) {
    BlockRun& r = *g_run;
    while (r.next_unstarted < r.n) {
      const int t = next_thread(r);
      ++r.next_unstarted;
      ThreadRec& rec = r.th[t];
      rec.fiber = self;
      rec.state = kRunning;
      rec.epoch = 0;
      rec.cp_count = 0;
      rec.cp_committed = 0;
      rec.fenced = 0;
      rec.npending = 0;
      rec.since_fence[0] = rec.since_fence[1] = nullptr;
      r.cur = t;
      threadIdx = rec.idx;
      // The fault is raised after the handler has finished, so that no exception stays
      // registered as caught on the host thread.
      std::string escaped;
      san::acquire(&g_hb_block_start);
      try {
        r.k->run();
      } catch (const std::exception& e) {
        escaped = std::string("exception in kernel ") + r.k->name + ": " + e.what();
      } catch (...) {
        escaped = std::string("exception in kernel ") + r.k->name;
      }
      if (!escaped.empty()) abort_block(cudaErrorLaunchFailure, std::move(escaped));
      thread_exit(r, t);
      if (kThreadFibers) break;  // this fiber is this thread's alone
      if (r.warp_ahead && r.rq_head != r.rq_tail) {
        // Released lanes go before threads not yet started; this fiber starts one later.
        g_free->push_back(self);
        resume_thread(r, r.rq[r.rq_head++ % kMaxThreads]);
      }
    }
    if (!kThreadFibers) g_free->push_back(self);
    run_next(true);
  }
}

// Reading a lane that does not take part (not in the mask, exited, beyond the block) is
// undefined on the device: it reads as poison, so such reads show.
constexpr uint64_t kPoisonBits = ~uint64_t(0);
inline uint64_t lane_value(const Warp& W, unsigned mask, int src) {
  return (mask >> src) & 1u ? W.lane[src].value : kPoisonBits;
}

// Every lane of `mask` waits in the same collective `op`; fills in each lane's result.
void complete_collective(Warp& W, unsigned mask, int op) {
  switch (op) {
    case detail::kWarpSync:
      for (unsigned m = mask; m; m &= m - 1) W.lane[__builtin_ctz(m)].result = 0;
      return;
    // Source lanes as shfl.sync computes them: only the low five bits of the lane offset or
    // lane mask count; a source outside the caller's segment (below it for xor) gives the
    // caller's own value.
    case detail::kShflIdx:
    case detail::kShflUp:
    case detail::kShflDown:
    case detail::kShflXor:
      for (unsigned m = mask; m; m &= m - 1) {
        const int b = __builtin_ctz(m);
        Lane& x = W.lane[b];
        const int width = x.width, seg = b & ~(width - 1);
        switch (op) {
          case detail::kShflIdx:
            x.result = lane_value(W, mask, seg | static_cast<int>(x.param & static_cast<unsigned>(width - 1)));
            break;
          case detail::kShflUp: {
            const int src = b - static_cast<int>(x.param & 31u);
            x.result = src >= seg ? lane_value(W, mask, src) : x.value;
            break;
          }
          case detail::kShflDown: {
            const int src = b + static_cast<int>(x.param & 31u);
            x.result = src < seg + width ? lane_value(W, mask, src) : x.value;
            break;
          }
          default: {
            const int src = b ^ static_cast<int>(x.param & 31u);
            x.result = src < seg + width ? lane_value(W, mask, src) : x.value;
            break;
          }
        }
      }
      return;
    case detail::kBallot:
    case detail::kAny:
    case detail::kAll: {
      unsigned ballot = 0;
      for (unsigned m = mask; m; m &= m - 1)
        if (W.lane[__builtin_ctz(m)].value) ballot |= 1u << __builtin_ctz(m);
      const uint64_t r = op == detail::kBallot ? ballot : (op == detail::kAny ? ballot != 0 : ballot == mask);
      for (unsigned m = mask; m; m &= m - 1) W.lane[__builtin_ctz(m)].result = r;
      return;
    }
    case detail::kMatchAny:
    case detail::kMatchAll:
      for (unsigned m = mask; m; m &= m - 1) {
        Lane& x = W.lane[__builtin_ctz(m)];
        unsigned same = 0;
        for (unsigned q = mask; q; q &= q - 1)
          if (W.lane[__builtin_ctz(q)].value == x.value) same |= 1u << __builtin_ctz(q);
        x.result = op == detail::kMatchAny ? same : (same == mask ? mask : 0u);
      }
      return;
    default: {  // 32-bit reductions
      uint32_t acc = static_cast<uint32_t>(W.lane[__builtin_ctz(mask)].value);
      if (op == detail::kReduceAdd || op == detail::kReduceXor) acc = 0;
      for (unsigned m = mask; m; m &= m - 1) {
        const uint32_t v = static_cast<uint32_t>(W.lane[__builtin_ctz(m)].value);
        switch (op) {
          case detail::kReduceAdd:
            acc += v;
            break;
          case detail::kReduceXor:
            acc ^= v;
            break;
          case detail::kReduceMin:
            if (static_cast<int32_t>(v) < static_cast<int32_t>(acc)) acc = v;
            break;
          case detail::kReduceMax:
            if (static_cast<int32_t>(v) > static_cast<int32_t>(acc)) acc = v;
            break;
          case detail::kReduceUMin:
            if (v < acc) acc = v;
            break;
          case detail::kReduceUMax:
            if (v > acc) acc = v;
            break;
          case detail::kReduceAnd:
            acc &= v;
            break;
          case detail::kReduceOr:
            acc |= v;
            break;
        }
      }
      for (unsigned m = mask; m; m &= m - 1) W.lane[__builtin_ctz(m)].result = acc;
      return;
    }
  }
}

void ensure_init() {
  if (g_run) return;
  g_run = new BlockRun;
  g_all = new std::vector<Fiber*>;
  g_free = new std::vector<Fiber*>;
  g_all->reserve(kMaxFibers);
  g_free->reserve(kMaxFibers);
  if (kThreadFibers) g_thread_fiber = new Fiber*[kFiberSets * kMaxThreads]();
  detail::g_dynamic_smem = static_cast<unsigned char*>(std::aligned_alloc(128, kDynamicSmemBytes));
  SIMT_MC(memcheck::add_exempt(g_run->scratch, sizeof g_run->scratch));
}

// Race checking: whether `a` is memory of the running block (shared memory, warp scratch),
// which the next block reuses as its own.
bool block_local(const BlockRun& r, const void* a) {
  const unsigned char* p = static_cast<const unsigned char*>(a);
  if (p >= detail::g_dynamic_smem && p < detail::g_dynamic_smem + kDynamicSmemBytes) return true;
  if (p >= r.scratch[0] && p < r.scratch[0] + sizeof r.scratch) return true;
  if (r.shared)
    for (const SharedRange& s : *r.shared)
      if (p >= s.addr && p < s.addr + s.size) return true;
  return false;
}

// Race checking: the memory of a block (before and after the host poisons it at a block start,
// so that neither the previous block's accesses nor the poisoning count).
void forget_block_memory(BlockRun& r, const detail::KernelBase& k, int nwarps) {
  if (!kThreadFibers) return;
  if (r.shared)
    for (const SharedRange& s : *r.shared) san::forget(s.addr, s.size);
  san::forget(detail::g_dynamic_smem, k.smem);
  san::forget(r.scratch, static_cast<size_t>(nwarps) * detail::kWarpScratchBytes);
}

void begin_block_hb(BlockRun& r) {
  // Fresh objects: none is ordered with any other block's.
  r.hb = kThreadFibers ? static_cast<char*>(std::malloc(kHbBytes)) : g_hb_unused;
}

void end_block_hb(BlockRun& r) {
  if (!kThreadFibers) return;
  std::free(r.hb);  // frees the checker's objects at these addresses too
  r.hb = nullptr;
}

bool in_kernel_thread() { return g_running && g_cur != &g_main && g_cur != nullptr; }

void require_kernel_context(const char* what) {
  if (!in_kernel_thread()) {
    std::fprintf(stderr, "simt: %s called outside a kernel\n", what);
    std::abort();
  }
}

}  // namespace

Fault run_grid(const detail::KernelBase& k) {
  ensure_init();
  san::host_thread(&g_main.san);
  BlockRun& r = *g_run;
  const dim3 b = k.block, g = k.grid;
  const int n = static_cast<int>(b.x * b.y * b.z);
  r.k = &k;
  r.n = n;
  if (r.idx_dims.x != b.x || r.idx_dims.y != b.y || r.idx_dims.z != b.z) {
    uint3 i{0, 0, 0};
    for (int t = 0; t < n; ++t) {
      r.th[t].idx = i;
      if (++i.x == b.x) {
        i.x = 0;
        if (++i.y == b.y) {
          i.y = 0;
          ++i.z;
        }
      }
    }
    r.idx_dims = b;
  }
  const int nwarps = (n + 31) / 32;
  for (int w = 0; w < nwarps; ++w) {
    int lanes = n - w * 32 < 32 ? n - w * 32 : 32;
    r.warps[w].exists = lanes == 32 ? 0xffffffffu : ((1u << lanes) - 1u);
  }
  blockDim = b;
  gridDim = g;

  const uint64_t total = static_cast<uint64_t>(g.x) * g.y * g.z;
  // Shuffled order: a full-period linear congruential sequence modulo the next power of two,
  // skipping values beyond the grid (a permutation without allocation).
  uint64_t m = 1;
  while (m < total) m <<= 1;
  uint64_t mix = g_seed;
  auto splitmix = [&mix]() {
    uint64_t z = (mix += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  const uint64_t lcg_a = (splitmix() & ~3ull) | 1ull;  // a % 4 == 1
  const uint64_t lcg_c = splitmix() | 1ull;            // odd
  uint64_t lcg_x = splitmix();

  const std::vector<SharedRange>* shared = g_smem_poison || kThreadFibers ? &shared_ranges(k.fn) : nullptr;
  r.shared = shared;
  if (kThreadFibers) make_thread_fibers(total > 1 ? 2 : 1, n);

  Fault fault;
  SIMT_MC(memcheck::grid_begin(k));
  g_running = true;
  for (uint64_t i = 0; i < total; ++i) {
    uint64_t lin;
    if (g_order == BlockOrder::kInOrder) {
      lin = i;
    } else if (g_order == BlockOrder::kReversed) {
      lin = total - 1 - i;
    } else {
      do {
        lcg_x = (lcg_a * lcg_x + lcg_c) & (m - 1);
      } while (lcg_x >= total);
      lin = lcg_x;
    }
    blockIdx = uint3{static_cast<unsigned>(lin % g.x), static_cast<unsigned>((lin / g.x) % g.y),
                     static_cast<unsigned>(lin / (static_cast<uint64_t>(g.x) * g.y))};
    forget_block_memory(r, k, nwarps);
    if (k.smem && g_smem_poison) std::memset(detail::g_dynamic_smem, kPoison, k.smem);
    if (shared && g_smem_poison)
      for (const SharedRange& s : *shared) std::memset(s.addr, kPoison, s.size);
    forget_block_memory(r, k, nwarps);
    r.next_unstarted = 0;
    r.reversed = g_thread_order == ThreadOrder::kReversed ||
                 ((g_thread_order == ThreadOrder::kAlternating || g_thread_order == ThreadOrder::kWarpAhead) && (i & 1));
    r.warp_ahead = g_thread_order == ThreadOrder::kWarpAhead;
    r.live = n;
    r.cur = -1;
    r.bar_gen = 0;
    r.bar_arrived = 0;
    r.bar_pred = 0;
    r.nbar_pending[0] = r.nbar_pending[1] = 0;
    r.rq_head = r.rq_tail = 0;
    r.abort = false;
    for (int w = 0; w < nwarps; ++w) r.warps[w].done = r.warps[w].waiting = 0;
    r.set = kThreadFibers ? static_cast<int>(i & 1) : 0;
    begin_block_hb(r);

    g_cur = &g_main;
    san::release(&g_hb_block_start);
    jump(starter_fiber(r));
    g_cur = nullptr;
    end_block_hb(r);
    SIMT_MC(memcheck::block_end());

    if (r.abort) {
      // Threads left waiting never end: what they did is ordered before the host here.
      if (kThreadFibers)
        for (int t = 0; t < n; ++t)
          if (r.th[t].state != kDone)
            san::release_as(&g_thread_fiber[r.set * kMaxThreads + t]->san, &g_hb_block_end, &g_main.san);
      san::acquire(&g_hb_block_end);
      fault = r.fault;
      // Threads of the aborted block are abandoned mid-kernel: every fiber starts afresh.
      g_free->clear();
      for (Fiber* f : *g_all) {
        reset_fiber(f);
        g_free->push_back(f);
      }
      break;
    }
  }
  g_running = false;
  san::acquire(&g_hb_block_end);  // the grid's end orders every block before what follows
  r.shared = nullptr;
  SIMT_MC(memcheck::grid_end());
  for (Fiber* f : *g_all)
    if (*f->canary != kCanary) {
      *f->canary = kCanary;
      if (fault.code == cudaSuccess) {
        fault.code = cudaErrorLaunchFailure;
        fault.message = std::string("stack overflow in kernel ") + k.name + ": a CUDA thread used more than " +
                        std::to_string((kStackSize - kMaxColour) / 1024) + " KiB of stack";
      }
    }
  r.k = nullptr;
  return fault;
}

void set_block_order(BlockOrder order, uint64_t seed) {
  g_order = order;
  g_seed = seed;
}
BlockOrder block_order() { return g_order; }
void set_thread_order(ThreadOrder order) { g_thread_order = order; }
void set_smem_poison(bool on) { g_smem_poison = on; }

}  // namespace exec

namespace detail {

int block_sync(int op, int pred) {
  exec::require_kernel_context("__syncthreads");
  using namespace exec;
  BlockRun& r = *g_run;
  int t = r.cur;
  ++r.th[t].epoch;
  r.bar_pred += pred != 0;
  ++r.bar_arrived;
  char* hb = hb_barrier(r, r.bar_gen);
  const unsigned parity = r.bar_gen & 1;
  // Device-memory atomics seen before the barrier are acquired by a fence of any thread after
  // it (the fences are sequentially consistent on the device).
  ThreadRec& rec = r.th[t];
  for (int i = 0; i < rec.npending; ++i)
    if (!block_local(r, rec.pending[i]))
      add_pending(r.bar_pending[parity], r.nbar_pending[parity], kBarrierPending, rec.pending[i]);
  san::release(hb);
  if (r.bar_arrived == r.live) {
    release_barrier(r);
  } else {
    r.th[t].state = kAtBarrier;
    run_next(false);
  }
  san::acquire(hb);
  rec.since_fence[0] = hb;
  for (int i = 0; i < r.nbar_pending[parity]; ++i)
    add_pending(rec.pending, rec.npending, kPending, r.bar_pending[parity][i]);
  switch (op) {
    case 1:
      return r.bar_result_pred;
    case 2:
      return r.bar_result_pred == r.bar_result_n;
    case 3:
      return r.bar_result_pred != 0;
    default:
      return 0;
  }
}

uint64_t warp_op(int op, unsigned mask, uint64_t value, unsigned param, int width) {
  exec::require_kernel_context("a warp collective");
  using namespace exec;
  BlockRun& r = *g_run;
  int t = r.cur;
  int lane = t & 31;
  Warp& W = r.warps[t >> 5];
  unsigned me = 1u << lane;
  mask &= W.exists;
  if (!(mask & me)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "warp collective in kernel %s: lane %d of warp %d is not in its mask 0x%08x",
                  r.k->name, lane, t >> 5, mask);
    abort_block(cudaErrorLaunchFailure, buf);
  }
  if (width <= 0 || width > 32 || (width & (width - 1))) width = 32;
  Lane& L = W.lane[lane];
  L.op = op;
  L.mask = mask;
  L.value = value;
  L.param = param;
  L.width = width;
  W.waiting |= me;
  san::release(hb_in(r, t >> 5));
  if ((W.waiting & mask) == mask) {
    bool same = true, same_op = true;
    for (unsigned m = mask; m; m &= m - 1) {
      const Lane& x = W.lane[__builtin_ctz(m)];
      same &= x.mask == mask;
      same_op &= x.op == op;
    }
    if (same) {
      if (!same_op) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "warp collective in kernel %s: lanes 0x%08x of warp %d meet with one mask in different "
                      "collectives",
                      r.k->name, mask, t >> 5);
        abort_block(cudaErrorLaunchFailure, buf);
      }
      complete_collective(W, mask, op);
      W.waiting &= ~mask;
      san::acquire(hb_in(r, t >> 5));
      const unsigned slot = W.hb_gen++ % 64;
      san::release(hb_out(r, t >> 5, slot));
      r.th[t].since_fence[1] = hb_out(r, t >> 5, slot);
      for (unsigned m = mask; m; m &= m - 1) W.lane[__builtin_ctz(m)].hb = slot;
      const int base = t & ~31;
      for (unsigned m = mask; m; m &= m - 1) ++r.th[base + __builtin_ctz(m)].epoch;
      if (r.warp_ahead) {
        // Queued at the front in reverse, so they resume in the block's direction.
        if (r.reversed) {
          for (unsigned m = mask & ~me; m; m &= m - 1) push_ready_front(r, base + __builtin_ctz(m));
        } else {
          for (unsigned m = mask & ~me; m; m &= ~(0x80000000u >> __builtin_clz(m)))
            push_ready_front(r, base + 31 - __builtin_clz(m));
        }
      } else if (r.reversed) {
        for (unsigned m = mask & ~me; m; m &= ~(0x80000000u >> __builtin_clz(m))) push_ready(r, base + 31 - __builtin_clz(m));
      } else {
        for (unsigned m = mask & ~me; m; m &= m - 1) push_ready(r, base + __builtin_ctz(m));
      }
      return L.result;
    }
  }
  r.th[t].state = kInCollective;
  run_next(false);
  san::acquire(hb_out(r, t >> 5, L.hb));
  r.th[t].since_fence[1] = hb_out(r, t >> 5, L.hb);
  return L.result;
}

// Lanes of the caller's warp that have not exited, counting a lane that exited after passing at
// least as many synchronisation points as the caller (in converged code it was at the same
// point when it ran).
unsigned active_mask() {
  exec::require_kernel_context("__activemask");
  const exec::BlockRun& r = *exec::g_run;
  const int base = r.cur & ~31;
  const exec::Warp& W = r.warps[r.cur >> 5];
  const unsigned epoch = r.th[r.cur].epoch;
  unsigned m = W.exists & ~W.done;
  for (unsigned d = W.done; d; d &= d - 1) {
    const int l = __builtin_ctz(d);
    if (r.th[base + l].epoch >= epoch) m |= 1u << l;
  }
  return m;
}

void yield_thread() {
  exec::require_kernel_context("__nanosleep");
  using namespace exec;
  BlockRun& r = *g_run;
  int t = r.cur;
  if (r.rq_head != r.rq_tail) {
    int next = r.rq[r.rq_head++ % kMaxThreads];
    push_ready(r, t);
    resume_thread(r, next);
  } else if (r.next_unstarted < r.n) {
    push_ready(r, t);
    jump(starter_fiber(r));
  } else {
    return;
  }
  // resumed
  r.th[t].state = kRunning;
}

void* warp_scratch() {
  exec::require_kernel_context("a warp matrix operation");
  return exec::g_run->scratch[exec::g_run->cur >> 5];
}

void cp_async_issue(void* dst, const void* src, unsigned bytes) {
  exec::require_kernel_context("cp.async");
  exec::BlockRun& r = *exec::g_run;
  exec::ThreadRec& rec = r.th[r.cur];
  exec::CpAsyncCopy* q = r.cp[r.cur];
  if (rec.cp_count == exec::kCpAsyncSlots) {  // full: the oldest copy lands early
    std::memcpy(q[0].dst, q[0].src, q[0].bytes);
    std::memmove(q, q + 1, sizeof(q[0]) * (exec::kCpAsyncSlots - 1));
    --rec.cp_count;
  }
  SIMT_MC(memcheck::cp_async(dst, src, bytes, __builtin_return_address(0)));
  std::memset(dst, exec::kPoison, bytes);
  q[rec.cp_count++] = exec::CpAsyncCopy{dst, src, bytes, rec.cp_committed};
}

void cp_async_commit() {
  exec::require_kernel_context("cp.async.commit_group");
  ++exec::g_run->th[exec::g_run->cur].cp_committed;
}

void cp_async_wait(int n) {
  exec::require_kernel_context("cp.async.wait_group");
  exec::BlockRun& r = *exec::g_run;
  const unsigned committed = r.th[r.cur].cp_committed;
  const unsigned keep = n > 0 ? static_cast<unsigned>(n) : 0u;
  // Committed groups are 0 .. committed-1; all but the `keep` most recent must be complete.
  if (committed > keep && r.th[r.cur].cp_count) exec::cp_async_complete(r, r.cur, committed - keep);
}

namespace {
// Race checking, as the GPU's memory model orders threads through memory: an atomic followed by
// a fence of its thread acquires what was published on its address (a block fence: only what
// the block published); a fence releases what its thread did and saw before it to the atomics
// after it, which publish it on their addresses (see atomic_begin).
void note_fence(uint8_t scope) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  using namespace exec;
  if (!kThreadFibers || !in_kernel_thread()) return;
  BlockRun& r = *g_run;
  const int t = r.cur;
  ThreadRec& rec = r.th[t];
  int kept = 0;
  for (int i = 0; i < rec.npending; ++i) {
    const void* a = rec.pending[i];
    san::acquire(hb_atomic(r, a));
    if (block_local(r, a)) continue;
    if (scope == kFenceDevice) {
      san::acquire(const_cast<void*>(a));
    } else {
      rec.pending[kept++] = a;  // a device fence may still acquire it
    }
  }
  rec.npending = kept;
  rec.since_fence[0] = rec.since_fence[1] = nullptr;
  san::release(hb_fence(r, t, scope));
  if (rec.fenced < scope) rec.fenced = scope;
}
}  // namespace

void fence() { note_fence(exec::kFenceDevice); }
void fence_block() { note_fence(exec::kFenceBlock); }

// An atomic after a fence publishes what its thread did and saw before its widest fence (the
// latest such fence), itself included, but not what the thread did between that fence and the
// atomic. The checker's release would carry all of it, so the atomic runs as the thread's relay:
// an identity that holds what the fence released and what the thread acquired since at barriers
// and warp collectives (so that the atomic is ordered after what they ordered before it; the
// thread's own accesses before such a barrier come with it). Device memory: published on the
// address (any block acquires it) and on the block's object of the address; block memory and
// block fences: on the block's object only. Atomics without a fence publish nothing.
bool atomic_begin(const void* address) {
  using namespace exec;
  if (!kThreadFibers || !in_kernel_thread()) return false;
  BlockRun& r = *g_run;
  const int t = r.cur;
  ThreadRec& rec = r.th[t];
  add_pending(rec.pending, rec.npending, kPending, address);
  if (!rec.fenced) return false;
  san::FiberId& relay = g_relay[r.set * kMaxThreads + t];
  if (!relay.tsan) san::make_identity(&relay, &g_main.san, &g_cur->san);  // ordered after nothing of the thread
  san::act_as(&relay);
  san::acquire(hb_fence(r, t, rec.fenced));
  for (char* hb : rec.since_fence)
    if (hb) san::acquire(hb);
  return true;
}

void strong_read(const void* address) {
  using namespace exec;
  if (!kThreadFibers || !in_kernel_thread()) return;
  ThreadRec& rec = g_run->th[g_run->cur];
  add_pending(rec.pending, rec.npending, kPending, address);
}

void atomic_end(const void* address, bool released) {
  using namespace exec;
  if (!released) return;
  BlockRun& r = *g_run;
  const int t = r.cur;
  san::release(hb_atomic(r, address));
  if (r.th[t].fenced == kFenceDevice && !block_local(r, address)) san::release(const_cast<void*>(address));
  // The thread goes on after its atomic.
  char* back = &g_hb_relay[r.set * kMaxThreads + t];
  san::release(back);
  san::act_as(&g_cur->san);
  san::acquire(back);
}

void trap(int code, const char* what) {
  exec::require_kernel_context(what);
  std::string msg = std::string(what) + " in kernel " + exec::g_run->k->name;
  exec::abort_block(static_cast<cudaError_t>(code), msg);
}

}  // namespace detail
}  // namespace simt
