// The windowed attempt of the single-row samplers, and single-row top-p, which is its
// plainest user: the best min(n, 1024) tokens are selected, sorted and weighed, and the
// method's rule draws from them or refuses them; a refused window is widened (methods.h)
// and the attempt repeated, at the latest with the whole row. Every sampler waits for its
// stream and returns the token, so none of them can be captured into a graph.
#pragma once

#include "kernels/common/portability.cuh"
#include "kernels/select/engine.h"
#include "kernels/select/methods.h"

#include <cstdint>

namespace tarnwick {

long long sample_topp_launch(const float* logits, int n, float p, float t, unsigned long long seed,
                             cudaStream_t stream);

// Sampled ids whose tokens the decode step penalises: m ids on the device.
struct SampledIds {
  const long long* ids;
  int m;
  float penalty;
};

// Top-p over windowed attempts; with `history` the decode step, which penalises the
// history's tokens in every attempt.
long long windowed_topp(const float* logits, int n, float p, float t, unsigned long long seed,
                        const SampledIds* history, cudaStream_t stream);

// ---- the pieces of an attempt

// Workspace for window w (plus `extra_words` after the key areas, zeroed with the header when
// `clear_extra`), token preset to -1, argument record {logits, p}. Returns the workspace;
// *P_out receives the key buffer capacity P.
unsigned long long* begin_window_attempt(const float* logits, int w, float p, std::uint64_t extra_words,
                                         bool clear_extra, cudaStream_t stream, int* P_out);

// The row's maximum, then its total (`moments` false) or total and moments, into the header.
void enqueue_row_stats(const float* logits, unsigned long long* workspace, int n, float scale, PenCtx pen,
                       bool moments, cudaStream_t stream);
// Sorts the w emitted keys and weighs them into the key buffer that does not hold them;
// returns the sorted keys and sets *weights.
unsigned long long* sort_and_weigh(unsigned long long* workspace, int w, int P, float** weights,
                                   cudaStream_t stream);
// Waits for the stream (tx.wait) and reads the token (tx.readback); -1 when the window was
// refused.
int finish_window_attempt(unsigned long long* workspace, cudaStream_t stream, const AttemptTexts& tx);

// The statistics of one call's row, read at its first refusal and kept for later ones.
struct HostRowStats {
  bool read = false;
  RefusedRow row{0.0, 0.0};
};

// Next window after method m refused window w of the row `logits` (scaled by `scale`).
int grow_window(Method m, double param, int w, int n, unsigned long long* workspace, const float* logits,
                float scale, HostRowStats& stats, const AttemptTexts& tx, cudaStream_t stream);

}  // namespace tarnwick
