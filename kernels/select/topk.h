// Top-k and top-p selection launchers over one row, on the selection engine.
#pragma once

#include "kernels/select/engine.h"

namespace tarnwick {

void select_common(const float* logits, float* vals, long long* idxs, int* count, int n, int k,
                   float p, cudaStream_t stream);
void topk_launch(const float* x, float* vals, long long* idxs, int n, int k, cudaStream_t stream);
void topp_select_launch(const float* x, float* vals, long long* idxs, int n, float p, int* count,
                        cudaStream_t stream);

}  // namespace tarnwick
