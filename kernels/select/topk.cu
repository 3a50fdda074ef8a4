// The selection engine: workspace, argument ring, radix selection pipeline, selection
// graphs, top-k / top-p selection launchers and argmax.
#include "kernels/select/topk.h"

#include "kernels/common/launch_check.h"
#include "kernels/common/reduce.cuh"
#include "kernels/select/select_common.cuh"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarnwick {

namespace {

using u64 = unsigned long long;

constexpr int kSelBlock = 256;
constexpr int kRingSlots = 32;
constexpr std::size_t kGraphCacheMax = 64;
constexpr int kMaxCandidates = 1 << 30;

// Raises prefix + the text of the runtime's last error (the returned code when the last
// error has already been cleared).
[[noreturn]] void raise_last(const char* prefix, cudaError_t returned) {
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) err = returned;
  throw std::runtime_error(std::string(prefix) + cudaGetErrorString(err));
}

// ---------------------------------------------------------------------------------------
// Kernels of the pipeline.

// Descending bitonic sort of sk[0, L), L a power of two up to 1024. Ends with a barrier so
// the caller can read the sorted keys.
__device__ void bitonic_sort_desc(u64* sk, int L) {
  for (int size = 2; size <= L; size <<= 1) {
    for (int stride = size >> 1; stride > 0; stride >>= 1) {
      __syncthreads();
      for (int t = threadIdx.x; t < L; t += blockDim.x) {
        const int q = t ^ stride;
        if (q > t && q < L) {
          const u64 a = sk[t];
          const u64 b = sk[q];
          const bool descending = (t & size) == 0;
          if (descending ? (a < b) : (a > b)) {
            sk[t] = b;
            sk[q] = a;
          }
        }
      }
    }
  }
  __syncthreads();
}

__device__ __forceinline__ int pow2_at_least(int x) {
  int L = 1;
  while (L < x) L <<= 1;
  return L;
}

__global__ void set_args_kernel(SelArgs* slot, const float* logits, float* vals, long long* idxs,
                                int* count, float p) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    slot->logits = logits;
    slot->vals = vals;
    slot->idxs = idxs;
    slot->count = count;
    slot->p = p;
  }
}

__global__ void select_round_kernel(const SelArgs* args, u64* w, int n, int round, u64 k,
                                    float scale, PenCtx pen) {
  __shared__ u64 sh_hist[256];
  __shared__ unsigned int sh_ticket;
  if (w[ws::kState] != 0) return;
  const u64 prefix = w[ws::kThreshold];
  const u64 remaining = (round == 7) ? k : w[ws::kRemaining];
  const u64 mask = (round == 7) ? 0ull : (~0ull << (8 * round + 8));
  const int shift = 8 * round;
  const float* logits = args->logits;
  const int tid = threadIdx.x;
  const int lane = tid & 31;

  sh_hist[tid] = 0;
  __syncthreads();
  // The loop bound is block-uniform, so every lane reaches the ballot and the match.
  for (long long base = static_cast<long long>(blockIdx.x) * kSelBlock; base < n;
       base += static_cast<long long>(gridDim.x) * kSelBlock) {
    const long long i = base + tid;
    bool hit = false;
    unsigned int digit = 0;
    if (i < n) {
      const u64 key = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
      if ((key & mask) == prefix) {
        hit = true;
        digit = static_cast<unsigned int>((key >> shift) & 255ull);
      }
    }
    const unsigned int active = __ballot_sync(kFullMask, hit);
    if (hit) {
      const unsigned int peers = __match_any_sync(active, digit);
      if (lane == __ffs(peers) - 1) atomicAdd(&sh_hist[digit], static_cast<u64>(__popc(peers)));
    }
  }
  __syncthreads();
  if (sh_hist[tid] != 0) atomicAdd(&w[ws::kHist + tid], sh_hist[tid]);

  if (!take_last_ticket(&w[ws::kTicket], &sh_ticket)) return;
  sh_hist[tid] = volatile_load(&w[ws::kHist + tid]);
  __syncthreads();
  if (tid == 0) {
    u64 c = 0;
    for (int b = 255; b >= 0; --b) {
      if (c + sh_hist[b] >= remaining) {
        w[ws::kThreshold] = prefix | (static_cast<u64>(b) << shift);
        w[ws::kRemaining] = remaining - c;
        w[ws::kStopRound] = static_cast<u64>(round);
        if (sh_hist[b] <= 1024) w[ws::kState] = 1;
        break;
      }
      c += sh_hist[b];
    }
  }
  w[ws::kHist + tid] = 0;
  if (tid == 0) w[ws::kTicket] = 0;
}

