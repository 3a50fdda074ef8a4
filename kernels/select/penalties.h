// Sampling unit: CPU reference samplers (single-row and batched), the batched CPU decode
// step, and the logit penalties (CPU references and device launchers).
#pragma once

#include "kernels/common/portability.cuh"

#include <cstdint>
#include <utility>
#include <vector>

namespace tarnwick {

// ---- CPU reference samplers: one row of logits, one token ----
long long sample_topp_cpu(const std::vector<float>& logits, float p, float t, unsigned long long seed);
long long sample_topk_cpu(const std::vector<float>& logits, int k, float t, unsigned long long seed);
long long sample_minp_cpu(const std::vector<float>& logits, float min_p, float t, unsigned long long seed);
long long sample_topa_cpu(const std::vector<float>& logits, float top_a, float t, unsigned long long seed);
long long sample_nsigma_cpu(const std::vector<float>& logits, float nsigma, float t, unsigned long long seed);
long long sample_eta_cpu(const std::vector<float>& logits, float eta, float t, unsigned long long seed);
long long sample_typical_cpu(const std::vector<float>& logits, float typical, float t, unsigned long long seed);
long long sample_tfs_cpu(const std::vector<float>& logits, float z, float t, unsigned long long seed);
long long sample_xtc_cpu(const std::vector<float>& logits, int top_n, float probability, float t,
                         unsigned long long seed);
// (token, new mu)
std::pair<long long, float> sample_mirostat_cpu(const std::vector<float>& logits, float mu, float tau,
                                                float eta, float t, unsigned long long seed);

// ---- Batched CPU samplers: rows x n logits (row-major, longer vectors allowed), one seed
// per row; each row is sampled by the single-row function of the same method ----
std::vector<long long> sample_topp_batched_cpu(const std::vector<float>& logits, int rows, int n, float p,
                                               float t, const std::vector<long long>& seeds);
std::vector<long long> sample_topk_batched_cpu(const std::vector<float>& logits, int rows, int n, int k,
                                               float t, const std::vector<long long>& seeds);
std::vector<long long> sample_minp_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                               float min_p, float t, const std::vector<long long>& seeds);
std::vector<long long> sample_topa_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                               float top_a, float t, const std::vector<long long>& seeds);
std::vector<long long> sample_nsigma_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                                 float nsigma, float t, const std::vector<long long>& seeds);
std::vector<long long> sample_eta_batched_cpu(const std::vector<float>& logits, int rows, int n, float eta,
                                              float t, const std::vector<long long>& seeds);
std::vector<long long> sample_typical_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                                  float typical, float t, const std::vector<long long>& seeds);
std::vector<long long> sample_tfs_batched_cpu(const std::vector<float>& logits, int rows, int n, float z,
                                              float t, const std::vector<long long>& seeds);
std::vector<long long> sample_xtc_batched_cpu(const std::vector<float>& logits, int rows, int n, int top_n,
                                              float probability, float t, const std::vector<long long>& seeds);
std::vector<std::pair<long long, float>> sample_mirostat_batched_cpu(const std::vector<float>& logits, int rows,
                                                                     int n, const std::vector<float>& mus,
                                                                     float tau, float eta, float t,
                                                                     const std::vector<long long>& seeds);
// Repetition penalty over each row's ragged history, then top-p.
std::vector<long long> decode_step_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                               const std::vector<long long>& ids,
                                               const std::vector<long long>& offsets, float penalty, float p,
                                               float t, const std::vector<long long>& seeds);

// ---- Logit penalties, CPU references ----
std::vector<float> repetition_penalty_cpu(const std::vector<float>& logits, const std::vector<long long>& ids,
                                          float penalty);
std::vector<float> logit_penalties_cpu(const std::vector<float>& logits, const std::vector<long long>& ids,
                                       float repetition, float presence, float frequency);
std::vector<float> logit_penalties_batched_cpu(const std::vector<float>& logits, int rows, int n,
                                               const std::vector<long long>& ids,
                                               const std::vector<long long>& offsets, float repetition,
                                               float presence, float frequency);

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
