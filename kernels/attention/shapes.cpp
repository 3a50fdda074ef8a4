#include "kernels/attention/shapes.h"

#include <algorithm>
#include <stdexcept>

namespace tarnwick {

void check_attention_shapes(int batch, int heads, int kv_heads, int rows, int dim) {
  if (batch < 0 || rows < 0 || heads < 1 || kv_heads < 1 || dim < 1) {
    throw std::invalid_argument("attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1");
  }
  if (heads % kv_heads != 0) {
    throw std::invalid_argument("q heads must be a multiple of kv heads (contiguous GQA groups)");
  }
  if (dim % 4 != 0 || dim > 512) {
    throw std::invalid_argument("dim must be a multiple of 4 and at most 512");
  }
}

int check_paged_shapes(int batch, int heads, int kv_heads, int page, int tbl_width, int dim) {
  const long long cap = static_cast<long long>(page) * tbl_width;
  if (cap > kMaxTableCapacity) throw std::invalid_argument("table capacity too large");
  // A negative product of any size must fail as a negative row count, not wrap into range.
  check_attention_shapes(batch, heads, kv_heads, cap < 0 ? -1 : static_cast<int>(cap), dim);
  return static_cast<int>(cap);
}

int decode_split_count(int batch, int kv_heads, int rows, int sm_count) {
  if (rows < 512) return 1;
  long long bkv = static_cast<long long>(batch) * kv_heads;
  if (bkv < 1) bkv = 1;
  const long long target = (4LL * sm_count) / bkv;
  if (target <= 1) return 1;
  const long long chunk0 = std::max<long long>((rows + target - 1) / target, 256);
  const long long splits = (rows + chunk0 - 1) / chunk0;
  return static_cast<int>(std::min<long long>(splits, 32));
}

}  // namespace tarnwick