__global__ void select_finalize_kernel(const SelArgs* args, u64* w, int n, float scale, PenCtx pen) {
  __shared__ u64 sk[1024];
  __shared__ unsigned int sh_ticket;
  const u64 state = w[ws::kState];
  if (state == 2) return;
  if (state == 0) {
    if (blockIdx.x == 0 && threadIdx.x == 0) w[ws::kState] = 2;
    return;
  }
  const int s = static_cast<int>(w[ws::kStopRound]);
  const u64 mask = ~0ull << (8 * s);
  const u64 prefix = w[ws::kThreshold];
  const float* logits = args->logits;
  for (long long i = static_cast<long long>(blockIdx.x) * kSelBlock + threadIdx.x; i < n;
       i += static_cast<long long>(gridDim.x) * kSelBlock) {
    const u64 key = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
    if ((key & mask) == prefix) {
      const u64 c = atomicAdd(&w[ws::kCandidates], 1ull);
      if (c < 1024) w[ws::kScratch + c] = key;
    }
  }
  if (!take_last_ticket(&w[ws::kTicket], &sh_ticket)) return;
  const u64 got = volatile_load(&w[ws::kCandidates]);
  const int cnt = static_cast<int>(got < 1024 ? got : 1024);
  const u64 R = w[ws::kRemaining];
  const int L = pow2_at_least(cnt);
  for (int t = threadIdx.x; t < L; t += blockDim.x) {
    sk[t] = (t < cnt) ? volatile_load(&w[ws::kScratch + t]) : 0ull;
  }
  bitonic_sort_desc(sk, L);
  if (threadIdx.x == 0) {
    if (R >= 1 && R <= static_cast<u64>(L)) w[ws::kThreshold] = sk[R - 1];
    w[ws::kRemaining] = 1;
    w[ws::kState] = 2;
    w[ws::kTicket] = 0;
  }
}

// Writes the k best keys of the row into key buffer A: those above the threshold in
// scheduling order, the threshold key itself at position k - 1.
__device__ void emit_selected(const float* logits, u64* w, int n, int k, float scale,
                              const PenCtx& pen, u64* sh_keys, u64* sh_cnt, u64* sh_base) {
  u64* A = w + ws::kKeysA;
  const int tid = threadIdx.x;
  if (k == n) {
    for (long long i = static_cast<long long>(blockIdx.x) * kSelBlock + tid; i < n;
         i += static_cast<long long>(gridDim.x) * kSelBlock) {
      A[i] = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
    }
    return;
  }
  const u64 T = w[ws::kThreshold];
  const u64 R = w[ws::kRemaining];
  if (tid == 0) *sh_cnt = 0;
  __syncthreads();
  for (long long base = static_cast<long long>(blockIdx.x) * kSelBlock; base < n;
       base += static_cast<long long>(gridDim.x) * kSelBlock) {
    const long long i = base + tid;
    if (i < n) {
      const u64 key = pack_key(penalised_score(logits, i, scale, pen), static_cast<int>(i));
      if (key > T) {
        const u64 c = atomicAdd(sh_cnt, 1ull);
        if (c < kSelBlock) sh_keys[c] = key;
      } else if (key == T && R != 0) {
        const u64 t2 = atomicAdd(&w[ws::kTie], 1ull);
        if (t2 < R) A[static_cast<u64>(k) - R + t2] = T;
      }
    }
    __syncthreads();
    const u64 cnt = *sh_cnt;
    // Most tiles hold no key above the threshold; they pass two barriers only.
    if (cnt != 0) {
      if (tid == 0) {
        __threadfence();
        *sh_base = atomicAdd(&w[ws::kEmit], cnt);
      }
      __syncthreads();
      // Every thread read the count before the barrier; the next tile's appends come
      // after the barrier below.
      if (tid == 0) *sh_cnt = 0;
      if (static_cast<u64>(tid) < cnt) {
        const u64 pos = *sh_base + tid;
        if (pos < static_cast<u64>(k)) A[pos] = sh_keys[tid];
      }
    }
    // sh_keys and sh_base are read before the next tile overwrites them.
    __syncthreads();
  }
}

__global__ void emit_kernel(const SelArgs* args, u64* w, int n, int k, float scale, PenCtx pen) {
  __shared__ u64 sh_keys[kSelBlock];
  __shared__ u64 sh_cnt;
  __shared__ u64 sh_base;
  emit_selected(args->logits, w, n, k, scale, pen, sh_keys, &sh_cnt, &sh_base);
}

