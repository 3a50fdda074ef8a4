// Single-row GPU samplers: a window of the best min(n, 1024) tokens is selected, sorted and
// weighed, and the method's rule draws from it or refuses it; a refused window is widened
// and the attempt repeated, at the latest with the whole row. Every launcher waits for its
// stream and returns the token, so none of them can be captured into a graph.
#pragma once

#include "kernels/common/errors.h"
#include "kernels/common/portability.cuh"
#include "kernels/select/engine.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarnwick {

long long sample_topk_launch(const float* logits, int n, int k, float t, unsigned long long seed,
                             cudaStream_t stream);
long long sample_minp_launch(const float* logits, int n, float min_p, float t, unsigned long long seed,
                             cudaStream_t stream);
long long sample_topa_launch(const float* logits, int n, float top_a, float t, unsigned long long seed,
                             cudaStream_t stream);
long long sample_typical_launch(const float* logits, int n, float typical, float t,
                                unsigned long long seed, cudaStream_t stream);
long long sample_tfs_launch(const float* logits, int n, float z, float t, unsigned long long seed,
                            cudaStream_t stream);
long long sample_eta_launch(const float* logits, int n, float eta, float t, unsigned long long seed,
                            cudaStream_t stream);
long long sample_nsigma_launch(const float* logits, int n, float nsigma, float t, unsigned long long seed,
                               cudaStream_t stream);
long long sample_xtc_launch(const float* logits, int n, int top_n, float probability, float t,
                            unsigned long long seed, cudaStream_t stream);
// (token, new mu)
std::pair<long long, float> sample_mirostat_launch(const float* logits, int n, float mu, float tau, float eta,
                                                   float t, unsigned long long seed, cudaStream_t stream);

// ---- pieces of the attempt loop, shared with the top-p sampler and the decode step

// First window of a row: min(n, 1024).
inline int first_window(int n) { return n < 1024 ? n : 1024; }

// ceil(x) + add as a window count; a value that is not finite or beyond 2^62 saturates,
// which makes the next window the whole row (never an undefined conversion).
long long window_count(double x, long long add);
// Window after a refusal: at least 8w and at least v tokens; n when that reaches n, else
// the smallest power of two not below it.
int widen_window(int w, int n, long long v);

// Steps 1-4 of an attempt over window w on the stream: workspace of 2P + 1541 words plus
// `extra_words`, zero fill of the header (or of every word up to the end of the extra
// words when `clear_extra`), token preset -1, argument record {logits, p}. Returns the
// workspace base; *P_out receives P.
unsigned long long* begin_window_attempt(const float* logits, int w, float p, std::uint64_t extra_words,
                                         bool clear_extra, cudaStream_t stream, int* P_out);

// Row statistics on grid select_grid(n): the maximum into word 264, then the total into
// word 265 (`moments` false) or the total, S, s1 and s2 into words 265 and 270-272.
void enqueue_row_stats(const float* logits, unsigned long long* workspace, int n, float scale, PenCtx pen,
                       bool moments, cudaStream_t stream);
// The key buffer that does not hold the sorted window; it takes the window's weights.
float* spare_key_buffer(unsigned long long* workspace, const unsigned long long* sorted, int P);
// Weights of the w sorted keys into `weights` (floats).
void enqueue_exp_window(const unsigned long long* sorted, float* weights, int w, cudaStream_t stream);
// Waits for the stream ("<wait_text><error>") and reads the token word ("<readback_text>").
int finish_window_attempt(unsigned long long* workspace, cudaStream_t stream, const char* wait_text,
                          const char* readback_text);

}  // namespace tarnwick
