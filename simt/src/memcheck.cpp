// Memory checking and traffic counting of the memcheck build; see memcheck.h.
#include "memcheck.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>

#include "exec.h"

namespace simt {

#if defined(SIMT_MEMCHECK)
namespace memcheck {
namespace {

struct Range {
  uintptr_t lo, hi;  // [lo, hi)
};

enum : uint8_t { kGlobal = 1, kShared = 2, kStore = 4, kAtomic = 8 };

struct Entry {
  uintptr_t addr;
  uint32_t site;  // low bits of the instruction's address
  uint32_t size : 24;
  uint32_t flags : 8;
};

struct Log {
  Entry* e = nullptr;
  uint32_t n = 0, cap = 0;
};

constexpr int kMaxThreads = 1024;

// Fiber stacks: one region of `count` stacks of a power-of-two size each.
uintptr_t g_stack_lo = 0, g_stack_span = 0;
unsigned g_stack_shift = 0;

std::vector<Range>* g_exempt = nullptr;   // the executor's own memory (built-in variables, scratch)
std::vector<Range>* g_allocs = nullptr;   // live device allocations, sorted
Range g_hit = {0, 0};                     // the allocation of the last global access
// Recently freed allocations, to name them in a fault.
constexpr int kFreedKept = 64;
Range g_freed[kFreedKept];
unsigned g_freed_next = 0;

// The running grid.
const detail::KernelBase* g_k = nullptr;
Counters* g_cnt = nullptr;
// State is never destroyed: kernels may run from exit handlers.
std::vector<Range>& g_shared = *new std::vector<Range>;  // the kernel's static and dynamic shared memory
Range g_shared_box = {0, 0};
const std::vector<Range>* g_module = nullptr;  // static data of the object holding the kernel
int g_threads = 0;
Log g_log[kMaxThreads];
bool g_logged = false;

std::map<std::string, Counters>* g_counters = nullptr;

void ensure_init() {
  if (g_allocs) return;
  g_allocs = new std::vector<Range>;
  g_exempt = new std::vector<Range>;
  g_counters = new std::map<std::string, Counters>;
}

// Loadable segments that are not code, of the object containing `addr`.
void object_data(const void* addr, std::vector<Range>& out) {
  Dl_info info;
  if (!dladdr(addr, &info) || !info.dli_fbase) return;
  struct Ctx {
    const void* base;
    std::vector<Range>* out;
  } ctx{info.dli_fbase, &out};
  dl_iterate_phdr(
      [](dl_phdr_info* o, size_t, void* data) -> int {
        Ctx& c = *static_cast<Ctx*>(data);
        bool mine = false;
        for (int i = 0; i < o->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = o->dlpi_phdr[i];
          if (p.p_type == PT_LOAD && o->dlpi_addr + p.p_vaddr - p.p_offset == reinterpret_cast<uintptr_t>(c.base) &&
              p.p_offset == 0)
            mine = true;
        }
        if (!mine) return 0;
        for (int i = 0; i < o->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = o->dlpi_phdr[i];
          if (p.p_type != PT_LOAD || (p.p_flags & PF_X)) continue;
          c.out->push_back(Range{o->dlpi_addr + p.p_vaddr, o->dlpi_addr + p.p_vaddr + p.p_memsz});
        }
        return 1;
      },
      &ctx);
}

inline bool in(const Range& r, uintptr_t a) { return a - r.lo < r.hi - r.lo; }

// The first live allocation that starts above `a` (g_allocs is sorted by start).
std::vector<Range>::iterator first_above(uintptr_t a) {
  return std::upper_bound(g_allocs->begin(), g_allocs->end(), a,
                          [](uintptr_t x, const Range& r) { return x < r.lo; });
}

// Where a faulting address lies relative to the device allocations near it, if any.
std::string whereabouts(uintptr_t a) {
  constexpr uintptr_t kNear = 4096;
  char buf[160];
  for (unsigned i = 0; i < kFreedKept; ++i) {
    const Range& f = g_freed[(g_freed_next - 1 - i) % kFreedKept];
    if (f.hi > f.lo && in(f, a)) {
      std::snprintf(buf, sizeof buf, " (%llu bytes into a freed %llu-byte allocation at 0x%llx)",
                    static_cast<unsigned long long>(a - f.lo), static_cast<unsigned long long>(f.hi - f.lo),
                    static_cast<unsigned long long>(f.lo));
      return buf;
    }
  }
  auto it = first_above(a);
  if (it != g_allocs->begin() && a >= (it - 1)->hi && a - (it - 1)->hi < kNear) {
    const Range& r = *(it - 1);
    std::snprintf(buf, sizeof buf, " (%llu bytes past the end of the %llu-byte allocation at 0x%llx)",
                  static_cast<unsigned long long>(a - r.hi), static_cast<unsigned long long>(r.hi - r.lo),
                  static_cast<unsigned long long>(r.lo));
    return buf;
  }
  if (it != g_allocs->end() && it->lo - a <= kNear) {
    std::snprintf(buf, sizeof buf, " (%llu bytes before the %llu-byte allocation at 0x%llx)",
                  static_cast<unsigned long long>(it->lo - a), static_cast<unsigned long long>(it->hi - it->lo),
                  static_cast<unsigned long long>(it->lo));
    return buf;
  }
  return " (not device memory)";
}

[[noreturn]] __attribute__((noinline)) void illegal(uintptr_t a, unsigned size, unsigned flags) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "illegal address 0x%llx: %u-byte %s by thread (%u,%u,%u) of block (%u,%u,%u)",
                static_cast<unsigned long long>(a), size,
                (flags & kAtomic) ? "atomic" : ((flags & kStore) ? "write" : "read"), threadIdx.x, threadIdx.y,
                threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z);
  // trap() leaves this frame for good: the text must not live in it.
  static std::string* text = new std::string;
  *text = buf + whereabouts(a);
  detail::trap(cudaErrorIllegalAddress, text->c_str());
}

__attribute__((noinline)) void grow(Log& l) {
  const uint32_t cap = l.cap ? l.cap * 2 : 256;
  Entry* e = static_cast<Entry*>(std::realloc(l.e, sizeof(Entry) * cap));
  if (!e) {
    std::fprintf(stderr, "simt: memcheck log out of memory\n");
    std::abort();
  }
  l.e = e;
  l.cap = cap;
}

__attribute__((noinline)) bool find_alloc(uintptr_t a) {
  auto it = first_above(a);
  if (it == g_allocs->begin()) return false;
  --it;
  if (a >= it->hi) return false;
  g_hit = *it;
  return true;
}

// Where an access of a CUDA thread goes: 0 (not counted), kGlobal or kShared; faults otherwise.
inline unsigned classify(uintptr_t a, unsigned size, unsigned flags, uintptr_t own_stack) {
  const uintptr_t last = a + (size ? size - 1 : 0);
  // Local memory first: emulated register-only instructions (wmma) work on the stack.
  if (a - own_stack < (uintptr_t(1) << g_stack_shift) && last - own_stack < (uintptr_t(1) << g_stack_shift)) return 0;
  if (in(g_hit, a) && in(g_hit, last)) return kGlobal;
  if (in(g_shared_box, a)) {
    for (const Range& r : g_shared)
      if (in(r, a)) {
        if (!in(r, last)) break;
        return kShared;
      }
  }
  for (const Range& r : *g_exempt)
    if (in(r, a) && in(r, last)) return 0;
  // The module's static data: __device__ and __constant__ variables (kernels have none today)
  // and what the device's emulation keeps there (the wmma product memo). Allowed, not counted.
  for (const Range& r : *g_module)
    if (in(r, a) && in(r, last)) return 0;
  if (find_alloc(a) && in(g_hit, last)) return kGlobal;
  illegal(a, size, flags);
}

inline void access(uintptr_t a, unsigned size, unsigned flags, const void* site) {
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (sp - g_stack_lo >= g_stack_span) return;  // host code
  const uintptr_t own = g_stack_lo + (((sp - g_stack_lo) >> g_stack_shift) << g_stack_shift);
  const unsigned space = classify(a, size, flags, own);
  if (!space) return;
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  Log& l = g_log[t];
  if (l.n == l.cap) grow(l);
  l.e[l.n++] = Entry{a, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(site)), size & 0xffffffu, space | flags};
  g_logged = true;
}