__global__ void emit_finish_kernel(const SelArgs* args, u64* w, int n, int k, float scale,
                                   u64 seed, int mode, PenCtx pen) {
  __shared__ u64 sh_keys[kSelBlock];
  __shared__ u64 sh_cnt;
  __shared__ u64 sh_base;
  __shared__ u64 sk[1024];
  __shared__ unsigned int sh_ticket;
  const float* logits = args->logits;
  float* vals = args->vals;
  long long* idxs = args->idxs;
  int* count = args->count;
  const float p = args->p;

  emit_selected(logits, w, n, k, scale, pen, sh_keys, &sh_cnt, &sh_base);
  if (!take_last_ticket(&w[ws::kTicket], &sh_ticket)) return;

  const int L = pow2_at_least(k);
  const u64* A = w + ws::kKeysA;
  for (int t = threadIdx.x; t < L; t += blockDim.x) sk[t] = (t < k) ? volatile_load(&A[t]) : 0ull;
  bitonic_sort_desc(sk, L);
  for (int t = threadIdx.x; t < k; t += blockDim.x) {
    if (vals) vals[t] = key_score(sk[t]);
    if (idxs) idxs[t] = static_cast<long long>(key_token(sk[t]));
  }
  if (threadIdx.x != 0) return;

  if (mode == 0) {
    if (!(p > 0.f)) return;
    float S = 0.f;
    int m = k;
    for (int j = 0; j < k; ++j) {
      S = S + key_score(sk[j]);
      if (S >= p) {
        m = j + 1;
        break;
      }
    }
    if (count) *count = m;
    return;
  }

  // Fused top-p draw over the sorted window.
  const float s0 = key_score(sk[0]);
  const float total = __uint_as_float(static_cast<unsigned int>(volatile_load(&w[ws::kTotal])));
  const float need = p * total;
  const float log2e = 1.4426950f;
  float W = 0.f;
  int m = -1;
  for (int j = 0; j < k; ++j) {
    W = W + port::ex2_approx((key_score(sk[j]) - s0) * log2e);
    if (W >= need) {
      m = j + 1;
      break;
    }
  }
  if (m < 0) {
    if (k < n) {
      w[ws::kWindowMass] = static_cast<u64>(__float_as_uint(W));
      return;
    }
    m = k;
  }
  const float target = W * seed_uniform(seed);
  float acc = 0.f;
  int chosen = m - 1;
  for (int j = 0; j < m; ++j) {
    acc = acc + port::ex2_approx((key_score(sk[j]) - s0) * log2e);
    if (acc >= target) {
      chosen = j;
      break;
    }
  }
  w[ws::kToken] = static_cast<u64>(static_cast<unsigned int>(key_token(sk[chosen])));
  if (count) *count = m;
}

__global__ void chunk_sort_kernel(u64* keys, int k, int P) {
  __shared__ u64 sk[1024];
  const int chunks = (P + 1023) / 1024;
  for (int c = blockIdx.x; c < chunks; c += gridDim.x) {
    const int start = c * 1024;
    const int len = (P - start < 1024) ? (P - start) : 1024;
    for (int t = threadIdx.x; t < len; t += blockDim.x) {
      sk[t] = (start + t < k) ? keys[start + t] : 0ull;
    }
    bitonic_sort_desc(sk, len);
    for (int t = threadIdx.x; t < len; t += blockDim.x) keys[start + t] = sk[t];
    __syncthreads();
  }
}

// One merge-path level: sorted runs of `width` keys merged pairwise, 256 outputs a tile.
__global__ void merge_level_kernel(const u64* in, u64* out, int P, int width) {
  __shared__ u64 sA[kSelBlock];
  __shared__ u64 sB[kSelBlock];
  const int tiles = P / kSelBlock;
  const int j = threadIdx.x;
  for (int tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
    const long long o = static_cast<long long>(tile) * kSelBlock;
    const long long span = 2ll * width;
    const long long base = (o / span) * span;
    const u64* A = in + base;
    const u64* B = A + width;
    const long long d = o - base;
    long long lo = d - width > 0 ? d - width : 0;
    long long hi = d < width ? d : width;
    while (lo < hi) {
      const long long mid = (lo + hi + 1) / 2;
      if (A[mid - 1] > B[d - mid]) lo = mid; else hi = mid - 1;
    }
    const long long a0 = lo;
    const long long b0 = d - lo;
    sA[j] = (a0 + j < width) ? A[a0 + j] : 0ull;
    sB[j] = (b0 + j < width) ? B[b0 + j] : 0ull;
    __syncthreads();
    int l2 = 0;
    int h2 = j;
    while (l2 < h2) {
      const int mid = (l2 + h2 + 1) / 2;
      if (sA[mid - 1] > sB[j - mid]) l2 = mid; else h2 = mid - 1;
    }
    const u64 ka = sA[l2];
    const u64 kb = sB[j - l2];
    out[o + j] = (ka > kb) ? ka : kb;
    __syncthreads();
  }
}

