// Index arithmetic of the int8 product kernels, in 64 bits: M x K passes 2^31 within the
// size limit, and a one-row product's blocks times 256 threads pass 2^32 beyond 2^27 columns.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

// Byte offset of element (row, col) of a row-major int8 operand of k columns.
__host__ __device__ __forceinline__ long long operand_offset(int row, int k, long long col) {
  return static_cast<long long>(row) * k + col;
}

// Output column of a one-row product thread: one warp per column.
__host__ __device__ __forceinline__ long long gemv_column(unsigned block, unsigned block_dim, unsigned thread) {
  return (static_cast<long long>(block) * block_dim + thread) / 32;
}

}  // namespace tarnwick
