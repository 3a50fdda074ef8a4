// Logit penalties: repetition, presence and frequency, single-row and batched, as CPU
// references and device launchers.
#pragma once

#include "kernels/common/host_span.h"
#include "kernels/common/portability.cuh"

#include <cstdint>
#include <vector>

namespace tarnwick {

// ---- Logit penalties, CPU references ----
// The out forms write the penalised logits to `out` (as many entries as logits; it must not
// overlap them); the others return them.
void repetition_penalty_cpu(Span<const float> logits, Span<const long long> ids, float penalty, Span<float> out);
std::vector<float> repetition_penalty_cpu(Span<const float> logits, Span<const long long> ids, float penalty);
void logit_penalties_cpu(Span<const float> logits, Span<const long long> ids, float repetition, float presence,
                         float frequency, Span<float> out);
std::vector<float> logit_penalties_cpu(Span<const float> logits, Span<const long long> ids, float repetition,
                                       float presence, float frequency);
void logit_penalties_batched_cpu(Span<const float> logits, int rows, int n, Span<const long long> ids,
                                 Span<const long long> offsets, float repetition, float presence, float frequency,
                                 Span<float> out);
std::vector<float> logit_penalties_batched_cpu(Span<const float> logits, int rows, int n, Span<const long long> ids,
                                               Span<const long long> offsets, float repetition, float presence,
                                               float frequency);

// ---- Logit penalties, device launchers (enqueue only) ----
// out = logits with the listed tokens penalised once each; ids outside [0, vocab) are
// skipped. out may be logits.
void repetition_penalty_launch(const float* logits, const long long* ids, int vocab, int m, float* out,
                               cudaStream_t stream, float penalty);
void logit_penalties_launch(const float* logits, const long long* ids, int vocab, int m, float* out,
                            cudaStream_t stream, float repetition, float presence, float frequency);
void logit_penalties_batched_launch(const float* logits, const long long* ids, const long long* offsets,
                                    int rows, int n, float* out, cudaStream_t stream, float repetition,
                                    float presence, float frequency);

}  // namespace tarnwick