// One warp request: the entries of its lanes.
std::vector<const Entry*>& g_req = *new std::vector<const Entry*>;
std::vector<uint64_t>& g_units = *new std::vector<uint64_t>;

uint64_t distinct_sorted(std::vector<uint64_t>& u) {
  if (!std::is_sorted(u.begin(), u.end())) std::sort(u.begin(), u.end());
  uint64_t n = 0;
  for (size_t i = 0; i < u.size(); ++i) n += i == 0 || u[i] != u[i - 1];
  return n;
}

void count_request(const Entry* const* e, size_t n) {
  Counters& c = *g_cnt;
  // Global part: distinct 32-byte sectors.
  g_units.clear();
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(e[i]->flags & kGlobal)) continue;
    bytes += e[i]->size;
    const uintptr_t a = e[i]->addr, last = a + (e[i]->size ? e[i]->size - 1 : 0);
    for (uintptr_t s = a >> 5; s <= last >> 5; ++s) g_units.push_back(s);
  }
  if (!g_units.empty()) {
    ++c.global_requests;
    c.global_bytes += bytes;
    c.global_sectors += distinct_sorted(g_units);
  }
  // Shared part: 4-byte words in 32 banks; a wavefront serves one word per bank.
  g_units.clear();
  for (size_t i = 0; i < n; ++i) {
    if (!(e[i]->flags & kShared)) continue;
    const uintptr_t a = e[i]->addr, last = a + (e[i]->size ? e[i]->size - 1 : 0);
    for (uintptr_t w = a >> 2; w <= last >> 2; ++w) g_units.push_back(w);
  }
  if (!g_units.empty()) {
    if (!std::is_sorted(g_units.begin(), g_units.end())) std::sort(g_units.begin(), g_units.end());
    unsigned per_bank[32] = {};
    unsigned most = 0;
    for (size_t i = 0; i < g_units.size(); ++i) {
      if (i && g_units[i] == g_units[i - 1]) continue;
      const unsigned b = static_cast<unsigned>(g_units[i] & 31u);
      most = std::max(most, ++per_bank[b]);
    }
    ++c.shared_requests;
    c.shared_wavefronts += most;
  }
}

