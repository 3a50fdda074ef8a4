// Batched GPU samplers: one token per row of a [rows, n] matrix of logits, in chunks of at
// most 32 rows that share each launch. Every entry waits for its stream and returns host
// tokens, so none can be captured into a graph.
#pragma once

#include "kernels/common/portability.cuh"
#include "kernels/select/methods.h"

#include <utility>
#include <vector>

namespace tarnwick {

// Rows of one chunk: every launch of an attempt covers all of them.
constexpr int kBatchChunkRows = 32;

#define TW_DECLARE_BATCHED_LAUNCH(name, method)                                                                \
  std::vector<long long> sample_##name##_batched_launch(const float* logits, int rows, int n, float param, float t, \
                                                        const std::vector<long long>& seeds, cudaStream_t stream);
TW_ONE_PARAM_METHODS(TW_DECLARE_BATCHED_LAUNCH)
#undef TW_DECLARE_BATCHED_LAUNCH

std::vector<long long> sample_topk_batched_launch(const float* logits, int rows, int n, int k, float t,
                                                  const std::vector<long long>& seeds, cudaStream_t stream);
std::vector<long long> sample_xtc_batched_launch(const float* logits, int rows, int n, int top_n,
                                                 float probability, float t, const std::vector<long long>& seeds,
                                                 cudaStream_t stream);
// One single-row mirostat call per row, in row order: (token, new mu) per row.
std::vector<std::pair<long long, float>> sample_mirostat_batched_launch(const float* logits, int rows, int n,
                                                                       const std::vector<float>& mus, float tau,
                                                                       float eta, float t,
                                                                       const std::vector<long long>& seeds,
                                                                       cudaStream_t stream);
// Repetition penalty from each row's ragged history (ids[offsets[r], offsets[r + 1])),
// then top-p. Ids outside [0, n) mark nothing.
std::vector<long long> decode_step_batched_launch(const float* logits, int rows, int n,
                                                  const std::vector<long long>& ids,
                                                  const std::vector<long long>& offsets, float penalty, float p,
                                                  float t, const std::vector<long long>& seeds, cudaStream_t stream);

}  // namespace tarnwick
