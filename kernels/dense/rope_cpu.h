// CPU references of RoPE, interleaved and NeoX, in double precision.
#pragma once

#include "kernels/common/host_span.h"

namespace tarnwick {

// Checks of the CPU references: "seq must be >= 0 and dim must be > 0",
// "dim must be even (RoPE pairs elements)", "pos_offset must be >= 0",
// "q.size() must equal seq * dim", "k.size() must equal q.size()".
void check_rope_shapes(Span<const float> q, const Span<const float>* k, int seq, int dim,
                       int pos_offset);

// Rotates q into q_out and, when `k` is not null, k into k_out with the same angles: pair j
// of row s by (pos_offset + s) * base^(-2j / dim), sin and cos in double, each product and
// sum rounded to double, the results rounded once to float. The outputs have q's size and
// may be the inputs.
void rope_cpu(Span<const float> q, const Span<const float>* k, int seq, int dim, int pos_offset,
              float base, Span<float> q_out, Span<float> k_out);
void rope_neox_cpu(Span<const float> q, const Span<const float>* k, int seq, int dim,
                   int pos_offset, float base, Span<float> q_out, Span<float> k_out);

}  // namespace tarnwick