struct Keyed {
  uint32_t site, k;
  const Entry* e;
  bool operator<(const Keyed& o) const { return site != o.site ? site < o.site : k < o.k; }
};
std::vector<Keyed>& g_keyed = *new std::vector<Keyed>;
// Executions of each instruction by one lane so far.
std::vector<std::pair<uint32_t, uint32_t>>& g_site_k = *new std::vector<std::pair<uint32_t, uint32_t>>;

void merge_warp(int first, int lanes) {
  int ref = -1;
  for (int l = 0; l < lanes; ++l)
    if (g_log[first + l].n) {
      ref = first + l;
      break;
    }
  if (ref < 0) return;
  const Log& R = g_log[ref];
  // Converged warps (the usual case): every lane that accessed memory ran the same sequence of
  // instructions, so request i is every lane's i-th entry.
  bool same = true;
  for (int l = 0; l < lanes && same; ++l) {
    const Log& L = g_log[first + l];
    if (!L.n || first + l == ref) continue;
    if (L.n != R.n) {
      same = false;
      break;
    }
    for (uint32_t i = 0; i < L.n; ++i)
      if (L.e[i].site != R.e[i].site) {
        same = false;
        break;
      }
  }
  if (same) {
    for (uint32_t i = 0; i < R.n; ++i) {
      g_req.clear();
      for (int l = 0; l < lanes; ++l)
        if (g_log[first + l].n) g_req.push_back(&g_log[first + l].e[i]);
      count_request(g_req.data(), g_req.size());
    }
    return;
  }
  g_keyed.clear();
  for (int l = 0; l < lanes; ++l) {
    const Log& L = g_log[first + l];
    g_site_k.clear();
    for (uint32_t i = 0; i < L.n; ++i) {
      uint32_t k = 0;
      auto it = std::find_if(g_site_k.begin(), g_site_k.end(),
                             [&](const std::pair<uint32_t, uint32_t>& p) { return p.first == L.e[i].site; });
      if (it == g_site_k.end()) {
        g_site_k.emplace_back(L.e[i].site, 1);
      } else {
        k = it->second++;
      }
      g_keyed.push_back(Keyed{L.e[i].site, k, &L.e[i]});
    }
  }
  std::sort(g_keyed.begin(), g_keyed.end());  // the order of lanes within a request does not count
  for (size_t i = 0; i < g_keyed.size();) {
    size_t j = i;
    g_req.clear();
    while (j < g_keyed.size() && g_keyed[j].site == g_keyed[i].site && g_keyed[j].k == g_keyed[i].k)
      g_req.push_back(g_keyed[j++].e);
    count_request(g_req.data(), g_req.size());
    i = j;
  }
}

