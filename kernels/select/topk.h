// The GPU selection engine: packed-key radix selection over one row, the shared
// selection workspace, the pinned argument ring, selection graphs, the top-k and top-p
// selection launchers and argmax.
#pragma once

#include "kernels/common/portability.cuh"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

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

// Word offsets inside the selection workspace.
namespace ws {
constexpr int kHist = 0;          // 256 radix bins
constexpr int kTicket = 256;      // last-block ticket
constexpr int kEmit = 257;        // next free position above the threshold
constexpr int kTie = 258;         // keys equal to the threshold claimed so far
constexpr int kThreshold = 259;   // threshold key / radix prefix
constexpr int kRemaining = 260;   // keys still to take at the threshold
constexpr int kState = 261;       // 0 searching, 1 bin fits in 1024, 2 final
constexpr int kCandidates = 262;  // keys gathered by the finalize step
constexpr int kToken = 263;       // sampled token (low 32 bits)
constexpr int kRowMax = 264;
constexpr int kTotal = 265;
constexpr int kWindowMass = 266;
constexpr int kStopRound = 267;
constexpr int kArgmaxBest = 268;
constexpr int kArgmaxTicket = 269;
constexpr int kS = 270;
constexpr int kS1 = 271;
constexpr int kS2 = 272;
constexpr int kHeader = 273;      // header words; also the start of the scratch area
constexpr int kScratch = 273;     // up to 1024 candidate keys
constexpr int kKeysA = 1297;      // then key buffer A (P), B (P), floats (512), SelArgs (5)
constexpr std::size_t kHeaderBytes = kHeader * 8;

inline std::size_t keys_b(int P) { return kKeysA + static_cast<std::size_t>(P); }
inline std::size_t float_area(int P) { return kKeysA + 2 * static_cast<std::size_t>(P); }
inline std::size_t args_slot(int P) { return 1809 + 2 * static_cast<std::size_t>(P); }
inline std::size_t bitmap_area(int P) { return 1814 + 2 * static_cast<std::size_t>(P); }
// Words past the header that a single-row selection of window P needs.
inline std::uint64_t single_row_request(int P) { return 2 * static_cast<std::uint64_t>(P) + 1541; }
}  // namespace ws

// Smallest power of two not below k (1 for k < 2).
int select_pow2(int k);
// Blocks of the single-row selection kernels for a row of n.
int select_grid(int n);

// Base of a zero-initialised buffer of at least request + 273 words; grows on demand.
unsigned long long* selection_workspace(std::uint64_t request);
void zero_workspace_header(unsigned long long* workspace, cudaStream_t stream);
void memset_async_checked(void* ptr, std::size_t bytes, cudaStream_t stream, const char* label);

// Enqueue a SelArgs image into the device slot through the pinned ring.
void upload_sampler_args(cudaStream_t stream, SelArgs* slot, const float* logits, float p);
void upload_sel_args(cudaStream_t stream, SelArgs* slot, const float* logits, float* vals,
                     long long* idxs, int* count, float p);
cudaStream_t capture_stream();

// Pieces of the pipeline, enqueue only (errors surface at the caller's next check).
// Eight radix rounds plus the exact-threshold step: afterwards the threshold word holds
// the k-th best key of the row.
void enqueue_select_rounds(const SelArgs* args, unsigned long long* workspace, int n, int k,
                           float scale, PenCtx pen, cudaStream_t stream);
// The k best keys, unsorted, into key buffer A.
void enqueue_emit(const SelArgs* args, unsigned long long* workspace, int n, int k, float scale,
                  PenCtx pen, cudaStream_t stream);
// Emit, sort (k <= 1024) and write vals/idxs; mode 0 counts the nucleus, mode 1 draws.
void enqueue_emit_finish(const SelArgs* args, unsigned long long* workspace, int n, int k,
                         float scale, unsigned long long seed, int mode, PenCtx pen,
                         cudaStream_t stream);
// Sorts the first k keys of buffer A (k > 1024 path); returns the sorted buffer.
unsigned long long* sort_selected_keys(unsigned long long* workspace, int k, int P,
                                       cudaStream_t stream);
// The whole pipeline on one stream; host_record (when given) is written into the slot
// by a kernel first, which is how a caller's capture records the arguments.
void run_selection(SelArgs* slot, unsigned long long* workspace, int n, int k, int P,
                   bool nucleus, cudaStream_t stream, const SelArgs* host_record, PenCtx pen);

void select_common(const float* logits, float* vals, long long* idxs, int* count, int n, int k,
                   float p, cudaStream_t stream);
void topk_launch(const float* x, float* vals, long long* idxs, int n, int k, cudaStream_t stream);
void topp_select_launch(const float* x, float* vals, long long* idxs, int n, float p, int* count,
                        cudaStream_t stream);

// Argmax.
std::uint64_t argmax_cpu(const std::vector<float>& logits);
std::vector<long long> argmax_batched_cpu(const std::vector<float>& x, int rows, int n);
void argmax_launch(const float* x, int n, int* out, cudaStream_t stream);
void argmax_batched_launch(const float* x, int rows, int n, long long* out, cudaStream_t stream);

}  // namespace tarnwick
