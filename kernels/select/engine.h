// The GPU selection engine shared by top-k, top-p and the samplers: argument records, the
// workspace layout, the process-wide resources (workspace, pinned argument ring, capture
// stream, graph cache) and the radix-selection pipeline.
#pragma once

#include "kernels/common/portability.cuh"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>

namespace tarnwick {

// Threads per block of every selection kernel.
constexpr int kSelBlock = 256;
// Keys one block sorts in shared memory (bitonic window).
constexpr int kSortTile = 1024;

// Device-resident argument record; graphs read it at replay, so only these 40 bytes
// change from call to call.
struct SelArgs {
  const float* logits;
  float* vals;
  long long* idxs;
  int* count;
  float p;
  int pad;
};
static_assert(sizeof(SelArgs) == 40, "SelArgs is a 40-byte record");

// Repetition penalty of the single-row kernels (disabled: {nullptr, 1.0f, 0}).
struct PenCtx {
  const unsigned long long* bitmap;
  float penalty;
  int enabled;
};

// Batched form: row r's bitmap starts at word r * row_words.
struct PenCtxB {
  const unsigned long long* bitmap;
  float penalty;
  int enabled;
  int row_words;
};

// What the finishing kernel does after sorting the selected window.
enum class FinishMode : int {
  kCount = 0,  // count the nucleus of p into args->count
  kDraw = 1,   // draw a token from the top-p window into the token word
};

// Word (8-byte) offsets inside the selection workspace: a zeroed header of counters, then
// the scratch keys, two key buffers of the window P, a float area, the argument slot and
// the penalty bitmap.
namespace ws {
constexpr int kHistBins = 256;
constexpr int kHist = 0;                       // radix bins
constexpr int kTicket = kHist + kHistBins;     // last-block ticket
constexpr int kEmit = kTicket + 1;             // next free position above the threshold
constexpr int kTie = kEmit + 1;                // keys equal to the threshold claimed so far
constexpr int kThreshold = kTie + 1;           // threshold key / radix prefix
constexpr int kRemaining = kThreshold + 1;     // keys still to take at the threshold
constexpr int kState = kRemaining + 1;         // 0 searching, 1 bin fits in 1024, 2 final
constexpr int kCandidates = kState + 1;        // keys gathered by the finalize step
constexpr int kToken = kCandidates + 1;        // sampled token (low 32 bits)
constexpr int kRowMax = kToken + 1;
constexpr int kTotal = kRowMax + 1;
constexpr int kWindowMass = kTotal + 1;
constexpr int kStopRound = kWindowMass + 1;
constexpr int kArgmaxBest = kStopRound + 1;
constexpr int kArgmaxTicket = kArgmaxBest + 1;
constexpr int kS = kArgmaxTicket + 1;
constexpr int kS1 = kS + 1;
constexpr int kS2 = kS1 + 1;
constexpr int kHeader = kS2 + 1;               // header words; also the start of the scratch area
constexpr int kScratch = kHeader;              // candidate keys of the finalize step
constexpr int kScratchWords = kSortTile;
constexpr int kKeysA = kScratch + kScratchWords;  // key buffer A (P words), then B (P words)
constexpr int kFloatWords = 512;               // float area: per-chunk partial sums
constexpr int kArgsWords = static_cast<int>(sizeof(SelArgs) / 8);
constexpr std::size_t kHeaderBytes = kHeader * 8;

static_assert(kHistBins == kSelBlock, "one radix bin per thread of a selection block");
static_assert(sizeof(SelArgs) % 8 == 0, "the argument slot is a whole number of words");
static_assert(2 * kFloatWords >= 1024, "the float area holds up to 1024 partial sums");

constexpr std::size_t keys_b(int P) { return kKeysA + static_cast<std::size_t>(P); }
constexpr std::size_t float_area(int P) { return kKeysA + 2 * static_cast<std::size_t>(P); }
constexpr std::size_t args_slot(int P) { return float_area(P) + kFloatWords; }
constexpr std::size_t bitmap_area(int P) { return args_slot(P) + kArgsWords; }
// Words past the header that a single-row selection of window P needs.
constexpr std::uint64_t single_row_request(int P) { return bitmap_area(P) - kHeader; }
}  // namespace ws

// Smallest power of two not below k (1 for k < 2).
int select_pow2(int k);
// Blocks of the single-row selection kernels for a row of n.
int select_grid(int n);

// ---------------------------------------------------------------------------------------
// Process-wide resources.

// Base of a zero-initialised buffer of at least request + ws::kHeader words; grows on
// demand (replaced buffers are kept until exit).
unsigned long long* selection_workspace(std::uint64_t request);
void zero_workspace_header(unsigned long long* workspace, cudaStream_t stream);
void memset_async_checked(void* ptr, std::size_t bytes, cudaStream_t stream, const char* label);

// Enqueue a SelArgs image into the device slot through the pinned ring.
void upload_sampler_args(cudaStream_t stream, SelArgs* slot, const float* logits, float p);
void upload_sel_args(cudaStream_t stream, SelArgs* slot, const float* logits, float* vals,
                     long long* idxs, int* count, float p);
cudaStream_t capture_stream();

struct SelectionGraphKey {
  std::uint64_t workspace;
  int nucleus;
  int k;
  int n;
  bool operator<(const SelectionGraphKey& o) const {
    return std::tie(n, k, nucleus, workspace) < std::tie(o.n, o.k, o.nucleus, o.workspace);
  }
};

// The cached executable graph of key, captured from body on the capture stream the first
// time it is asked for.
cudaGraphExec_t selection_graph(const SelectionGraphKey& key,
                                const std::function<void(cudaStream_t)>& body);

// ---------------------------------------------------------------------------------------
// Pieces of the pipeline, enqueue only (errors surface at the caller's next check).

// Eight radix rounds plus the exact-threshold step: afterwards the threshold word holds
// the k-th best key of the row.
void enqueue_select_rounds(const SelArgs* args, unsigned long long* workspace, int n, int k,
                           float scale, PenCtx pen, cudaStream_t stream);
// The k best keys, unsorted, into key buffer A.
void enqueue_emit(const SelArgs* args, unsigned long long* workspace, int n, int k, float scale,
                  PenCtx pen, cudaStream_t stream);
// Emit, sort (k <= 1024) and write vals/idxs, then count or draw as mode says.
void enqueue_emit_finish(const SelArgs* args, unsigned long long* workspace, int n, int k,
                         float scale, unsigned long long seed, FinishMode mode, PenCtx pen,
                         cudaStream_t stream);
// Sorts the first k keys of buffer A (k > 1024 path); returns the sorted buffer.
unsigned long long* sort_selected_keys(unsigned long long* workspace, int k, int P,
                                       cudaStream_t stream);
// The whole pipeline on one stream; host_record (when given) is written into the slot
// by a kernel first, which is how a caller's capture records the arguments.
void run_selection(SelArgs* slot, unsigned long long* workspace, int n, int k, int P,
                   bool nucleus, cudaStream_t stream, const SelArgs* host_record, PenCtx pen);

}  // namespace tarnwick