void merge_logs() {
  if (!g_logged) return;
  for (int w = 0; w * 32 < g_threads; ++w) merge_warp(w * 32, std::min(32, g_threads - w * 32));
  for (int t = 0; t < g_threads; ++t) g_log[t].n = 0;
  g_logged = false;
}

}  // namespace

void set_stack_region(const void* lo, size_t stack_size, size_t count) {
  ensure_init();
  if (stack_size & (stack_size - 1)) {
    std::fprintf(stderr, "simt: memcheck needs power-of-two fiber stacks\n");
    std::abort();
  }
  g_stack_lo = reinterpret_cast<uintptr_t>(lo);
  g_stack_span = stack_size * count;
  g_stack_shift = static_cast<unsigned>(__builtin_ctzll(stack_size));
}

void add_exempt(const void* lo, size_t size) {
  ensure_init();
  g_exempt->push_back(Range{reinterpret_cast<uintptr_t>(lo), reinterpret_cast<uintptr_t>(lo) + size});
}

void grid_begin(const detail::KernelBase& k) {
  ensure_init();
  static bool own_data = false;
  if (!own_data) {  // the built-in variables and the executor's other globals
    std::vector<Range> mine;
    object_data(reinterpret_cast<const void*>(&threadIdx), mine);
    g_exempt->insert(g_exempt->end(), mine.begin(), mine.end());
    own_data = true;
  }
  g_k = &k;
  g_cnt = &(*g_counters)[k.name];
  ++g_cnt->launches;
  g_threads = static_cast<int>(k.block.x * k.block.y * k.block.z);
  g_shared.clear();
  for (const exec::SharedRange& s : exec::shared_ranges(k.fn))
    g_shared.push_back(Range{reinterpret_cast<uintptr_t>(s.addr), reinterpret_cast<uintptr_t>(s.addr) + s.size});
  if (k.smem) {
    const uintptr_t d = reinterpret_cast<uintptr_t>(detail::g_dynamic_smem);
    g_shared.push_back(Range{d, d + k.smem});
  }
  g_shared_box = Range{~uintptr_t(0), 0};
  for (const Range& r : g_shared) {
    g_shared_box.lo = std::min(g_shared_box.lo, r.lo);
    g_shared_box.hi = std::max(g_shared_box.hi, r.hi);
  }
  if (g_shared.empty()) g_shared_box = Range{0, 0};
  static std::map<const void*, std::vector<Range>>& objects = *new std::map<const void*, std::vector<Range>>;
  Dl_info info;
  const void* base = dladdr(k.fn, &info) ? info.dli_fbase : nullptr;
  auto it = objects.find(base);
  if (it == objects.end()) {
    it = objects.emplace(base, std::vector<Range>()).first;
    object_data(k.fn, it->second);
  }
  g_module = &it->second;
  g_logged = false;
  for (int t = 0; t < g_threads; ++t) g_log[t].n = 0;
}

void block_end() { merge_logs(); }
void barrier() { merge_logs(); }
void grid_end() {
  merge_logs();
  g_k = nullptr;
  g_cnt = nullptr;
}

