// The fused decode step of one row: repetition penalty from a bitmap of the sampled ids,
// temperature, top-p and the draw, in the attempts of single-row top-p. It waits for its
// stream and returns the token, so it cannot be captured into a graph.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

// `ids`: m sampled token ids on the device; ids outside [0, n) mark nothing.
long long decode_step_launch(const float* logits, const long long* ids, int n, int m, float penalty, float p,
                             float t, unsigned long long seed, cudaStream_t stream);

// Marks the tokens of the m ids in a zeroed bitmap of (n + 63) / 64 words.
void enqueue_sampled_ids_bitmap(const long long* ids, int m, int n, unsigned long long* bitmap,
                                cudaStream_t stream);

}  // namespace tarnwick
