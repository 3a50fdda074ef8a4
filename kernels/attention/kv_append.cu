// KV append: one thread per 4-element vector of one head row of one sequence copies the new
// key and value vectors to position lens[b] of the contiguous cache or the paged pool.
#include "kernels/attention/attention.h"
#include "kernels/attention/vec4.cuh"
#include "kernels/common/errors.h"

#include <stdexcept>

namespace tarnwick {

template <bool PAGED, typename T>
__global__ void kv_append_kernel(const T* k_new, const T* v_new, const int* block_table,
                                 const int* lens, T* k_cache, T* v_cache, int kv_heads, int dim,
                                 int rows_or_page, int tbl_width) {
  const int vec = dim / 4;
  const int i = blockIdx.y * blockDim.x + threadIdx.x;
  if (i >= kv_heads * vec) return;
  const int b = blockIdx.x;
  const int h = i / vec;
  const int j = i % vec;
  const int p = port::ldg(lens + b);
  long long row;
  if (PAGED) {
    const int blk = port::ldg(block_table + static_cast<long long>(b) * tbl_width + p / rows_or_page);
    row = (static_cast<long long>(blk) * kv_heads + h) * rows_or_page + p % rows_or_page;
  } else {
    row = (static_cast<long long>(b) * kv_heads + h) * rows_or_page + p;
  }
  const long long src = (static_cast<long long>(b) * kv_heads + h) * dim + 4LL * j;
  const long long dst = row * dim + 4LL * j;
  store4(k_cache + dst, load4(k_new + src));
  store4(v_cache + dst, load4(v_new + src));
}

namespace {

template <bool PAGED, typename T>
void kv_append_run(const T* k_new, const T* v_new, const int* table, const int* lens, T* k_cache,
                   T* v_cache, int batch, int kv_heads, int dim, int rows_or_page, int tbl_width,
                   cudaStream_t stream) {
  if (batch <= 0) return;
  if ((dim & 3) != 0) throw std::invalid_argument("dim must be a multiple of 4");
  if (PAGED && rows_or_page < 1) throw std::invalid_argument("page size must be >= 1");
  // No position fits a cache without rows (or a table without entries): every lens entry would
  // be out of range, and a negative row count would write below the cache.
  if (!PAGED && rows_or_page < 1) throw std::invalid_argument("lens entries must be within [0, cache rows)");
  if (PAGED && tbl_width < 1) {
    throw std::invalid_argument("lens entries must be within [0, table width * page)");
  }
  const dim3 grid(static_cast<unsigned>(batch),
                  static_cast<unsigned>((kv_heads * (dim / 4) + 255) / 256), 1);
  TW_LAUNCH((kv_append_kernel<PAGED, T>), grid, 256, 0, stream, k_new, v_new, table, lens, k_cache,
            v_cache, kv_heads, dim, rows_or_page, tbl_width);
  check_launch(PAGED ? "kv append paged kernel launch" : "kv append kernel launch");
}

}  // namespace

void kv_append_launch(const float* k_new, const float* v_new, const int* lens, float* k_cache,
                      float* v_cache, int batch, int kv_heads, int dim, int rows,
                      cudaStream_t stream) {
  kv_append_run<false>(k_new, v_new, nullptr, lens, k_cache, v_cache, batch, kv_heads, dim, rows, 0,
                       stream);
}
void kv_append_launch_bf16(const __nv_bfloat16* k_new, const __nv_bfloat16* v_new,
                           const int* lens, __nv_bfloat16* k_cache, __nv_bfloat16* v_cache,
                           int batch, int kv_heads, int dim, int rows, cudaStream_t stream) {
  kv_append_run<false>(k_new, v_new, nullptr, lens, k_cache, v_cache, batch, kv_heads, dim, rows, 0,
                       stream);
}
void kv_append_launch_fp16(const __half* k_new, const __half* v_new, const int* lens,
                           __half* k_cache, __half* v_cache, int batch, int kv_heads, int dim,
                           int rows, cudaStream_t stream) {
  kv_append_run<false>(k_new, v_new, nullptr, lens, k_cache, v_cache, batch, kv_heads, dim, rows, 0,
                       stream);
}
void kv_append_paged_launch(const float* k_new, const float* v_new, const int* table,
                            const int* lens, float* k_pool, float* v_pool, int batch, int kv_heads,
                            int dim, int page, int tbl_width, cudaStream_t stream) {
  kv_append_run<true>(k_new, v_new, table, lens, k_pool, v_pool, batch, kv_heads, dim, page,
                      tbl_width, stream);
}
void kv_append_paged_launch_bf16(const __nv_bfloat16* k_new, const __nv_bfloat16* v_new,
                                 const int* table, const int* lens, __nv_bfloat16* k_pool,
                                 __nv_bfloat16* v_pool, int batch, int kv_heads, int dim, int page,
                                 int tbl_width, cudaStream_t stream) {
  kv_append_run<true>(k_new, v_new, table, lens, k_pool, v_pool, batch, kv_heads, dim, page,
                      tbl_width, stream);
}
void kv_append_paged_launch_fp16(const __half* k_new, const __half* v_new, const int* table,
                                 const int* lens, __half* k_pool, __half* v_pool, int batch,
                                 int kv_heads, int dim, int page, int tbl_width,
                                 cudaStream_t stream) {
  kv_append_run<true>(k_new, v_new, table, lens, k_pool, v_pool, batch, kv_heads, dim, page,
                      tbl_width, stream);
}

}  // namespace tarnwick
