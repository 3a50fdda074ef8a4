// Windowed top-p sampling of one row and the fused decode step (repetition penalty from a
// bitmap of the sampled ids, temperature, top-p, draw). Both wait for their stream and
// return the token; neither can be captured into a graph.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

long long sample_topp_launch(const float* logits, int n, float p, float t, unsigned long long seed,
                             cudaStream_t stream);
// `ids`: m sampled token ids on the device; ids outside [0, n) mark nothing.
long long decode_step_launch(const float* logits, const long long* ids, int n, int m, float penalty, float p,
                             float t, unsigned long long seed, cudaStream_t stream);
// Next window after top-p refused window w: the mass estimate from the total (word 265) and
// the refused window's mass (word 266), at least 8w, a power of two below n, else n.
int grow_window_from_mass(int w, int n, unsigned long long* workspace, float p);

}  // namespace tarnwick
