// Single-row GPU samplers of every method but top-p (window_attempt.h) and DRY (dry.h).
// Every launcher waits for its stream and returns the token, so none of them can be
// captured into a graph.
#pragma once

#include "kernels/common/portability.cuh"
#include "kernels/select/methods.h"

#include <utility>

namespace tarnwick {

#define TW_DECLARE_LAUNCH(name, method)                                                                  \
  long long sample_##name##_launch(const float* logits, int n, float param, float t, unsigned long long seed, \
                                   cudaStream_t stream);
TW_WINDOWED_METHODS(TW_DECLARE_LAUNCH)
#undef TW_DECLARE_LAUNCH

long long sample_topk_launch(const float* logits, int n, int k, float t, unsigned long long seed,
                             cudaStream_t stream);
long long sample_xtc_launch(const float* logits, int n, int top_n, float probability, float t,
                            unsigned long long seed, cudaStream_t stream);
// (token, new mu)
std::pair<long long, float> sample_mirostat_launch(const float* logits, int n, float mu, float tau, float eta,
                                                   float t, unsigned long long seed, cudaStream_t stream);

}  // namespace tarnwick
