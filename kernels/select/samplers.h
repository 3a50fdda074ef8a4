// Single-row GPU samplers of every method but top-p (window_attempt.h) and DRY (dry.h).
// Every launcher waits for its stream and returns the token, so none of them can be
// captured into a graph.
#pragma once

#include "kernels/common/portability.cuh"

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

}  // namespace tarnwick