__global__ void decode_kernel(const SelArgs* args, const u64* sorted, int k) {
  float* vals = args->vals;
  long long* idxs = args->idxs;
  for (long long j = static_cast<long long>(blockIdx.x) * kSelBlock + threadIdx.x; j < k;
       j += static_cast<long long>(gridDim.x) * kSelBlock) {
    const u64 key = sorted[j];
    if (vals) vals[j] = key_score(key);
    if (idxs) idxs[j] = static_cast<long long>(key_token(key));
  }
}

__global__ void topp_partial_kernel(const u64* sorted, float* partial, int k, int chunk) {
  __shared__ float sh_warp[kSelBlock / 32];
  const long long start = static_cast<long long>(blockIdx.x) * chunk;
  const long long end = (start + chunk < k) ? start + chunk : k;
  float s = 0.f;
  for (long long j = start + threadIdx.x; j < end; j += kSelBlock) s = s + key_score(sorted[j]);
  for (int off = 16; off > 0; off >>= 1) s = s + __shfl_down_sync(kFullMask, s, off);
  if ((threadIdx.x & 31) == 0) sh_warp[threadIdx.x >> 5] = s;
  __syncthreads();
  if (threadIdx.x == 0) {
    float t = 0.f;
    for (int wi = 0; wi < kSelBlock / 32; ++wi) t = t + sh_warp[wi];
    partial[blockIdx.x] = t;
  }
}

__global__ void topp_crossing_kernel(const SelArgs* args, const u64* sorted, const float* partial,
                                     int k, int chunk, int chunks) {
  __shared__ float sh_p[1024];
  for (int t = threadIdx.x; t < chunks; t += blockDim.x) sh_p[t] = partial[t];
  __syncthreads();
  if (threadIdx.x != 0) return;
  const float p = args->p;
  int* count = args->count;
  float S = 0.f;
  int crossing = -1;
  for (int c = 0; c < chunks; ++c) {
    if (S + sh_p[c] >= p) {
      crossing = c;
      break;
    }
    S = S + sh_p[c];
  }
  int m = k;
  if (crossing >= 0) {
    // Rounding can leave the element sum of the crossing chunk short of its chunk sum;
    // the scan then carries on into the following chunks.
    for (long long j = static_cast<long long>(crossing) * chunk; j < k; ++j) {
      S = S + key_score(sorted[j]);
      if (S >= p) {
        m = static_cast<int>(j + 1);
        break;
      }
    }
  }
  if (count) *count = m;
}

// ---------------------------------------------------------------------------------------
// Workspace.

std::mutex selection_workspace_mutex;
u64* workspace_base = nullptr;
std::uint64_t workspace_words = 0;
// Buffers replaced by growth: a graph captured by the caller may still write into them,
// so they live until the process ends.
std::vector<u64*>* retired_workspaces = nullptr;

void free_retired_workspaces() {
  if (retired_workspaces == nullptr) return;
  for (u64* p : *retired_workspaces) discard_error(cudaFree(p));
  retired_workspaces->clear();
}

// ---------------------------------------------------------------------------------------
// Pinned argument ring.

struct PinnedArgRing {
  unsigned char* host = nullptr;
  cudaEvent_t events[kRingSlots] = {};
  unsigned int next = 0;
  std::mutex mutex;
};

PinnedArgRing* pinned_arg_ring = nullptr;
std::mutex ring_init_mutex;

void pinned_arg_ring_free() {
  PinnedArgRing* ring = pinned_arg_ring;
  if (ring == nullptr) return;
  if (ring->host != nullptr) discard_error(cudaFreeHost(ring->host));
  ring->host = nullptr;
  for (int i = 0; i < kRingSlots; ++i) {
    if (ring->events[i] != nullptr) discard_error(cudaEventDestroy(ring->events[i]));
    ring->events[i] = nullptr;
  }
}

PinnedArgRing& ring_instance() {
  std::lock_guard<std::mutex> lock(ring_init_mutex);
  if (pinned_arg_ring != nullptr) return *pinned_arg_ring;
  PinnedArgRing* ring = new PinnedArgRing();
  void* host = nullptr;
  cudaError_t err = cudaHostAlloc(&host, kRingSlots * sizeof(SelArgs), 0);
  if (err != cudaSuccess) {
    delete ring;
    raise_last("pinned arg ring alloc failed: ", err);
  }
  ring->host = static_cast<unsigned char*>(host);
  for (int i = 0; i < kRingSlots; ++i) {
    err = cudaEventCreate(&ring->events[i]);
    if (err != cudaSuccess) {
      // Undo the partial set-up so the retry starts clean.
      discard_error(err);
      for (int j = 0; j < i; ++j) discard_error(cudaEventDestroy(ring->events[j]));
      discard_error(cudaFreeHost(ring->host));
      delete ring;
      throw std::runtime_error("arg ring event create failed");
    }
  }
  pinned_arg_ring = ring;
  std::atexit(pinned_arg_ring_free);
  return *ring;
}

