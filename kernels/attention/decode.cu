// Decode attention over a contiguous cache or a paged pool: a single-pass kernel (one block
// per query head), a split kernel (one block per key range of one kv head, for all of its
// query heads) and a reduce kernel that merges the splits' partial results.
//
// Blocks of 256 threads = 8 warps. Lane l owns the 4-element slices l, l + 32, l + 64,
// l + 96 of a head vector (at most 4, so dim <= 512). Each warp walks every 8th key with its
// own online softmax (m, l, acc); the warps are merged once per query head through shared
// memory. A warp whose sum is NaN (a NaN or infinite score) takes part in the merge, so a
// NaN reaches the output on every path, as it does in the CPU reference.
#include "kernels/attention/attention.h"
#include "kernels/attention/shapes.h"
#include "kernels/attention/vec4.cuh"
#include "kernels/common/dispatch.cuh"
#include "kernels/common/errors.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace tarnwick {
namespace {

constexpr int kThreads = 256;
constexpr int kWarps = kThreads / 32;
constexpr int kMaxDim = 512;  // floats per warp in the merge buffer
constexpr unsigned kAll = 0xffffffffu;

struct alignas(16) MergeSmem {  // read and written as float4
  float ml[2 * kWarps];
  float acc[kWarps * kMaxDim];
};

__device__ __forceinline__ float neg_inf() { return -INFINITY; }

__device__ __forceinline__ float4 fma4(float4 acc, float a, float p, float4 v) {
  return make_float4(fmaf(acc.x, a, p * v.x), fmaf(acc.y, a, p * v.y), fmaf(acc.z, a, p * v.z),
                     fmaf(acc.w, a, p * v.w));
}

__device__ __forceinline__ float dot4(float4 q, float4 k, float part) {
  part = fmaf(q.x, k.x, part);
  part = fmaf(q.y, k.y, part);
  part = fmaf(q.z, k.z, part);
  return fmaf(q.w, k.w, part);
}

// Warp-wide score of one key row: lane partials over owned slices, shuffle-down tree, broadcast.
template <int S>
__device__ __forceinline__ float warp_score(const float4 (&q)[S], const float4 (&k)[S],
                                            int lane, int nslice, float scale) {
  float part = 0.0f;
#pragma unroll
  for (int j = 0; j < S; ++j) {
    if (lane + 32 * j < nslice) part = dot4(q[j], k[j], part);
  }
#pragma unroll
  for (int off = 16; off > 0; off >>= 1) part += __shfl_down_sync(kAll, part, off);
  return scale * __shfl_sync(kAll, part, 0);
}

// Online softmax state of one warp for one query head; S slices per lane.
template <int S>
struct OnlineState {
  float m;
  float l;
  float4 acc[S];
};

template <int S>
__device__ __forceinline__ void state_init(OnlineState<S>& st) {
  st.m = neg_inf();
  st.l = 0.0f;
#pragma unroll
  for (int j = 0; j < S; ++j) st.acc[j] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
}

template <int S>
__device__ __forceinline__ void state_update(OnlineState<S>& st, float s, const float4 (&v)[S],
                                             int lane, int nslice) {
  const float m2 = fmaxf(st.m, s);
  const float a = expf(st.m - m2);
  const float p = expf(s - m2);
  st.l = fmaf(st.l, a, p);
#pragma unroll
  for (int j = 0; j < S; ++j) {
    if (lane + 32 * j < nslice) st.acc[j] = fma4(st.acc[j], a, p, v[j]);
  }
  st.m = m2;
}

// A warp's state takes part in a merge unless its sum is 0 (no key); a NaN sum is taken.
__device__ __forceinline__ bool taken(float l) { return !(l <= 0.0f); }

// Stores every warp's state, then merges them; warp 0 gets M, L and its lanes' A slices.
// Ends with the shared buffer still in use: callers barrier before reusing it.
template <int S>
__device__ __forceinline__ void block_merge(MergeSmem& sm, const OnlineState<S>& st, int warp,
                                            int lane, int nslice, float& M, float& L,
                                            float4 (&A)[S]) {
  if (lane == 0) {
    sm.ml[2 * warp] = st.m;
    sm.ml[2 * warp + 1] = st.l;
  }
#pragma unroll
  for (int j = 0; j < S; ++j) {
    const int c = lane + 32 * j;
    if (c < nslice) *reinterpret_cast<float4*>(&sm.acc[warp * kMaxDim + 4 * c]) = st.acc[j];
  }
  __syncthreads();
  M = neg_inf();
  for (int w = 0; w < kWarps; ++w) {
    if (taken(sm.ml[2 * w + 1])) M = fmaxf(M, sm.ml[2 * w]);
  }
  L = 0.0f;
#pragma unroll
  for (int j = 0; j < S; ++j) A[j] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  for (int w = 0; w < kWarps; ++w) {
    const float lw = sm.ml[2 * w + 1];
    if (!taken(lw)) continue;
    const float f = expf(sm.ml[2 * w] - M);
    L += lw * f;
#pragma unroll
    for (int j = 0; j < S; ++j) {
      const int c = lane + 32 * j;
      if (c < nslice) {
        const float4 x = *reinterpret_cast<const float4*>(&sm.acc[w * kMaxDim + 4 * c]);
        A[j] = make_float4(A[j].x + f * x.x, A[j].y + f * x.y, A[j].z + f * x.z, A[j].w + f * x.w);
      }
    }
  }
}

__device__ __forceinline__ float4 div4(float4 a, float l) {
  return make_float4(a.x / l, a.y / l, a.z / l, a.w / l);
}

template <typename T>
__device__ __forceinline__ void write_zero_row(T* dst, int nslice) {
  for (int c = threadIdx.x; c < nslice; c += kThreads) store4(dst + 4 * c, make_float4(0.f, 0.f, 0.f, 0.f));
}

__device__ __forceinline__ float inv_sqrt(int dim) { return 1.0f / sqrtf(static_cast<float>(dim)); }

// One key, value or query row's slices of this lane.
template <int S, typename T>
__device__ __forceinline__ void load_row(const T* row, int lane, int nslice, float4 (&x)[S]) {
#pragma unroll
  for (int j = 0; j < S; ++j) {
    const int c = lane + 32 * j;
    x[j] = c < nslice ? load4(row + 4 * c) : make_float4(0.f, 0.f, 0.f, 0.f);
  }
}

// The block reads its n query vectors once, into the merge buffer (idle until the merges),
// instead of each warp reading them from global memory.
template <typename T>
__device__ __forceinline__ void stage_queries(MergeSmem& sm, const T* qbase, int n, int nslice,
                                              int dim) {
  for (int i = threadIdx.x; i < n * nslice; i += kThreads) {
    const int g = i / nslice, c = i - g * nslice;
    *reinterpret_cast<float4*>(&sm.acc[g * dim + 4 * c]) = load4(qbase + g * dim + 4 * c);
  }
  __syncthreads();
}

template <int S>
__device__ __forceinline__ void staged_query(const MergeSmem& sm, int g, int dim, int lane,
                                             int nslice, float4 (&x)[S]) {
#pragma unroll
  for (int j = 0; j < S; ++j) {
    const int c = lane + 32 * j;
    x[j] = c < nslice ? *reinterpret_cast<const float4*>(&sm.acc[g * dim + 4 * c])
                      : make_float4(0.f, 0.f, 0.f, 0.f);
  }
}

// S = slices per lane that the head size needs (ceil(dim / 128)).
template <typename T, int S>
__global__ void attn_decode_kernel(const T* q, const T* k, const T* v, const int* lens, T* out,
                                   int heads, int kv_heads, int rows, int dim) {
  __shared__ MergeSmem sm;
  const int b = blockIdx.x / heads, h = blockIdx.x % heads;
  const int kvh = h / (heads / kv_heads);
  const int len = lens != nullptr ? port::ldg(lens + b) : rows;
  const int nslice = dim / 4;
  T* dst = out + (static_cast<long long>(b) * heads + h) * dim;
  // A length of 0, or a negative one (outside the contract), is an empty sequence.
  if (len <= 0) {
    write_zero_row(dst, nslice);
    return;
  }
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const float scale = inv_sqrt(dim);
  float4 qv[S];
  stage_queries(sm, q + (static_cast<long long>(b) * heads + h) * dim, 1, nslice, dim);
  staged_query(sm, 0, dim, lane, nslice, qv);
  __syncthreads();  // every warp has its copy before the merge reuses the buffer
  OnlineState<S> st;
  state_init(st);
  const long long slab = (static_cast<long long>(b) * kv_heads + kvh) * rows;
  // Two rows (t and t + 8) per step, both K and V requested before the first score, so that
  // four rows are in flight while the scores are reduced; the rows are still taken in order.
  for (int t = warp; t < len; t += 2 * kWarps) {
    const bool two = t + kWarps < len;
    float4 k0[S], v0[S], k1[S], v1[S];
    load_row(k + (slab + t) * dim, lane, nslice, k0);
    load_row(v + (slab + t) * dim, lane, nslice, v0);
    if (two) {
      load_row(k + (slab + t + kWarps) * dim, lane, nslice, k1);
      load_row(v + (slab + t + kWarps) * dim, lane, nslice, v1);
    }
    state_update(st, warp_score(qv, k0, lane, nslice, scale), v0, lane, nslice);
    if (two) state_update(st, warp_score(qv, k1, lane, nslice, scale), v1, lane, nslice);
  }
  float M, L;
  float4 A[S];
  block_merge(sm, st, warp, lane, nslice, M, L, A);
  if (warp != 0) return;
#pragma unroll
  for (int j = 0; j < S; ++j) {
    const int c = lane + 32 * j;
    if (c < nslice) store4(dst + 4 * c, div4(A[j], L));
  }
}

// Row walkers of the split kernels: next() gives the element row index of a warp's key
// positions t0, t0 + 8, t0 + 16, ... in turn; begin(t0, end) starts a walk below `end`.
struct ContiguousRows {
  long long slab;  // (b * kv_heads + kvh) * rows
  long long t = 0;
  __device__ __forceinline__ void begin(int t0, int /*end*/) { t = slab + t0; }
  __device__ __forceinline__ long long next() {
    const long long r = t;
    t += kWarps;
    return r;
  }
};

// Through the block table. Each lane resolves one of the warp's next 32 positions (t, t + 8,
// ...: one division and one table read per lane) and the rows are handed out by shuffle, so
// a warp reads the table once per 32 rows instead of once per row, whatever the page size.
struct PagedRows {
  const int* table_row;
  int kv_heads, kvh, page;
  int t = 0, end = 0;   // the warp's next position and the end of its walk
  int used = 32;        // rows of the lanes' set handed out
  long long row = 0;    // this lane's row: that of position t + 8 * lane at the last resolve
  __device__ __forceinline__ void begin(int t0, int e) {
    t = t0;
    end = e;
    used = 32;
  }
  __device__ __forceinline__ long long next() {
    if (used == 32) {
      const int p = t + kWarps * static_cast<int>(threadIdx.x % 32);
      if (p < end) {
        const int pg = p / page;
        const long long blk = port::ldg(table_row + pg);
        row = (blk * kv_heads + kvh) * page + (p - pg * page);
      }
      used = 0;
    }
    const long long r = __shfl_sync(kAll, row, used);
    ++used;
    t += kWarps;
    return r;
  }
};

// How a split block covers its G query heads with S slices per lane. Below 16 (head, slice)
// pairs the query and accumulator slices all stay in registers and two key rows are in flight
// per warp. At 16 the query slices live in the merge buffer, which is idle during the key walk,
// and one row is in flight: the accumulators take a quarter of the registers, and the many
// heads per row hide the latency. Above 16 pairs the heads are taken in walks of 16 / S heads
// (the block reads its keys again, mostly from L2): with 32 pairs in one walk, sm_90 code
// spills even with the query in shared memory.
template <int G, int S>
struct SplitPlan {
  static constexpr int kHeads = G * S <= 16 ? G : 16 / S;  // heads per walk over the keys
  static constexpr bool kSharedQuery = G * S >= 16;
  static constexpr int kRows = kSharedQuery ? 1 : 2;  // key rows in flight per warp
};

// One walk over the split's keys for the P query heads g0 .. g0 + P - 1 of the kv head, then
// their partial (M, L, A) into the workspace.
template <int P, int S, bool QS, int R, typename T, typename Rows>
__device__ __forceinline__ void split_walk(MergeSmem& sm, const T* q, const T* k, const T* v,
                                           long long start, long long end, float* ws_ml,
                                           float* ws_acc, int b, int kvh, int s, int g0, int G,
                                           int heads, int kv_heads, int dim, int splits,
                                           Rows rows) {
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const int nslice = dim / 4;
  const float scale = inv_sqrt(dim);
  const T* qbase = q + (static_cast<long long>(b) * heads + kvh * G + g0) * dim;
  float4 qv[QS ? 1 : P][S];
  stage_queries(sm, qbase, P, nslice, dim);
  if constexpr (!QS) {
#pragma unroll
    for (int g = 0; g < P; ++g) staged_query(sm, g, dim, lane, nslice, qv[g]);
    __syncthreads();  // every warp has its copies before the first merge reuses the buffer
  }
  auto score = [&](int g, const float4(&kx)[S]) {
    if constexpr (QS) {
      float4 qg[S];
      staged_query(sm, g, dim, lane, nslice, qg);
      return warp_score(qg, kx, lane, nslice, scale);
    } else {
      return warp_score(qv[g], kx, lane, nslice, scale);
    }
  };
  OnlineState<S> st[P];
#pragma unroll
  for (int g = 0; g < P; ++g) state_init(st[g]);
  // R rows per step (t, t + 8); row t's heads are all updated before row t + 8's.
  if (start + warp < end) rows.begin(static_cast<int>(start + warp), static_cast<int>(end));
  for (long long t = start + warp; t < end; t += R * kWarps) {
    const bool two = R == 2 && t + kWarps < end;
    const long long row0 = rows.next() * dim;
    float4 k0[S], v0[S], k1[S], v1[S];
    load_row(k + row0, lane, nslice, k0);
    load_row(v + row0, lane, nslice, v0);
    if (two) {
      const long long row1 = rows.next() * dim;
      load_row(k + row1, lane, nslice, k1);
      load_row(v + row1, lane, nslice, v1);
    }
#pragma unroll
    for (int g = 0; g < P; ++g) state_update(st[g], score(g, k0), v0, lane, nslice);
    if (two) {
#pragma unroll
      for (int g = 0; g < P; ++g) state_update(st[g], score(g, k1), v1, lane, nslice);
    }
  }
  if constexpr (QS) __syncthreads();  // the merges overwrite the query slices
#pragma unroll
  for (int g = 0; g < P; ++g) {
    float M, L;
    float4 A[S];
    block_merge(sm, st[g], warp, lane, nslice, M, L, A);
    const long long e = ((static_cast<long long>(b) * kv_heads + kvh) * splits + s) * G + g0 + g;
    if (warp == 0) {
      if (lane == 0) {
        ws_ml[2 * e] = M;
        ws_ml[2 * e + 1] = L;
      }
#pragma unroll
      for (int j = 0; j < S; ++j) {
        const int c = lane + 32 * j;
        if (c < nslice) *reinterpret_cast<float4*>(ws_acc + e * dim + 4 * c) = A[j];
      }
    }
    __syncthreads();  // the merge buffer is reused by the next head
  }
}

// One split of one kv head for its G query heads: partial (M, L, A) per head into the workspace.
// S = slices per lane that the head size needs (1 up to dim 128, 2 up to 256, else 4).
template <int G, int S, typename T, typename Rows>
__device__ __forceinline__ void split_body(MergeSmem& sm, const T* q, const T* k, const T* v,
                                           int len, float* ws_ml, float* ws_acc, int b, int kvh,
                                           int s, int heads, int kv_heads, int dim, int splits,
                                           int chunk, Rows rows) {
  using Plan = SplitPlan<G, S>;
  const long long start = static_cast<long long>(s) * chunk;
  const long long end = start + chunk < len ? start + chunk : len;
#pragma unroll 1
  for (int g0 = 0; g0 < G; g0 += Plan::kHeads) {
    split_walk<Plan::kHeads, S, Plan::kSharedQuery, Plan::kRows>(
        sm, q, k, v, start, end, ws_ml, ws_acc, b, kvh, s, g0, G, heads, kv_heads, dim, splits,
        rows);
  }
}

template <int G, typename T, int S>
__global__ void attn_split_kernel(const T* q, const T* k, const T* v, const int* lens,
                                  float* ws_ml, float* ws_acc, int heads, int kv_heads, int rows,
                                  int dim, int splits, int chunk) {
  const int s = blockIdx.x % splits;
  const int kvh = (blockIdx.x / splits) % kv_heads;
  const int b = blockIdx.x / (splits * kv_heads);
  const int len = lens != nullptr ? port::ldg(lens + b) : rows;
  __shared__ MergeSmem sm;
  split_body<G, S>(sm, q, k, v, len, ws_ml, ws_acc, b, kvh, s, heads, kv_heads, dim, splits, chunk,
                ContiguousRows{(static_cast<long long>(b) * kv_heads + kvh) * rows, 0});
}

template <int G, typename T, int S>
__global__ void attn_split_paged_kernel(const T* q, const T* k_pool, const T* v_pool,
                                        const int* block_table, const int* lens, float* ws_ml,
                                        float* ws_acc, int heads, int kv_heads, int dim, int page,
                                        int tbl_width, int splits, int chunk) {
  const int s = blockIdx.x % splits;
  const int kvh = (blockIdx.x / splits) % kv_heads;
  const int b = blockIdx.x / (splits * kv_heads);
  const int len = lens != nullptr ? port::ldg(lens + b) : page * tbl_width;
  __shared__ MergeSmem sm;
  split_body<G, S>(sm, q, k_pool, v_pool, len, ws_ml, ws_acc, b, kvh, s, heads, kv_heads, dim, splits,
                chunk,
                PagedRows{block_table + static_cast<long long>(b) * tbl_width, kv_heads, kvh, page});
}

// Merges the splits of one query head in split order; a split with L = 0 had no keys.
template <typename T>
__global__ void attn_reduce_kernel(const float* ws_ml, const float* ws_acc, T* out, int heads,
                                   int kv_heads, int dim, int group, int splits) {
  const int b = blockIdx.x / heads, h = blockIdx.x % heads;
  const int kvh = h / group, g = h % group;
  const int c = threadIdx.x;
  const int nslice = dim / 4;
  if (c >= nslice) return;
  bool any = false;
  float M = neg_inf(), L = 0.0f;
  float4 A = make_float4(0.f, 0.f, 0.f, 0.f);
  for (int s = 0; s < splits; ++s) {
    const long long e = ((static_cast<long long>(b) * kv_heads + kvh) * splits + s) * group + g;
    const float m = port::ldg(ws_ml + 2 * e);
    const float l = port::ldg(ws_ml + 2 * e + 1);
    if (!taken(l)) continue;
    const float4 x = port::ldg(reinterpret_cast<const float4*>(ws_acc + e * dim) + c);
    if (!any) {
      M = m;
      L = l;
      A = x;
      any = true;
      continue;
    }
    const float m2 = fmaxf(M, m);
    const float a = expf(M - m2);
    const float f = expf(m - m2);
    L = L * a + l * f;
    A = make_float4(A.x * a + x.x * f, A.y * a + x.y * f, A.z * a + x.z * f, A.w * a + x.w * f);
    M = m2;
  }
  T* dst = out + (static_cast<long long>(b) * heads + h) * dim + 4 * c;
  store4(dst, any ? div4(A, L) : make_float4(0.f, 0.f, 0.f, 0.f));
}

// ---- split plan and workspaces

std::once_flag g_sm_once;
int g_sm_count = 28;

struct Workspace {
  float* ml = nullptr;
  float* acc = nullptr;
};
using WorkspaceKey = std::tuple<int, int, int, int>;  // batch * kv_heads, splits, group, dim

std::mutex g_ws_mutex;
std::map<WorkspaceKey, Workspace>& workspace_cache() {
  static auto* cache = new std::map<WorkspaceKey, Workspace>();  // never destroyed with its buffers
  return *cache;
}

enum class Lookup { kFound, kCapture, kAllocFailed };

// Under the held lock: the key's workspace, made when missing and allowed.
Lookup find_workspace(const WorkspaceKey& key, long long entries, int dim, cudaStream_t stream,
                      Workspace& ws) {
  auto& cache = workspace_cache();
  auto it = cache.find(key);
  if (it != cache.end()) {
    ws = it->second;
    return Lookup::kFound;
  }
  if (stream_capture_active(stream)) return Lookup::kCapture;
  Workspace made;
  if (cudaMalloc(reinterpret_cast<void**>(&made.ml), static_cast<std::size_t>(entries) * 8) != cudaSuccess) {
    clear_last_error();
    return Lookup::kAllocFailed;
  }
  if (cudaMalloc(reinterpret_cast<void**>(&made.acc),
                 static_cast<std::size_t>(entries) * 4 * static_cast<std::size_t>(dim)) != cudaSuccess) {
    clear_last_error();
    discard_error(cudaFree(made.ml));
    return Lookup::kAllocFailed;
  }
  cache.emplace(key, made);
  ws = made;
  return Lookup::kFound;
}

// Slices per lane for a head of `dim` elements (dim <= 512 is checked before).
int slices_for(int dim) { return (dim / 4 + 31) / 32; }

template <typename T>
void launch_single(const T* q, const T* k, const T* v, const int* lens, T* out, int batch,
                   int heads, int kv_heads, int rows, int dim, cudaStream_t stream) {
  const unsigned grid = static_cast<unsigned>(batch * heads);
  switch (slices_for(dim)) {
    case 1:
      TW_LAUNCH((attn_decode_kernel<T, 1>), grid, kThreads, 0, stream, q, k, v, lens, out, heads,
                kv_heads, rows, dim);
      break;
    case 2:
      TW_LAUNCH((attn_decode_kernel<T, 2>), grid, kThreads, 0, stream, q, k, v, lens, out, heads,
                kv_heads, rows, dim);
      break;
    case 3:
      TW_LAUNCH((attn_decode_kernel<T, 3>), grid, kThreads, 0, stream, q, k, v, lens, out, heads,
                kv_heads, rows, dim);
      break;
    default:
      TW_LAUNCH((attn_decode_kernel<T, 4>), grid, kThreads, 0, stream, q, k, v, lens, out, heads,
                kv_heads, rows, dim);
      break;
  }
  check_launch("attention decode kernel launch");
}

template <typename T>
void launch_reduce(const Workspace& ws, T* out, int batch, int heads, int kv_heads, int dim,
                   int group, int splits, cudaStream_t stream) {
  TW_LAUNCH((attn_reduce_kernel<T>), static_cast<unsigned>(batch * heads), kThreads, 0, stream,
            ws.ml, ws.acc, out, heads, kv_heads, dim, group, splits);
  check_launch("attention reduce kernel launch");
}

bool split_group(int group) {
  return group == 1 || group == 2 || group == 4 || group == 8 || group == 16;
}

template <int S, typename Launch>
void dispatch_group(int group, Launch launch) {
  using std::integral_constant;
  switch (group) {
    case 1: launch(integral_constant<int, 1>{}, integral_constant<int, S>{}); break;
    case 2: launch(integral_constant<int, 2>{}, integral_constant<int, S>{}); break;
    case 4: launch(integral_constant<int, 4>{}, integral_constant<int, S>{}); break;
    case 8: launch(integral_constant<int, 8>{}, integral_constant<int, S>{}); break;
    case 16: launch(integral_constant<int, 16>{}, integral_constant<int, S>{}); break;
    default: unknown_dispatch("group", group);
  }
}

// Calls launch(G, S) with the group size and the slices per lane that `dim` needs.
template <typename Launch>
void dispatch_split(int group, int dim, Launch launch) {
  if (dim <= 128) {
    dispatch_group<1>(group, launch);
  } else if (dim <= 256) {
    dispatch_group<2>(group, launch);
  } else {
    dispatch_group<4>(group, launch);
  }
}

template <typename T>
void attention_decode_impl(const T* q, const T* k, const T* v, const int* lens, T* out, int batch,
                           int heads, int kv_heads, int rows, int dim, cudaStream_t stream) {
  check_attention_shapes(batch, heads, kv_heads, rows, dim);
  if (batch == 0) return;
  const int group = heads / kv_heads;
  int splits = 1;
  if (split_group(group)) splits = decode_split_count(batch, kv_heads, rows, device_sm_count());
  if (splits == 1) {
    launch_single(q, k, v, lens, out, batch, heads, kv_heads, rows, dim, stream);
    return;
  }
  const WorkspaceKey key{batch * kv_heads, splits, group, dim};
  const long long entries = static_cast<long long>(batch) * heads * splits;
  Workspace ws;
  {
    std::unique_lock<std::mutex> lock(g_ws_mutex);
    if (find_workspace(key, entries, dim, stream, ws) != Lookup::kFound) {
      launch_single(q, k, v, lens, out, batch, heads, kv_heads, rows, dim, stream);
      return;
    }
  }
  const int chunk = decode_split_chunk(rows, splits);
  const unsigned grid = static_cast<unsigned>(batch * kv_heads * splits);
  dispatch_split(group, dim, [&](auto g, auto slices) {
    constexpr int G = decltype(g)::value, S = decltype(slices)::value;
    TW_LAUNCH((attn_split_kernel<G, T, S>), grid, kThreads, 0, stream, q, k, v, lens, ws.ml, ws.acc,
              heads, kv_heads, rows, dim, splits, chunk);
  });
  check_launch("attention split kernel launch");
  launch_reduce(ws, out, batch, heads, kv_heads, dim, group, splits, stream);
}

template <typename T>
void attention_decode_paged_impl(const T* q, const T* k_pool, const T* v_pool, const int* table,
                                 const int* lens, T* out, int batch, int heads, int kv_heads,
                                 int page, int tbl_width, int dim, cudaStream_t stream) {
  const int cap = check_paged_shapes(batch, heads, kv_heads, page, tbl_width, dim);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  const int group = heads / kv_heads;
  if (!split_group(group)) {
    throw std::invalid_argument(
        "paged decode supports GQA group sizes 1/2/4/8/16 (use the contiguous op for other divisors)");
  }
  if (batch == 0) return;
  const int splits = decode_split_count(batch, kv_heads, cap, device_sm_count());
  const WorkspaceKey key{batch * kv_heads, splits, group, dim};
  const long long entries = static_cast<long long>(batch) * heads * splits;
  Workspace ws;
  {
    std::unique_lock<std::mutex> lock(g_ws_mutex);
    switch (find_workspace(key, entries, dim, stream, ws)) {
      case Lookup::kCapture:
        throw std::runtime_error(
            "paged decode workspace must be allocated outside a CUDA graph capture - warm the "
            "shape up once before capturing");
      case Lookup::kAllocFailed:
        throw std::runtime_error("paged decode workspace allocation failed");
      case Lookup::kFound:
        break;
    }
  }
  const int chunk = cap == 0 ? 0 : decode_split_chunk(cap, splits);
  const unsigned grid = static_cast<unsigned>(batch * kv_heads * splits);
  dispatch_split(group, dim, [&](auto g, auto slices) {
    constexpr int G = decltype(g)::value, S = decltype(slices)::value;
    TW_LAUNCH((attn_split_paged_kernel<G, T, S>), grid, kThreads, 0, stream, q, k_pool, v_pool, table,
              lens, ws.ml, ws.acc, heads, kv_heads, dim, page, tbl_width, splits, chunk);
  });
  check_launch("attention split paged kernel launch");
  launch_reduce(ws, out, batch, heads, kv_heads, dim, group, splits, stream);
}

}  // namespace

