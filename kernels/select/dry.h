// DRY sampling: the token that followed an earlier occurrence of the history's most recent
// run is penalised, the more the longer the run, then min-p sampling at 1e-9. CPU
// references and device launchers, single-row and batched.
#pragma once

#include "kernels/common/host_span.h"
#include "kernels/common/portability.cuh"

#include <cstdint>
#include <vector>

namespace tarnwick {

// Ids of a history that take part in the match: the last 64.
constexpr int kDryWindow = 64;
// Integers of one row's record: the pair count, then (token, exponent) pairs.
constexpr int kDryRecordInts = 1 + 2 * kDryWindow;
// The min-p threshold the rewritten logits are sampled with.
constexpr float kDryMinP = 1e-9f;

// The n logits rewritten by the history's matches; ids of the window must lie in [0, n).
std::vector<float> dry_penalize_cpu(const float* logits, int n, const long long* history, long long length,
                                    int allowed_length, float multiplier);
long long sample_dry_cpu(Span<const float> logits, Span<const long long> history,
                         int allowed_length, unsigned long long seed, float multiplier, float t);
std::vector<long long> sample_dry_batched_cpu(Span<const float> logits, int rows, int n, Span<const long long> ids,
                                              Span<const long long> offsets, int allowed_length,
                                              Span<const long long> seeds, float multiplier, float t);

// Device forms: the rewritten logits go to a process-wide scratch buffer, then min-p draws
// from them; both wait for the stream and return tokens. History ids outside [0, n)
// (compared at full width) penalise nothing.
long long sample_dry_launch(const float* logits, int n, const long long* history, int m, int allowed_length,
                            unsigned long long seed, cudaStream_t stream, float multiplier, float t);
std::vector<long long> sample_dry_batched_launch(const float* logits, int rows, int n,
                                                 const std::vector<long long>& ids,
                                                 const std::vector<long long>& offsets, int allowed_length,
                                                 const std::vector<long long>& seeds, cudaStream_t stream,
                                                 float multiplier, float t);

// Process-wide device buffers that only grow: rewritten logits (floats) and records (rows).
float* dry_scratch(std::uint64_t floats);
int* dry_pairs(std::uint64_t rows);

}  // namespace tarnwick