void upload_record(cudaStream_t stream, SelArgs* slot, const SelArgs& rec, bool full) {
  PinnedArgRing& ring = ring_instance();
  std::lock_guard<std::mutex> lock(ring.mutex);
  const unsigned int s = ring.next;
  ring.next = (s + 1) % kRingSlots;
  const cudaError_t q = cudaEventQuery(ring.events[s]);
  if (q == cudaErrorNotReady) {
    if (cudaPeekAtLastError() == cudaErrorNotReady) (void)cudaGetLastError();
    // The copy that last read this slot has not run yet.
    discard_error(cudaEventSynchronize(ring.events[s]));
  } else if (q != cudaSuccess) {
    (void)cudaGetLastError();
  }
  SelArgs* host = reinterpret_cast<SelArgs*>(ring.host + s * sizeof(SelArgs));
  host->logits = rec.logits;
  host->vals = full ? rec.vals : nullptr;
  host->idxs = full ? rec.idxs : nullptr;
  host->count = full ? rec.count : nullptr;
  host->p = rec.p;
  cudaError_t err = cudaMemcpyAsync(slot, host, sizeof(SelArgs), cudaMemcpyHostToDevice, stream);
  if (err == cudaSuccess) err = cudaEventRecord(ring.events[s], stream);
  if (err != cudaSuccess) raise_last("selection args upload failed: ", err);
}

// ---------------------------------------------------------------------------------------
// Capture stream and selection graphs.

std::once_flag capture_stream_once;
cudaStream_t capture_stream_handle = nullptr;

void create_capture_stream() {
  cudaStream_t s = nullptr;
  const cudaError_t err = cudaStreamCreate(&s);
  if (err != cudaSuccess) raise_last("capture stream create failed: ", err);
  capture_stream_handle = s;
}

struct SelectionGraphKey {
  std::uint64_t workspace;
  int nucleus;
  int k;
  int n;
  bool operator<(const SelectionGraphKey& o) const {
    return std::tie(n, k, nucleus, workspace) < std::tie(o.n, o.k, o.nucleus, o.workspace);
  }
};

std::mutex selection_graph_mutex;
// Never destroyed: at exit the executable graphs are left to the runtime.
std::map<SelectionGraphKey, cudaGraphExec_t>* selection_graph_cache = nullptr;

cudaGraphExec_t selection_graph(const SelectionGraphKey& key,
                                const std::function<void(cudaStream_t)>& body) {
  std::lock_guard<std::mutex> lock(selection_graph_mutex);
  if (selection_graph_cache == nullptr) {
    selection_graph_cache = new std::map<SelectionGraphKey, cudaGraphExec_t>();
  }
  auto& cache = *selection_graph_cache;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kGraphCacheMax) {
    for (auto& entry : cache) {
      if (entry.second != nullptr) discard_error(cudaGraphExecDestroy(entry.second));
    }
    cache.clear();
  }
  cudaStream_t cs = capture_stream();
  cudaError_t err = cudaStreamBeginCapture(cs, cudaStreamCaptureModeThreadLocal);
  if (err != cudaSuccess) raise_last("graph capture begin failed: ", err);
  try {
    body(cs);
  } catch (...) {
    // Close the capture so this thread can allocate and capture again.
    cudaGraph_t broken = nullptr;
    discard_error(cudaStreamEndCapture(cs, &broken));
    if (broken != nullptr) discard_error(cudaGraphDestroy(broken));
    throw;
  }
  cudaGraph_t graph = nullptr;
  err = cudaStreamEndCapture(cs, &graph);
  if (err != cudaSuccess || graph == nullptr) {
    if (graph != nullptr) discard_error(cudaGraphDestroy(graph));
    raise_last("graph capture end failed: ", err);
  }
  cudaGraphExec_t exec = nullptr;
  err = cudaGraphInstantiate(&exec, graph, 0);
  if (err != cudaSuccess || exec == nullptr) {
    const cudaError_t last = cudaGetLastError();
    discard_error(cudaGraphDestroy(graph));
    throw std::runtime_error(std::string("graph instantiate failed: ") +
                             cudaGetErrorString(last != cudaSuccess ? last : err));
  }
  discard_error(cudaGraphDestroy(graph));
  cache.emplace(key, exec);
  return exec;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public host side.

int select_pow2(int k) {
  int P = 1;
  if (k >= 2) {
    P = 2;
    while (P < k) P <<= 1;
  }
  return P;
}

