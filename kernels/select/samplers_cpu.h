// CPU reference samplers: one row of logits, one token; the batched ones sample each row
// with the single-row function of the same method; the batched CPU decode step. Operands
// are read in place.
#pragma once

#include "kernels/common/host_span.h"
#include "kernels/select/methods.h"

#include <utility>
#include <vector>

namespace tarnwick {

long long sample_topp_cpu(Span<const float> logits, float p, float t, unsigned long long seed);
long long sample_topk_cpu(Span<const float> logits, int k, float t, unsigned long long seed);
long long sample_minp_cpu(Span<const float> logits, float min_p, float t, unsigned long long seed);
long long sample_topa_cpu(Span<const float> logits, float top_a, float t, unsigned long long seed);
long long sample_nsigma_cpu(Span<const float> logits, float nsigma, float t, unsigned long long seed);
long long sample_eta_cpu(Span<const float> logits, float eta, float t, unsigned long long seed);
long long sample_typical_cpu(Span<const float> logits, float typical, float t, unsigned long long seed);
long long sample_tfs_cpu(Span<const float> logits, float z, float t, unsigned long long seed);
long long sample_xtc_cpu(Span<const float> logits, int top_n, float probability, float t,
                         unsigned long long seed);
// (token, new mu)
std::pair<long long, float> sample_mirostat_cpu(Span<const float> logits, float mu, float tau,
                                                float eta, float t, unsigned long long seed);

// Batched: rows x n logits (row-major, longer vectors allowed), one seed per row.
#define TW_DECLARE_BATCHED_CPU(name, method)                                                            \
  std::vector<long long> sample_##name##_batched_cpu(Span<const float> logits, int rows, int n, \
                                                     float param, float t, Span<const long long> seeds);
TW_ONE_PARAM_METHODS(TW_DECLARE_BATCHED_CPU)
#undef TW_DECLARE_BATCHED_CPU
std::vector<long long> sample_topk_batched_cpu(Span<const float> logits, int rows, int n, int k,
                                               float t, Span<const long long> seeds);
std::vector<long long> sample_xtc_batched_cpu(Span<const float> logits, int rows, int n, int top_n,
                                              float probability, float t, Span<const long long> seeds);
std::vector<std::pair<long long, float>> sample_mirostat_batched_cpu(Span<const float> logits, int rows,
                                                                     int n, Span<const float> mus,
                                                                     float tau, float eta, float t,
                                                                     Span<const long long> seeds);
// Repetition penalty over each row's ragged history, then top-p.
std::vector<long long> decode_step_batched_cpu(Span<const float> logits, int rows, int n,
                                               Span<const long long> ids,
                                               Span<const long long> offsets, float penalty, float p,
                                               float t, Span<const long long> seeds);

}  // namespace tarnwick
