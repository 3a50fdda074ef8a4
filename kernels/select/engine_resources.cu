// Process-wide resources of the selection engine: the workspace (growth and retirement),
// the pinned argument ring, the capture stream and the selection graph cache.
#include "kernels/select/engine.h"

#include "kernels/common/errors.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick {

namespace {

using u64 = unsigned long long;

constexpr int kRingSlots = 32;
constexpr std::size_t kGraphCacheMax = 64;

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
    if (cudaPeekAtLastError() == cudaErrorNotReady) clear_last_error();
    // The copy that last read this slot has not run yet.
    discard_error(cudaEventSynchronize(ring.events[s]));
  } else {
    discard_error(q);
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

// Non-blocking: legacy-stream work that another host thread enqueues during a first-use
// capture would otherwise depend on this stream and invalidate the capture.
void create_capture_stream() {
  cudaStream_t s = nullptr;
  const cudaError_t err = cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
  if (err != cudaSuccess) raise_last("capture stream create failed: ", err);
  capture_stream_handle = s;
}

std::mutex selection_graph_mutex;
// Never destroyed: at exit the executable graphs are left to the runtime.
std::map<SelectionGraphKey, cudaGraphExec_t>* selection_graph_cache = nullptr;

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
  if (err != cudaSuccess) raise_returned(std::string(label) + " memset failed: ", err);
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

}  // namespace tarnwick