int select_grid(int n) {
  if (n > 1048576) return 1024;
  if (n <= 1024) return 1;
  return (n + 1023) / 1024;
}

unsigned long long* selection_workspace(std::uint64_t request) {
  std::lock_guard<std::mutex> lock(selection_workspace_mutex);
  const std::uint64_t needed = request + ws::kHeader;
  if (workspace_words >= needed) return workspace_base;
  void* fresh = nullptr;
  cudaError_t err = cudaMalloc(&fresh, needed * 8);
  if (err != cudaSuccess) raise_last("selection workspace alloc failed: ", err);
  err = cudaMemset(fresh, 0, needed * 8);
  // The fill runs on the legacy stream; wait for it so work on a non-blocking stream
  // never sees the buffer before it is zero.
  if (err == cudaSuccess) err = cudaStreamSynchronize(nullptr);
  if (err != cudaSuccess) {
    const cudaError_t last = cudaGetLastError();
    discard_error(cudaFree(fresh));
    throw std::runtime_error(std::string("selection workspace zeroing failed: ") +
                             cudaGetErrorString(last != cudaSuccess ? last : err));
  }
  if (workspace_base != nullptr) {
    if (retired_workspaces == nullptr) {
      retired_workspaces = new std::vector<u64*>();
      std::atexit(free_retired_workspaces);
    }
    retired_workspaces->push_back(workspace_base);
  }
  workspace_base = static_cast<u64*>(fresh);
  workspace_words = needed;
  return workspace_base;
}

void memset_async_checked(void* ptr, std::size_t bytes, cudaStream_t stream, const char* label) {
  const cudaError_t err = cudaMemsetAsync(ptr, 0, bytes, stream);
  if (err != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(std::string(label) + " memset failed: " + cudaGetErrorString(err));
  }
}

void zero_workspace_header(unsigned long long* workspace, cudaStream_t stream) {
  memset_async_checked(workspace, ws::kHeaderBytes, stream, "workspace memset");
}

void upload_sampler_args(cudaStream_t stream, SelArgs* slot, const float* logits, float p) {
  SelArgs rec{logits, nullptr, nullptr, nullptr, p, 0};
  upload_record(stream, slot, rec, false);
}

void upload_sel_args(cudaStream_t stream, SelArgs* slot, const float* logits, float* vals,
                     long long* idxs, int* count, float p) {
  SelArgs rec{logits, vals, idxs, count, p, 0};
  upload_record(stream, slot, rec, true);
}

cudaStream_t capture_stream() {
  std::call_once(capture_stream_once, create_capture_stream);
  return capture_stream_handle;
}

void enqueue_select_rounds(const SelArgs* args, unsigned long long* workspace, int n, int k,
                           float scale, PenCtx pen, cudaStream_t stream) {
  const int G = select_grid(n);
  for (int r = 7; r >= 0; --r) {
    TW_LAUNCH(select_round_kernel, G, kSelBlock, 0, stream, args, workspace, n, r,
              static_cast<u64>(k), scale, pen);
  }
  TW_LAUNCH(select_finalize_kernel, G, kSelBlock, 0, stream, args, workspace, n, scale, pen);
}

void enqueue_emit(const SelArgs* args, unsigned long long* workspace, int n, int k, float scale,
                  PenCtx pen, cudaStream_t stream) {
  TW_LAUNCH(emit_kernel, select_grid(n), kSelBlock, 0, stream, args, workspace, n, k, scale, pen);
}

void enqueue_emit_finish(const SelArgs* args, unsigned long long* workspace, int n, int k,
                         float scale, unsigned long long seed, int mode, PenCtx pen,
                         cudaStream_t stream) {
  TW_LAUNCH(emit_finish_kernel, select_grid(n), kSelBlock, 0, stream, args, workspace, n, k, scale,
            static_cast<u64>(seed), mode, pen);
}

unsigned long long* sort_selected_keys(unsigned long long* workspace, int k, int P,
                                       cudaStream_t stream) {
  u64* A = workspace + ws::kKeysA;
  u64* B = workspace + ws::keys_b(P);
  TW_LAUNCH(chunk_sort_kernel, (P + 1023) / 1024, kSelBlock, 0, stream, A, k, P);
  check_launch("selection chunk sort launch");
  if (P <= 1024) return A;
  u64* in = A;
  u64* out = B;
  const int blocks = std::max(1, std::min(P / kSelBlock, 1024));
  for (int width = 1024; width < P; width <<= 1) {
    TW_LAUNCH(merge_level_kernel, blocks, kSelBlock, 0, stream, static_cast<const u64*>(in), out,
              P, width);
    check_launch("selection merge launch");
    std::swap(in, out);
  }
  return in;
}

