// The one place where the two backends differ.
//
// Kernel, launcher and binding code includes this header and nothing backend-specific:
//  - under nvcc (TARNWICK_BACKEND_CUDA) it maps onto the CUDA toolkit;
//  - under g++ (TARNWICK_BACKEND_SIMT) it maps onto the CPU device in simt/.
// Launches go through TW_LAUNCH, dynamic shared memory through tarnwick::port::dynamic_smem,
// and architecture-specific instructions through the small wrappers in tarnwick::port.
#pragma once

#if defined(TARNWICK_BACKEND_CUDA)
#include <cuda_runtime.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>

// Enqueue kernel<<<grid, block, smem, stream>>>(args...). `kernel` may be a
// parenthesised template-id such as (my_kernel<float, 256>).
#define TW_LAUNCH(kernel, grid, block, smem, stream, ...) \
  (kernel)<<<(grid), (block), (smem), (stream)>>>(__VA_ARGS__)

namespace tarnwick {
namespace port {

// Dynamic shared memory of the running block.
template <typename T>
__device__ __forceinline__ T* dynamic_smem() {
  extern __shared__ __align__(16) unsigned char tw_dynamic_smem_bytes[];
  return reinterpret_cast<T*>(tw_dynamic_smem_bytes);
}

}  // namespace port
}  // namespace tarnwick

#elif defined(TARNWICK_BACKEND_SIMT)
#include "simt/cuda_runtime.h"
#include "simt/device.h"

#define TW_LAUNCH(kernel, grid, block, smem, stream, ...) \
  ::simt::launch(#kernel, (kernel), (grid), (block), (smem), (stream), ##__VA_ARGS__)

namespace tarnwick {
namespace port {

template <typename T>
inline T* dynamic_smem() {
  return reinterpret_cast<T*>(::simt::dynamic_smem());
}

}  // namespace port
}  // namespace tarnwick

#else
#error "define TARNWICK_BACKEND_CUDA or TARNWICK_BACKEND_SIMT"
#endif