void cp_async(void* dst, const void* src, unsigned bytes, const void* site) {
  access(reinterpret_cast<uintptr_t>(src), bytes, 0, site);
  access(reinterpret_cast<uintptr_t>(dst), bytes, kStore, site);
}

void on_alloc(const void* p, size_t size) {
  ensure_init();
  const Range r{reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(p) + size};
  for (Range& f : g_freed)  // reused memory is no longer freed memory
    if (f.lo < r.hi && r.lo < f.hi) f = Range{0, 0};
  g_allocs->insert(first_above(r.lo), r);
}

void on_free(const void* p) {
  ensure_init();
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = std::lower_bound(g_allocs->begin(), g_allocs->end(), a,
                             [](const Range& q, uintptr_t x) { return q.lo < x; });
  if (it != g_allocs->end() && it->lo == a) {
    g_freed[g_freed_next++ % kFreedKept] = *it;
    g_allocs->erase(it);
  }
  g_hit = Range{0, 0};
}

std::vector<std::pair<std::string, Counters>> counters() {
  ensure_init();
  return {g_counters->begin(), g_counters->end()};
}

void reset_counters() {
  ensure_init();
  g_counters->clear();
}


// ---- The device memory arena
namespace {

constexpr size_t kAlign = 256;             // cudaMalloc's alignment
constexpr size_t kPage = 4096;
constexpr size_t kReleased = size_t(64) << 10;  // freed blocks from this size give their pages back
// Freed blocks are kept from reuse for a while, so that a stale pointer into one is reported as
// freed memory (as many as the fault text remembers, and not too many bytes).
constexpr size_t kQuarantineBlocks = kFreedKept;
constexpr size_t kQuarantineBytes = size_t(8) << 30;

struct Arena {
  uintptr_t base = 0;
  size_t reserved = 0;
  size_t top = 0;     // used extent: [base, base + top)
  size_t opened = 0;  // bytes from base the open scopes made accessible
  int depth = 0;
  std::map<size_t, size_t> free;  // offset -> size: reusable blocks below top, coalesced
  std::deque<std::pair<size_t, size_t>> quarantine;
  size_t quarantine_bytes = 0;
};
Arena& g_arena = *new Arena;

size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

void protect(size_t from, size_t to, int prot) {
  if (to > from && mprotect(reinterpret_cast<void*>(g_arena.base + from), to - from, prot) != 0) {
    std::perror("simt: memcheck arena mprotect");
    std::abort();
  }
}

// Gives the whole pages of [lo, hi) back to the system (they read as zeros when reused).
void release(size_t lo, size_t hi) {
  lo = round_up(lo, kPage);
  hi = hi / kPage * kPage;
  if (hi > lo) madvise(reinterpret_cast<void*>(g_arena.base + lo), hi - lo, MADV_DONTNEED);
}

bool reserve() {
  if (g_arena.base) return true;
  // Address space only: nothing is committed until pages are touched while open.
  for (size_t bytes = size_t(64) << 30; bytes >= (size_t(1) << 30); bytes /= 2) {
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) continue;
    g_arena.base = reinterpret_cast<uintptr_t>(p);
    g_arena.reserved = bytes;
    return true;
  }
  return false;
}

// A block leaves the quarantine: reusable, merged with its free neighbours; a free block that
// reaches the top lowers it.
void make_reusable(size_t off, size_t size) {
  Arena& a = g_arena;
  auto next = a.free.lower_bound(off);
  if (next != a.free.end() && off + size == next->first) {
    size += next->second;
    next = a.free.erase(next);
  }
  if (next != a.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      off = prev->first;
      size += prev->second;
      a.free.erase(prev);
    }
  }
  if (off + size == a.top) {
    release(off, round_up(a.top, kPage));
    a.top = off;
  } else {
    a.free.emplace(off, size);
  }
}

}  // namespace