void run_selection(SelArgs* slot, unsigned long long* workspace, int n, int k, int P,
                   bool nucleus, cudaStream_t stream, const SelArgs* host_record, PenCtx pen) {
  if (host_record != nullptr) {
    TW_LAUNCH(set_args_kernel, 1, 32, 0, stream, slot, host_record->logits, host_record->vals,
              host_record->idxs, host_record->count, host_record->p);
  }
  zero_workspace_header(workspace, stream);
  const SelArgs* args = slot;
  enqueue_select_rounds(args, workspace, n, k, 1.0f, pen, stream);
  check_launch("selection round launch");
  if (k <= 1024) {
    enqueue_emit_finish(args, workspace, n, k, 1.0f, 0ull, 0, pen, stream);
    check_launch("selection emit+finish launch");
    return;
  }
  enqueue_emit(args, workspace, n, k, 1.0f, pen, stream);
  const u64* sorted = sort_selected_keys(workspace, k, P, stream);
  const int dblocks = std::min((k + 1023) / 1024, 1024);
  TW_LAUNCH(decode_kernel, dblocks, kSelBlock, 0, stream, args, sorted, k);
  check_launch("selection decode launch");
  if (nucleus) {
    const int v = std::min((k + 255) / 256, 1024);
    const int chunk = (k + v - 1) / v;
    float* partial = reinterpret_cast<float*>(workspace + ws::float_area(P));
    TW_LAUNCH(topp_partial_kernel, v, kSelBlock, 0, stream, sorted, partial, k, chunk);
    TW_LAUNCH(topp_crossing_kernel, 1, kSelBlock, 0, stream, args, sorted,
              static_cast<const float*>(partial), k, chunk, v);
    check_launch("selection nucleus count launch");
  }
}

void select_common(const float* logits, float* vals, long long* idxs, int* count, int n, int k,
                   float p, cudaStream_t stream) {
  // Key buffers of 2^31 words or more would overflow the 32-bit window arithmetic (the
  // power of two above k no longer fits an int).
  if (k > kMaxCandidates) throw std::invalid_argument("selection of more than 2^30 candidates");
  const int P = select_pow2(k);
  u64* workspace = selection_workspace(ws::single_row_request(P));
  SelArgs* slot = reinterpret_cast<SelArgs*>(workspace + ws::args_slot(P));
  const bool nucleus = p > 0.f;
  const PenCtx off{nullptr, 1.0f, 0};

  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  const cudaError_t q = cudaStreamIsCapturing(stream, &status);
  if (q != cudaSuccess) {
    // Treated as not capturing; the failed query must not reach a later launch check.
    discard_error(q);
  } else if (status == cudaStreamCaptureStatusActive) {
    const SelArgs rec{logits, vals, idxs, count, p, 0};
    run_selection(slot, workspace, n, k, P, nucleus, stream, &rec, off);
    return;
  }

  upload_sel_args(stream, slot, logits, vals, idxs, count, p);
  const SelectionGraphKey key{reinterpret_cast<std::uint64_t>(workspace), nucleus ? 1 : 0, k, n};
  cudaGraphExec_t exec = selection_graph(key, [=](cudaStream_t cs) {
    run_selection(slot, workspace, n, k, P, nucleus, cs, nullptr, off);
  });
  const cudaError_t err = cudaGraphLaunch(exec, stream);
  if (err != cudaSuccess) raise_last("selection graph launch failed: ", err);
}

void topk_launch(const float* x, float* vals, long long* idxs, int n, int k, cudaStream_t stream) {
  if (n <= 0 || k <= 0) return;
  select_common(x, vals, idxs, nullptr, n, k, 0.0f, stream);
}

void topp_select_launch(const float* x, float* vals, long long* idxs, int n, float p, int* count,
                        cudaStream_t stream) {
  if (n > 0) {
    select_common(x, vals, idxs, count, n, n, p, stream);
    return;
  }
  if (count == nullptr) return;
  static const int zero = 0;
  const cudaError_t err = cudaMemcpyAsync(count, &zero, sizeof(int), cudaMemcpyHostToDevice, stream);
  if (err != cudaSuccess) raise_last("topp zero-count upload failed: ", err);
}

// ---------------------------------------------------------------------------------------
// Argmax.

