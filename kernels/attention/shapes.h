// Dimensions shared by every attention and KV append operation, and the decode split plan.
//
// Layouts (row-major, element offsets computed in 64 bits):
//   decode q, out            [batch, heads, dim]
//   contiguous k, v caches   [batch, kv_heads, rows, dim]
//   paged pools              [num_blocks, kv_heads, page, dim], block table int32 [batch, tbl_width]
//   prefill q, out           [batch, heads, seq, dim];  prefill k, v [batch, kv_heads, seq, dim]
//   KV append k_new, v_new   [batch, kv_heads, dim]
// Query head h reads key/value head h / (heads / kv_heads).
#pragma once

namespace tarnwick {

// The largest number of positions a block table may address.
constexpr long long kMaxTableCapacity = 1LL << 30;

// "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1",
// "q heads must be a multiple of kv heads (contiguous GQA groups)",
// "dim must be a multiple of 4 and at most 512", in that order.
void check_attention_shapes(int batch, int heads, int kv_heads, int rows, int dim);

// Checks of a paged capacity page * tbl_width, made on the 64-bit product before it is
// narrowed: "table capacity too large" above 2^30, then the shape checks with the capacity
// as rows (a negative capacity fails their first test). Returns the capacity.
int check_paged_shapes(int batch, int heads, int kv_heads, int page, int tbl_width, int dim);

// Number of key ranges a decode of `rows` keys per (sequence, kv head) is split into;
// 1 means no split. Pure arithmetic on the shapes.
int decode_split_count(int batch, int kv_heads, int rows, int sm_count);

// Keys per split: ceil(rows / splits); 0 when rows is 0.
inline int decode_split_chunk(int rows, int splits) {
  return static_cast<int>((static_cast<long long>(rows) + splits - 1) / splits);
}

}  // namespace tarnwick