void* arena_alloc(size_t size) {
  Arena& a = g_arena;
  if (!reserve()) return nullptr;
  const size_t need = round_up(size ? size : 1, kAlign);
  size_t off = a.top;
  auto it = a.free.begin();  // first fit, lowest address first
  while (it != a.free.end() && it->second < need) ++it;
  if (it != a.free.end()) {
    off = it->first;
    const size_t rest = it->second - need;
    a.free.erase(it);
    if (rest) a.free.emplace(off + need, rest);
  } else {
    if (need > a.reserved - a.top) return nullptr;
    a.top += need;
    if (a.depth > 0 && round_up(a.top, kPage) > a.opened) {  // allocated while open
      protect(a.opened, round_up(a.top, kPage), PROT_READ | PROT_WRITE);
      a.opened = round_up(a.top, kPage);
    }
  }
  return reinterpret_cast<void*>(a.base + off);
}

void arena_free(void* p, size_t size) {
  Arena& a = g_arena;
  const size_t off = reinterpret_cast<uintptr_t>(p) - a.base, bytes = round_up(size ? size : 1, kAlign);
  if (bytes >= kReleased) release(off, off + bytes);
  a.quarantine.emplace_back(off, bytes);
  a.quarantine_bytes += bytes;
  while (a.quarantine.size() > kQuarantineBlocks || a.quarantine_bytes > kQuarantineBytes) {
    const std::pair<size_t, size_t> q = a.quarantine.front();
    a.quarantine.pop_front();
    a.quarantine_bytes -= q.second;
    make_reusable(q.first, q.second);
  }
}

// One mprotect each way per runtime operation, over the used extent only.
ArenaOpen::ArenaOpen() {
  Arena& a = g_arena;
  if (a.depth++ == 0) {
    a.opened = round_up(a.top, kPage);
    protect(0, a.opened, PROT_READ | PROT_WRITE);
  }
}

ArenaOpen::~ArenaOpen() {
  Arena& a = g_arena;
  if (--a.depth == 0) {
    protect(0, a.opened, PROT_NONE);
    a.opened = 0;
  }
}

}  // namespace memcheck

// Atomics, as the device header reports them from instrumented kernels.
namespace detail {
SIMT_API void memcheck_atomic(const void* addr, unsigned size) {
  memcheck::access(reinterpret_cast<uintptr_t>(addr), size, memcheck::kStore | memcheck::kAtomic,
                   __builtin_return_address(0));
}
}  // namespace detail
#endif  // SIMT_MEMCHECK

}  // namespace simt

// The instrumentation's entry points: kernel-address mode in call form calls these for every
// access of an instrumented function (the _noabort forms; the others for completeness).
#if defined(SIMT_MEMCHECK)
#define SIMT_MC_HOOK(name, size, flags)                                                                  \
  extern "C" SIMT_API void name(uintptr_t a) {                                                         \
    simt::memcheck::access(a, size, flags, __builtin_return_address(0));                               \
  }
#define SIMT_MC_HOOKS(n)                                        \
  SIMT_MC_HOOK(__asan_load##n##_noabort, n, 0)                  \
  SIMT_MC_HOOK(__asan_store##n##_noabort, n, simt::memcheck::kStore) \
  SIMT_MC_HOOK(__asan_load##n, n, 0)                            \
  SIMT_MC_HOOK(__asan_store##n, n, simt::memcheck::kStore)
SIMT_MC_HOOKS(1)
SIMT_MC_HOOKS(2)
SIMT_MC_HOOKS(4)
SIMT_MC_HOOKS(8)
SIMT_MC_HOOKS(16)
#define SIMT_MC_HOOK_N(name, flags)                                                                      \
  extern "C" SIMT_API void name(uintptr_t a, size_t n) {                                               \
    simt::memcheck::access(a, static_cast<unsigned>(n), flags, __builtin_return_address(0));           \
  }
SIMT_MC_HOOK_N(__asan_loadN_noabort, 0)
SIMT_MC_HOOK_N(__asan_storeN_noabort, simt::memcheck::kStore)
SIMT_MC_HOOK_N(__asan_loadN, 0)
SIMT_MC_HOOK_N(__asan_storeN, simt::memcheck::kStore)
extern "C" SIMT_API void __asan_handle_no_return() {}
extern "C" SIMT_API void __asan_before_dynamic_init(const char*) {}
extern "C" SIMT_API void __asan_after_dynamic_init() {}
#endif