// Largest packed key of x[i] for i = first + threadIdx.x, then every `stride`, below n, over
// the whole block; the result is meaningful in thread 0 only.
__device__ __forceinline__ u64 block_max_key(const float* x, long long first, long long stride, int n,
                                             u64* sh_warp) {
  u64 m = 0;
  for (long long i = first + threadIdx.x; i < n; i += stride) {
    const u64 key = pack_key(port::ldg(x + i), static_cast<int>(i));
    m = key > m ? key : m;
  }
  for (int off = 16; off > 0; off >>= 1) {
    const u64 o = __shfl_down_sync(kFullMask, m, off);
    m = o > m ? o : m;
  }
  if ((threadIdx.x & 31) == 0) sh_warp[threadIdx.x >> 5] = m;
  __syncthreads();
  u64 b = sh_warp[0];
  if (threadIdx.x == 0) {
    for (int wi = 1; wi < kSelBlock / 32; ++wi) b = sh_warp[wi] > b ? sh_warp[wi] : b;
  }
  return b;
}

__global__ void argmax_kernel(const float* logits, unsigned long long* best, unsigned int* ticket,
                              int n, int* out) {
  __shared__ u64 sh_warp[kSelBlock / 32];
  __shared__ unsigned int sh_ticket;
  const u64 b = block_max_key(logits, static_cast<long long>(blockIdx.x) * kSelBlock,
                              static_cast<long long>(gridDim.x) * kSelBlock, n, sh_warp);
  if (threadIdx.x == 0) {
    atomicMax(best, b);
    __threadfence();
    sh_ticket = atomicAdd(ticket, 1u);
    if (sh_ticket == gridDim.x - 1) {
      __threadfence();
      const u64 win = volatile_load(best);
      *out = key_token(win);
      *best = 0;
      *ticket = 0;
    }
  }
}

__global__ void argmax_b_kernel(const float* logits, unsigned long long* best,
                                unsigned int* tickets, int n, int blocks_per_row, long long* out) {
  __shared__ u64 sh_warp[kSelBlock / 32];
  const int row = blockIdx.x / blocks_per_row;
  const int part = blockIdx.x % blocks_per_row;
  const u64 b = block_max_key(logits + static_cast<long long>(row) * n, static_cast<long long>(part) * kSelBlock,
                              static_cast<long long>(blocks_per_row) * kSelBlock, n, sh_warp);
  if (threadIdx.x == 0) {
    atomicMax(&best[row], b);
    __threadfence();
    const unsigned int t = atomicAdd(&tickets[row], 1u);
    if (t == static_cast<unsigned int>(blocks_per_row - 1)) {
      __threadfence();
      const u64 win = volatile_load(&best[row]);
      out[row] = key_token(win);
      best[row] = 0;
      tickets[row] = 0;
    }
  }
}

std::uint64_t argmax_cpu(const std::vector<float>& logits) {
  if (logits.empty()) throw std::invalid_argument("argmax of empty vector");
  std::uint64_t best = 0;
  float m = logits[0];
  for (std::size_t i = 1; i < logits.size(); ++i) {
    if (logits[i] > m) {
      m = logits[i];
      best = i;
    }
  }
  return best;
}

std::vector<long long> argmax_batched_cpu(const std::vector<float>& x, int rows, int n) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("argmax of empty vector");
  if (static_cast<long long>(rows) * n > static_cast<long long>(x.size())) {
    throw std::invalid_argument("x size must be at least rows * n");
  }
  std::vector<long long> out(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const float* row = x.data() + static_cast<std::size_t>(r) * n;
    long long best = 0;
    float m = row[0];
    for (int i = 1; i < n; ++i) {
      if (row[i] > m) {
        m = row[i];
        best = i;
      }
    }
    out[static_cast<std::size_t>(r)] = best;
  }
  return out;
}

void argmax_launch(const float* x, int n, int* out, cudaStream_t stream) {
  if (n <= 0) return;
  u64* workspace = selection_workspace(0);
  const int blocks = static_cast<int>((static_cast<long long>(n) + kSelBlock - 1) / kSelBlock);
  TW_LAUNCH(argmax_kernel, blocks, kSelBlock, 0, stream, x, workspace + ws::kArgmaxBest,
            reinterpret_cast<unsigned int*>(workspace + ws::kArgmaxTicket), n, out);
  check_launch("argmax kernel launch");
}

void argmax_batched_launch(const float* x, int rows, int n, long long* out, cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  u64* workspace = selection_workspace(2 * static_cast<std::uint64_t>(rows));
  u64* best = workspace + ws::kHeader;
  memset_async_checked(best, 16 * static_cast<std::size_t>(rows), stream, "argmax workspace memset");
  const int per_row = static_cast<int>(
      std::min<long long>((static_cast<long long>(n) + kSelBlock - 1) / kSelBlock, 1024));
  const unsigned int blocks = static_cast<unsigned int>(rows) * static_cast<unsigned int>(per_row);
  TW_LAUNCH(argmax_b_kernel, blocks, kSelBlock, 0, stream, x, best,
            reinterpret_cast<unsigned int*>(best + rows), n, per_row, out);
  check_launch("batch argmax launch");
}

}  // namespace tarnwick
