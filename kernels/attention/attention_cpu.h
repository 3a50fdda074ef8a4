// f32 CPU references of decode, paged decode, prefill and KV append (layouts in shapes.h).
// Each attention row is computed the same way: scores q.k in dimension order (every product
// and sum rounded to f32, no fused multiply-add) times 1/sqrtf(dim), max, sum of expf in key
// order, then the value rows weighted by expf(s - m) / Z, added in key order.
#pragma once

#include "kernels/common/host_span.h"

#include <vector>

namespace tarnwick {

// Operands are read in place and may be longer than their layout; the extra elements are
// ignored.
// `lens` may be null (every sequence uses all rows).
std::vector<float> attention_decode_cpu(Span<const float> q, Span<const float> k,
                                        Span<const float> v, const std::vector<int>* lens,
                                        int batch, int heads, int kv_heads, int rows, int dim);

std::vector<float> attention_decode_paged_cpu(Span<const float> q, Span<const float> k_pool,
                                              Span<const float> v_pool, Span<const int> table,
                                              const std::vector<int>* lens, int batch, int heads,
                                              int kv_heads, int page, int tbl_width, int num_blocks,
                                              int dim);

std::vector<float> attention_prefill_cpu(Span<const float> q, Span<const float> k,
                                         Span<const float> v, int batch, int heads,
                                         int kv_heads, int seq, int dim, bool causal);

// Writes row lens[b] of every (sequence, kv head) of the caches; rows of earlier sequences
// stay written when a later lens entry is refused.
void kv_append_cpu(const std::vector<float>& k_new, const std::vector<float>& v_new,
                   const std::vector<int>& lens, std::vector<float>& k_cache,
                   std::vector<float>& v_cache, int batch, int kv_heads, int dim, int rows);

void kv_append_paged_cpu(const std::vector<float>& k_new, const std::vector<float>& v_new,
                         const std::vector<int>& table, const std::vector<int>& lens,
                         std::vector<float>& k_pool, std::vector<float>& v_pool, int batch,
                         int kv_heads, int dim, int page, int tbl_width, int num_blocks);

}  // namespace tarnwick
