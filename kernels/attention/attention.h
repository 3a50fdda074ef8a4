// Device launchers of decode, paged decode, prefill and KV append (layouts in shapes.h).
// Each only enqueues work on `stream`; argument errors raise std::invalid_argument, failed
// launches std::runtime_error with the launch's label. Pointers must be aligned to 16 bytes
// (f32) or 8 bytes (bf16, fp16): head vectors move as 4-element vectors.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

// Multiprocessor count of the device current at the first call (28 when it cannot be read);
// read once per process.
int device_sm_count();

// Decode over a contiguous cache; `lens` may be null (every sequence has `rows` keys).
// Split into key ranges plus a reduce when the shape allows it, else one pass.
void attention_decode_launch(const float* q, const float* k, const float* v, const int* lens,
                             float* out, int batch, int heads, int kv_heads, int rows, int dim,
                             cudaStream_t stream);
void attention_decode_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k,
                                  const __nv_bfloat16* v, const int* lens, __nv_bfloat16* out,
                                  int batch, int heads, int kv_heads, int rows, int dim,
                                  cudaStream_t stream);
void attention_decode_launch_fp16(const __half* q, const __half* k, const __half* v,
                                  const int* lens, __half* out, int batch, int heads, int kv_heads,
                                  int rows, int dim, cudaStream_t stream);

// Decode over a paged pool through a block table; always split plus reduce.
void attention_decode_paged_launch(const float* q, const float* k_pool, const float* v_pool,
                                   const int* table, const int* lens, float* out, int batch,
                                   int heads, int kv_heads, int page, int tbl_width, int dim,
                                   cudaStream_t stream);
void attention_decode_paged_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k_pool,
                                        const __nv_bfloat16* v_pool, const int* table,
                                        const int* lens, __nv_bfloat16* out, int batch, int heads,
                                        int kv_heads, int page, int tbl_width, int dim,
                                        cudaStream_t stream);
void attention_decode_paged_launch_fp16(const __half* q, const __half* k_pool,
                                        const __half* v_pool, const int* table, const int* lens,
                                        __half* out, int batch, int heads, int kv_heads, int page,
                                        int tbl_width, int dim, cudaStream_t stream);

// Prefill, causal or full; bf16 and fp16 with dim 32, 64 or 128 run on tensor cores.
void attention_prefill_launch(const float* q, const float* k, const float* v, float* out,
                              int batch, int heads, int kv_heads, int seq, int dim, bool causal,
                              cudaStream_t stream);
void attention_prefill_launch_bf16(const __nv_bfloat16* q, const __nv_bfloat16* k,
                                   const __nv_bfloat16* v, __nv_bfloat16* out, int batch,
                                   int heads, int kv_heads, int seq, int dim, bool causal,
                                   cudaStream_t stream);
void attention_prefill_launch_fp16(const __half* q, const __half* k, const __half* v, __half* out,
                                   int batch, int heads, int kv_heads, int seq, int dim,
                                   bool causal, cudaStream_t stream);
// The tensor-core path (dim 32, 64 or 128; shapes already checked, batch and seq >= 1).
void attention_prefill_mma_launch(const __nv_bfloat16* q, const __nv_bfloat16* k,
                                  const __nv_bfloat16* v, __nv_bfloat16* out, int batch,
                                  int heads, int kv_heads, int seq, int dim, bool causal,
                                  cudaStream_t stream);
void attention_prefill_mma_launch(const __half* q, const __half* k, const __half* v, __half* out,
                                  int batch, int heads, int kv_heads, int seq, int dim,
                                  bool causal, cudaStream_t stream);

// KV append of one token per sequence at position lens[b]; batch <= 0 does nothing.
void kv_append_launch(const float* k_new, const float* v_new, const int* lens, float* k_cache,
                      float* v_cache, int batch, int kv_heads, int dim, int rows,
                      cudaStream_t stream);
void kv_append_launch_bf16(const __nv_bfloat16* k_new, const __nv_bfloat16* v_new,
                           const int* lens, __nv_bfloat16* k_cache, __nv_bfloat16* v_cache,
                           int batch, int kv_heads, int dim, int rows, cudaStream_t stream);
void kv_append_launch_fp16(const __half* k_new, const __half* v_new, const int* lens,
                           __half* k_cache, __half* v_cache, int batch, int kv_heads, int dim,
                           int rows, cudaStream_t stream);
void kv_append_paged_launch(const float* k_new, const float* v_new, const int* table,
                            const int* lens, float* k_pool, float* v_pool, int batch, int kv_heads,
                            int dim, int page, int tbl_width, cudaStream_t stream);
void kv_append_paged_launch_bf16(const __nv_bfloat16* k_new, const __nv_bfloat16* v_new,
                                 const int* table, const int* lens, __nv_bfloat16* k_pool,
                                 __nv_bfloat16* v_pool, int batch, int kv_heads, int dim, int page,
                                 int tbl_width, cudaStream_t stream);
void kv_append_paged_launch_fp16(const __half* k_new, const __half* v_new, const int* table,
                                 const int* lens, __half* k_pool, __half* v_pool, int batch,
                                 int kv_heads, int dim, int page, int tbl_width,
                                 cudaStream_t stream);

}  // namespace tarnwick
