// The block sizes of the tuned row kernels, and the one dispatch from a runtime size to a
// kernel instance.
#pragma once

#include "kernels/common/portability.cuh"

#include <stdexcept>
#include <string>

namespace tarnwick {

// A size that no kernel instance exists for is a launch-configuration error, raised the way
// check_launch raises a refused launch: a dispatch that picked some other instance instead
// would run a kernel built for a different shape.
[[noreturn]] inline void unknown_dispatch(const char* what, int value) {
  throw std::runtime_error(std::string(what) + " " + std::to_string(value) + " has no kernel instance: " +
                           cudaGetErrorString(cudaErrorInvalidConfiguration));
}

}  // namespace tarnwick

// Expands LAUNCH(B) once for each block size B in {128, 256, 512, 1024} and runs the one
// that `block` names. A macro rather than a template so that each instance's launch spells
// its size in the kernel expression: TW_LAUNCH names a launch by that expression as written,
// e.g. "(rmsnorm_kernel<T, 512>)".
#define TW_DISPATCH_BLOCK(block, LAUNCH)                  \
  do {                                                    \
    switch (block) {                                      \
      case 128:                                           \
        LAUNCH(128);                                      \
        break;                                            \
      case 256:                                           \
        LAUNCH(256);                                      \
        break;                                            \
      case 512:                                           \
        LAUNCH(512);                                      \
        break;                                            \
      case 1024:                                          \
        LAUNCH(1024);                                     \
        break;                                            \
      default:                                            \
        ::tarnwick::unknown_dispatch("block size", block); \
    }                                                     \
  } while (0)