int device_sm_count() {
  std::call_once(g_sm_once, [] {
    int device = 0;
    int count = 0;
    if (cudaGetDevice(&device) != cudaSuccess ||
        cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
      clear_last_error();
      count = 28;
    }
    g_sm_count = count;
  });
  return g_sm_count;
}

void attention_decode_launch(const float* q, const float* k, const float* v, const int* lens,
                             float* out, int batch, int heads, int kv_heads, int rows, int dim,
                             cudaStream_t stream) {
  attention_decode_impl(q, k, v, lens, out, batch, heads, kv_heads, rows, dim, stream);
}
void attention_decode_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k,
                                  const __nv_bfloat16* v, const int* lens, __nv_bfloat16* out,
                                  int batch, int heads, int kv_heads, int rows, int dim,
                                  cudaStream_t stream) {
  attention_decode_impl(q, k, v, lens, out, batch, heads, kv_heads, rows, dim, stream);
}
void attention_decode_launch_fp16(const __half* q, const __half* k, const __half* v,
                                  const int* lens, __half* out, int batch, int heads, int kv_heads,
                                  int rows, int dim, cudaStream_t stream) {
  attention_decode_impl(q, k, v, lens, out, batch, heads, kv_heads, rows, dim, stream);
}

void attention_decode_paged_launch(const float* q, const float* k_pool, const float* v_pool,
                                   const int* table, const int* lens, float* out, int batch,
                                   int heads, int kv_heads, int page, int tbl_width, int dim,
                                   cudaStream_t stream) {
  attention_decode_paged_impl(q, k_pool, v_pool, table, lens, out, batch, heads, kv_heads, page,
                              tbl_width, dim, stream);
}
void attention_decode_paged_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k_pool,
                                        const __nv_bfloat16* v_pool, const int* table,
                                        const int* lens, __nv_bfloat16* out, int batch, int heads,
                                        int kv_heads, int page, int tbl_width, int dim,
                                        cudaStream_t stream) {
  attention_decode_paged_impl(q, k_pool, v_pool, table, lens, out, batch, heads, kv_heads, page,
                              tbl_width, dim, stream);
}
void attention_decode_paged_launch_fp16(const __half* q, const __half* k_pool,
                                        const __half* v_pool, const int* table, const int* lens,
                                        __half* out, int batch, int heads, int kv_heads, int page,
                                        int tbl_width, int dim, cudaStream_t stream) {
  attention_decode_paged_impl(q, k_pool, v_pool, table, lens, out, batch, heads, kv_heads, page,
                              tbl_width, dim, stream);
}

}  // namespace tarnwick
