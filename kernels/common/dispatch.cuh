// The block sizes of the tuned row kernels, and the one dispatch from a runtime size to a
// kernel instance.
#pragma once

// Expands LAUNCH(B) once for each block size B in {128, 256, 512, 1024} and runs the one
// that `block` names (any other value runs 256, the fallback). A macro rather than a
// template so that each instance's launch spells its size in the kernel expression:
// TW_LAUNCH names a launch by that expression as written, e.g. "(rmsnorm_kernel<T, 512>)".
#define TW_DISPATCH_BLOCK(block, LAUNCH) \
  do {                                   \
    switch (block) {                     \
      case 128:                          \
        LAUNCH(128);                     \
        break;                           \
      case 512:                          \
        LAUNCH(512);                     \
        break;                           \
      case 1024:                         \
        LAUNCH(1024);                    \
        break;                           \
      default:                           \
        LAUNCH(256);                     \
        break;                           \
    }                                    \
  } while (0)
